#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillfen::base {
namespace {

using namespace std::chrono_literals;

// A plain HTTP server on a random loopback port, run on its own thread.
class TestServer {
 public:
  TestServer() {
    srv.set_keep_alive_max_count(1000);
    srv.set_tcp_nodelay(true);
    srv.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Custom-Thing", "v");
      res.set_content("hi " + req.get_header_value("User-Agent"), "text/plain");
    });
    srv.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1s);
      res.set_content("late", "text/plain");
    });
    srv.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 100 && sink.is_writable(); ++i) {
          std::string line = "line " + std::to_string(i) + "\n";
          sink.write(line.data(), line.size());
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"message\":\"nope\"}", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  httplib::Server srv;
  int port = 0;
  std::thread thread;
};

TEST(HttpText, CanonicalNamesAndEncoding) {
  EXPECT_EQ(canonicalHeaderKey("x-pool-id"), "X-Pool-Id");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(formEncode({{"scope", "a=b+c d"}, {"client_id", "x"}, {"grant_type", "g/h"}}),
            "client_id=x&grant_type=g%2Fh&scope=a%3Db%2Bc+d");
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
}

TEST(HttpClient, ReusesOneConnectionAndReadsHeaders) {
  TestServer s;
  HttpClient c({.timeout = 5s, .userAgent = "quillfen-test/1"});
  for (int i = 0; i < 20; ++i) {
    auto r = c.send(Context(), {.url = s.url("/hello")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi quillfen-test/1");
    EXPECT_EQ(r->headers.get("x-custom-thing"), "v");
  }
  EXPECT_EQ(c.connectionsOpened(), 1);

  HttpRequest post{.method = "POST", .url = s.url("/form"), .body = formEncode({{"a", "1"}})};
  post.headers.set("content-type", "application/x-www-form-urlencoded");
  auto r = c.send(Context(), post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "application/x-www-form-urlencoded|a=1");
  auto missing = c.send(Context(), {.url = s.url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"message\":\"nope\"}");
}

TEST(HttpClient, StreamsAndStopsWhenTheReaderIsDone) {
  TestServer s;
  HttpClient c;
  std::string got;
  auto r = c.stream(Context(), {.url = s.url("/stream")}, [&](std::string_view chunk) {
    got += chunk;
    return got.find("line 3\n") == std::string::npos;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(got.find("line 3\n"), std::string::npos);
  EXPECT_EQ(got.find("line 99"), std::string::npos);
}

TEST(HttpClient, TransportFailuresAreClassified) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closedPort = ntohs(addr.sin_port);
  close(fd);

  HttpClient c({.timeout = 5s});
  auto refused =
      c.send(Context(), {.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as<NetworkError>()->kind, "connection refused");
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos);
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://127.0.0.1:"))
      << refused.error().text();

  auto noHost = c.send(Context(), {.url = "http://no-such-host.invalid/x"});
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().as<NetworkError>()->kind, "no such host");

  // A server that accepts and hangs up without answering.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = 0;
  bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(ls, 4);
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread hangup([ls] {
    int conn = accept(ls, nullptr, nullptr);
    char buf[1024];
    (void)!read(conn, buf, sizeof buf);
    close(conn);
  });
  auto eof =
      c.send(Context(), {.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"});
  hangup.join();
  close(ls);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().as<NetworkError>()->kind, "EOF");
  EXPECT_NE(eof.error().text().find("EOF"), std::string::npos);
}

TEST(HttpClient, DeadlinesEndRequests) {
  TestServer s;
  HttpClient c;
  auto ctx = Context().withTimeout(200ms);
  auto r = c.send(ctx, {.url = s.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DeadlineExceeded>());
  EXPECT_NE(r.error().text().find("context deadline exceeded"), std::string::npos);

  HttpClient limited({.timeout = 200ms});
  auto t = limited.send(Context(), {.url = s.url("/slow")});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().as<NetworkError>()->kind, "timeout");
  EXPECT_FALSE(t.error().is<DeadlineExceeded>());
  EXPECT_NE(t.error().text().find("timeout"), std::string::npos);
}

}  // namespace
}  // namespace quillfen::base

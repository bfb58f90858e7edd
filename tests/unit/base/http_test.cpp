/*
 * Runs an HTTP client over loopback sockets and checks what it returns, how it classifies failures
 * and how many connections it opens. A scripted HTTP server on its own thread gives ordinary,
 * slow, oversized and redirecting answers, while raw sockets play peers that refuse, hang up or
 * reset. Tests that need overlapping requests use a gate: start the requests, wait until the
 * server has counted them, then open it. A hit counter in one handler shows whether a request the
 * client should refuse got through after all.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "support/loopback.h"
#include "support/recording_proxy.h"

namespace quillfen::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

// A plain HTTP server on a random loopback port, run on its own thread.
class TestServer {
 public:
  TestServer() {
    // Set well above what a test sends on one connection, so the server does not end a kept-alive
    // connection early and upset the connection counts.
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
    // Held until the test opens the gate, so requests provably overlap.
    srv.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
      // The wait releases gateMu, so several handlers can be held here together. The notify wakes
      // awaitWaiting, and the 10s bound lets a handler finish even if the gate is not opened.
      std::unique_lock lk(gateMu);
      ++waiting;
      gateCv.notify_all();
      gateCv.wait_for(lk, 10s, [&] { return gateOpen; });
      res.set_content("through", "text/plain");
    });
    srv.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // All lines are written in one call of the provider; is_writable ends the loop early once
        // the client has gone.
        for (int i = 0; i < 100 && sink.is_writable(); ++i) {
          std::string line = "line " + std::to_string(i) + "\n";
          sink.write(line.data(), line.size());
        }
        sink.done();
        return true;
      });
    });
    // Answers that never end, bounded so that the server stops by itself.
    for (auto [path, status] : {std::pair{"/endless", 200}, {"/endless-error", 404}}) {
      srv.Get(path, [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
          std::string block(64 * 1024, 'x');
          // Up to 1024 blocks of 64 KiB make 64 MiB, far beyond the 1 MiB limit that the test
          // sets.
          for (int i = 0; i < 1024 && sink.is_writable(); ++i)
            sink.write(block.data(), block.size());
          sink.done();
          return true;
        });
      });
    }
    srv.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(4s);
      res.set_content("late", "text/plain");
    });
    srv.Get("/echo-headers", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      std::string all;
      for (const auto& [k, v] : req.headers) all += k + ": " + v + "\n";
      res.set_content(all, "text/plain");
    });
    srv.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/hello"));
    });
    srv.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/loop"));
    });
    srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"message\":\"nope\"}", "application/json");
    });
    // Binding before the thread starts means that port is already set when a handler builds a
    // redirect with url().
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    // The thread sits in listen_after_bind until the server is stopped, so the stop has to come
    // before the join.
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  // Counts requests to /echo-headers alone. It is atomic because handlers run on the server's
  // threads while the test reads it.
  std::atomic<int> hits{0};
  // Handlers, awaitWaiting and openGate change or test waiting and gateOpen under this mutex.
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Counts arrivals at the gate and is not lowered when a request leaves.
  int waiting = 0;
  bool gateOpen = false;
  // Returns when n requests have arrived or after 10s without saying which, so a test that depends
  // on the number checks it afterwards.
  void awaitWaiting(int n) {
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  // The gate stays open from here on, so requests that arrive later pass straight through.
  void openGate() {
    std::lock_guard lk(gateMu);
    gateOpen = true;
    gateCv.notify_all();
  }
};

TEST(HttpText, CanonicalNamesAndEncoding) {
  EXPECT_EQ(canonicalHeaderKey("x-pool-id"), "X-Pool-Id");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  // A space is not valid in a header name, so the name comes back unchanged instead of being
  // recased.
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  // The fields come out sorted by name, whatever their order going in. In a form a space becomes
  // +, so a literal plus has to become %2B; pathEscape writes the space as %20 instead and escapes
  // the slash, which keeps the text one path segment.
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
    // The server sends X-Custom-Thing, so this also checks that lookup ignores case.
    EXPECT_EQ(r->headers.get("x-custom-thing"), "v");
  }
  EXPECT_EQ(c.connectionsOpened(), 1);

  HttpRequest post{.method = "POST", .url = s.url("/form"), .body = formEncode({{"a", "1"}})};
  post.headers.set("content-type", "application/x-www-form-urlencoded");
  auto r = c.send(Context(), post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "application/x-www-form-urlencoded|a=1");
  // A 404 is an answer, not a transport failure: the result holds a response and the caller has to
  // look at the status.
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
    // Returning false ends the transfer, which still counts as success because the reader chose to
    // stop. The search covers everything received so far, since a chunk may end in the middle of a
    // line.
    return got.find("line 3\n") == std::string::npos;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(got, HasSubstr("line 3\n"));
  EXPECT_THAT(got, Not(HasSubstr("line 99")));
}

TEST(HttpClient, TransportFailuresAreClassified) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the kernel picks a free one and getsockname reads it back. Once the
  // socket is closed, connecting to that port is refused.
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
  EXPECT_THAT(refused.error().text(), HasSubstr("connection refused"));
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://127.0.0.1:"))
      << refused.error().text();

  // The .invalid domain is reserved and has no hosts, so the lookup itself fails.
  auto noHost = c.send(Context(), {.url = "http://no-such-host.invalid/x"});
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().as<NetworkError>()->kind, "no such host");

  // A server that accepts and hangs up without answering.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the closed port from above; 0 asks for a fresh one.
  addr.sin_port = 0;
  bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(ls, 4);
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread hangup([ls] {
    int conn = accept(ls, nullptr, nullptr);
    // The request is read before closing because a close with unread data can send a reset, and
    // the client would then report that instead of EOF.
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
  EXPECT_THAT(eof.error().text(), HasSubstr("EOF"));
}

// A server that resets every connection it takes (SO_LINGER 0), before reading anything or after
// reading the request, counting them.
class ResettingServer {
 public:
  explicit ResettingServer(bool readFirst) {
    thread_ = std::thread([this, readFirst] {
      while (true) {
        int c = accept(socket_.fd(), nullptr, nullptr);
        if (c < 0) break;
        // Counted before the reset goes out, so the number is up to date by the time the client
        // sees the failure.
        ++accepted;
        if (readFirst) {
          char buf[4096];
          (void)!read(c, buf, sizeof buf);
        }
        // With linger on and a time of zero, close() sends RST in place of the usual FIN, which
        // the client would take for an ordinary end of stream.
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(c);
      }
    });
  }
  ~ResettingServer() {
    // The thread loops until accept() fails, so the socket is closed first; otherwise the join
    // would wait on a loop with no reason to end.
    socket_.close();
    thread_.join();
  }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(socket_.port()) + "/x";
  }
  std::atomic<int> accepted{0};

 private:
  testing::LoopbackSocket socket_;
  std::thread thread_;
};

// A reset is a network failure, never a certificate's; a request the server cannot have handled
// goes once more, one that may have reached it only when it may safely go twice.
TEST(HttpClient, ResetConnectionsAreNamedAndSentAgainOnlyWhenSafe) {
  // attempts is the number of connections the server should accept, the first try included: 2
  // means one repeat, 1 means none.
  const struct {
    const char* scheme;
    bool readFirst;
    const char* method;
    int attempts;
  } cases[] = {
      {"https", false, "GET", 2},  // cut in the handshake: never received
      {"https", false, "POST", 2},
      {"http", true, "GET", 2},  // read, then cut: GET may go again
      {"http", true, "POST", 1},
  };
  for (const auto& tc : cases) {
    // A new server for each case starts its count at zero, and a new client brings no pooled
    // connection along.
    ResettingServer server(tc.readFirst);
    HttpClient c({.timeout = 5s});
    auto r = c.send(Context(), {.method = tc.method,
                                .url = server.url(tc.scheme),
                                .body = std::string(tc.method) == "POST" ? "{}" : ""});
    std::string what = std::string(tc.scheme) + " " + tc.method;
    ASSERT_FALSE(r) << what;
    const auto* e = r.error().as<NetworkError>();
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->kind, "connection reset") << what << ": " << r.error().text();
    EXPECT_THAT(r.error().text(), Not(HasSubstr("certificate"))) << what;
    EXPECT_EQ(server.accepted.load(), tc.attempts) << what << ": " << r.error().text();
  }
}

TEST(HttpClient, DeadlinesEndRequests) {
  TestServer s;
  HttpClient c;
  // Both halves stop after 200ms against an answer that takes 1s, but the source of the limit
  // shows in the error. A deadline on the caller's context gives DeadlineExceeded; the client's
  // own timeout gives only a NetworkError of kind timeout, so callers can tell the two apart.
  auto ctx = Context().withTimeout(200ms);
  auto r = c.send(ctx, {.url = s.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DeadlineExceeded>());
  EXPECT_THAT(r.error().text(), HasSubstr("context deadline exceeded"));

  HttpClient limited({.timeout = 200ms});
  auto t = limited.send(Context(), {.url = s.url("/slow")});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().as<NetworkError>()->kind, "timeout");
  EXPECT_FALSE(t.error().is<DeadlineExceeded>());
  EXPECT_THAT(t.error().text(), HasSubstr("timeout"));
}

TEST(HttpClient, AnswersLongerThanTheLimitFailWithoutGrowing) {
  TestServer s;
  HttpClient limited({.maxBodyBytes = 1 << 20});
  auto whole = limited.send(Context(), {.url = s.url("/endless")});
  ASSERT_FALSE(whole);
  EXPECT_THAT(whole.error().text(), HasSubstr("the answer is larger than 1 MiB"));
  // A repeat would run into the same limit, so the error is not a NetworkError, unlike refused or
  // reset connections.
  EXPECT_FALSE(whole.error().as<NetworkError>()) << "not a failure to retry";
  // A streamed download hands its bytes over; only an error answer's body is held.
  size_t streamed = 0;
  auto error = limited.stream(Context(), {.url = s.url("/endless-error")}, [&](std::string_view d) {
    streamed += d.size();
    return true;
  });
  ASSERT_FALSE(error);
  EXPECT_THAT(error.error().text(), HasSubstr("larger than 1 MiB"));
  // The reader must not be handed the body of a 404, as it would take those bytes for the
  // download.
  EXPECT_EQ(streamed, 0u);
  // The same limited client still accepts /stream in full: 10 lines of 7 bytes and 90 of 8 make
  // 790 bytes.
  auto small = limited.send(Context(), {.url = s.url("/stream")});
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_THAT(small->body, HasSubstr("line 99"));
}

TEST(HttpClient, AnAnswerThatStallsEndsAfterTheIdleTimeout) {
  TestServer s;
  HttpClient idle({.idleTimeout = 1s});
  auto start = std::chrono::steady_clock::now();
  auto r = idle.send(Context(), {.url = s.url("/stall")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<NetworkError>()->kind, "timeout");
  // The server answers after 4s, so an end before 3.5s comes from the client's 1s idle timeout,
  // with slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms)
      << "ended by the server, not the client";
  // A slow answer that keeps coming is not cut short.
  auto slow = idle.send(Context(), {.url = s.url("/stream")});
  EXPECT_TRUE(slow) << slow.error().text();
}

// One client used from many threads at once: against a server without HTTP/2 the requests in
// flight each get a connection of the client's pool, and the pool's connections are reused after.
TEST(HttpClient, OverlappingRequestsToAnHttp1ServerShareASmallPool) {
  TestServer s;
  HttpClient c({.timeout = 10s});
  constexpr int kThreads = 4;
  // Every slot starts as a failure, so a request that was not sent cannot pass for a success.
  std::vector<Result<HttpResponse>> got(kThreads, fail("not sent"));
  {
    // The jthreads join at the end of this block, so got is complete before it is read. The gate
    // has to be opened inside the block, or the joins would sit out the handlers' 10s wait.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = c.send(Context(), {.url = s.url("/gate")}); });
    }
    s.awaitWaiting(kThreads);
    EXPECT_EQ(s.waiting, kThreads);
    s.openGate();
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "through");
  }
  EXPECT_EQ(c.connectionsOpened(), kThreads);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.send(Context(), {.url = s.url("/hello")}));
  EXPECT_EQ(c.connectionsOpened(), kThreads);
}

// More requests in flight than the pool holds: the rest wait for a connection of the pool
// instead of opening more.
TEST(HttpClient, RequestsBeyondThePoolWaitForOneOfItsConnections) {
  TestServer s;
  HttpClient c({.timeout = 10s});
  const int kThreads = static_cast<int>(kMaxInFlight) + 4;
  std::vector<Result<HttpResponse>> got(kThreads, fail("not sent"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = c.send(Context(), {.url = s.url("/gate")}); });
    }
    // Waits for kMaxInFlight rather than kThreads: the four extra requests cannot arrive while the
    // gate holds every pooled connection, so waiting for them would use up the full 10s. They go
    // through once the gate is open and connections come free.
    s.awaitWaiting(static_cast<int>(kMaxInFlight));
    s.openGate();
  }
  for (const auto& r : got) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c.connectionsOpened(), static_cast<long>(kMaxInFlight));
}

// Cancelling the run ends a request that is waiting on the server, while the client's other
// requests carry on.
TEST(HttpClient, CancelEndsAnInFlightRequest) {
  TestServer s;
  HttpClient c({.timeout = 30s});
  auto ctx = Context().withCancel();
  std::optional<Result<HttpResponse>> cut;
  std::jthread waiter([&] { cut = c.send(ctx, {.url = s.url("/gate")}); });
  // The cancel must come after the request has reached the server; earlier, it could end a request
  // that was not yet in flight.
  s.awaitWaiting(1);
  ctx.cancel();
  waiter.join();
  ASSERT_TRUE(cut && !*cut);
  // One error answers to both types. Canceled says why the request ended, while the NetworkError
  // kind is timeout, so code that looks at the kind alone cannot tell a cancel from a timeout.
  EXPECT_TRUE(cut->error().is<Canceled>()) << cut->error().text();
  EXPECT_EQ(cut->error().as<NetworkError>()->kind, "timeout");
  auto ok = c.send(Context(), {.url = s.url("/hello")});
  ASSERT_TRUE(ok) << ok.error().text();
  // The handler of the cancelled request is still held at the gate; opening it lets the server
  // shut down without sitting out the 10s wait.
  s.openGate();
}

}  // namespace
}  // namespace quillfen::base

namespace quillfen::base {
namespace {

TEST(HttpClient, HeaderValuesWithControlCharactersNeverReachTheWire) {
  TestServer srv;
  HttpClient c({.timeout = 5s});
  // The NUL case passes its length, 6, because a plain literal would end after acme and be an
  // ordinary value. The last one is DEL, a control character that lies above the printable range.
  for (const std::string& bad :
       std::vector<std::string>{"acme\r\nX-Injected: 1", "acme\nX-Injected: 1", "acme\rx",
                                std::string("acme\0x", 6), "a\x7f"}) {
    HttpRequest req{.url = srv.url("/echo-headers")};
    req.headers.set("X-Tenant-Id", bad);
    auto r = c.send(Context(), req);
    // Should the request go out after all, the echoed body shows which headers the server made of
    // it.
    ASSERT_FALSE(r) << "sent: " << r->body;
    EXPECT_THAT(r.error().text(), HasSubstr("control character")) << r.error().text();
    // The value may be a credential: the error does not repeat it.
    EXPECT_THAT(r.error().text(), Not(HasSubstr("Injected")));
  }
  // Header names are checked like values, since a line break in either would start a new header.
  HttpRequest badName{.url = srv.url("/echo-headers")};
  badName.headers.set("X-A\r\nX-Injected", "1");
  EXPECT_FALSE(c.send(Context(), badName));
  EXPECT_EQ(srv.hits.load(), 0);
  // A tab is allowed inside a value, as HTTP permits.
  HttpRequest ok{.url = srv.url("/echo-headers")};
  ok.headers.set("X-Tenant-Id", "a\tb");
  ASSERT_TRUE(c.send(Context(), ok));
  EXPECT_EQ(srv.hits.load(), 1);
}

TEST(HttpClient, OnlyAbsoluteHttpAndHttpsURLsAreRequested) {
  TestServer srv;
  HttpClient c({.timeout = 5s});
  std::string hostPort = "127.0.0.1:" + std::to_string(srv.port);
  // The list covers other schemes, a missing scheme, a missing host, an empty string, and a raw
  // space or line break in the path. The two entries without a scheme aim at the counting handler,
  // so a client that guessed http for them would show up in hits.
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "dict://" + hostPort + "/x", "ftp://" + hostPort,
           "gopher://" + hostPort + "/", hostPort + "/echo-headers",
           "//" + hostPort + "/echo-headers", "http://", "https:///path", "",
           "http://" + hostPort + "/a b", "http://" + hostPort + "/\r\nx"}) {
    auto r = c.send(Context(), {.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().as<NetworkError>(), nullptr) << url << ": refused before any connection";
  }
  EXPECT_EQ(srv.hits.load(), 0);
  // Schemes are compared without regard to case, so this one is accepted.
  ASSERT_TRUE(c.send(Context(), {.url = "HTTP://" + hostPort + "/echo-headers"}));

  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  // The whole host has to match: a name that merely begins with the loopback address is an
  // ordinary DNS name and may resolve to anywhere.
  EXPECT_FALSE(isLoopbackHost("127.0.0.1.evil.example"));
  EXPECT_FALSE(isLoopbackHost("api.example"));
  // The brackets only delimit an IPv6 address inside a URL; the parsed host drops them, which is
  // the form isLoopbackHost is given above.
  EXPECT_EQ(parseHttpURL("https://[::1]:8443/x")->host, "::1");
  // The second argument names the setting in the message, so the user sees which option held the
  // bad URL.
  auto bad = parseHttpURL("file:///etc/passwd", "--api-url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      R"(invalid --api-url "file:///etc/passwd": unsupported scheme "file" (only http and https))");
}

}  // namespace
}  // namespace quillfen::base

namespace quillfen::base {
namespace {

TEST(HttpClient, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  TestServer srv;
  HttpClient plain({.timeout = 5s});
  // With maxRedirects left at its default, the 302 itself is the answer.
  auto notFollowed = plain.send(Context(), {.url = srv.url("/redirect")});
  ASSERT_TRUE(notFollowed);
  EXPECT_EQ(notFollowed->status, 302);

  HttpClient following({.timeout = 5s, .maxRedirects = 3});
  auto followed = following.send(Context(), {.url = srv.url("/redirect")});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  // This header is set by /hello, so the headers returned are those of the final answer, not of
  // the redirect.
  EXPECT_EQ(followed->headers.get("X-Custom-Thing"), "v");
  // /loop points back at itself, so the limit of 3 runs out and the call fails rather than
  // returning the last 302. The next one is within the limit but fails for its file scheme.
  EXPECT_FALSE(following.send(Context(), {.url = srv.url("/loop")}));
  EXPECT_FALSE(following.send(Context(), {.url = srv.url("/to-file")}));
}

TEST(HttpClient, ProxiesFromTheRunsEnvironment) {
  // https_proxy is given in both spellings and the lower-case value wins; HTTP_PROXY exists only
  // in upper case and is still used.
  auto env = ProxyEnvironment::from(Environment({{"HTTP_PROXY", "http://upper:1"},
                                                 {"https_proxy", "http://lower:2"},
                                                 {"HTTPS_PROXY", "http://upper:2"},
                                                 {"NO_PROXY", "internal.example"}}));
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "internal.example");

  testing::RecordingProxy proxy;
  proxy.answer(200, R"({"via":"proxy"})");
  ProxyEnvironment through{.httpProxy = proxy.url(), .httpsProxy = proxy.url()};
  HttpClient c({.timeout = 5s, .envProxy = through});
  // The host cannot be resolved, so a reply can only have come through the proxy.
  auto r = c.send(Context(), {.url = "http://quillfen-api.invalid/v1/x"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, R"({"via":"proxy"})");
  // This request fails, but the line it leaves at the proxy is what counts. For plain http the
  // proxy gets the full URL; for https it gets a CONNECT with only the host and the default port
  // 443, not the path.
  EXPECT_FALSE(c.send(Context(), {.url = "https://quillfen-api.invalid/v1/y"}));
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("GET http://quillfen-api.invalid/v1/x HTTP/1.1\r\n")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("CONNECT quillfen-api.invalid:443 HTTP/1.1\r\n")) << seen[1];

  // NO_PROXY and loopback go direct.
  TestServer srv;
  ProxyEnvironment bypass = through;
  bypass.noProxy = "quillfen-api.invalid";
  HttpClient direct({.timeout = 5s, .envProxy = bypass});
  // Without the proxy the name has to be resolved locally, which fails. That failure and the
  // unchanged count of 2 below show that the request went direct.
  EXPECT_FALSE(direct.send(Context(), {.url = "http://quillfen-api.invalid/v1/z"}));
  // c still has the proxy configured, so it is the loopback address alone that makes this request
  // bypass it.
  ASSERT_TRUE(c.send(Context(), {.url = srv.url("/hello")}));
  EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace quillfen::base

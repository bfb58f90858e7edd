/*
 * Tests the API client from URL building to the messages an operator reads. The fixture wires a
 * client to a temporary token store, a loopback server, a sleep that records instead of waiting
 * and a recording reporter, so a test sends a request and then inspects what the server received,
 * which pauses were asked for and what was traced. Other tests need no fixture and feed literal
 * bodies to the error parsing, decoding and redaction functions. Retry checks rest on one
 * relation: the number of attempts is the number of recorded pauses plus one.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/redact.h"
#include "support/cli_runner.h"
#include "support/fake_service_api.h"
#include "support/loopback.h"

namespace quillfen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::APIAnswer;
using testing::FakeServiceAPI;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1/privatecloud/cli/config";

class APIClient : public ::testing::Test {
 protected:
  // The token is stored with a lifetime of 3600 seconds, so requests can carry stored-access
  // without a refresh first.
  void SetUp() override {
    ASSERT_TRUE(storage_->saveToken(auth::StoredToken::fromResponse(
        auth::TokenResponse{"stored-access", "Bearer", "stored-refresh", "", 3600, ""})));
  }
  // The returned client keeps a callback into this fixture and a pointer to trace_, so it must not
  // outlive the test. A short timeout can be passed for servers that stall.
  Client client(const std::string& baseURL, bool debug = false,
                base::Duration timeout = kRequestTimeout) {
    // Names under .invalid do not resolve, so this configuration cannot reach a real authorization
    // server.
    auth::Config oauth{"http://auth.invalid", "cli", "scope", "", "", "acme"};
    return Client(baseURL, "acme",
                  auth::AuthenticatedClient(oauth, storage_, base::networkTransport),
                  base::networkTransport,
                  {.debug = debug,
                   .requestTimeout = timeout,
                   .sleep = [this](base::Duration d) { pauses_.push_back(d); },
                   .trace = &trace_});
  }
  FakeServiceAPI server_;
  testing::TempDir dir_;
  // Built from dir_.path(), so dir_ has to stay declared above it; members are initialised in
  // declaration order.
  std::shared_ptr<auth::SecureTokenStorage> storage_ =
      std::make_shared<auth::SecureTokenStorage>(dir_.path() + "/cfg", nullptr);
  // Waits the client asked for, in order. Tests that send more than one request clear it in
  // between, or the counts would add up.
  std::vector<base::Duration> pauses_;
  base::RecordingReporter trace_;
};

// The trailing slash of the base is trimmed once at construction, and joining then puts exactly
// one slash before the path, even when the path is empty.
TEST_F(APIClient, BuildsURLsWithOneSlashAndSortedQuery) {
  auto c = client("https://api.example/base/");
  EXPECT_EQ(c.getBaseURL(), "https://api.example/base");
  EXPECT_EQ(c.buildURL("v1/x", {}), "https://api.example/base/v1/x");
  EXPECT_EQ(c.buildURL("/v1/x", {}), "https://api.example/base/v1/x");
  EXPECT_EQ(c.buildURL("", {}), "https://api.example/base/");
  // Keys are sorted, so a precedes z, while the values of one key keep their given order. A space
  // is encoded as + and an ampersand as %26.
  EXPECT_EQ(c.buildURL("/q", {{"z", {"1"}}, {"a", {"x y", "&"}}}),
            "https://api.example/base/q?a=x+y&a=%26&z=1");
  // Three retries mean up to four attempts, the number the tests below count on.
  EXPECT_EQ(c.maxRetries(), 3);
  EXPECT_EQ(c.retryWaitTime(), 2s);
}

TEST_F(APIClient, SendsStandardHeadersOnceInCanonicalForm) {
  auto c = client(server_.url());
  auto r =
      c.send(base::Context::background(), {.path = kPath, .headers = {{"x-pool-id", "default"}}});
  ASSERT_TRUE(r) << r.error->text();
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->status, "200 OK");

  // The result is not needed here; the second entry in the server's list shows what was sent.
  c.send(base::Context::background(), {.path = kPath, .noAuth = true});
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stored-access");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "quillfen-cli/1.0");
  EXPECT_EQ(reqs[0].header("X-Tenant-ID"), "acme");
  // Reading a header by name would not reveal a duplicate, so the count is checked separately.
  EXPECT_EQ(reqs[0].headerCount("X-Tenant-ID"), 1u);
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "default");
  // The caller wrote x-pool-id in lower case; it must replace or become the canonical name, not
  // travel beside it.
  EXPECT_EQ(reqs[0].headerCount("X-Pool-Id"), 1u);
  // Without authentication: no token, the tenant header all the same.
  EXPECT_EQ(reqs[1].headerCount("Authorization"), 0u);
  EXPECT_EQ(reqs[1].header("X-Tenant-ID"), "acme");
}

// A JSON body is serialised and gets application/json by default, while a string body goes out
// byte for byte under the type the caller names. The expected text has name before n, so members
// keep insertion order instead of being sorted.
TEST_F(APIClient, JSONBodiesAreEncodedAndTyped) {
  auto c = client(server_.url());
  base::Json body = {{"name", "x"}, {"n", 1}};
  c.send(base::Context::background(), {.method = "POST", .path = "/things", .body = body});
  c.send(
      base::Context::background(),
      {.method = "PUT", .path = "/raw", .body = std::string("a=b"), .contentType = "text/plain"});
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"name":"x","n":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "a=b");
  EXPECT_EQ(reqs[1].header("Content-Type"), "text/plain");
}

// Answers are scripted per case, and once they run out the server returns its document with status
// 200. Two 503 answers therefore give three attempts and a success, while four use up the first
// attempt and all three retries, and the last 503 is reported.
TEST_F(APIClient, RetriesServerErrorsButNotClientErrors) {
  struct Case {
    std::vector<APIAnswer> answers;
    size_t attempts;
    int status;
    bool apiError;
  };
  const Case cases[] = {
      {{FakeServiceAPI::status(503), FakeServiceAPI::status(503)}, 3, 200, false},
      {std::vector<APIAnswer>(4, FakeServiceAPI::status(503, R"({"message":"busy"})")), 4, 503,
       true},
      {{FakeServiceAPI::status(500)}, 2, 200, false},
      {{FakeServiceAPI::status(502)}, 2, 200, false},
      {{FakeServiceAPI::status(504)}, 2, 200, false},
      {std::vector<APIAnswer>(4, FakeServiceAPI::status(500)), 4, 500, true},
      {{FakeServiceAPI::status(404, R"({"message":"no config"})")}, 1, 404, true},
      {{FakeServiceAPI::status(400)}, 1, 400, true},
      {{FakeServiceAPI::status(403)}, 1, 403, true},
      {{FakeServiceAPI::status(429)}, 1, 429, true},
      // A 401 is not retried either; it leads to one token refresh (see the auth client).
  };
  for (const auto& tc : cases) {
    // A fresh server for each case keeps the request count and any unused answers from leaking
    // into the next one.
    FakeServiceAPI api;
    api.setDocument(R"({"code":0})");
    api.script(tc.answers);
    pauses_.clear();
    auto r = client(api.url()).send(base::Context::background(), {.path = kPath});
    SCOPED_TRACE(tc.status);
    EXPECT_EQ(api.count(), tc.attempts);
    // One pause lies between two attempts: four attempts give three pauses of 2s, and a single
    // attempt gives an empty list. The wait stays constant and does not grow.
    EXPECT_EQ(pauses_, std::vector<base::Duration>(tc.attempts - 1, 2s));
    // Even a failed call carries the response when the server answered, so both members are
    // checked.
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, tc.status);
    EXPECT_EQ(r.error.has_value(), tc.apiError);
    if (tc.apiError) {
      const auto* e = r.error->as<APIError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->statusCode, tc.status);
    }
  }
}

// A server that takes each connection and either closes it without a word or holds it open
// without ever answering, counting them.
class Silent {
 public:
  enum class Mode { HangUp, Stall };
  // The mode is captured by value because the parameter is gone once the constructor returns,
  // while the thread runs on.
  explicit Silent(Mode mode) {
    thread_ = std::thread([this, mode] {
      // Stalled connections are kept here so that they stay open; closing one would look like a
      // hang-up to the client instead of a timeout.
      std::vector<int> held;
      while (true) {
        int c = accept(socket_.fd(), nullptr, nullptr);
        // Ends on a failed accept or once stop_ is set. A connection that arrives during shutdown
        // is closed without being counted.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          break;
        }
        ++accepted;
        // The request is read before the connection is closed, since closing a socket with unread
        // input can make TCP send a reset instead of a plain end of stream.
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        if (mode == Mode::Stall) {
          held.push_back(c);
        } else {
          close(c);
        }
      }
      for (int c : held) close(c);
    });
  }
  // The order matters: stop_ is set first so that the thread sees it when accept returns, the
  // socket is closed next, and the join comes last because the thread uses both members.
  ~Silent() {
    stop_ = true;
    socket_.close();
    thread_.join();
  }
  std::string url() const { return socket_.url(); }
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<int> accepted{0};

 private:
  testing::LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both ways of failing must use all four attempts. With a 200ms limit the stalling server costs
// about 0.8 seconds in total, as the pauses between attempts are only recorded.
TEST_F(APIClient, CutConnectionsAndTimeoutsAreRetried) {
  for (auto mode : {Silent::Mode::HangUp, Silent::Mode::Stall}) {
    Silent silent(mode);
    pauses_.clear();
    auto r = client(silent.url(), false, 200ms).send(base::Context::background(), {.path = kPath});
    ASSERT_TRUE(r.error);
    const auto* e = r.error->as<NetworkError>();
    ASSERT_NE(e, nullptr) << r.error->text();
    // Only a stall has a certain cause: the API's NetworkError wraps the transport's own
    // NetworkError, whose kind is timeout. A hang-up is checked no further than the outer type.
    if (mode == Silent::Mode::Stall) {
      ASSERT_NE(e->err.as<base::NetworkError>(), nullptr) << r.error->text();
      EXPECT_EQ(e->err.as<base::NetworkError>()->kind, "timeout");
    }
    EXPECT_EQ(silent.accepted.load(), 4);
    EXPECT_EQ(pauses_.size(), 3u);
  }
}

// The friendly text takes its middle line from the message of the last answer, busy, and puts
// fixed wording around it.
TEST_F(APIClient, FourServerErrorsEndInAFriendlyServerError) {
  server_.script(std::vector<APIAnswer>(4, FakeServiceAPI::status(503, R"({"message":"busy"})")));
  auto r = client(server_.url()).send(base::Context::background(), {.path = kPath});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(describeAPIError(*r.error),
            "✗ Server error\n  busy\n  Please try again later or contact support if the issue "
            "persists");
}

TEST_F(APIClient, ConnectionRefusedEndsAsNetworkErrorAfterFourAttempts) {
  testing::RefusingPort port;
  // Debug is on so that the retry notices are written to the trace.
  auto c = client(port.url(), true);
  auto r = c.send(base::Context::background(), {.path = kPath});
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(pauses_.size(), 3u);
  EXPECT_THAT(trace_.err(), HasSubstr("  Retrying request (attempt 3/3)...\n"));

  const auto* ne = r.error->as<NetworkError>();
  ASSERT_NE(ne, nullptr);
  // The operation names the method and the path alone; the full URL with its port appears in the
  // wrapped cause.
  EXPECT_EQ(ne->operation, "GET /v1/privatecloud/cli/config");
  EXPECT_EQ(r.error->text(), "network error during GET /v1/privatecloud/cli/config: Get \"" +
                                 port.url() + kPath + "\": dial tcp: connect: connection refused");
  EXPECT_EQ(describeAPIError(*r.error),
            "✗ Connection refused\n  The server may be down. Please try again later");
  // Wrapped by a caller, it is no longer the error itself.
  EXPECT_EQ(describeAPIError(base::wrap(*r.error, "outer")), "✗ Error: outer: " + r.error->text());
}

// A certificate that cannot be verified will not improve with time, so there is one attempt and no
// pause. The handshake fails before any HTTP request is made, which is why the server counts none,
// and the error stays outside NetworkError, so it gets the generic text.
TEST_F(APIClient, CertificateFailureIsReturnedAtOnceUnwrapped) {
  FakeServiceAPI tls(FakeServiceAPI::Mode::UntrustedTLS);
  auto r = client(tls.url()).send(base::Context::background(), {.path = kPath});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(tls.count(), 0u);
  EXPECT_EQ(r.error->as<NetworkError>(), nullptr);
  std::string shown = describeAPIError(*r.error);
  EXPECT_TRUE(shown.starts_with("✗ Error: Get \"https://127.0.0.1:")) << shown;
  EXPECT_THAT(shown, HasSubstr("certificate"));
}

TEST_F(APIClient, AuthenticationFailuresAreNotRetried) {
  // With no token the failure arises while the request is being authorised, before anything
  // reaches the server, so there is nothing to repeat.
  ASSERT_TRUE(storage_->deleteToken());
  auto r = client(server_.url()).send(base::Context::background(), {.path = kPath});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "no stored credentials found, please login first");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(server_.count(), 0u);
}

// Debug is off here, so the warning is the only thing that can appear in the trace. The remote
// sends cannot succeed, because the host does not resolve, and their results are ignored.
TEST_F(APIClient, TokenOverPlainHttpToARemoteHostIsAnnounced) {
  // Loopback (local servers, tests) is quiet.
  auto local = client(server_.url());
  ASSERT_TRUE(local.send(base::Context::background(), {.path = kPath}));
  EXPECT_EQ(trace_.err(), "");
  // Elsewhere the operator hears it once per client, on standard error, before anything is sent.
  auto remote = client("http://quillfen-api.invalid");
  remote.send(base::Context::background(), {.path = kPath});
  remote.send(base::Context::background(), {.path = kPath});
  EXPECT_EQ(trace_.err(),
            "⚠ Warning: sending the access token over unencrypted http to quillfen-api.invalid; "
            "use an https:// API URL (quillfen init --api-url)\n");
  EXPECT_EQ(trace_.out(), "");
}

TEST_F(APIClient, DebugTraceHidesSecretsAndSkipsLongBodies) {
  auto run = [&](const std::string& doc) {
    server_.setDocument(doc);
    // The object is assigned anew, not replaced, so the pointer handed to each client stays valid
    // and each run starts with an empty trace.
    trace_ = base::RecordingReporter();
    auto c = client(server_.url(), true);
    auto r = c.send(base::Context::background(), {.path = kPath});
    EXPECT_TRUE(r);
    EXPECT_EQ(trace_.out(), "");
    return trace_.err();
  };
  // Secrets are placed at several depths, inside a list and as an object value; the object under
  // descopeManagementKey must be replaced whole, not searched for strings.
  std::string secretDoc =
      R"({"data":{"apiAuth":{"clientSecret":"cs-canary"},"regCreds":[{"password":"pw-canary"}],)"
      R"("mcp":{"deep":{"descopeManagementKey":{"k":"dk-canary"}}}}})";
  std::string shown = run(secretDoc);
  EXPECT_EQ(shown, "→ GET " + server_.url() + kPath +
                       "\n  Tenant: acme\n← 200 OK\n  Response: "
                       R"({"data":{"apiAuth":{"clientSecret":"[REDACTED]"},)"
                       R"("regCreds":[{"password":"[REDACTED]"}],)"
                       R"("mcp":{"deep":{"descopeManagementKey":"[REDACTED]"}}}})"
                       "\n");

  // The opening text is 6 characters and the closing 2, so 1023 - 6 - 2 = 1015 letters make a body
  // of exactly 1023 bytes, which is still shown. The second body has 2008 bytes: the status line
  // stays, but the response line is left out.
  std::string pad = R"({"p":")";
  EXPECT_THAT(run(pad + std::string(1023 - pad.size() - 2, 'x') + "\"}"),
              HasSubstr("  Response: "));
  std::string longTrace = run(pad + std::string(2000, 'x') + "\"}");
  EXPECT_THAT(longTrace, HasSubstr("← 200 OK\n"));
  EXPECT_THAT(longTrace, Not(HasSubstr("  Response:")));
}

// Builds a bare response of status and headers; the body is passed to parseApiError separately.
base::HttpResponse answer(int status, std::map<std::string, std::string> headers = {}) {
  base::HttpResponse r;
  r.status = status;
  for (auto& [k, v] : headers) r.headers.set(k, v);
  return r;
}

TEST(APIErrors, ParsedFromErrorBodies) {
  struct Case {
    int status;
    std::string body;
    std::string message, code, text;
  };
  // The second row gives precedence: message wins over error, and error_code over code. An empty
  // body falls back to the standard status text, and a body that is not JSON becomes the message
  // itself. A code, when there is one, is put in brackets before the message.
  const Case cases[] = {
      {400, R"({"error":"bad","code":"E1"})", "bad", "E1", "[E1] bad"},
      {400, R"({"message":"m","error":"e","error_code":"C","code":"D"})", "m", "C", "[C] m"},
      {502, "", "Bad Gateway", "", "Bad Gateway"},
      {503, "upstream down", "upstream down", "", "upstream down"},
      // A member of the wrong type: the body is the message.
      {500, R"({"message":42})", R"({"message":42})", "", R"({"message":42})"},
      {500, R"({"message":1,"password":"pw-canary"})", R"({"message":1,"password":"[REDACTED]"})",
       "", R"({"message":1,"password":"[REDACTED]"})"},
  };
  for (const auto& tc : cases) {
    APIError e = parseApiError(answer(tc.status), tc.body);
    EXPECT_EQ(e.statusCode, tc.status);
    EXPECT_EQ(e.message, tc.message) << tc.body;
    EXPECT_EQ(e.errorCode, tc.code) << tc.body;
    EXPECT_EQ(e.error(), tc.text) << tc.body;
    EXPECT_EQ(e.toError().text(), tc.text);
  }
  // The request ID comes from a header, not from the body. The JSON form leaves out the error code
  // and details when they are empty.
  APIError withID = parseApiError(answer(404, {{"X-Request-ID", "req-7"}}), "");
  EXPECT_EQ(withID.requestID, "req-7");
  EXPECT_EQ(base::toJsonCompact(withID.toJson()),
            R"({"status_code":404,"message":"Not Found","request_id":"req-7"})");
}

// Each status has its own headline and hint, and the message, details and request ID are added
// where that status shows them.
TEST(APIErrors, FriendlyTexts) {
  auto friendly = [](int status, const std::string& body, const std::string& requestID = "") {
    auto h = requestID.empty() ? answer(status) : answer(status, {{"X-Request-ID", requestID}});
    return parseApiError(h, body).userFriendlyError();
  };
  EXPECT_EQ(friendly(400, R"({"message":"bad input","details":{"field":"name"}})"),
            "✗ Invalid request\n  bad input\n  field: name");
  // Without a message an indented blank line remains. Nested details are printed in Go's map
  // notation with sorted keys, and secret names are masked here too.
  EXPECT_EQ(friendly(400, R"({"details":{"limits":{"b":2,"a":[1,"x"]},"password":"pw-canary"}})"),
            "✗ Invalid request\n  \n  limits: map[a:[1 x] b:2]\n  password: [REDACTED]");
  EXPECT_EQ(friendly(401, "{}"),
            "✗ Authentication failed\n  Please run 'quillfen login' to authenticate");
  EXPECT_EQ(friendly(403, R"({"message":"no"})"),
            "✗ Access denied\n  no\n  Please check your permissions for this resource");
  // An empty object yields no message, so only the headline is left. An empty body differs: its
  // message is the status text, as the 504 case below shows.
  EXPECT_EQ(friendly(404, "{}"), "✗ Resource not found");
  EXPECT_EQ(friendly(404, R"({"message":"gone"})", "req-1"),
            "✗ Resource not found\n  gone\n\n  Request ID: req-1");
  EXPECT_EQ(friendly(429, ""), "✗ Rate limit exceeded\n  Please wait a moment before trying again");
  EXPECT_EQ(friendly(504, ""), "✗ Error (HTTP 504)\n  Gateway Timeout");
  EXPECT_EQ(friendly(409, "{}"), "✗ Error (HTTP 409)");
  // What the server wrote cannot steer the terminal or forge a line.
  EXPECT_EQ(friendly(403, R"({"message":"no\u001b[2J\nTenant: x","details":{"k":"v\r"}})"),
            "✗ Access denied\n  no\\x1b[2J\\x0aTenant: x\n  Please check your permissions for this "
            "resource");
  EXPECT_EQ(friendly(400, R"({"message":"m","details":{"k":"v\r"}})"),
            "✗ Invalid request\n  m\n  k: v\\x0d");
}

TEST(APIErrors, NetworkFriendlyTextsFollowTheCause) {
  // The choice is made from words in the cause's text. A cause that matches none of them, such as
  // a reset connection, is shown as it is under a general headline.
  const std::pair<const char*, const char*> cases[] = {
      {"lookup: no such host",
       "✗ Cannot reach the server\n  Please check your internet connection"},
      {"timeout awaiting response",
       "✗ Request timed out\n  The server took too long to respond. Please try again"},
      {"connect: connection refused",
       "✗ Connection refused\n  The server may be down. Please try again later"},
      {"bad certificate",
       "✗ SSL certificate error\n  There may be a security issue. Please contact support"},
      {"read: connection reset by peer", "✗ Network error\n  read: connection reset by peer"},
  };
  for (const auto& [cause, text] : cases) {
    NetworkError ne{"GET /x", base::Error(cause)};
    EXPECT_EQ(ne.userFriendlyError(), text);
    EXPECT_EQ(ne.toError().text(), std::string("network error during GET /x: ") + cause);
  }
  // A cut connection and a failed name lookup may pass, so they are retried; a certificate failure
  // is not.
  EXPECT_TRUE(shouldRetry(base::Error("Get \"u\": EOF")));
  EXPECT_TRUE(shouldRetry(base::Error("temporary failure in name resolution")));
  EXPECT_FALSE(shouldRetry(base::Error("tls: failed to verify certificate")));
}

TEST(DecodeJSON, EmptyMalformedAndValidBodies) {
  base::Json j;
  EXPECT_EQ(decodeJson(Response{200, "200 OK", {}, ""}, j).error().text(), "empty response body");
  // The parser's message must not quote the body, which may carry secrets.
  auto bad = decodeJson(Response{200, "200 OK", {}, R"({"password":"pw-canary)"}, j);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to decode response: ")) << bad.error().text();
  EXPECT_THAT(bad.error().text(), Not(HasSubstr("pw-canary"))) << bad.error().text();
  // The members keep the order of the body, b before a.
  ASSERT_TRUE(decodeJson(Response{200, "200 OK", {}, R"({"b":1,"a":2})"}, j));
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}

TEST(Redaction, TextKeepsEverythingButSecretValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"z\": 1,\n  \"password\" :  \"p w\",\n  \"a\": [ {\"clientSecret\": 12} ]\n}",
       "{\n  \"z\": 1,\n  \"password\" :  \"[REDACTED]\",\n  \"a\": [ {\"clientSecret\": "
       "\"[REDACTED]\"} ]\n}"},
      {R"({"descopeManagementKey":{"x":[1,"}"]},"n":"password"})",
       R"({"descopeManagementKey":"[REDACTED]","n":"password"})"},
      {R"({"password":"a","password":"b"})",
       R"({"password":"[REDACTED]","password":"[REDACTED]"})"},
      {R"({"client\u0053ecret":"s","pass\"word":"v"})",
       R"({"client\u0053ecret":"[REDACTED]","pass\"word":"v"})"},
      {R"({"password":"esc\"aped"})", R"({"password":"[REDACTED]"})"},
      {R"({"password":"unterminated)", R"({"password":"[REDACTED]")"},
      {"<html>bad gateway</html>", "<html>bad gateway</html>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactSecretsText(in), out) << in;

  // A secret the document does not have (null or empty) is shown as it is.
  base::Json tree = base::Json::parse(
      R"({"a":{"password":{"x":1}},"l":[{"clientSecret":null},{"clientSecret":""}]})");
  // Works on the parsed tree in place, and replaces an object value as a whole.
  redactSecrets(tree);
  EXPECT_EQ(tree.dump(),
            R"({"a":{"password":"[REDACTED]"},"l":[{"clientSecret":null},{"clientSecret":""}]})");
}

}  // namespace
}  // namespace quillfen::api

// `api config` as an operator runs it, against the fake service API and the fake authorization
// server, with the login kept in auth_token.json (no D-Bus session).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_service_api.h"
#include "support/recording_proxy.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Appended to a server's base URL for the expected output, and compared on its own with the path
// the fake server recorded.
constexpr const char* kPath = "/v1/privatecloud/cli/config";

// The first four are secrets planted in kDocument, the last two the stored login's access and
// refresh tokens. Each text is unique, so finding one anywhere in the output means that value
// leaked.
const char* const kCanaries[] = {"CANARY-client-secret-71", "CANARY-reg-password-72",
                                 "CANARY-descope-key-73",   "CANARY-redis-password-74",
                                 "stored-access",           "stored-refresh"};

// Secret-bearing members at several depths, members outside the typed view, and the layout of
// a service that indents its answers.
const std::string kDocument = R"({
  "code": 200,
  "status": "success",
  "data": {
    "poolId": "pool-1",
    "apiAuth": {"tokenUrl": "https://auth.example/token", "clientId": "ctl-client",
                "clientSecret": "CANARY-client-secret-71", "scopes": ["a", "b"]},
    "regCreds": [{"server": "reg.example", "username": "robot", "password": "CANARY-reg-password-72"}],
    "mcpDeploymentSecrets": {"environment": "prod", "descopeManagementKey": "CANARY-descope-key-73"},
    "redis": {"mode": "manual", "host": "redis.example", "port": 6379, "password": "CANARY-redis-password-74"},
    "scheduling": {"nodeSelector": {"pool": "gw"}},
    "apiUrl": "https://api.example",
    "ingress": {"enabled": true, "mode": "istio", "istioConfig": {"gatewayName": "gw"}}
  },
  "message": "ok"
})";

// Builds the expected output from a sent document. The quotes are part of the match, so a complete
// JSON string is swapped and the spacing around it stays: `"password": "CANARY-reg-password-72"`
// becomes `"password": "[REDACTED]"`. A canary without its closing quote is left as it is.
std::string redacted(std::string text) {
  for (const char* c : kCanaries) {
    std::string quoted = "\"" + std::string(c) + "\"";
    // Searching from the start each time still ends, because the replacement contains no canary.
    for (size_t p; (p = text.find(quoted)) != std::string::npos;) {
      text.replace(p, quoted.size(), "\"[REDACTED]\"");
    }
  }
  return text;
}

// Googletest builds a new fixture for each test, so servers, request counts and the CLI's files
// start fresh. Within one test they accumulate: counts span several runs, and an environment entry
// stays until it is erased.
class APIConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
    // Scripted 5xx answers are retried up to three times, so a short wait keeps those tests quick.
    cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1ms";
    api_.setDocument(kDocument);
    init(api_.url());
    storeToken(3600);
  }
  // Tests call this again to point the same CLI at another server; the login stored by SetUp
  // survives that. It returns void because ASSERT_EQ needs a function without a result.
  void init(const std::string& apiURL) {
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--api-url", apiURL, "--auth-url", auth_.url()})
                  .status,
              0);
  }
  // A negative value stores a login that has already expired. The `testing::` prefix is needed:
  // without it the name would find this member instead of the free function.
  void storeToken(long expiresIn) { testing::storeToken(cli_, {.expiresAt = utcIn(expiresIn)}); }
  // Names api_ whatever the last init was given, so tests that switch servers build their expected
  // URL themselves.
  std::string configURL() const { return api_.url() + kPath; }
  // Checks both streams for every canary with EXPECT, so one run reports all leaks and not just
  // the first.
  static void expectNoCanary(const RunResult& r) {
    for (const char* c : kCanaries) {
      EXPECT_THAT(r.out, Not(HasSubstr(c))) << c << " in stdout:\n" << r.out;
      EXPECT_THAT(r.err, Not(HasSubstr(c))) << c << " in stderr:\n" << r.err;
    }
  }

  FakeAuthServer auth_;
  // Scripted answers are used up first, one per request; after them, or with an empty script, the
  // document from setDocument is served.
  FakeServiceAPI api_;
  CLI cli_;
};

// The raw form keeps the service's own layout and members the typed view drops, such as
// `scheduling`. Just the secrets change, and one newline is added.
TEST_F(APIConfig, JsonPrintsTheDocumentAsReceivedWithSecretsHidden) {
  auto r = cli_.run({"api", "config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, redacted(kDocument) + "\n");
  EXPECT_EQ(r.err, "");
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stored-access");
  // The debug output spells these headers X-Tenant-ID and x-pool-id; HTTP header names ignore
  // case.
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  EXPECT_EQ(reqs[0].headerCount("X-Tenant-Id"), 1u);
  // The setup names no pool, so the header carries `default`; the document's own `pool-1` plays no
  // part in the request.
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "default");
  EXPECT_EQ(reqs[0].header("User-Agent"), "quillfen-cli/1.0");
}

TEST_F(APIConfig, ControlCharactersFromEnvironmentOrOlderFileNeverReachAHeader) {
  // The cases share one CLI and run in order: the second has to undo what the first planted.
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"environment", [&] { cli_.env["QUILLFEN_TENANT"] = "acme\r\nX-Injected: 1"; }},
      {"older file",
       [&] {
         // With the bad tenant still set, the run would fail for the first case's reason and prove
         // nothing about the file.
         cli_.env.erase("QUILLFEN_TENANT");
         std::string file = readText(cli_.configFile());
         // The doubled backslashes put the JSON escapes \r\n into the file, which become real
         // control characters when it is parsed. The new member goes right after the opening
         // brace, hence its trailing comma.
         file.insert(file.find('{') + 1, "\n  \"pool_id\": \"p\\r\\nX-Injected: 1\",");
         writeText(cli_.configFile(), file, 0600);
       }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto r = cli_.run({"api", "config"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr("control character")) << c.name << ": " << r.err;
    for (const auto& req : api_.requests()) {
      EXPECT_EQ(req.headerCount("X-Injected"), 0u) << c.name;
    }
  }
  // Stronger than the check in the loop: the value is refused before anything is sent, not merely
  // stripped from the header.
  EXPECT_EQ(api_.requests().size(), 0u);
}

TEST_F(APIConfig, RequestsGoThroughTheProxyTheEnvironmentNames) {
  RecordingProxy proxy;
  proxy.answer(200, kDocument);
  // The `.invalid` domain is reserved and does not resolve, so a successful run must have gone
  // through the proxy, which answers by itself.
  init("http://quillfen-api.invalid");
  cli_.env["HTTP_PROXY"] = proxy.url();
  auto r = cli_.run({"api", "config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, redacted(kDocument) + "\n");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A client sends a proxy the full URL in the request line for plain http; a direct request would
  // carry just the path.
  EXPECT_TRUE(
      seen[0].starts_with("GET http://quillfen-api.invalid" + std::string(kPath) + " HTTP/1.1\r\n"))
      << seen[0];
  // Plain http to a remote host: the token went out readable, and the operator is told.
  EXPECT_THAT(r.err, HasSubstr("⚠ Warning: sending the access token over unencrypted http to "
                               "quillfen-api.invalid"));
}

// Compared with kDocument, `mcpDeploymentSecrets`, `scheduling`, `apiUrl` and the ingress mode and
// istioConfig are gone, while typed members the service left out appear with empty values.
TEST_F(APIConfig, TypedViewShowsOnlyTypedMembers) {
  auto r = cli_.run({"api", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "code": 200,
  "status": "success",
  "data": {
    "poolId": "pool-1",
    "poolName": "",
    "namespace": "",
    "serviceAccount": "",
    "apiAuth": {
      "tokenUrl": "https://auth.example/token",
      "clientId": "ctl-client",
      "clientSecret": "[REDACTED]",
      "scopes": [
        "a",
        "b"
      ],
      "params": null
    },
    "regCreds": [
      {
        "server": "reg.example",
        "username": "robot",
        "password": "[REDACTED]"
      }
    ],
    "controllerImage": {
      "repository": "",
      "tag": ""
    },
    "environment": "",
    "auth": {
      "projectId": "",
      "baseUrl": ""
    },
    "ingress": {
      "enabled": true
    },
    "redis": {
      "mode": "manual",
      "host": "redis.example",
      "port": 6379,
      "password": "[REDACTED]"
    }
  },
  "message": "ok"
}
)");
  EXPECT_EQ(r.err, "");

  // A nearly empty document shows which members are dropped when empty: redis keeps its `mode` but
  // loses host, port and password, while `ingress.enabled` is printed as false.
  api_.setDocument(R"({"data":{"poolId":"p"}})");
  auto bare = cli_.run({"api", "config"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_THAT(bare.out, HasSubstr("\"ingress\": {\n      \"enabled\": false\n    },\n"
                                  "    \"redis\": {\n      \"mode\": \"\"\n    }\n"));
}

// A missing clientSecret and an empty password both print as "", so the operator can tell a secret
// that is not set from one that is hidden.
TEST_F(APIConfig, TypedViewHidesOnlySecretsThatExist) {
  api_.setDocument(
      R"({"code":200,"status":"success","data":{"poolId":"p","apiAuth":{"clientId":"c"},)"
      R"("regCreds":[{"server":"reg.example","username":"u","password":""}]}})");
  auto r = cli_.run({"api", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("[REDACTED]")));
  EXPECT_THAT(r.out, HasSubstr(R"("clientSecret": "")"));
  EXPECT_THAT(r.out, HasSubstr(R"("password": "")"));
}

// The typed view wants `scopes` as a list. A string there does not fail the command: the whole
// document is printed as received under a heading, with its secrets still hidden.
TEST_F(APIConfig, ScopesAsAStringFallsBackToTheRawForm) {
  std::string doc = R"({"data":{"apiAuth":{"clientSecret":"CANARY-client-secret-71",)"
                    R"("scopes":"openid profile"}}})";
  api_.setDocument(doc);
  auto r = cli_.run({"api", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "CLI Configuration (raw):\n" + redacted(doc) + "\n");
}

TEST_F(APIConfig, FailuresAreReportedThreeWays) {
  struct Case {
    std::vector<APIAnswer> answers;
    std::string friendly;
  };
  // An error body's `message` becomes the second line; with an empty body the status text, `Not
  // Found`, takes its place.
  const Case cases[] = {
      {{FakeServiceAPI::status(404, R"({"message":"pool not provisioned"})")},
       "✗ Resource not found\n  pool not provisioned\n"},
      {{FakeServiceAPI::status(404, "")}, "✗ Resource not found\n  Not Found\n"},
      // A token refused again after its one refresh.
      {std::vector<APIAnswer>(2, FakeServiceAPI::status(401, R"({"error":"expired"})")),
       "✗ Authentication failed\n  Please run 'quillfen login' to authenticate\n"},
  };
  for (const auto& tc : cases) {
    api_.script(tc.answers);
    auto r = cli_.run({"api", "config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to access: " + configURL() + "\nUse --debug flag for more details\n");
    // Shown once by the shell, without the parser's "Error:" report or usage text.
    EXPECT_EQ(r.err, tc.friendly + "failed to get CLI configuration\n");
  }
  // One request for each 404, which is not retried, and two for the 401, sent again after the
  // refresh: 1 + 1 + 2 = 4.
  EXPECT_EQ(api_.count(), 4u);
  EXPECT_EQ(auth_.count(FakeAuthServer::kTokenPath), 1u);
  // The token refused right after its refresh is not trusted again: login signs in anew.
  EXPECT_THAT(cli_.run({"whoami"}).out, HasSubstr("Token is expired"));
}

TEST_F(APIConfig, AnAnswerThatIsNotTheDocumentIsAnError) {
  struct Case {
    APIAnswer answer;
    std::string error;
  };
  // The HTML case carries a terminal escape, expected back as the visible text \x1b so that an
  // answer cannot drive the operator's terminal. `[1,2]` is valid JSON but not an object, so it is
  // refused too.
  const Case cases[] = {
      {{.status = 302, .headers = {{"Location", "https://portal.example/login"}}},
       "failed to get CLI configuration: the service answered 302 Found, a redirect to "
       "https://portal.example/login (not followed) instead of the document\n"},
      {{.body = "<html>\x1b[2JSign in</html>", .contentType = "text/html"},
       "failed to get CLI configuration: the answer is not a JSON document (200 OK, text/html): "
       "<html>\\x1b[2JSign in</html>\n"},
      {{.body = "[1,2]"},
       "failed to get CLI configuration: the answer is not a JSON document (200 OK, "
       "application/json): [1,2]\n"},
  };
  for (const auto& tc : cases) {
    // Both forms must refuse these answers; --json does not pass an unexpected body through.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"api", "config"}, {"api", "config", "--json"}}) {
      // Each run uses up its scripted answer, so it is set again for every form; otherwise the
      // second run would get the normal document.
      api_.script({tc.answer});
      auto r = cli_.run(args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "Failed to access: " + configURL() + "\n");
      EXPECT_EQ(r.err, tc.error);
    }
  }
}

TEST_F(APIConfig, DebugShowsTheRequestAndTheFailedAnswer) {
  std::string body = R"({"message":"denied","details":{"password":"CANARY-reg-password-72"}})";
  // A single answer is enough because a 403 is not retried; a second request would receive the
  // document and succeed.
  api_.script({FakeServiceAPI::status(403, body)});
  auto r = cli_.run({"api", "config", "--debug"});
  EXPECT_EQ(r.status, 1);
  // The details are on standard error; standard output keeps only the result.
  EXPECT_EQ(r.out, "Failed to access: " + configURL() + "\n");
  // Matched from the very start of standard error, so the request is described before its outcome.
  // The token is hidden here and again in the error details.
  std::string details = "Request Details:\n  Method: GET\n  URL: " + configURL() +
                        "\n  Headers:\n    Authorization: Bearer [REDACTED]\n"
                        "    X-Tenant-ID: acme\n    x-pool-id: default\n"
                        "    Content-Type: application/json\n    Accept: application/json\n\n";
  std::string errorDetails = "\nError Details:\n  Status Code: 403\n  Body: " + redacted(body) +
                             "\n  Headers sent:\n    X-Tenant-ID: acme\n    x-pool-id: default\n"
                             "    Authorization: Bearer [REDACTED]\n";
  EXPECT_TRUE(r.err.starts_with(details)) << r.err;
  EXPECT_THAT(r.err, HasSubstr(errorDetails));
  EXPECT_TRUE(r.err.ends_with(
      "✗ Access denied\n  denied\n  Please check your permissions for this resource\n"
      "failed to get CLI configuration\n"))
      << r.err;
}

TEST_F(APIConfig, NoSecretReachesAnyOutput) {
  const std::string failing = R"({"message":"bad pool","clientSecret":)"
                              R"("CANARY-client-secret-71","details":{"descopeManagementKey":)"
                              R"("CANARY-descope-key-73"}})";
  struct Run {
    std::vector<std::string> args;
    std::vector<APIAnswer> script;
    bool trace;
  };
  // An empty script means the run gets the normal document. The failing runs script four answers,
  // the first try plus three retries; with three, the last retry would succeed and no error body
  // would be shown.
  const Run runs[] = {
      {{"api", "config", "--json"}, {}, false},
      {{"api", "config"}, {}, false},
      {{"api", "config", "--debug"}, {}, true},
      // A truncated error body still has its secret hidden.
      {{"api", "config", "--debug"},
       std::vector<APIAnswer>(
           4, FakeServiceAPI::status(500, R"({"password":"CANARY-redis-password-74)")),
       true},
      {{"api", "config", "--debug", "--json"},
       std::vector<APIAnswer>(4, FakeServiceAPI::status(503, R"({"error":{"password":)"
                                                             R"("CANARY-reg-password-72"}})")),
       true},
  };
  for (const auto& run : runs) {
    api_.script(run.script);
    // This variable turns on the request trace, which is separate from the --debug flag; runs with
    // both cover the two outputs together.
    if (run.trace) cli_.env["DEBUG"] = "1";
    auto r = cli_.run(run.args);
    // Erased at once so that the trace does not carry over into the 400 check after the loop.
    cli_.env.erase("DEBUG");
    SCOPED_TRACE(r.out + r.err);
    expectNoCanary(r);
  }
  // The friendly text of a 400 lists the error's details, secrets hidden.
  api_.script({FakeServiceAPI::status(400, failing)});
  auto r = cli_.run({"api", "config"});
  EXPECT_EQ(r.status, 1);
  // The member's name stays visible and its value is hidden, so the operator still learns which
  // detail the service reported.
  EXPECT_THAT(r.err, HasSubstr("  descopeManagementKey: [REDACTED]\n"));
  expectNoCanary(r);
}

TEST_F(APIConfig, ServerErrorsAreRetriedWithTheTrace) {
  // Two failures, then the document: three requests in all. The trace numbers the retries, not the
  // requests, so the second request is `attempt 1/3`.
  api_.script({FakeServiceAPI::status(503), FakeServiceAPI::status(503)});
  cli_.env["DEBUG"] = "true";
  auto r = cli_.run({"api", "config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api_.count(), 3u);
  std::string url = configURL();
  // Answers that are retried are dropped unseen; only the final one is traced, on standard
  // error, so that the JSON on standard output stays valid.
  EXPECT_TRUE(r.err.starts_with(
      "→ GET " + url + "\n  Tenant: acme\n" + "  Retrying request (attempt 1/3)...\n→ GET " + url +
      "\n  Tenant: acme\n" + "  Retrying request (attempt 2/3)...\n→ GET " + url +
      "\n  Tenant: acme\n← 200 OK\n  Response: "))
      << r.err;
  EXPECT_EQ(r.out, redacted(kDocument) + "\n");
}

// The expiry is noticed from the stored login itself, without first spending a request on a 401:
// the service sees one request, already carrying the new token.
TEST_F(APIConfig, ExpiredLoginIsRefreshedBeforeTheRequest) {
  storeToken(-3600);
  auto r = cli_.run({"api", "config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "⚠ Token expired, attempting automatic refresh...\n");
  auto grants = auth_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].form.at("grant_type"), "refresh_token");
  EXPECT_EQ(grants[0].form.at("refresh_token"), "stored-refresh");
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The counts alone would not show the order; the recorded times prove that the refresh came
  // first.
  EXPECT_LT(grants[0].at, reqs[0].at);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer refreshed-access");
  // The new token is also written back to the file, so that later runs can use it.
  EXPECT_THAT(readText(cli_.tokenFile()), HasSubstr("refreshed-access"));
}

TEST_F(APIConfig, NoLoginIsReportedBeforeAnyRequest) {
  // Asserting on the result proves there was a login file to remove, so the run really starts
  // without one.
  ASSERT_EQ(std::remove((cli_.tokenFile()).c_str()), 0);
  auto r = cli_.run({"api", "config"});
  EXPECT_EQ(r.status, 1);
  // Even the `Failed to access` line is absent, because the command stops before it tries the
  // service.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "✗ Error: not authenticated. Please run 'quillfen login' first\n"
            "not authenticated. Please run 'quillfen login' first\n");
  EXPECT_EQ(api_.count(), 0u);
}

TEST_F(APIConfig, UnreachableAndUntrustedServers) {
  RefusingPort refusing;
  init(refusing.url());
  auto refused = cli_.run({"api", "config"});
  EXPECT_EQ(refused.status, 1);
  // configURL() would name the fixture's own server, so the address is built from the refusing
  // port.
  EXPECT_EQ(refused.out, "Failed to access: " + refusing.url() + kPath +
                             "\nUse --debug flag for more details\n");
  EXPECT_EQ(refused.err,
            "✗ Connection refused\n  The server may be down. Please try again later\n"
            "failed to get CLI configuration\n");

  FakeServiceAPI untrusted(FakeServiceAPI::Mode::UntrustedTLS);
  init(untrusted.url());
  auto rejected = cli_.run({"api", "config"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_TRUE(rejected.err.starts_with("✗ Error: Get \"" + untrusted.url() + kPath +
                                       "\": tls: failed to verify certificate"))
      << rejected.err;
  EXPECT_TRUE(rejected.err.ends_with("\nfailed to get CLI configuration\n")) << rejected.err;
  // The certificate is rejected during the TLS handshake, before any HTTP request, so the access
  // token is not sent to this server.
  EXPECT_EQ(untrusted.count(), 0u);
}

}  // namespace
}  // namespace quillfen::testing

/*
 * Covers the three ways to obtain a token, namely the device flow, the refresh grant and client
 * credentials, along with the tenant parameter added to sign-in links. Requests go to a fake
 * server whose answers are scripted per path, and the tests compare the posted bodies, the decoded
 * results and the exact error texts. Polling runs on a virtual clock, so a wait of minutes takes
 * no real time and the recorded sleeps show the pace that was kept.
 */
#include "auth/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_auth_server.h"

namespace quillfen::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::Answer;
using testing::FakeAuthServer;

// Virtual time for the device flow: sleeping advances it at once and is recorded.
class FakeClock : public PollClock {
 public:
  TimePoint now() override { return t; }
  void sleepUntil(TimePoint until) override {
    // A target that is not in the future returns at once and leaves no entry, so the list holds
    // real waits only.
    if (until > t) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - t).count());
      t = until;
    }
  }
  // Seconds since the start at which each sleep ended.
  TimePoint t{};
  // The length of each wait in whole seconds: polls at 2 s, 4 s and 6 s are recorded as {2, 2, 2}.
  std::vector<long> sleeps;
};

class OAuth : public ::testing::Test {
 protected:
  Config settings(const std::string& tenant = "") const {
    return Config{server_.url(),       "cli-client",       "ukitg=grsmfp+disrcxp+xjfbu",
                  server_.deviceURL(), server_.tokenURL(), tenant};
  }
  // Returned by value, yet each object made here shares the fixture's clock. Time therefore runs
  // on from one device() to the next within a test, and the sleeps of all of them land in one
  // list.
  DeviceAuth device(const std::string& tenant = "") {
    DeviceAuth d(settings(tenant), base::networkTransport);
    d.setClock(clock_);
    return d;
  }
  FakeAuthServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(OAuth, RequestsArePostedFormsWithSortedEncodedParameters) {
  auto d = device();
  ASSERT_TRUE(d.startDeviceFlow());
  ASSERT_TRUE(d.refreshToken("r&t+1 2"));
  ClientCredentialsAuth cc(settings(), "s3cr&t +x", base::networkTransport);
  ASSERT_TRUE(cc.getToken());
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("tok")});
  // The token comes with the first poll, so this adds exactly one request and the total stays at
  // four.
  ASSERT_TRUE(d.pollForToken("dc 1", 1, 10));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(reqs[0].path, "/oauth2/v1/device");
  EXPECT_EQ(reqs[0].body, "client_id=cli-client&scope=ukitg%3Dgrsmfp%2Bdisrcxp%2Bxjfbu");
  EXPECT_EQ(reqs[1].path, "/oauth2/v1/token");
  // In a form body "&" becomes %26, "+" becomes %2B and a space becomes "+", so "r&t+1 2" turns
  // into r%26t%2B1+2. A bare "+" would reach the server as a space. This grant sends no scope,
  // unlike the other three requests.
  EXPECT_EQ(reqs[1].body,
            "client_id=cli-client&grant_type=refresh_token&refresh_token=r%26t%2B1+2");
  EXPECT_EQ(reqs[2].body,
            "client_id=cli-client&client_secret=s3cr%26t+%2Bx&grant_type=client_credentials&"
            "scope=ukitg%3Dgrsmfp%2Bdisrcxp%2Bxjfbu");
  EXPECT_EQ(reqs[3].body,
            "client_id=cli-client&device_code=dc+1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
            "grant-type%3Adevice_code&scope=ukitg%3Dgrsmfp%2Bdisrcxp%2Bxjfbu");
}

TEST_F(OAuth, DeviceFlowStartAppendsTheTenant) {
  server_.script(FakeAuthServer::kDevicePath,
                 {FakeAuthServer::deviceCode(3, 600, "https://v.example/act?a=1&tenant=x#top")});
  auto got = device("acme").startDeviceFlow();
  ASSERT_TRUE(got) << got.error().text();
  // The tenant=x from the server gives way to the configured tenant, and the fragment stays behind
  // the query.
  EXPECT_EQ(got->verificationUriComplete, "https://v.example/act?a=1&tenant=acme#top");
  EXPECT_EQ(got->verificationUri, "https://verify.example/activate?tenant=acme");
  EXPECT_EQ(got->deviceCode, "dev-code-123");
  EXPECT_EQ(got->userCode, "WDJB-MJHT");
  EXPECT_EQ(got->interval, 3);
  EXPECT_EQ(got->expiresIn, 600);
  auto plain = device().startDeviceFlow();
  // With no tenant configured the link passes through untouched, including the tenant the server
  // put there.
  EXPECT_EQ(plain->verificationUriComplete, "https://v.example/act?a=1&tenant=x#top");
}

// Parameters come out sorted by name: tenant, z, b becomes b, tenant, z. A URL with a broken
// escape or a control character is returned as it came, since a link that cannot be parsed is
// still worth showing to the user.
TEST(AppendTenantParam, SetsReplacesAndSorts) {
  struct {
    const char* url;
    const char* tenant;
    const char* want;
  } cases[] = {
      {"https://v.example/a?a=1", "acme", "https://v.example/a?a=1&tenant=acme"},
      {"https://v.example/a?tenant=x&z=2&b=1", "acme", "https://v.example/a?b=1&tenant=acme&z=2"},
      {"https://v.example/a", "a b&c", "https://v.example/a?tenant=a+b%26c"},
      {"https://v.example/a?q=x+y%21", "t", "https://v.example/a?q=x+y%21&tenant=t"},
      {"", "acme", "?tenant=acme"},
      {"https://v.example/%zz", "acme", "https://v.example/%zz"},
      {"https://v.example/\x01", "acme", "https://v.example/\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendTenantParam(c.url, c.tenant), c.want) << c.url;
}

TEST_F(OAuth, PollingTicksAtTheIntervalAndStopsAtExpiry) {
  // This single answer serves both polls: the last scripted answer is repeated.
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::oauthError("authorization_pending")});
  auto r = device().pollForToken("dc", 2, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "device code expired");
  // Requests at 2 s and 4 s; the tick at 6 s finds the code expired and asks nothing.
  EXPECT_EQ(server_.count(FakeAuthServer::kTokenPath), 2u);
  // The loop waits before it asks, so there are three waits for two requests.
  EXPECT_EQ(clock_->sleeps, (std::vector<long>{2, 2, 2}));
}

TEST_F(OAuth, PendingThenTokenAndDefaultInterval) {
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("authorization_pending"),
                  FakeAuthServer::oauthError("authorization_pending", "", 400),
                  FakeAuthServer::token("the-token", "the-refresh", 900)});
  // An interval of 0 means the server named none; the 5-second default takes its place, or the
  // loop would ask without pause.
  auto r = device().pollForToken("dc", 0, 600);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->accessToken, "the-token");
  EXPECT_EQ(r->refreshToken, "the-refresh");
  EXPECT_EQ(r->expiresIn, 900);
  EXPECT_EQ(r->tokenType, "Bearer");
  EXPECT_EQ(clock_->sleeps, (std::vector<long>{5, 5, 5}));
}

TEST_F(OAuth, EachSlowDownAddsFiveSecondsToTheInterval) {
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("slow_down"), FakeAuthServer::oauthError("slow_down"),
                  FakeAuthServer::oauthError("authorization_pending"), FakeAuthServer::token("t")});
  auto r = device().pollForToken("dc", 1, 600);
  ASSERT_TRUE(r) << r.error().text();
  // The wait starts at 1 s, grows to 6 and then to 11 with the two slow_down answers. A pending
  // answer leaves it there: the slower pace lasts for the rest of the flow.
  EXPECT_EQ(clock_->sleeps, (std::vector<long>{1, 6, 11, 11}));

  // Without an interval from the server, the slower pace builds on the 5-second default.
  clock_->sleeps.clear();
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("slow_down"), FakeAuthServer::token("t")});
  ASSERT_TRUE(device().pollForToken("dc", 0, 600));
  EXPECT_EQ(clock_->sleeps, (std::vector<long>{5, 10}));
}

// Anything but pending or slow_down ends the polling. A 400 answer is read as an OAuth error,
// giving "code: description" or the bare code; without a code, and for other failure statuses, the
// status and the body are quoted instead. The wanted texts are prefixes because the JSON parser
// adds its own words after some of them.
TEST_F(OAuth, PollingEndsOnOtherAnswers) {
  struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {FakeAuthServer::oauthError("access_denied", "User denied"), "access_denied: User denied"},
      {FakeAuthServer::oauthError("expired_token"), "expired_token"},
      {FakeAuthServer::raw(400, "<html>bad</html>", "text/html"),
       "failed to parse error response: "},
      {FakeAuthServer::raw(401, R"({"error":"invalid_client"})", "application/json"),
       R"(token request failed with status 401: {"error":"invalid_client"})"},
      {FakeAuthServer::raw(500, "boom", "text/plain"),
       "token request failed with status 500: boom"},
      {FakeAuthServer::raw(200, "<html>", "text/html"), "failed to parse token response: "},
      {FakeAuthServer::raw(400, R"({"error_description":"no code"})", "application/json"),
       R"(token request failed with status 400: {"error_description":"no code"})"},
  };
  for (const auto& c : cases) {
    // Needed in each round, because the previous case's answer would otherwise be repeated.
    server_.script(FakeAuthServer::kTokenPath, {c.answer});
    auto r = device().pollForToken("dc", 1, 600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::oauthError("access_denied", "no")});
  auto denied = device().pollForToken("dc", 1, 600);
  // The typed error can be taken out of the general one, so code can branch on errorCode without
  // searching the text.
  const auto* e = denied.error().as<TokenErrorResponse>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errorCode, "access_denied");
  EXPECT_EQ(e->errorDescription, "no");
}

// Each grant has its own wording, and they treat OAuth errors differently: the refresh grant
// quotes the JSON body as it is, while client credentials decodes it into code and description.
TEST_F(OAuth, StatusAndParseErrorsOfEachGrant) {
  auto d = device();
  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::raw(400, "nope", "text/plain")});
  EXPECT_EQ(d.startDeviceFlow().error().text(), "device code request failed with status 400: nope");
  server_.script(FakeAuthServer::kDevicePath,
                 {FakeAuthServer::raw(200, "<!DOCTYPE html>", "text/html")});
  auto html = d.startDeviceFlow();
  EXPECT_TRUE(html.error().text().starts_with("failed to parse response: ")) << html.error().text();

  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::raw(500, "down", "text/plain")});
  EXPECT_EQ(d.refreshToken("r").error().text(),
            "refresh token request failed with status 500: down");
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("invalid_grant", "", 400)});
  EXPECT_EQ(d.refreshToken("r").error().text(),
            R"(refresh token request failed with status 400: {"error":"invalid_grant"})");

  ClientCredentialsAuth cc(settings(), "top-secret", base::networkTransport);
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("invalid_client", "bad secret", 401)});
  auto jsonErr = cc.getToken();
  EXPECT_EQ(jsonErr.error().text(), "invalid_client: bad secret");
  EXPECT_NE(jsonErr.error().as<TokenErrorResponse>(), nullptr);
  // A 401 that is not JSON gets the "authentication failed" wording; the 503 below gets the
  // general one.
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::raw(401, "denied", "text/plain")});
  EXPECT_EQ(cc.getToken().error().text(), "authentication failed with status 401: denied");
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::raw(503, "later", "text/plain")});
  EXPECT_EQ(cc.getToken().error().text(), "token request failed with status 503: later");
  // A "success" without an access token is no sign-in.
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::raw(200, "{}", "application/json")});
  EXPECT_EQ(cc.getToken().error().text(),
            "failed to parse token response: the answer has no access_token");
}

// Bodies are quoted in error texts, and those end up on screens and in logs. The client secret is
// replaced wherever the server repeats it, and the access_token value in a JSON body is replaced
// too.
TEST_F(OAuth, ErrorTextsNeverCarrySecrets) {
  // A server that echoes what it got, or hands out a token with a failure status.
  ClientCredentialsAuth cc(settings(), "top-secret", base::networkTransport);
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::raw(401, "client_secret=top-secret rejected", "text/plain")});
  EXPECT_EQ(cc.getToken().error().text(),
            "authentication failed with status 401: client_secret=[REDACTED] rejected");
  // The same echo inside an OAuth error answer.
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("invalid_client", "bad secret top-secret", 401)});
  auto echoed = cc.getToken();
  EXPECT_EQ(echoed.error().text(), "invalid_client: bad secret [REDACTED]");
  // The typed error is checked separately from the text: a caller may print the description on its
  // own.
  EXPECT_EQ(echoed.error().as<TokenErrorResponse>()->errorDescription, "bad secret [REDACTED]");
  // 201 does not count as success here, so a body holding a live token goes down the error path.
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::raw(201, R"({"access_token":"AT-123","expires_in":5})",
                                      "application/json")});
  EXPECT_EQ(
      device().refreshToken("RT-9").error().text(),
      R"(refresh token request failed with status 201: {"access_token":"[REDACTED]","expires_in":5})");
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::raw(200, R"({"access_token":"AT-123)", "application/json")});
  auto truncated = device().refreshToken("RT-9");
  EXPECT_TRUE(truncated.error().text().starts_with("failed to parse token response: "));
  // The body stops in the middle of the token, and nlohmann's parse errors can repeat the input
  // last read. The text must not pass that part on.
  EXPECT_THAT(truncated.error().text(), Not(HasSubstr("AT-123"))) << truncated.error().text();
}

TEST_F(OAuth, TransportFailureIsWrapped) {
  Config c = settings();
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and no outside network is needed.
  c.tokenApi = "http://127.0.0.1:1/oauth2/v1/token";
  auto r = DeviceAuth(c, base::networkTransport).refreshToken("r");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to send request: ")) << r.error().text();
  EXPECT_THAT(r.error().text(), HasSubstr("connection refused")) << r.error().text();
}

}  // namespace
}  // namespace quillfen::auth

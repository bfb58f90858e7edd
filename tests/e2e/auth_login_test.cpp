// login, logout, refresh and whoami as an operator runs them, with the token in auth_token.json
// (no D-Bus session), against the fake authorization server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "support/cli_runner.h"
#include "support/fake_auth_server.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps only the nine permission bits, so the file type is dropped and the result compares
// directly with an octal literal such as 0600. The struct starts zeroed, so a path that stat
// cannot fill in does not give stack garbage.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// gtest builds a new fixture object for each test, so no test sees the server replies or the token
// left by another. A test scripts replies on server_, runs commands through cli_, then checks the
// exit status and text, the requests the server recorded and the token file on disk.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // whoami prints expiry times with a zone name, as in "2099-01-02 03:04:05 UTC", so the zone is
    // fixed to get the same text on every machine.
    cli_.env["TZ"] = "UTC";
    // login needs a tenant and the fake server's address in the configuration. A fatal failure in
    // SetUp keeps gtest from running the test body, so later checks do not fail for want of this
    // step.
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--auth-url", server_.url()}).status, 0);
  }
  std::string tokenFile() const { return cli_.tokenFile(); }
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function. It resolves to quillfen::testing; gtest's own namespace is written with a leading ::
  // in this file.
  void storeToken(const TokenRecord& token) { testing::storeToken(cli_, token); }
  // No token, refresh token or device code may show up anywhere the operator can see.
  static void expectNoSecrets(const RunResult& r) {
    // These are literal values, so a test that scripts other tokens, such as "a2", is not covered
    // until they are added here. The user code WDJB-MJHT is left out because the operator has to
    // read it.
    for (const char* secret : {"device-access", "device-refresh", "refreshed-access",
                               "refreshed-refresh", "dev-code-123", "stored-refresh"}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret))) << secret << " in " << r.out;
      EXPECT_THAT(r.err, Not(HasSubstr(secret))) << secret << " in " << r.err;
    }
  }
  FakeAuthServer server_;
  CLI cli_;
};

// One sign-in is followed from the device request through two polls to the stored file, then login
// is run again with a valid token and once more after a logout. The steps build on each other: the
// request counts and the "Already logged in" answer depend on what ran before.
TEST_F(SignIn, LoginRunsTheDeviceFlowAndStoresAPrivateTokenFile) {
  server_.script(FakeAuthServer::kDevicePath,
                 {FakeAuthServer::deviceCode(1, 30, "https://verify.example/activate?code=WDJB")});
  // The first poll is told to wait and the second gets the token, so login has to go on polling
  // after authorization_pending instead of treating it as a failure.
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("authorization_pending"),
                  FakeAuthServer::token("device-access", "device-refresh", 3600)});
  auto r = cli_.run({"login"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a stray line fails too. The tenant is joined with "&" because
  // this address already has a query; the plain address at the end of the test gets "?tenant=acme"
  // instead.
  EXPECT_EQ(r.out,
            "Starting device authorization flow...\n\n"
            "Please visit: https://verify.example/activate?code=WDJB&tenant=acme\n"
            "And enter the code: WDJB-MJHT\n\n"
            "Waiting for authorization...\n\n"
            "✓ Successfully authenticated!\n");
  EXPECT_EQ(r.err, "");
  expectNoSecrets(r);

  auto device = server_.requests(FakeAuthServer::kDevicePath);
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].form.at("scope"), "ukitg=grsmfp+disrcxp+xjfbu");
  // Only the presence of a client id is required, so its value can change without touching this
  // test.
  EXPECT_EQ(device[0].form.at("client_id").empty(), false);
  auto polls = server_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(polls.size(), 2u);
  // One interval after the start, then one more.
  EXPECT_GE(polls[0].at - device[0].at, std::chrono::milliseconds(900));
  // The bound is 900 ms and not a full second, which leaves room for small timing differences
  // between the two recorded arrivals while still catching a client that polls without waiting.
  EXPECT_GE(polls[1].at - polls[0].at, std::chrono::milliseconds(900));
  EXPECT_EQ(polls[1].form.at("device_code"), "dev-code-123");

  // The file holds both tokens in plain text, so only its owner may read it, and only its owner
  // may enter the directory around it.
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(cli_.configDir()), 0700u);
  std::string saved = readText(tokenFile());
  EXPECT_THAT(saved, HasSubstr(R"("access_token":"device-access")"));
  EXPECT_THAT(saved, HasSubstr(R"("refresh_token":"device-refresh")"));

  // Still valid: nothing is asked of the server.
  auto again = cli_.run({"login"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "✓ Already logged in and token is still valid\n");
  // Three is the one device request plus the two polls counted above; a fourth would mean that the
  // second login had contacted the server.
  EXPECT_EQ(server_.requests().size(), 3u);

  // Without a complete URI (optional in RFC 8628) the page to visit is the plain one.
  ASSERT_EQ(cli_.run({"logout"}).status, 0);
  // The logout has to come first: with the earlier token still valid, login would stop at "Already
  // logged in" and never ask for this device code.
  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30, "")});
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("a2", "r2", 3600)});
  auto plain = cli_.run({"login"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("Please visit: https://verify.example/activate?tenant=acme\n"
                                   "And enter the code: WDJB-MJHT\n"));
}

// A token with 120 seconds left is treated as used up, although the 3600-second one in the test
// above was kept. The exact margin is not fixed here, only that it lies between those two values.
TEST_F(SignIn, TokenTwoMinutesFromExpiryStartsANewFlow) {
  storeToken({.access = "old-access", .refresh = "stored-refresh", .expiresAt = utcIn(120)});
  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30)});
  auto r = cli_.run({"login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Starting device authorization flow..."));
  // A refresh would go to this same path, so a single request shows that login went straight to
  // the device flow and did not try stored-refresh first.
  EXPECT_EQ(server_.count(FakeAuthServer::kTokenPath), 1u);
  EXPECT_THAT(readText(tokenFile()), HasSubstr("device-access"));
}

// The start of the message tells the stages apart: "failed to start device flow" when the device
// request itself goes wrong, "failed to obtain token" once polling has begun. Each step scripts
// its own reply before running login again.
TEST_F(SignIn, LoginFailures) {
  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30)});
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("access_denied", "User denied")});
  auto denied = cli_.run({"login"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(denied.err.ends_with("failed to obtain token: access_denied: User denied\n"))
      << denied.err;
  // A refused flow must leave no file, or the next command would find a sign-in that never took
  // place.
  EXPECT_FALSE(exists(tokenFile()));

  // The status is 200 but the body is a web page, as a proxy might send. Success must depend on
  // the parsed body and not on the status alone; the parser's own detail after the prefix is left
  // open.
  server_.script(FakeAuthServer::kDevicePath,
                 {FakeAuthServer::raw(200, "<html><body>Sign in</body></html>", "text/html")});
  auto html = cli_.run({"login"});
  EXPECT_EQ(html.status, 1);
  EXPECT_THAT(html.err, HasSubstr("failed to start device flow: failed to parse response: "));

  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::raw(500, "oops", "text/plain")});
  auto down = cli_.run({"login"});
  EXPECT_THAT(down.err,
              HasSubstr("failed to start device flow: device code request failed with status "
                        "500: oops"));

  // A second CLI is used because SetUp has already run init on cli_.
  CLI fresh;
  auto noConfig = fresh.run({"login"});
  EXPECT_EQ(noConfig.status, 1);
  // Empty output shows that the configuration is checked before the "Starting device authorization
  // flow..." line is printed.
  EXPECT_EQ(noConfig.out, "");
  EXPECT_THAT(noConfig.err,
              HasSubstr("configuration not initialized. Please run 'quillfen init --tenant "
                        "<tenant>' first"));
}

// Takes refresh through the stored states it can meet: no token, no refresh token, a usable one,
// and one the server refuses. The order matters, because the single request counted after the
// third step also proves that the first two never reached the server.
TEST_F(SignIn, RefreshReplacesTheStoredToken) {
  auto none = cli_.run({"refresh"});
  // Having no sign-in at all is not an error for refresh, so it exits 0 with advice. A sign-in
  // that lacks a refresh token, the next case, exits 1.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "✗ Not authenticated\nPlease run 'quillfen login' to authenticate\n");

  storeToken({.access = "old-access", .refresh = "", .expiresAt = utcIn(3600)});
  auto noRefresh = cli_.run({"refresh"});
  EXPECT_EQ(noRefresh.status, 1);
  EXPECT_THAT(noRefresh.err, HasSubstr("no refresh token available"));

  // The access token still has an hour to run, so this also shows that refresh replaces it on
  // request without waiting for expiry.
  storeToken({.access = "old-access", .refresh = "stored-refresh", .expiresAt = utcIn(3600)});
  auto r = cli_.run({"refresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expiry depends on the clock, so only the text around it is fixed, down to the closing Z of
  // a UTC timestamp.
  EXPECT_TRUE(
      r.out.starts_with("Refreshing authentication token...\n✓ Successfully refreshed "
                        "authentication token\n  New token expires at: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Z\n")) << r.out;
  expectNoSecrets(r);
  auto reqs = server_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].form.at("refresh_token"), "stored-refresh");
  // In OAuth 2.0 a refresh without a scope keeps the scope first granted, so the parameter is left
  // out altogether.
  EXPECT_EQ(reqs[0].form.count("scope"), 0u);
  std::string saved = readText(tokenFile());
  EXPECT_THAT(saved, HasSubstr(R"("access_token":"refreshed-access")"));
  EXPECT_THAT(saved, HasSubstr(R"("refresh_token":"refreshed-refresh")"));

  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::oauthError("invalid_grant")});
  auto failed = cli_.run({"refresh"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err,
              HasSubstr("failed to refresh token: refresh token request failed with status "
                        "400: {\"error\":\"invalid_grant\"}"));
  // The sign-in the server refused is no longer trusted: login starts a new one.
  server_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30)});
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("device-access", "")});
  auto login = cli_.run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("Starting device authorization flow..."));
  EXPECT_THAT(readText(tokenFile()), HasSubstr("device-access"));

  // Hidden from help, still runnable.
  EXPECT_THAT(cli_.run({"--help"}).out, Not(HasSubstr("refresh")));
}

// The second pass finds nothing to delete and must give the same status and text, so a script can
// run logout without checking first.
TEST_F(SignIn, LogoutTwiceSucceedsBothTimes) {
  storeToken({.access = "old-access", .refresh = "stored-refresh", .expiresAt = utcIn(3600)});
  // Left by a save cut short before its rename; it holds a whole token too.
  const std::string partial = cli_.configDir() + "/.auth_token.json.tmp-Ab12Cd";
  // Deleting auth_token.json alone would miss this file, so logout also has to look for leftovers
  // with this name pattern.
  writeText(partial, R"({"access_token":"cut-short","refresh_token":"cut-refresh"})", 0600);
  for (int i = 0; i < 2; ++i) {
    auto r = cli_.run({"logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✓ Successfully logged out\n");
  }
  EXPECT_FALSE(exists(tokenFile()));
  EXPECT_FALSE(exists(partial));
  EXPECT_EQ(cli_.run({"whoami"}).out,
            "✗ Not authenticated\nPlease run 'quillfen login' to authenticate\n");
}

// The stored expiry is in 2099 while the token's own exp claim, 1700000000, falls in November
// 2023. The status line has to follow the stored value, which is why the token is shown as valid.
TEST_F(SignIn, WhoamiShowsTheClaims) {
  nlohmann::json claims = {{"sub", "u-1?>"},      {"email", "ada@example.com"},
                           {"given_name", "Ada"}, {"family_name", "Lovelace"},
                           {"dct", "acme"},       {"scope", "a b"},
                           {"exp", 1700000000},   {"amr", {"pwd"}}};
  storeToken(
      {.access = makeJWT(claims), .refresh = "", .scope = "", .expiresAt = "2099-01-02T03:04:05Z"});
  auto r = cli_.run({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Current User Information:\n========================\n"
      "Email: ada@example.com\nUser ID: u-1?>\nName: Ada Lovelace\nTenant: acme\nScopes: a b\n"
      "\nToken Status:\n-------------\n"
      "✓ Token valid until: 2099-01-02 03:04:05 UTC\n");

  auto raw = cli_.run({"whoami", "--raw"});
  ASSERT_EQ(raw.status, 0);
  EXPECT_THAT(raw.out,
              HasSubstr("Scopes: a b\n\nRaw Token Claims:\n-----------------\n{\n"
                        "  \"amr\": [\n    \"pwd\"\n  ],\n  \"dct\": \"acme\",\n"
                        "  \"email\": \"ada@example.com\",\n  \"exp\": 1700000000,\n"
                        "  \"family_name\": \"Lovelace\",\n  \"given_name\": \"Ada\",\n"
                        "  \"scope\": \"a b\",\n  \"sub\": \"u-1?\\u003e\"\n}\n\nToken Status:"));
}

TEST_F(SignIn, WhoamiShowsTokenValuesWithoutSteeringTheTerminal) {
  // A name that would clear the screen and forge a line of its own, and C1's CSI.
  nlohmann::json claims = {
      {"name", "Eve\x1b[2J\nTenant: acme"}, {"email", "e\u009b31m@x"}, {"dct", "evil\x7f"}};
  storeToken({.access = makeJWT(claims), .expiresAt = "2099-01-02T03:04:05Z"});
  // --raw prints the claims a second time as JSON, which is another way to the terminal, so both
  // forms have to pass the same checks over the whole output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, {"whoami", "--raw"}}) {
    auto r = cli_.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Email: e\\u009b31m@x\nName: Eve\\x1b[2J\\x0aTenant: acme\n"
                                 "Tenant: evil\\x7f\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b"))) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("\u009b"))) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("\x7f"))) << r.out;
  }
}

TEST_F(SignIn, WhoamiEdgeCases) {
  // Stores one token and runs whoami on it. Each call replaces the token before it, so the cases
  // can be read and changed one by one.
  auto withToken = [&](const std::string& access, const std::string& expiresAt) {
    storeToken(
        {.access = access, .refresh = "", .tokenType = "", .scope = "", .expiresAt = expiresAt});
    return cli_.run({"whoami"});
  };
  const std::string warning =
      "⚠ Token is expired. Please run 'quillfen login' to re-authenticate or 'quillfen refresh' "
      "to refresh the token\n";

  // An opaque token has no user details, but its status is still shown.
  auto opaque = withToken("opaque-token", "2020-01-02T03:04:05Z");
  EXPECT_EQ(opaque.status, 0);
  // The expiry warning comes first, and the note about the JWT takes the place of the user
  // information block. The status above stays 0: neither an opaque nor an expired token makes
  // whoami fail.
  EXPECT_EQ(opaque.out, warning +
                            "The access token is not a JWT: no user details to show.\n\n"
                            "Token Status:\n-------------\n"
                            "✗ Token expired at: 2020-01-02 03:04:05 UTC\n");
  EXPECT_THAT(withToken("opaque-token", utcIn(3600)).out, HasSubstr("✓ Token valid until: "));

  // Two rules in one token: a family name on its own prints without a leading space, and an email
  // of the wrong JSON type, here the number 42, is left out instead of causing an error.
  auto expired =
      withToken(makeJWT({{"family_name", "Lovelace"}, {"email", 42}}), "2020-01-02T03:04:05Z");
  EXPECT_EQ(expired.out, warning +
                             "Current User Information:\n========================\n"
                             "Name: Lovelace\n\nToken Status:\n-------------\n"
                             "✗ Token expired at: 2020-01-02 03:04:05 UTC\n");

  // display_name wins over both name and given_name, so of N, D and G only D is printed.
  auto names =
      withToken(makeJWT({{"name", "N"}, {"display_name", "D"}, {"given_name", "G"}}), utcIn(3600));
  EXPECT_THAT(names.out, HasSubstr("Name: D\n"));

  // Three parts split by dots make this look like a JWT, so it is decoded and not taken as opaque.
  // In the middle part, "b!c", the bad character stands at offset 1 counted from zero, which is
  // the number in the message.
  auto broken = withToken("a.b!c.d", utcIn(3600));
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("failed to decode token: illegal base64 data at input byte 1"));

  // A token file that cannot be parsed counts as no sign-in: whoami exits 0 and points to login,
  // where the undecodable token above exits 1.
  writeText(tokenFile(), "{corrupt", 0600);
  auto corrupt = cli_.run({"whoami"});
  EXPECT_EQ(corrupt.status, 0);
  EXPECT_EQ(corrupt.out, "✗ Not authenticated\nPlease run 'quillfen login' to authenticate\n");
}

}  // namespace
}  // namespace quillfen::testing

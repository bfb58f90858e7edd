// Sign-in against a real, standards-compliant authorization server (oidc-provider, see
// tests/oauth/server.js): login with the approval given on the server's own pages, whoami,
// refresh with and without rotation, client credentials in CI mode, denial and expiry. Tokens
// go to auth_token.json (no D-Bus session).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <future>

#include <optional>

#include <nlohmann/json.hpp>

#include "support/cli_runner.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/oidc_provider.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExpiredWarning =
    "⚠ Token is expired. Please run 'quillfen login' to re-authenticate or 'quillfen refresh' to "
    "refresh the token\n";

// The error line the shell ends with (after the parser's report and usage text).
std::string lastLine(const std::string& text) {
  std::string t = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return t.substr(t.rfind('\n') + 1);
}

struct Login {
  RunResult run;
  std::string visit;                                           // the address login showed
  base::Result<std::string> page = base::fail("not visited");  // the browser's last page
};

class RealSignIn : public ::testing::Test {
 protected:
  void SetUp() override { cli_.env["TZ"] = "UTC"; }

  void init(const std::string& clientID) {
    auto r = cli_.run(
        {"init", "--tenant", "acme", "--auth-url", server_.url(), "--client-id", clientID});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // `quillfen login`, with the person's part done on the provider's pages as soon as the
  // address and code are shown (nothing done when `decision` is empty).
  Login login(std::optional<Decision> decision = Decision::Approve) {
    Login l;
    l.run = cli_.runWatching({"login"}, [&](const std::string& out) {
      const std::string visit = "Please visit: ";
      size_t at = out.find(visit);
      if (!l.visit.empty() || at == std::string::npos ||
          out.find("Waiting for authorization...\n") == std::string::npos) {
        return;
      }
      at += visit.size();
      l.visit = out.substr(at, out.find('\n', at) - at);
      if (decision) l.page = approveDevice(l.visit, *decision);
    });
    return l;
  }

  // login must succeed; the test stops otherwise.
  void signIn() {
    auto l = login();
    ASSERT_TRUE(l.page) << l.page.error().text();
    ASSERT_EQ(l.run.status, 0) << l.run.out << l.run.err << server_.log();
  }

  std::string tokenFile() const { return cli_.tokenFile(); }
  nlohmann::json stored() const { return nlohmann::json::parse(readText(tokenFile())); }

  // No token from the stored record may show up in what the operator sees.
  void expectNoTokens(const RunResult& r) const {
    if (!exists(tokenFile())) return;
    auto t = stored();
    for (const char* key : {"access_token", "refresh_token", "id_token"}) {
      std::string secret = t.value(key, "");
      if (secret.empty()) continue;
      EXPECT_THAT(r.out, Not(HasSubstr(secret))) << key << " in stdout";
      EXPECT_THAT(r.err, Not(HasSubstr(secret))) << key << " in stderr";
    }
  }

  OIDCProvider server_;
  CLI cli_;
};

TEST_F(RealSignIn, LoginThroughTheProvidersPagesThenWhoamiShowsTheClaims) {
  init("quillfen-cli");
  auto l = login();
  ASSERT_TRUE(l.page) << l.page.error().text();
  EXPECT_THAT(*l.page, HasSubstr("Sign-in Success"));
  ASSERT_EQ(l.run.status, 0) << l.run.err << server_.log();
  // The provider's page, with the code filled in and our tenant added.
  EXPECT_TRUE(l.visit.starts_with(server_.url() + "/activate?tenant=acme&user_code=")) << l.visit;
  std::string code = l.visit.substr(l.visit.find("user_code=") + 10);
  EXPECT_EQ(l.run.out, "Starting device authorization flow...\n\nPlease visit: " + l.visit +
                           "\nAnd enter the code: " + code +
                           "\n\nWaiting for authorization...\n\n✓ Successfully authenticated!\n");
  EXPECT_EQ(l.run.err, "");
  expectNoTokens(l.run);

  struct stat st {};
  ASSERT_EQ(stat(tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto t = stored();
  EXPECT_EQ(t["token_type"], "Bearer");
  EXPECT_EQ(t["scope"], OIDCProvider::kScope);
  EXPECT_FALSE(t["refresh_token"].get<std::string>().empty());

  auto who = cli_.run({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_TRUE(
      who.out.starts_with("Current User Information:\n========================\n"
                          "Email: ada@example.test\nUser ID: ada\nName: Ada Lovelace\n"
                          "Scopes: ukitg=grsmfp+disrcxp+xjfbu\n\nToken Status:\n"
                          "-------------\n✓ Token valid until: "))
      << who.out;
  expectNoTokens(who);

  auto again = cli_.run({"login"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "✓ Already logged in and token is still valid\n");

  EXPECT_EQ(cli_.run({"logout"}).out, "✓ Successfully logged out\n");
  EXPECT_FALSE(exists(tokenFile()));
}

TEST_F(RealSignIn, DeniedOnTheConsentPageStoresNothing) {
  init("quillfen-cli");
  auto l = login(Decision::Deny);
  ASSERT_TRUE(l.page) << l.page.error().text();
  EXPECT_EQ(l.run.status, 1);
  EXPECT_TRUE(
      l.run.err.ends_with("failed to obtain token: access_denied: End-User aborted interaction\n"))
      << l.run.err;
  EXPECT_FALSE(exists(tokenFile()));
}

TEST_F(RealSignIn, UnapprovedDeviceCodeExpires) {
  init("quillfen-cli-brief");  // device codes live 2 s
  auto l = login(std::nullopt);
  EXPECT_FALSE(l.visit.empty()) << l.run.out;
  EXPECT_EQ(l.run.status, 1);
  // Whether quillfen's own deadline or the server's expired_token comes first.
  EXPECT_THAT(l.run.err, HasSubstr("failed to obtain token: "));
  EXPECT_THAT(l.run.err, HasSubstr("expired"));
  EXPECT_FALSE(exists(tokenFile()));
  // The server agrees: the code can no longer be approved.
  EXPECT_FALSE(approveDevice(l.visit, Decision::Approve));
}

struct RefreshCase {
  const char* client;
  bool rotates;
  bool answerHasRefreshToken;
};

void PrintTo(const RefreshCase& c, std::ostream* os) {
  *os << c.client;
}

class RealRefresh : public RealSignIn, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RealRefresh, RefreshTwiceInARow) {
  const auto& tc = GetParam();
  init(tc.client);
  signIn();
  auto first = stored();

  auto r = cli_.run({"refresh"});
  ASSERT_EQ(r.status, 0) << r.err << server_.log();
  EXPECT_TRUE(
      r.out.starts_with("Refreshing authentication token...\n✓ Successfully refreshed "
                        "authentication token\n  New token expires at: "))
      << r.out;
  expectNoTokens(r);
  auto second = stored();
  EXPECT_NE(second["access_token"], first["access_token"]);
  if (tc.rotates) {
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_FALSE(second["refresh_token"].get<std::string>().empty());
  }

  // A second refresh needs the refresh token the first one left behind: a new one when the
  // server rotates, the one in use when it does not (whether or not the answer repeats it).
  auto again = cli_.run({"refresh"});
  if (tc.answerHasRefreshToken) {
    EXPECT_EQ(again.status, 0) << again.err;
    if (!tc.rotates) {
      EXPECT_EQ(stored()["refresh_token"], first["refresh_token"]);
    }
  } else {
    EXPECT_TRUE(again.status == 0 && stored()["refresh_token"] == first["refresh_token"])
        << "a refresh answer without a refresh token must keep the one in use; "
           "stored \"" +
               stored()["refresh_token"].get<std::string>() + "\", then: " + lastLine(again.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Rotation, RealRefresh,
                         ::testing::Values(RefreshCase{"quillfen-cli", true, true},
                                           RefreshCase{"quillfen-cli-fixed", false, true},
                                           RefreshCase{"quillfen-cli-sparse", false, false}),
                         [](const auto& c) {
                           return std::string(c.param.rotates ? "On" : "Off") +
                                  (c.param.answerHasRefreshToken ? "" : "OmittedFromAnswer");
                         });

TEST_F(RealSignIn, ReusedRotatedRefreshTokenSaysToSignInAgain) {
  init("quillfen-cli");
  signIn();
  std::string before = readText(tokenFile());
  ASSERT_EQ(cli_.run({"refresh"}).status, 0);
  // A copy of the old record (a backup, another machine): the server has replaced that refresh
  // token and now refuses it.
  writeText(tokenFile(), before, 0600);
  auto r = cli_.run({"refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid_grant"));
  // The record keeps its tokens but no longer counts as valid: login signs in again.
  auto kept = stored();
  auto old = nlohmann::json::parse(before);
  EXPECT_EQ(kept["access_token"], old["access_token"]);
  EXPECT_EQ(kept["refresh_token"], old["refresh_token"]);
  EXPECT_THAT(cli_.run({"whoami"}).out, HasSubstr(kExpiredWarning));
  expectNoTokens(r);
  EXPECT_THAT(r.err, HasSubstr("quillfen login"))
      << "a refresh refused with invalid_grant must tell the user to run 'quillfen "
         "login' again; it said: " +
             lastLine(r.err);
}

// Two refreshes at once against a server that rotates refresh tokens: one waits for the other
// and spends the token it left, so neither presents a spent one and the sign-in survives.
TEST_F(RealSignIn, RefreshesAtOnceKeepTheSignIn) {
  init("quillfen-cli");
  signIn();
  for (int round = 0; round < 3; ++round) {
    auto other = std::async(std::launch::async, [&] { return cli_.run({"refresh"}); });
    auto mine = cli_.run({"refresh"});
    auto theirs = other.get();
    EXPECT_EQ(mine.status, 0) << "round " << round << ": " << mine.err;
    EXPECT_EQ(theirs.status, 0) << "round " << round << ": " << theirs.err;
  }
  auto after = cli_.run({"refresh"});
  EXPECT_EQ(after.status, 0) << after.err << server_.log();
}

TEST_F(RealSignIn, WhoamiWithAnOpaqueAccessTokenShowsTheTokenStatus) {
  init("quillfen-cli-opaque");
  signIn();
  auto token = stored()["access_token"].get<std::string>();
  EXPECT_THAT(token, Not(HasSubstr("."))) << "not an opaque token";
  auto who = cli_.run({"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  expectNoTokens(who);
  EXPECT_THAT(who.out, HasSubstr("✓ Token valid until: "))
      << "whoami with an opaque (non-JWT) access token must still show the token "
         "status; it printed: \"" +
             who.out + "\"";
}

TEST_F(RealSignIn, ShortLivedTokenIsValidRightAfterLogin) {
  init("quillfen-cli-short");  // access tokens live 300 s
  signIn();
  auto who = cli_.run({"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_TRUE(who.out.find("✓ Token valid until: ") != std::string::npos &&
              who.out.find(kExpiredWarning) == std::string::npos)
      << "a token that lives 300 s (a common server default) must not count as "
         "expired the moment it arrives; whoami printed: \"" +
             who.out + "\"";
}

// CI mode: every request to the service carries a fresh client-credentials token.
class RealClientCredentials : public RealSignIn {
 protected:
  void SetUp() override {
    RealSignIn::SetUp();
    api_.setDocument(
        R"({"code":200,"status":"success","data":{"ingress":)"
        R"({"enabled":true,"className":"nginx","host":"gw.example.test","tls":true}}})");
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token", "admin-token");
    cli_.env["QUILLFEN_CI_MODE"] = "true";
    cli_.env["QUILLFEN_TENANT"] = "acme";
    cli_.env["QUILLFEN_NAMESPACE"] = "team-a";
    cli_.env["QUILLFEN_API_URL"] = api_.url();
    cli_.env["QUILLFEN_AUTH_URL"] = server_.url();
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = server_.tokenURL();
    cli_.env["QUILLFEN_CLIENT_ID"] = OIDCProvider::kCIClient;
    cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1ms";
  }
  RunResult readiness() { return cli_.run({"cluster", "readiness", "--namespace-only"}); }

  FakeServiceAPI api_;
  FakeCluster fc_;
};

TEST_F(RealClientCredentials, TheServiceGetsALiveTokenAndNothingIsStored) {
  cli_.env["QUILLFEN_CLIENT_SECRET"] = OIDCProvider::kCISecret;
  auto r = readiness();
  EXPECT_THAT(r.out,
              HasSubstr("Target Configuration:\n  Ingress Class: nginx\n  Host: gw.example.test\n"))
      << r.out << r.err << server_.log();
  auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string auth = requests[0].header("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  std::string token = auth.substr(7);
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  EXPECT_THAT(r.err, Not(HasSubstr(token)));
  auto info = server_.introspect(token);
  EXPECT_EQ(info["active"], true) << info.dump();
  EXPECT_EQ(info["client_id"], OIDCProvider::kCIClient);
  EXPECT_EQ(info["scope"], OIDCProvider::kScope);
  EXPECT_EQ(info["aud"], OIDCProvider::kAudience);
  EXPECT_FALSE(exists(tokenFile()));
}

TEST_F(RealClientCredentials, AWrongSecretIsRefusedBeforeTheServiceIsAsked) {
  cli_.env["QUILLFEN_CLIENT_SECRET"] = "not-the-secret";
  auto r = readiness();
  EXPECT_THAT(r.out, HasSubstr("Warning: Could not fetch API configuration: "));
  EXPECT_THAT(r.out, HasSubstr("invalid_client"));
  EXPECT_THAT(r.out, Not(HasSubstr("not-the-secret")));
  EXPECT_THAT(r.err, Not(HasSubstr("not-the-secret")));
  EXPECT_EQ(api_.count(), 0u);
}

}  // namespace
}  // namespace quillfen::testing

// The sign-in commands with a real Secret Service: gnome-keyring-daemon on a private session
// bus, and a bus whose Secret Service never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/cli_runner.h"
#include "support/dbus_keyring.h"
#include "support/fake_auth_server.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class KeyringSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyringToolsAvailable()) GTEST_SKIP() << "dbus-run-session/gnome-keyring not installed";
    bus_ = DBusSession::withKeyring();
    ASSERT_TRUE(bus_) << "could not start gnome-keyring on a private bus";
    cli_.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--auth-url", server_.url()}).status, 0);
  }
  std::optional<std::string> entry() const {
    return bus_->lookup("orvaline-quillfen", "auth-tokens");
  }
  std::string tokenFile() const { return cli_.tokenFile(); }

  FakeAuthServer server_;
  CLI cli_;
  std::unique_ptr<DBusSession> bus_;
};

TEST_F(KeyringSignIn, TokenLivesInTheKeyringOnly) {
  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::token(makeJWT({{"email", "ada@example.com"}}), "kr-refresh")});
  auto login = cli_.run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(login.out.ends_with("✓ Successfully authenticated!\n"));
  EXPECT_EQ(login.err, "");
  EXPECT_FALSE(exists(tokenFile()));
  auto stored = entry();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with(R"({"access_token":")")) << *stored;
  EXPECT_THAT(*stored, HasSubstr(R"("refresh_token":"kr-refresh")"));
  // The probe's entry is gone again.
  EXPECT_FALSE(bus_->lookup("orvaline-quillfen", "test-key"));

  EXPECT_EQ(cli_.run({"login"}).out, "✓ Already logged in and token is still valid\n");
  auto who = cli_.run({"whoami"});
  EXPECT_THAT(who.out, HasSubstr("Email: ada@example.com\n")) << who.out << who.err;

  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("refreshed-access", "r2")});
  ASSERT_EQ(cli_.run({"refresh"}).status, 0);
  EXPECT_THAT(*entry(), HasSubstr(R"("access_token":"refreshed-access")"));
  EXPECT_FALSE(exists(tokenFile()));

  for (int i = 0; i < 2; ++i) {
    auto out = cli_.run({"logout"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "✓ Successfully logged out\n");
  }
  EXPECT_FALSE(entry());
}

// A locked keyring: signing in would leave the token in a plain file beside it, so it stops and
// says so; nothing reads as "not authenticated".
TEST_F(KeyringSignIn, ALockedKeyringIsReportedNeverReplacedByAFile) {
  ASSERT_TRUE(bus_->lock());
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("kr-access", "kr-refresh")});
  auto login = cli_.run({"login"});
  EXPECT_EQ(login.status, 1) << login.out;
  EXPECT_THAT(login.err, HasSubstr("the keyring is locked or not answering ("));
  EXPECT_FALSE(exists(cli_.tokenFile()));
  for (const char* command : {"whoami", "refresh"}) {
    auto r = cli_.run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_THAT(r.err, HasSubstr("cannot read the stored sign-in: the keyring is locked"))
        << command;
  }
}

// A keyring locked since the login (idle, suspend): logout cannot remove the token and says so,
// instead of reporting success over a token that stays behind.
TEST_F(KeyringSignIn, LogoutFromALockedKeyringFailsAndSaysSo) {
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("kr-access", "kr-refresh")});
  ASSERT_EQ(cli_.run({"login"}).status, 0);
  ASSERT_TRUE(entry());
  ASSERT_TRUE(bus_->lock());
  auto out = cli_.run({"logout"});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.out, Not(HasSubstr("Successfully logged out")));
  EXPECT_THAT(out.err, HasSubstr("the keyring is locked"));
  EXPECT_THAT(out.err, HasSubstr("run 'quillfen logout' again"));
  EXPECT_TRUE(bus_->holds("orvaline-quillfen", "auth-tokens"));
}

TEST_F(KeyringSignIn, GarbageInTheKeyringIsHandled) {
  ASSERT_TRUE(bus_->store("orvaline-quillfen", "auth-tokens", "\x01 not a token {"));
  auto who = cli_.run({"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "✗ Not authenticated\nPlease run 'quillfen login' to authenticate\n");
  auto login = cli_.run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(*entry(), HasSubstr("device-access"));
}

TEST_F(KeyringSignIn, AnOlderTokenFileIsReadWhenTheKeyringHasNone) {
  storeToken(cli_, {.access = "file-access",
                    .refresh = "",
                    .tokenType = "",
                    .scope = "",
                    .expiresAt = "2099-01-01T00:00:00Z"});
  EXPECT_EQ(cli_.run({"login"}).out, "✓ Already logged in and token is still valid\n");
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Once the token is in the keyring, no plain-text copy of an older one stays behind.
TEST_F(KeyringSignIn, ASaveToTheKeyringRemovesTheOlderTokenFile) {
  storeToken(cli_, {.access = "file-access",
                    .refresh = "file-refresh",
                    .tokenType = "Bearer",
                    .scope = "",
                    .expiresAt = "2000-01-01T00:00:00Z"});
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("kr-access", "kr-refresh")});
  auto refresh = cli_.run({"refresh"});
  ASSERT_EQ(refresh.status, 0) << refresh.err;
  ASSERT_TRUE(entry());
  EXPECT_THAT(*entry(), HasSubstr(R"("refresh_token":"kr-refresh")"));
  EXPECT_FALSE(exists(tokenFile()));
}

// A desktop whose Secret Service is registered but never answers: every command that touches
// tokens still finishes promptly, on the token file.
TEST(StalledKeyring, CommandsDoNotHang) {
  if (!keyringToolsAvailable()) GTEST_SKIP() << "dbus-run-session not installed";
  auto bus = DBusSession::withStalledSecretService();
  ASSERT_TRUE(bus);
  FakeAuthServer server;
  CLI cli;
  cli.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  ASSERT_EQ(cli.run({"init", "--tenant", "acme", "--auth-url", server.url()}).status, 0);

  auto timed = [&](std::vector<std::string> args) {
    auto start = std::chrono::steady_clock::now();
    auto r = cli.run(args, "", 60);
    auto took = std::chrono::steady_clock::now() - start;
    // The bus would hold a synchronous call for 25 s or more; a bounded one gives up in ~1 s.
    EXPECT_LT(took, std::chrono::seconds(8)) << args[0];
    return r;
  };
  // A keyring that is there but silent gets no plain-text copy of the token in its place:
  // the run says why it cannot sign in, and what to do.
  auto login = timed({"login"});
  EXPECT_EQ(login.status, 1) << login.out;
  EXPECT_THAT(login.err, HasSubstr("the keyring is locked or not answering (keyring did not "
                                   "answer within 1s); unlock it and try again"));
  EXPECT_FALSE(exists(cli.tokenFile()));
  auto who = timed({"whoami"});
  EXPECT_EQ(who.status, 1);
  EXPECT_THAT(who.err, HasSubstr("cannot read the stored sign-in: the keyring is locked or not "
                                 "answering"));
  // The keyring may hold a token from another day: silence is not "logged out".
  auto logout = timed({"logout"});
  EXPECT_EQ(logout.status, 1);
  EXPECT_EQ(logout.out, "");
  EXPECT_THAT(logout.err, HasSubstr("keyring: keyring did not answer within 1s"));
  EXPECT_THAT(logout.err, HasSubstr("run 'quillfen logout' again"));
  EXPECT_FALSE(exists(cli.tokenFile()));
}

}  // namespace
}  // namespace quillfen::testing

/*
 * Sends API requests through AuthenticatedClient over the network transport to a fake server that
 * plays both the token endpoint and the API. A test puts a token in the storage it shares with the
 * client, scripts the server's next answers, sends, and then reads back what the server received
 * and what the storage now holds. Scripts must be set before the request that uses them. The
 * server's record grows through a whole test, so later steps compare counts or filter by path.
 */
#include "auth/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_runner.h"
#include "support/fake_auth_server.h"

namespace quillfen::auth {
namespace {

using ::testing::HasSubstr;

using testing::FakeAuthServer;

// GoogleTest builds a new fixture for each test, so the server's record, the directory and the
// token start empty. The null keyring sends the token to a file below dir_.
class AuthClient : public ::testing::Test {
 protected:
  // The values are positional and follow the field order of Config. They are strings, so two
  // swapped ones would still compile and only show up as wrong requests.
  Config settings(const std::string& tenant = "acme") const {
    return Config{server_.url(),       "cli-client",       "scope-x",
                  server_.deviceURL(), server_.tokenURL(), tenant};
  }
  // Here expiresIn is the time left from now. With the issue time moved back an hour, 180 s left
  // means a lifetime of 3780 s; a tenth of that is 378 s, so the shorter five-minute margin
  // applies and the token is due. Issued now, the same token would have a margin of 18 s and count
  // as fresh.
  void store(const std::string& access, const std::string& refresh, int64_t expiresIn) {
    auto t = StoredToken::fromResponse(TokenResponse{access, "Bearer", refresh, "", expiresIn, ""});
    // Obtained an hour ago: the full five-minute margin applies.
    t.issuedAt = Timestamp::localIn(-3600);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(storage_->saveToken(t));
  }
  base::HttpRequest apiRequest() const {
    base::HttpRequest req;
    req.url = server_.url() + "/api/v1/thing";
    // Both headers that the client sets itself are filled in beforehand, so the tests can tell
    // replacing from adding.
    req.headers.set("X-Tenant-ID", "caller-value");
    req.headers.set("Authorization", "Basic old");
    return req;
  }
  FakeAuthServer server_;
  testing::TempDir dir_;
  std::shared_ptr<SecureTokenStorage> storage_ =
      std::make_shared<SecureTokenStorage>(dir_.path() + "/cfg", nullptr);
};

TEST_F(AuthClient, ValidStoredTokenIsSentWithTheTenant) {
  store("stored-access", "stored-refresh", 3600);
  AuthenticatedClient c(settings(), storage_, base::networkTransport);
  auto resp = c.send(base::Context::background(), apiRequest());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  auto reqs = server_.requests();
  // One request in total also shows that no token was fetched: 3600 s left is well outside the
  // margin.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/thing");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stored-access");
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 1u);
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  // Header names ignore case in HTTP, so the caller's X-Tenant-ID is the same header. A count of 1
  // means its value was replaced, not joined by a second one.
  EXPECT_EQ(reqs[0].headerCount("X-Tenant-Id"), 1u);
}

TEST_F(AuthClient, NoTenantMeansNoTenantHeader) {
  store("stored-access", "", 3600);
  AuthenticatedClient c(settings(""), storage_, base::networkTransport);
  // Built by hand because apiRequest() brings a tenant header of its own, which would blur what
  // the client adds.
  base::HttpRequest req;
  req.url = server_.url() + "/api";
  ASSERT_TRUE(c.send(base::Context::background(), req));
  EXPECT_EQ(server_.requests()[0].headerCount("X-Tenant-Id"), 0u);
}

TEST_F(AuthClient, TokenNearExpiryIsRefreshedStoredAndSent) {
  // 180 s left is inside the 300 s margin, so the refresh comes before the API is asked at all.
  store("old-access", "old-refresh", 3 * 60);
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("new-access", "", 3600)});
  AuthenticatedClient c(settings(), storage_, base::networkTransport);
  ASSERT_TRUE(c.send(base::Context::background(), apiRequest()));
  auto refreshes = server_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].form.at("grant_type"), "refresh_token");
  EXPECT_EQ(refreshes[0].form.at("refresh_token"), "old-refresh");
  EXPECT_EQ(server_.requests("/api/v1/thing")[0].header("Authorization"), "Bearer new-access");
  auto saved = storage_->getToken();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->accessToken, "new-access");
  EXPECT_EQ(saved->refreshToken, "old-refresh");  // the answer had none: the old one stays
  EXPECT_FALSE(isExpired(*saved));
  // The stored token is now fresh: no second refresh.
  ASSERT_TRUE(c.send(base::Context::background(), apiRequest()));
  EXPECT_EQ(server_.count(FakeAuthServer::kTokenPath), 1u);
}

// Three ways to have no usable token, in turn: none stored, one that is due without a refresh
// token, and one whose refresh the server turns down. Each store() overwrites the record before
// it.
TEST_F(AuthClient, FailuresSendNothing) {
  AuthenticatedClient c(settings(), storage_, base::networkTransport);
  EXPECT_EQ(c.send(base::Context::background(), apiRequest()).error().text(),
            "no stored credentials found, please login first");

  store("old-access", "", 60);
  EXPECT_EQ(c.send(base::Context::background(), apiRequest()).error().text(),
            "token expired and no refresh token available, run 'quillfen login' to sign in again");

  store("old-access", "old-refresh", 60);
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::raw(400, "bad", "text/plain")});
  EXPECT_EQ(c.send(base::Context::background(), apiRequest()).error().text(),
            "failed to refresh token: refresh token request failed with status 400: bad, run "
            "'quillfen login' to sign in again");
  // The count spans the whole test, so it covers all three failures above.
  EXPECT_EQ(server_.count("/api/v1/thing"), 0u);
  // A failed refresh keeps the stored token for the next attempt.
  EXPECT_EQ(storage_->getToken()->accessToken, "old-access");
}

TEST_F(AuthClient, RefusedTokenIsRefreshedOnceAndTheRequestRepeated) {
  // By its dates this token is good for an hour, so only the 401 can set off the refresh.
  store("revoked-access", "good-refresh", 3600);
  server_.script("/api/v1/thing", {{401, R"({"message":"unauthorized"})"}, {200, "{}"}});
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("new-access", "", 3600)});
  AuthenticatedClient c(settings(), storage_, base::networkTransport);
  auto resp = c.send(base::Context::background(), apiRequest());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  auto api = server_.requests("/api/v1/thing");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[1].header("Authorization"), "Bearer new-access");
  EXPECT_EQ(storage_->getToken()->accessToken, "new-access");
  EXPECT_EQ(storage_->getToken()->refreshToken, "good-refresh");

  // A refused refresh: the way forward is named, and the record no longer counts as valid, so
  // `login` signs in again instead of saying "already logged in".
  store("revoked-access", "revoked-refresh", 3600);
  // This 401 stays in force for the later send as well, which is why that one ends in 401 even
  // with a new token.
  server_.script("/api/v1/thing", {{401, "{}"}});
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::oauthError("invalid_grant")});
  auto refused = c.send(base::Context::background(), apiRequest());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("run 'quillfen login'")) << refused.error().text();
  EXPECT_TRUE(isExpired(*storage_->getToken()));

  // A token refreshed just now that is refused anyway is not refreshed again.
  server_.script(FakeAuthServer::kTokenPath, {FakeAuthServer::token("newer", "r", 3600)});
  // The record was just marked expired, so the next send refreshes before it asks the API. That is
  // the one extra grant; the 401 that follows is handed to the caller as an ordinary response, not
  // as an error.
  size_t grants = server_.count(FakeAuthServer::kTokenPath);
  auto again = c.send(base::Context::background(), apiRequest());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(server_.count(FakeAuthServer::kTokenPath), grants + 1);
  EXPECT_TRUE(isExpired(*storage_->getToken())) << "login must not trust it";
}

TEST_F(AuthClient, CIModeGetsAFreshTokenPerRequestAndStoresNothing) {
  // The secret as fourth argument is what switches the client to the client credentials grant.
  AuthenticatedClient c(settings(), storage_, base::networkTransport, std::string("ci-secret"));
  ASSERT_TRUE(c.isNonInteractive());
  ASSERT_TRUE(c.send(base::Context::background(), apiRequest()));
  ASSERT_TRUE(c.send(base::Context::background(), apiRequest()));
  auto grants = server_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(grants.size(), 2u);
  for (const auto& g : grants) {
    EXPECT_EQ(g.form.at("grant_type"), "client_credentials");
    EXPECT_EQ(g.form.at("client_secret"), "ci-secret");
  }
  auto api = server_.requests("/api/v1/thing");
  // Different tokens on the two requests show that the first one was not kept in memory for reuse.
  EXPECT_NE(api[0].header("Authorization"), api[1].header("Authorization"));
  EXPECT_FALSE(storage_->getToken());

  server_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::oauthError("invalid_client", "bad", 401)});
  // The server's error code and description are carried into the text after the client's own
  // prefix.
  EXPECT_EQ(c.getValidToken().error().text(),
            "failed to authenticate using client credentials: invalid_client: bad");
}

}  // namespace
}  // namespace quillfen::auth

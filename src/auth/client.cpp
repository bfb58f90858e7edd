#include "auth/client.h"

#include <optional>

namespace quillfen::auth {

namespace {

constexpr const char* kSignInAgain = "run 'quillfen login' to sign in again";

}  // namespace

AuthenticatedClient::AuthenticatedClient(Config config, std::shared_ptr<TokenStorage> storage,
                                         const base::HttpTransportFactory& http,
                                         std::optional<std::string> clientSecret)
    : httpClient_(http(oauthHttpOptions(config.proxy))),
      storage_(std::move(storage)),
      deviceAuth_(config, http),
      config_(std::move(config)) {
  if (clientSecret) {
    clientCredentials_.emplace(config_, std::move(*clientSecret), http);
    isNonInteractive_ = true;
  }
}

base::Result<std::string> AuthenticatedClient::getValidToken() {
  bool refreshed = false;
  return validToken(refreshed);
}

base::Result<std::string> AuthenticatedClient::validToken(bool& refreshed) {
  refreshed = false;
  if (isNonInteractive_ && clientCredentials_) {
    auto t = clientCredentials_->getToken();
    if (!t) return base::fail(t.error(), "failed to authenticate using client credentials");
    refreshed = true;
    return t->accessToken;
  }
  if (!storage_) return base::fail("no stored credentials found, please login first");
  auto stored = storage_->getToken();
  if (!stored) return base::fail("no stored credentials found, please login first");
  if (!storage_->isTokenExpired(*stored)) return stored->accessToken;
  refreshed = true;
  return refreshStored(*stored, "token expired");
}

base::Result<std::string> AuthenticatedClient::refreshStored(const StoredToken& seen,
                                                             const std::string& why) {
  auto lock = storage_->lockForRefresh();
  if (!lock) return base::fail(lock.error(), "failed to refresh token");
  // Another run may have refreshed it while this one waited: its record is the one to use.
  StoredToken stored = seen;
  if (auto current = storage_->getToken()) {
    if (current->accessToken != seen.accessToken && !storage_->isTokenExpired(*current)) {
      return current->accessToken;
    }
    stored = *current;
  }
  if (stored.refreshToken.empty()) {
    return base::fail(why + " and no refresh token available, " + kSignInAgain);
  }
  auto fresh = deviceAuth_.refreshToken(stored.refreshToken);
  if (!fresh) {
    // The cause sits mid-sentence, so it cannot be wrapped; keep its typed payload reachable.
    std::string msg = "failed to refresh token: " + fresh.error().text() + ", " + kSignInAgain;
    if (const auto* oauthErr = fresh.error().as<TokenErrorResponse>()) {
      return base::fail(base::Error(msg, *oauthErr));
    }
    if (const auto* netErr = fresh.error().as<base::NetworkError>()) {
      return base::fail(base::Error(msg, *netErr));
    }
    return base::fail(msg);
  }
  StoredToken next = StoredToken::afterRefresh(stored, *fresh);
  if (auto r = storage_->saveToken(next); !r) {
    return base::fail(unsavedRefresh(r.error(), stored, next));
  }
  return next.accessToken;
}

base::Result<base::HttpResponse> AuthenticatedClient::send(const base::Context& ctx,
                                                           base::HttpRequest req) {
  bool refreshed = false;
  auto token = validToken(refreshed);
  if (!token) return base::fail(token.error());
  auto attempt = [&](const std::string& bearer) {
    req.headers.set("Authorization", "Bearer " + bearer);
    if (!config_.tenant.empty()) req.headers.set("x-tenant-id", config_.tenant);
    return httpClient_->send(ctx, req);
  };
  // The stored record of a token the service refused stops counting as valid, so that whatever
  // happens next, the following command refreshes again and `login` starts a new sign-in
  // instead of trusting it. Nothing when another record was stored meanwhile.
  auto distrust = [&](const std::string& bearer) -> std::optional<StoredToken> {
    auto stored = storage_->getToken();
    if (!stored || stored->accessToken != bearer) return std::nullopt;
    StoredToken refused = markedExpired(*stored);
    (void)storage_->saveToken(refused);
    return refused;
  };
  auto resp = attempt(*token);
  if (!resp || resp->status != 401 || !storage_) return resp;
  // Refused although it looked valid here (revoked, or a clock apart): renewed once, unless it
  // was renewed just now.
  auto refused = distrust(*token);
  if (!refused || refreshed) return resp;
  auto fresh = refreshStored(*refused, "the service refused the access token (401)");
  if (!fresh) return base::fail(fresh.error());
  auto again = attempt(*fresh);
  if (again && again->status == 401) distrust(*fresh);
  return again;
}

}  // namespace quillfen::auth

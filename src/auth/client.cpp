#include "auth/client.h"

namespace quillfen::auth {

AuthenticatedClient::AuthenticatedClient(Config config, std::shared_ptr<TokenStorage> storage,
                                         std::optional<std::string> clientSecret)
    : httpClient_(newOAuthHttpClient()),
      storage_(std::move(storage)),
      deviceAuth_(config),
      config_(std::move(config)) {
  if (clientSecret) {
    clientCredentials_.emplace(config_, std::move(*clientSecret));
    isNonInteractive_ = true;
  }
}

base::Result<std::string> AuthenticatedClient::GetValidToken() {
  if (isNonInteractive_ && clientCredentials_) {
    auto t = clientCredentials_->GetToken();
    if (!t) return base::fail(t.error(), "failed to authenticate using client credentials");
    return t->AccessToken;
  }
  if (!storage_) return base::fail("no stored credentials found, please login first");
  auto stored = storage_->GetToken();
  if (!stored) return base::fail("no stored credentials found, please login first");
  if (!storage_->IsTokenExpired(*stored)) return stored->AccessToken;

  if (stored->RefreshToken.empty()) {
    return base::fail("token expired and no refresh token available, please login again");
  }
  auto fresh = deviceAuth_.RefreshToken(stored->RefreshToken);
  if (!fresh) {
    // The cause sits mid-sentence, so it cannot be wrapped; keep its typed payload reachable.
    std::string msg = "failed to refresh token: " + fresh.error().text() + ", please login again";
    if (const auto* oauthErr = fresh.error().as<TokenErrorResponse>()) {
      return base::fail(base::Error(msg, *oauthErr));
    }
    if (const auto* netErr = fresh.error().as<base::NetworkError>()) {
      return base::fail(base::Error(msg, *netErr));
    }
    return base::fail(msg);
  }
  StoredToken next = StoredToken::fromResponse(*fresh);
  if (auto r = storage_->SaveToken(next); !r) {
    return base::fail(r.error(), "failed to save refreshed token");
  }
  return next.AccessToken;
}

base::Result<base::HttpResponse> AuthenticatedClient::Do(const base::Context& ctx,
                                                         base::HttpRequest req) {
  auto token = GetValidToken();
  if (!token) return base::fail(token.error());
  req.headers.set("Authorization", "Bearer " + *token);
  if (!config_.Tenant.empty()) req.headers.set("x-tenant-id", config_.Tenant);
  return httpClient_->send(ctx, req);
}

}  // namespace quillfen::auth

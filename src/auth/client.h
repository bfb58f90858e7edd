#pragma once
// AuthenticatedClient: sends requests to the service with a valid bearer token attached.
//
// Interactive use (with a token store): the token comes from the token store (keyring or
// auth_token.json); one near its expiry (isExpired) is renewed with the refresh-token grant
// and the new token is stored before the request goes out. A failed refresh keeps the stored
// token, so the next command tries again. When the service answers 401 to a token that looked
// valid, the token is refreshed once and the request sent again.
//
// CI use (with a client secret): every request first obtains a fresh token with the
// client-credentials grant; nothing is cached or stored.
//
// send() sets "Authorization: Bearer <token>" and, when a tenant is configured, "X-Tenant-Id"
// (replacing any value the caller set), then sends the request unchanged through the HTTP
// client and returns the transport's result as is: apart from the one renewal after a 401,
// HTTP status codes are not interpreted here.
// If no valid token can be had, send() fails without sending anything.
//
// Typical use by the API client:
//
//   auth::AuthenticatedClient ac(oauthConfig, tokenStorage, run.http());
//   ac.setHttpClient(sharedHttp);            // optional: share one connection with other calls
//   base::HttpRequest req{.method = "GET", .url = apiURL + "/v1/cli/config"};
//   auto resp = ac.send(ctx.withTimeout(30s), req);
//
// Not thread-safe; one client per command run.
#include <memory>
#include <optional>
#include <string>

#include "auth/oauth.h"
#include "auth/token_storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace quillfen::auth {

class AuthenticatedClient {
 public:
  // `clientSecret` present selects CI mode. `storage` may be null in CI mode. Every request
  // goes through a transport from `http`.
  AuthenticatedClient(Config config, std::shared_ptr<TokenStorage> storage,
                      const base::HttpTransportFactory& http,
                      std::optional<std::string> clientSecret = std::nullopt);

  // Replaces the transport requests are sent with (the token grants keep their own).
  void setHttpClient(std::shared_ptr<base::HttpTransport> client) {
    httpClient_ = std::move(client);
  }
  const std::shared_ptr<base::HttpTransport>& httpClient() const { return httpClient_; }

  // A usable access token, refreshed or freshly obtained as described above. Errors:
  //   "no stored credentials found, please login first"
  //   "token expired and no refresh token available, run 'quillfen login' to sign in again"
  //   "failed to refresh token: <cause>, run 'quillfen login' to sign in again"
  //   "failed to save refreshed token: <cause>"
  //   "failed to authenticate using client credentials: <cause>"
  base::Result<std::string> getValidToken();

  // Authorizes and sends `req`; see the file comment.
  base::Result<base::HttpResponse> send(const base::Context& ctx, base::HttpRequest req);

  const Config& config() const { return config_; }
  bool isNonInteractive() const { return isNonInteractive_; }

  // Test seams: the grants' own HTTP clients (e.g. to count requests or shorten time limits).
  DeviceAuth& deviceAuth() { return deviceAuth_; }

 private:
  // `refreshed` tells whether the token was obtained just now (so a 401 is not worth a retry).
  base::Result<std::string> validToken(bool& refreshed);
  base::Result<std::string> refreshStored(const StoredToken& seen, const std::string& why);

  std::shared_ptr<base::HttpTransport> httpClient_;
  std::shared_ptr<TokenStorage> storage_;
  DeviceAuth deviceAuth_;
  std::optional<ClientCredentialsAuth> clientCredentials_;
  Config config_;
  bool isNonInteractive_ = false;
};

}  // namespace quillfen::auth

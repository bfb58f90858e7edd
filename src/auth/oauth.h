#pragma once
// The wire side of the OAuth 2.0 grants used to sign in: the device authorization grant
// (RFC 8628) for people, the refresh-token grant, and the client-credentials grant for CI.
// Every request is a form POST; answers are read whole before their status is looked at. Only
// the device flow's polling repeats a request; nothing else is retried here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace quillfen::auth {

// OAuth settings of one sign-in (not the local configuration record).
struct Config {
  std::string authURL;           // base URL of the authentication server (informational)
  std::string clientID;          // client_id
  std::string scope;             // scope, sent verbatim
  std::string deviceApi;         // device-authorization endpoint
  std::string tokenApi;          // token endpoint
  std::string tenant;            // may be empty
  base::ProxyEnvironment proxy;  // the run's proxies for the grants' requests
};

// Per-request time limit of the grants' HTTP clients.
inline constexpr base::Duration kOAuthRequestTimeout = std::chrono::seconds(30);

struct DeviceCodeResponse {
  std::string deviceCode;               // device_code
  std::string userCode;                 // user_code
  std::string verificationUri;          // verification_uri
  std::string verificationUriComplete;  // verification_uri_complete
  int64_t expiresIn = 0;                // expires_in, seconds
  int64_t interval = 0;                 // interval, seconds
};

struct TokenResponse {
  std::string accessToken;   // access_token
  std::string tokenType;     // token_type
  std::string refreshToken;  // refresh_token
  std::string idToken;       // id_token
  int64_t expiresIn = 0;     // expires_in, seconds
  std::string scope;         // scope
};

// An OAuth error answer ({"error": ..., "error_description": ...}). It travels as the payload
// of the returned base::Error, whose text is Error(): find it with err.as<TokenErrorResponse>().
struct TokenErrorResponse {
  std::string errorCode;         // error
  std::string errorDescription;  // error_description
  // The code alone, or "code: description".
  std::string error() const;
  base::Error toError() const { return base::Error(error(), *this); }
};

// The device flow's sense of time, replaceable so tests need not wait for real seconds.
class PollClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PollClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepUntil(TimePoint t) = 0;
};
std::shared_ptr<PollClock> systemPollClock();

class DeviceAuth {
 public:
  // Requests go through a transport from `http` with the grants' options (oauthHttpOptions).
  DeviceAuth(Config config, const base::HttpTransportFactory& http);

  base::Result<DeviceCodeResponse> startDeviceFlow();
  // Polls the token endpoint every `interval` seconds (5 when not positive), the first time one
  // interval after the call, until a token arrives, the server answers anything but
  // authorization_pending/slow_down, or `expiresIn` seconds have passed ("device code
  // expired"). Each slow_down makes the period 5 seconds longer.
  base::Result<TokenResponse> pollForToken(const std::string& deviceCode, int64_t interval,
                                           int64_t expiresIn);
  base::Result<TokenResponse> refreshToken(const std::string& refreshToken);

  void setClock(std::shared_ptr<PollClock> clock) { clock_ = std::move(clock); }
  const Config& config() const { return config_; }

 private:
  base::Result<TokenResponse> requestToken(const base::Params& form);

  Config config_;
  std::shared_ptr<base::HttpTransport> http_;
  std::shared_ptr<PollClock> clock_;
};

class ClientCredentialsAuth {
 public:
  ClientCredentialsAuth(Config config, std::string clientSecret,
                        const base::HttpTransportFactory& http);
  // One client-credentials request; no caching.
  base::Result<TokenResponse> getToken();
  const Config& config() const { return config_; }

 private:
  Config config_;
  std::string clientSecret_;
  std::shared_ptr<base::HttpTransport> http_;
};

// `url` with its query parameter tenant set to `tenant` (replacing one already there) and the
// query re-encoded in ascending name order; unchanged when it does not parse.
std::string appendTenantParam(const std::string& url, const std::string& tenant);

// The grants' HTTP options: the 30-second per-request limit, through `proxy`.
base::HttpClientOptions oauthHttpOptions(const base::ProxyEnvironment& proxy = {});

}  // namespace quillfen::auth

#pragma once
// The client of the service's REST API. It joins the base URL and a path, sets the standard
// headers, sends through the authenticated client (or without a token when asked), retries
// transient transport failures and 5xx answers with a fixed pause, reads the whole answer and
// turns an HTTP error status into an APIError.
//
//   auto c = api::Client(baseURL, tenant, std::move(authClient), run.http(), {.debug = true});
//   auto r = c.send(ctx, {.path = "/v1/privatecloud/cli/config"});
//   if (r.error) { api::handleApiError(*r.error); ... }   // r.response is set for HTTP errors
//
// With debugging on, each request and answer is traced on standard error (standard output
// stays the command's result, valid JSON with --json); secret-bearing
// members of a JSON answer are shown as "[REDACTED]".
#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/reporter.h"

namespace quillfen::api {

inline constexpr const char* kUserAgent = "quillfen-cli/1.0";
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultRetryWait = std::chrono::seconds(2);
inline constexpr int kDefaultMaxRetries = 3;

// A request body: nothing, text or bytes sent as they are, a stream read from its beginning,
// or a value encoded as JSON.
using RequestBody = std::variant<std::monostate, std::string, std::vector<unsigned char>,
                                 std::shared_ptr<std::istream>, base::Json>;

struct Request {
  std::string method;  // "GET" when empty
  std::string path;    // below the base URL; a missing leading "/" is added
  std::map<std::string, std::vector<std::string>> query;
  RequestBody body;
  std::map<std::string, std::string> headers;
  bool noAuth = false;      // no bearer token; the standard headers are still set
  std::string contentType;  // "application/json" by default for a JSON-encoded body
};

// The answer with its whole body.
struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  base::Headers header;
  std::string body;
};

// An HTTP error answer. It travels as the payload of a base::Error whose text is Error().
struct APIError {
  int statusCode = 0;
  std::string message;
  std::string errorCode;
  base::Json details = base::Json::object();
  std::string requestID;

  // The message, or "[code] message".
  std::string error() const;
  std::string userFriendlyError() const;
  // status_code, message, error_code, details, request_id (the last three omitted when empty).
  base::Json toJson() const;
  base::Error toError() const { return base::Error(error(), *this); }
};

// Every attempt failed below HTTP. As a base::Error its text is
// "network error during <Operation>: <Err>", with Err as the cause.
struct NetworkError {
  std::string operation;  // "GET /v1/..."
  base::Error err;

  std::string error() const;
  std::string userFriendlyError() const;
  base::Error toError() const;
};

// What send returns, a response and an error side by side: for an HTTP status of 400 or more both
// are set; for a transport failure only the error.
struct SendResult {
  std::optional<Response> response;
  std::optional<base::Error> error;
  explicit operator bool() const { return !error.has_value(); }
};

struct ClientOptions {
  bool debug = false;
  int maxRetries = kDefaultMaxRetries;
  base::Duration retryWaitTime = kDefaultRetryWait;
  base::Duration requestTimeout = kRequestTimeout;
  // How a pause between attempts is taken (a plain sleep when unset); tests record pauses
  // instead of sleeping.
  std::function<void(base::Duration)> sleep;
  // Where the debug trace goes; without one there is none.
  base::Reporter* trace = nullptr;
  // The run's proxies (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
  base::ProxyEnvironment proxy;
};
class Client {
 public:
  // An empty base URL means the built-in API URL; one trailing "/" is dropped. The transport
  // (from `http`, with a limit per request) is shared with `authClient`.
  Client(std::string baseURL, std::string tenant, auth::AuthenticatedClient authClient,
         const base::HttpTransportFactory& http, ClientOptions options = {});

  const std::string& getBaseURL() const { return baseURL_; }
  const std::string& getTenantID() const { return tenant_; }
  bool getDebug() const { return options_.debug; }
  int maxRetries() const { return options_.maxRetries; }
  base::Duration retryWaitTime() const { return options_.retryWaitTime; }
  auth::AuthenticatedClient& authClient() { return authClient_; }
  const std::shared_ptr<base::HttpTransport>& httpClient() const { return httpClient_; }

  SendResult send(const base::Context& ctx, const Request& req);

  std::string buildURL(const std::string& path,
                       const std::map<std::string, std::vector<std::string>>& query) const;

 private:
  base::Result<base::HttpResponse> doRequest(const base::Context& ctx, const Request& req,
                                             const std::string& method, const std::string& url,
                                             const std::string& body,
                                             const std::string& contentType);
  SendResult handleResponse(base::HttpResponse answer) const;

  std::string baseURL_;
  std::shared_ptr<base::HttpTransport> httpClient_;
  auth::AuthenticatedClient authClient_;
  std::string tenant_;
  ClientOptions options_;
  bool warnedPlainHTTP_ = false;
};

// True when a transport failure names a transient condition.
bool shouldRetry(const base::Error& err);

APIError parseApiError(const base::HttpResponse& answer, const std::string& body);

// Tells people on standard error: the friendly text of an APIError or NetworkError that is the
// error itself (not wrapped), else "✗ Error: <text>".
void handleApiError(const base::Error& err, base::Reporter& reporter);
// The same text, without printing (no trailing newline).
std::string describeAPIError(const base::Error& err);

// "empty response body", or the body decoded into `target` ("failed to decode response: ...").
base::Result<void> decodeJson(const Response& response, base::Json& target);
template <class T>
base::Result<void> decodeJson(const Response& response, T& target) {
  base::Json j;
  if (auto r = decodeJson(response, j); !r) return r;
  if (auto r = decodeInto(j, target); !r) return base::fail(r.error(), "failed to decode response");
  return {};
}

// Standard reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string statusText(int code);

}  // namespace quillfen::api

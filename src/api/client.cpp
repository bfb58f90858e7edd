/*
 * Sends API requests with retries and turns the answers into either a response or an error fit to
 * show to people. A send prepares URL and body once, then repeats single attempts until one gives
 * a final answer or the retries run out. Transport failures end up as network errors, and statuses
 * of 400 or more are parsed into API errors that travel beside the response. Both kinds ride as
 * payloads of base::Error, and the describing functions at the end recover them to pick a friendly
 * text. Debug traces and error details pass through redaction before they are shown.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <thread>

#include "api/redact.h"
#include "base/text.h"
#include "config/config.h"

namespace quillfen::api {

// An unknown code gives an empty string, which callers rely on: the status line then consists of
// the number alone.
std::string statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// A value as Go's %v prints a decoded JSON value.
std::string goValue(const base::Json& v) {
  // Works recursively, with items separated by spaces: {"b":1,"a":[1,2]} becomes map[a:[1 2] b:1].
  // Strings come out without quotes, also inside lists and maps.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
      return std::to_string(static_cast<long long>(d));
    }
    return v.dump();
  }
  if (v.is_number()) return v.dump();
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + goValue(v[i]);
    return out + "]";
  }
  // Collected in a std::map first so that the keys print in sorted order whatever order the JSON
  // object iterates in.
  std::map<std::string, std::string> sorted;
  for (const auto& [k, item] : v.items()) sorted[k] = goValue(item);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, s] : sorted) {
    out += (first ? "" : " ") + k + ":" + s;
    first = false;
  }
  return out + "]";
}

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// The payload T carried by `err` itself, not by an error it wraps.
template <class T>
const T* ownPayload(const base::Error& err) {
  const T* found = err.as<T>();
  if (!found) return nullptr;
  // A lookup can also reach a payload further down the chain. If the cause yields the very same
  // address, the payload belongs to the cause and not to err, so it doesn't count here.
  if (err.cause() && err.cause()->as<T>() == found) return nullptr;
  return found;
}

}  // namespace

// With code "E42" and message "no such pool" this gives "[E42] no such pool"; without a code it
// gives the bare message.
std::string APIError::error() const {
  if (errorCode.empty()) return message;
  return "[" + errorCode + "] " + message;
}

std::string APIError::userFriendlyError() const {
  // What the server wrote is shown on one line each, unable to steer the terminal.
  const std::string shown = base::visibleText(message);
  std::vector<std::string> lines;
  switch (statusCode) {
    case 400:
      lines.push_back("✗ Invalid request");
      lines.push_back("  " + shown);
      // Details can name the fields that were refused, so each one gets a line of its own. Key and
      // value are cleaned together, because both come from the server.
      if (details.is_object()) {
        for (const auto& [k, v] : details.items())
          lines.push_back("  " + base::visibleText(k + ": " + goValue(v)));
      }
      break;
    case 401:
      lines.push_back("✗ Authentication failed");
      // The server's message is left out here; the user gets the command to run instead.
      lines.push_back("  Please run 'quillfen login' to authenticate");
      break;
    case 403:
      lines.push_back("✗ Access denied");
      lines.push_back("  " + shown);
      lines.push_back("  Please check your permissions for this resource");
      break;
    case 404:
      lines.push_back("✗ Resource not found");
      if (!message.empty()) lines.push_back("  " + shown);
      break;
    case 429:
      lines.push_back("✗ Rate limit exceeded");
      lines.push_back("  Please wait a moment before trying again");
      break;
    case 500:
    case 502:
    case 503:
      lines.push_back("✗ Server error");
      lines.push_back("  " + shown);
      lines.push_back("  Please try again later or contact support if the issue persists");
      break;
    default:
      lines.push_back("✗ Error (HTTP " + std::to_string(statusCode) + ")");
      if (!message.empty()) lines.push_back("  " + shown);
  }
  // The newline at the start, on top of the one from the join, leaves a blank line before the ID.
  if (!requestID.empty()) lines.push_back("\n  Request ID: " + base::visibleText(requestID));
  return base::join(lines, "\n");
}

// Uses the raw message, not the cleaned terminal text, and JSON encoding takes care of the
// escaping. Details that aren't an object or have no members are left out.
base::Json APIError::toJson() const {
  base::Json j = base::Json::object();
  j["status_code"] = statusCode;
  j["message"] = message;
  if (!errorCode.empty()) j["error_code"] = errorCode;
  if (details.is_object() && !details.empty()) j["details"] = details;
  if (!requestID.empty()) j["request_id"] = requestID;
  return j;
}

std::string NetworkError::error() const {
  return "network error during " + operation + ": " + err.text();
}

std::string NetworkError::userFriendlyError() const {
  std::string text = err.text();
  // The kind of failure is recognised by fragments of its text, and the first match wins. These
  // fragments therefore depend on the wording the transport uses, as do those in shouldRetry.
  if (contains(text, "no such host")) {
    return "✗ Cannot reach the server\n  Please check your internet connection";
  }
  if (contains(text, "timeout")) {
    return "✗ Request timed out\n  The server took too long to respond. Please try again";
  }
  if (contains(text, "connection refused")) {
    return "✗ Connection refused\n  The server may be down. Please try again later";
  }
  if (contains(text, "certificate")) {
    return "✗ SSL certificate error\n  There may be a security issue. Please contact support";
  }
  return "✗ Network error\n  " + text;
}

// The error carries a copy of this struct as its payload, and the underlying failure becomes the
// cause, so code that looks along the chain can still find the original.
base::Error NetworkError::toError() const {
  base::Error e("network error during " + operation, *this);
  e.setCause(err);
  return e;
}

Client::Client(std::string baseURL, std::string tenant, auth::AuthenticatedClient authClient,
               const base::HttpTransportFactory& http, ClientOptions options)
    : baseURL_(baseURL.empty() ? config::defaultAPIURL() : std::move(baseURL)),
      authClient_(std::move(authClient)),
      tenant_(std::move(tenant)),
      options_(std::move(options)) {
  // buildURL puts a "/" in front of each path, so one left here would double it.
  if (base::endsWith(baseURL_, "/")) baseURL_.pop_back();
  // Created in the body because it needs options_, which is initialised last.
  httpClient_ = http(base::HttpClientOptions{.timeout = options_.requestTimeout,
                                             .envProxy = options_.proxy,
                                             .maxBodyBytes = base::kMaxAnswerBytes});
  if (!options_.sleep) {
    options_.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  }
  // Gives the authenticated client the same transport, so requests with and without a token share
  // the timeout, proxies and body limit.
  authClient_.setHttpClient(httpClient_);
}

// Every value becomes a pair of its own, so {"id": ["1", "2"]} sends id twice, and a name with an
// empty list adds nothing. Only the query is encoded here; the path is used as given, so the
// caller must escape it.
std::string Client::buildURL(const std::string& path,
                             const std::map<std::string, std::vector<std::string>>& query) const {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  std::string url = baseURL_ + p;
  base::Params params;
  for (const auto& [name, values] : query) {
    for (const auto& v : values) params.emplace_back(name, v);
  }
  if (!params.empty()) url += "?" + base::formEncode(std::move(params));
  return url;
}

// Looks for known fragments anywhere in the error text, respecting case: "EOF" matches but "eof"
// doesn't. A failure that matches none of them is taken as permanent and ends the send at once.
bool shouldRetry(const base::Error& err) {
  std::string text = err.text();
  for (const char* transient : {"timeout", "connection reset", "connection refused", "no such host",
                                "temporary failure", "EOF"}) {
    if (contains(text, transient)) return true;
  }
  return false;
}

SendResult Client::send(const base::Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = buildURL(req.path, req.query);

  // The body is prepared once, so every attempt sends it from its beginning.
  std::string body;
  std::string contentType = req.contentType;
  if (const auto* text = std::get_if<std::string>(&req.body)) {
    body = *text;
  } else if (const auto* bytes = std::get_if<std::vector<unsigned char>>(&req.body)) {
    body.assign(bytes->begin(), bytes->end());
  } else if (const auto* stream = std::get_if<std::shared_ptr<std::istream>>(&req.body)) {
    if (*stream) {
      std::ostringstream all;
      // Reading uses up the stream, so its content is kept as a string for later attempts. Only
      // the source stream's bad state counts as a failure; an empty stream simply gives an empty
      // body.
      all << (*stream)->rdbuf();
      if ((*stream)->bad()) {
        return {std::nullopt, base::Error("failed to read request body")};
      }
      body = all.str();
    }
  } else if (const auto* value = std::get_if<base::Json>(&req.body); value && !value->is_null()) {
    try {
      // dump throws on strings that aren't valid UTF-8, which is turned into an error result here.
      body = value->dump();
    } catch (const nlohmann::json::exception& e) {
      std::string msg = e.what();
      // Library messages start with a bracketed identifier; cutting after "] " keeps only the
      // readable part.
      if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
      return {std::nullopt, base::wrap(base::Error(msg), "failed to marshal request body")};
    }
    if (contentType.empty()) contentType = "application/json";
  }

  // Counts the retries after the first attempt: 3 allows four attempts with three pauses, which is
  // six seconds of waiting at the default pause. A negative setting becomes 0, so one attempt is
  // always made.
  int maxRetries = std::max(options_.maxRetries, 0);
  std::optional<base::Error> lastErr;
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) {
      if (options_.debug && options_.trace) {
        options_.trace->notice(
            fmt::format("  Retrying request (attempt {}/{})...", attempt, maxRetries));
      }
      options_.sleep(options_.retryWaitTime);
    }
    auto answer = doRequest(ctx, req, method, url, body, contentType);
    if (!answer) {
      // Returned as it came, without the NetworkError wrapper, so describeAPIError shows it as a
      // general error.
      if (!shouldRetry(answer.error())) return {std::nullopt, answer.error()};
      lastErr = answer.error();
      continue;
    }
    // A 404 returns on the first attempt, while a 503 goes round again. On the last attempt a 5xx
    // answer is handled as well, so the caller gets the server's own response and error rather
    // than a network error.
    if (answer->status < 500 || attempt == maxRetries) return handleResponse(std::move(*answer));
  }
  // Reached only when the last attempt failed in transport with a transient error; earlier
  // attempts may have received 5xx answers. The operation uses the path without the query.
  NetworkError ne{method + " " + req.path, lastErr.value_or(base::Error("no attempt made"))};
  return {std::nullopt, ne.toError()};
}

base::Result<base::HttpResponse> Client::doRequest(const base::Context& ctx, const Request& req,
                                                   const std::string& method,
                                                   const std::string& url, const std::string& body,
                                                   const std::string& contentType) {
  base::HttpRequest hr{.method = method, .url = url, .body = body};
  hr.headers.set("Accept", "application/json");
  hr.headers.set("User-Agent", kUserAgent);
  if (!contentType.empty()) hr.headers.set("Content-Type", contentType);
  if (!tenant_.empty()) hr.headers.set("X-Tenant-ID", tenant_);
  // The caller's headers are applied after the standard ones.
  for (const auto& [name, value] : req.headers) hr.headers.set(name, value);

  if (options_.debug && options_.trace) {
    options_.trace->notice(fmt::format("→ {} {}", method, url));
    if (!tenant_.empty()) options_.trace->notice("  Tenant: " + tenant_);
  }
  // Leaves before the plain-http warning, which concerns the access token and doesn't apply to a
  // request without one.
  if (req.noAuth) return httpClient_->send(ctx, hr);
  // Needs only a trace target, not debug mode, so the warning also shows in normal runs.
  if (!warnedPlainHTTP_ && options_.trace) {
    // Sandboxes and local servers speak plain http; anywhere else the token could be read on
    // the way, so the operator hears about it.
    if (auto u = base::parseHttpURL(url);
        u && u->scheme == "http" && !base::isLoopbackHost(u->host)) {
      options_.trace->notice("⚠ Warning: sending the access token over unencrypted http to " +
                             u->host + "; use an https:// API URL (quillfen init --api-url)");
    }
    // Set after the first check whether or not it warned. All requests of a client share one base
    // URL, so a single check is enough, and retries don't repeat the warning.
    warnedPlainHTTP_ = true;
  }
  return authClient_.send(ctx, std::move(hr));
}

SendResult Client::handleResponse(base::HttpResponse answer) const {
  if (options_.debug && options_.trace) {
    options_.trace->notice(fmt::format("← {} {}", answer.status, statusText(answer.status)));
    // Bodies of 1024 bytes or more are left out of the trace to keep it readable; shorter ones are
    // shown redacted.
    if (!answer.body.empty() && answer.body.size() < 1024) {
      options_.trace->notice("  Response: " + redactSecretsText(answer.body));
    }
  }
  std::string reason = statusText(answer.status);
  // Headers and body are copied, not moved, because parseApiError still reads them from answer
  // below. The response keeps the body as received, without redaction.
  Response resp{answer.status, std::to_string(answer.status) + (reason.empty() ? "" : " " + reason),
                answer.headers, answer.body};
  // Redirect statuses that get this far also count as success.
  if (answer.status < 400) return {std::move(resp), std::nullopt};
  APIError err = parseApiError(answer, answer.body);
  return {std::move(resp), err.toError()};
}

// Works in two modes. If the body has the expected shape, message and code come from its members;
// otherwise the whole redacted body becomes the message, so {"message": 5} is shown as text
// instead of being lost.
APIError parseApiError(const base::HttpResponse& answer, const std::string& body) {
  APIError e;
  e.statusCode = answer.status;
  e.requestID = answer.headers.get("X-Request-ID");

  // The decoding succeeds only when every known member has its expected type.
  auto decoded = base::parseJSON(body);
  bool ok = decoded.has_value() && (decoded->is_object() || decoded->is_null());
  std::string fields[4];  // message, error, error_code, code
  base::Json details = base::Json::object();
  if (ok && decoded->is_object()) {
    const char* names[4] = {"message", "error", "error_code", "code"};
    for (int i = 0; i < 4 && ok; ++i) {
      auto it = decoded->find(names[i]);
      // Absent and null members are both fine and leave the field empty for the fallback below.
      if (it == decoded->end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
      } else {
        fields[i] = it->get<std::string>();
      }
    }
    if (auto it = decoded->find("details"); ok && it != decoded->end() && !it->is_null()) {
      if (it->is_object()) {
        details = *it;
      } else {
        // Details of another kind discard the strings already read too, because the body as a
        // whole no longer has the expected shape.
        ok = false;
      }
    }
  }
  if (!ok) {
    // Error bodies are shown to people: secret-bearing members are hidden even here.
    e.message = body.empty() ? statusText(answer.status) : redactSecretsText(body);
    return e;
  }
  // Each pair gives two names for the same thing, the first preferred: message before error, and
  // error_code before code. A member present but empty also falls through to the second name.
  e.message = !fields[0].empty() ? fields[0] : fields[1];
  e.errorCode = !fields[2].empty() ? fields[2] : fields[3];
  // Done before the details are stored, since both the friendly text and toJson write them out.
  redactSecrets(details);
  e.details = std::move(details);
  return e;
}

// Only a payload of the error itself selects a friendly text. An error wrapped with more context
// prints its full text instead, so that context isn't dropped.
std::string describeAPIError(const base::Error& err) {
  if (const auto* ne = ownPayload<NetworkError>(err)) return ne->userFriendlyError();
  if (const auto* ae = ownPayload<APIError>(err)) return ae->userFriendlyError();
  return "✗ Error: " + err.text();
}

void handleApiError(const base::Error& err, base::Reporter& reporter) {
  reporter.notice(describeAPIError(err));
}

// Changes target only on success. An empty body gets its own message because it would otherwise
// surface as a JSON syntax error.
base::Result<void> decodeJson(const Response& response, base::Json& target) {
  if (response.body.empty()) return base::fail("empty response body");
  auto j = base::parseJSON(response.body);
  if (!j) return base::fail(j.error(), "failed to decode response");
  target = std::move(*j);
  return {};
}

}  // namespace quillfen::api

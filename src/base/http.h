#pragma once
// HTTP(S) over libcurl. One client drives its requests from one loop thread on one multi
// handle, so a command's requests to the same server, from any thread, share one TLS
// connection as HTTP/2 streams when the server offers it (a small pool of kept-alive
// connections for an HTTP/1.1 server). TLS verification is on.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace quillfen::base {

using Params = std::vector<std::pair<std::string, std::string>>;

// "Content-Type" form of a header name.
std::string canonicalHeaderKey(std::string_view name);
// Percent-encoding of a query value (space as "+"), as URL query strings use.
std::string queryEscape(std::string_view s);
// Percent-encoding of a path segment.
std::string pathEscape(std::string_view s);
// a=1&b=2 with names in ascending order (values of one name keep their order).
std::string formEncode(Params params);

// The parts of an absolute http(s) URL that the transport's checks look at.
struct HttpURL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
};
// Accepts only an absolute http or https URL with a host and without control characters or
// blanks; `what` names the value in the error ("--api-url", "token URL").
Result<HttpURL> parseHttpURL(std::string_view url, std::string_view what = "URL");
// Whether `host` is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);
// The first byte of `value` that must never reach an HTTP header or request line (CR, LF, NUL
// and the other controls but tab), or npos.
size_t findControlChar(std::string_view value);

class Headers {
 public:
  void add(std::string_view name, std::string value);
  void set(std::string_view name, std::string value);
  // First value, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void remove(std::string_view name);
  // Canonical name, values in arrival order; names ascending.
  const std::map<std::string, std::vector<std::string>>& all() const { return h_; }

 private:
  std::map<std::string, std::vector<std::string>> h_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A failure below HTTP: the request never got an answer. `kind` is one of "connection refused",
// "no such host", "timeout", "connection reset", "EOF", "certificate", "proxy", "other".
struct NetworkError {
  std::string kind;
  std::string method;
  std::string url;
  std::string detail;
};

struct TLSConfig {
  std::string caFile;               // PEM bundle file to trust instead of the system store
  std::string caData;               // PEM bundle in memory
  std::string certFile, keyFile;    // client certificate (files)
  std::string certData, keyData;    // client certificate (PEM in memory)
  std::string serverName;           // name to verify instead of the URL's host
  bool insecureSkipVerify = false;  // only when a kubeconfig asks for it explicitly
};

// The proxies the environment names, as the platform's HTTP clients read them: HTTPS_PROXY
// for https URLs, HTTP_PROXY for http ones, NO_PROXY for hosts reached directly (a list of
// names, domain suffixes, addresses or CIDR ranges; "*" for all). Lower-case names win, as
// with curl and Go.
struct ProxyEnvironment {
  std::string httpProxy, httpsProxy, noProxy;
  static ProxyEnvironment from(const Environment& env);
  bool empty() const { return httpProxy.empty() && httpsProxy.empty(); }
};

struct HttpClientOptions {
  Duration timeout{0};  // per request; zero means none (the context may still end it)
  TLSConfig tls;
  std::string proxy;  // proxy URL for every request; when empty, `envProxy` decides
  ProxyEnvironment envProxy;
  std::string userAgent;
  // Redirects followed (zero: none, the answer is returned as it is). Never from https to
  // http, never to another scheme.
  int maxRedirects = 0;
  // Asks for a compressed answer (every encoding libcurl decodes) and hands over the decoded
  // body. Off for downloads, whose bytes are checked as they were published.
  bool compressed = false;
  // The most bytes of an answer held in memory (a whole answer from send(), the body of an
  // error answer to stream()); a longer one fails the request. Zero: no limit.
  size_t maxBodyBytes = 0;
  // How long connecting may take, and how long an answer may stall without a byte (both apart
  // from `timeout`, for transfers that may rightly take long as a whole). Zero: no limit.
  Duration connectTimeout{0};
  Duration idleTimeout{0};
};

// The limit of the answers read whole: service documents, token answers, release metadata and
// error bodies are far smaller; an endless one must not take the machine's memory.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// What every client that speaks HTTP sends its requests through: the network (HttpClient) in
// the program, an in-process server or a scripted fault in tests.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and reads the whole body.
  virtual Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) = 0;
  // Sends the request; a 2xx answer's body goes to `onData` as it arrives (false from it stops
  // the transfer, which is no error); any other answer's body is returned whole.
  virtual Result<HttpResponse> stream(const Context& ctx, const HttpRequest& req,
                                      const std::function<bool(std::string_view)>& onData) = 0;
};

// Makes the transport of a client with the given options. A run has one, and hands it to every
// client it builds.
using HttpTransportFactory =
    std::function<std::shared_ptr<HttpTransport>(const HttpClientOptions&)>;
// The network: an HttpClient per call.
std::shared_ptr<HttpTransport> networkTransport(const HttpClientOptions& options);

// Only http and https are ever spoken: no other scheme is accepted for a request or followed,
// and a request whose header carries a control character is refused before it is sent.
class HttpClient : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient() override;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;
  Result<HttpResponse> stream(const Context& ctx, const HttpRequest& req,
                              const std::function<bool(std::string_view)>& onData) override;

  const HttpClientOptions& options() const { return options_; }
  // Number of TCP connections opened so far (for tests of connection reuse).
  long connectionsOpened() const;
  // Whether an answer came over HTTP/2, so that requests side by side share one connection
  // instead of each opening its own.
  bool multiplexed() const;

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::base

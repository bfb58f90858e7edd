#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace quillfen::base {

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with characters outside the token set are left alone, as HTTP libraries do.
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return out;
    }
  }
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {
std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string queryEscape(std::string_view s) {
  return escape(s, true);
}
std::string pathEscape(std::string_view s) {
  return escape(s, false);
}

std::string formEncode(Params params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

size_t findControlChar(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted form only; anything else is a name a resolver may send anywhere.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

Result<HttpURL> parseHttpURL(std::string_view url, std::string_view what) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid {} {}: {}", what, quote(std::string(url)), why));
  };
  if (url.empty()) return fail(fmt::format("invalid {}: empty URL", what));
  if (findControlChar(url) != std::string_view::npos || url.find(' ') != std::string_view::npos) {
    return fail(fmt::format("invalid {}: the URL contains a control character or blank", what));
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("must start with http:// or https://");
  HttpURL out;
  out.scheme = toLower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return bad("unsupported scheme " + quote(out.scheme) + " (only http and https)");
  }
  // "https:///path" has no host; curl would take the path for one.
  if (url.substr(sep + 3).starts_with('/')) return bad("no host");
  CURLU* h = curl_url();
  if (!h) return fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK && host) out.host = host;
  curl_free(host);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK || out.host.empty()) return bad("no host");
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

ProxyEnvironment ProxyEnvironment::from(const Environment& env) {
  auto pick = [&](const char* lower, const char* upper) {
    std::string v = env.get(lower);
    return v.empty() ? env.get(upper) : v;
  };
  return ProxyEnvironment{pick("http_proxy", "HTTP_PROXY"), pick("https_proxy", "HTTPS_PROXY"),
                          pick("no_proxy", "NO_PROXY")};
}

void Headers::add(std::string_view name, std::string value) {
  h_[canonicalHeaderKey(name)].push_back(std::move(value));
}
void Headers::set(std::string_view name, std::string value) {
  h_[canonicalHeaderKey(name)] = {std::move(value)};
}
std::string Headers::get(std::string_view name) const {
  auto it = h_.find(canonicalHeaderKey(name));
  return it == h_.end() || it->second.empty() ? "" : it->second.front();
}
bool Headers::has(std::string_view name) const {
  return h_.count(canonicalHeaderKey(name)) > 0;
}
void Headers::remove(std::string_view name) {
  h_.erase(canonicalHeaderKey(name));
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 4 MiB, 512 KiB, 100 bytes.
std::string byteSize(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
  const std::function<bool(std::string_view)>* onData;
  size_t maxBody = 0;
  bool stoppedByReader = false;
  bool tooLarge = false;
};

size_t writeCb(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (t->onData && t->resp->status >= 200 && t->resp->status < 300) {
    if (!(*t->onData)(std::string_view(ptr, len))) {
      t->stoppedByReader = true;
      return 0;
    }
    return len;
  }
  if (t->maxBody > 0 && t->resp->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(ptr, len);
  return len;
}

size_t headerCb(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or 100-continue) starts afresh.
    t->resp->headers = Headers();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->resp->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string value(line.substr(colon + 1));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    size_t b = value.find_first_not_of(' ');
    t->resp->headers.add(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b));
  }
  return size * n;
}

int progressCb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->done() ? 1 : 0;
}

std::string methodWord(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out = toLower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

// One multi handle per client, driven by one loop thread started on the first request. Every
// request becomes an easy handle on it, so requests from many threads share the multi's
// connections: over HTTP/2 they are streams of one TLS connection, over HTTP/1.1 each request
// in flight holds a connection of the multi's pool and idle ones are kept alive for the next.
struct HttpClient::Impl {
  struct Job {
    CURL* easy = nullptr;
    const Context* ctx = nullptr;
    CURLcode rc = CURLE_OK;
    long osErrno = 0;
    long newConnections = 0;  // 0: the transfer went over a connection opened before
    bool done = false;
    // Its own, so a finished transfer wakes only the thread waiting on it: a hundred requests
    // side by side sharing one would wake every waiter at every answer.
    std::condition_variable finished;
  };

  std::mutex mu;
  std::condition_variable work;  // work arrived for the loop, or the client is going away
  CURLM* multi = nullptr;
  std::thread loop;
  std::atomic<std::thread::id> loopID{};
  std::vector<Job*> queued;
  bool stopping = false;
  std::atomic<long> connects{0};
  std::atomic<bool> http2{false};

  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    if (loop.joinable()) {
      work.notify_one();
      curl_multi_wakeup(multi);
      loop.join();
    }
    if (multi) curl_multi_cleanup(multi);
  }

  // Runs the job on the loop thread and waits for it to end.
  CURLcode run(Job& job) {
    if (std::this_thread::get_id() == loopID) {
      // A callback of another transfer asked for a request: the loop cannot wait on itself.
      job.rc = curl_easy_perform(job.easy);
      finishInfo(job);
      return job.rc;
    }
    std::unique_lock lk(mu);
    if (!multi) {
      multi = curl_multi_init();
      if (!multi) return CURLE_OUT_OF_MEMORY;
      curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      // Idle HTTP/1.1 connections stay for the next burst; curl's own cache size follows the
      // handles in flight and would close them between bursts.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 32L);
      // A server that speaks only HTTP/1.1 gets a small pool however many requests are in
      // flight: the rest wait for a connection rather than open another.
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxInFlight));
      loop = std::thread([this] { drive(); });
    }
    queued.push_back(&job);
    work.notify_one();
    curl_multi_wakeup(multi);
    job.finished.wait(lk, [&] { return job.done; });
    return job.rc;
  }

  void finishInfo(Job& job) {
    long n = 0;
    curl_easy_getinfo(job.easy, CURLINFO_NUM_CONNECTS, &n);
    connects += n;
    job.newConnections = n;
    long version = 0;
    curl_easy_getinfo(job.easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) http2 = true;
    curl_easy_getinfo(job.easy, CURLINFO_OS_ERRNO, &job.osErrno);
  }

  void drive() {
    loopID = std::this_thread::get_id();
    std::vector<Job*> active;
    bool oneConnection = false;
    auto finish = [&](Job* job, CURLcode rc) {
      curl_multi_remove_handle(multi, job->easy);
      finishInfo(*job);
      std::lock_guard lk(mu);
      job->rc = rc;
      job->done = true;
      // Under the lock: the waiter cannot return and destroy the job before this call is over.
      job->finished.notify_one();
    };
    while (true) {
      std::vector<Job*> incoming;
      {
        std::unique_lock lk(mu);
        // Nothing in flight: sleep until there is, rather than polling an empty multi.
        work.wait(lk, [&] { return stopping || !queued.empty() || !active.empty(); });
        if (stopping) break;
        incoming.swap(queued);
      }
      for (Job* job : incoming) {
        curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
        if (curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
          std::lock_guard lk(mu);
          job->rc = CURLE_FAILED_INIT;
          job->done = true;
          job->finished.notify_one();
          continue;
        }
        active.push_back(job);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
        finish(job, msg->data.result);
        std::erase(active, job);
      }
      if (http2 && !oneConnection) {
        // A server that multiplexes gets every request on the one connection: beyond the
        // streams it allows at once (the Kubernetes API server allows 100), requests wait for a
        // stream rather than open a second connection.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        oneConnection = true;
      }
      // A cancelled run ends its transfers now, not at curl's next progress call.
      std::erase_if(active, [&](Job* job) {
        if (!job->ctx->done()) return false;
        finish(job, CURLE_ABORTED_BY_CALLBACK);
        return true;
      });
      if (!active.empty()) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // Only reached when the client goes away; whoever waits on a transfer is gone by then.
    for (Job* job : active) finish(job, CURLE_ABORTED_BY_CALLBACK);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  globalInit();
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

long HttpClient::connectionsOpened() const {
  return impl_->connects.load();
}

bool HttpClient::multiplexed() const {
  return impl_->http2.load();
}

namespace {

// Checked here, whatever the caller validated: a value from the environment or an old
// configuration file must not be able to add headers or pick another protocol.
Result<void> checkRequest(const HttpRequest& req, const std::string& method) {
  if (auto u = parseHttpURL(req.url); !u) return fail(u.error());
  if (findControlChar(method) != std::string::npos || method.find(' ') != std::string::npos) {
    return fail("http: invalid method " + quote(method));
  }
  for (const auto& [name, values] : req.headers.all()) {
    if (name.empty() || findControlChar(name) != std::string::npos ||
        name.find_first_of(" :") != std::string::npos) {
      return fail("http: invalid header field name " + quote(name));
    }
    for (const auto& v : values) {
      // The value is not quoted: it may be a credential.
      if (findControlChar(v) != std::string::npos) {
        return fail("http: invalid header field value for " + quote(name) +
                    ": it contains a control character (CR, LF or NUL)");
      }
    }
  }
  return {};
}

bool isHttps(const std::string& url) {
  return toLower(url.substr(0, 6)) == "https:";
}

// The URL the transfer addresses (another host name when the certificate is verified against
// one) and the connection routes that go with it. `url` keeps pointing into the returned
// string's owner, so the caller holds both for the transfer's life.
struct TransferTarget {
  std::string url;
  curl_slist* connectTo = nullptr;
};

TransferTarget transferTarget(const std::string& requestURL, const TLSConfig& tls) {
  TransferTarget target{.url = requestURL};
  if (tls.serverName.empty()) return target;
  // Verify the certificate against another name: address the server by that name and route
  // the connection to the real host.
  const std::string& url = requestURL;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return target;
  auto hostStart = schemeEnd + 3;
  auto hostEnd = url.find_first_of(":/?", hostStart);
  if (url[hostStart] == '[') hostEnd = url.find(']', hostStart) + 1;
  std::string host = url.substr(hostStart, hostEnd - hostStart);
  target.url = url.substr(0, hostStart) + tls.serverName +
               (hostEnd == std::string::npos ? "" : url.substr(hostEnd));
  std::string mapping = tls.serverName + "::" + host + ":";
  target.connectTo = curl_slist_append(target.connectTo, mapping.c_str());
  return target;
}

void setTLS(CURL* c, const TLSConfig& tls) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.insecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.insecureSkipVerify ? 0L : 2L);
  if (!tls.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.caFile.c_str());
  if (!tls.caData.empty()) {
    curl_blob blob{const_cast<char*>(tls.caData.data()), tls.caData.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.certFile.c_str());
  if (!tls.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.keyFile.c_str());
  if (!tls.certData.empty()) {
    curl_blob blob{const_cast<char*>(tls.certData.data()), tls.certData.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.keyData.empty()) {
    curl_blob blob{const_cast<char*>(tls.keyData.data()), tls.keyData.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// The environment is never read here: a proxy comes from the options (a kubeconfig's
// proxy-url, or the run's environment as the caller passed it).
void setProxy(CURL* c, const HttpClientOptions& options, const std::string& requestURL,
              const std::string& url) {
  std::string proxy = options.proxy;
  // As Go's clients do, loopback is always reached directly.
  if (proxy.empty() && !isLoopbackHost(parseHttpURL(requestURL)->host)) {
    const auto& env = options.envProxy;
    proxy = isHttps(url) ? env.httpsProxy : env.httpProxy;
    if (!proxy.empty() && !env.noProxy.empty()) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, env.noProxy.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
}

void setConnection(CURL* c, const HttpClientOptions& options, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Requests that start together wait for the first TLS connection and share it when ALPN
  // says HTTP/2, instead of each opening its own. Cleartext is HTTP/1.1 here, which only a
  // first answer would reveal: no waiting there.
  if (isHttps(url)) curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
  if (options.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
    // A download that started on https stays on https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
  }
  if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (options.compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
}

// The method and body, and the header list (which the caller frees after the transfer).
curl_slist* setMessage(CURL* c, const HttpRequest& req, const std::string& method) {
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, values] : req.headers.all()) {
    for (const auto& v : values) headers = curl_slist_append(headers, (name + ": " + v).c_str());
  }
  // curl adds these on its own unless told not to; callers set what they need.
  if (!req.headers.has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!req.headers.has("Content-Type") && method != "GET" && method != "HEAD") {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  return headers;
}

// The tighter of the client's limit and the context's deadline; true when the context's is.
bool setTimeouts(CURL* c, const HttpClientOptions& options, const Context& ctx) {
  bool ctxLimits = false;
  std::optional<Duration> limit;
  if (options.timeout.count() > 0) limit = options.timeout;
  if (auto left = ctx.remaining()) {
    if (!limit || *left < *limit) {
      limit = *left;
      ctxLimits = true;
    }
  }
  if (limit) {
    long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
  }
  if (options.connectTimeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(static_cast<long>(ms.count()), 1L));
  }
  if (options.idleTimeout.count() > 0) {
    // Less than a byte a second for that long, waiting for the answer included.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(static_cast<long>(secs.count()), 1L));
  }
  return ctxLimits;
}

void setCallbacks(CURL* c, Transfer& t) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
}

// A request that got no answer, as the error callers classify: its kind, and a deadline or
// cancellation cause when the command's context cut it short.
Error networkError(const Context& ctx, bool ctxLimits, const std::string& method,
                   const std::string& url, std::string kind, std::string detail) {
  std::string msg = fmt::format("{} {}: {}", methodWord(method), quote(url), detail);
  Error e(msg, NetworkError{kind, method, url, detail});
  // A request cut short by the command's deadline is also a deadline error to callers.
  if (kind == "timeout" && (ctx.done() || ctxLimits)) {
    if (ctx.err().is<Canceled>()) {
      e.setCause(Error("", Canceled{}));
    } else {
      e.setCause(Error("", DeadlineExceeded{}));
    }
  }
  return e;
}

// Whether the peer reset the connection: while it was read or written, or so early that the
// socket had no peer any more when the handshake began.
bool cutByPeer(long osErrno, const std::string& detail) {
  return osErrno == ECONNRESET || osErrno == ENOTCONN ||
         detail.find("reset") != std::string::npos ||
         detail.find("not connected") != std::string::npos;
}

// Whether a failed transfer, answered with nothing, may go again: when the server cannot have
// handled the request (no connection, a handshake cut off, a kept-alive connection the server
// had closed) or, for one that broke on a new connection and may have reached it, when sending
// it twice does no harm (GET, HEAD). A server that takes a request and closes without a word
// is not asked again here: the caller's own retries decide.
bool mayResend(CURLcode rc, long osErrno, const std::string& detail, bool reusedConnection,
               const std::string& method) {
  bool idempotent = method == "GET" || method == "HEAD";
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_SSL_CONNECT_ERROR:
      return cutByPeer(osErrno, detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return reusedConnection || idempotent;
    case CURLE_GOT_NOTHING:
      return reusedConnection;
    default:
      return false;
  }
}

// What a failed transfer's code and the system's error number say happened.
std::pair<std::string, std::string> classifyFailure(CURLcode rc, long osErrno,
                                                    const std::string& detail, bool ctxEnded,
                                                    const Context& ctx) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {"no such host", "dial tcp: lookup: no such host (" + detail + ")"};
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED || detail.find("refused") != std::string::npos) {
        return {"connection refused", "dial tcp: connect: connection refused"};
      }
      if (osErrno == ECONNRESET) return {"connection reset", "dial tcp: connection reset by peer"};
      return {"other", "dial tcp: " + detail};
    case CURLE_OPERATION_TIMEDOUT:
      if (ctxEnded) return {"timeout", "context deadline exceeded"};
      return {"timeout", "timeout awaiting response (" + detail + ")"};
    case CURLE_ABORTED_BY_CALLBACK:
      return {"timeout", ctx.err().text()};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      return {"certificate", "tls: failed to verify certificate: " + detail};
    case CURLE_SSL_CONNECT_ERROR:
      // A failed handshake is a certificate's fault only when it says so: a peer that resets
      // or closes the connection during it is a network failure.
      if (cutByPeer(osErrno, detail)) {
        return {"connection reset", "tls: handshake: read: connection reset by peer"};
      }
      if (detail.find("certificate") != std::string::npos) {
        return {"certificate", "tls: failed to verify certificate: " + detail};
      }
      if (detail.find("EOF") != std::string::npos || detail.find("eof") != std::string::npos) {
        return {"EOF", "tls: handshake: EOF (" + detail + ")"};
      }
      return {"other", "tls: handshake failure: " + detail};
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {"EOF", "EOF"};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == ECONNRESET || detail.find("reset") != std::string::npos) {
        return {"connection reset", "read: connection reset by peer"};
      }
      return {"EOF", "unexpected EOF (" + detail + ")"};
    default:
      return {"other", detail};
  }
}

}  // namespace

std::shared_ptr<HttpTransport> networkTransport(const HttpClientOptions& options) {
  return std::make_shared<HttpClient>(options);
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) {
  return stream(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<bool(std::string_view)>& onData) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* c = easy.get();
  if (!c) return fail("http: could not create a transfer handle");
  std::string method = req.method.empty() ? "GET" : toUpper(req.method);
  if (auto ok = checkRequest(req, method); !ok) return fail(ok.error());
  if (ctx.done())
    return fail(networkError(ctx, false, method, req.url, "timeout", ctx.err().text()));

  HttpResponse resp;
  Transfer t{&ctx, &resp, onData ? &onData : nullptr, options_.maxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  TransferTarget target = transferTarget(req.url, options_.tls);
  if (target.connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, target.connectTo);
  setConnection(c, options_, target.url);
  setTLS(c, options_.tls);
  setProxy(c, options_, req.url, target.url);
  curl_slist* headers = setMessage(c, req, method);
  bool ctxLimits = setTimeouts(c, options_, ctx);
  setCallbacks(c, t);

  Impl::Job job{.easy = c, .ctx = &ctx};
  CURLcode rc = impl_->run(job);
  // A server going away (an HTTP/2 GOAWAY, which the Kubernetes API server sends at random to
  // spread its clients over its replicas) handles none of the streams above the last one it
  // names. libcurl 7.88 fails a request it was still sending then with a framing error, before
  // any answer: such a request was never handled, and goes again on a new connection, as Go's
  // HTTP/2 client does.
  for (int resent = 0; rc == CURLE_HTTP2 && resp.status == 0 && resent < 3 && !ctx.done();
       ++resent) {
    job.done = false;
    errbuf[0] = '\0';
    resp = HttpResponse{};
    rc = impl_->run(job);
  }
  // Once: a server that is down or resets every connection is not asked again and again.
  if (rc != CURLE_OK && resp.status == 0 && resp.body.empty() && !ctx.done() &&
      mayResend(rc, job.osErrno, errbuf[0] ? errbuf : curl_easy_strerror(rc),
                job.newConnections == 0, method)) {
    job.done = false;
    errbuf[0] = '\0';
    resp = HttpResponse{};
    rc = impl_->run(job);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(target.connectTo);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedByReader)) return resp;
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
    // Not a network failure: asking again would get the same answer.
    return fail(fmt::format("{} {}: the answer is larger than {}, more than this client reads",
                            methodWord(method), quote(req.url), byteSize(options_.maxBodyBytes)));
  }
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  auto [kind, text] = classifyFailure(rc, job.osErrno, detail, ctxLimits || ctx.done(), ctx);
  return fail(networkError(ctx, ctxLimits, method, req.url, std::move(kind), std::move(text)));
}

}  // namespace quillfen::base

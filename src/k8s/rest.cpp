/*
 * Sends Kubernetes API requests and turns the answers into JSON trees, text, or errors carrying a
 * StatusError. The verbs build a path and query, and their requests end in perform, which adds
 * credentials, picks the transport or the shared HTTP client, resends throttled requests and maps
 * every non-2xx status to an error. Most verbs then pass the answer through decode, while logs and
 * watches take the body as text or in pieces. Credentials, the HTTP client and the kept lists are
 * shared between threads, each group under its own mutex, and no method here holds two of them at
 * once. A client comes from fromConfig, which resolves the TLS files before any request can be
 * made.
 */
#include "k8s/rest.h"

#include <algorithm>
#include <random>

#include "base/base64.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/parallel.h"

namespace quillfen::k8s {

using base::Context;
using base::Error;
using base::fail;
using base::HttpRequest;
using base::HttpResponse;
using base::Json;
using base::Result;

// ---------------------------------------------------------------------------------------------
// Errors

const StatusError* statusOf(const Error& err) {
  // Null when the error carries no StatusError, as with a network failure, so callers must check
  // before reading the code or reason.
  return err.as<StatusError>();
}

namespace {
// A reason, when there is one, decides alone, and the code is consulted only without it. This
// keeps the two meanings of 409 apart: an error with code 409 and reason "AlreadyExists" is not a
// conflict, although isConflict passes 409 as its fallback.
bool hasReason(const Error& err, std::string_view reason, int code) {
  const StatusError* s = statusOf(err);
  if (!s) return false;
  if (!s->reason.empty()) return s->reason == reason;
  return s->code == code;
}
}  // namespace

bool isNotFound(const Error& err) {
  return hasReason(err, "NotFound", 404);
}
bool isForbidden(const Error& err) {
  return hasReason(err, "Forbidden", 403);
}
bool isAlreadyExists(const Error& err) {
  // The -1 stands for no HTTP status, so only the reason can say that an object already exists. A
  // 409 without a reason counts as a conflict instead.
  return hasReason(err, "AlreadyExists", -1);
}
bool isConflict(const Error& err) {
  return hasReason(err, "Conflict", 409);
}
bool isInvalid(const Error& err) {
  return hasReason(err, "Invalid", 422);
}
bool isUnauthorized(const Error& err) {
  return hasReason(err, "Unauthorized", 401);
}

// The server's Status when it sent one, otherwise the words the Kubernetes client libraries
// use for a bare status code.
Error statusError(const HttpResponse& resp, const std::string& method, const std::string& path) {
  StatusError s;
  // The HTTP status is the starting value; an integer code in a Status body replaces it below.
  s.code = resp.status;
  auto body = base::parseJSON(resp.body);
  // Only members of the expected type count: a proxy or a broken server may send anything.
  auto text = [&](const char* key) -> std::string {
    // This dereferences body, so it may be called only once the parse is known to have succeeded;
    // the condition below tests that first.
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (body && body->is_object() && text("kind") == "Status") {
    s.message = text("message");
    s.reason = text("reason");
    if (auto c = body->find("code"); c != body->end() && c->is_number_integer()) {
      s.code = c->get<int>();
    }
    if (auto d = body->find("details"); d != body->end()) s.details = *d;
  }
  // Reached when the body was no Status, or was one without a message. The switch goes by the HTTP
  // status rather than s.code, and its named cases overwrite a reason the body may have given. The
  // default case leaves the reason as it was.
  if (s.message.empty()) {
    std::string serverText = base::trimSpace(resp.body);
    // Bounds what a long HTML page from a proxy adds to the error: a 5000-byte body becomes its
    // first 200 bytes and "...", 203 in all.
    if (serverText.size() > 200) serverText = serverText.substr(0, 200) + "...";
    switch (resp.status) {
      case 400:
        s.reason = "BadRequest";
        s.message = "the server rejected our request for an unknown reason";
        break;
      case 401:
        s.reason = "Unauthorized";
        s.message = "the server has asked for the client to provide credentials";
        break;
      case 403:
        s.reason = "Forbidden";
        s.message = serverText.empty() ? "forbidden" : serverText;
        break;
      case 404:
        s.reason = "NotFound";
        s.message = "the server could not find the requested resource";
        break;
      case 405:
        s.reason = "MethodNotAllowed";
        s.message = "the server does not allow this method on the requested resource";
        break;
      case 409:
        s.reason = "Conflict";
        s.message = "the server reported a conflict";
        break;
      case 422:
        s.reason = "Invalid";
        s.message = "the server rejected our request due to an error in our request";
        break;
      case 429:
        s.reason = "TooManyRequests";
        s.message = "the server has received too many requests and has asked us to try again later";
        break;
      case 500:
        s.reason = "InternalError";
        s.message = "an error on the server (" + base::quote(serverText) +
                    ") has prevented the request from succeeding";
        break;
      case 503:
        s.reason = "ServiceUnavailable";
        s.message = "the server is currently unable to handle the request";
        break;
      case 504:
        s.reason = "Timeout";
        s.message =
            "the server was unable to return a response in the time allotted, but may still be "
            "processing the request";
        break;
      default:
        s.message = "the server responded with the status code " + std::to_string(resp.status) +
                    " but did not return more information";
    }
    // The 403 and 500 texts go without the request. For the others it is appended, so a bare 404
    // to a GET ends in "(get /api/v1/nodes)", for example.
    if (resp.status != 403 && resp.status != 500) {
      s.message += " (" + base::toLower(method) + " " + path + ")";
    }
  }
  // The text is copied out first because s itself is moved into the error, and both arguments
  // belong to one call.
  std::string message = s.message;
  return Error(std::move(message), std::move(s));
}

namespace {

// Passes a failed request on unchanged, so isNotFound and its siblings still work on what a verb
// returns. A 2xx answer whose body is not JSON becomes an error too.
Result<Json> decode(const Result<HttpResponse>& resp) {
  if (!resp) return fail(resp.error());
  auto j = base::parseJSON(resp->body);
  if (!j) return fail(j.error(), "decoding the API server's answer");
  return std::move(*j);
}

// Returns "" at the first level that is absent or of another type, so an odd object never throws
// here.
std::string objectName(const Json& obj) {
  if (!obj.is_object()) return "";
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : "";
}

// Gives "" rather than a lone "?" when no option is set, so callers can append the result to any
// path. Dry run together with field manager "x" gives "?dryRun=All&fieldManager=x".
std::string writeQuery(const WriteOptions& o) {
  base::Params p;
  if (o.dryRun) p.emplace_back("dryRun", "All");
  if (!o.fieldManager.empty()) p.emplace_back("fieldManager", o.fieldManager);
  return p.empty() ? "" : "?" + base::formEncode(p);
}

// Looks for the opening marker only. It catches a wrong or empty file early; whether the
// certificate itself parses is not checked here.
bool hasPEMCertificate(const std::string& s) {
  return s.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::string userAgent() {
  return "quillfen (linux/amd64) kubernetes";
}

// Service-account tokens are re-issued while a pod runs; reading them again after a minute
// follows a rotation without reading the file on every request.
constexpr auto kTokenFileReread = std::chrono::minutes(1);

}  // namespace

// The order of the parameters is fixed, and an empty result means a plain list of everything. list
// relies on that emptiness to decide whether an answer may be kept.
std::string listQuery(const ListOptions& o) {
  base::Params p;
  if (!o.labelSelector.empty()) p.emplace_back("labelSelector", o.labelSelector);
  if (!o.fieldSelector.empty()) p.emplace_back("fieldSelector", o.fieldSelector);
  if (o.limit > 0) p.emplace_back("limit", std::to_string(o.limit));
  if (!o.continueToken.empty()) p.emplace_back("continue", o.continueToken);
  return p.empty() ? "" : "?" + base::formEncode(p);
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {
// One path segment: "." and ".." are escaped as well, so that no name can act as a dot segment
// that a client or proxy would resolve into another path.
std::string segment(const std::string& s) {
  if (s == "." || s == "..") {
    std::string out;
    // One escape per dot: "." becomes "%2E" and ".." becomes "%2E%2E".
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return base::pathEscape(s);
}
}  // namespace

std::string RestClient::resourcePath(const GroupVersionResource& r, const std::string& ns,
                                     const std::string& name, const std::string& sub) {
  // The core group has an empty name and lives under /api, named groups under /apis. Group "apps",
  // version "v1", namespace "web", resource "deployments", name "api" and sub "status" give
  // /apis/apps/v1/namespaces/web/deployments/api/status. Only namespace and name are escaped; the
  // group, version, resource and sub go in as given, so they must already be fit for a path.
  std::string p = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (!ns.empty()) p += "/namespaces/" + segment(ns);
  p += "/" + r.resource;
  if (!name.empty()) p += "/" + segment(name);
  if (!sub.empty()) p += "/" + sub;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Connection

RestClient::RestClient(RestConfig config) : config_(std::move(config)) {}
RestClient::~RestClient() = default;

Result<std::shared_ptr<RestClient>> RestClient::fromConfig(RestConfig config,
                                                           std::shared_ptr<Transport> transport) {
  // Files are read once, here, so that the transport holds PEM in memory and a missing file
  // shows up before the first request.
  base::TLSConfig tls = config.tls;
  if (!tls.caFile.empty()) {
    auto ca = base::readFile(tls.caFile);
    if (!ca) return fail(ca.error());
    if (!hasPEMCertificate(*ca)) {
      return fail("unable to load root certificates: unable to parse bytes as PEM block");
    }
    // CA file and inline CA data are both kept, joined by a newline so that the END line of one
    // cannot run into the BEGIN line of the other. The client certificate and key below differ:
    // there a file replaces the inline data.
    tls.caData = *ca + (tls.caData.empty() ? "" : "\n" + tls.caData);
    // Clearing the file name leaves the PEM in memory as the single source for the HTTP client.
    tls.caFile.clear();
  } else if (!tls.caData.empty() && !hasPEMCertificate(tls.caData)) {
    return fail("unable to load root certificates: unable to parse bytes as PEM block");
  }
  if (!tls.certFile.empty()) {
    auto c = base::readFile(tls.certFile);
    if (!c) return fail(c.error());
    tls.certData = *c;
    tls.certFile.clear();
  }
  if (!tls.keyFile.empty()) {
    auto k = base::readFile(tls.keyFile);
    if (!k) return fail(k.error());
    tls.keyData = *k;
    tls.keyFile.clear();
  }
  // The constructor is private, which rules out make_shared. The configuration moves in with its
  // file names intact, since only the copy in tls was changed.
  std::shared_ptr<RestClient> c(new RestClient(std::move(config)));
  c->resolvedTLS_ = std::move(tls);
  c->transport_ = std::move(transport);
  return c;
}

long RestClient::connectionsOpened() const {
  std::lock_guard lk(poolMu_);
  // The lock keeps the two numbers consistent: perform adds the old client's count to the retired
  // one and replaces the client in one locked step, so no connection is counted twice or dropped
  // between them.
  return retiredConnections_ + (http_ ? http_->connectionsOpened() : 0);
}

long RestClient::requestsSent() const {
  return requests_.load();
}

size_t RestClient::parallelRequests() const {
  if (transport_) return base::kMaxStreams;
  std::lock_guard lk(poolMu_);
  // Before the first request there is no HTTP client and so no known protocol, which gives the
  // small limit. The answer can grow during a run, so ask again rather than keep it.
  return http_ && http_->multiplexed() ? base::kMaxStreams : base::kMaxInFlight;
}

base::HttpClientOptions RestClient::httpOptions(const Auth& auth) const {
  base::HttpClientOptions o;
  o.tls = resolvedTLS_;
  // The plugin's certificate and key replace the configured pair together, as a key fits only its
  // own certificate.
  if (!auth.certData.empty()) {
    o.tls.certData = auth.certData;
    o.tls.keyData = auth.keyData;
  }
  // As kubectl: the kubeconfig's proxy-url, else the environment's proxies.
  o.proxy = config_.proxyURL;
  if (o.proxy.empty()) o.envProxy = base::ProxyEnvironment::from(config_.env);
  o.userAgent = userAgent();
  // As kubectl: the API server gzips an answer over 128 KiB for a client that asks, and a large
  // namespace's lists then cross a distant cluster's link at a small part of their size.
  o.compressed = true;
  return o;
}

// Picks the credentials for one request, in this order: the exec plugin, the token file, the
// configured token, then basic authentication. The mutex is held while the plugin runs, so threads
// that arrive together wait for one run and share its result instead of each starting their own.
Result<RestClient::Auth> RestClient::credentials(const Context& ctx) {
  std::lock_guard lk(credMu_);
  Auth a;
  if (config_.exec) {
    auto nowT = base::now();
    if (!execCred_ || execCred_->expired(nowT)) {
      // Dropped before the plugin runs, so that a failed run leaves no expired credential behind
      // and the next request tries again.
      execCred_.reset();
      auto cred = runExecPlugin(ctx, *config_.exec, config_);
      if (!cred) return fail(cred.error(), "getting credentials");
      execCred_ = std::move(*cred);
    }
    if (!execCred_->token.empty()) a.header = "Bearer " + execCred_->token;
    a.certData = execCred_->clientCertificateData;
    a.keyData = execCred_->clientKeyData;
    // A plugin that gave neither token nor certificate does not end the search: the configured
    // credentials below are used.
    if (!a.header.empty() || !a.certData.empty()) return a;
  }
  std::string token = config_.bearerToken;
  if (!config_.bearerTokenFile.empty()) {
    auto now = std::chrono::steady_clock::now();
    // Steady time is used so that a change of the wall clock cannot stretch or shorten the minute.
    if (fileToken_.empty() || now - fileTokenRead_ > kTokenFileReread) {
      // A failed read is not an error: the last good token stays in use, or the configured one if
      // none was ever read. The read time is left alone then, so the next request tries the file
      // again.
      if (auto t = base::readFile(config_.bearerTokenFile)) {
        fileToken_ = base::trimSpace(*t);
        fileTokenRead_ = now;
      }
    }
    if (!fileToken_.empty()) token = fileToken_;
  }
  if (!token.empty()) {
    a.header = "Bearer " + token;
  } else if (!config_.username.empty() || !config_.password.empty()) {
    a.header = "Basic " + base::base64Encode(config_.username + ":" + config_.password);
  }
  return a;
}

namespace {

// Times a request turned away by a server shedding load is sent again, as client-go does.
constexpr int kThrottledRetries = 10;

// A server shedding load (API Priority and Fairness, the in-flight limit) turns a request away
// with 429 and Retry-After before handling it, so sending it again is safe for every verb. The
// wait is what it asked (1 to 10 s) plus up to as much again at random: requests turned away
// together, as a burst of access reviews is, must not all come back together.
std::optional<base::Duration> throttledWait(const HttpResponse& resp) {
  // No value means the answer is final and must not be retried. That covers every status but 429,
  // and a 429 whose Retry-After is absent or not plain digits, such as the HTTP date form.
  if (resp.status != 429) return std::nullopt;
  std::string after = base::trimSpace(resp.headers.get("Retry-After"));
  // At most six digits reach stol, so it can neither throw nor overflow; the largest, 999999, is
  // clamped to 10 below.
  if (after.empty() || after.size() > 6 ||
      !std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "3" gives 3 s plus 0 to 3000 ms, so a wait of 3 to 6 s. "0" is raised to 1 s, and the longest
  // wait is 20 s.
  auto seconds = std::chrono::seconds(std::clamp(std::stol(after), 1L, 10L));
  // One generator per thread needs no lock, and each is seeded on its own so that threads do not
  // draw the same waits.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long> extra(0, std::chrono::milliseconds(seconds).count());
  return std::chrono::duration_cast<base::Duration>(seconds +
                                                    std::chrono::milliseconds(extra(rng)));
}

}  // namespace

void RestClient::invalidateExecCredential() {
  std::lock_guard lk(credMu_);
  execCred_.reset();
}

// The one way out for every request. A null onData has the body gathered in the response;
// otherwise the pieces go to the callback. Credentials are fetched once, so all retries of a call
// carry the same ones.
Result<HttpResponse> RestClient::perform(const Context& ctx, HttpRequest req,
                                         const std::function<bool(std::string_view)>* onData) {
  auto auth = credentials(ctx);
  if (!auth) return fail(auth.error());
  if (!auth->header.empty()) req.headers.set("Authorization", auth->header);
  if (!req.headers.has("Accept")) req.headers.set("Accept", "application/json, */*");
  // Kept without the host, because error texts show only the path.
  std::string path = req.url;
  req.url = config_.host + req.url;

  // A copy of the shared pointer taken under the lock. The request then runs without the lock, so
  // others can run beside it, and this client stays alive even if another thread replaces http_
  // meanwhile.
  std::shared_ptr<base::HttpClient> http;
  if (!transport_) {
    std::lock_guard lk(poolMu_);
    // Only a changed certificate needs a new client, since it is part of the TLS handshake. A new
    // bearer token travels in a header and goes over the existing connection.
    if (!http_ || poolCert_ != auth->certData) {
      // A new client certificate from the credential plugin: a new connection. Requests in
      // flight on the old one finish on it.
      if (http_) retiredConnections_ += http_->connectionsOpened();
      http_ = std::make_shared<base::HttpClient>(httpOptions(*auth));
      poolCert_ = auth->certData;
    }
    http = http_;
  }
  Result<HttpResponse> resp;
  for (int retries = 0;; ++retries) {
    // Counted before sending and inside the loop, so failed attempts and retries count as well.
    ++requests_;
    if (transport_) {
      resp = onData ? transport_->stream(ctx, req, *onData) : transport_->send(ctx, req);
    } else {
      resp = onData ? http->stream(ctx, req, *onData) : http->send(ctx, req);
    }
    // A failure below HTTP is not retried. The test on retries comes before the wait, so the last
    // refusal is reported at once: at most 11 sends, the first and ten more.
    if (!resp || retries == kThrottledRetries) break;
    // An answer turned away streamed nothing: its body is the error's.
    auto wait = throttledWait(*resp);
    if (!wait) break;
    // Ctrl-C or the deadline during the wait ends the request as it ends one in flight.
    if (!ctx.sleep(*wait)) return fail(ctx.err(), statusError(*resp, req.method, path).text());
  }
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    // A refused exec credential is fetched again for the next request.
    if (resp->status == 401 && config_.exec) invalidateExecCredential();
    return fail(statusError(*resp, req.method, path));
  }
  return resp;
}

Result<HttpResponse> RestClient::send(const Context& ctx, const std::string& method,
                                      const std::string& path, const std::string& body,
                                      const std::string& contentType) {
  HttpRequest req;
  req.method = method;
  req.url = path;
  req.body = body;
  // Writing verbs are given a type even with an empty body. A PATCH caller should name its patch
  // format, as the default is plain JSON.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.headers.set("Content-Type", contentType.empty() ? "application/json" : contentType);
  }
  return perform(ctx, std::move(req), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Verbs

Result<Json> RestClient::get(const Context& ctx, const GroupVersionResource& r,
                             const std::string& ns, const std::string& name) {
  return decode(send(ctx, "GET", resourcePath(r, ns, name)));
}

Result<Json> RestClient::list(const Context& ctx, const GroupVersionResource& r,
                              const std::string& ns, const ListOptions& opts) {
  std::string path = resourcePath(r, ns) + listQuery(opts);
  // The nodes and the storage classes are read by several steps of one command and never
  // changed by it: the first whole answer serves the rest of the run.
  auto is = [&](const GroupVersionResource& k) {
    return r.group == k.group && r.resource == k.resource;
  };
  // Any selector, limit or token makes the query non-empty and bypasses the store. listPages
  // always sets a limit, so paged reads of nodes are never served from here or kept.
  bool kept =
      ns.empty() && listQuery(opts).empty() && (is(gvr::kNodes) || is(gvr::kStorageClasses));
  if (kept) {
    std::lock_guard lk(keptMu_);
    // Returned as a copy, so a caller may change or take apart its list without touching the kept
    // one.
    if (auto it = kept_.find(path); it != kept_.end()) return it->second;
  }
  auto list = decode(send(ctx, "GET", path));
  // Failures are not kept, so a later call asks again. The lock is not held during the request:
  // two threads may both fetch the list, and emplace then keeps the first one stored. A kept list
  // is never refreshed while the client lives.
  if (kept && list) {
    std::lock_guard lk(keptMu_);
    kept_.emplace(path, *list);
  }
  return list;
}

Result<void> RestClient::listPages(const Context& ctx, const GroupVersionResource& r,
                                   const std::string& ns, ListOptions opts,
                                   const std::function<void(Json& page)>& onPage) {
  if (opts.limit <= 0) opts.limit = kListPageSize;
  // Paging starts from the beginning, whatever token the caller's options held.
  opts.continueToken.clear();
  while (true) {
    auto page = list(ctx, r, ns, opts);
    if (!page) return fail(page.error());
    // The token is read before onPage runs, because the callback may move the page away, as
    // listAll does.
    std::string next;
    if (auto m = page->find("metadata"); m != page->end() && m->is_object()) {
      if (auto c = m->find("continue"); c != m->end() && c->is_string()) {
        next = c->get<std::string>();
      }
    }
    // Pages are handed over as they arrive. If a later one fails, the caller has already seen the
    // earlier ones and must treat them as incomplete.
    onPage(*page);
    if (next.empty()) return {};
    opts.continueToken = std::move(next);
  }
}

Result<Json> RestClient::listAll(const Context& ctx, const GroupVersionResource& r,
                                 const std::string& ns, const ListOptions& opts) {
  Json all;
  auto got = listPages(ctx, r, ns, opts, [&](Json& page) {
    if (all.is_null()) {
      // The first page becomes the frame of the result, so kind, apiVersion and the list's
      // metadata come from it. Later pages give only their items: pages of 500, 500 and 20 make
      // one list of 1020.
      all = std::move(page);
      // Guarantees that "items" is an array, which the appending below and the callers' loops can
      // then count on.
      if (!all.contains("items") || !all["items"].is_array()) all["items"] = Json::array();
      return;
    }
    auto items = page.find("items");
    if (items == page.end() || !items->is_array()) return;
    auto& into = all["items"];
    for (auto& item : *items) into.push_back(std::move(item));
  });
  // A failure on any page drops what was gathered, so a partial list is never taken for a whole
  // one.
  if (!got) return fail(got.error());
  // The gathered list is complete: it carries no continue token of its own.
  if (auto m = all.find("metadata"); m != all.end() && m->is_object()) {
    m->erase("continue");
    m->erase("remainingItemCount");
  }
  return all;
}

Result<Json> RestClient::create(const Context& ctx, const GroupVersionResource& r,
                                const std::string& ns, const Json& obj, const WriteOptions& opts) {
  // The path names the collection, without an object name: the server takes the name from the
  // body.
  return decode(send(ctx, "POST", resourcePath(r, ns) + writeQuery(opts), obj.dump()));
}

Result<Json> RestClient::update(const Context& ctx, const GroupVersionResource& r,
                                const std::string& ns, const Json& obj, const WriteOptions& opts) {
  // The name in the path comes from the object's metadata.name, so the object must carry one; ns
  // has to be given separately and is not read from the object.
  return decode(
      send(ctx, "PUT", resourcePath(r, ns, objectName(obj)) + writeQuery(opts), obj.dump()));
}

Result<Json> RestClient::updateStatus(const Context& ctx, const GroupVersionResource& r,
                                      const std::string& ns, const Json& obj) {
  // Goes to the status subresource, where the server takes the status and ignores changes to the
  // spec.
  return decode(send(ctx, "PUT", resourcePath(r, ns, objectName(obj), "status"), obj.dump()));
}

Result<Json> RestClient::remove(const Context& ctx, const GroupVersionResource& r,
                                const std::string& ns, const std::string& name,
                                const DeleteOptions& opts) {
  Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (opts.dryRun) body["dryRun"] = Json::array({"All"});
  if (!opts.propagationPolicy.empty()) body["propagationPolicy"] = opts.propagationPolicy;
  // Optional rather than 0 by default, because 0 is a real request for immediate deletion; unset
  // leaves the grace period to the server.
  if (opts.gracePeriodSeconds) body["gracePeriodSeconds"] = *opts.gracePeriodSeconds;
  std::string q = opts.dryRun ? "?dryRun=All" : "";
  return decode(send(ctx, "DELETE", resourcePath(r, ns, name) + q, body.dump()));
}

Result<Json> RestClient::serverVersion(const Context& ctx) {
  return decode(send(ctx, "GET", "/version"));
}

// The core group is not listed under /apis, so it is read from /api and put in the same shape with
// an empty name. If either request fails the whole call fails, so callers never get half the
// groups.
Result<Json> RestClient::serverGroups(const Context& ctx) {
  auto core = decode(send(ctx, "GET", "/api"));
  if (!core) return core;
  auto groups = decode(send(ctx, "GET", "/apis"));
  if (!groups) return groups;
  Json list = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", Json::array()}};
  if (auto v = core->find("versions"); v != core->end() && v->is_array() && !v->empty()) {
    Json versions = Json::array();
    // Versions ["v1"] become one entry with groupVersion and version both "v1", as the core group
    // has no "group/" prefix. The first one listed is taken as preferred.
    for (const auto& ver : *v) {
      if (ver.is_string()) versions.push_back({{"groupVersion", ver}, {"version", ver}});
    }
    list["groups"].push_back(
        {{"name", ""}, {"versions", versions}, {"preferredVersion", versions[0]}});
  }
  if (auto g = groups->find("groups"); g != groups->end() && g->is_array()) {
    for (const auto& e : *g) list["groups"].push_back(e);
  }
  return list;
}

Result<Json> RestClient::serverResources(const Context& ctx, const std::string& groupVersion) {
  // The slash tells the two roots apart: "v1" goes to /api/v1 and "apps/v1" to /apis/apps/v1.
  std::string p = groupVersion.find('/') == std::string::npos ? "/api/" + groupVersion
                                                              : "/apis/" + groupVersion;
  return decode(send(ctx, "GET", p));
}

Result<Json> RestClient::createSelfSubjectAccessReview(const Context& ctx, const Json& review) {
  return create(ctx, gvr::kSelfSubjectAccessReviews, "", review);
}

namespace {
// Numbers are sent whenever they are set, so tailLines 0 asks for no earlier lines, while an unset
// one asks for all of them.
std::string logQuery(const PodLogOptions& o) {
  base::Params p;
  if (!o.container.empty()) p.emplace_back("container", o.container);
  if (o.follow) p.emplace_back("follow", "true");
  if (o.previous) p.emplace_back("previous", "true");
  if (o.timestamps) p.emplace_back("timestamps", "true");
  if (o.sinceTime) p.emplace_back("sinceTime", base::formatRFC3339Seconds(*o.sinceTime));
  if (o.sinceSeconds) p.emplace_back("sinceSeconds", std::to_string(*o.sinceSeconds));
  if (o.tailLines) p.emplace_back("tailLines", std::to_string(*o.tailLines));
  if (o.limitBytes) p.emplace_back("limitBytes", std::to_string(*o.limitBytes));
  return p.empty() ? "" : "?" + base::formEncode(p);
}
}  // namespace

Result<std::string> RestClient::podLogs(const Context& ctx, const std::string& ns,
                                        const std::string& pod, const PodLogOptions& opts) {
  auto resp = send(ctx, "GET", resourcePath(gvr::kPods, ns, pod, "log") + logQuery(opts));
  if (!resp) return fail(resp.error());
  // The log is returned as it came, not through decode, since it is plain text. A refusal has
  // already become an error in perform.
  return std::move(resp->body);
}

Result<void> RestClient::streamPodLogs(const Context& ctx, const std::string& ns,
                                       const std::string& pod, const PodLogOptions& opts,
                                       const std::function<bool(std::string_view)>& onData) {
  HttpRequest req;
  req.method = "GET";
  req.url = resourcePath(gvr::kPods, ns, pod, "log") + logQuery(opts);
  // Calls perform directly because send has no way to pass a callback. onData is lent by address
  // and must stay valid until the call returns.
  auto resp = perform(ctx, std::move(req), &onData);
  if (!resp) return fail(resp.error());
  return {};
}

Result<void> RestClient::watch(const Context& ctx, const GroupVersionResource& r,
                               const std::string& ns, const WatchOptions& opts,
                               const std::function<bool(const Json&)>& onEvent) {
  base::Params p = {{"watch", "1"}};
  if (!opts.labelSelector.empty()) p.emplace_back("labelSelector", opts.labelSelector);
  if (!opts.fieldSelector.empty()) p.emplace_back("fieldSelector", opts.fieldSelector);
  if (!opts.resourceVersion.empty()) p.emplace_back("resourceVersion", opts.resourceVersion);
  HttpRequest req;
  req.method = "GET";
  req.url = resourcePath(r, ns) + "?" + base::formEncode(p);
  // One JSON event per line; a line may arrive in pieces.
  constexpr size_t kLongestEvent = 16u << 20;
  std::string pending;
  bool stopped = false;
  // Joins the pieces back into lines. With {"a":1}, a newline and {"b" in one piece, the first
  // object is delivered and {"b" waits in pending for the rest. Lines that are not a JSON object
  // are skipped without ending the watch.
  std::function<bool(std::string_view)> onData = [&](std::string_view data) {
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto event = base::parseJSON(std::string_view(pending).substr(start, nl - start));
      if (event && event->is_object() && !onEvent(*event)) {
        stopped = true;
        return false;
      }
    }
    // Finished lines are removed in one go after the loop, so the start offsets stay valid inside
    // it and the remainder is moved once per piece.
    pending.erase(0, start);
    // Only the unfinished line is left to measure here, so many short events in one large piece do
    // not trip the limit. Beyond it, false ends the stream.
    return pending.size() <= kLongestEvent;
  };
  auto resp = perform(ctx, std::move(req), &onData);
  // stopped separates an end the caller asked for from a real failure: once onEvent has returned
  // false, an error from the cut stream is not reported.
  if (!resp && !stopped) return fail(resp.error());
  return {};
}

}  // namespace quillfen::k8s

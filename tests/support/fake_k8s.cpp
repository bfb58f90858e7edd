/*
 * Plays a Kubernetes API server from memory: a test seeds objects, users, logs and faults, lets a
 * client run, then reads back the objects and the recorded requests. The tables sit in the State
 * behind s_, and its mutex guards them against the server's worker threads. Requests enter either
 * over TLS, through the server listen() sets up, or in process through handle(); both routes end
 * in serveRequest and so meet the same state. Changes a log follower may be waiting for are
 * followed by a notify on logCv. Seeding comes before listening, and stop() ends the thread before
 * the state goes away.
 */
#include "support/fake_k8s.h"

#include "support/fake_k8s_state.h"

#include "base/yaml.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillfen::testing {

using base::Json;

// ---------------------------------------------------------------------------------------------
// Public surface

FakeKubeAPI::FakeKubeAPI() : FakeKubeAPI(Options{}) {}

// Users and namespaces are in place before listen(), so the first client already finds them.
// Without opt.listen there is no socket or thread, and requests come through handle().
FakeKubeAPI::FakeKubeAPI(Options options) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.opt = std::move(options);
  if (s.opt.adminToken.size()) {
    addTokenUser(s.opt.adminToken, FakeUser{"admin", {"system:masters"}, {allowAll()}, true});
  }
  if (s.opt.defaultNamespaces) {
    for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
      put(Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
  }
  if (s.opt.listen) listen();
}

// Returns once the server is running, so url() can be used at once; throws when the TLS set-up or
// the bind fails.
void FakeKubeAPI::listen() {
  State& s = *s_;
  s.serverCert = s.ca.issueServer(
      "kube-apiserver", {"127.0.0.1", "localhost", "::1", "kubernetes", "kubernetes.default",
                         "kubernetes.default.svc", "kubernetes.default.svc.cluster.local"});
  // The parsed certificate is a new object the caller must free and does not depend on the BIO. It
  // is null when the PEM cannot be read.
  auto loadCert = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
  };
  auto loadKey = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
  };
  // httplib runs this while constructing the server; a false return shows up as is_valid() being
  // false just after.
  s.server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    X509* cert = loadCert(s.serverCert.cert);
    EVP_PKEY* key = loadKey(s.serverCert.key);
    X509* caCert = loadCert(s.ca.certPEM());
    // The CA goes into the trust store so that client certificates issued by addCertUser() verify.
    bool ok = cert && key && caCert && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
              X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), caCert) == 1;
    if (ok) {
      // These issuer names go out with the certificate request, so a client can pick a matching
      // certificate. SSL_CTX_set_client_CA_list takes ownership of the list, which is why it is
      // not freed here.
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(caCert)));
      SSL_CTX_set_client_CA_list(&ctx, names);
      // Ask for a client certificate but let token users in without one, as the API server does.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      // Without a session id context, a client resuming its TLS session on a new connection
      // is refused with an internal-error alert whenever peer verification is on.
      static const unsigned char kSid[] = "quillfen-fake-kube-apiserver";
      // The size without the closing NUL is 28 bytes; OpenSSL accepts at most 32.
      SSL_CTX_set_session_id_context(&ctx, kSid, sizeof kSid - 1);
    }
    // The context holds its own references by now, so these are released on success and failure
    // alike; the free functions accept null.
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    // Kept for the handshake counter that connectionCount() reads; the context still belongs to
    // the server.
    s.ctx = &ctx;
    return ok;
  });
  if (!s.server->is_valid()) throw std::runtime_error("fake API server: TLS set-up failed");
  // httplib keeps a worker on a connection for as long as it stays open, so the pool size caps how
  // many connections are served at once.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.server->set_tcp_nodelay(true);
  // A low limit would close connections under a client that reuses them, and each reconnect would
  // add to connectionCount().
  s.server->set_keep_alive_max_count(100000);
  s.server->set_keep_alive_timeout(30);
  s.server->set_read_timeout(30);
  s.server->set_payload_max_length(64 << 20);
  // The API server compresses only answers over 128 KiB, and never a log; httplib would compress
  // every JSON and text answer a client accepts compressed, and hold a followed log back in its
  // compressor. The fake answers uncompressed, which a client must take as well.
  s.server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The handler receives the request as const, but the header has to go from the very object
    // httplib consults when it writes the answer.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto h = [&s](const httplib::Request& req, httplib::Response& res) { serveRequest(s, req, res); };
  s.server->Get(".*", h);
  s.server->Post(".*", h);
  s.server->Put(".*", h);
  s.server->Patch(".*", h);
  s.server->Delete(".*", h);

  // Catches the listening socket's descriptor so that its backlog can be raised after binding. It
  // is shared because the server keeps the callback after this function returns.
  auto listening = std::make_shared<int>(-1);
  s.server->set_socket_options([listening](socket_t fd) {
    httplib::default_socket_options(fd);
    if (*listening < 0) *listening = fd;
  });
  // Port 0 lets the system pick a free port. A fixed port is recorded only once its bind has
  // succeeded.
  if (s.opt.port == 0) {
    s.port = s.server->bind_to_any_port(s.opt.host);
  } else if (s.server->bind_to_port(s.opt.host, s.opt.port)) {
    s.port = s.opt.port;
  }
  if (s.port <= 0) throw std::runtime_error("fake API server: cannot bind to " + s.opt.host);
  // The library listens with a backlog of 5: a client opening its pool of connections at once
  // overflows it, and each dropped SYN costs that connection a second before it is sent again.
  // Listening again on the same socket only raises the backlog.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeKubeAPI::~FakeKubeAPI() {
  stop();
}

// The flag makes a second call return at once, so a test may call this before the destructor does.
// The lock is released before the join, since workers need it to finish their requests.
void FakeKubeAPI::stop() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
  }
  // Gives waiters on logCv a chance to see `stopping`; the join below would otherwise wait for a
  // worker still asleep there.
  s_->logCv.notify_all();
  if (!s_->server || !s_->thread.joinable()) return;
  s_->server->stop();
  s_->thread.join();
}

// Without a listener there is no port to name. Hosts under .invalid never resolve, but handle()
// drops scheme and host, so the address still works there.
std::string FakeKubeAPI::url() const {
  if (!s_->server) return "https://kube-apiserver.invalid";
  return "https://127.0.0.1:" + std::to_string(s_->port);
}
int FakeKubeAPI::port() const {
  return s_->port;
}
const TestCA& FakeKubeAPI::ca() const {
  return s_->ca;
}
const std::string& FakeKubeAPI::caPEM() const {
  return s_->ca.certPEM();
}

// The token leads to a name and the name to the user, so several credentials can share one user.
// Adding a name again replaces its whole entry. The name is copied before the user is moved.
void FakeKubeAPI::addTokenUser(const std::string& token, FakeUser user) {
  std::lock_guard lk(s_->mu);
  s_->tokens[token] = user.name;
  s_->users[user.name] = std::move(user);
}

void FakeKubeAPI::addBasicUser(const std::string& username, const std::string& password,
                               FakeUser user) {
  std::lock_guard lk(s_->mu);
  s_->basic[username] = {password, user.name};
  s_->users[user.name] = std::move(user);
}

// No credential is stored, unlike tokens and passwords: the certificate carries the name and
// groups, and the entry in users holds the rest under that name. It is issued first because the
// user is moved from afterwards.
PemPair FakeKubeAPI::addCertUser(FakeUser user) {
  PemPair p = s_->ca.issueClient(user.name, user.groups);
  std::lock_guard lk(s_->mu);
  s_->users[user.name] = std::move(user);
  return p;
}

// An unknown name is created here, so rules can be set before any credential exists. Adding a user
// of that name later replaces these rules.
void FakeKubeAPI::setRules(const std::string& userName, std::vector<PolicyRule> rules) {
  std::lock_guard lk(s_->mu);
  s_->users[userName].name = userName;
  s_->users[userName].rules = std::move(rules);
}

void FakeKubeAPI::setAccessReviews(const std::string& userName, bool allowed) {
  std::lock_guard lk(s_->mu);
  s_->users[userName].name = userName;
  s_->users[userName].accessReviews = allowed;
}

// Puts the question to authorize() directly, without making a request. `pods/log` is split into
// resource `pods` and subresource `log`; with no slash the whole text is the resource. An unknown
// user is passed as null.
bool FakeKubeAPI::can(const std::string& userName, const std::string& verb,
                      const std::string& group, const std::string& resource, const std::string& ns,
                      const std::string& name) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->users.find(userName);
  Attributes a;
  a.verb = verb;
  a.group = group;
  auto slash = resource.find('/');
  a.resource = resource.substr(0, slash);
  if (slash != std::string::npos) a.subresource = resource.substr(slash + 1);
  a.ns = ns;
  a.name = name;
  return authorize(it == s_->users.end() ? nullptr : &it->second, a);
}

namespace {
// userBody holds YAML lines written flush left; each non-empty one is indented by four spaces to
// sit under `user:`, so nested lines keep their relative depth. An empty ns leaves the namespace
// line out.
std::string kubeconfigText(const std::string& server, const std::string& caPEM,
                           const std::string& ns, const std::string& userBody) {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n";
  out += "    server: " + server + "\n";
  out += "    certificate-authority-data: " + base64Encode(caPEM) + "\n";
  out += "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake-user\n";
  if (!ns.empty()) out += "    namespace: " + ns + "\n";
  out += "current-context: fake\nusers:\n- name: fake-user\n  user:\n";
  for (const auto& line : base::split(userBody, '\n')) {
    if (!line.empty()) out += "    " + line + "\n";
  }
  return out;
}
}  // namespace

std::string FakeKubeAPI::kubeconfigForToken(const std::string& token, const std::string& ns) const {
  return kubeconfigText(url(), caPEM(), ns, "token: " + token);
}

std::string FakeKubeAPI::kubeconfigForCert(const PemPair& cert) const {
  return kubeconfigText(url(), caPEM(), "",
                        "client-certificate-data: " + base64Encode(cert.cert) +
                            "\nclient-key-data: " + base64Encode(cert.key));
}

std::string FakeKubeAPI::kubeconfigWithUser(const std::string& userYAML) const {
  return kubeconfigText(url(), caPEM(), "", userYAML);
}

Json FakeKubeAPI::put(Json object) {
  std::lock_guard lk(s_->mu);
  return s_->seed(std::move(object));
}

// One lock covers the batch, so no request sees only part of it.
void FakeKubeAPI::putAll(std::vector<Json> objects) {
  std::lock_guard lk(s_->mu);
  for (auto& o : objects) s_->seed(std::move(o));
}

// The whole text is parsed before anything is stored, so a syntax error throws and leaves the
// store as it was. Documents that are not mappings are skipped.
void FakeKubeAPI::putYAML(const std::string& yaml) {
  auto docs = base::parseYAMLDocuments(yaml);
  if (!docs) throw std::invalid_argument("fake API server: " + docs.error().text());
  std::vector<Json> objects;
  for (auto& doc : *docs) {
    if (doc.is_object()) objects.push_back(std::move(doc));
  }
  putAll(std::move(objects));
}

// The pointer refers into the store, so the object is copied while the lock is still held.
std::optional<Json> FakeKubeAPI::get(std::string_view type, const std::string& ns,
                                     const std::string& name) const {
  std::lock_guard lk(s_->mu);
  const ResourceType* t = s_->findTypeByName(type);
  Json* o = s_->findObj(*t, ns, name);
  if (!o) return std::nullopt;
  return *o;
}

// An empty ns lists across all namespaces. A type with nothing stored gives an empty list.
std::vector<Json> FakeKubeAPI::list(std::string_view type, const std::string& ns) const {
  std::lock_guard lk(s_->mu);
  const ResourceType* t = s_->findTypeByName(type);
  std::vector<Json> out;
  auto it = s_->store.find(t->key());
  if (it == s_->store.end()) return out;
  for (const auto& [key, obj] : it->second) {
    if (!ns.empty() && str(obj["metadata"], "namespace") != ns) continue;
    out.push_back(obj);
  }
  return out;
}

// Takes the object straight out of the store; finalizers are not consulted here. False means there
// was nothing to remove.
bool FakeKubeAPI::remove(std::string_view type, const std::string& ns, const std::string& name) {
  std::lock_guard lk(s_->mu);
  const ResourceType* t = s_->findTypeByName(type);
  auto it = s_->store.find(t->key());
  if (it == s_->store.end()) return false;
  // For a cluster-scoped type the given ns is ignored, so it cannot make the lookup miss.
  auto key = State::objKey(t->namespaced ? ns : "", name);
  auto o = it->second.find(key);
  if (o == it->second.end()) return false;
  // Done while the definition is still stored, since unregistering reads it.
  if (t->resource == "customresourcedefinitions") s_->unregisterCRD(o->second, true);
  // A namespace takes its contents along: objects of every type whose metadata names it are
  // erased.
  if (t->resource == "namespaces") {
    for (auto& [k, objs] : s_->store) {
      std::erase_if(
          objs, [&](const auto& kv) { return str(kv.second["metadata"], "namespace") == name; });
    }
  }
  // Looked up afresh and erased by key, because the steps above may have changed the tables that
  // `it` and `o` point into.
  it = s_->store.find(t->key());
  if (it != s_->store.end()) it->second.erase(key);
  s_->logCv.notify_all();
  return true;
}

// Hooks add up per type and stay in the order they were added; none replaces an earlier one.
void FakeKubeAPI::onWrite(std::string_view type, WriteHook hook) {
  std::lock_guard lk(s_->mu);
  const ResourceType* t = s_->findTypeByName(type);
  s_->hooks[t->key()].push_back(std::move(hook));
}

// `previous` selects a second log kept beside the current one for the same container. The notify
// comes after the lock is released, so a woken follower can take it straight away.
void FakeKubeAPI::appendLog(const std::string& ns, const std::string& pod,
                            const std::string& container, const std::vector<LogLine>& lines,
                            bool previous) {
  {
    std::lock_guard lk(s_->mu);
    auto& log = s_->logs[State::logKey(ns, pod, container)];
    auto& dst = previous ? log.previous : log.current;
    dst.insert(dst.end(), lines.begin(), lines.end());
  }
  s_->logCv.notify_all();
}

void FakeKubeAPI::endLog(const std::string& ns, const std::string& pod,
                         const std::string& container) {
  {
    std::lock_guard lk(s_->mu);
    s_->logs[State::logKey(ns, pod, container)].ended = true;
  }
  s_->logCv.notify_all();
}

// Counts up instead of setting a flag, so nothing needs resetting and a second cut can be told
// from the first.
void FakeKubeAPI::cutLog(const std::string& ns, const std::string& pod,
                         const std::string& container) {
  {
    std::lock_guard lk(s_->mu);
    ++s_->logs[State::logKey(ns, pod, container)].cuts;
  }
  s_->logCv.notify_all();
}

void FakeKubeAPI::addFault(Fault fault) {
  std::lock_guard lk(s_->mu);
  s_->faults.push_back(std::move(fault));
}

void FakeKubeAPI::setLatency(base::Duration perRequest) {
  std::lock_guard lk(s_->mu);
  s_->latency = perRequest;
}

// Also sets the latency from setLatency() back to zero.
void FakeKubeAPI::clearFaults() {
  std::lock_guard lk(s_->mu);
  s_->faults.clear();
  s_->latency = base::Duration{0};
}

// Answers in process through the same serveRequest as the HTTPS handlers. With onData set, a 2xx
// body goes there piece by piece; otherwise it is collected in the response. `ending` is set when
// the request was dropped, the caller went away or the stream was cut.
FakeKubeAPI::LocalAnswer FakeKubeAPI::handle(const base::HttpRequest& in,
                                             const std::function<bool()>& gone,
                                             const std::function<bool(std::string_view)>& onData) {
  // The request as the HTTPS server's parser would hand it to the handler.
  httplib::Request req;
  req.method = in.method.empty() ? "GET" : in.method;
  req.version = "HTTP/1.1";
  req.target = in.url;
  if (auto scheme = req.target.find("://"); scheme != std::string::npos) {
    auto slash = req.target.find('/', scheme + 3);
    req.target = slash == std::string::npos ? "/" : req.target.substr(slash);
  }
  auto q = req.target.find('?');
  // Passing false leaves a `+` in the path alone, as it stands for a space only in the query.
  req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
  if (q != std::string::npos)
    httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  // The header table is a multimap, so a name with several values keeps each of them.
  for (const auto& [name, values] : in.headers.all()) {
    for (const auto& v : values) req.headers.emplace(name, v);
  }
  req.body = in.body;

  httplib::Response res;
  serveRequest(*s_, req, res, gone);
  LocalAnswer out;
  if (res.status == -1) {  // a dropped request leaves the answer unset
    out.ending = Ending::Dropped;
    return out;
  }
  out.response.status = res.status;
  for (const auto& [name, value] : res.headers) out.response.headers.add(name, value);
  // An error body is kept in the response even when onData is set, so a stream reader is not fed
  // an error message as data.
  bool toReader = onData && res.status >= 200 && res.status <= 299;
  if (!res.content_provider_) {
    if (toReader && !res.body.empty()) {
      onData(res.body);
    } else if (!toReader) {
      out.response.body = std::move(res.body);
    }
    return out;
  }
  // A followed log: the provider is driven here as the server's connection would drive it.
  bool ended = false, stopped = false;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t n) {
    if (!toReader) {
      out.response.body.append(data, n);
      return true;
    }
    // A false return from onData means the reader wants no more; handing false on to the provider
    // tells it to stop writing.
    if (!onData(std::string_view(data, n))) stopped = true;
    return !stopped;
  };
  sink.done = [&] { ended = true; };
  sink.is_writable = [&] { return !stopped && !(gone && gone()); };
  while (!ended && !stopped) {
    if (gone && gone()) {
      out.ending = Ending::Abandoned;
      break;
    }
    // Each call writes some output, and the loop repeats until done() is called or the reader
    // stops. A false return then has three meanings: the reader stopped, which leaves `ending` as
    // it was; the caller is gone, which is Abandoned; or neither, which is Cut.
    if (!res.content_provider_(0, 0, sink)) {
      if (stopped) break;
      out.ending = gone && gone() ? Ending::Abandoned : Ending::Cut;
      break;
    }
  }
  return out;
}

long FakeKubeAPI::requestCount() const {
  std::lock_guard lk(s_->mu);
  return static_cast<long>(s_->records.size());
}

// An empty method matches them all. The path is compared as a plain prefix, so `/api/v1/pods` also
// counts `/api/v1/pods/web`.
long FakeKubeAPI::requestCount(std::string_view method, std::string_view pathPrefix) const {
  std::lock_guard lk(s_->mu);
  return std::count_if(s_->records.begin(), s_->records.end(), [&](const RequestRecord& r) {
    return (method.empty() || r.method == method) && r.path.starts_with(pathPrefix);
  });
}

// OpenSSL counts server handshakes over the context's whole life, so the count noted at the last
// reset is subtracted: 12 accepted with a base of 10 gives 2. Without a listener the result is 0.
long FakeKubeAPI::connectionCount() const {
  if (!s_->ctx) return 0;
  return SSL_CTX_sess_accept(s_->ctx) - s_->acceptBase.load();
}

std::vector<RequestRecord> FakeKubeAPI::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->records;
}

void FakeKubeAPI::resetCounters() {
  std::lock_guard lk(s_->mu);
  s_->records.clear();
  // The OpenSSL counter is not cleared; its present value becomes the new zero for
  // connectionCount().
  if (s_->ctx) s_->acceptBase = SSL_CTX_sess_accept(s_->ctx);
}

}  // namespace quillfen::testing

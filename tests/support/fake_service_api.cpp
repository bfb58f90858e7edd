/*
 * Serves HTTP or HTTPS on a loopback port from a listening thread of its own, with answers taken
 * from state the test sets. The constructor returns once the server is running, so url() can be
 * used at once. Requests that match a route reach Impl::handle, which picks the answer and logs
 * the request under one mutex; setDocument, script and requests take the same mutex from the
 * test's side. The free functions at the end build the JSON a test can hand to setDocument.
 */
#include "support/fake_service_api.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <thread>

namespace quillfen::testing {

namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F may
// have, hence the cast to unsigned char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A self-signed certificate for 127.0.0.1: valid in every respect except that nobody trusts
// its issuer.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("fake service API: cannot create a certificate");
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting 3600 seconds in the past keeps a small clock difference from making the certificate
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    // This pointer refers to the name inside the certificate, so adding an entry edits the
    // certificate itself. Using the same name as issuer below makes it self-issued.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match an IP address against this extension. X509_add_ext stores a copy, so the
    // original is freed here.
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("fake service API: cannot sign the certificate");
    }
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

struct FakeServiceAPI::Impl {
  // Declared before server so that it is destroyed after it; the TLS server is built from its raw
  // pointers.
  std::unique_ptr<SelfSigned> tlsIdentity;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool tls = false;
  int port = 0;
  // Guards log, pending and document, which server threads and the test both touch.
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::deque<APIAnswer> pending;
  std::string document = "{}";

  // May run on several server threads at once. The answer is chosen and the request logged in one
  // critical section, so the log's order is the order in which scripted answers are handed out.
  // With 503 and 401 scripted, three configuration requests get 503, 401 and then the document.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    // Lowercased names give tests one spelling to look up; a header sent twice keeps both values.
    for (const auto& [k, v] : req.headers) r.headers[lower(k)].push_back(v);
    // The query comes from the raw target: "/a?x=1" yields "x=1".
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    APIAnswer a;
    {
      std::lock_guard lock(mu);
      bool isConfig = req.method == "GET" && req.path == kConfigPath;
      // Other requests get a 404 and are logged too, but use up no scripted answer.
      if (!isConfig) {
        a = status(404, R"({"message":"no such endpoint"})");
      } else if (!pending.empty()) {
        a = pending.front();
        pending.pop_front();
      } else {
        a = APIAnswer{200, document};
      }
      log.push_back(std::move(r));
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.body.empty()) res.set_content(a.body, a.contentType.c_str());
  }
};

FakeServiceAPI::FakeServiceAPI(Mode mode) : impl_(std::make_unique<Impl>()) {
  if (mode == Mode::UntrustedTLS) {
    impl_->tlsIdentity = std::make_unique<SelfSigned>();
    impl_->server =
        std::make_unique<httplib::SSLServer>(impl_->tlsIdentity->cert, impl_->tlsIdentity->key);
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& srv = *impl_->server;
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(100000);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Delete(".*", handler);
  // Binding before the thread starts makes the port known to url() and lets a failure throw from
  // the constructor.
  impl_->port = srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake service API: cannot bind");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServiceAPI::~FakeServiceAPI() {
  // Stopping makes listen_after_bind return, without which the join would wait forever.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServiceAPI::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeServiceAPI::setDocument(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->document = std::move(json);
}

// Replaces answers still pending rather than adding to them; an empty vector goes straight back to
// the document.
void FakeServiceAPI::script(std::vector<APIAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->pending.assign(answers.begin(), answers.end());
}

std::vector<RecordedRequest> FakeServiceAPI::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

APIAnswer FakeServiceAPI::status(int code, std::string body, std::string contentType) {
  return APIAnswer{code, std::move(body), std::move(contentType), {}};
}

base::Json tenantData() {
  using base::Json;
  return {
      {"poolId", "pool-7"},
      {"apiUrl", "https://api.example"},
      {"apiAuth",
       {{"tokenUrl", "https://auth.example/oauth2/v1/token"},
        {"clientId", "controller-client"},
        {"clientSecret", kTenantClientSecret},
        {"scopes", Json::array({"mcp", "gateway"})}}},
      {"regCreds", Json::array({{{"server", "reg.example"},
                                 {"username", "robot"},
                                 {"password", kTenantRegistryPassword},
                                 {"secretName", "pull-creds"}}})},
      {"controllerImage", {{"repository", "reg.example/quillfen/controller"}, {"tag", "1.2.3"}}}};
}

// The code in this body is independent of the HTTP status, which an APIAnswer sets.
std::string tenantDocument(const base::Json& data) {
  return base::Json{{"code", 200}, {"status", "success"}, {"data", data}, {"message", "ok"}}.dump();
}

}  // namespace quillfen::testing

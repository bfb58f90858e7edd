/*
 * Serves HTTP on a loopback port from a background thread and records what it is asked. httplib's
 * workers pass each request to Impl::handle, which parses it, picks a scripted or default answer
 * and appends the record to the log. Scripts, their use counters and the log are shared by those
 * workers and the test's thread, so one mutex guards them and the accessors hand out copies. The
 * static builders make answers to put in a script, while base64URL and makeJWT build token text.
 */
#include "support/fake_auth_server.h"

#include <httplib.h>

#include <stdexcept>
#include <thread>

namespace quillfen::testing {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns `a%2Bb+c` into `a+b c`. A `%` with fewer than two characters after it is copied unchanged.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `a=1&b&a=2` gives a=2 and an empty b: the last value of a repeated name wins. Parts are split
// before unescaping, so an encoded `&` or `=` stays inside its value.
std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size() && !body.empty()) {
    size_t amp = body.find('&', pos);
    std::string part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (!part.empty()) {
      out[unescape(part.substr(0, eq))] =
          eq == std::string::npos ? "" : unescape(part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// handle() stores names in lower case, so lowering the argument here makes the lookup ignore case.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

// Tells a header sent twice from one sent once, which header() cannot show.
size_t RecordedRequest::headerCount(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? 0 : it->second.size();
}

// `mu` guards log, scripts and used. port is written before the thread starts and not changed
// afterwards, so url() reads it without the lock.
struct FakeAuthServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::vector<Answer>> scripts;
  std::map<std::string, size_t> used;

  // Runs with `mu` held, as it reads the log's size. The current request is not logged yet, so a
  // client-credentials request that comes first gets `ci-access-0`; the log only grows, so later
  // ones get different tokens. A missing or other grant type gets the device token.
  Answer defaultAnswer(const RecordedRequest& r) {
    if (r.path == kDevicePath) return deviceCode();
    if (r.path == kTokenPath) {
      auto grant = r.form.count("grant_type") ? r.form.at("grant_type") : "";
      if (grant == "refresh_token") return token("refreshed-access", "refreshed-refresh");
      if (grant == "client_credentials") return token("ci-access-" + std::to_string(log.size()));
      return token("device-access", "device-refresh");
    }
    return Answer{200, R"({"ok":true})", "application/json"};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    for (const auto& [k, v] : req.headers) r.headers[lower(k)].push_back(v);
    // Cut from the raw target, so the query stays percent-encoded, unlike the decoded form.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    // Only the bare media type matches: with a parameter such as a charset, form stays empty and
    // the text is found in body alone.
    if (lower(req.get_header_value("Content-Type")) == "application/x-www-form-urlencoded") {
      r.form = parseForm(req.body);
    }
    Answer a;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(r.path);
      if (it != scripts.end() && !it->second.empty()) {
        // With two answers A and B, three requests get A, B, B: n runs 0, 1, 2 and min(n, 1) holds
        // it at the last index.
        size_t& n = used[r.path];
        a = it->second[std::min(n, it->second.size() - 1)];
        ++n;
      } else {
        a = defaultAnswer(r);
      }
      // Logged under the same lock that picked the answer, so the log's order is the order in
      // which answers were given out. r is moved from here, hence last.
      log.push_back(std::move(r));
    }
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  }
};

FakeAuthServer::FakeAuthServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server.Post(".*", handler);
  impl_->server.Get(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  // Binding on this thread makes the port known, and a failure throwable, before the server thread
  // exists.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake auth server: cannot bind");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind() return. The join must finish before impl_ is destroyed, because
// the thread uses the server inside it.
FakeAuthServer::~FakeAuthServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAuthServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Resetting the counter makes a new script begin at its first answer. An empty list brings the
// default answers back.
void FakeAuthServer::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(answers);
  impl_->used[path] = 0;
}

std::vector<RecordedRequest> FakeAuthServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// The inner call locks and returns a copy, so moving records out leaves the log intact. Taking the
// non-recursive mutex here as well would deadlock.
std::vector<RecordedRequest> FakeAuthServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

Answer FakeAuthServer::deviceCode(int interval, int expiresIn,
                                  const std::string& verificationURIComplete) {
  nlohmann::json j = {{"device_code", "dev-code-123"},
                      {"user_code", "WDJB-MJHT"},
                      {"verification_uri", "https://verify.example/activate"},
                      {"verification_uri_complete", verificationURIComplete},
                      {"expires_in", expiresIn},
                      {"interval", interval}};
  return Answer{200, j.dump(), "application/json"};
}

Answer FakeAuthServer::token(const std::string& accessToken, const std::string& refreshToken,
                             int expiresIn) {
  nlohmann::json j = {{"access_token", accessToken},
                      {"token_type", "Bearer"},
                      {"expires_in", expiresIn},
                      {"scope", "openid profile"}};
  // With no refresh token the member is left out altogether, not sent as an empty string.
  if (!refreshToken.empty()) j["refresh_token"] = refreshToken;
  return Answer{200, j.dump(), "application/json"};
}

Answer FakeAuthServer::oauthError(const std::string& code, const std::string& description,
                                  int status) {
  nlohmann::json j = {{"error", code}};
  if (!description.empty()) j["error_description"] = description;
  return Answer{status, j.dump(), "application/json"};
}

Answer FakeAuthServer::raw(int status, const std::string& body, const std::string& contentType) {
  return Answer{status, body, contentType};
}

// Packs three bytes into 24 bits and takes four 6-bit letters from the top: `Hi` becomes `SGk`, or
// `SGk=` with padding.
std::string base64URL(const std::string& data, bool pad) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for data shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[v >> s & 63];
  }
  // One byte left over gives two letters and `==`, two bytes give three letters and `=`.
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The third part is a fixed text not computed from the other two, so the token serves code that
// reads claims without verifying the signature.
std::string makeJWT(const nlohmann::json& claims) {
  return base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + base64URL(claims.dump()) +
         ".c2lnbmF0dXJl";
}

}  // namespace quillfen::testing

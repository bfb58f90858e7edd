/*
 * Turns OAuth sign-in grants into form POSTs and their answers into typed results or errors. A
 * grant method builds its form, postForm sends it, the status decides how the body is read, and a
 * decode function or statusText makes the outcome. The device flow keeps no progress in the
 * object: the caller hands the device code, interval and lifetime from startDeviceFlow to
 * pollForToken, which repeats requestToken until it gets a final answer. A refusal that names an
 * OAuth code travels as a TokenErrorResponse payload inside the error, and polling depends on that
 * payload to choose between waiting and stopping.
 */
#include "auth/oauth.h"

#include <thread>

#include "auth/decode.h"
#include "base/text.h"

namespace quillfen::auth {

namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr int64_t kDefaultInterval = 5;  // RFC 8628, when the server names none
constexpr int64_t kSlowDownStep = 5;

// Reads the steady clock, so changing the system's wall-clock time neither shortens nor prolongs a
// device code's lifetime.
class SystemPollClock final : public PollClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
};

// `text` with each secret this request carried masked.
std::string maskSent(std::string out, std::initializer_list<std::string_view> sent) {
  for (std::string_view secret : sent) {
    // Too short a value would match ordinary text and garble the body.
    if (secret.size() < 8) continue;
    // The search resumes after the 10 characters of "[REDACTED]". Without that step a secret such
    // as "REDACTED" would be found again inside its own replacement, and the loop would never end.
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
      out.replace(pos, secret.size(), "[REDACTED]");
      pos += 10;
    }
  }
  return out;
}

// A response body as it may appear in an error text. Token members a misbehaving server might
// put in an error answer, and any secret this request carried, are masked.
std::string bodyForError(const std::string& body, std::initializer_list<std::string_view> sent) {
  std::string out = body;
  // Only a body that parses as a JSON object has its members masked; any other body goes straight
  // on to maskSent as plain text.
  if (auto j = detail::parseQuiet(body); j && j->is_object()) {
    bool masked = false;
    for (const char* key : {"access_token", "refresh_token", "id_token", "client_secret"}) {
      auto it = j->find(key);
      if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) {
        *it = "[REDACTED]";
        masked = true;
      }
    }
    // Re-serialised only when a member was masked, so that otherwise the error quotes the server's
    // text with its own spacing and member order.
    if (masked) out = base::toJsonCompact(*j);
  }
  return maskSent(std::move(out), sent);
}

// Fails only when the transport delivers no response. An HTTP error status comes back as a normal
// result, so each caller has to check the status itself.
base::Result<base::HttpResponse> postForm(base::HttpTransport& http, const std::string& url,
                                          const base::Params& form) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = base::formEncode(form);
  // Not cancellable from outside: only the client's own time limit bounds it.
  auto resp = http.send(base::Context::background(), req);
  if (!resp) return base::fail(resp.error(), "failed to send request");
  return resp;
}

base::Result<DeviceCodeResponse> decodeDeviceCode(const std::string& body) {
  auto j = detail::parseQuiet(body);
  if (!j) return base::fail(j.error());
  auto r = detail::ObjectReader::open(*j, "DeviceCodeResponse");
  if (!r) return base::fail(r.error());
  DeviceCodeResponse d;
  // Each pair ties a JSON member name to the field that receives it; the first member the reader
  // rejects ends the decoding with that error.
  for (auto [key, field] : {std::pair{"device_code", &d.deviceCode},
                            {"user_code", &d.userCode},
                            {"verification_uri", &d.verificationUri},
                            {"verification_uri_complete", &d.verificationUriComplete}}) {
    if (auto ok = r->text(key, *field); !ok) return base::fail(ok.error());
  }
  if (auto ok = r->integer("expires_in", d.expiresIn); !ok) return base::fail(ok.error());
  if (auto ok = r->integer("interval", d.interval); !ok) return base::fail(ok.error());
  return d;
}

base::Result<TokenResponse> decodeToken(const std::string& body) {
  auto j = detail::parseQuiet(body);
  if (!j) return base::fail(j.error());
  auto r = detail::ObjectReader::open(*j, "TokenResponse");
  if (!r) return base::fail(r.error());
  TokenResponse t;
  for (auto [key, field] : {std::pair{"access_token", &t.accessToken},
                            {"token_type", &t.tokenType},
                            {"refresh_token", &t.refreshToken},
                            {"id_token", &t.idToken},
                            {"scope", &t.scope}}) {
    if (auto ok = r->text(key, *field); !ok) return base::fail(ok.error());
  }
  if (auto ok = r->integer("expires_in", t.expiresIn); !ok) return base::fail(ok.error());
  // Without it there is nothing to sign in with, whatever the status said.
  if (t.accessToken.empty()) return base::fail("the answer has no access_token");
  return t;
}

// Succeeds even if the error code ends up empty, so callers test errorCode before treating the
// answer as an OAuth refusal.
base::Result<TokenErrorResponse> decodeTokenError(const std::string& body) {
  auto j = detail::parseQuiet(body);
  if (!j) return base::fail(j.error());
  auto r = detail::ObjectReader::open(*j, "TokenErrorResponse");
  if (!r) return base::fail(r.error());
  TokenErrorResponse e;
  if (auto ok = r->text("error", e.errorCode); !ok) return base::fail(ok.error());
  if (auto ok = r->text("error_description", e.errorDescription); !ok) {
    return base::fail(ok.error());
  }
  return e;
}

std::string statusText(const base::HttpResponse& resp,
                       std::initializer_list<std::string_view> sent) {
  return std::to_string(resp.status) + ": " + bodyForError(resp.body, sent);
}

// Splits "a=1&b=2" as url.Values does: pairs that do not unescape are dropped.
base::Params parseQuery(std::string_view query) {
  // Decodes one key or value into `out`: "a%2Bb+c" becomes "a+b c", since %2B is 2*16+11 = 43, the
  // plus sign. On false, `out` may hold a partly decoded text that must be discarded.
  auto unescape = [](std::string_view s, std::string& out) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%') {
        // Both hex digits have to lie inside the text, so "%4" at the end is refused before s[i +
        // 2] is read.
        if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return false;
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return true;
  };
  base::Params out;
  for (const auto& part : base::split(query, '&')) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    auto eq = part.find('=');
    std::string key, value;
    // With no "=" in the part, eq is npos and substr takes the whole part as the key; the value
    // then stays empty.
    if (!unescape(std::string_view(part).substr(0, eq), key)) continue;
    if (eq != std::string::npos && !unescape(std::string_view(part).substr(eq + 1), value)) {
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string TokenErrorResponse::error() const {
  if (errorDescription.empty()) return errorCode;
  return errorCode + ": " + errorDescription;
}

std::shared_ptr<PollClock> systemPollClock() {
  return std::make_shared<SystemPollClock>();
}

base::HttpClientOptions oauthHttpOptions(const base::ProxyEnvironment& proxy) {
  // Designated initialisers must follow the declaration order of the members in HttpClientOptions.
  return {
      .timeout = kOAuthRequestTimeout, .envProxy = proxy, .maxBodyBytes = base::kMaxAnswerBytes};
}

std::string appendTenantParam(const std::string& url, const std::string& tenant) {
  // What a URL parser refuses: control characters and broken percent-escapes.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return url;
  }
  std::string_view rest = url;
  std::string fragment;
  // The fragment is cut off before the search for "?", because a question mark after "#" belongs
  // to the fragment. For "/activate?user_code=AB#top" this leaves "/activate" as base,
  // "user_code=AB" as query and "#top" to be put back at the end.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  // This local hides the namespace name only for plain uses; in `base::Params` the lookup before
  // "::" ignores variables and still finds the namespace.
  std::string_view base = rest, query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    base = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // Only the part before the query is checked here. A broken escape in the query does not leave
  // the URL unchanged; parseQuery drops that one pair instead.
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != '%') continue;
    if (i + 2 >= base.size() || !std::isxdigit(static_cast<unsigned char>(base[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(base[i + 2]))) {
      return url;
    }
  }
  base::Params params;
  for (auto& [k, v] : parseQuery(query)) {
    // Every existing tenant parameter is left out, duplicates included, so the one added below is
    // the only one in the result.
    if (k != "tenant") params.emplace_back(std::move(k), std::move(v));
  }
  params.emplace_back("tenant", tenant);
  return std::string(base) + "?" + base::formEncode(std::move(params)) + fragment;
}

// The initialisers run in the order the members are declared. config_ has to stay ahead of http_,
// which reads the proxy from config_ after the parameter has been moved from.
DeviceAuth::DeviceAuth(Config config, const base::HttpTransportFactory& http)
    : config_(std::move(config)),
      http_(http(oauthHttpOptions(config_.proxy))),
      clock_(systemPollClock()) {}

base::Result<DeviceCodeResponse> DeviceAuth::startDeviceFlow() {
  auto resp = postForm(*http_, config_.deviceApi,
                       {{"client_id", config_.clientID}, {"scope", config_.scope}});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) {
    return base::fail("device code request failed with status " + statusText(*resp, {}));
  }
  auto d = decodeDeviceCode(resp->body);
  if (!d) return base::fail(d.error(), "failed to parse response");
  if (!config_.tenant.empty()) {
    // An absent URI stays absent rather than becoming "?tenant=...".
    if (!d->verificationUri.empty()) {
      d->verificationUri = appendTenantParam(d->verificationUri, config_.tenant);
    }
    if (!d->verificationUriComplete.empty()) {
      d->verificationUriComplete = appendTenantParam(d->verificationUriComplete, config_.tenant);
    }
  }
  return d;
}

base::Result<TokenResponse> DeviceAuth::requestToken(const base::Params& form) {
  auto resp = postForm(*http_, config_.tokenApi, form);
  if (!resp) return base::fail(resp.error());
  if (resp->status == 200) {
    auto t = decodeToken(resp->body);
    if (!t) return base::fail(t.error(), "failed to parse token response");
    return t;
  }
  // Only a 400 with a non-empty code yields the TokenErrorResponse payload that pollForToken looks
  // for. Transport failures, unreadable bodies and other statuses return without it, which ends
  // the polling.
  if (resp->status == 400) {
    auto e = decodeTokenError(resp->body);
    if (!e) return base::fail(e.error(), "failed to parse error response");
    // An "error" answer without a code says nothing; report the answer itself instead.
    if (!e->errorCode.empty()) return base::fail(e->toError());
  }
  return base::fail("token request failed with status " + statusText(*resp, {}));
}

base::Result<TokenResponse> DeviceAuth::pollForToken(const std::string& deviceCode,
                                                     int64_t interval, int64_t expiresIn) {
  const base::Params form = {{"client_id", config_.clientID},
                             {"grant_type", kDeviceGrant},
                             {"device_code", deviceCode},
                             {"scope", config_.scope}};
  using std::chrono::seconds;
  const auto start = clock_->now();
  // The lifetime counts from this call, not from the moment the server issued the code.
  const auto deadline = start + seconds(expiresIn);
  const int64_t base = interval > 0 ? interval : kDefaultInterval;
  auto period = seconds(base);
  // A ticker: ticks fall on a fixed schedule; one that comes due while a request is still
  // running is delivered at once afterwards, further missed ones are dropped.
  auto next = start + period;
  bool pending = false;
  while (true) {
    // A pending tick is used up without sleeping. `next` was already moved past it when it was
    // recorded, so it must not be advanced again here.
    if (pending) {
      pending = false;
    } else {
      clock_->sleepUntil(next);
      next += period;
    }
    // Checked after the wait and before the request, so no request starts past the deadline. With
    // a 5 s interval and a 12 s lifetime, polls start at 5 s and 10 s, and the wake-up at 15 s
    // reports expiry. A token that arrives after the deadline, from a request begun in time, is
    // still returned.
    if (clock_->now() > deadline) return base::fail("device code expired");
    auto token = requestToken(form);
    if (token) return token;
    const auto* oauthErr = token.error().as<TokenErrorResponse>();
    // Without an OAuth payload there is no sign that the server wants another try, so even a
    // single network failure ends the flow.
    if (!oauthErr) return token;
    if (oauthErr->errorCode == "slow_down") {
      // Each slow_down adds to the interval in force, not to the first one.
      period += seconds(kSlowDownStep);
      // The schedule restarts from the time of this answer, dropping any tick already due. A first
      // slow_down received at 6 s with a 5 s period makes the period 10 s and the next poll 16 s.
      next = clock_->now() + period;
      continue;
    }
    if (oauthErr->errorCode != "authorization_pending") return token;
    // With a 5 s period, a request begun at 5 s and answered at 23 s has missed the ticks at 10,
    // 15 and 20 s. They merge into one immediate poll, and `next` moves on to 25 s, back on the
    // original schedule.
    if (auto now = clock_->now(); next <= now) {
      pending = true;
      while (next <= now) next += period;
    }
  }
}

base::Result<TokenResponse> DeviceAuth::refreshToken(const std::string& refreshToken) {
  auto resp = postForm(*http_, config_.tokenApi,
                       {{"client_id", config_.clientID},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", refreshToken}});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) {
    base::Error e("refresh token request failed with status " + statusText(*resp, {refreshToken}));
    // The OAuth error travels along, so callers can tell a refused grant from an outage.
    if (auto oauthErr = decodeTokenError(resp->body); oauthErr && !oauthErr->errorCode.empty()) {
      e = base::Error(e.text(), *oauthErr);
    }
    return base::fail(std::move(e));
  }
  auto t = decodeToken(resp->body);
  if (!t) return base::fail(t.error(), "failed to parse token response");
  return t;
}

ClientCredentialsAuth::ClientCredentialsAuth(Config config, std::string clientSecret,
                                             const base::HttpTransportFactory& http)
    : config_(std::move(config)),
      clientSecret_(std::move(clientSecret)),
      http_(http(oauthHttpOptions(config_.proxy))) {}

base::Result<TokenResponse> ClientCredentialsAuth::getToken() {
  auto resp = postForm(*http_, config_.tokenApi,
                       {{"client_id", config_.clientID},
                        {"client_secret", clientSecret_},
                        {"grant_type", "client_credentials"},
                        {"scope", config_.scope}});
  if (!resp) return base::fail(resp.error());
  if (resp->status == 200) {
    auto t = decodeToken(resp->body);
    if (!t) return base::fail(t.error(), "failed to parse token response");
    return t;
  }
  if (resp->status == 400 || resp->status == 401) {
    // Unlike requestToken, an undecodable body does not surface as a parse error; it falls through
    // to the message with status and body.
    auto e = decodeTokenError(resp->body);
    if (e && !e->errorCode.empty()) {
      // A server may quote what it refused ("invalid_client: bad secret ...").
      e->errorCode = maskSent(std::move(e->errorCode), {clientSecret_});
      // Both fields are masked before toError, which builds the error's text from them and also
      // attaches the whole struct as payload.
      e->errorDescription = maskSent(std::move(e->errorDescription), {clientSecret_});
      return base::fail(e->toError());
    }
    return base::fail("authentication failed with status " + statusText(*resp, {clientSecret_}));
  }
  return base::fail("token request failed with status " + statusText(*resp, {clientSecret_}));
}

}  // namespace quillfen::auth

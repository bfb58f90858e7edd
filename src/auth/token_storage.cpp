#include "auth/token_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "auth/decode.h"
#include "auth/oauth.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"

namespace quillfen::auth {

StoredToken StoredToken::fromResponse(const TokenResponse& r) {
  StoredToken t;
  t.accessToken = r.accessToken;
  t.refreshToken = r.refreshToken;
  t.idToken = r.idToken;
  t.tokenType = r.tokenType;
  t.issuedAt = Timestamp::localIn(0);
  // A century is as good as forever, and keeps the sum within the clock's range.
  constexpr int64_t kLongest = int64_t{100} * 366 * 24 * 3600;
  if (r.expiresIn > 0) t.expiresAt = Timestamp::localIn(std::min(r.expiresIn, kLongest));
  t.scope = r.scope;
  return t;
}

StoredToken StoredToken::afterRefresh(const StoredToken& old, const TokenResponse& r) {
  StoredToken t = fromResponse(r);
  if (t.refreshToken.empty()) t.refreshToken = old.refreshToken;
  if (t.idToken.empty()) t.idToken = old.idToken;
  if (t.scope.empty()) t.scope = old.scope;
  return t;
}

std::string encodeStoredToken(const StoredToken& t) {
  base::Json j = base::Json::object();
  j["access_token"] = t.accessToken;
  j["refresh_token"] = t.refreshToken;
  j["id_token"] = t.idToken;
  j["token_type"] = t.tokenType;
  j["expires_at"] = formatRFC3339Nano(t.expiresAt);
  j["scope"] = t.scope;
  if (!t.issuedAt.isZero()) j["issued_at"] = formatRFC3339Nano(t.issuedAt);
  return base::toJsonCompact(j);
}

base::Result<StoredToken> decodeStoredToken(std::string_view text) {
  auto j = detail::parseQuiet(text);
  if (!j) return base::fail(j.error());
  auto r = detail::ObjectReader::open(*j, "StoredToken");
  if (!r) return base::fail(r.error());
  StoredToken t;
  for (auto [key, field] : {std::pair{"access_token", &t.accessToken},
                            {"refresh_token", &t.refreshToken},
                            {"id_token", &t.idToken},
                            {"token_type", &t.tokenType},
                            {"scope", &t.scope}}) {
    if (auto ok = r->text(key, *field); !ok) return base::fail(ok.error());
  }
  std::string expires;
  if (auto ok = r->text("expires_at", expires); !ok) return base::fail(ok.error());
  if (!expires.empty()) {
    auto ts = parseTimestamp(expires);
    if (!ts) return base::fail(ts.error());
    t.expiresAt = *ts;
  } else if (r->member("expires_at")) {
    return base::fail(parseTimestamp("").error());
  }
  std::string issued;
  if (auto ok = r->text("issued_at", issued); !ok) return base::fail(ok.error());
  if (!issued.empty()) {
    // Only a hint for the expiry margin: a record it cannot be read from still works.
    if (auto ts = parseTimestamp(issued)) t.issuedAt = *ts;
  }
  return t;
}

bool isExpired(const StoredToken& t) {
  if (t.expiresAt.isZero()) return false;
  auto expires = t.expiresAt.instant();
  base::Duration margin = std::chrono::minutes(5);
  if (!t.issuedAt.isZero()) {
    auto lifetime = expires - t.issuedAt.instant();
    if (lifetime.count() > 0) margin = std::min(margin, base::Duration(lifetime / 10));
  }
  // Added on our side: the stored instant may be the earliest representable one.
  return base::now() + margin > expires;
}

StoredToken markedExpired(StoredToken t) {
  auto now = Timestamp::localIn(0);
  // Issued and expired at the same moment: no margin, expired from now on.
  t.issuedAt = now;
  t.expiresAt = now;
  return t;
}

SecureTokenStorage::SecureTokenStorage(std::string configPath, std::shared_ptr<Keyring> keyring)
    : configPath_(std::move(configPath)), keyring_(std::move(keyring)) {
  useKeyring_ = keyring_ && checkKeyringSupport();
}

bool SecureTokenStorage::checkKeyringSupport() {
  auto probe = keyring_->set(kKeyringService, "test-key", "test");
  if (!probe) {
    keyringTroubled_ = !probe.error().is<KeyringUnavailable>();
    trouble_ = probe.error().text();
    return false;
  }
  (void)keyring_->remove(kKeyringService, "test-key");
  return true;
}

base::Error SecureTokenStorage::troubleError(const std::string& what) const {
  return base::Error(
      what + ": the keyring is locked or not answering (" + trouble_ + "); unlock it and try again",
      KeyringTrouble{});
}

base::Result<void> SecureTokenStorage::saveToken(const StoredToken& token) {
  std::string bytes = encodeStoredToken(token);
  // A token for a keyring that is there goes there or nowhere: a plain copy would outlive it.
  if (keyringTroubled_) return base::fail(troubleError("the token was not saved"));
  if (useKeyring_) {
    auto stored = keyring_->set(kKeyringService, kKeyringAccount, bytes);
    if (!stored) {
      if (!stored.error().is<KeyringUnavailable>()) {
        return base::fail(
            base::Error("the token was not saved: the keyring is locked or not "
                        "answering (" +
                            stored.error().text() + "); unlock it and try again",
                        KeyringTrouble{}));
      }
      return saveToFile(bytes);
    }
    // A token file from before the keyring was there holds an older refresh token, which a
    // server that rotates them has already revoked or will honour beside the new one.
    std::string path = tokenFile();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail("the token is saved in the keyring, but an older copy stays in " + path +
                        ": remove " + path + ": " + base::errnoText(errno));
    }
    return {};
  }
  return saveToFile(bytes);
}

base::Result<StoredToken> SecureTokenStorage::getToken() {
  std::string bytes;
  bool found = false;
  if (useKeyring_) {
    if (auto secret = keyring_->get(kKeyringService, kKeyringAccount)) {
      bytes = std::move(*secret);
      found = true;
    }
  }
  if (!found) {
    auto data = readFromFile();
    // The sign-in may be in the keyring that does not answer: not "not signed in".
    if (!data && keyringTroubled_ && !data.error().is<TokenUnreadable>()) {
      return base::fail(troubleError("cannot read the stored sign-in"));
    }
    if (!data) return base::fail(data.error());
    bytes = std::move(*data);
  }
  auto t = decodeStoredToken(bytes);
  if (!t) return base::fail(t.error(), "failed to unmarshal token");
  return t;
}

base::Result<void> SecureTokenStorage::deleteToken() {
  std::vector<std::string> failures;
  if (useKeyring_ || keyringTroubled_) {
    auto r = keyring_->remove(kKeyringService, kKeyringAccount);
    if (!r && !r.error().is<KeyringNotFound>() && !r.error().is<KeyringUnavailable>()) {
      failures.push_back("keyring: " + r.error().text());
    }
  }
  std::string path = tokenFile();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failures.push_back("file: remove " + path + ": " + base::errnoText(errno));
  }
  // The temporary files of a save that was interrupted before its rename hold whole tokens.
  const std::string partial = std::string(".") + kTokenFileName + ".tmp-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(configPath_, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(partial)) continue;
    if (::unlink(e.path().c_str()) != 0 && errno != ENOENT) {
      failures.push_back("file: remove " + e.path().string() + ": " + base::errnoText(errno));
    }
  }
  if (!failures.empty()) {
    std::string text = "failed to delete stored credentials: " + failures.front();
    for (size_t i = 1; i < failures.size(); ++i) text += ", " + failures[i];
    return base::fail(text);
  }
  return {};
}

base::Error unsavedRefresh(const base::Error& cause, const StoredToken& before,
                           const StoredToken& after) {
  std::string text = "failed to save refreshed token: " + cause.text();
  if (!after.refreshToken.empty() && after.refreshToken != before.refreshToken) {
    text +=
        "; the sign-in is lost (the server has replaced the refresh token that is still stored), "
        "run 'quillfen login' to sign in again";
  }
  return base::Error(text);
}

base::Result<RefreshLock> SecureTokenStorage::lockForRefresh() {
  if (auto r = base::makeDirs(configPath_, 0700); !r) {
    return base::fail(r.error(), "failed to create config directory");
  }
  // The holder is another run's refresh, which its request timeout bounds.
  return base::lockFile(configPath_ + "/.auth_token.lock");
}

base::Result<void> SecureTokenStorage::saveToFile(const std::string& bytes) {
  if (auto r = base::makeDirs(configPath_, 0700); !r) {
    return base::fail(r.error(), "failed to create config directory");
  }
  // A token must never be readable by others, whatever the old file's mode was or wherever a
  // link in its place pointed: the file is replaced by a private one, never written through.
  std::string path = tokenFile();
  if (auto r = base::writeFileAtomic(path, bytes, 0600, false); !r) {
    return base::fail(r.error(), "failed to write token file");
  }
  return {};
}

base::Result<std::string> SecureTokenStorage::readFromFile() {
  auto data = base::readRegularFile(tokenFile());
  if (!data && base::isNotExist(data.error())) return base::fail("no stored credentials found");
  if (!data) return base::fail(base::Error(data.error().text(), TokenUnreadable{}));
  return data;
}

std::shared_ptr<SecureTokenStorage> SecureTokenStorage::create(const std::string& configDir,
                                                               bool interactive) {
  return std::make_shared<SecureTokenStorage>(
      configDir, secretServiceKeyring(interactive ? kKeyringPromptLimit : kKeyringCallLimit));
}

}  // namespace quillfen::auth

#include "auth/token_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auth/decode.h"
#include "auth/oauth.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"

namespace quillfen::auth {

StoredToken StoredToken::fromResponse(const TokenResponse& r) {
  StoredToken t;
  t.AccessToken = r.AccessToken;
  t.RefreshToken = r.RefreshToken;
  t.IDToken = r.IDToken;
  t.TokenType = r.TokenType;
  t.ExpiresAt = Timestamp::localIn(r.ExpiresIn);
  t.Scope = r.Scope;
  return t;
}

std::string encodeStoredToken(const StoredToken& t) {
  base::Json j = base::Json::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["id_token"] = t.IDToken;
  j["token_type"] = t.TokenType;
  j["expires_at"] = formatRFC3339Nano(t.ExpiresAt);
  j["scope"] = t.Scope;
  return base::toJSONCompact(j);
}

base::Result<StoredToken> decodeStoredToken(std::string_view text) {
  auto j = detail::parseQuiet(text);
  if (!j) return base::fail(j.error());
  auto r = detail::ObjectReader::open(*j, "StoredToken");
  if (!r) return base::fail(r.error());
  StoredToken t;
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken},
                            {"refresh_token", &t.RefreshToken},
                            {"id_token", &t.IDToken},
                            {"token_type", &t.TokenType},
                            {"scope", &t.Scope}}) {
    if (auto ok = r->text(key, *field); !ok) return base::fail(ok.error());
  }
  std::string expires;
  if (auto ok = r->text("expires_at", expires); !ok) return base::fail(ok.error());
  if (!expires.empty()) {
    auto ts = parseTimestamp(expires);
    if (!ts) return base::fail(ts.error());
    t.ExpiresAt = *ts;
  } else if (r->member("expires_at")) {
    return base::fail(parseTimestamp("").error());
  }
  return t;
}

bool isExpired(const StoredToken& t) {
  if (t.ExpiresAt.isZero()) return true;
  auto now = base::now();
  // Added on our side: the stored instant may be the earliest representable one.
  return now + std::chrono::minutes(5) > t.ExpiresAt.instant();
}

SecureTokenStorage::SecureTokenStorage(std::string configPath, std::shared_ptr<Keyring> keyring)
    : configPath_(std::move(configPath)), keyring_(std::move(keyring)) {
  useKeyring_ = keyring_ && checkKeyringSupport();
}

bool SecureTokenStorage::checkKeyringSupport() {
  if (!keyring_->Set(kKeyringService, "test-key", "test")) return false;
  (void)keyring_->Delete(kKeyringService, "test-key");
  return true;
}

base::Result<void> SecureTokenStorage::SaveToken(const StoredToken& token) {
  std::string bytes = encodeStoredToken(token);
  if (useKeyring_ && keyring_->Set(kKeyringService, kKeyringAccount, bytes)) return {};
  return saveToFile(bytes);
}

base::Result<StoredToken> SecureTokenStorage::GetToken() {
  std::string bytes;
  bool found = false;
  if (useKeyring_) {
    if (auto secret = keyring_->Get(kKeyringService, kKeyringAccount)) {
      bytes = std::move(*secret);
      found = true;
    }
  }
  if (!found) {
    auto data = readFromFile();
    if (!data) return base::fail(data.error());
    bytes = std::move(*data);
  }
  auto t = decodeStoredToken(bytes);
  if (!t) return base::fail(t.error(), "failed to unmarshal token");
  return t;
}

base::Result<void> SecureTokenStorage::DeleteToken() {
  base::Result<void> fromKeyring;
  if (useKeyring_) fromKeyring = keyring_->Delete(kKeyringService, kKeyringAccount);
  auto fromFile = deleteFile();
  if (useKeyring_ && !fromKeyring && !fromFile) {
    return base::fail("failed to delete token from both keyring and file: keyring: " +
                      fromKeyring.error().text() + ", file: " + fromFile.error().text());
  }
  return {};
}

base::Result<void> SecureTokenStorage::saveToFile(const std::string& bytes) {
  if (auto r = base::makeDirs(configPath_, 0700); !r) {
    return base::fail(r.error(), "failed to create config directory");
  }
  // The replacement keeps an existing file's mode; a token must never be readable by others,
  // whatever happened to the old file.
  std::string path = tokenFile();
  if (struct stat st{};
      ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
    ::chmod(path.c_str(), 0600);
  }
  if (auto r = base::writeFileAtomic(path, bytes, 0600); !r) {
    return base::fail(r.error(), "failed to write token file");
  }
  return {};
}

base::Result<std::string> SecureTokenStorage::readFromFile() {
  auto data = base::readFile(tokenFile());
  if (!data && base::isNotExist(data.error())) return base::fail("no stored credentials found");
  return data;
}

base::Result<void> SecureTokenStorage::deleteFile() {
  std::string path = tokenFile();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail("remove " + path + ": " + base::errnoText(errno));
  }
  return {};
}

std::shared_ptr<SecureTokenStorage> NewTokenStorage(const std::string& configDir) {
  return std::make_shared<SecureTokenStorage>(configDir, NewSecretServiceKeyring());
}

}  // namespace quillfen::auth

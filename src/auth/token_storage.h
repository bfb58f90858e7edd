#pragma once
// Where the operator's tokens live between runs: the system keyring when one is usable, else
// auth_token.json (0600, in the 0700 configuration directory). Client-credentials tokens of CI
// runs are never stored.
#include <memory>
#include <string>

#include "auth/keyring.h"
#include "auth/timestamp.h"
#include "base/error.h"

namespace quillfen::auth {

struct TokenResponse;

struct StoredToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  Timestamp ExpiresAt;  // zero time: no expiry recorded, always treated as expired
  std::string Scope;

  // The five texts of `r`, expiring `expires_in` seconds from now (local zone).
  static StoredToken fromResponse(const TokenResponse& r);
};

// Compact JSON with members access_token, refresh_token, id_token, token_type, expires_at,
// scope.
std::string encodeStoredToken(const StoredToken& t);
// The error never quotes the input, which may hold a token.
base::Result<StoredToken> decodeStoredToken(std::string_view text);

// True from five minutes before the token's expiry on.
bool isExpired(const StoredToken& t);

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual base::Result<void> DeleteToken() = 0;
  virtual base::Result<StoredToken> GetToken() = 0;
  virtual bool IsTokenExpired(const StoredToken& token) const = 0;
  virtual base::Result<void> SaveToken(const StoredToken& token) = 0;
};

inline constexpr const char* kKeyringService = "orvaline-quillfen";
inline constexpr const char* kKeyringAccount = "auth-tokens";
inline constexpr const char* kTokenFileName = "auth_token.json";

class SecureTokenStorage : public TokenStorage {
 public:
  // Uses `keyring` when it passes the probe (checkKeyringSupport); null means no keyring.
  SecureTokenStorage(std::string configPath, std::shared_ptr<Keyring> keyring);

  base::Result<void> DeleteToken() override;
  base::Result<StoredToken> GetToken() override;
  bool IsTokenExpired(const StoredToken& token) const override { return isExpired(token); }
  base::Result<void> SaveToken(const StoredToken& token) override;

  bool usesKeyring() const { return useKeyring_; }
  const std::string& configPath() const { return configPath_; }
  std::string tokenFile() const { return configPath_ + "/" + kTokenFileName; }

 private:
  bool checkKeyringSupport();
  base::Result<void> saveToFile(const std::string& bytes);
  base::Result<std::string> readFromFile();
  base::Result<void> deleteFile();

  bool useKeyring_ = false;
  std::string configPath_;
  std::shared_ptr<Keyring> keyring_;
};

// The store in the configuration directory `configDir`, with the system keyring when it answers.
std::shared_ptr<SecureTokenStorage> NewTokenStorage(const std::string& configDir);

}  // namespace quillfen::auth

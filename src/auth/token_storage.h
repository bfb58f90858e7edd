#pragma once
// Where the operator's tokens live between runs: the system keyring when one is usable, else
// auth_token.json (0600, in the 0700 configuration directory). Client-credentials tokens of CI
// runs are never stored.
#include <memory>
#include <string>

#include "auth/keyring.h"
#include "auth/timestamp.h"
#include "base/error.h"
#include "base/files.h"

namespace quillfen::auth {

struct TokenResponse;

// A keyring is there but locked, refusing or not answering: a token is neither read from nor
// saved anywhere else in its place.
struct KeyringTrouble {};

// The token file is there but cannot be read (not a regular file, no permission): unlike a
// missing or garbled one, worth an error of its own rather than "not authenticated".
struct TokenUnreadable {};

struct StoredToken {
  std::string accessToken;
  std::string refreshToken;
  std::string idToken;
  std::string tokenType;
  Timestamp expiresAt;  // zero time: the server named no lifetime (unknown, not expired)
  std::string scope;
  Timestamp issuedAt;  // when the token arrived; zero in records of older versions

  // The five texts of `r`, expiring `expires_in` seconds from now (local zone); without a
  // positive expires_in the expiry is unknown.
  static StoredToken fromResponse(const TokenResponse& r);
  // The record after a refresh: members the answer leaves out (refresh token, ID token, scope)
  // stay as they were, since a server that does not rotate need not repeat them.
  static StoredToken afterRefresh(const StoredToken& old, const TokenResponse& r);
};

// Compact JSON with members access_token, refresh_token, id_token, token_type, expires_at,
// scope and, when known, issued_at.
std::string encodeStoredToken(const StoredToken& t);
// The error never quotes the input, which may hold a token.
base::Result<StoredToken> decodeStoredToken(std::string_view text);

// True from shortly before the token's expiry on: five minutes, or a tenth of the token's
// lifetime when that is shorter (a 300 s token is not expired on arrival). A token of unknown
// expiry counts as valid; the service's 401 tells otherwise.
bool isExpired(const StoredToken& t);
// The stored token marked as expired now (after the service refused it), so the next command
// refreshes it and `login` starts a new sign-in.
StoredToken markedExpired(StoredToken t);

// Why a refreshed token could not be kept: "failed to save refreshed token: <cause>", and when
// the server rotated the refresh token, that the one still stored is spent and the sign-in lost.
base::Error unsavedRefresh(const base::Error& cause, const StoredToken& before,
                           const StoredToken& after);

// Held around reading, refreshing and saving a token (TokenStorage::lockForRefresh).
using RefreshLock = base::FileLock;

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual base::Result<void> deleteToken() = 0;
  virtual base::Result<StoredToken> getToken() = 0;
  virtual bool isTokenExpired(const StoredToken& token) const = 0;
  virtual base::Result<void> saveToken(const StoredToken& token) = 0;
  // One refresh at a time across runs: a server that rotates refresh tokens revokes the whole
  // sign-in when one comes back twice, so the token is read again under the lock.
  virtual base::Result<RefreshLock> lockForRefresh() { return RefreshLock(); }
};

inline constexpr const char* kKeyringService = "orvaline-quillfen";
inline constexpr const char* kKeyringAccount = "auth-tokens";
inline constexpr const char* kTokenFileName = "auth_token.json";

class SecureTokenStorage : public TokenStorage {
 public:
  // Uses `keyring` when it passes the probe (checkKeyringSupport); null means no keyring.
  SecureTokenStorage(std::string configPath, std::shared_ptr<Keyring> keyring);
  // The store in the configuration directory `configDir`, with the system keyring when it
  // answers. `interactive` (login, logout) gives a keyring that asks to be unlocked the time a
  // person needs for its prompt.
  static std::shared_ptr<SecureTokenStorage> create(const std::string& configDir,
                                                    bool interactive = false);

  // Removes the token from the keyring and the file; nothing stored is no failure. Fails with
  // the causes when either could not be cleared: a keyring that is there but locked or not
  // answering may still hold the token, so that is never success.

  base::Result<void> deleteToken() override;
  base::Result<StoredToken> getToken() override;
  bool isTokenExpired(const StoredToken& token) const override { return isExpired(token); }
  base::Result<void> saveToken(const StoredToken& token) override;
  // A lock file beside the token file, held with flock(2) until the lock goes.
  base::Result<RefreshLock> lockForRefresh() override;

  bool usesKeyring() const { return useKeyring_; }
  const std::string& configPath() const { return configPath_; }
  std::string tokenFile() const { return configPath_ + "/" + kTokenFileName; }

 private:
  bool checkKeyringSupport();
  base::Result<void> saveToFile(const std::string& bytes);
  base::Result<std::string> readFromFile();

  // `what` failed because the keyring is there but locked, refusing or not answering.
  base::Error troubleError(const std::string& what) const;

  bool useKeyring_ = false;
  // The probe failed, but a keyring is there (locked, refusing or slow): it may hold a token,
  // and a token meant for it must not land in a plain file instead.
  bool keyringTroubled_ = false;
  std::string trouble_;
  std::string configPath_;
  std::shared_ptr<Keyring> keyring_;
};

}  // namespace quillfen::auth

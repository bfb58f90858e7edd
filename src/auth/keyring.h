#pragma once
// The operating system's keyring: one secret text per (service, account).
#include <memory>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace quillfen::auth {

// A read of an absent entry, or a delete of one, fails with this payload.
struct KeyringNotFound {};
// No keyring service is there to ask (no session bus, or no Secret Service on it): nothing can
// be stored in it, and nothing is held there either.
struct KeyringUnavailable {};
// The keyring did not answer within the call's limit; it may hold entries all the same.
struct KeyringTimeout {};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual base::Result<void> set(const std::string& service, const std::string& account,
                                 const std::string& secret) = 0;
  virtual base::Result<std::string> get(const std::string& service, const std::string& account) = 0;
  virtual base::Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// How long one keyring call may take before it is abandoned as a failure.
inline constexpr base::Duration kKeyringCallLimit = std::chrono::seconds(1);

// The desktop Secret Service (GNOME Keyring, KWallet...) on the D-Bus session bus, through
// libsecret. Entries carry the attributes "service" and "username", the layout other keyring
// clients use, and go to the default collection.
//
// The service must answer within `answerLimit`: a session bus whose Secret Service is
// activatable but never answers would otherwise hold a command for the bus's activation
// timeout (25 s to minutes). Each call on a service that answered is then bounded by `limit`,
// which may be long enough for a person to unlock the keyring at its prompt. A call that runs
// out of time is cancelled and fails with KeyringTimeout.
std::shared_ptr<Keyring> secretServiceKeyring(base::Duration limit = kKeyringCallLimit,
                                              base::Duration answerLimit = kKeyringCallLimit);

// How long `login` and `logout` wait for a keyring that asks its owner to unlock it.
inline constexpr base::Duration kKeyringPromptLimit = std::chrono::minutes(2);

}  // namespace quillfen::auth

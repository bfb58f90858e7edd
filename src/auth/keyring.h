#pragma once
// The operating system's keyring: one secret text per (service, account).
#include <memory>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace quillfen::auth {

// A read of an absent entry, or a delete of one, fails with this payload.
struct KeyringNotFound {};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual base::Result<void> Set(const std::string& service, const std::string& account,
                                 const std::string& secret) = 0;
  virtual base::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual base::Result<void> Delete(const std::string& service, const std::string& account) = 0;
};

// How long one keyring call may take before it is abandoned as a failure.
inline constexpr base::Duration kKeyringCallLimit = std::chrono::seconds(1);

// The desktop Secret Service (GNOME Keyring, KWallet...) on the D-Bus session bus, through
// libsecret. Entries carry the attributes "service" and "username", the layout other keyring
// clients use, and go to the default collection.
//
// Every call is bounded by `limit`: a session bus whose Secret Service is activatable but never
// answers would otherwise hold a command for the bus's activation timeout (25 s to minutes).
// A call that runs out of time is cancelled and fails like any other keyring failure.
std::shared_ptr<Keyring> NewSecretServiceKeyring(base::Duration limit = kKeyringCallLimit);

}  // namespace quillfen::auth

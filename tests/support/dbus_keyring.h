#pragma once
// Private D-Bus session buses for keyring tests, each run by `dbus-run-session` as a child of
// the test and gone when the object is destroyed:
//  - withKeyring(): a real gnome-keyring-daemon (secrets component), unlocked, owning
//    org.freedesktop.secrets before the bus address is handed out;
//  - withStalledSecretService(): org.freedesktop.secrets is activatable but the program started
//    for it never answers, as on desktops whose keyring daemon is broken.
// Point a program at one by setting DBUS_SESSION_BUS_ADDRESS to address().
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/cli_runner.h"

namespace quillfen::testing {

class DBusSession {
 public:
  static std::unique_ptr<DBusSession> withKeyring();
  static std::unique_ptr<DBusSession> withStalledSecretService();
  ~DBusSession();
  DBusSession(const DBusSession&) = delete;
  DBusSession& operator=(const DBusSession&) = delete;

  const std::string& address() const { return address_; }

  // secret-tool against this session's keyring (attributes service/username).
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;
  bool store(const std::string& service, const std::string& account,
             const std::string& secret) const;
  // Locks the keyring's default collection, as a desktop does on idle or suspend. Unlocking
  // needs a prompt, which fails at once here (no display for the prompter).
  bool lock() const;
  // Whether an entry exists, locked or not (without unlocking anything).
  bool holds(const std::string& service, const std::string& account) const;

 private:
  DBusSession() = default;
  bool start(const std::string& script, const std::string& configFile);

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
  std::string servicePidFile_;
};

// dbus-run-session, gnome-keyring-daemon and secret-tool are all installed.
bool keyringToolsAvailable();

}  // namespace quillfen::testing

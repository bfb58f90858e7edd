#pragma once
// The local configuration: one small JSON file per user, overlaid by QUILLFEN_* variables at
// every load and completed with the build's defaults. The variables come from the environment
// the store is given, never from the process.
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace quillfen::config {

// The namespace of a configuration that names none.
inline constexpr const char* kDefaultNamespace = "quillfen";

struct Config {
  std::string tenant;
  std::string ns;
  std::string authURL;
  std::string clientID;
  std::string apiURL;
  std::string clientSecret;
  std::string poolID;
};

// The build's built-in values.
std::string defaultAuthURL();
std::string defaultAPIURL();
std::string defaultClientID();

class ConfigManager {
 public:
  ConfigManager(std::string dir, std::string file, base::Environment env = {})
      : dir_(std::move(dir)), file_(std::move(file)), env_(std::move(env)) {}
  // The user's file in configDir(env). Touches no file.
  static ConfigManager fromEnvironment(const base::Environment& env);
  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }

  base::Result<Config> loadConfig() const;
  base::Result<void> saveConfig(const Config& c) const;

 private:
  std::string dir_, file_;
  base::Environment env_;
};

// $XDG_CONFIG_HOME/orvaline-quillfen or ~/.config/orvaline-quillfen. Touches no file.
std::string configDir(const base::Environment& env);

// The file's JSON form: keys in field order, secret and pool only when set.
std::string encodeConfig(const Config& c);
base::Result<Config> decodeConfig(std::string_view text);

bool isCiMode(const base::Environment& env);
std::string getOAuthScope(const base::Environment& env);
// The override in the environment, else the endpoint below `authURL` (the configured auth URL;
// the build's one when not given).
std::string getOAuthDeviceURL(const base::Environment& env, const std::string& authURL = "");
std::string getOAuthTokenURL(const base::Environment& env, const std::string& authURL = "");

}  // namespace quillfen::config

#pragma once
// The settings layer: the only code that reads the process environment. It takes one copy at
// start-up; the settings registry and the typed settings below are read from that copy.
//
// The registry: a lookup takes, highest first, a value the program set, a bound flag that was
// given, the environment variable named by the upper-cased key, the YAML settings file.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/text.h"

namespace quillfen::cli {

// The process environment, read once.
base::Environment processEnvironment();

class Settings {
 public:
  Settings() = default;
  explicit Settings(base::Environment env) : env_(std::move(env)) {}

  void set(const std::string& key, const std::string& value) { explicit_[key] = value; }
  // `given` tells whether the flag appeared; `value` reads it.
  void bindFlag(const std::string& key, std::function<bool()> given,
                std::function<std::string()> value) {
    flags_[key] = {std::move(given), std::move(value)};
  }
  void enableEnv(bool on = true) { envOn_ = on; }
  // Reads a YAML file's top-level scalars. False (and an empty layer) when it cannot be read.
  bool readFile(const std::string& path);
  const std::string& fileUsed() const { return fileUsed_; }

  std::string getString(const std::string& key) const;
  // Whether getString(key) answers with the environment variable's value.
  bool fromEnvironment(const std::string& key) const;
  // parseBool's reading; false for anything it refuses (initConfig warns about those).
  bool getBool(const std::string& key) const;

 private:
  struct Flag {
    std::function<bool()> given;
    std::function<std::string()> value;
  };
  base::Environment env_;
  std::map<std::string, std::string> explicit_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> file_;
  std::string fileUsed_;
  bool envOn_ = false;
};

// Settings that exist so that tests and the sandbox can run commands quickly against local
// fakes (README, "Environment settings for tests"), and the release server override.
struct TestSettings {
  std::string releaseURL;                      // QUILLFEN_RELEASE_URL
  std::optional<base::Duration> retryWait;     // QUILLFEN_API_RETRY_WAIT
  std::optional<base::Duration> waitInterval;  // QUILLFEN_WAIT_INTERVAL
};
TestSettings testSettings(const base::Environment& env);

}  // namespace quillfen::cli

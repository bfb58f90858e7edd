#pragma once
// The process-wide settings registry. A lookup takes, highest first: a value the program set,
// a bound flag that was given, the environment variable named by the upper-cased key, the
// YAML settings file.
#include <functional>
#include <map>
#include <string>

namespace quillfen::cli {

class Settings {
 public:
  void set(const std::string& key, const std::string& value) { explicit_[key] = value; }
  // `given` tells whether the flag appeared; `value` reads it.
  void bindFlag(const std::string& key, std::function<bool()> given,
                std::function<std::string()> value) {
    flags_[key] = {std::move(given), std::move(value)};
  }
  void enableEnv(bool on = true) { env_ = on; }
  // Reads a YAML file's top-level scalars. False (and an empty layer) when it cannot be read.
  bool readFile(const std::string& path);
  const std::string& fileUsed() const { return fileUsed_; }

  std::string getString(const std::string& key) const;
  bool getBool(const std::string& key) const;
  void reset();

 private:
  struct Flag {
    std::function<bool()> given;
    std::function<std::string()> value;
  };
  std::map<std::string, std::string> explicit_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> file_;
  std::string fileUsed_;
  bool env_ = false;
};

Settings& settings();

}  // namespace quillfen::cli

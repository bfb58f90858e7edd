#include "cli/settings.h"

#include <yaml-cpp/yaml.h>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"

namespace quillfen::cli {

Settings& settings() {
  static Settings s;
  return s;
}

void Settings::reset() {
  *this = Settings();
}

bool Settings::readFile(const std::string& path) {
  file_.clear();
  auto data = base::readFile(path);
  if (!data) return false;
  try {
    YAML::Node root = YAML::Load(*data);
    if (!root.IsMap()) {
      if (!root.IsNull()) return false;
    } else {
      for (const auto& kv : root) {
        if (kv.second.IsScalar()) {
          file_[base::toLower(kv.first.as<std::string>())] = kv.second.Scalar();
        }
      }
    }
  } catch (const YAML::Exception&) {
    file_.clear();
    return false;
  }
  fileUsed_ = path;
  return true;
}

std::string Settings::getString(const std::string& key) const {
  if (auto it = explicit_.find(key); it != explicit_.end()) return it->second;
  if (auto it = flags_.find(key); it != flags_.end() && it->second.given()) {
    return it->second.value();
  }
  if (env_) {
    std::string v = base::getenv(base::toUpper(key).c_str());
    if (!v.empty()) return v;
  }
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (auto it = flags_.find(key); it != flags_.end()) return it->second.value();
  return "";
}

bool Settings::getBool(const std::string& key) const {
  std::string v = base::toLower(getString(key));
  return v == "1" || v == "t" || v == "true" || v == "yes" || v == "on";
}

}  // namespace quillfen::cli

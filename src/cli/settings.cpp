/*
 * Copies the process environment once and answers lookups from separate layers. Precedence is
 * decided inside getString at each call, so the order in which layers were filled does not matter.
 * The environment layer is off until enableEnv, and testSettings bypasses the layers to read an
 * environment copy directly.
 */
#include "cli/settings.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "base/files.h"

extern char** environ;

namespace quillfen::cli {

base::Environment processEnvironment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives A and b=c. If a name
    // occurs twice, the first entry stays.
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return base::Environment(std::move(vars));
}

// An empty document counts as read and gives an empty layer, but a list or a lone scalar is
// refused. Keys are lower-cased, so lookups must use lower case, and keys differing only in case
// overwrite one another. Nested values are skipped.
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

// A set value or a given flag wins even when empty, but an empty environment variable counts as
// unset. A flag that was not given is asked last, for its default.
std::string Settings::getString(const std::string& key) const {
  if (auto it = explicit_.find(key); it != explicit_.end()) return it->second;
  if (auto it = flags_.find(key); it != flags_.end() && it->second.given()) {
    return it->second.value();
  }
  if (envOn_) {
    std::string v = env_.get(base::toUpper(key));
    if (!v.empty()) return v;
  }
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (auto it = flags_.find(key); it != flags_.end()) return it->second.value();
  return "";
}

// Repeats the first three steps of getString and must change together with them; connectKube
// relies on it to decide whether the path may be a list.
bool Settings::fromEnvironment(const std::string& key) const {
  if (explicit_.count(key)) return false;
  if (auto it = flags_.find(key); it != flags_.end() && it->second.given()) return false;
  return envOn_ && !env_.get(base::toUpper(key)).empty();
}

bool Settings::getBool(const std::string& key) const {
  return base::parseBool(getString(key)).value_or(false);
}

namespace {

// Malformed and negative values count as unset, and so does zero unless allowed: 0s is accepted
// for the retry wait but not for the wait interval.
std::optional<base::Duration> duration(const base::Environment& env, const char* name,
                                       bool zeroAllowed) {
  std::string v = env.get(name);
  if (v.empty()) return std::nullopt;
  auto d = base::parseDuration(v);
  if (!d || d->count() < 0 || (!zeroAllowed && d->count() == 0)) return std::nullopt;
  return *d;
}

}  // namespace

TestSettings testSettings(const base::Environment& env) {
  TestSettings t;
  t.releaseURL = env.get("QUILLFEN_RELEASE_URL");
  // Tuning knob for slow links and for tests, which must not wait seconds between retries.
  t.retryWait = duration(env, "QUILLFEN_API_RETRY_WAIT", true);
  t.waitInterval = duration(env, "QUILLFEN_WAIT_INTERVAL", false);
  return t;
}

}  // namespace quillfen::cli

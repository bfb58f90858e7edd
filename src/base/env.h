#pragma once
// The process environment as a value. The settings layer reads the real one once at start-up
// (cli/settings.h); everything below gets what it needs from this copy, and tests build theirs.
#include <map>
#include <string>
#include <utility>

namespace quillfen::base {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  // The variable's value, or empty when unset.
  std::string get(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return vars_.contains(name); }
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace quillfen::base

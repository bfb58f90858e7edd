#pragma once
#include <cstdlib>
#include <string>

namespace quillfen::base {
// The variable's value, or empty when unset.
inline std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace quillfen::base

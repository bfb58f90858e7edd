#pragma once
// Helpers of the renderers in cli/.
#include <cstring>
#include <string_view>

namespace quillfen::cli {

// The text up to its first NUL byte, as a C string shows it. What the commands have always
// shown of outside text (an answer's body, an object's field), so it stays that way.
inline std::string_view upToNul(std::string_view s) {
  const void* nul = std::memchr(s.data(), 0, s.size());
  return nul ? s.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - s.data())) : s;
}

}  // namespace quillfen::cli

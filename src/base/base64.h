#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::base {
// Standard alphabet, padded.
std::string base64Encode(std::string_view data);
// Standard alphabet; padding required; line breaks are skipped. nullopt on malformed input.
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe alphabet, padding optional (JWT segments).
std::optional<std::string> base64URLDecode(std::string_view text);
}  // namespace quillfen::base

#pragma once
// JSON text as the program prints it: two-space documents or compact lines, with <, > and &
// escaped inside strings so output can be pasted into HTML safely.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillfen::base {

using Json = nlohmann::ordered_json;

// Two-space indented document (no trailing newline).
std::string toJsonIndent(const Json& j);
std::string toJsonIndent(const nlohmann::json& j);
// Compact form.
std::string toJsonCompact(const Json& j);
std::string toJsonCompact(const nlohmann::json& j);

// Parses JSON, turning the library's exception into an error.
Result<Json> parseJSON(std::string_view text);

// "object", "array", "string", "number", "bool" or "null", as the decoders' errors name a value.
std::string jsonKind(const Json& j);

// Escapes <, > and & in already-encoded JSON text. Outside strings JSON has none of them.
std::string escapeHTML(std::string text);

}  // namespace quillfen::base

#include "base/json.h"

namespace quillfen::base {

std::string escapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
template <class J>
std::string dump(const J& j, int indent) {
  // Invalid UTF-8 is replaced rather than thrown on: output must never abort a command.
  return escapeHTML(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}
}  // namespace

std::string toJsonIndent(const Json& j) {
  return dump(j, 2);
}
std::string toJsonIndent(const nlohmann::json& j) {
  return dump(j, 2);
}
std::string toJsonCompact(const Json& j) {
  return dump(j, -1);
}
std::string toJsonCompact(const nlohmann::json& j) {
  return dump(j, -1);
}

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep only the readable part.
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    // "; last read: '...'" quotes the input, which may hold secrets: drop it and what follows.
    if (auto p = msg.find("; last read: "); p != std::string::npos) msg.resize(p);
    return fail(msg);
  }
}

std::string jsonKind(const Json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "null";
}

}  // namespace quillfen::base

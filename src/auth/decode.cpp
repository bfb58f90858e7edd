/*
 * Turns JSON text into typed fields while keeping the input's values out of error messages. Text
 * is parsed first; a reader is then opened over the tree and copies members out by name. The
 * reader holds only a pointer, so the tree must outlive it.
 */
#include "auth/decode.h"

namespace quillfen::auth::detail {

base::Result<base::Json> parseQuiet(std::string_view text) {
  auto j = base::parseJSON(text);
  if (j) return j;
  // The parser's message goes on with "; last read: '<the text it read>'": drop that and
  // whatever follows it.
  std::string msg = j.error().text();
  if (auto start = msg.find("; last read: "); start != std::string::npos) msg.resize(start);
  return base::fail(msg);
}

base::Result<ObjectReader> ObjectReader::open(const base::Json& j, const char* typeName) {
  if (!j.is_object() && !j.is_null()) {
    return base::fail("json: cannot unmarshal " + base::jsonKind(j) + " into " + typeName);
  }
  return ObjectReader(&j);
}

const base::Json* ObjectReader::member(const char* key) const {
  // A reader may be open over null, so this test precedes the lookup and makes its members read as
  // absent.
  if (!j_->is_object()) return nullptr;
  auto it = j_->find(key);
  if (it == j_->end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<void> ObjectReader::text(const char* key, std::string& out) const {
  const base::Json* m = member(key);
  if (!m) return {};
  if (!m->is_string()) {
    return base::fail("json: cannot unmarshal " + base::jsonKind(*m) + " into field " + key +
                      " of type string");
  }
  out = m->get<std::string>();
  return {};
}

base::Result<void> ObjectReader::integer(const char* key, int64_t& out) const {
  const base::Json* m = member(key);
  if (!m) return {};
  // Unsigned comes first because the library counts unsigned numbers as integers too.
  // 9223372036854775808, one above INT64_MAX, falls through to the error instead of wrapping to a
  // negative value.
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v);
      return {};
    }
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return {};
  }
  return base::fail("json: cannot unmarshal " + base::jsonKind(*m) + " into field " + key +
                    " of type int");
}

}  // namespace quillfen::auth::detail

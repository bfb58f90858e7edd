/*
 * Looks up nested members of a Json tree by a path of keys. The typed readers go through at, which
 * builds on find and turns a missing member into null, so each needs just one type test before
 * falling back to its empty value.
 */
#include "k8s/object.h"

#include <limits>

namespace quillfen::k8s::obj {

using base::Json;

const Json* find(const Json& o, std::initializer_list<const char*> path) {
  const Json* cur = &o;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

const Json& at(const Json& o, std::initializer_list<const char*> path) {
  // Static, so the returned reference outlives the call; found members instead live as long as the
  // object passed in.
  static const Json kNull;
  const Json* v = find(o, path);
  return v ? *v : kNull;
}

std::string name(const Json& o) {
  return str(o, {"metadata", "name"});
}

std::string str(const Json& o, std::initializer_list<const char*> path) {
  const Json& v = at(o, path);
  return v.is_string() ? v.get<std::string>() : "";
}

int64_t num(const Json& o, std::initializer_list<const char*> path) {
  const Json& v = at(o, path);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) {
    // Out-of-range doubles would make the conversion undefined; clamp them.
    double d = v.get<double>();
    // The limit lies just under 2^63, about 9.223e18. Smaller fractions are cut toward zero: 2.9
    // gives 2.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool flag(const Json& o, std::initializer_list<const char*> path) {
  const Json& v = at(o, path);
  return v.is_boolean() && v.get<bool>();
}

const Json& items(const Json& list) {
  // A shared empty array lets callers loop without checking for a missing list.
  static const Json kEmpty = Json::array();
  const Json& v = at(list, {"items"});
  return v.is_array() ? v : kEmpty;
}

std::optional<base::TimePoint> time(const Json& o, std::initializer_list<const char*> path) {
  std::string s = str(o, path);
  if (s.empty()) return std::nullopt;
  auto t = base::parseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string quantity(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace quillfen::k8s::obj

#pragma once
// Reading generic objects (decoded manifests and API answers) without tripping over a member
// of another shape: every accessor answers "absent" instead.
#include <initializer_list>
#include <string>

#include "base/json.h"
#include "deploy/documents.h"
#include "k8s/rest.h"

namespace quillfen::deploy::tree {

inline const base::Json* at(const base::Json& obj, std::initializer_list<const char*> path) {
  const base::Json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

inline std::string str(const base::Json& obj, std::initializer_list<const char*> path) {
  const base::Json* v = at(obj, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

inline const base::Json& items(const base::Json& list) {
  static const base::Json empty = base::Json::array();
  const base::Json* v = at(list, {"items"});
  return v && v->is_array() ? *v : empty;
}

inline std::string name(const base::Json& obj) {
  return str(obj, {"metadata", "name"});
}

// The API resource that serves a decoded document, for the REST client.
inline k8s::GroupVersionResource resourceOf(const base::Json& obj) {
  auto g = getGroupVersionResource(obj);
  return {g.group, g.version, g.resource};
}

}  // namespace quillfen::deploy::tree

#pragma once
// Reading decoded Kubernetes objects (API answers and manifests) without tripping over a member
// of another shape: every reader answers "absent" (null, "", 0, false) instead.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace quillfen::k8s::obj {

const base::Json& at(const base::Json& o, std::initializer_list<const char*> path);
// The member itself, or null when the path does not lead to one (a present null is found).
const base::Json* find(const base::Json& o, std::initializer_list<const char*> path);
std::string str(const base::Json& o, std::initializer_list<const char*> path);
int64_t num(const base::Json& o, std::initializer_list<const char*> path);
bool flag(const base::Json& o, std::initializer_list<const char*> path);
const base::Json& items(const base::Json& list);
// metadata.name.
std::string name(const base::Json& o);
// A timestamp member; nullopt when absent or unreadable.
std::optional<base::TimePoint> time(const base::Json& o, std::initializer_list<const char*> path);
// The text of a quantity ("10Gi"); numbers as written.
std::string quantity(const base::Json& v);

}  // namespace quillfen::k8s::obj

#pragma once
// What an install or upgrade may write over: only objects this tool (or its controller) made.
// An object of the same name that someone else keeps stops the run before its first write.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "deploy/live_objects.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// "Kind/name", with the manager its label names when there is one.
std::string foreignObjectText(const std::string& kind, const std::string& name,
                              const base::Json& live);
// Whether a write over `live` is left out rather than refused: a Secret whose label names
// another manager (a pull Secret kept by another tool is still the one the workload uses).
bool keptByOtherManager(const std::string& kind, const base::Json& live);
// The refusal for objects of `ns` that are not ours.
base::Error foreignObjectsError(const std::string& ns, const std::vector<std::string>& objects);
// The set's objects that exist and are not ours, as foreignObjectText names them, from the
// reads in `known` (an object it holds no answer for is checked again when it is written).
std::vector<std::string> foreignObjects(const manifests::ManifestSet& set,
                                        const LiveObjects& known);

}  // namespace quillfen::deploy

#pragma once
// The live state of a manifest set's objects, read side by side before an upgrade's dry run and
// writes: each object then costs its write rather than a read and a write one after the other.
// The answers to this run's own writes replace what was read, so a second write of an object
// carries the resource version the first one got. Lookups may run side by side (the dry run);
// `wrote` is called only by the one thread that writes.
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

class LiveObjects {
 public:
  // Every object of `set` (by its own namespace, as the writes address it), read at once.
  static LiveObjects read(const base::Context& ctx, const k8s::Client& client,
                          const manifests::ManifestSet& set);

  // The read (or the last write) of the object: the object, or a "not found" refusal. Null when
  // it was not read, or the read failed otherwise (the caller asks again, as it would have).
  const base::Result<base::Json>* find(const k8s::GroupVersionResource& r, const std::string& ns,
                                       const std::string& name) const;
  void wrote(const k8s::GroupVersionResource& r, const std::string& ns, const std::string& name,
             base::Json object);

 private:
  std::map<std::string, base::Result<base::Json>> objects_;  // by resource path
};

}  // namespace quillfen::deploy

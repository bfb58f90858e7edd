#pragma once
// What an upgrade would change: every object of the set the upgrade computes is sent to the API
// server as a dry run (an update over the live object, or a create), and the server's answer is
// compared with what is live; objects of ours that the set no longer holds would go. Nothing is
// written: only reads and dry runs go out.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

enum class DiffAction {
  Created,
  Changed,
  Removed,
  NotOurs,  // an object of the set's name that someone else made: the upgrade would stop
};
// "created", "changed", "removed", "not ours".
std::string_view diffActionText(DiffAction action);

struct ObjectDiff {
  std::string kind;
  std::string ns;
  std::string name;
  DiffAction action = DiffAction::Changed;
  // Changed: a Secret's key lines, then the unified diff of the YAML; empty otherwise.
  std::string diff;
  // Why the change is unusual ("an upgrade would recreate it"), or empty.
  std::string note;
};

struct DiffOptions {
  // The command line or a values file chose the controller's replica count.
  bool replicasChosen = false;
  // Secrets of ours that are written beside the set (and so never go), by name.
  std::set<std::string> writtenBeside;
  // The tenant's document was not applied: the upgrade keeps every Secret in the cluster.
  bool secretsKept = false;
};

// An object as the server returned it, without what the server and the controllers keep
// (managed fields, resource version, uid, generation, creation time, status, revision
// annotations); a Secret's values are hidden.
base::Json comparableObject(const base::Json& obj);
// "data.KEY: (changed)" / "(added)" / "(removed)" lines, one per key that differs, keys
// ascending; values never appear.
std::string secretKeyChanges(const base::Json& live, const base::Json& next);
// What changes from `live` to `next` (both as the server returned them): a Secret's key lines,
// then a unified diff of the comparable YAML. Empty when they are the same.
std::string objectDiff(const base::Json& live, const base::Json& next);

// The differences between the cluster and the set an upgrade would apply, in the set's file
// order, then what would be removed. Any failed read or refused dry run is the error.
base::Result<std::vector<ObjectDiff>> diffAgainstCluster(const base::Context& ctx,
                                                         const k8s::Client& client,
                                                         const manifests::ManifestSet& set,
                                                         const std::string& ns,
                                                         const DiffOptions& options);

// Objects of ours in `ns`, of the kinds the bundle writes, that `set` (as applied) no longer
// holds: what the diff lists as removed, and what an upgrade with --prune deletes.
base::Result<std::vector<ObjectDiff>> objectsNotInSet(const base::Context& ctx,
                                                      const k8s::Client& client,
                                                      const manifests::ManifestSet& set,
                                                      const std::string& ns,
                                                      const DiffOptions& options);

// [{"kind","namespace","name","action","diff"}].
base::Json toJson(const std::vector<ObjectDiff>& diffs);

}  // namespace quillfen::deploy

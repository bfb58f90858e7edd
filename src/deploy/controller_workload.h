#pragma once
// The controller workload across upgrades: the replica count it runs with, and the one
// workload of the mode the operator chose.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "deploy/controller_mode.h"
#include "deploy/live_objects.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// Sets the set's controller workload to the replica count it runs with when an autoscaler
// manages it, or (unless `chosen`: the command line or a values file set a count) when it was
// changed in the cluster, that is when it differs from what the set would write. What was kept,
// for one info line; empty when the set's count stands. `known` answers the workload's read.
std::string keepLiveReplicas(const base::Context& ctx, const k8s::Client& client,
                             manifests::ManifestSet& set, const std::string& ns,
                             const LiveObjects* known, bool chosen);

// With a controller mode chosen, deletes the controller workload of the other kind, when this
// tool made it: the new one has been applied (and is ready, when the command waits).
base::Result<void> removeReplacedController(const base::Context& ctx, const k8s::Client& client,
                                            base::Reporter& reporter, const std::string& ns,
                                            ControllerMode mode);

}  // namespace quillfen::deploy

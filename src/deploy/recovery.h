#pragma once
// What to do when Kubernetes refuses a StatefulSet update because it touches immutable fields:
// recognise the refusal, carry the allowed part of the new manifest over to the live object with
// a rolling restart, and clear out pods stuck in a failed state.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "k8s/client.h"

namespace quillfen::deploy {

inline constexpr const char* kRestartedAtAnnotation = "kubectl.kubernetes.io/restartedAt";

bool isStatefulSetUpdateForbidden(const base::Error* err);
inline bool isStatefulSetUpdateForbidden(const base::Error& err) {
  return isStatefulSetUpdateForbidden(&err);
}

// The current local time as RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string restartTimestamp();

// Sets the restart annotation on a workload's pod template, creating the maps it needs.
// False when the object has no spec.template mapping.
bool stampRestartAnnotation(base::Json& workload, const std::string& timestamp);

// A StatefulSet's volume claim templates cannot change; the live ones are what an update
// carries. The manifest may differ only because of what it does not know (the storage class an
// install picked, labels added by a later version), and a refused update would roll the pods.
void keepLiveClaimTemplates(base::Json& statefulSet, const base::Json& live);

base::Result<void> restartStatefulSet(const base::Context& ctx, const k8s::Client& client,
                                      base::Reporter& reporter, const base::Json& newStatefulSet);
// The pods of StatefulSet `name`: those with its "app" label, else those named after it.
base::Result<std::vector<base::Json>> statefulSetPods(const base::Context& ctx,
                                                      const k8s::Client& client,
                                                      const std::string& ns,
                                                      const std::string& name);
// Deletes the pods of `pods` that have failed, so that they are made again from the current
// template.
void deleteFailedPods(const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
                      const std::string& ns, const std::string& name,
                      const std::vector<base::Json>& pods);
// Both of the above.
base::Result<void> deleteFailedStatefulSetPods(const base::Context& ctx, const k8s::Client& client,
                                               base::Reporter& reporter, const std::string& ns,
                                               const std::string& name);

// A rolling restart of every StatefulSet (Deployment) of the namespace, labelled or not: each
// pod template gets a fresh restart annotation. A failed update is reported on its line and the
// others still restart; only the list fails the call. The number of workloads that could not
// be restarted. With `dryRun` the server only checks each update and nothing changes.
base::Result<int> restartStatefulSets(const base::Context& ctx, const k8s::Client& client,
                                      base::Reporter& reporter, const std::string& ns,
                                      bool dryRun = false);
base::Result<int> restartDeployments(const base::Context& ctx, const k8s::Client& client,
                                     base::Reporter& reporter, const std::string& ns,
                                     bool dryRun = false);

}  // namespace quillfen::deploy

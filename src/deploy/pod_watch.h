#pragma once
// The controller's pods as a wait sees them: the pods of the workload's current template, which
// of them fail in a way that waiting longer will not mend, and what the others still lack.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "k8s/client.h"

namespace quillfen::deploy {

// A pod that will not become ready on its own.
struct PodFailure {
  std::string pod;
  std::string reason;      // as kubectl shows it: "CrashLoopBackOff", "Init:ImagePullBackOff", ...
  std::string container;   // empty for a pod no node takes
  std::string message;     // the kubelet's or the scheduler's words
  bool crashLoop = false;  // the container ran: its logs say why it stopped
};

// One pod of the current template that is not ready yet, with what it shows instead.
struct PodWaiting {
  std::string pod;
  std::string state;  // "ContainerCreating", "Pending", "Running, not ready", ...
};

// Judges the pods of successive polls. A pod the scheduler cannot place fails only after
// `unschedulableGrace`: the scheduler retries, and a volume still being provisioned or a node
// being added makes a pod unschedulable for a while.
class PodWatch {
 public:
  explicit PodWatch(base::Duration unschedulableGrace) : grace_(unschedulableGrace) {}

  // The failure of one pod at `now`, if it has one.
  std::optional<PodFailure> failure(const base::Json& pod, base::TimePoint now);
  // Forget the unschedulable pods that `pods` no longer holds as such.
  void keepOnly(const std::vector<const base::Json*>& pods);

 private:
  base::Duration grace_;
  std::map<std::string, base::TimePoint> unschedulableSince_;  // by pod uid
};

// The Unschedulable condition's reason, as the scheduler writes it.
inline constexpr const char* kUnschedulable = "Unschedulable";

// What a pod that is not ready still lacks, as a few words; empty for a ready pod.
std::string podWaitingState(const base::Json& pod);

// The pods of `workload`'s current template revision (StatefulSet: controller-revision-hash of
// its update revision; Deployment: pod-template-hash of its newest ReplicaSet). Empty while the
// revision is not known yet, so that pods of an earlier, failing template never end a wait.
base::Result<std::vector<base::Json>> currentPods(const base::Context& ctx,
                                                  const k8s::Client& client,
                                                  const base::Json& workload);

// The failure spelled out for the operator: the pod's last events and, for a crash loop, the
// last lines of the container's previous run. Reads that fail leave their part out.
std::string describeFailure(const base::Context& ctx, const k8s::Client& client,
                            const std::string& ns, const PodFailure& f);

// Whether the cluster autoscaler is adding a node for the pod (its events say so): then an
// unschedulable pod is only waiting.
bool scaleUpUnderway(const base::Context& ctx, const k8s::Client& client, const std::string& ns,
                     const std::string& pod);

}  // namespace quillfen::deploy

/*
 * Fits the controller workload of a manifest set to what already runs in the cluster, in two steps
 * around an apply. keepLiveReplicas belongs before the set is written, because it edits the set's
 * document in place; removeReplacedController belongs after it, since it deletes the workload of
 * the other kind. Both look the workload up under one fixed name and act only on what
 * isManagedByUs accepts. They share no state: each asks for the live workload itself.
 */
#include "deploy/controller_workload.h"

#include <fmt/format.h>

#include <optional>

#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {

constexpr const char* kControllerName = "controller";

// A missing or non-integer count reads as 1, but an explicit 0 stays 0, so a workload scaled down
// to nothing is kept that way.
long replicasOf(const Json& workload) {
  const Json* r = k8s::obj::find(workload, {"spec", "replicas"});
  return r && r->is_number_integer() ? r->get<long>() : 1;  // the API server's default
}

// Any kind other than "StatefulSet" maps to Deployments, so callers must pass one of these two.
const k8s::GroupVersionResource& workloadResource(const std::string& kind) {
  return kind == "StatefulSet" ? k8s::gvr::kStatefulSets : k8s::gvr::kDeployments;
}

// The autoscaler whose target is the controller workload of `kind`, or empty.
std::string controllerAutoscaler(const base::Context& ctx, const k8s::Client& client,
                                 const std::string& ns, const std::string& kind) {
  // One that cannot be listed is as good as none: the count is then decided without it.
  auto list = client.rest->list(ctx, k8s::gvr::kHorizontalPodAutoscalers, ns);
  if (!list) return "";
  for (const auto& hpa : k8s::obj::items(*list)) {
    // Name and kind must both match, since a Deployment and a StatefulSet can carry the same name.
    if (k8s::obj::str(hpa, {"spec", "scaleTargetRef", "name"}) == kControllerName &&
        k8s::obj::str(hpa, {"spec", "scaleTargetRef", "kind"}) == kind) {
      return k8s::obj::name(hpa);
    }
  }
  return "";
}

}  // namespace

std::string keepLiveReplicas(const base::Context& ctx, const k8s::Client& client,
                             manifests::ManifestSet& set, const std::string& ns,
                             const LiveObjects* known, bool chosen) {
  for (auto& [file, objects] : set) {
    for (auto& doc : objects) {
      std::string kind = k8s::obj::str(doc, {"kind"});
      if ((kind != "StatefulSet" && kind != "Deployment") || k8s::obj::name(doc) != kControllerName)
        continue;
      // The workload of this kind, else (a mode switch) the one it replaces.
      std::optional<Json> live;
      std::string liveKind;
      for (const std::string& k :
           {kind, std::string(kind == "StatefulSet" ? "Deployment" : "StatefulSet")}) {
        const auto& res = workloadResource(k);
        const base::Result<Json>* seen = known ? known->find(res, ns, kControllerName) : nullptr;
        auto got = seen ? *seen : client.rest->get(ctx, res, ns, kControllerName);
        // A failed read counts like an absent workload: the other kind is tried, and with neither
        // found the set's count stands.
        if (got && isManagedByUs(*got)) {
          live = std::move(*got);
          liveKind = k;
          break;
        }
      }
      if (!live) return "";
      const long running = replicasOf(*live);
      const long wanted = replicasOf(doc);
      // Asks for the live kind, not the document's: during a mode switch the autoscaler still
      // targets the old workload.
      std::string autoscaler = controllerAutoscaler(ctx, client, ns, liveKind);
      // Without an autoscaler, 3 running against 1 wanted keeps 3, unless the count was chosen;
      // then 1 stands. With an autoscaler the running count is written in either case.
      if (autoscaler.empty() && (chosen || running == wanted)) return "";
      doc["spec"]["replicas"] = running;
      if (autoscaler.empty()) {
        return fmt::format(
            "Keeping the controller's {} replicas set in the cluster (use --controller-replicas "
            "to change them)",
            running);
      }
      std::string note = fmt::format(
          "Keeping the controller's {} replicas: HorizontalPodAutoscaler '{}' manages them",
          running, autoscaler);
      if (chosen && running != wanted) note += fmt::format(" ({} replicas not applied)", wanted);
      return note;
    }
  }
  return "";
}

base::Result<void> removeReplacedController(const base::Context& ctx, const k8s::Client& client,
                                            base::Reporter& reporter, const std::string& ns,
                                            ControllerMode mode) {
  // Auto names no kind to keep, so there is no other kind to remove.
  if (mode == ControllerMode::Auto) return {};
  const std::string old = mode == ControllerMode::StatefulSet ? "Deployment" : "StatefulSet";
  const auto& res = workloadResource(old);
  auto live = client.rest->get(ctx, res, ns, kControllerName);
  if (!live) {
    if (k8s::isNotFound(live.error())) return {};
    return base::fail(live.error(), "failed to check for the controller " + old);
  }
  if (!isManagedByUs(*live)) {
    reporter.info(
        fmt::format("Leaving {} '{}' in place: Quillfen did not create it", old, kControllerName));
    return {};
  }
  reporter.info(
      fmt::format("Removing the controller {} (controller-mode={})", old, modeText(mode)));
  auto removed = client.rest->remove(ctx, res, ns, kControllerName);
  // The workload may vanish between the read and the delete; not found is then the wanted end
  // state.
  if (!removed && !k8s::isNotFound(removed.error())) {
    return base::fail(removed.error(), "failed to remove the controller " + old);
  }
  return {};
}

}  // namespace quillfen::deploy

/*
 * Gets a StatefulSet past a refused update and restarts workloads in place. For a refused update,
 * restartStatefulSet reads the live object, lays the changeable parts of the new manifest over it,
 * stamps the pod template and writes it back, then has the failed pods deleted. The namespace-wide
 * restarts share one loop that stamps each listed workload and sends it back. Nothing is kept
 * between calls: the cluster holds all the state, so each change starts from an object just read.
 */
#include "deploy/recovery.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "deploy/documents.h"
#include "k8s/object.h"
#include "k8s/object_types.h"

namespace quillfen::deploy {

using base::Json;

// Goes by the wording of the API server's validation message, in which "Forbidden" marks a field
// that may not change, not a missing right. Either of two fragments is enough; a null error or any
// other text gives false.
bool isStatefulSetUpdateForbidden(const base::Error* err) {
  if (!err) return false;
  std::string text = err->text();
  return text.find("updates to statefulset spec for fields other than") != std::string::npos ||
         text.find("Forbidden: updates to statefulset spec") != std::string::npos;
}

std::string restartTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset is in seconds east of UTC. For -12600 the sign is taken first and the value made
  // positive, then 12600 / 3600 gives 03 and 1800 / 60 gives 30, so the suffix is "-03:30".
  // Dividing the negative value would put a second minus sign into the text.
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[48];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

// The checks up to the template come before any write, so a false return leaves the object as it
// was. Below the template, a missing or non-mapping metadata or annotations is replaced by an
// empty mapping, while annotations already there are kept beside the new stamp.
bool stampRestartAnnotation(Json& workload, const std::string& timestamp) {
  if (!workload.is_object()) return false;
  auto spec = workload.find("spec");
  if (spec == workload.end() || !spec->is_object()) return false;
  auto tmpl = spec->find("template");
  if (tmpl == spec->end() || !tmpl->is_object()) return false;
  Json& meta = (*tmpl)["metadata"];
  if (!meta.is_object()) meta = Json::object();
  Json& annotations = meta["annotations"];
  if (!annotations.is_object()) annotations = Json::object();
  annotations[kRestartedAtAnnotation] = timestamp;
  return true;
}

// Overwrites whatever templates the manifest has with the live ones. If the live object has none,
// or the manifest has no spec mapping, the manifest stays unchanged.
void keepLiveClaimTemplates(Json& statefulSet, const Json& live) {
  const Json* templates = k8s::obj::find(live, {"spec", "volumeClaimTemplates"});
  if (!templates || !statefulSet.is_object()) return;
  auto spec = statefulSet.find("spec");
  if (spec == statefulSet.end() || !spec->is_object()) return;
  (*spec)["volumeClaimTemplates"] = *templates;
}

// Starts from the live object so that its immutable fields go back exactly as the server holds
// them. Of the new spec, replicas, template and updateStrategy are carried over; other differences
// are dropped. The live resourceVersion travels along too, so a write by someone else in between
// makes the update fail with a conflict instead of being overwritten.
base::Result<void> restartStatefulSet(const base::Context& ctx, const k8s::Client& client,
                                      base::Reporter& reporter, const Json& next) {
  std::string ns = k8s::obj::str(next, {"metadata", "namespace"});
  std::string name = k8s::obj::name(next);
  auto res = getGroupVersionResource(next);
  auto live = client.rest->get(ctx, res, ns, name);
  if (!live) return base::fail(live.error());
  Json l = std::move(*live);
  if (!l.contains("spec") || !l["spec"].is_object()) {
    return base::fail("invalid existing StatefulSet spec");
  }
  const Json* nspec = k8s::obj::find(next, {"spec"});
  if (!nspec || !nspec->is_object()) return base::fail("invalid new StatefulSet spec");
  Json& lspec = l["spec"];
  if (nspec->contains("replicas")) lspec["replicas"] = (*nspec)["replicas"];
  if (auto t = nspec->find("template"); t != nspec->end() && t->is_object()) {
    const Json* containers = k8s::obj::find(*t, {"spec", "containers"});
    if (containers && containers->is_array() && !containers->empty() &&
        (*containers)[0].is_object()) {
      // The image is looked up for the message alone; a first container without one does not stop
      // the restart.
      if (auto img = (*containers)[0].find("image");
          img != (*containers)[0].end() && img->is_string()) {
        reporter.info(fmt::format("Updating controller image to: {}", img->get<std::string>()));
      }
    }
    // The whole template is replaced, so the stamp has to come after this copy or it would be
    // lost. The new timestamp changes the template even when the manifest's equals the live one,
    // which is what makes the pods roll. Without a template in the manifest, the live one stays
    // and no stamp is set.
    lspec["template"] = *t;
    if (!stampRestartAnnotation(l, restartTimestamp())) {
      return base::fail("invalid StatefulSet template");
    }
  }
  if (nspec->contains("updateStrategy")) lspec["updateStrategy"] = (*nspec)["updateStrategy"];
  if (auto r = client.rest->update(ctx, res, ns, l); !r) return base::fail(r.error());
  // Runs after the update so that deleted pods can come back from the new template; a rollout can
  // otherwise stall on a pod that does not become ready. The update is already in place by now, so
  // trouble here is a warning and not a failure.
  if (auto r = deleteFailedStatefulSetPods(ctx, client, reporter, ns, name); !r) {
    reporter.warn(fmt::format("Failed to check/delete failed pods for StatefulSet {}: {}", name,
                              r.error().text()));
  }
  return {};
}

namespace {

// A pod counts as failed by its phase, by a container waiting for one of the listed reasons, or by
// a container that ended with a nonzero exit code. One such container is enough. A pod without
// container statuses, such as one just created, is judged by its phase alone.
bool podFailed(const Json& pod) {
  auto phase = k8s::podPhaseOf(pod);
  if (phase == k8s::PodPhase::Failed || phase == k8s::PodPhase::Unknown) return true;
  const Json* statuses = k8s::obj::find(pod, {"status", "containerStatuses"});
  if (!statuses || !statuses->is_array()) return false;
  static const char* const kStuck[] = {"CreateContainerConfigError", "ImagePullBackOff",
                                       "ErrImagePull", "CrashLoopBackOff", "Error"};
  for (const auto& cs : *statuses) {
    std::string reason = k8s::obj::str(cs, {"state", "waiting", "reason"});
    for (const char* s : kStuck) {
      if (reason == s) return true;
    }
    const Json* code = k8s::obj::find(cs, {"state", "terminated", "exitCode"});
    if (code && code->is_number() && code->get<long>() != 0) return true;
  }
  return false;
}

}  // namespace

// The list by name is tried when the label matches nothing; for "web" it takes names that begin
// with "web-", such as "web-0". If that second list fails, the result is empty rather than an
// error, unlike a failure of the first.
base::Result<std::vector<Json>> statefulSetPods(const base::Context& ctx, const k8s::Client& client,
                                                const std::string& ns, const std::string& name) {
  auto byLabel = client.rest->list(ctx, k8s::gvr::kPods, ns, {.labelSelector = "app=" + name});
  if (!byLabel) return base::fail(byLabel.error(), "failed to list pods");
  std::vector<Json> pods;
  for (const auto& p : k8s::obj::items(*byLabel)) pods.push_back(p);
  if (pods.empty()) {
    if (auto all = client.rest->list(ctx, k8s::gvr::kPods, ns)) {
      for (const auto& p : k8s::obj::items(*all)) {
        if (k8s::obj::name(p).starts_with(name + "-")) pods.push_back(p);
      }
    }
  }
  return pods;
}

void deleteFailedPods(const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
                      const std::string& ns, const std::string& name,
                      const std::vector<Json>& pods) {
  int deleted = 0;
  for (const auto& p : pods) {
    if (!podFailed(p)) continue;
    std::string pod = k8s::obj::name(p);
    reporter.info(fmt::format("Deleting failed pod {} (status: {}) to force recreation", pod,
                              k8s::obj::str(p, {"status", "phase"})));
    auto r = client.rest->remove(ctx, k8s::gvr::kPods, ns, pod);
    // A pod that is already gone counts as deleted, since the aim is reached. Any other refusal is
    // reported and the remaining pods are still tried.
    if (!r && !k8s::isNotFound(r.error())) {
      reporter.warn(fmt::format("Failed to delete pod {}: {}", pod, r.error().text()));
      continue;
    }
    ++deleted;
  }
  if (deleted > 0) {
    reporter.info(fmt::format("Deleted {} failed pod(s) for StatefulSet {}", deleted, name));
  }
}

base::Result<void> deleteFailedStatefulSetPods(const base::Context& ctx, const k8s::Client& client,
                                               base::Reporter& reporter, const std::string& ns,
                                               const std::string& name) {
  auto pods = statefulSetPods(ctx, client, ns, name);
  if (!pods) return base::fail(pods.error());
  deleteFailedPods(ctx, client, reporter, ns, name, *pods);
  return {};
}

namespace {

// The error result is kept for a list that fails; refused updates are counted and returned as a
// number, so a caller has to look at both. An empty namespace gives 0.
base::Result<int> restartAll(const base::Context& ctx, const k8s::Client& client,
                             base::Reporter& reporter, const std::string& ns,
                             const k8s::GroupVersionResource& r, const char* kind,
                             const char* plural, bool dryRun) {
  auto list = client.rest->list(ctx, r, ns);
  if (!list) return base::fail(list.error(), std::string("failed to list ") + plural);
  int failed = 0;
  for (const auto& item : k8s::obj::items(*list)) {
    // A copy, because the type and the stamp are written into it before it is sent back whole.
    Json obj = item;
    std::string name = k8s::obj::name(obj);
    reporter.progress(
        fmt::format("{} {} {}...", dryRun ? "Would restart" : "Restarting", kind, name));
    reporter.flush();
    // Items of a list carry no type; the update needs it.
    obj["apiVersion"] = r.groupVersion();
    obj["kind"] = kind;
    stampRestartAnnotation(obj, restartTimestamp());
    // A dry run asks the server whether the restart would be accepted, and changes nothing.
    if (auto u = client.rest->update(ctx, r, ns, obj, {.dryRun = dryRun}); !u) {
      reporter.error(u.error().text(), 1);
      ++failed;
    } else {
      reporter.outcome(base::Reporter::Kind::Success);
    }
  }
  return failed;
}

}  // namespace

base::Result<int> restartStatefulSets(const base::Context& ctx, const k8s::Client& client,
                                      base::Reporter& reporter, const std::string& ns,
                                      bool dryRun) {
  return restartAll(ctx, client, reporter, ns, k8s::gvr::kStatefulSets, "StatefulSet",
                    "StatefulSets", dryRun);
}

base::Result<int> restartDeployments(const base::Context& ctx, const k8s::Client& client,
                                     base::Reporter& reporter, const std::string& ns, bool dryRun) {
  return restartAll(ctx, client, reporter, ns, k8s::gvr::kDeployments, "Deployment", "Deployments",
                    dryRun);
}

}  // namespace quillfen::deploy

/*
 * Checks the recovery path for a StatefulSet that cannot simply be updated: recognising the API
 * server's refusal, deleting pods that are stuck, and updating the StatefulSet with a spec merged
 * from the old and new one. Recognition works on the error text alone. The other steps change an
 * in-memory cluster, whose pods and StatefulSet are then read back to see what was touched and
 * what was left alone.
 */
#include "deploy/recovery.h"

#include <gtest/gtest.h>

#include "support/memory_cluster.h"
#include "unit/deploy/deploy_fixture.h"

namespace quillfen::deploy {
namespace {

using base::Json;
using test::recorded;

// Only the refusal to change immutable fields counts. The conflict in the last check also concerns
// a StatefulSet, but it means that someone else updated the object first, which calls for a retry
// and not for recovery. No error at all gives false.
TEST(StatefulSetRecovery, RecognisesTheForbiddenUpdate) {
  EXPECT_FALSE(isStatefulSetUpdateForbidden(nullptr));
  EXPECT_TRUE(isStatefulSetUpdateForbidden(base::Error(
      "StatefulSet.apps \"controller\" is invalid: spec: Forbidden: updates to statefulset "
      "spec for fields other than 'replicas', 'template' are forbidden")));
  EXPECT_FALSE(isStatefulSetUpdateForbidden(
      base::Error("Operation cannot be fulfilled on statefulsets.apps \"controller\": the "
                  "object has been modified; please apply your changes to the latest version")));
}

Json pod(const std::string& name, Json labels, Json status) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "qf"}, {"labels", labels}}},
          {"status", status}};
}

// Builds a containerStatuses list with a single container, since the state sits one level below
// each list entry.
Json waiting(const std::string& reason) {
  return Json::array({{{"name", "c"}, {"state", {{"waiting", {{"reason", reason}}}}}}});
}
// The exit code is what matters to the callers: 0 is a normal end, anything else a failure.
Json terminated(int code) {
  return Json::array({{{"name", "c"}, {"state", {{"terminated", {{"exitCode", code}}}}}}});
}

// A pod counts as failed by its phase, by a container waiting in CrashLoopBackOff, or by a
// non-zero exit code. The last two apply even while the phase is still Running. ContainerCreating
// is ordinary start-up and exit code 0 a clean end, so of the five labelled pods 0, 1 and 4 go
// while 2 and 3 stay.
TEST(StatefulSetRecovery, DeletesOnlyFailedPods) {
  testing::MemoryCluster fc;
  const Json app = {{"app", "controller"}};
  fc.api.put(pod("controller-0", app, {{"phase", "Failed"}}));
  fc.api.put(pod("controller-1", app,
                 {{"phase", "Running"}, {"containerStatuses", waiting("CrashLoopBackOff")}}));
  fc.api.put(pod("controller-2", app,
                 {{"phase", "Running"}, {"containerStatuses", waiting("ContainerCreating")}}));
  fc.api.put(
      pod("controller-3", app, {{"phase", "Succeeded"}, {"containerStatuses", terminated(0)}}));
  fc.api.put(
      pod("controller-4", app, {{"phase", "Running"}, {"containerStatuses", terminated(137)}}));
  // Unlabelled and failed: not examined while labelled pods exist.
  fc.api.put(pod("controller-9", Json::object(), {{"phase", "Failed"}}));
  auto c = fc.client();
  base::Result<void> r;
  auto out = recorded([&](base::Reporter& rec) {
    r = deleteFailedStatefulSetPods(base::Context(), c, rec, "qf", "controller");
  });
  ASSERT_TRUE(r);
  // The status shown is the pod's phase, which is why controller-1 and controller-4 are reported
  // as Running although their containers caused the deletion.
  EXPECT_EQ(out,
            "[INFO] Deleting failed pod controller-0 (status: Failed) to force recreation\n"
            "[INFO] Deleting failed pod controller-1 (status: Running) to force recreation\n"
            "[INFO] Deleting failed pod controller-4 (status: Running) to force recreation\n"
            "[INFO] Deleted 3 failed pod(s) for StatefulSet controller\n");
  EXPECT_TRUE(fc.api.get("Pod", "qf", "controller-2"));
  EXPECT_TRUE(fc.api.get("Pod", "qf", "controller-3"));
  EXPECT_TRUE(fc.api.get("Pod", "qf", "controller-9"));

  // Without labelled pods the name prefix finds them.
  for (const char* p : {"controller-2", "controller-3"}) fc.api.remove("Pod", "qf", p);
  // Begins with "controller" but not with "controller-", so it must not be taken for a pod of this
  // StatefulSet, though it has failed as well.
  fc.api.put(pod("controllers-x", Json::object(), {{"phase", "Failed"}}));
  out = recorded([&](base::Reporter& rec) {
    r = deleteFailedStatefulSetPods(base::Context(), c, rec, "qf", "controller");
  });
  EXPECT_EQ(out,
            "[INFO] Deleting failed pod controller-9 (status: Failed) to force recreation\n"
            "[INFO] Deleted 1 failed pod(s) for StatefulSet controller\n");
}

// Shows which side wins for each spec field: replicas comes from the new manifest, omitted fields
// stay as they are in the cluster, and serviceName keeps its live value even though the manifest
// names another.
TEST(StatefulSetRecovery, RestartKeepsWhatTheNewManifestLeavesOut) {
  base::RecordingReporter reporter;
  testing::MemoryCluster fc;
  fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  Json live = {
      {"apiVersion", "apps/v1"},
      {"kind", "StatefulSet"},
      {"metadata", {{"name", "controller"}, {"namespace", "qf"}}},
      {"spec",
       {{"serviceName", "controller-headless"},
        {"replicas", 1},
        {"selector", {{"matchLabels", {{"app", "controller"}}}}},
        {"updateStrategy", {{"type", "OnDelete"}}},
        {"template",
         {{"metadata", {{"labels", {{"app", "controller"}}}}},
          {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "a:1"}}})}}}}}}}};
  fc.api.put(live);
  auto c = fc.client();
  // Starting from a copy of live, each edit below sets up exactly one of these situations;
  // everything else is equal on both sides.
  Json next = live;
  next["spec"].erase("template");
  next["spec"].erase("updateStrategy");
  next["spec"]["replicas"] = 3;
  next["spec"]["serviceName"] = "other";
  base::Result<void> r;
  auto out =
      recorded([&](base::Reporter& rec) { r = restartStatefulSet(base::Context(), c, rec, next); });
  ASSERT_TRUE(r) << r.error().text();
  // A successful restart prints nothing itself.
  EXPECT_EQ(out, "");
  auto got = fc.api.get("StatefulSet", "qf", "controller");
  EXPECT_EQ(got->at("spec")["replicas"], 3);
  // Kubernetes does not allow serviceName to change on an existing StatefulSet, so sending "other"
  // would have the whole update refused.
  EXPECT_EQ(got->at("spec")["serviceName"], "controller-headless");
  // An update replaces the full spec, so without the merge this setting would be lost.
  EXPECT_EQ(got->at("spec")["updateStrategy"]["type"], "OnDelete");
  // The live template had no annotations and must not gain one, as a changed template would be a
  // new pod revision.
  EXPECT_FALSE(got->at("spec")["template"]["metadata"].contains("annotations"));

  // A spec that is a string and not an object has to give a readable error before anything is
  // merged.
  Json bad = next;
  bad["spec"] = "oops";
  EXPECT_EQ(restartStatefulSet(base::Context(), c, reporter, bad).error().text(),
            "invalid new StatefulSet spec");
}

}  // namespace
}  // namespace quillfen::deploy

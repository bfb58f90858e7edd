/*
 * Runs waitForController against an in-memory cluster and calls controllerProgress, PodWatch,
 * currentPods and podWaitingState directly. The JSON builders make workloads and pods that are
 * either handed straight to those functions or stored in a MemoryCluster, whose client the wait
 * then polls. The wait tests compare reported lines and errors as text, so a change of wording
 * shows up here. The PodWatch tests pass the time in as an argument and need no sleeping. Two wait
 * tests run a second thread that changes the cluster or cancels the context, and both join it
 * before looking at the result.
 */
#include "deploy/wait.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "deploy/pod_watch.h"
#include "k8s/object.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "support/memory_cluster.h"

namespace quillfen::deploy {
namespace {

using base::Json;

// The default generation of 1 equals the observedGeneration the tests put in their statuses, so a
// test passes 2 to make a status stale. The selector matches the app label that podOf sets. Name
// and namespace are fixed, so putting a second object of the same kind updates the first.
Json workload(const std::string& kind, int replicas, Json status, int generation = 1) {
  return {{"apiVersion", "apps/v1"},
          {"kind", kind},
          {"metadata", {{"name", "controller"}, {"namespace", "qf"}, {"generation", generation}}},
          {"spec",
           {{"replicas", replicas},
            {"selector", {{"matchLabels", {{"app", "controller"}}}}},
            {"template", {{"metadata", {{"labels", {{"app", "controller"}}}}}}}}},
          {"status", status}};
}

TEST(WaitForController, Progress) {
  struct Case {
    Json status;
    int generation;
    long ready;
    bool done;
  };
  // Each case wants 2 replicas. With 2 ready but 1 updated the expected count is 1, the smaller of
  // the two, because a ready pod may still run the earlier template. Only when both reach 2 is the
  // rollout done.
  const Case cases[] = {
      {Json::object(), 1, 0, false},
      {{{"observedGeneration", 1}, {"readyReplicas", 2}, {"updatedReplicas", 1}}, 1, 1, false},
      {{{"observedGeneration", 1}, {"readyReplicas", 2}, {"updatedReplicas", 2}}, 1, 2, true},
      // Counts of a spec the workload controller has not seen yet do not count.
      {{{"observedGeneration", 1}, {"readyReplicas", 2}, {"updatedReplicas", 2}}, 2, 0, false},
  };
  for (const auto& tc : cases) {
    auto p = controllerProgress(workload("StatefulSet", 2, tc.status, tc.generation));
    EXPECT_EQ(p.ready, tc.ready) << tc.status.dump();
    EXPECT_EQ(p.desired, 2);
    EXPECT_EQ(p.done, tc.done) << tc.status.dump();
  }
}

// The wait's lines, as an operator would see them.
struct Captured {
  // Collects everything one wait reports, so comparing text() with a full string also proves that
  // no line was repeated.
  base::RecordingReporter rec;
  std::string text() const { return rec.out(); }
};

// Both output modes go through the same rollout from 0/1 to 1/1. An unchanged state is polled
// several times in between, yet the plain mode must print just one line for each state.
TEST(WaitForController, WaitsUntilReadyAndShowsEachChange) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    testing::MemoryCluster fc;
    fc.api.put(workload("Deployment", 1, Json::object()));
    auto c = fc.client();
    Captured out;
    // Holding the update back until the third list request gives the wait time to see and report
    // 0/1 first. Without that the pod could be ready on the first poll and the first expected line
    // would be missing.
    std::thread rollout([&] {
      // The pods come up while the command polls.
      while (fc.api.requestCount("GET", "/apis/apps/v1/namespaces/qf/deployments") < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // This status has no total replicas count and the wait still ends, so a missing total must
      // not be read as old pods remaining.
      fc.api.put(
          workload("Deployment", 1,
                   {{"observedGeneration", 1}, {"readyReplicas", 1}, {"updatedReplicas", 1}}));
    });
    auto r = waitForController(base::Context(), c, out.rec, "qf",
                               {.interval = std::chrono::milliseconds(5),
                                .timeout = std::chrono::seconds(20),
                                .terminal = terminal});
    // The join comes before the assertion because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    rollout.join();
    ASSERT_TRUE(r) << r.error().text();
    if (terminal) {
      std::string t = out.text();
      // On a terminal the carriage return and the erase sequence rewrite one line in place, so no
      // newline stands between states and only the last one ends with it. Comparing just the two
      // ends leaves the number of redraws open.
      EXPECT_TRUE(t.starts_with("\r\033[Kwaiting for controller: 0/1 ready\r\033[K")) << t;
      EXPECT_TRUE(t.ends_with("\r\033[Kwaiting for controller: 1/1 ready\n")) << t;
    } else {
      EXPECT_EQ(out.text(),
                "waiting for controller: 0/1 ready\nwaiting for controller: 1/1 ready\n");
    }
  }
}

TEST(WaitForController, BoundedWithAClearError) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  Captured out;
  // The cluster is empty and no kind is given, which is why the error names both StatefulSet and
  // Deployment.
  auto r = waitForController(
      base::Context(), c, out.rec, "qf",
      // Long enough for the first answer to arrive even in a sanitizer build.
      {.interval = std::chrono::milliseconds(5), .timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "timed out after 1s waiting for the controller in namespace qf to become ready "
            "(no controller StatefulSet or Deployment found); check its pods with 'kubectl get "
            "pods -n qf' or 'quillfen deploy "
            "status'");
  // One second at 5 ms leaves room for up to 200 polls, but the state stays the same and is
  // reported once.
  EXPECT_EQ(out.text(), "waiting for controller: not created yet\n");
}

// The operator's Ctrl-C ends the wait as an interrupt, never as a time-out.
TEST(WaitForController, InterruptedSaysSo) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  Captured out;
  base::Context ctx;
  // The cancel comes from another thread after about ten intervals, while the wait is already
  // polling.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  // No timeout is set here, so the default applies and the cancel has to arrive before it.
  auto r = waitForController(ctx, c, out.rec, "qf",
                             {.interval = std::chrono::milliseconds(5), .kind = "Deployment"});
  interrupt.join();
  ASSERT_FALSE(r);
  // The type is checked besides the text, since a caller can tell an interrupt from a time-out by
  // it without parsing the message.
  EXPECT_TRUE(r.error().is<base::Canceled>());
  EXPECT_EQ(r.error().text(), "interrupted while waiting for the controller: not created yet");
}

// A Deployment is ready only once its old pods are gone: they stay ready while the new ones
// start, so its ready count alone would end a restart's wait too early.
TEST(WaitForController, DeploymentWaitsForItsOldPodsToGo) {
  // Two replicas are wanted and three are ready, but 3 total less 2 updated leaves one old pod, so
  // the rollout is not done.
  Json status = {
      {"observedGeneration", 1}, {"replicas", 3}, {"readyReplicas", 3}, {"updatedReplicas", 2}};
  EXPECT_FALSE(controllerProgress(workload("Deployment", 2, status)).done);
  // Only the total changes, from 3 to 2, which shows that it alone decided the result above.
  status["replicas"] = 2;
  EXPECT_TRUE(controllerProgress(workload("Deployment", 2, status)).done);
}

// The restart count stays 0 in every pod built here, so a crash loop has to be recognised from the
// waiting reason.
Json containerOf(const std::string& name, const Json& state, bool ready = false) {
  return {{"name", name}, {"ready", ready}, {"restartCount", 0}, {"state", state}};
}

// An empty message leaves the field out altogether, which lets the tests cover a reason that comes
// without one.
Json waitingFor(const std::string& reason, const std::string& message = "") {
  Json w = {{"reason", reason}};
  if (!message.empty()) w["message"] = message;
  return {{"waiting", w}};
}

// The app label is written over whatever the caller passed, so each pod matches the workload's
// selector. The uid is derived from the name, so pods with the same name count as the same pod.
Json podOf(const std::string& name, Json status, Json labels = Json::object()) {
  labels["app"] = "controller";
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name}, {"namespace", "qf"}, {"uid", name + "-uid"}, {"labels", labels}}},
          {"status", status}};
}

Json unschedulablePod() {
  return podOf("controller-0", {{"phase", "Pending"},
                                {"conditions",
                                 {{{"type", "PodScheduled"},
                                   {"status", "False"},
                                   {"reason", "Unschedulable"},
                                   {"message", "0/3 nodes are available: 3 Insufficient cpu."}}}}});
}

TEST(PodWatch, WhichPodsEndTheWait) {
  const Json running = {{"running", Json::object()}};
  // An init container that ended with exit code 0 is finished, so the search must go past it to
  // the next one.
  const Json initDone = containerOf("setup", {{"terminated", {{"exitCode", 0}}}});
  struct Case {
    std::string name;
    Json pod;
    std::string reason;  // empty: the pod does not end the wait
    std::string container, message;
    // Set for a crash loop in a normal or an init container, and left false for image and
    // configuration errors.
    bool crashLoop = false;
  };
  // Vectors, not Json: a braced list of one Json is a copy of it for one compiler and an array
  // for another.
  auto withContainers = [](std::vector<Json> containers, std::vector<Json> inits = {}) {
    return podOf("controller-0", {{"phase", "Pending"},
                                  {"initContainerStatuses", Json(std::move(inits))},
                                  {"containerStatuses", Json(std::move(containers))}});
  };
  // The same crash loop that ends the wait in the "crash" case; the deletion timestamp added next
  // must make it not count.
  Json terminating = withContainers({containerOf("c", waitingFor("CrashLoopBackOff"))});
  terminating["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  // ContainerCreating and PodInitializing are ordinary steps of a start and yield no failure,
  // while the image, configuration and crash loop reasons do. A failure in an init container gets
  // the prefix "Init:" and carries that container's name, not the name of the one waiting behind
  // it.
  const Case cases[] = {
      {"ready", withContainers({containerOf("c", running, true)}), ""},
      {"creating", withContainers({containerOf("c", waitingFor("ContainerCreating"))}), ""},
      {"crash", withContainers({containerOf("c", waitingFor("CrashLoopBackOff", "back-off 10s"))}),
       "CrashLoopBackOff", "c", "back-off 10s", true},
      {"pull", withContainers({containerOf("c", waitingFor("ImagePullBackOff", "Back-off"))}),
       "ImagePullBackOff", "c", "Back-off"},
      {"pull-first", withContainers({containerOf("c", waitingFor("ErrImagePull"))}), "ErrImagePull",
       "c"},
      {"config", withContainers({containerOf("c", waitingFor("CreateContainerConfigError", "x"))}),
       "CreateContainerConfigError", "c", "x"},
      {"image-name", withContainers({containerOf("c", waitingFor("InvalidImageName"))}),
       "InvalidImageName", "c"},
      {"init-crash",
       withContainers({containerOf("c", waitingFor("PodInitializing"))},
                      {initDone, containerOf("migrate", waitingFor("CrashLoopBackOff"))}),
       "Init:CrashLoopBackOff", "migrate", "", true},
      // Only the init container that runs can fail; the next one has not been started.
      {"init-running",
       withContainers(
           {containerOf("c", waitingFor("PodInitializing"))},
           {containerOf("migrate", running), containerOf("x", waitingFor("ErrImagePull"))}),
       ""},
      {"terminating", terminating, ""},
  };
  auto t0 = base::now();
  for (const auto& c : cases) {
    // PodWatch remembers what it saw between calls, and these pods share one name and uid, so each
    // case needs a fresh watch.
    PodWatch watch(std::chrono::seconds(30));
    // A single call at t0 has to return the failure: the 30 second grace does not apply to these
    // reasons.
    auto f = watch.failure(c.pod, t0);
    ASSERT_EQ(f.has_value(), !c.reason.empty()) << c.name << " " << c.pod.dump();
    if (!f) continue;
    EXPECT_EQ(f->pod, "controller-0") << c.name;
    EXPECT_EQ(f->reason, c.reason) << c.name;
    EXPECT_EQ(f->container, c.container) << c.name;
    EXPECT_EQ(f->message, c.message) << c.name;
    EXPECT_EQ(f->crashLoop, c.crashLoop) << c.name;
  }
}

// The scheduler retries: a pod it cannot place ends the wait only after the grace.
TEST(PodWatch, UnschedulableAfterTheGrace) {
  PodWatch watch(std::chrono::seconds(30));
  auto t0 = base::now();
  Json p = unschedulablePod();
  // The first sighting starts the grace, so with 30 seconds 29 is still too early and 31 is past
  // it.
  EXPECT_FALSE(watch.failure(p, t0));
  EXPECT_FALSE(watch.failure(p, t0 + std::chrono::seconds(29)));
  auto f = watch.failure(p, t0 + std::chrono::seconds(31));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reason, "Unschedulable");
  EXPECT_EQ(f->message, "0/3 nodes are available: 3 Insufficient cpu.");
  // The reason comes from a condition of the pod as a whole, so there is no container to name.
  EXPECT_EQ(f->container, "");
  // Placed in between, it starts over.
  Json placed = p;
  placed["status"]["conditions"][0]["status"] = "True";
  EXPECT_FALSE(watch.failure(placed, t0 + std::chrono::seconds(32)));
  // Counted from t0 this would be 40 seconds and past the grace. It yields nothing because the
  // placed pod at 32 seconds cleared the earlier start.
  EXPECT_FALSE(watch.failure(p, t0 + std::chrono::seconds(40)));
  // This gives the state without regard to any grace.
  EXPECT_EQ(podWaitingState(p), "Unschedulable");
}

// Pods of an earlier template (a failing one the operator is replacing) do not count.
TEST(PodWatch, OnlyPodsOfTheCurrentRevision) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  // For a StatefulSet the current pods are those whose controller-revision-hash label equals
  // status.updateRevision.
  Json sts = workload("StatefulSet", 2, {{"observedGeneration", 1}, {"updateRevision", "c-new"}});
  // A Deployment's status holds no such hash, so it is found through the ReplicaSets: revision "2"
  // on the Deployment leads to controller-bbb, whose pod-template-hash "bbb" then selects dep-new.
  Json deploy = workload("Deployment", 2, {{"observedGeneration", 1}});
  // Must equal the uid in the ReplicaSets' owner references, which ties them to this Deployment.
  deploy["metadata"]["uid"] = "d-uid";
  deploy["metadata"]["annotations"] = {{"deployment.kubernetes.io/revision", "2"}};
  auto replicaSet = [](const std::string& name, const std::string& revision,
                       const std::string& hash) {
    return Json{{"apiVersion", "apps/v1"},
                {"kind", "ReplicaSet"},
                {"metadata",
                 {{"name", name},
                  {"namespace", "qf"},
                  {"labels", {{"app", "controller"}, {"pod-template-hash", hash}}},
                  {"annotations", {{"deployment.kubernetes.io/revision", revision}}},
                  {"ownerReferences", {{{"kind", "Deployment"}, {"uid", "d-uid"}}}}}}};
  };
  fc.api.put(replicaSet("controller-aaa", "1", "aaa"));
  fc.api.put(replicaSet("controller-bbb", "2", "bbb"));
  const Json status = {{"phase", "Running"}};
  // All four pods carry the app label, so the selector alone would return every one of them.
  fc.api.put(podOf("sts-old", status, {{"controller-revision-hash", "c-old"}}));
  fc.api.put(podOf("sts-new", status, {{"controller-revision-hash", "c-new"}}));
  fc.api.put(podOf("dep-old", status, {{"pod-template-hash", "aaa"}}));
  fc.api.put(podOf("dep-new", status, {{"pod-template-hash", "bbb"}}));
  // Generation 2 against an observed 1 means that updateRevision may still describe the earlier
  // template, so no pod is returned rather than a wrong one.
  Json unseen = sts;
  unseen["metadata"]["generation"] = 2;  // its controller has not caught up yet
  struct Case {
    Json workload;
    std::vector<std::string> pods;
  } cases[] = {{sts, {"sts-new"}}, {deploy, {"dep-new"}}, {unseen, {}}};
  for (const auto& tc : cases) {
    auto pods = currentPods(base::Context(), c, tc.workload);
    ASSERT_TRUE(pods) << pods.error().text();
    std::vector<std::string> names;
    for (const auto& p : *pods) names.push_back(k8s::obj::name(p));
    EXPECT_EQ(names, tc.pods) << tc.workload.dump();
  }
}

// A crash loop ends the wait at once, with the pod's last events, oldest first, and the last
// lines of the run that crashed, its control characters shown.
TEST(WaitForController, CrashLoopEndsTheWaitWithEventsAndLogs) {
  testing::MemoryCluster fc;
  fc.api.put(workload("StatefulSet", 1, {{"observedGeneration", 1}, {"updateRevision", "c-1"}}));
  Json crashing =
      containerOf("controller", waitingFor("CrashLoopBackOff", "back-off 20s restarting"));
  crashing["lastState"] = {{"terminated", {{"exitCode", 1}, {"reason", "Error"}}}};
  Json p = podOf("controller-0", {{"phase", "Running"}, {"containerStatuses", {crashing}}},
                 {{"controller-revision-hash", "c-1"}});
  p["spec"] = {{"nodeName", "node-1"}, {"containers", {{{"name", "controller"}}}}};
  fc.api.put(p);
  auto event = [](const std::string& name, const std::string& reason, const std::string& at) {
    return Json{{"apiVersion", "v1"},
                {"kind", "Event"},
                {"metadata", {{"name", name}, {"namespace", "qf"}}},
                {"involvedObject", {{"kind", "Pod"}, {"name", "controller-0"}}},
                {"reason", reason},
                {"message", reason + " message"},
                {"type", "Normal"},
                {"lastTimestamp", at}};
  };
  // Stored newest first, so the order in the error must come from lastTimestamp and not from the
  // order of storage.
  fc.api.put(event("e2", "BackOff", "2026-01-01T00:00:09Z"));
  fc.api.put(event("e1", "Started", "2026-01-01T00:00:05Z"));
  auto t = base::now();
  // The raw escape byte in the second line must reach the error as the visible text \x1b, so that
  // a log cannot steer the operator's terminal.
  fc.api.appendLog(
      "qf", "controller-0", "controller",
      {testing::LogLine{t, "starting"}, testing::LogLine{t, "fatal: no \x1b[31mtoken"}},
      /*previous=*/true);
  // These lines must stay out of the error, since the crash is explained by the run before.
  fc.api.appendLog("qf", "controller-0", "controller", {testing::LogLine{t, "current run"}});
  auto c = fc.client();
  Captured out;
  // The long timeout makes sure that the failing pod, not the deadline, ends this wait.
  auto r = waitForController(
      base::Context(), c, out.rec, "qf",
      {.interval = std::chrono::milliseconds(5), .timeout = std::chrono::minutes(5)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "pod controller-0 is failing: CrashLoopBackOff (container controller: back-off 20s "
            "restarting)\n"
            "Last events of pod controller-0:\n"
            "  Started: Started message\n"
            "  BackOff: BackOff message\n"
            "Last log lines of container controller (previous run):\n"
            "  starting\n"
            "  fatal: no \\x1b[31mtoken");
}

// A timeout names what was still missing.
TEST(WaitForController, TimeoutSaysWhatIsMissing) {
  testing::MemoryCluster fc;
  // One ready and two updated of two wanted gives the 1/2 in the expected error.
  fc.api.put(workload("StatefulSet", 2,
                      {{"observedGeneration", 1},
                       {"updateRevision", "c-1"},
                       {"readyReplicas", 1},
                       {"updatedReplicas", 2}}));
  const Json ready = {{"phase", "Running"},
                      {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
  fc.api.put(podOf("controller-0", ready, {{"controller-revision-hash", "c-1"}}));
  // ContainerCreating does not end a wait early, so it runs into its timeout and this pod is named
  // as the missing one. The ready pod is left out of the message.
  fc.api.put(
      podOf("controller-1",
            {{"phase", "Pending"},
             {"containerStatuses", {containerOf("controller", waitingFor("ContainerCreating"))}}},
            {{"controller-revision-hash", "c-1"}}));
  auto c = fc.client();
  Captured out;
  auto r = waitForController(
      base::Context(), c, out.rec, "qf",
      {.interval = std::chrono::milliseconds(5), .timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "timed out after 1s waiting for the controller in namespace qf to become ready (1/2 "
      "ready; pod controller-1: ContainerCreating); check its pods"))
      << r.error().text();
}

}  // namespace
}  // namespace quillfen::deploy

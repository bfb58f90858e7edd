#include "deploy/wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/memory_cluster.h"

namespace quillfen::deploy {
namespace {

using base::Json;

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
  base::RecordingReporter rec;
  std::string text() const { return rec.out(); }
};

TEST(WaitForController, WaitsUntilReadyAndShowsEachChange) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    testing::MemoryCluster fc;
    fc.api.put(workload("Deployment", 1, Json::object()));
    auto c = fc.client();
    Captured out;
    std::thread rollout([&] {
      // The pods come up while the command polls.
      while (fc.api.requestCount("GET", "/apis/apps/v1/namespaces/qf/deployments") < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      fc.api.put(
          workload("Deployment", 1,
                   {{"observedGeneration", 1}, {"readyReplicas", 1}, {"updatedReplicas", 1}}));
    });
    auto r = waitForController(base::Context(), c, out.rec, "qf",
                               {.interval = std::chrono::milliseconds(5),
                                .timeout = std::chrono::seconds(20),
                                .terminal = terminal});
    rollout.join();
    ASSERT_TRUE(r) << r.error().text();
    if (terminal) {
      std::string t = out.text();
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
  EXPECT_EQ(out.text(), "waiting for controller: not created yet\n");
}

// The operator's Ctrl-C ends the wait as an interrupt, never as a time-out.
TEST(WaitForController, InterruptedSaysSo) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  Captured out;
  base::Context ctx;
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto r = waitForController(ctx, c, out.rec, "qf",
                             {.interval = std::chrono::milliseconds(5), .kind = "Deployment"});
  interrupt.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<base::Canceled>());
  EXPECT_EQ(r.error().text(), "interrupted while waiting for the controller: not created yet");
}

}  // namespace
}  // namespace quillfen::deploy

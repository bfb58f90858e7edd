// `--wait` on a real control plane: a controller that cannot run ends the wait at once with what
// the operator needs to see (the simulated kubelet fails the image on request), and a restart
// waits for the controller to be back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

class Wait : public ClusterTest {
 protected:
  // `deploy install --wait` of a controller image tagged `tag`: it must end by itself, with
  // exit status 1, long before its own five-minute bound.
  RunResult failingInstall(const std::string& tag) {
    service_.setDocument(document(tag));
    auto start = std::chrono::steady_clock::now();
    auto r = run({"deploy", "install", "--skip-permission-checks", "--wait", "--timeout", "5m"}, "",
                 120);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nWaiting for deployments to be ready...\n")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "timed out")) << r.err;
    EXPECT_TRUE(contains(r.err, "controller did not become ready: pod controller-0 is failing: "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\nLast events of pod controller-0:\n  ")) << r.err;
    return r;
  }
};

TEST_F(Wait, InstallOfACrashingControllerEndsAtOnce) {
  auto r = failingInstall("crashloop-1");
  EXPECT_TRUE(contains(r.err, "is failing: CrashLoopBackOff (container ")) << r.err;
  EXPECT_TRUE(contains(r.err, "  BackOff: Back-off restarting failed container")) << r.err;
  // Oldest first: the scheduler's event comes before the kubelet's of the same second.
  if (auto scheduled = r.err.find("  Scheduled: "); scheduled != std::string::npos) {
    EXPECT_LT(scheduled, r.err.find("  BackOff: ")) << r.err;
  }
  // The kubelet keeps the crashed run's lines: the last of them say why it ended.
  EXPECT_TRUE(contains(r.err, "\nLast log lines of container ")) << r.err;
  EXPECT_TRUE(contains(r.err, "FATAL exiting with status 1")) << r.err;
}

TEST_F(Wait, InstallOfAnImageThatCannotBePulledEndsAtOnce) {
  auto r = failingInstall("pullfail-1");
  EXPECT_TRUE(contains(r.err, "is failing: ImagePullBackOff (container ") ||
              contains(r.err, "is failing: ErrImagePull (container "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "  Failed: ")) << r.err;
  // An image never pulled has run nothing: no logs are asked for.
  EXPECT_FALSE(contains(r.err, "Last log lines") || contains(r.err, "No logs of")) << r.err;
}

TEST_F(Wait, RestartWaitsForTheController) {
  auto installed = run({"deploy", "install", "--skip-permission-checks", "--wait"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  auto r = run({"deploy", "restart", "--wait", "--timeout", "2m"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\n[SUCCESS] All workloads restart initiated successfully!\n\n"
                       "Waiting for deployments to be ready...\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ All deployments are ready!\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Use 'quillfen deploy status'")) << r.out;
  // It waited for a restarted controller.
  EXPECT_NE(kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                          "jsonpath={.spec.template.metadata.annotations}"})
                .find("restartedAt"),
            std::string::npos);
  EXPECT_TRUE(controllerRunning()) << controllerPods();
}

}  // namespace
}  // namespace quillfen::testing::cluster

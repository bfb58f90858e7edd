// Choosing the kubeconfig context on a real control plane, the line that says where a change goes,
// and an unattended uninstall that keeps the controller's data.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

// The admin's kubeconfig behind a file of the operator's own whose current context points at a
// closed port, listed first in $KUBECONFIG: only --context reaches the cluster.
class Context : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (HasFatalFailure()) return;
    auto admin = [](const char* path) {
      return kubectlValue({"config", "view", "--minify", "-o", std::string("jsonpath=") + path});
    };
    context_ = admin("{.contexts[0].name}");
    user_ = admin("{.contexts[0].context.user}");
    server_ = admin("{.clusters[0].cluster.server}");
    ASSERT_FALSE(context_.empty() || user_.empty() || server_.empty());
    const std::string closed = cli_.home() + "/closed.kubeconfig";
    writeText(closed,
              "apiVersion: v1\nkind: Config\ncurrent-context: closed\n"
              "contexts:\n- {name: closed, context: {cluster: closed, user: " +
                  user_ +
                  "}}\n"
                  "clusters:\n- {name: closed, cluster: {server: \"https://127.0.0.1:1\"}}\n",
              0600);
    cli_.env["KUBECONFIG"] = closed + ":" + kube().admin;
  }

  std::string context_, user_, server_;
};

TEST_F(Context, ContextPicksTheClusterAndTheTargetLineNamesIt) {
  auto current = run({"status"});
  EXPECT_EQ(current.status, 1) << current.out;
  EXPECT_TRUE(contains(current.err, "127.0.0.1:1")) << current.err;

  auto chosen = run({"status", "--context", context_});
  EXPECT_EQ(chosen.status, 0) << chosen.out << chosen.err;

  // A change says where it goes before it is made; here the namespace holds no workloads.
  auto restart = run({"deploy", "restart", "--context", context_});
  EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
  EXPECT_EQ(restart.err, "Target: context \"" + context_ + "\" (" + server_ + "), namespace \"" +
                             ns_ + "\", user \"" + user_ + "\"\n");

  V known = {"closed", context_};
  std::sort(known.begin(), known.end());
  auto unknown = run({"deploy", "restart", "--context", "nope"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_TRUE(contains(unknown.err, "context \"nope\" is not in the kubeconfig (known: " +
                                        known[0] + ", " + known[1] + ")\n"))
      << unknown.err;
  EXPECT_FALSE(contains(unknown.err, "Target:")) << unknown.err;
}

// --yes needs no answer on standard input; --keep-data leaves the claims, not terminating, and
// nothing else of ours.
TEST_F(Context, UnattendedUninstallKeepsTheClaims) {
  cli_.env["KUBECONFIG"] = kube().admin;
  auto install = run({"deploy", "install", "--skip-permission-checks"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(contains(install.err, "Target: context \"" + context_ + "\"")) << install.err;
  const std::string claim = "persistentvolumeclaim/data-controller-0";
  ASSERT_TRUE(eventually([&] {
    return kubectlNs({"get", "pvc", "-o", "name"}).out == claim + "\n";
  })) << kubectlNs({"get", "pvc"}).out;

  auto r = run({"deploy", "uninstall", "--yes", "--keep-data"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Are you sure")) << r.out;
  EXPECT_TRUE(contains(r.out, "Keeping PVC data-controller-0 (--keep-data)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "✓ Quillfen uninstalled successfully!")) << r.out;

  const V ours = {"get",
                  "statefulsets,deployments,services,pods,secrets,serviceaccounts,roles,"
                  "rolebindings,configmaps,pvc",
                  "-l",
                  "app.kubernetes.io/managed-by=quillfen-cli",
                  "-o",
                  "name"};
  EXPECT_TRUE(eventually([&] { return kubectlNs(ours).out == claim + "\n"; }))
      << kubectlNs(ours).out;
  EXPECT_TRUE(eventually([&] {
    return kubectlNs({"get", "statefulsets,services,pods,secrets", "-o", "name"}).out.empty();
  })) << kubectlNs({"get", "statefulsets,services,pods,secrets", "-o", "name"}).out;
  EXPECT_EQ(kubectlNs({"get", claim, "-o", "jsonpath={.metadata.deletionTimestamp}"}).out, "");
}

}  // namespace
}  // namespace quillfen::testing::cluster

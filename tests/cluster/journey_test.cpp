// The operator's journeys against a real control plane: kube-apiserver, controller-manager and
// scheduler with simulated nodes (tests/kube). What the cluster holds afterwards is read with
// kubectl, a second real client.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

class Cluster : public ClusterTest {
 protected:
  // `deploy install --wait` and the pods it leaves.
  void install() {
    auto r = run({"deploy", "install", "--wait"});
    installOut_ = r.out;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(contains(r.out, "✓ All deployments are ready!")) << r.out;
    ASSERT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  }
  std::string installOut_;
  std::string podUID() const {
    return kubectlValue(
        {"get", "pod", "controller-0", "-n", ns_, "-o", "jsonpath={.metadata.uid}"});
  }
};

TEST_F(Cluster, InfoReadinessAndPermissionsOfAnAdmin) {
  auto info = run({"cluster", "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const char* part :
       {"Kubernetes Version: v1.34.4", "🖥️  NODES (2):", "- quillfen-node-1", "Status: Ready",
        "standard: quillfen.test/loopback (default)"}) {
    EXPECT_TRUE(contains(info.out, part)) << part << " in\n" << info.out;
  }
  auto readiness = run({"cluster", "readiness"});
  EXPECT_EQ(readiness.status, 0) << readiness.err;
  EXPECT_TRUE(contains(readiness.out, "✓ Node Readiness: All 2 nodes ready")) << readiness.out;
  EXPECT_TRUE(
      contains(readiness.out, "✓ Storage Classes: 1 storage classes available with default"))
      << readiness.out;
  EXPECT_TRUE(contains(readiness.out, "READY TO DEPLOY")) << readiness.out;
  auto permissions = run({"cluster", "permissions"});
  EXPECT_EQ(permissions.status, 0) << permissions.err;
  EXPECT_TRUE(contains(permissions.out, "✓ Namespace access verified")) << permissions.out;
  EXPECT_TRUE(contains(permissions.out, "Denied: 0")) << permissions.out;
  EXPECT_TRUE(contains(permissions.out, "✓ Default storage class: standard")) << permissions.out;
}

// A namespace-scoped deployer holds exactly what `--generate-role` prints, granted by an admin;
// with it, the permission check passes and the deployer can install and uninstall.
TEST_F(Cluster, NamespaceScopedDeployerWithTheGeneratedRole) {
  auto role = run({"cluster", "permissions", "--generate-role"});
  ASSERT_EQ(role.status, 0) << role.err;
  std::string roleFile = cli_.home() + "/role.yaml";
  writeText(roleFile, role.out);
  auto grant =
      runProgram(kube().harness, {"grant", "--dir", kube().dir, "-f", roleFile, "--namespace", ns_},
                 {}, "", 60);
  ASSERT_EQ(grant.status, 0) << grant.err;
  // Only what was granted: nothing across the cluster, nothing in another namespace.
  EXPECT_EQ(kubectl({"auth", "can-i", "list", "secrets", "-n", "default"}, kube().deployer).out,
            "no\n");
  EXPECT_EQ(kubectl({"auth", "can-i", "list", "secrets", "-n", ns_}, kube().deployer).out, "yes\n");

  cli_.env["KUBECONFIG"] = kube().deployer;
  auto permissions = run({"cluster", "permissions"});
  EXPECT_EQ(permissions.status, 0) << permissions.out << permissions.err;
  EXPECT_TRUE(contains(permissions.out, "✓ Namespace access verified")) << permissions.out;
  EXPECT_TRUE(contains(permissions.out, "Denied: 0")) << permissions.out;
  EXPECT_TRUE(contains(permissions.out, "✓ Default storage class: standard")) << permissions.out;

  // The deployer creates the controller's Role: the server's escalation check passes only for
  // someone who holds all it grants.
  auto r = run({"deploy", "install", "--wait"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "[WARN] Missing permissions")) << r.out;
  EXPECT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  for (const V& args : {V{"status"}, V{"logs"}, V{"events"}, V{"deploy", "status"},
                        V{"deploy", "upgrade"}, V{"deploy", "restart"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 0) << base::join(args, " ") << "\n" << o.out << o.err;
    EXPECT_FALSE(contains(o.out + o.err, "forbidden")) << base::join(args, " ") << "\n"
                                                       << o.out << o.err;
  }
  auto gone = run({"deploy", "uninstall"}, "y\n");
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_TRUE(eventually([&] {
    return kubectlNs({"get", "statefulsets,services,pvc,roles,rolebindings,secrets", "-o", "name"})
               .out ==
           // What the administrator granted stays.
           "role.rbac.authorization.k8s.io/quillfen-deployer\n"
           "rolebinding.rbac.authorization.k8s.io/quillfen-deployer-" +
               std::string("quillfen-deployer") + "\n";
  })) << kubectlNs({"get", "all,pvc,roles,rolebindings,secrets", "-o", "name"}).out;
}

TEST_F(Cluster, DryRunChangesNothing) {
  auto r = run({"deploy", "install", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "[DRY RUN] The following resources would be created:")) << r.out;
  EXPECT_TRUE(contains(r.out, "  - statefulset.yaml")) << r.out;
  EXPECT_EQ(kubectlNs({"get",
                       "statefulsets,deployments,services,secrets,serviceaccounts,roles,"
                       "rolebindings,pvc",
                       "-o", "name"})
                .out,
            "");
}

// The journey of one operator: install, look at it every way there is, upgrade twice, restart,
// uninstall; what the cluster holds is checked at each step.
TEST_F(Cluster, InstallObserveUpgradeRestartUninstall) {
  ASSERT_NO_FATAL_FAILURE(install());
  // A first install: "controller-secrets" comes with the namespace, and nothing warns.
  EXPECT_FALSE(contains(installOut_, "WARNING")) << installOut_;
  EXPECT_EQ(kubectlValue({"get", "secret", "controller-secrets", "-n", ns_, "-o",
                          "jsonpath={.metadata.labels.app\\.kubernetes\\.io/managed-by}"}),
            "quillfen-cli");
  EXPECT_EQ(kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                          "jsonpath={.spec.template.spec.containers[0].image}"}),
            "reg.example/quillfen/controller:1.2.3");

  auto deployStatus = run({"deploy", "status"});
  EXPECT_EQ(deployStatus.status, 0) << deployStatus.err;
  EXPECT_TRUE(contains(deployStatus.out, "[SUCCESS] StatefulSet controller: 1/1 ready"))
      << deployStatus.out;
  EXPECT_TRUE(contains(deployStatus.out, "[SUCCESS] controller-0: Running (1/1 containers ready)"))
      << deployStatus.out;
  EXPECT_TRUE(contains(deployStatus.out, "Overall Status: [SUCCESS] Healthy")) << deployStatus.out;

  auto events = run({"events"});
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_TRUE(contains(events.out, "[Started] Started container controller")) << events.out;
  EXPECT_TRUE(contains(events.out, "Successfully assigned " + ns_ + "/controller-0")) << events.out;

  std::string reportDir = cli_.home() + "/report";
  auto report = run({"deploy", "troubleshoot", "--output-dir", reportDir});
  EXPECT_EQ(report.status, 0) << report.err;
  std::string logFile = reportDir + "/logs/controller-0_controller.log";
  EXPECT_TRUE(contains(readText(logFile), "INFO Controller ready")) << readText(logFile);

  // What install creates, the readers find: the pods carry only their template's labels.
  auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(contains(status.out, "No Quillfen components found")) << status.out;
  for (const char* part :
       {"StatefulSet", "controller-0", "controller-headless", "api-auth", "data-controller-0"}) {
    EXPECT_TRUE(contains(status.out, part)) << part << " in\n" << status.out;
  }
  auto logs = run({"logs"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_TRUE(contains(logs.out, "[controller-0/controller] ℹ️ INFO Controller ready"))
      << logs.out;
  // Follows until the polling loop's bound, as Ctrl-C would end it.
  cli_.env["QUILLFEN_TEST_TICK"] = "500ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "10";
  auto follow = run({"logs", "-f"}, "", 60);
  cli_.env.erase("QUILLFEN_TEST_TICK");
  cli_.env.erase("QUILLFEN_TEST_MAX_TICKS");
  EXPECT_TRUE(contains(follow.out, "heartbeat")) << follow.out << follow.err;
  // Created the other way round, the StatefulSet controller may try the pod before its
  // ServiceAccount exists (a FailedCreate warning), or the pod may wait for its Secret.
  auto workload = installOut_.find("Creating: statefulset.yaml");
  ASSERT_NE(workload, std::string::npos) << installOut_;
  for (const char* first : {"Creating: api-auth-secret.yaml", "Creating: serviceaccount.yaml",
                            "Creating: role.yaml", "Creating: rolebinding.yaml"}) {
    EXPECT_LT(installOut_.find(first), workload) << first << " in\n" << installOut_;
  }
  EXPECT_EQ(
      kubectlNs({"get", "events", "--field-selector", "reason=FailedCreate", "-o", "name"}).out,
      "");

  // An upgrade with the same document changes nothing that needs a restart.
  std::string uid = podUID();
  auto same = run({"deploy", "upgrade", "--wait"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(contains(same.out, "✓ Quillfen upgraded successfully!")) << same.out;
  EXPECT_FALSE(contains(same.out, "attempting restart instead")) << same.out;
  EXPECT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  EXPECT_EQ(podUID(), uid) << "the controller pod was replaced";

  // A new image rolls the pod; the StatefulSet controller reports the new generation.
  service_.setDocument(document("1.3.0"));
  auto changed = run({"deploy", "upgrade", "--wait"});
  EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_TRUE(eventually([&] {
    return kubectlValue({"get", "pod", "controller-0", "-n", ns_, "-o",
                         "jsonpath={.spec.containers[0].image}"}) ==
               "reg.example/quillfen/controller:1.3.0" &&
           controllerRunning();
  })) << controllerPods();
  EXPECT_TRUE(eventually([&] {
    return kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                         "jsonpath={.metadata.generation}"}) ==
           kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                         "jsonpath={.status.observedGeneration}"});
  }));

  uid = podUID();
  auto restart = run({"deploy", "restart"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_TRUE(contains(restart.out, "Restarting StatefulSet controller... [SUCCESS]"))
      << restart.out;
  EXPECT_TRUE(eventually([&] { return podUID() != uid && controllerRunning(); }))
      << controllerPods();

  auto uninstall = run({"deploy", "uninstall"}, "y\n");
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_TRUE(contains(uninstall.out, "✓ Quillfen uninstalled successfully!")) << uninstall.out;
  EXPECT_TRUE(eventually([&] {
    return kubectlNs({"get", "statefulsets,deployments,services,pods,pvc,roles,rolebindings", "-o",
                      "name"})
        .out.empty();
  })) << kubectlNs({"get", "all,pvc", "-o", "name"}).out;
  // Only the namespace's own ServiceAccount and Secrets of no one's are left.
  EXPECT_EQ(kubectlNs({"get", "serviceaccounts", "-o", "name"}).out, "serviceaccount/default\n");
  EXPECT_EQ(kubectlNs({"get", "secrets", "-o", "name"}).out, "");

  // The operator removes the namespace and installs again at once, while it still terminates.
  ASSERT_EQ(kubectl({"delete", "namespace", ns_, "--wait=false"}).status, 0);
  // The install waits for it to go, then makes it anew.
  auto again = run({"deploy", "install", "--wait"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "Waiting for namespace " + ns_ + " to finish terminating...\n"))
      << again.out;
  EXPECT_FALSE(contains(again.out, "Permission denied")) << again.out;
  EXPECT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
}

// An install made by an earlier version labels its objects `app: controller` only, and its pods
// carry nothing else: the readers find it all the same.
TEST_F(Cluster, ReadersFindWhatEarlierVersionsInstalled) {
  const std::string old = R"(apiVersion: v1
kind: Service
metadata:
  name: controller
  labels: {app: controller}
spec:
  selector: {app: controller}
  ports: [{port: 80, targetPort: 3000}]
---
apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: controller
  labels: {app: controller}
spec:
  serviceName: controller
  replicas: 1
  selector: {matchLabels: {app: controller}}
  template:
    metadata: {labels: {app: controller}}
    spec:
      containers: [{name: controller, image: reg.example/quillfen/controller:0.9}]
)";
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  auto applied = kubectl({"apply", "-n", ns_, "-f", "-"}, "", old);
  ASSERT_EQ(applied.status, 0) << applied.err;
  ASSERT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  // The StatefulSet counts its ready pod a moment after the pod is ready.
  ASSERT_TRUE(eventually([&] {
    return kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                         "jsonpath={.status.readyReplicas}"}) == "1";
  }));

  auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "✅ controller - 1/1 replicas ready")) << status.out;
  auto json = run({"status", "--json", "--verbose"});
  auto doc = base::parseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::set<std::string> kinds;
  for (const auto& c : (*doc)["components"]) kinds.insert(c["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"Service", "StatefulSet"})) << json.out;
  auto logs = run({"logs"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_TRUE(contains(logs.out, "[controller-0/controller] ℹ️ INFO Controller ready"))
      << logs.out;
}

// A tenant without registry credentials: no pull Secret is made (its template is no base64,
// which the server refuses) and the workload names none.
TEST_F(Cluster, InstallWithoutRegistryCredentials) {
  service_.setDocument(document("1.2.3", false));
  auto r = run({"deploy", "install", "--wait"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  EXPECT_EQ(kubectlValue({"get", "statefulset", "controller", "-n", ns_, "-o",
                          "jsonpath={.spec.template.spec.imagePullSecrets}"}),
            "");
  EXPECT_EQ(kubectlNs({"get", "secrets", "--field-selector", "type=kubernetes.io/dockerconfigjson",
                       "-o", "name"})
                .out,
            "");
  auto dry = run({"deploy", "install", "--dry-run"});
  EXPECT_FALSE(contains(dry.out, "regcred.yaml")) << dry.out;
}

// kubectl, a second client, sees what quillfen says: the controller pod Running, and the same
// log lines.
TEST_F(Cluster, KubectlAgrees) {
  ASSERT_NO_FATAL_FAILURE(install());
  auto pods = kubectlNs({"get", "pods"});
  ASSERT_EQ(pods.status, 0) << pods.err;
  auto rows = lines(pods.out);
  ASSERT_EQ(rows.size(), 2u) << pods.out;
  std::istringstream row(rows[1]);
  std::string name, ready, status;
  row >> name >> ready >> status;
  EXPECT_EQ(name, "controller-0");
  EXPECT_EQ(ready, "1/1");
  EXPECT_EQ(status, "Running");

  // Lines keep coming: everything kubectl showed before is in quillfen's answer, and
  // everything in quillfen's answer is in what kubectl shows after.
  auto before = kubectlNs({"logs", "controller-0", "--timestamps"});
  auto ours = run({"logs", "--lines", "0", "--json"});
  auto after = kubectlNs({"logs", "controller-0", "--timestamps"});
  ASSERT_EQ(ours.status, 0) << ours.err;
  auto doc = base::parseJSON(ours.out);
  ASSERT_TRUE(doc) << ours.out;
  std::set<std::string> raw;
  for (const auto& e : (*doc)["logs"]) raw.insert(e["raw"].get<std::string>());
  ASSERT_FALSE(raw.empty()) << ours.out;
  for (const auto& l : lines(before.out)) EXPECT_TRUE(raw.count(l)) << l;
  std::set<std::string> later;
  for (const auto& l : lines(after.out)) later.insert(l);
  for (const auto& l : raw) EXPECT_TRUE(later.count(l)) << l;
}

}  // namespace
}  // namespace quillfen::testing::cluster

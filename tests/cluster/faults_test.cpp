// Answers an operator or a script relies on, on a real cluster: exit statuses, dry runs that
// change nothing and say everything, an upgrade that cannot reach the service, names that must
// not reach a URL unchecked.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

class Operator : public ClusterTest {
 protected:
  void install() {
    auto r = run({"deploy", "install", "--wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  }
  std::string get(const std::string& what, const std::string& jsonpath) const {
    auto r = kubectlNs({"get", what, "-o", "jsonpath=" + jsonpath});
    return r.status == 0 ? r.out : "<" + r.err + ">";
  }
};

TEST_F(Operator, DeployStatusWithNothingDeployedFails) {
  auto r = run({"deploy", "status"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "[ERROR] Namespace '" + ns_ + "' not found")) << r.out;
}

TEST_F(Operator, FollowingALogThatCannotBeOpenedFails) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  auto r = run({"logs", "controller-0", "-f"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "Error streaming logs: failed to open log stream: pods "
                       "\"controller-0\" not found"))
      << r.out;
}

TEST_F(Operator, DryRunsChangeNothingAndListEverything) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string uid = get("pod/controller-0", "{.metadata.uid}");
  std::string tmpl = get("statefulset/controller", "{.spec.template}");

  auto restart = run({"deploy", "restart", "--dry-run"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_TRUE(contains(restart.out, "Would restart StatefulSet controller... [SUCCESS]\n"))
      << restart.out;
  EXPECT_EQ(get("statefulset/controller", "{.spec.template}"), tmpl);
  EXPECT_FALSE(eventually([&] { return get("pod/controller-0", "{.metadata.uid}") != uid; },
                          std::chrono::seconds(5)))
      << "the controller pod was replaced";

  auto uninstall = run({"deploy", "uninstall", "--dry-run"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  for (const char* o :
       {"  - StatefulSet controller\n", "  - PersistentVolumeClaim data-controller-0\n",
        "  - Secret pull-creds\n", "  - Secret controller-secrets\n"}) {
    EXPECT_TRUE(contains(uninstall.out, o)) << o << uninstall.out;
  }
  EXPECT_EQ(get("pvc/data-controller-0", "{.status.phase}"), "Bound");
  EXPECT_EQ(get("statefulset/controller", "{.metadata.name}"), "controller");
}

// What another tool keeps under the names this tool uses stays through install and uninstall.
TEST_F(Operator, UninstallLeavesWhatIsNotOurs) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  ASSERT_EQ(
      kubectlNs({"create", "secret", "generic", "controller-secrets", "--from-literal=k=v"}).status,
      0);
  ASSERT_EQ(
      kubectlNs({"label", "secret", "controller-secrets", "app.kubernetes.io/managed-by=helm"})
          .status,
      0);
  ASSERT_NO_FATAL_FAILURE(install());
  auto r = run({"deploy", "uninstall"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Keeping Secret 'controller-secrets' (externally managed)\n"))
      << r.out;
  EXPECT_EQ(get("secret/controller-secrets", "{.data.k}"), "dg==");
  EXPECT_TRUE(eventually([&] {
    return kubectlNs({"get", "statefulsets,pvc", "-o", "name"}).out.empty();
  }));
}

// "Proceeding with existing configuration..." keeps what is live.
TEST_F(Operator, UpgradeWithoutTheDocumentKeepsWhatIsLive) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string image = get("statefulset/controller", "{.spec.template.spec.containers[0].image}");
  std::string secret = get("secret/api-auth", "{.data.clientSecret}");
  ASSERT_EQ(image, "reg.example/quillfen/controller:1.2.3");

  service_.script(std::vector<APIAnswer>(100, FakeServiceAPI::status(503)));
  auto r = run({"deploy", "upgrade"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Proceeding with existing configuration...")) << r.out;
  EXPECT_EQ(get("statefulset/controller", "{.spec.template.spec.containers[0].image}"), image);
  EXPECT_EQ(get("statefulset/controller", "{.spec.template.spec.imagePullSecrets[0].name}"),
            "pull-creds");
  EXPECT_EQ(get("statefulset/controller",
                "{.spec.template.spec.containers[0].env[?(@.name==\"PORT\")].value}"),
            "3000");
  EXPECT_EQ(get("secret/api-auth", "{.data.clientSecret}"), secret);
  EXPECT_EQ(get("secret/pull-creds", "{.type}"), "kubernetes.io/dockerconfigjson");
}

// A controller installed as a Deployment stays one: an upgrade in the default mode does not put
// a StatefulSet beside it, which would run a second controller.
TEST_F(Operator, UpgradeKeepsTheInstalledWorkloadKind) {
  auto r = run({"deploy", "install", "--controller-mode", "deployment"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  service_.setDocument(document("1.3.0"));
  auto up = run({"deploy", "upgrade"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_TRUE(contains(up.out, "[INFO] Keeping the installed controller Deployment\n")) << up.out;
  EXPECT_EQ(kubectlNs({"get", "statefulsets", "-o", "name"}).out, "");
  EXPECT_EQ(get("deployment/controller", "{.spec.template.spec.containers[0].image}"),
            "reg.example/quillfen/controller:1.3.0");
}

// A cluster without storage classes: in the default mode the controller runs as a Deployment
// with ephemeral storage, rather than as a StatefulSet whose claim can never bind.
TEST_F(Operator, NoUsableStorageDeploysTheDeployment) {
  const std::string standard = kubectl({"get", "storageclass", "standard", "-o", "json"}).out;
  ASSERT_FALSE(standard.empty());
  ASSERT_EQ(kubectl({"delete", "storageclass", "standard"}).status, 0);
  // The cluster's storage class comes back whatever the test does.
  struct Restore {
    std::string json;
    ~Restore() {
      auto sc = base::parseJSON(json);
      if (!sc) return;
      (*sc)["metadata"].erase("resourceVersion");
      (*sc)["metadata"].erase("uid");
      (*sc)["metadata"].erase("creationTimestamp");
      kubectl({"create", "-f", "-"}, "", sc->dump());
    }
  } restore{standard};

  auto r = run({"deploy", "install", "--wait"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "[INFO] No usable storage class (there is none in the cluster) - deploying "
                       "the controller as a Deployment with ephemeral storage\n"))
      << r.out;
  EXPECT_EQ(kubectlNs({"get", "statefulsets,pvc", "-o", "name"}).out, "");
  EXPECT_TRUE(eventually([&] {
    return get("deployment/controller", "{.status.readyReplicas}") == "1";
  })) << kubectlNs({"get", "pods"}).out;
}

// A namespace that is no DNS label must not become part of a URL: `..` reads across the cluster.
TEST_F(Operator, NamespaceThatIsNoLabelIsRefused) {
  // A pod of another namespace whose log `..` would reach.
  auto r = run({"logs", "--namespace", ".."});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(contains(r.out, "Showing")) << r.out;
  EXPECT_TRUE(contains(r.err, "invalid namespace \"..\"")) << r.err;
  // Nor from the environment, the configuration file, or a pod name.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"deploy", "troubleshoot", "--output-dir", cli_.home() + "/report"}}) {
    auto env = cli_.env;
    cli_.env["QUILLFEN_NAMESPACE"] = "..";
    auto viaEnv = run(args);
    cli_.env = env;
    EXPECT_EQ(viaEnv.status, 1) << viaEnv.out;
    EXPECT_TRUE(contains(viaEnv.err, "invalid namespace")) << viaEnv.err;
  }
  EXPECT_FALSE(exists(cli_.home() + "/report/troubleshoot-report.json"));
  auto pod = run({"logs", "../../namespaces/kube-system/pods/x"});
  EXPECT_EQ(pod.status, 1);
  EXPECT_TRUE(contains(pod.err, "invalid pod name")) << pod.err;
  auto init = run({"init", "--namespace", "../kube-system"});
  EXPECT_EQ(init.status, 1);
  EXPECT_TRUE(contains(init.err, "invalid namespace")) << init.err;
  EXPECT_FALSE(contains(readText(cli_.configFile()), "kube-system"));
}

// A values file is applied whole or refused before anything changes; $KUBECONFIG lists files as
// kubectl reads it (a missing one skipped, the first file's context wins: the admin's, here).
TEST_F(Operator, ValuesFileAndKubeconfigList) {
  cli_.env["KUBECONFIG"] = cli_.home() + "/missing:" + kube().admin + ":" + kube().deployer;
  const std::string values = cli_.home() + "/values.yaml";
  writeText(values, "replicas: 2\ncontrollerImage: x\n");
  auto refused = run({"deploy", "install", "--values", values});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_TRUE(contains(refused.err,
                       "failed to load values file: unknown key 'controllerImage' (a values file "
                       "sets only: replicas)"))
      << refused.err;
  EXPECT_NE(kubectl({"get", "namespace", ns_}).status, 0) << "the namespace was created";

  writeText(values, "replicas: 2\n");
  auto r = run({"deploy", "install", "--values", values});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(get("statefulset/controller", "{.spec.replicas}"), "2");
}

// Large clusters' API servers close a random share of their HTTP/2 connections (GOAWAY) so that
// clients spread over the replicas. A request caught as its connection goes away was never
// handled: it goes again, and the command sees nothing of it. Each run here meets two GOAWAYs
// on average.
TEST_F(Operator, ConnectionsClosedAtRandomAreNoFault) {
  ASSERT_FALSE(kube().goaway.empty()) << "the control plane has no replica that closes connections";
  cli_.env["KUBECONFIG"] = kube().goaway;
  for (int i = 0; i < 8; ++i) {
    auto r = run({"cluster", "permissions"});
    ASSERT_EQ(r.status, 0) << "run " << i << "\n" << r.out << r.err;
  }
  for (const char* step : {"install", "upgrade", "uninstall"}) {
    auto r = run({"deploy", step}, "y\n");
    EXPECT_EQ(r.status, 0) << step << "\n" << r.out << r.err;
  }
}

// A server shedding load turns requests away with 429 and Retry-After: here API Priority and
// Fairness, with three seats and no queue for one service account. The command waits as asked,
// and every review of its burst is answered instead of being left unchecked.
TEST_F(Operator, ABusyServerIsWaitedFor) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  ASSERT_EQ(kubectlNs({"create", "serviceaccount", "busy"}).status, 0);
  auto token = kubectlNs({"create", "token", "busy"});
  ASSERT_EQ(token.status, 0) << token.err;
  auto view = kubectl({"config", "view", "--raw", "--minify", "--flatten", "-o", "json"});
  ASSERT_EQ(view.status, 0) << view.err;
  auto config = base::parseJSON(view.out);
  ASSERT_TRUE(config) << view.out;
  (*config)["users"][0]["user"] = {{"token", base::trimSpace(token.out)}};
  const std::string kubeconfig = cli_.home() + "/busy.kubeconfig";
  writeText(kubeconfig, config->dump(), 0600);

  const std::string level = ns_;
  std::string rules = R"({"apiVersion":"v1","kind":"List","items":[
    {"apiVersion":"flowcontrol.apiserver.k8s.io/v1","kind":"PriorityLevelConfiguration",
     "metadata":{"name":"LEVEL"},
     "spec":{"type":"Limited","limited":{"nominalConcurrencyShares":1,"lendablePercent":0,
             "borrowingLimitPercent":0,"limitResponse":{"type":"Reject"}}}},
    {"apiVersion":"flowcontrol.apiserver.k8s.io/v1","kind":"FlowSchema",
     "metadata":{"name":"LEVEL"},
     "spec":{"priorityLevelConfiguration":{"name":"LEVEL"},"matchingPrecedence":500,
             "rules":[{"subjects":[{"kind":"ServiceAccount",
                                    "serviceAccount":{"name":"busy","namespace":"LEVEL"}}],
                       "resourceRules":[{"verbs":["*"],"apiGroups":["*"],"resources":["*"],
                                         "clusterScope":true,"namespaces":["*"]}]}]}}]})";
  for (size_t at; (at = rules.find("LEVEL")) != std::string::npos;) rules.replace(at, 5, level);
  auto made = kubectl({"create", "-f", "-"}, "", rules);
  ASSERT_EQ(made.status, 0) << made.err;
  // Cluster-wide: they go whatever the test's outcome.
  struct Removed {
    std::string name;
    ~Removed() {
      kubectl({"delete", "flowschema,prioritylevelconfiguration", name, "--ignore-not-found"});
    }
  } removed{level};
  // In effect once the server has read it: it then marks the schema's level as found.
  ASSERT_TRUE(eventually([&] {
    return kubectlValue({"get", "flowschema", level, "-o",
                         R"(jsonpath={.status.conditions[?(@.type=="Dangling")].status})"}) ==
           "False";
  }));

  cli_.env["KUBECONFIG"] = kubeconfig;
  // Whether a burst outruns the three seats depends on how fast the server answers, which a
  // loaded machine changes: the command runs again until the server has turned some away.
  bool turnedAway = false;
  for (int attempt = 0; attempt < 5 && !turnedAway; ++attempt) {
    auto r = run({"cluster", "permissions"});
    // The account may do nothing the install needs: every review answered, and denied.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Denied Permissions")) << r.out;
    EXPECT_FALSE(contains(r.out, "Unchecked")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "too many requests")) << r.out << r.err;
    auto metrics = kubectl({"get", "--raw", "/metrics"});
    turnedAway = contains(
        metrics.out, "apiserver_flowcontrol_rejected_requests_total{flow_schema=\"" + level + "\"");
  }
  // The server did turn requests away; the check is not vacuous.
  EXPECT_TRUE(turnedAway) << "no request was turned away";
}

}  // namespace
}  // namespace quillfen::testing::cluster

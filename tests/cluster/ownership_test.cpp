// What install, upgrade and uninstall may touch on a real control plane: only what this tool
// made. Also the upgrade's care for what changed in the cluster since (replicas, autoscalers,
// the controller mode, registry credentials), the namespace that cannot go, the operator's
// Ctrl-C and a Role the deployer may not grant.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

#include "cluster/cluster_env.h"
#include "support/tcp_relay.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

class Ownership : public ClusterTest {
 protected:
  // What an object is, as far as a write would change it.
  std::string content(const std::string& object) const {
    auto r = kubectlNs({"get", object, "-o",
                        "jsonpath={.metadata.labels}|{.metadata.annotations}|{.spec}|{.data}"});
    EXPECT_EQ(r.status, 0) << object << ": " << r.err;
    return r.out;
  }
  std::string get(const std::string& object, const std::string& path) const {
    return kubectlValue({"get", object, "-n", ns_, "-o", "jsonpath=" + path});
  }
  void apply(const std::string& yaml) const {
    auto r = kubectl({"apply", "-n", ns_, "-f", "-"}, "", yaml);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A quick install: these cases look at what is written, not at the pods.
  void install(V extra = {}) {
    V args = {"deploy", "install", "--skip-permission-checks"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult upgrade(V extra = {}) const {
    V args = {"deploy", "upgrade", "--skip-permission-checks"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

// A team's own objects under the names the bundle uses: install stops before its first write
// and names them; neither it nor uninstall changes them.
TEST_F(Ownership, ForeignObjectsStopInstallAndOutliveUninstall) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  ASSERT_NO_FATAL_FAILURE(apply(R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: controller
  labels: {app: controller}
spec:
  serviceName: controller
  replicas: 1
  selector: {matchLabels: {app: team-db}}
  template:
    metadata: {labels: {app: team-db}}
    spec:
      containers:
      - name: db
        image: team/postgres:16
        volumeMounts: [{name: team-data, mountPath: /var/lib/postgresql}]
      volumes:
      - name: team-data
        emptyDir: {}
---
apiVersion: v1
kind: Service
metadata:
  name: controller
spec:
  selector: {app: team-db}
  ports: [{name: pg, port: 5432}]
)"));
  // The tenant's pull Secret is "pull-creds"; "regcred" is the bundle's own name for it.
  for (const char* name : {"api-auth", "pull-creds", "regcred"}) {
    ASSERT_EQ(kubectlNs({"create", "secret", "generic", name, "--from-literal=team=keep"}).status,
              0);
  }
  const V objects = {"statefulset/controller", "service/controller", "secret/api-auth",
                     "secret/pull-creds", "secret/regcred"};
  std::vector<std::string> before;
  for (const auto& o : objects) before.push_back(content(o));

  auto r = run({"deploy", "install", "--skip-permission-checks"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "installed successfully")) << r.out;
  for (const char* named : {"StatefulSet/controller", "Service/controller", "Secret/api-auth",
                            "Secret/pull-creds", "install into another namespace"}) {
    EXPECT_TRUE(contains(r.err, named)) << named << "\n" << r.err;
  }
  // Nothing of the set went out, not even what does not clash.
  EXPECT_EQ(kubectlNs({"get", "serviceaccounts,roles,rolebindings", "-l",
                       "app.kubernetes.io/managed-by=quillfen-cli", "-o", "name"})
                .out,
            "");
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(content(objects[i]), before[i]) << objects[i];
  }

  auto gone = run({"deploy", "uninstall"}, "y\n");
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(content(objects[i]), before[i]) << objects[i] << "\n" << gone.out;
  }
  for (const char* kept : {"Keeping Secret 'regcred' (externally managed)",
                           "Keeping StatefulSet 'controller' (externally managed)"}) {
    EXPECT_TRUE(contains(gone.out, kept)) << kept << "\n" << gone.out;
  }
}

// A chosen controller mode leaves one controller: the other kind goes once the new one is ready.
TEST_F(Ownership, SwitchingTheControllerModeReplacesTheWorkload) {
  ASSERT_NO_FATAL_FAILURE(install({"--controller-mode", "statefulset"}));
  ASSERT_EQ(get("statefulset/controller", "{.metadata.name}"), "controller");

  auto r = upgrade({"--controller-mode", "deployment", "--wait", "--timeout", "2m"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Removing the controller StatefulSet (controller-mode=deployment)"))
      << r.out;
  EXPECT_LT(r.out.find("waiting for controller: 1/1 ready"),
            r.out.find("Removing the controller StatefulSet"))
      << r.out;
  EXPECT_EQ(kubectlNs({"get", "statefulsets,deployments", "-o", "name"}).out,
            "deployment.apps/controller\n");
}

// An upgrade keeps a replica count set in the cluster, unless the command line sets one; under
// an autoscaler the autoscaler's count stays whatever the command line says.
TEST_F(Ownership, UpgradeKeepsReplicasSetInTheClusterAndTheAutoscalers) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(kubectlNs({"scale", "statefulset/controller", "--replicas=2"}).status, 0);

  auto kept = upgrade();
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_TRUE(contains(kept.out, "[INFO] Keeping the controller's 2 replicas set in the cluster"))
      << kept.out;
  EXPECT_EQ(get("statefulset/controller", "{.spec.replicas}"), "2");

  auto chosen = upgrade({"--controller-replicas", "3"});
  ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;
  EXPECT_FALSE(contains(chosen.out, "Keeping the controller's")) << chosen.out;
  EXPECT_EQ(get("statefulset/controller", "{.spec.replicas}"), "3");

  ASSERT_EQ(kubectlNs({"autoscale", "statefulset/controller", "--min=3", "--max=5",
                       "--cpu-percent=80", "--name=controller-hpa"})
                .status,
            0);
  auto scaled = upgrade({"--controller-replicas", "1"});
  ASSERT_EQ(scaled.status, 0) << scaled.out << scaled.err;
  EXPECT_TRUE(contains(scaled.out,
                       "[INFO] Keeping the controller's 3 replicas: HorizontalPodAutoscaler "
                       "'controller-hpa' manages them (1 replicas not applied)"))
      << scaled.out;
  EXPECT_EQ(get("statefulset/controller", "{.spec.replicas}"), "3");
}

// Registry credentials the tenant's document no longer has: the pull Secret made for them goes,
// and the controller no longer names it.
TEST_F(Ownership, UpgradeRemovesThePullSecretOfDroppedCredentials) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(get("statefulset/controller", "{.spec.template.spec.imagePullSecrets[0].name}"),
            "pull-creds");
  ASSERT_EQ(get("secret/pull-creds", "{.metadata.name}"), "pull-creds");

  service_.setDocument(document("1.2.3", /*registryCredentials=*/false));
  auto r = upgrade();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "[INFO] Removing pull Secret 'pull-creds'")) << r.out;
  EXPECT_EQ(kubectlNs({"get", "secret", "pull-creds", "--ignore-not-found", "-o", "name"}).out, "");
  EXPECT_EQ(get("statefulset/controller", "{.spec.template.spec.imagePullSecrets}"), "");
}

// A namespace whose deletion a finalizer holds: install says what holds it and gives up after
// its --timeout.
TEST_F(Ownership, InstallIntoANamespaceHeldByAFinalizer) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  ASSERT_EQ(kubectlNs({"create", "configmap", "held"}).status, 0);
  ASSERT_EQ(kubectlNs({"patch", "configmap", "held", "--type=merge", "-p",
                       R"({"metadata":{"finalizers":["quillfen.test/hold"]}})"})
                .status,
            0);
  ASSERT_EQ(kubectl({"delete", "namespace", ns_, "--wait=false"}).status, 0);
  // Whatever the test saw, the namespace may go afterwards.
  struct Release {
    std::string ns;
    ~Release() {
      kubectl({"patch", "configmap", "held", "-n", ns, "--type=merge", "-p",
               R"({"metadata":{"finalizers":null}})"});
    }
  } release{ns_};
  ASSERT_TRUE(eventually([&] {
    return kubectlValue({"get", "namespace", ns_, "-o",
                         "jsonpath={.status.conditions[?(@.type==\"NamespaceFinalizersRemaining\")]"
                         ".status}"}) == "True";
  })) << kubectl({"get", "namespace", ns_, "-o", "yaml"}).out;

  auto r = run({"deploy", "install", "--skip-permission-checks", "--timeout", "3s"}, "", 60);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Waiting for namespace " + ns_ + " to finish terminating...\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "  NamespaceFinalizersRemaining: ")) << r.out;
  EXPECT_TRUE(contains(r.err, "namespace " + ns_ + " is still terminating after 3s")) << r.err;
  EXPECT_TRUE(contains(r.err, "quillfen.test/hold")) << r.err;
}

// Ctrl-C during --wait is an interrupt, not a time-out.
TEST_F(Ownership, CtrlCDuringTheWaitSaysInterrupted) {
  // A claim of a storage class that does not exist never binds: the controller never starts.
  auto r =
      cli_.runInterrupting({"deploy", "install", "--skip-permission-checks", "--controller-mode",
                            "statefulset", "--storage-class", "none-such", "--wait"},
                           "waiting for controller: 0/1 ready", 120);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "✗ interrupted while waiting for the controller: 0/1 ready\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "timed out")) << r.out << r.err;
}

// Ctrl-C while the document is fetched stops the upgrade: it does not go on without it.
TEST_F(Ownership, CtrlCDuringTheFetchStopsTheUpgrade) {
  cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1s";
  service_.script(std::vector<APIAnswer>(20, FakeServiceAPI::status(503)));
  auto r = cli_.runInterrupting({"deploy", "upgrade", "--skip-permission-checks"},
                                "Fetching configuration from API...", 60);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "interrupted while fetching the CLI configuration")) << r.err;
  EXPECT_FALSE(contains(r.out, "Proceeding with existing configuration")) << r.out;
  EXPECT_FALSE(contains(r.out, "Updating:")) << r.out;
}

// Ctrl-C during an uninstall (slowed by a distant API server) stops it at once: one line and
// what is left, no warning per object.
TEST_F(Ownership, CtrlCDuringUninstallStopsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::ifstream in(kube().admin);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(server: https://127\.0\.0\.1:(\d+))")));
  TcpRelay relay("127.0.0.1", std::stoi(m[1]), std::chrono::milliseconds(100));
  std::string relayed = cli_.home() + "/relayed.kubeconfig";
  writeRelayedKubeconfig(kube().admin, relay.port(), relayed);
  cli_.env["KUBECONFIG"] = relayed;

  auto r = cli_.runInterruptingWithInput({"deploy", "uninstall"}, "y\n", "Deleting: ", 120);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\n✗ interrupted: the uninstall stopped; not deleted or not "
                       "checked in namespace " +
                           ns_ + ":\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "  - Secret controller-secrets\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Warning:")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "context canceled")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Cleaning up controller resources...")) << r.out;
  EXPECT_FALSE(contains(r.out, "uninstalled successfully")) << r.out;
}

// A deployer who may write Roles but does not hold all that the controller's Role grants: the
// server refuses that Role as an escalation. The run says so in the server's words and stops
// before its first write.
TEST_F(Ownership, ARoleTheDeployerMayNotGrantStopsTheRun) {
  const std::string role = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata:
  name: quillfen-deployer
rules:
- apiGroups: [""]
  resources: [namespaces, secrets, configmaps, serviceaccounts, services, pods,
              persistentvolumeclaims]
  verbs: [get, list, watch, create, update, patch, delete]
- apiGroups: [apps]
  resources: [statefulsets, deployments]
  verbs: [get, list, watch, create, update, patch, delete]
- apiGroups: [rbac.authorization.k8s.io]
  resources: [roles, rolebindings]
  verbs: [get, list, watch, create, update, patch, delete]
)";
  std::string file = cli_.home() + "/deployer-role.yaml";
  writeText(file, role);
  auto grant = runProgram(
      kube().harness, {"grant", "--dir", kube().dir, "-f", file, "--namespace", ns_}, {}, "", 60);
  ASSERT_EQ(grant.status, 0) << grant.err;
  cli_.env["KUBECONFIG"] = kube().deployer;

  auto r = run({"deploy", "install", "--skip-permission-checks"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "dry-run validation failed for controller-deployment-manager (Role)"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "is attempting to grant RBAC permissions not currently held"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "Permission denied, skipping validation")) << r.out;
  EXPECT_FALSE(contains(r.out, "Creating: ")) << r.out;
  EXPECT_EQ(kubectlNs({"get", "serviceaccounts,roles,rolebindings,statefulsets,deployments", "-l",
                       "app.kubernetes.io/managed-by=quillfen-cli", "-o", "name"})
                .out,
            "");
}

}  // namespace
}  // namespace quillfen::testing::cluster

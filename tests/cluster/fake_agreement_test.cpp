// The fake API server of tests/support against the real one: the same requests, sent by kubectl
// to both, get the same answers wherever the program can tell the difference.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "cluster/cluster_env.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

struct Target {
  std::string name;
  std::string admin;    // kubeconfig with every right
  std::string limited;  // kubeconfig of a user who may manage Roles, Secrets and Pods only
};

// What kubectl says, with the per-run namespace name replaced, so answers compare.
std::string said(const RunResult& r, const std::string& ns) {
  std::string text = r.out + r.err;
  return std::to_string(r.status) + " " + std::regex_replace(text, std::regex(ns), "NS");
}

class FakeAgreement : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The same limited user on both sides.
    std::string role = cli_.home() + "/limited.yaml";
    writeText(role,
              "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: limited\n"
              "rules:\n- apiGroups: [\"rbac.authorization.k8s.io\"]\n"
              "  resources: [\"roles\", \"rolebindings\"]\n  verbs: [\"create\", \"get\"]\n"
              "- apiGroups: [\"\"]\n  resources: [\"secrets\", \"pods\"]\n"
              "  verbs: [\"get\", \"list\"]\n");
    auto grant = runProgram(
        kube().harness, {"grant", "--dir", kube().dir, "-f", role, "--namespace", ns_}, {}, "", 60);
    ASSERT_EQ(grant.status, 0) << grant.err;
    fake_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    fake_.api.addTokenUser(
        "limited-token",
        {"quillfen-deployer",
         {},
         {allow({"create", "get"}, {"rbac.authorization.k8s.io"}, {"roles", "rolebindings"}, {ns_}),
          allow({"get", "list"}, {""}, {"secrets", "pods"}, {ns_})}});
    real_ = {"real", kube().admin, kube().deployer};
    fakeTarget_ = {"fake", fake_.kubeconfigFor("admin-token", "admin"),
                   fake_.kubeconfigFor("limited-token", "limited")};
  }
  // Sends a manifest with `kubectl VERB -f -` in the test's namespace.
  RunResult send(const Target& t, const std::string& verb, const std::string& manifest,
                 bool limited = false) {
    return kubectl({verb, "-n", ns_, "-f", "-"}, limited ? t.limited : t.admin, manifest);
  }
  // Runs `scenario` against both servers and compares what kubectl said at each step.
  void agree(const std::function<V(const Target&)>& scenario) {
    V onReal = scenario(real_), onFake = scenario(fakeTarget_);
    ASSERT_EQ(onReal.size(), onFake.size());
    for (size_t i = 0; i < onReal.size(); ++i) {
      EXPECT_EQ(onFake[i], onReal[i]) << "step " << i;
    }
  }

  // A namespace terminates for seconds on the real cluster (its pods must stop first): long
  // enough here that the steps after a deletion, slow on a loaded machine, still meet it.
  FakeCluster fake_{{.namespaceTermination = std::chrono::seconds(5)}};
  Target real_, fakeTarget_;
};

const char* const kSecret = R"(apiVersion: v1
kind: Secret
metadata:
  name: pull
type: %TYPE%
data:
  %KEY%: %VALUE%
)";

std::string secret(const std::string& type, const std::string& key, const std::string& value) {
  std::string s = kSecret;
  s.replace(s.find("%TYPE%"), 6, type);
  s.replace(s.find("%KEY%"), 5, key);
  s.replace(s.find("%VALUE%"), 7, value);
  return s;
}

TEST_F(FakeAgreement, SecretsMustDecodeAndKeepTheirType) {
  agree([&](const Target& t) -> V {
    return {
        // The bundled placeholder of a pull Secret is no base64.
        said(send(t, "create",
                  secret("kubernetes.io/dockerconfigjson", ".dockerconfigjson",
                         "<base64-encoded-docker-config>")),
             ns_),
        said(send(t, "create", secret("Opaque", "x", "YWJj=")), ns_),
        // Base64, but not the JSON its type needs ("<x>").
        said(send(t, "create",
                  secret("kubernetes.io/dockerconfigjson", ".dockerconfigjson", "PHg+")),
             ns_),
        said(send(t, "create", secret("Opaque", "x", "YW\nJj")), ns_),
        said(send(t, "create", secret("Opaque", "x", "YWI")), ns_),
        said(send(t, "create", secret("Opaque", ".dockerconfigjson", "e30=")), ns_),
        // The type of a Secret cannot change.
        said(send(t, "replace",
                  secret("kubernetes.io/dockerconfigjson", ".dockerconfigjson", "e30=")),
             ns_),
    };
  });
}

// A Role may grant only what its author holds, and so may a binding to a role, which must
// exist for the check.
TEST_F(FakeAgreement, RolesGrantOnlyWhatTheirAuthorHolds) {
  const std::string within =
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: within\n"
      "rules:\n- apiGroups: [\"\"]\n  resources: [\"secrets\"]\n  verbs: [\"get\"]\n";
  const std::string beyond =
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: beyond\n"
      "rules:\n- apiGroups: [\"apps\"]\n  resources: [\"deployments\"]\n"
      "  verbs: [\"get\", \"create\"]\n";
  auto binding = [](const std::string& role) {
    return "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata:\n  name: " +
           role +
           "\nsubjects:\n- kind: ServiceAccount\n  name: default\nroleRef:\n"
           "  apiGroup: rbac.authorization.k8s.io\n  kind: Role\n  name: " +
           role + "\n";
  };
  agree([&](const Target& t) -> V {
    return {said(send(t, "create", within, true), ns_), said(send(t, "create", beyond, true), ns_),
            said(send(t, "create", beyond), ns_),
            said(send(t, "create", binding("within"), true), ns_),
            said(send(t, "create", binding("beyond"), true), ns_),
            // A role that is not there (yet): without `bind` the server must look at it.
            said(send(t, "create", binding("missing"), true), ns_)};
  });
}

// A deleted namespace terminates for a while: it refuses new content and a second creation,
// and comes back with its own "default" ServiceAccount once created again.
TEST_F(FakeAgreement, NamespacesTerminateAndComeWithADefaultServiceAccount) {
  const std::string other = ns_ + "-x";
  agree([&](const Target& t) -> V {
    V out;
    out.push_back(said(kubectl({"create", "namespace", other}, t.admin), other));
    out.push_back(eventually([&] {
      return kubectl({"get", "serviceaccount", "default", "-n", other}, t.admin).status == 0;
    })
                      ? "has default service account"
                      : "no default service account");
    // A pod keeps the real namespace terminating while the simulated kubelet stops it.
    std::string pod =
        "apiVersion: v1\nkind: Pod\nmetadata:\n  name: p\nspec:\n  containers:\n"
        "  - name: c\n    image: img\n";
    out.push_back(said(kubectl({"create", "-n", other, "-f", "-"}, t.admin, pod), other));
    out.push_back(said(kubectl({"delete", "namespace", other, "--wait=false"}, t.admin), other));
    out.push_back(said(kubectl({"create", "secret", "generic", "s", "-n", other}, t.admin), other));
    out.push_back(said(kubectl({"create", "namespace", other}, t.admin), other));
    out.push_back(eventually([&] {
      return kubectl({"get", "namespace", other}, t.admin).status != 0;
    })
                      ? "gone"
                      : "still there");
    return out;
  });
}

// Asking for the log of a container that has none to show: pods made on the real cluster, then
// copied as they are into the fake, answer the same on both.
TEST_F(FakeAgreement, LogsOfContainersWithNothingToShow) {
  ASSERT_TRUE(eventually([&] {
    return kubectlNs({"get", "serviceaccount", "default"}).status == 0;
  }));
  const std::string pods = R"(apiVersion: v1
kind: Pod
metadata: {name: running}
spec:
  containers: [{name: c, image: img}]
---
apiVersion: v1
kind: Pod
metadata: {name: waiting}
spec:
  containers:
  - name: c
    image: img
    env: [{name: X, valueFrom: {secretKeyRef: {name: missing, key: k}}}]
---
apiVersion: v1
kind: Pod
metadata: {name: unscheduled}
spec:
  nodeSelector: {nowhere: "true"}
  containers: [{name: c, image: img}]
)";
  ASSERT_EQ(send(real_, "create", pods).status, 0);
  ASSERT_TRUE(eventually([&] {
    return kubectlValue({"get", "pod", "running", "-n", ns_, "-o", "jsonpath={.status.phase}"}) ==
               "Running" &&
           kubectlValue({"get", "pod", "waiting", "-n", ns_, "-o",
                         "jsonpath={.status.containerStatuses[0].state.waiting.reason}"}) ==
               "CreateContainerConfigError";
  }));
  for (const char* name : {"running", "waiting", "unscheduled"}) {
    auto live = base::parseJSON(kubectlNs({"get", "pod", name, "-o", "json"}).out);
    ASSERT_TRUE(live) << name;
    fake_.api.put(*live);
  }
  agree([&](const Target& t) -> V {
    auto logs = [&](V args) {
      args.insert(args.begin(), "logs");
      args.insert(args.end(), {"-n", ns_});
      return said(kubectl(args, t.admin), ns_);
    };
    return {logs({"running", "--previous"}), logs({"running", "-c", "nope"}), logs({"waiting"}),
            logs({"waiting", "--previous"}), logs({"unscheduled"})};
  });
}

}  // namespace
}  // namespace quillfen::testing::cluster

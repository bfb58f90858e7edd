// The real kubectl against the fake API server: a second, independent client that keeps the
// fake honest about discovery, TLS, authentication, RBAC answers and Status bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"
#include "k8s/kubeconfig.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;

// Looks for a kubectl executable on the PATH and drives it against the fake cluster as two users,
// an unrestricted admin and a narrowly allowed dev, each with a kubeconfig of its own. Tests put
// objects in or read them back directly through fc_.api and compare that with kubectl's output and
// exit status, so both sides have to agree. The last test contacts no server: it compares our
// k8s::buildConfig with what `kubectl config view` makes of the same files. If no kubectl is
// found, the tests are skipped.
std::string findKubectl() {
  const char* path = std::getenv("PATH");
  // Without a PATH variable the two usual system directories are searched instead.
  for (const auto& dir : base::split(path ? path : "/usr/bin:/bin", ':')) {
    std::string p = dir + "/kubectl";
    // An empty entry, as between the colons of "/opt/bin::/usr/bin", is passed over; otherwise it
    // would turn into "/kubectl" at the root. The first match wins, as in a shell.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class Kubectl : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = findKubectl();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the paths set further
    // down are never used while empty.
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not on the PATH; skipping the kubectl checks";
    // The dev user's only rule: get, list and create on configmaps of the core API group (the
    // empty string) in team-a. The refusals expected in the tests follow from what is left out
    // here.
    fc_.api.addTokenUser(
        "dev-token",
        {"dev", {}, {allow({"get", "list", "create"}, {""}, {"configmaps"}, {"team-a"})}});
    // The namespace has to exist first, because creating an object through the API in an unknown
    // one is answered with NotFound.
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
    admin_ = fc_.kubeconfigFor("admin-token", "admin");
    dev_ = fc_.kubeconfigFor("dev-token", "dev");
  }
  // HOME points into the cluster's temporary directory, so kubectl keeps its discovery cache there
  // and not in the home of whoever runs the tests.
  RunResult run(const std::string& kubeconfig, std::vector<std::string> args) {
    std::map<std::string, std::string> env = {
        {"HOME", fc_.dir.path()}, {"KUBECONFIG", kubeconfig}, {"PATH", "/usr/bin:/bin"}};
    return runProgram(kubectl_, args, env, "", 60);
  }
  // Returns the full path, ready for `-f` or a KUBECONFIG list.
  std::string file(const std::string& name, const std::string& text) {
    writeText(fc_.dir.file(name), text);
    return fc_.dir.file(name);
  }

  FakeCluster fc_;
  std::string kubectl_, admin_, dev_;
};

TEST_F(Kubectl, GetReadsWhatTheFakeHolds) {
  fc_.api.put(
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", {{"name", "settings"}, {"namespace", "team-a"}, {"labels", {{"app", "qf"}}}}},
       {"data", {{"mode", "fast"}}}});
  // This one has no labels, so the selector query below has to leave it out.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "other"}, {"namespace", "team-a"}}}});

  auto ns = run(admin_, {"get", "namespaces", "-o", "name"});
  ASSERT_EQ(ns.status, 0) << ns.err;
  // The fake brings four namespaces of its own; team-a was added by SetUp, and the list comes back
  // sorted by name.
  EXPECT_EQ(ns.out,
            "namespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\n"
            "namespace/kube-system\nnamespace/team-a\n");

  auto one = run(admin_, {"get", "configmap", "settings", "-n", "team-a", "-o",
                          "jsonpath={.data.mode}/{.metadata.resourceVersion}"});
  ASSERT_EQ(one.status, 0) << one.err;
  // The version is assigned by the fake, so the expected text reads it from the stored object:
  // "fast/" followed by whatever it holds.
  EXPECT_EQ(one.out, "fast/" + (*fc_.api.get("ConfigMap", "team-a",
                                             "settings"))["metadata"]["resourceVersion"]
                                   .get<std::string>());

  // The short name `cm` works only if kubectl can resolve it to configmaps through the fake's
  // discovery answers.
  auto selected = run(admin_, {"get", "cm", "-n", "team-a", "-l", "app=qf", "-o", "name"});
  ASSERT_EQ(selected.status, 0) << selected.err;
  EXPECT_EQ(selected.out, "configmap/settings\n");

  auto table = run(dev_, {"get", "configmaps", "-n", "team-a"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("NAME")) << table.out;
  // The newline before and the space after the name make this match a whole cell at the start of a
  // row.
  EXPECT_THAT(table.out, HasSubstr("\nsettings "));

  auto missing = run(admin_, {"get", "secret", "nope", "-n", "team-a"});
  EXPECT_NE(missing.status, 0);
  // kubectl assembles this line from the reason and message in the server's Status body, so an
  // exact match checks both fields.
  EXPECT_EQ(missing.err, "Error from server (NotFound): secrets \"nope\" not found\n");

  auto forbidden = run(dev_, {"get", "secrets", "-n", "team-a"});
  EXPECT_NE(forbidden.status, 0);
  EXPECT_EQ(forbidden.err,
            "Error from server (Forbidden): secrets is forbidden: User \"dev\" cannot list "
            "resource \"secrets\" in API group \"\" in the namespace \"team-a\"\n");
}

TEST_F(Kubectl, AuthCanIAgreesWithTheRuleTable) {
  struct Case {
    std::string verb, resource, ns;
  } cases[] = {{"get", "configmaps", "team-a"},
               {"delete", "configmaps", "team-a"},
               {"get", "configmaps", "default"},
               {"list", "secrets", "team-a"},
               {"create", "deployments.apps", "team-a"}};
  for (const auto& c : cases) {
    auto r = run(dev_, {"auth", "can-i", c.verb, c.resource, "-n", c.ns});
    // Splits at the first dot: "deployments.apps" gives resource "deployments" and group "apps".
    // "configmaps" has no dot, so it stays whole and its group is empty, meaning the core group.
    std::string resource = c.resource.substr(0, c.resource.find('.'));
    std::string group = c.resource.find('.') == std::string::npos
                            ? ""
                            : c.resource.substr(c.resource.find('.') + 1);
    // The expectation is asked of the fake's own rule check instead of being written into the
    // table, so the test compares two routes to one answer.
    bool expected = fc_.api.can("dev", c.verb, group, resource, c.ns);
    EXPECT_EQ(r.out, expected ? "yes\n" : "no\n") << c.verb << " " << c.resource << r.err;
    // `auth can-i` reports a no through exit status 1 as well as in words.
    EXPECT_EQ(r.status, expected ? 0 : 1);
  }
  // Nodes belong to no namespace, so this query goes without -n.
  EXPECT_EQ(run(admin_, {"auth", "can-i", "delete", "nodes"}).out, "yes\n");
}

TEST_F(Kubectl, CreateStoresObjectsAndReportsRefusals) {
  std::string manifest = file("objects.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: created
  namespace: team-a
data:
  greeting: hello
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: team-a
spec:
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers: [{name: web, image: "nginx:1.27"}]
)");
  auto created = run(admin_, {"create", "-f", manifest});
  ASSERT_EQ(created.status, 0) << created.err;
  // One line per document, in the order of the manifest.
  EXPECT_EQ(created.out, "configmap/created created\ndeployment.apps/web created\n");
  auto cm = fc_.api.get("ConfigMap", "team-a", "created");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["greeting"], "hello");
  // The lookup accepts a plural with its group as well as a kind, as used for the config map
  // above.
  ASSERT_TRUE(fc_.api.get("deployments.apps", "team-a", "web"));

  auto again = run(admin_, {"create", "-f", manifest});
  EXPECT_NE(again.status, 0);
  // A substring check, because kubectl goes on to the second document and reports an error for the
  // deployment too.
  EXPECT_THAT(again.err, HasSubstr("Error from server (AlreadyExists): error when creating \"" +
                                   manifest + "\": configmaps \"created\" already exists"));

  std::string lonely = file("lonely.yaml",
                            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n"
                            "  namespace: nowhere\n");
  auto noNs = run(admin_, {"create", "-f", lonely});
  EXPECT_NE(noNs.status, 0);
  EXPECT_EQ(noNs.err, "Error from server (NotFound): error when creating \"" + lonely +
                          "\": namespaces \"nowhere\" not found\n");

  // The dev user may create config maps in team-a only.
  std::string devCm = file("dev.yaml",
                           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: mine\n"
                           "  namespace: team-a\n");
  EXPECT_EQ(run(dev_, {"create", "-f", devCm}).status, 0);
  EXPECT_TRUE(fc_.api.get("ConfigMap", "team-a", "mine"));
  // The config map in this manifest exists already, so the dev user's run meets an error for it as
  // well; only the deployment's refusal is looked for.
  auto denied = run(dev_, {"create", "-f", manifest});
  EXPECT_THAT(denied.err,
              HasSubstr("deployments.apps is forbidden: User \"dev\" cannot create resource "
                        "\"deployments\" in API group \"apps\" in the namespace \"team-a\""));

  // Server-side dry run stores nothing.
  std::string dry = file("dry.yaml",
                         "apiVersion: v1\nkind: Secret\nmetadata:\n  name: dry\n  namespace: "
                         "team-a\nstringData: {a: b}\n");
  auto d = run(admin_, {"create", "-f", dry, "--dry-run=server"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "secret/dry created (server dry run)\n");
  // The line printed above looks like a success, so only the store can show that nothing was kept.
  EXPECT_FALSE(fc_.api.get("Secret", "team-a", "dry"));
}

// kubectl and we choose the same context, cluster, user and namespace from a $KUBECONFIG list:
// the current context of the first file that sets one, or the one named; each name from the
// first file that has it.
TEST_F(Kubectl, ContextChoiceAgreesWithKubectl) {
  const std::string one = file("one.yaml",
                               "current-context: dev\n"
                               "contexts:\n"
                               "- {name: dev, context: {cluster: fake, user: dev}}\n"
                               "clusters:\n"
                               "- {name: fake, cluster: {server: \"" +
                                   fc_.api.url() +
                                   "\"}}\n"
                                   "users:\n"
                                   "- {name: dev, user: {token: dev-token}}\n");
  // Both files define context dev, cluster fake and user dev with different values, so the result
  // reveals which file won. Nothing listens on the servers given here, which does no harm as
  // `config view` only reads files.
  const std::string two =
      file("two.yaml",
           "current-context: admin\n"
           "contexts:\n"
           "- {name: admin, context: {cluster: fake, user: admin, namespace: team-a}}\n"
           "- {name: dev, context: {cluster: closed, user: admin}}\n"
           "clusters:\n"
           "- {name: fake, cluster: {server: \"https://127.0.0.1:2\"}}\n"
           "- {name: closed, cluster: {server: \"https://127.0.0.1:1\"}}\n"
           "users:\n"
           "- {name: admin, user: {token: admin-token}}\n"
           "- {name: dev, user: {token: shadowed}}\n");
  struct Case {
    // An empty context means the current one. For one:two that is dev, on the fake's URL with
    // dev-token; for two:one it is admin, on port 2. With "admin" on one:two the parts mix:
    // context and token come from two, but cluster fake comes from one, which is listed first.
    std::string list, context;
  } cases[] = {{one + ":" + two, ""},     {one + ":" + two, "admin"}, {one + ":" + two, "dev"},
               {two + ":" + one, ""},     {two + ":" + one, "dev"},   {one + ":" + two, "nope"},
               {two + ":" + one, "admin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " --context " + c.context);
    std::vector<std::string> args = {"config",
                                     "view",
                                     "--minify",
                                     "--raw",
                                     "-o",
                                     "jsonpath={.contexts[0].name}|{.clusters[0].cluster.server}|"
                                     "{.contexts[0].context.user}|{.users[0].user.token}|"
                                     "{.contexts[0].context.namespace}"};
    // Left out when empty, so that kubectl falls back on current-context; otherwise it goes in
    // front as a global flag.
    if (!c.context.empty()) args.insert(args.begin(), "--context=" + c.context);
    auto theirs = run(c.list, args);
    k8s::ConfigSources sources{.context = c.context};
    // The list is handed over in the sources object, so the test process's own environment stays
    // unchanged.
    sources.env.set("KUBECONFIG", c.list);
    auto ours = k8s::buildConfig("", sources);
    // Both sides have to succeed or both have to fail. The error text is fetched only when ours
    // failed, as a successful result has none.
    ASSERT_EQ(theirs.status == 0, bool(ours)) << theirs.err << (ours ? "" : ours.error().text());
    if (!ours) {
      EXPECT_THAT(theirs.err, HasSubstr("context " + c.context));
      EXPECT_EQ(ours.error().text(),
                "context \"" + c.context + "\" is not in the kubeconfig (known: admin, dev)");
      // A failed result holds no configuration to read, so the field comparison below is passed
      // over.
      continue;
    }
    // The same five fields in the order of the jsonpath above. A context without a namespace
    // leaves nothing after the last bar, so ours->ns has to be empty there too and not filled with
    // a default.
    EXPECT_EQ(theirs.out, ours->contextName + "|" + ours->host + "|" + ours->userName + "|" +
                              ours->bearerToken + "|" + ours->ns);
  }
}

}  // namespace
}  // namespace quillfen::testing

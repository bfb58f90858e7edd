// `deploy uninstall` with the real binary against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "manifests/processor.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using V = std::vector<std::string>;

// Runs the uninstall command against a fake cluster and checks which objects go, which stay, what
// is printed and which requests are sent. seedInstallation() fills the namespace with the rendered
// manifests, objects marked as the tool's or the controller's, and a few that belong to others;
// names() then shows what is left of a kind. Runs within a test share that cluster, so a dry run
// comes before a real one, and a second run sees only what the first left. The builder here adds
// an annotations map only when one is given, so other objects lack the map altogether.
Json object(const std::string& apiVersion, const std::string& kind, const std::string& name,
            Json labels = Json::object(), Json annotations = Json::object()) {
  Json o = {{"apiVersion", apiVersion},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", "qf"}, {"labels", labels}}}};
  if (!annotations.empty()) o["metadata"]["annotations"] = annotations;
  return o;
}

class DeployUninstall : public CommandOnCluster {
 protected:
  DeployUninstall() : CommandOnCluster("qf") {}
  void SetUp() override {
    CommandOnCluster::SetUp();
    if (HasFatalFailure()) return;
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
    // The namespace's own account, even when labelled like the controller's, stays.
    fc_.api.put(object("v1", "ServiceAccount", "default", {{"app", "controller"}}));
  }

  // What an install and a running controller leave in the namespace.
  void seedInstallation() {
    auto cfg = manifests::defaultConfig();
    cfg.ns = "qf";
    base::RecordingReporter quiet;
    auto set = manifests::Processor(cfg, quiet).processAll();
    // ASSERT_TRUE can only be used in a function returning void, which is why this helper hands
    // nothing back.
    ASSERT_TRUE(set);
    // The manifests are rendered and not listed by hand, so the seed follows whatever the
    // processor produces for the default configuration.
    for (const auto& [file, objects] : *set) fc_.api.putYAML(manifests::manifestText(objects));
    // Two markings are in play: the prefixed key with quillfen-cli as its value, and the bare
    // managed-by key with controller. The cleanup has to recognise both.
    const Json ours = {{"app.kubernetes.io/managed-by", "quillfen-cli"}};
    const Json gateway = {{"component", "mcp-api-gateway"}, {"managed-by", "controller"}};
    // Labelled as the StatefulSet's claim template labels it, and the ingress annotated as the
    // controller marks it: neither "app=controller" alone nor no labels at all make it ours.
    fc_.api.put(object("v1", "PersistentVolumeClaim", "data-controller-0",
                       {{"app", "controller"}, {"app.kubernetes.io/managed-by", "quillfen-cli"}}));
    fc_.api.put(object("v1", "Secret", "controller-secrets", ours));
    fc_.api.put(object("v1", "Secret", "pull-creds", ours));
    fc_.api.put(object("v1", "Secret", "redis-config",
                       {{"app", "controller"},
                        {"component", "redis"},
                        {"app.kubernetes.io/managed-by", "quillfen-cli"}}));
    // Carries no marking, so it is the one seeded Secret that has to survive.
    fc_.api.put(object("v1", "Secret", "someone-elses"));
    // The three ingresses cover the cases: the first is known by its annotation alone, gw-routes
    // by label and annotation, and team-ingress by neither, so only the last stays.
    fc_.api.put(object("networking.k8s.io/v1", "Ingress", "mcp-deployments-ingress", {},
                       {{"mcp.orvaline.io/managed-by", "controller"}}));
    fc_.api.put(object("networking.k8s.io/v1", "Ingress", "gw-routes",
                       {{"managed-by", "controller"}},
                       {{"mcp.orvaline.io/managed-by", "controller"}}));
    fc_.api.put(object("networking.k8s.io/v1", "Ingress", "team-ingress"));
    // One gateway leaves four objects with the same labels, and each kind has to be cleaned up on
    // its own.
    fc_.api.put(object("apps/v1", "Deployment", "gw-1", gateway));
    fc_.api.put(object("v1", "Service", "gw-1", gateway));
    fc_.api.put(object("v1", "Secret", "gw-1-env", gateway));
    fc_.api.put(object("autoscaling/v2", "HorizontalPodAutoscaler", "gw-1", gateway));
    // A further marking, the bare key with quillfen as its value, which matches neither of the two
    // label sets above.
    fc_.api.put(object("v1", "ConfigMap", "gw-settings", {{"managed-by", "quillfen"}}));
  }

  // Callers compare the result with a V, which is sensitive to order, so an expectation with
  // several names must list them in the order the cluster returns them.
  std::vector<std::string> names(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& o : fc_.api.list(kind, "qf")) out.push_back(o["metadata"]["name"]);
    return out;
  }
};

// Ends at the prompt without a newline. The answer comes from standard input and is not echoed, so
// the next output follows on the same line.
const char* const kHeader =
    "Uninstalling Quillfen from namespace: qf\nWARNING: This will delete all resources "
    "including persistent data!\nAre you sure you want to continue? [y/N]: ";

TEST_F(DeployUninstall, RemovesEverythingOursAndKeepsTheRest) {
  seedInstallation();
  // A capital Y is accepted; the other tests answer with a small one.
  auto r = cli_.run({"deploy", "uninstall"}, "Y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Exact equality works both ways: a leftover of ours and a wrongly deleted object of someone
  // else's both fail.
  EXPECT_EQ(names("Secret"), V{"someone-elses"});
  EXPECT_EQ(names("ServiceAccount"), V{"default"});
  EXPECT_EQ(names("Ingress"), V{"team-ingress"});
  for (const char* kind : {"StatefulSet", "Deployment", "Service", "Role", "RoleBinding",
                           "PersistentVolumeClaim", "HorizontalPodAutoscaler", "ConfigMap"}) {
    EXPECT_EQ(names(kind), V{}) << kind;
  }
  // The namespace itself outlives the uninstall. It is not a namespaced object, hence the empty
  // namespace argument.
  EXPECT_TRUE(fc_.api.get("Namespace", "", "qf"));
  // An entry spanning several lines also fixes their order, such as the autoscaler going before
  // its Deployment; the order between entries is not checked.
  for (const char* line :
       {"Deleting: statefulset.yaml\n",
        "Cleaning up StatefulSet PVCs...\nDeleting PVC: "
        "data-controller-0\n",
        // api-auth went with its file; what is gone is not deleted again.
        "Cleaning up Quillfen secrets...\nDeleting secret: controller-secrets\nDeleting "
        "secret: pull-creds\nDeleting secret: redis-config\nCleaning up service accounts...\n",
        "Deleting unified ingress: mcp-deployments-ingress\nDeleting unified ingress: gw-routes\n",
        "Deleting MCP HPA: gw-1\nDeleting MCP deployment: gw-1\nDeleting MCP service: "
        "gw-1\nDeleting MCP secret: gw-1-env\n",
        "  Deleting ConfigMap: gw-settings\n", "\n✓ Quillfen uninstalled successfully!\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line)) << line << "\n---\n" << r.out;
  }

  // Again: every deletion finds nothing and says nothing about it.
  auto again = cli_.run({"deploy", "uninstall"}, "y\n");
  ASSERT_EQ(again.status, 0) << again.err;
  std::string want = kHeader;
  // The file lines name manifests and are printed even when their objects are gone, unlike the
  // lines for single objects found in the cluster.
  for (const char* f : {"api-auth-secret.yaml", "deployment.yaml", "proxy-service.yaml",
                        "regcred.yaml", "role.yaml", "rolebinding.yaml", "service.yaml",
                        "serviceaccount.yaml", "statefulset.yaml"}) {
    want += std::string("Deleting: ") + f + "\n";
  }
  // Only the headings remain, each followed directly by the next, because no step finds anything
  // to report.
  want +=
      "Cleaning up StatefulSet PVCs...\nCleaning up Quillfen secrets...\nCleaning up "
      "service accounts...\nCleaning up RBAC resources...\nCleaning up controller-managed "
      "ingress...\nCleaning up controller-managed MCP resources...\nCleaning up all "
      "quillfen-managed resources...\nCleaning up controller resources...\n\n✓ Quillfen "
      "uninstalled successfully!\n";
  EXPECT_EQ(again.out, want);
}

TEST_F(DeployUninstall, AsksFirst) {
  seedInstallation();
  // Even "yes" counts as a refusal, and the empty string is input that ends without any answer.
  // Cancelling is not an error, so the status stays 0.
  for (const char* answer : {"yes\n", "\n", "", "n\n"}) {
    // Clears the record so that the loop over requests() below sees this run alone.
    fc_.api.resetCounters();
    auto r = cli_.run({"deploy", "uninstall"}, answer);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kHeader) + "Uninstall cancelled\n") << answer;
    // Only the tenant check's reads go out before the answer.
    for (const auto& q : fc_.api.requests()) EXPECT_EQ(q.method, "GET") << answer << q.path;
  }
  EXPECT_TRUE(fc_.api.get("StatefulSet", "qf", "controller"));
}

// A dry run lists what the real run would delete, the claims (the persistent data) included,
// and deletes nothing.
TEST_F(DeployUninstall, DryRunListsEverythingAndDeletesNothing) {
  seedInstallation();
  // Makes the DELETE count further down cover the dry run only.
  fc_.api.resetCounters();
  auto r = cli_.run({"deploy", "uninstall", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list follows the warning directly: a dry run asks no question, so no answer is passed in.
  EXPECT_TRUE(
      r.out.starts_with("Uninstalling Quillfen from namespace: qf\nWARNING: This will "
                        "delete all resources including persistent data!\n\n[DRY RUN] "
                        "The following resources would be deleted:\n"))
      << r.out;
  for (const char* o :
       {"StatefulSet controller", "Secret api-auth", "ServiceAccount controller-service-account",
        "Role controller-deployment-manager", "Service controller-headless",
        "PersistentVolumeClaim data-controller-0", "Secret controller-secrets", "Secret pull-creds",
        "Secret redis-config", "Ingress mcp-deployments-ingress", "Ingress gw-routes",
        "HorizontalPodAutoscaler gw-1", "Deployment gw-1", "Secret gw-1-env",
        "ConfigMap gw-settings"}) {
    // The leading dash and the closing newline force a match on the whole line, so "Secret gw-1"
    // inside "Secret gw-1-env" would not count.
    EXPECT_THAT(r.out, HasSubstr(std::string("\n  - ") + o + "\n")) << o << "\n" << r.out;
  }
  // "Deleting" is in the list to catch progress lines of a real run. The match is case-sensitive,
  // so "will delete" in the warning does not trip it.
  for (const char* o : {"someone-elses", "team-ingress", "ServiceAccount default", "Deleting"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(o))) << o << "\n" << r.out;
  }
  EXPECT_EQ(fc_.api.requestCount("DELETE", "/"), 0);
  EXPECT_TRUE(fc_.api.get("PersistentVolumeClaim", "qf", "data-controller-0"));

  // What is not there cannot be listed: the dry run says so instead of guessing.
  cli_.env["KUBECONFIG"] = cli_.home() + "/missing-kubeconfig";
  // Without a usable kubeconfig the dry run has to fail, since an empty list would read as nothing
  // to delete.
  auto blind = cli_.run({"deploy", "uninstall", "--dry-run"});
  EXPECT_EQ(blind.status, 1);
  EXPECT_THAT(blind.err,
              HasSubstr("Error: failed to list resources: failed to create Kubernetes client: "));
}

// --yes answers the question, --keep-data keeps the claims and says so, in a dry run too; the
// line on standard error says where the deletions go before the first of them.
TEST_F(DeployUninstall, YesRunsUnattendedAndKeepDataKeepsTheClaims) {
  seedInstallation();
  // Done first because it leaves the seeded objects in place for the real run below.
  auto dry = cli_.run({"deploy", "uninstall", "--dry-run", "--keep-data"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The target line belongs to runs that delete, so a dry run leaves standard error empty.
  EXPECT_EQ(dry.err, "");
  EXPECT_THAT(dry.out, HasSubstr("Keeping PVC data-controller-0 (--keep-data)\n"));
  // The dash prefix tells the deletion list apart from the "Keeping PVC" line, which does name the
  // claim.
  EXPECT_THAT(dry.out, Not(HasSubstr("  - PersistentVolumeClaim")));
  EXPECT_THAT(dry.out, HasSubstr("  - StatefulSet controller\n"));

  const std::string target =
      "Target: context \"fake\" (" + fc_.api.url() + "), namespace \"qf\", user \"fake-user\"\n";
  auto r = cli_.run({"deploy", "uninstall", "--yes", "--keep-data"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, target);
  // The first "Deleting: " comes right after the warning, which shows that --yes skips the prompt
  // and that the warning's wording changes with --keep-data.
  EXPECT_TRUE(
      r.out.starts_with("Uninstalling Quillfen from namespace: qf\nWARNING: This will "
                        "delete all resources except the persistent data (--keep-data)!\n"
                        "Deleting: "))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("Cleaning up StatefulSet PVCs...\nKeeping PVC data-controller-0 "
                               "(--keep-data)\nCleaning up Quillfen secrets...\n"));
  // Said once, though the sweep of everything labelled ours finds it again.
  EXPECT_EQ(r.out.find("Keeping PVC"), r.out.rfind("Keeping PVC")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n✓ Quillfen uninstalled successfully!\n")) << r.out;
  EXPECT_EQ(names("PersistentVolumeClaim"), V{"data-controller-0"});
  EXPECT_EQ(names("Secret"), V{"someone-elses"});
  for (const char* kind : {"StatefulSet", "Deployment", "Service", "Role", "RoleBinding",
                           "HorizontalPodAutoscaler", "ConfigMap"}) {
    EXPECT_EQ(names(kind), V{}) << kind;
  }

  // The short form, without --keep-data: the claims go as they always did.
  auto again = cli_.run({"deploy", "uninstall", "-y"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, target);
  EXPECT_THAT(again.out, HasSubstr("Deleting PVC: data-controller-0\n"));
  EXPECT_EQ(names("PersistentVolumeClaim"), V{});
}

// Secrets under the tool's names that another tool keeps (install said "externally managed -
// skipping") stay.
TEST_F(DeployUninstall, OthersObjectsUnderOurNamesStay) {
  seedInstallation();
  // A managed-by value naming another tool has to win over the object's name, even for names this
  // tool uses itself.
  const Json helm = {{"app.kubernetes.io/managed-by", "helm"}};
  fc_.api.put(object("v1", "Secret", "regcred", helm));
  fc_.api.put(object("v1", "Secret", "controller-secrets", helm));
  // This one has no managed-by label at all; a foreign app label under our name is enough for it
  // to be kept.
  fc_.api.put(object("v1", "Service", "controller", {{"app", "team-app"}}));
  auto r = cli_.run({"deploy", "uninstall"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(names("Secret"), (V{"controller-secrets", "regcred", "someone-elses"}));
  EXPECT_EQ(names("Service"), V{"controller"});
  for (const char* line : {"Keeping Secret 'regcred' (externally managed)\n",
                           "Keeping Secret 'controller-secrets' (externally managed)\n",
                           "Keeping Service 'controller' (externally managed)\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line)) << line << r.out;
  }
  // Keeping someone else's object counts as success, unlike a deletion that was tried and refused.
  EXPECT_TRUE(r.out.ends_with("\n✓ Quillfen uninstalled successfully!\n")) << r.out;
}

// A deletion that fails leaves something behind: the command says what and fails, never
// "uninstalled successfully".
TEST_F(DeployUninstall, WhatCouldNotBeDeletedFailsTheCommand) {
  seedInstallation();
  // Two kinds of failure in one run: Roles cannot be listed, so they are never found, while
  // Deployments are found but cannot be deleted.
  fc_.api.addTokenUser(
      "limited", {.name = "limited",
                  .rules = {allowAll(), deny({"list"}, {"rbac.authorization.k8s.io"}, {"roles"}),
                            deny({"delete"}, {"apps"}, {"deployments"})}});
  cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("limited", "limited");
  // `delete` is accepted in place of `uninstall`.
  auto r = cli_.run({"deploy", "delete"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out;
  // A refused deletion is only a warning at this point; the run goes on, which is how it reaches
  // gw-1 in a later step.
  EXPECT_THAT(r.out,
              HasSubstr("Deleting: deployment.yaml\nWarning: failed to delete deployment.yaml: "
                        "deployments.apps \"controller\" is forbidden"));
  EXPECT_THAT(r.out,
              HasSubstr("Deleting MCP deployment: gw-1\nWarning: failed to delete MCP deployment "
                        "gw-1: deployments.apps \"gw-1\" is forbidden"));
  // With the list refused no Role name is known, so no such line may appear, and the summary names
  // the group by its label instead.
  EXPECT_THAT(r.out, Not(HasSubstr("Deleting role:")));
  EXPECT_THAT(r.out, Not(HasSubstr("uninstalled successfully")));
  // The summary repeats each failure with its reason, so the leftovers can be read in one place
  // after a long run.
  for (const char* left :
       {"\n[ERROR] Not everything could be deleted; left in namespace qf:\n",
        "\n  - Deployment controller: deployments.apps \"controller\" is forbidden",
        "\n  - Deployment gw-1: deployments.apps \"gw-1\" is forbidden",
        "\n  - Role objects (app=controller): roles.rbac.authorization.k8s.io is forbidden"}) {
    EXPECT_THAT(r.out, HasSubstr(left)) << left << "\n" << r.out;
  }
  // The total covers refused lists as well as refused deletions, so it does not simply count
  // objects known by name.
  EXPECT_THAT(r.err,
              HasSubstr("Error: failed to delete resources: 4 resource(s) could not be deleted\n"));
  // The object reported as left behind really is still stored.
  EXPECT_TRUE(fc_.api.get("Deployment", "qf", "gw-1"));
}

}  // namespace
}  // namespace quillfen::testing

// `cluster permissions` and `cluster info` against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp gives the fake cluster a namespace and a default storage class, enough for the permission
// report to pass. Each test then adds what it needs, such as a token with a denied verb, a server
// fault or some nodes, and runs the command through as(). The server state lives in fc_.api, so
// objects must be put there before the run that should see them.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands check the namespace saved by init, so it has to match the team-a object put on
    // the server below.
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--namespace", "team-a"}).status, 0);
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
    // Annotation values are strings in Kubernetes, hence "true" in quotes. This annotation is what
    // makes the report name the class as the default.
    fc_.api.put({{"apiVersion", "storage.k8s.io/v1"},
                 {"kind", "StorageClass"},
                 {"metadata",
                  {{"name", "standard"},
                   {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
                 {"provisioner", "rancher.io/local-path"}});
  }
  // Chooses who runs the command by pointing KUBECONFIG at a file made for that token. The setting
  // stays on cli_ until the next call. Tokens other than admin-token are registered with
  // addTokenUser before they are used here.
  RunResult as(const std::string& token, std::vector<std::string> args) {
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor(token, token);
    return cli_.run(args);
  }
  CLI cli_;
  FakeCluster fc_;
};

TEST_F(Cluster, PermissionsAllAllowed) {
  auto r = as("admin-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "Permission Check for Quillfen Deployment\n" + std::string(41, '=') +
      "\nNamespace: team-a\n\nNamespace Access:\n  ✓ Namespace access verified\n"))
      << r.out;
  // The same 20 returns in the tests below as 19 allowed plus 1 denied, and as 20 unknown. A
  // change to the set of checked permissions has to be carried to all of them.
  EXPECT_THAT(r.out, HasSubstr("✓ Allowed Permissions (20):\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  ✓ Found 1 storage class(es)\n  ✓ Default storage class: standard\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("  Denied: 0\n\n✅ All required permissions are available. Ready to deploy!\n"));
}

TEST_F(Cluster, OneRefusedVerbFailsWithTheWarning) {
  // The deny rule has to win over allowAll for this user, so that just one of the 20 permissions,
  // delete on secrets, comes back refused.
  fc_.api.addTokenUser("dev-token", {"dev", {}, {allowAll(), deny({"delete"}, {""}, {"secrets"})}});
  auto r = as("dev-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("✗ Denied Permissions (1):\n  ✗ secrets\n    Missing: delete\n"));
  EXPECT_THAT(r.out,
              HasSubstr("⚠️  Warning: Some permissions are missing. Deployment may fail.\n"));
  EXPECT_TRUE(r.err.ends_with("\ninsufficient permissions for deployment\n")) << r.err;

  auto json = as("dev-token", {"cluster", "permissions", "--json"});
  // With --json the command exits 0 although a permission is denied, while the text form above
  // exits 1. A script has to read the denied count from the summary.
  EXPECT_EQ(json.status, 0) << json.err;
  auto doc = base::parseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["summary"],
            base::Json::parse(R"({"total":20,"allowed":19,"denied":1,"unknown":0})"));
  // Fixes the order of the fields in the output, which the lookups by name would not notice.
  EXPECT_EQ(doc->begin().key(), "namespace");
}

// A review the server could not answer in time is no refusal: the permission is unchecked,
// and the check fails as not verified, not as missing permissions.
TEST_F(Cluster, TimedOutReviewIsUnknownNotDenied) {
  // With times set to 1, a single review fails and the rest get their answers, so one permission
  // ends up unchecked. If the command repeated the failed review, the second try would succeed and
  // the count would be 0.
  fc_.api.addFault({.method = "POST",
                    .path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                    .status = 504,
                    .message = "the server was unable to return a response in the time allotted",
                    .times = 1});
  auto r = as("admin-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Denied Permissions")));
  EXPECT_THAT(r.out, HasSubstr("❓ Unchecked Permissions (1):\n"));
  EXPECT_THAT(r.out, HasSubstr("  Denied: 0\n  Unchecked: 1\n"));
  EXPECT_TRUE(r.err.ends_with("could not check every permission (1 unchecked)\n")) << r.err;

  // Every review unanswered: nothing is denied, nothing is verified.
  fc_.api.addFault({.method = "POST",
                    .path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                    .status = 504});
  // This fault has no limit on its use, so all 20 reviews fail. The result must be a state of its
  // own, UNVERIFIED, with a denied count of 0.
  auto json = as("admin-token", {"cluster", "readiness", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto doc = base::parseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["permission_summary"]["denied"], 0);
  EXPECT_EQ((*doc)["permission_summary"]["unknown"], 20);
  EXPECT_EQ((*doc)["overall_status"], "UNVERIFIED");
  // The flag turns true only when a check with this name is found and has the status WARN, so the
  // test also fails if the check drops out of the list. Searching by name keeps it free of the
  // list's order.
  bool unchecked = false;
  for (const auto& c : (*doc)["infrastructure"]) {
    if (c["Name"] == "Manifest Deployment Permissions") unchecked = c["Status"] == "WARN";
  }
  EXPECT_TRUE(unchecked) << json.out;
}

// The output has to stay a plain manifest: a report heading in it would break the YAML for anyone
// who pipes it to kubectl. The given name is used as it is for the Role and gets "-cluster" added
// for the ClusterRole.
TEST_F(Cluster, GenerateRolePrintsOnlyTheRole) {
  auto r = as("admin-token", {"cluster", "permissions", "--generate-role", "--role-name", "ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("kind: Role\n"));
  EXPECT_THAT(r.out, HasSubstr("name: ops\n"));
  EXPECT_THAT(r.out, HasSubstr("kind: ClusterRole\nmetadata:\n  name: ops-cluster\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Permission Check")));
}

// A refused storage listing becomes one warning line in its section, and the report has to go on
// as far as the summary.
TEST_F(Cluster, StorageListRefusedKeepsTheReportGoing) {
  fc_.api.addTokenUser(
      "nosc-token",
      {"nosc", {}, {allowAll(), deny({"list"}, {"storage.k8s.io"}, {"storageclasses"})}});
  auto r = as("nosc-token", {"cluster", "permissions"});
  EXPECT_THAT(r.out, HasSubstr("Storage Configuration:\n  ⚠️  Failed to validate storage: "));
  EXPECT_THAT(r.out, HasSubstr("\nSummary:\n"));
}

// With --namespace-only the cluster-wide checks are skipped and count as warnings, so the run
// still ends as ready with status 0. The API configuration that cannot be fetched is treated the
// same way. Without the flag, the next test ends as FAILED on the same kind of cluster.
TEST_F(Cluster, ReadinessWordReachesTheReadinessCheck) {
  auto r = as("admin-token", {"cluster", "readiness", "--namespace-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("🧪 SIMULATION: Namespace-only mode (--namespace-only flag)\n\n"));
  EXPECT_THAT(r.out, HasSubstr("Permission Scope: namespace\n"));
  EXPECT_THAT(r.out, HasSubstr("⚠ Extended Validation: Cluster infrastructure validation skipped "
                               "(namespace-only permissions)\n"));
  EXPECT_THAT(r.out, HasSubstr("Warning: Could not fetch API configuration: "));
  EXPECT_THAT(
      r.out,
      HasSubstr("✅ READY TO DEPLOY: Core permissions verified (some infrastructure warnings)\n"));
}

TEST_F(Cluster, ReadinessJSONReportsWarnings) {
  // Node n0 gets the Ready status "False" while n1 and n2 get "True", which gives the "2/3 nodes
  // ready" checked below.
  for (int i = 0; i < 3; ++i) {
    fc_.api.put(
        {{"apiVersion", "v1"},
         {"kind", "Node"},
         {"metadata", {{"name", "n" + std::to_string(i)}}},
         {"status", {{"conditions", {{{"type", "Ready"}, {"status", i ? "True" : "False"}}}}}}});
  }
  auto r = as("admin-token", {"cluster", "readiness", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // Entries are read by position, with the nodes at index 2 of seven, so a check added or moved in
  // the list shifts these expectations.
  EXPECT_EQ((*doc)["infrastructure"].size(), 7u);
  EXPECT_EQ((*doc)["infrastructure"][2]["Message"], "2/3 nodes ready");
  EXPECT_EQ((*doc)["overall_status"], "FAILED");  // no NGINX controller in the fake
  // No permission is denied, so the FAILED status above comes from the infrastructure checks
  // alone. Even then the --json run exits 0.
  EXPECT_EQ((*doc)["permission_summary"]["denied"], 0);
}

// Here the readiness run exits 1, since a required permission is refused. The blocking message
// with its hint at --generate-role has to be the last thing printed, and the refused verb is named
// as "create on secrets" earlier on.
TEST_F(Cluster, ReadinessBlocksOnMissingPermissions) {
  fc_.api.addTokenUser("dev-token", {"dev", {}, {allowAll(), deny({"create"}, {""}, {"secrets"})}});
  auto r = as("dev-token", {"cluster", "readiness"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.ends_with("\n✗ DEPLOYMENT BLOCKED: Missing required permissions\n   Run with "
                      "--generate-role to create a "
                      "Role manifest with required permissions\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("Missing required: create on secrets"));
}

TEST_F(Cluster, InfoShowsNodesFlavorAndStorage) {
  // This node carries the fields that the verbose listing prints. Its role is taken from the part
  // of the label key after the slash, and the nodegroup label is the only sign of Amazon EKS in
  // this cluster.
  fc_.api.put(
      {{"apiVersion", "v1"},
       {"kind", "Node"},
       {"metadata",
        {{"name", "node-1"},
         {"labels",
          {{"node-role.kubernetes.io/control-plane", ""}, {"eks.amazonaws.com/nodegroup", "ng"}}}}},
       {"status",
        {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
         {"capacity", {{"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}}},
         {"nodeInfo",
          {{"operatingSystem", "linux"},
           {"osImage", "Debian"},
           {"kernelVersion", "6.1"},
           {"containerRuntimeVersion", "containerd://1.7"},
           {"architecture", "amd64"}}}}}});
  fc_.api.put({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", "node-2"}}}});
  // The namespace alone is enough for the "Cert Manager" line; no other object of it is put on the
  // server.
  fc_.api.put(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "cert-manager"}}}});
  auto r = as("admin-token", {"cluster", "info", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("=== Kubernetes Cluster Information ===\n\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("🏷️  CLUSTER FLAVOR: Amazon EKS\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "  - node-1\n    Status: Ready\n    Roles: control-plane\n    OS: linux (Debian)\n"));
  EXPECT_THAT(r.out, HasSubstr("    CPU: 4\n    Memory: 16Gi\n    Max Pods: 110\n"));
  // A node with only a name shows the fallbacks: without a Ready condition its status is Unknown,
  // not a failure, and without a role label it counts as a worker.
  EXPECT_THAT(r.out, HasSubstr("  - node-2\n    Status: Unknown\n    Roles: worker\n"));
  EXPECT_THAT(r.out, HasSubstr("  ✓ Cert Manager\n"));
  EXPECT_THAT(r.out,
              HasSubstr("💾 STORAGE CLASSES (1):\n  - standard: rancher.io/local-path (default)\n"));
}

}  // namespace
}  // namespace quillfen::testing

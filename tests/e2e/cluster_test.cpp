// `cluster permissions` and `cluster info` against the fake API server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cli.run({"init", "--tenant", "acme", "--namespace", "team-a"}).status, 0);
    fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
    fc.api.put({{"apiVersion", "storage.k8s.io/v1"},
                {"kind", "StorageClass"},
                {"metadata",
                 {{"name", "standard"},
                  {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
                {"provisioner", "rancher.io/local-path"}});
  }
  RunResult as(const std::string& token, std::vector<std::string> args) {
    cli.env["KUBECONFIG"] = fc.kubeconfigFor(token, token);
    return cli.run(args);
  }
  CLI cli;
  FakeCluster fc;
};

TEST_F(Cluster, PermissionsAllAllowed) {
  auto r = as("admin-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "Permission Check for Quillfen Deployment\n" + std::string(41, '=') +
      "\nNamespace: team-a\n\nNamespace Access:\n  ✓ Namespace access verified\n"))
      << r.out;
  EXPECT_NE(r.out.find("✓ Allowed Permissions (20):\n"), std::string::npos);
  EXPECT_NE(r.out.find("  ✓ Found 1 storage class(es)\n  ✓ Default storage class: standard\n"),
            std::string::npos);
  EXPECT_NE(
      r.out.find("  Denied: 0\n\n✅ All required permissions are available. Ready to deploy!\n"),
      std::string::npos);
}

TEST_F(Cluster, OneRefusedVerbFailsWithTheWarning) {
  fc.api.addTokenUser("dev-token", {"dev", {}, {allowAll(), deny({"delete"}, {""}, {"secrets"})}});
  auto r = as("dev-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ Denied Permissions (1):\n  ✗ secrets\n    Missing: delete\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("⚠️  Warning: Some permissions are missing. Deployment may fail.\n"),
            std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\ninsufficient permissions for deployment\n")) << r.err;

  auto json = as("dev-token", {"cluster", "permissions", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto doc = base::parseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["summary"],
            base::Json::parse(R"({"total":20,"allowed":19,"denied":1,"unknown":0})"));
  EXPECT_EQ(doc->begin().key(), "namespace");
}

// A review the server could not answer in time is no refusal: the permission is unchecked,
// and the check fails as not verified, not as missing permissions.
TEST_F(Cluster, TimedOutReviewIsUnknownNotDenied) {
  fc.api.addFault({.method = "POST",
                   .path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                   .status = 504,
                   .message = "the server was unable to return a response in the time allotted",
                   .times = 1});
  auto r = as("admin-token", {"cluster", "permissions"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("Denied Permissions"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("❓ Unchecked Permissions (1):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Denied: 0\n  Unchecked: 1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.ends_with("could not check every permission (1 unchecked)\n")) << r.err;

  // Every review unanswered: nothing is denied, nothing is verified.
  fc.api.addFault({.method = "POST",
                   .path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                   .status = 504});
  auto json = as("admin-token", {"cluster", "readiness", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto doc = base::parseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["permission_summary"]["denied"], 0);
  EXPECT_EQ((*doc)["permission_summary"]["unknown"], 20);
  EXPECT_EQ((*doc)["overall_status"], "UNVERIFIED");
  bool unchecked = false;
  for (const auto& c : (*doc)["infrastructure"]) {
    if (c["Name"] == "Manifest Deployment Permissions") unchecked = c["Status"] == "WARN";
  }
  EXPECT_TRUE(unchecked) << json.out;
}

TEST_F(Cluster, GenerateRolePrintsOnlyTheRole) {
  auto r = as("admin-token", {"cluster", "permissions", "--generate-role", "--role-name", "ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kind: Role\n"), std::string::npos);
  EXPECT_NE(r.out.find("name: ops\n"), std::string::npos);
  EXPECT_NE(r.out.find("kind: ClusterRole\nmetadata:\n  name: ops-cluster\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Permission Check"), std::string::npos);
}

TEST_F(Cluster, StorageListRefusedKeepsTheReportGoing) {
  fc.api.addTokenUser(
      "nosc-token",
      {"nosc", {}, {allowAll(), deny({"list"}, {"storage.k8s.io"}, {"storageclasses"})}});
  auto r = as("nosc-token", {"cluster", "permissions"});
  EXPECT_NE(r.out.find("Storage Configuration:\n  ⚠️  Failed to validate storage: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nSummary:\n"), std::string::npos);
}

TEST_F(Cluster, ReadinessWordReachesTheReadinessCheck) {
  auto r = as("admin-token", {"cluster", "readiness", "--namespace-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("🧪 SIMULATION: Namespace-only mode (--namespace-only flag)\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Permission Scope: namespace\n"), std::string::npos);
  EXPECT_NE(r.out.find("⚠ Extended Validation: Cluster infrastructure validation skipped "
                       "(namespace-only permissions)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Warning: Could not fetch API configuration: "), std::string::npos);
  EXPECT_NE(
      r.out.find("✅ READY TO DEPLOY: Core permissions verified (some infrastructure warnings)\n"),
      std::string::npos);
}

TEST_F(Cluster, ReadinessJSONReportsWarnings) {
  for (int i = 0; i < 3; ++i) {
    fc.api.put(
        {{"apiVersion", "v1"},
         {"kind", "Node"},
         {"metadata", {{"name", "n" + std::to_string(i)}}},
         {"status", {{"conditions", {{{"type", "Ready"}, {"status", i ? "True" : "False"}}}}}}});
  }
  auto r = as("admin-token", {"cluster", "readiness", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["infrastructure"].size(), 7u);
  EXPECT_EQ((*doc)["infrastructure"][2]["Message"], "2/3 nodes ready");
  EXPECT_EQ((*doc)["overall_status"], "FAILED");  // no NGINX controller in the fake
  EXPECT_EQ((*doc)["permission_summary"]["denied"], 0);
}

TEST_F(Cluster, ReadinessBlocksOnMissingPermissions) {
  fc.api.addTokenUser("dev-token", {"dev", {}, {allowAll(), deny({"create"}, {""}, {"secrets"})}});
  auto r = as("dev-token", {"cluster", "readiness"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.ends_with("\n✗ DEPLOYMENT BLOCKED: Missing required permissions\n   Run with "
                      "--generate-role to create a "
                      "Role manifest with required permissions\n"))
      << r.out;
  EXPECT_NE(r.out.find("Missing required: create on secrets"), std::string::npos);
}

TEST_F(Cluster, InfoShowsNodesFlavorAndStorage) {
  fc.api.put(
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
  fc.api.put({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", "node-2"}}}});
  fc.api.put(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "cert-manager"}}}});
  auto r = as("admin-token", {"cluster", "info", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("=== Kubernetes Cluster Information ===\n\n")) << r.out;
  EXPECT_NE(r.out.find("🏷️  CLUSTER FLAVOR: Amazon EKS\n"), std::string::npos);
  EXPECT_NE(
      r.out.find(
          "  - node-1\n    Status: Ready\n    Roles: control-plane\n    OS: linux (Debian)\n"),
      std::string::npos);
  EXPECT_NE(r.out.find("    CPU: 4\n    Memory: 16Gi\n    Max Pods: 110\n"), std::string::npos);
  EXPECT_NE(r.out.find("  - node-2\n    Status: Unknown\n    Roles: worker\n"), std::string::npos);
  EXPECT_NE(r.out.find("  ✓ Cert Manager\n"), std::string::npos);
  EXPECT_NE(r.out.find("💾 STORAGE CLASSES (1):\n  - standard: rancher.io/local-path (default)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quillfen::testing

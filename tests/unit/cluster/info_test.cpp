// The detection rules the cluster reports share: node readiness and roles, the platform the
// version text names, the metrics server and the default storage class.
#include "cluster/info.h"

#include <gtest/gtest.h>

namespace quillfen::testing {
namespace {

using base::Json;

// When Ready appears twice the later entry counts, so True followed by False is NotReady. A status
// of "Unknown" on that condition also gives NotReady; `NodeStatus::Unknown` is for nodes with no
// Ready condition at all.
TEST(ClusterRules, NodeReadinessFromTheLastReadyCondition) {
  using cluster::NodeStatus;
  const std::pair<const char*, NodeStatus> cases[] = {
      {R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", NodeStatus::Ready},
      {R"({"status":{"conditions":[{"type":"Ready","status":"Unknown"}]}})", NodeStatus::NotReady},
      {R"({"status":{"conditions":[{"type":"Ready","status":"True"},
                                    {"type":"Ready","status":"False"}]}})",
       NodeStatus::NotReady},
      {R"({"status":{"conditions":[{"type":"MemoryPressure","status":"False"}]}})",
       NodeStatus::Unknown},
      {R"({"status":{}})", NodeStatus::Unknown},
  };
  for (const auto& [node, status] : cases) {
    EXPECT_EQ(cluster::nodeReadyStatus(Json::parse(node)), status) << node;
  }
  EXPECT_STREQ(cluster::nodeStatusText(NodeStatus::Ready), "Ready");
  EXPECT_STREQ(cluster::nodeStatusText(NodeStatus::NotReady), "NotReady");
  EXPECT_STREQ(cluster::nodeStatusText(NodeStatus::Unknown), "Unknown");
}

TEST(ClusterRules, NodeRoles) {
  // A role is the part of the label key after the slash. The key that ends at the slash names no
  // role and is left out, as is the unrelated `os` label.
  Json labels = Json::parse(
      R"({"node-role.kubernetes.io/control-plane":"","node-role.kubernetes.io/master":"",
          "node-role.kubernetes.io/":"","kubernetes.io/os":"linux"})");
  EXPECT_EQ(cluster::nodeRoleList(labels), (std::vector<std::string>{"control-plane", "master"}));
  EXPECT_EQ(cluster::getNodeRoles(labels), "control-plane, master");
  // "worker" is a fallback of the text form only; the list stays empty when there are no roles.
  EXPECT_EQ(cluster::getNodeRoles(Json::object()), "worker");
  EXPECT_TRUE(cluster::nodeRoleList(nullptr).empty());
}

TEST(ClusterRules, PlatformFromTheVersionText) {
  // The platform is read from a marker inside the version text, in upper or lower case as in these
  // samples. A plain version or an empty text gives "Unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"v1.29.3-eks-adc7111", "Amazon EKS"},
      {"v1.28.5-GKE.1217000", "Google GKE"},
      {"v1.27.1-aks", "Azure AKS"},
      {"v1.34.4", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& [version, platform] : cases) {
    EXPECT_EQ(cluster::platformFromVersion(version), platform) << version;
  }
}

TEST(ClusterRules, MetricsServerAndStorageClasses) {
  Json deployments = Json::parse(
      R"({"items":[{"metadata":{"name":"coredns"}},{"metadata":{"name":"metrics-server-v2"}}]})");
  // The result is a pointer, null when nothing matches, so it is checked before use and read while
  // `deployments` is still alive.
  const Json* found = cluster::findMetricsServer(deployments);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["metadata"]["name"], "metrics-server-v2");
  EXPECT_EQ(cluster::findMetricsServer(Json::parse(R"({"items":[]})")), nullptr);

  // The default mark is an annotation holding the string "true", not a JSON boolean.
  auto sc = cluster::storageClassSummary(Json::parse(
      R"({"metadata":{"name":"standard","annotations":
          {"storageclass.kubernetes.io/is-default-class":"true"}},"provisioner":"sim"})"));
  EXPECT_EQ(sc.name, "standard");
  EXPECT_EQ(sc.provisioner, "sim");
  EXPECT_TRUE(sc.isDefault);
  // Without annotations or a provisioner the summary must still work and report a class that is
  // not the default.
  EXPECT_FALSE(cluster::storageClassSummary(Json::parse(R"({"metadata":{"name":"x"}})")).isDefault);
}

}  // namespace
}  // namespace quillfen::testing

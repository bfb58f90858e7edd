// Storage-class review against the fake API server.
#include <gtest/gtest.h>

#include "cluster/permissions.h"
#include "support/memory_cluster.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using base::Json;
using V = std::vector<std::string>;

// isDefault is the annotation's text and not a bool, so a case can write "True", which the checker
// does not take as a default. An empty string leaves the annotation out.
Json storageClass(const std::string& name, const std::string& provisioner,
                  const std::string& isDefault = "") {
  Json sc = {{"apiVersion", "storage.k8s.io/v1"},
             {"kind", "StorageClass"},
             {"metadata", {{"name", name}}},
             {"provisioner", provisioner}};
  if (!isDefault.empty()) {
    sc["metadata"]["annotations"] = {{"storageclass.kubernetes.io/is-default-class", isDefault}};
  }
  return sc;
}

Json pod(const std::string& ns, const std::string& name, const std::string& phase) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "i"}}})}}},
          {"status", {{"phase", phase}}}};
}

class Storage : public ::testing::Test {
 protected:
  MemoryCluster fc_;
  // Makes a new client on each call, so changes made to the cluster between two calls are seen. A
  // failed validation is recorded as a test failure and an empty result is returned, so the caller
  // can go on reading fields.
  cluster::StorageValidationResult validate(const std::string& token = "admin-token") {
    auto client = fc_.client(token);
    auto r = cluster::PermissionChecker(client).validateStorageConfiguration(bg());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : cluster::StorageValidationResult{};
  }
};

TEST_F(Storage, HealthyCSIClass) {
  fc_.api.put(storageClass("gp3", "ebs.csi.aws.com", "true"));
  fc_.api.put(pod("kube-system", "ebs-csi-controller-0", "Running"));
  fc_.api.put(pod("kube-system", "ebs-csi-node-abc", "Running"));
  auto r = validate();
  // Issues and recommendations are left out of the JSON when empty, so the exact string also
  // proves that nothing was reported. That takes both a controller pod and a node pod of the
  // driver.
  EXPECT_EQ(base::toJsonCompact(cluster::toJson(r)),
            R"({"has_storage_classes":true,"has_default_class":true,"default_class_name":"gp3",)"
            R"("storage_class_count":1})");
}

TEST_F(Storage, NoClasses) {
  auto r = validate();
  EXPECT_FALSE(r.hasStorageClasses);
  // Finding no class is a result with an issue, not an error; only a refused list is an error.
  EXPECT_EQ(r.configurationIssues, V{"No storage classes found - PVCs cannot be provisioned"});
  EXPECT_EQ(r.recommendations,
            V{"Create at least one storage class for persistent volume provisioning"});
}

TEST_F(Storage, DefaultsAndProvisionerSpread) {
  // Exactly one class annotated "true" gives a default; with two, hasDefault is false and the name
  // is empty, as with none. The shared-provisioner hint needs more than one class: a and b on one
  // provisioner get it, the single class "old" does not. Legacy provisioners are reported per
  // class, default or not.
  struct Case {
    std::vector<Json> classes;
    bool hasDefault;
    std::string defaultName;
    V config;
    V recommendations;
    V provisionerIssues;
  } cases[] = {
      {{storageClass("a", "rancher.io/local-path", "true"),
        storageClass("b", "rancher.io/local-path")},
       true,
       "a",
       {},
       {"All storage classes use the same provisioner - consider different storage types for "
        "various workload needs"},
       {}},
      {{storageClass("a", "rancher.io/local-path", "true"),
        storageClass("b", "other.io/x", "true")},
       false,
       "",
       {"Multiple default storage classes found: [a b] - only one should be default"},
       {"Remove default annotation from all but one storage class"},
       {}},
      {{storageClass("a", "rancher.io/local-path", "True")},
       false,
       "",
       {"No default storage class found - PVCs without storageClassName will fail"},
       {"Set one storage class as default with annotation: "
        "storageclass.kubernetes.io/is-default-class=true"},
       {}},
      {{storageClass("old", "kubernetes.io/aws-ebs", "true")},
       true,
       "old",
       {},
       {},
       {"Storage class 'old': using legacy AWS EBS provisioner 'kubernetes.io/aws-ebs', should "
        "use CSI driver 'ebs.csi.aws.com'"}},
      {{storageClass("pd", "kubernetes.io/gce-pd", "true"),
        storageClass("az", "kubernetes.io/azure-disk")},
       true,
       "pd",
       {},
       {},
       // Listed by name, as the API server lists.
       {"Storage class 'az': using legacy Azure disk provisioner 'kubernetes.io/azure-disk', "
        "should use CSI driver 'disk.csi.azure.com'",
        "Storage class 'pd': using legacy GCE PD provisioner 'kubernetes.io/gce-pd', should use "
        "CSI driver 'pd.csi.storage.gke.io'"}},
  };
  for (const auto& c : cases) {
    // The cluster outlives a case, so the classes of the case before are removed first; otherwise
    // they would add to the count and to the defaults.
    for (const auto& sc : fc_.api.list("StorageClass")) {
      fc_.api.remove("StorageClass", "", sc["metadata"]["name"]);
    }
    for (const auto& sc : c.classes) fc_.api.put(sc);
    fc_.api.resetCounters();
    auto r = validate();
    EXPECT_EQ(r.storageClassCount, static_cast<int>(c.classes.size()));
    EXPECT_EQ(r.hasDefaultClass, c.hasDefault);
    EXPECT_EQ(r.defaultClassName, c.defaultName);
    EXPECT_EQ(r.configurationIssues, c.config);
    EXPECT_EQ(r.recommendations, c.recommendations);
    EXPECT_EQ(r.provisionerIssues, c.provisionerIssues);
    // No CSI class, so no pod list.
    EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/pods"), 0);
  }
}

TEST_F(Storage, CSIDriverPods) {
  fc_.api.put(storageClass("gp3", "ebs.csi.aws.com", "true"));
  // Runs the whole validation again at each use, so one test can walk a driver through its states.
  auto issues = [&] { return validate().provisionerIssues; };
  // Node pods only.
  fc_.api.put(pod("kube-system", "ebs-csi-node-1", "Running"));
  // One running pod is not enough: the controller provisions volumes and the node pods mount them,
  // and each missing half has its own message.
  EXPECT_EQ(issues(), V{"Storage class 'gp3': no CSI controller pods found for provisioner "
                        "'ebs.csi.aws.com' - storage provisioning will fail"});
  // A controller, but no node pod (names are matched in lower case).
  fc_.api.remove("Pod", "kube-system", "ebs-csi-node-1");
  fc_.api.put(pod("kube-system", "EBS-CSI-Controller-0", "Running"));
  EXPECT_EQ(issues(), V{"Storage class 'gp3': no CSI node pods found for provisioner "
                        "'ebs.csi.aws.com' - volume mounting will fail"});
  // Both, with some not running; an unrelated pod does not count.
  fc_.api.put(pod("kube-system", "ebs-csi-node-2", "Pending"));
  fc_.api.put(pod("storage", "ebs-csi-misc", "Failed"));
  fc_.api.put(pod("default", "web-0", "Pending"));
  // Controller and node pods are both present now, so the phases come up. storage/ebs-csi-misc is
  // listed though it lies in another namespace and is neither controller nor node, so the match is
  // on the name across namespaces; web-0 is Pending too and is not listed.
  EXPECT_EQ(issues(), V{"Storage class 'gp3': CSI driver pods not running: "
                        "[kube-system/ebs-csi-node-2 (Pending) storage/ebs-csi-misc (Failed)]"});
}

TEST_F(Storage, NamespaceScopedUserCannotListPods) {
  fc_.api.put(storageClass("gp3", "ebs.csi.aws.com", "true"));
  fc_.api.put(storageClass("fast", "pd.csi.storage.gke.io"));
  // The user may list storage classes, which are cluster-scoped, but has everything else only
  // inside team-a. The pod list spans namespaces, so it is refused.
  fc_.api.addTokenUser("ns-user", {"ns-user",
                                   {},
                                   {allow({"list"}, {"storage.k8s.io"}, {"storageclasses"}),
                                    allow({"*"}, {"*"}, {"*"}, {"team-a"})}});
  auto r = validate("ns-user");
  // A refused pod list does not fail the validation: each CSI class gets a note of its own, in
  // name order, fast before gp3.
  EXPECT_EQ(r.provisionerIssues,
            (V{"Storage class 'fast': CSI driver validation skipped (requires cluster-wide "
               "permissions): pd.csi.storage.gke.io",
               "Storage class 'gp3': CSI driver validation skipped (requires cluster-wide "
               "permissions): ebs.csi.aws.com"}));
  // One cluster-wide pod list per CSI class.
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/pods"), 2);
}

TEST_F(Storage, ListFailureIsTheOnlyError) {
  fc_.api.addTokenUser("nobody", {"nobody", {}, {}});
  // Calls the checker directly, because validate() expects success. Without the class list there
  // is nothing to judge, so an error comes back instead of a result.
  auto client = fc_.client("nobody");
  auto r = cluster::PermissionChecker(client).validateStorageConfiguration(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to list storage classes: storageclasses.storage.k8s.io is forbidden: User "
            "\"nobody\" cannot list resource \"storageclasses\" in API group \"storage.k8s.io\" at "
            "the cluster scope");
}

}  // namespace
}  // namespace quillfen::testing

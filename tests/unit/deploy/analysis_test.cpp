/*
 * Checks the choices made from what a cluster contains: storage class, replica count, cloud
 * provider, service type and the controller's Secret. Nodes and storage classes are put into an
 * in-memory API server, and the functions read them back through a client. Single decisions are
 * tested first; autoConfigureDeployment then makes several of them in one call. Messages go to a
 * RecordingReporter, so the printed text is compared as well as the returned values.
 */
#include "deploy/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_cluster.h"

namespace quillfen::deploy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;

// An empty providerID leaves spec out, so the provider can then be told only from the labels, as
// in the azure case.
Json node(const std::string& name, const std::string& providerID, Json labels = Json::object()) {
  Json n = {
      {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}}};
  if (!providerID.empty()) n["spec"] = {{"providerID", providerID}};
  return n;
}

Json storageClass(const std::string& name, const std::string& provisioner, bool isDefault = false) {
  Json sc = {{"apiVersion", "storage.k8s.io/v1"},
             {"kind", "StorageClass"},
             {"metadata", {{"name", name}}},
             {"provisioner", provisioner}};
  if (isDefault)
    sc["metadata"]["annotations"] = {{"storageclass.kubernetes.io/is-default-class", "true"}};
  return sc;
}

// Each check is a run of its own: a client reads the storage classes and the nodes once.
TEST(ClusterAnalysis, StorageClassChoice) {
  testing::MemoryCluster fc;
  EXPECT_EQ(detectBestStorageClass(base::Context(), fc.client()).error().text(),
            "no storage classes available - PVCs will not provision");
  fc.api.put(node("n1", "aws:///eu-west-1a/i-1"));
  fc.api.put(storageClass("gp2", "kubernetes.io/aws-ebs", true));
  EXPECT_EQ(*detectBestStorageClass(base::Context(), fc.client()),
            "gp2");  // through the provisioner fallback
  fc.api.put(storageClass("gp3-encrypted", "ebs.csi.aws.com"));
  // gp2 is annotated as the default and still loses: on AWS nodes the gp3 class with the CSI
  // driver outranks it.
  EXPECT_EQ(*detectBestStorageClass(base::Context(), fc.client()), "gp3-encrypted");
  // With an unknown provider the name decides: the two calls differ only in it. A class that is
  // not the default and has no telling name gives an empty string, not a guess.
  EXPECT_EQ(selectOptimalStorageClass("unknown", {{"slow", {"slow", "x", {}, false}}}), "");
  EXPECT_EQ(
      selectOptimalStorageClass("unknown", {{"my-fast-disk", {"my-fast-disk", "x", {}, false}}}),
      "my-fast-disk");
}

TEST(ClusterAnalysis, ReplicasAndProviders) {
  testing::MemoryCluster fc;
  // want[n - 1] is the answer for n nodes: 1 or 2 nodes give 1 replica, 3 to 5 give 2, and 6 gives
  // 3. Nodes add up over the loop, so each pass needs a new client to see the new count.
  const int want[] = {1, 1, 2, 2, 2, 3};
  for (int n = 1; n <= 6; ++n) {
    fc.api.put(node("n" + std::to_string(n), ""));
    EXPECT_EQ(*recommendReplicas(base::Context(), fc.client()), want[n - 1]) << n << " nodes";
  }
  testing::MemoryCluster azure;
  azure.api.put(node("a1", "", {{"kubernetes.azure.com/cluster", "x"}}));
  auto ac = azure.client();
  EXPECT_EQ(detectCloudProvider(base::Context(), ac), "azure");
  EXPECT_FALSE(*supportsLoadBalancer(base::Context(), ac));
}

TEST(ClusterAnalysis, ControllerSecrets) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  base::RecordingReporter reporter;
  auto missingNs = ensureRequiredSecrets(base::Context(), c, reporter, "nowhere");
  ASSERT_FALSE(missingNs);
  EXPECT_TRUE(missingNs.error().text().starts_with("failed to create controller-secrets: "))
      << missingNs.error().text();

  fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  // A fresh reporter drops the lines of the failed call, so the exact comparison covers only the
  // next two calls.
  reporter = base::RecordingReporter();
  ASSERT_TRUE(ensureRequiredSecrets(base::Context(), c, reporter, "qf"));
  ASSERT_TRUE(ensureRequiredSecrets(base::Context(), c, reporter, "qf"));
  EXPECT_EQ(reporter.out(),
            "  [INFO] Created controller-secrets\n  [INFO] Secret 'controller-secrets' already "
            "exists and is "
            "managed by us\n");
  auto created = fc.api.get("secrets", "qf", "controller-secrets");
  ASSERT_TRUE(created);
  // The label marks ownership: the second call above reports the Secret as managed, while the one
  // in ext lacks this label and is left as external.
  EXPECT_EQ((*created)["metadata"]["labels"]["app.kubernetes.io/managed-by"], "quillfen-cli");

  fc.api.put(
      {{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata",
        {{"name", "controller-secrets"}, {"namespace", "ext"}, {"labels", {{"team", "x"}}}}}});
  reporter = base::RecordingReporter();
  ASSERT_TRUE(ensureRequiredSecrets(base::Context(), c, reporter, "ext"));
  EXPECT_EQ(reporter.out(),
            "  [INFO] Secret 'controller-secrets' exists and is externally managed - skipping\n");
}

TEST(ClusterAnalysis, AutoConfigureReportsEveryStep) {
  testing::MemoryCluster fc;
  fc.api.put(node("n1", "gce://p/z/n1"));
  fc.api.put(storageClass("premium-rwo", "pd.csi.storage.gke.io"));
  fc.api.put(storageClass("standard-rwo", "pd.csi.storage.gke.io", true));
  auto c = fc.client();
  base::RecordingReporter reporter;
  // The namespace "absent" does not exist. Called directly, ensureRequiredSecrets fails on that;
  // here the step is put off, and secretsAwaitNamespace tells the caller that the Secret has still
  // to be created.
  auto r = autoConfigureDeployment(base::Context(), c, reporter, "absent");
  std::string out = reporter.out();
  // premium-rwo comes first by name and has the same provisioner, but the class annotated as
  // default is chosen.
  EXPECT_EQ(r.storageClass, "standard-rwo");
  EXPECT_EQ(r.replicas, 1);
  EXPECT_EQ(r.serviceType, "LoadBalancer");
  EXPECT_THAT(out, HasSubstr("     [SUCCESS] Selected storage class: standard-rwo\n"));
  // A first install: the Secret waits for its namespace, with no warning.
  EXPECT_THAT(out, HasSubstr("  [INFO] Ensuring required secrets exist...\n     [SUCCESS] "
                             "controller-secrets will be created with namespace absent\n"));
  EXPECT_TRUE(r.secretsAwaitNamespace);
  EXPECT_THAT(out, Not(HasSubstr("WARNING")));
}

}  // namespace
}  // namespace quillfen::deploy

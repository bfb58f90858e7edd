/*
 * Checks what is verified against the cluster before a deployment: storage for the chosen
 * controller mode, the ServiceAccount, and a dry run of the documents. Each test fills an
 * in-memory cluster, runs a check through a client and compares both the returned result and the
 * text captured by recorded. A problem that must stop the deployment comes back as an error, while
 * one that may be tolerated is only reported as a warning.
 */
#include "deploy/preflight.h"

#include <gtest/gtest.h>

#include "deploy/apply.h"
#include "support/memory_cluster.h"
#include "unit/deploy/deploy_fixture.h"

namespace quillfen::deploy {
namespace {

using base::Json;
using test::processedBundle;
using test::recorded;

// Storage classes are cluster-scoped, so the metadata carries no namespace.
Json storageClass(const std::string& name) {
  return {{"apiVersion", "storage.k8s.io/v1"},
          {"kind", "StorageClass"},
          {"metadata", {{"name", name}}},
          {"provisioner", "rancher.io/local-path"}};
}

Json qfNamespace() {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}};
}

// The outcome depends on the mode together with the manifests. Without storage classes,
// statefulset mode fails, auto fails only if the set has no Deployment, and the other cases go on
// with a warning about ephemeral storage.
TEST(Preflight, StorageForTheControllerMode) {
  base::RecordingReporter reporter;
  auto full = processedBundle();
  // Filtering reports to its own reporter, so none of its messages can end up in the output
  // compared below.
  auto stsOnly = filterControllerManifests(reporter, full, ControllerMode::StatefulSet);
  struct Case {
    const char* mode;
    const manifests::ManifestSet* set;
    bool fails;
  };
  const Case cases[] = {
      {"statefulset", &stsOnly, true},
      {"auto", &stsOnly, true},  // no Deployment to fall back to
      {"auto", &full, false},
      {"deployment", &full, false},
  };
  testing::MemoryCluster fc;
  // No storage class is stored yet, so the whole table runs against an empty list.
  fc.api.put(qfNamespace());
  auto c = fc.client();
  for (const auto& tc : cases) {
    // The set size is part of the trace because "auto" occurs twice and the mode alone would not
    // identify the case.
    SCOPED_TRACE(std::string(tc.mode) + " " + std::to_string(tc.set->size()));
    base::Result<void> r;
    // recorded hands back only the printed text, so the result has to leave the lambda through the
    // captured r.
    auto out = recorded([&](base::Reporter& rec) {
      r = performOtherValidations(base::Context(), c, rec, "qf", *tc.set,
                                  *parseControllerMode(tc.mode), "");
    });
    if (tc.fails) {
      ASSERT_FALSE(r);
      // The message repeats the mode as it was asked for, so "auto" shows up here as "auto" and
      // not as the StatefulSet it would need.
      EXPECT_EQ(r.error().text(),
                std::string("no storage classes available - persistent volumes will not "
                            "provision (controller-mode=") +
                    tc.mode + " requires PVC support)");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out,
                "[WARNING] No storage classes available - using Deployment mode with ephemeral "
                "storage\n");
    }
  }
  fc.api.put(storageClass("local-path"));
  // A new run: a client reads the storage classes once.
  c = fc.client();
  base::Result<void> r;
  auto out = recorded([&](base::Reporter& rec) {
    r = performOtherValidations(base::Context(), c, rec, "qf", stsOnly, ControllerMode::StatefulSet,
                                "");
  });
  EXPECT_TRUE(r);
  // With one class present even statefulset mode succeeds, and silently: no leftover warning.
  EXPECT_EQ(out, "");
}

TEST(Preflight, ServiceAccountAndStorageAccess) {
  base::RecordingReporter reporter;
  testing::MemoryCluster fc;
  fc.api.put(qfNamespace());
  fc.api.put(storageClass("local-path"));
  auto c = fc.client();
  auto set = processedBundle();
  // A storage class exists here, so the missing ServiceAccount is the only thing that can fail.
  auto r = performOtherValidations(base::Context(), c, reporter, "qf", set, ControllerMode::Auto,
                                   "team-sa");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ServiceAccount 'team-sa' does not exist in namespace 'qf'. Please create it first "
            "or remove it from pool configuration");
  fc.api.put({{"apiVersion", "v1"},
              {"kind", "ServiceAccount"},
              {"metadata", {{"name", "team-sa"}, {"namespace", "qf"}}}});
  // The same client is used as in the failed call, so the account lookup has to see objects
  // created since then.
  std::string out = recorded([&](base::Reporter& rec) {
    r = performOtherValidations(base::Context(), c, rec, "qf", set, ControllerMode::Auto,
                                "team-sa");
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "[INFO] Verified ServiceAccount 'team-sa' exists\n");

  // Everything is allowed except listing storage classes, which confines the failure to that
  // single request.
  fc.api.addTokenUser("no-sc",
                      {.name = "no-sc",
                       .rules = {testing::allowAll(),
                                 testing::deny({"list"}, {"storage.k8s.io"}, {"storageclasses"})}});
  // Cluster-scoped storage classes a namespaced deployer may not list: a warning, not a stop.
  auto blind = fc.client("no-sc", "qf");
  out = recorded([&](base::Reporter& rec) {
    r = performOtherValidations(base::Context(), blind, rec, "qf", set, ControllerMode::Auto, "");
  });
  EXPECT_TRUE(r) << r.error().text();
  // Only both ends of the message are pinned; the part between them is the server's own
  // explanation.
  EXPECT_TRUE(
      out.starts_with("[WARNING] Cannot list storage classes (storageclasses.storage.k8s.io "
                      "is forbidden"))
      << out;
  EXPECT_TRUE(out.ends_with(") - storage is not checked\n")) << out;
  // Any other failed list still stops the deployment.
  fc.api.addFault(
      {.path = "/apis/storage.k8s.io/v1/storageclasses", .status = 500, .message = "etcd down"});
  // A fresh client with full rights: the error now comes from the injected 500 and not from
  // missing permission, so it has to be returned, with the server's message behind the prefix.
  r = performOtherValidations(base::Context(), fc.client(), reporter, "qf", set,
                              ControllerMode::Auto, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to check storage classes: etcd down");
}

// Kubernetes object names allow neither capitals nor underscores, so the name Not_Valid is what
// gets this ConfigMap refused.
TEST(Preflight, DryRunStopsOnARejectedDocument) {
  testing::MemoryCluster fc;
  fc.api.put(qfNamespace());
  auto c = fc.client();
  auto set = test::manifestSet(
      {{"bad.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: Not_Valid\ndata:\n  a: b\n"}});
  base::Result<void> r;
  auto out = recorded([&](base::Reporter& rec) {
    r = performDryRunValidation(base::Context(), c, rec, set, "qf");
  });
  ASSERT_FALSE(r);
  // The progress line is started before the request and finished with the verdict, so both stand
  // on one line. The reason is left to the returned error.
  EXPECT_EQ(out, "[INFO] Performing dry-run validation...\n  Validating bad.yaml... [ERROR]\n");
  EXPECT_TRUE(r.error().text().starts_with(
      "dry-run validation failed for Not_Valid (ConfigMap): ConfigMap \"Not_Valid\" is invalid"))
      << r.error().text();
  // A dry run must leave no trace: nothing is stored, and nothing counts as a write either.
  EXPECT_TRUE(fc.api.list("ConfigMap", "qf").empty());
  EXPECT_TRUE(test::writes(fc.api).empty());
}

}  // namespace
}  // namespace quillfen::deploy

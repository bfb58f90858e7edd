/*
 * Drives the apply engine against an in-memory cluster and checks both sides of a run: the lines
 * it prints and the requests the cluster received. An engine test prepares the cluster with
 * objects, faults or restricted token users, calls the local apply() helper with a manifest set,
 * then compares the error text, the recorded writes and the live objects. Where a test runs the
 * engine twice on one cluster, the state left by the first run is the input of the second, so the
 * order of the calls matters. The last two tests need no cluster: they check the filters that
 * narrow or rewrite a manifest set.
 */
#include "deploy/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/yaml.h"
#include "deploy/documents.h"
#include "support/memory_cluster.h"
#include "unit/deploy/deploy_fixture.h"

namespace quillfen::deploy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using test::inOrder;
using test::processedBundle;
using test::recorded;
using test::shortWrites;
using V = std::vector<std::string>;

// Outcome and printed lines of the same run, kept together so that a failed assertion on the
// result can show the output as well.
struct Run {
  base::Result<void> result;
  std::string out;
};

// Fixes the namespace to "qf", the one the seeded objects and request paths in these tests use.
// The lambda fills r.result by reference, and recorded() calls it before returning, so both
// members are set when r is returned. Without a steps argument the engine runs with the defaults
// of ApplySteps.
Run apply(const k8s::Client& c, const manifests::ManifestSet& set, ApplyMode mode,
          ApplySteps steps = {}) {
  Run r;
  r.out = recorded([&](base::Reporter& rec) {
    r.result = applyManifests(base::Context(), c, rec, set, "qf", mode, "", steps);
  });
  return r;
}

// An absent object gives null, while an object without labels gives an empty object, so a lookup
// in either finds no label value.
Json labelsOf(const std::optional<Json>& obj) {
  if (!obj) return nullptr;
  return obj->value("metadata", Json::object()).value("labels", Json::object());
}

// Two runs share one cluster: Create on an empty one, then Update over what Create left. The
// second half therefore depends on the first having succeeded, hence the ASSERT on its result.
TEST(ApplyEngine, FirstInstallInDependencyOrderThenUpdateInPlace) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  auto set = processedBundle();
  auto first = apply(c, set, ApplyMode::Create);
  ASSERT_TRUE(first.result) << first.result.error().text() << first.out;
  // What the controller's pods need comes first; service.yaml holds two Services and so is
  // applied twice, but the second time sends nothing: the run created them from the same text.
  EXPECT_EQ(shortWrites(fc.api),
            (V{"POST namespaces", "POST secrets", "POST secrets", "POST serviceaccounts",
               "POST roles", "POST rolebindings", "POST services", "POST services", "POST services",
               "POST statefulsets"}));
  // inOrder() searches for each line from the end of the previous match, so the repeated
  // "Creating: service.yaml" entry needs two separate occurrences, while unlisted output in
  // between is allowed.
  EXPECT_TRUE(inOrder(
      first.out,
      {"Created namespace: qf\n", "[INFO] Performing comprehensive pre-flight validation...\n",
       "[SUCCESS] All validations passed\n", "[INFO] Performing dry-run validation...\n",
       "  Validating statefulset.yaml... [SUCCESS]\n", "[SUCCESS] Dry-run validation passed\n",
       "Creating: api-auth-secret.yaml (Secret)\n", "Creating: regcred.yaml (Secret)\n",
       "Creating: serviceaccount.yaml (ServiceAccount)\n", "Creating: role.yaml (Role)\n",
       "Creating: rolebinding.yaml (RoleBinding)\n", "Creating: proxy-service.yaml (Service)\n",
       "Creating: service.yaml (Service)\n", "Creating: service.yaml (Service)\n",
       "[INFO] Detected both StatefulSet and Deployment for "
       "controller. Trying StatefulSet first...\n",
       "Creating: statefulset.yaml (StatefulSet)\n",
       "[SUCCESS] StatefulSet for controller deployed successfully\n"}));
  // The bundle holds both a StatefulSet and a Deployment for the controller. Once the StatefulSet
  // is accepted, the Deployment must be neither announced nor created.
  EXPECT_THAT(first.out, Not(HasSubstr("deployment.yaml (Deployment)")));
  EXPECT_FALSE(fc.api.get("Deployment", "qf", "controller"));
  // The engine puts its own label on Secrets at creation. The Update run below depends on it,
  // because a Secret without a manager label would stop that run.
  for (const char* s : {"api-auth", "regcred"}) {
    EXPECT_EQ(labelsOf(fc.api.get("Secret", "qf", s))[kManagedByLabel], kManagedByValue) << s;
  }
  // Other kinds carry the manifest's labels, nothing the engine adds.
  EXPECT_EQ(labelsOf(fc.api.get("Service", "qf", "controller")),
            set["service.yaml"][0]["metadata"]["labels"]);

  // A crash-looping controller pod is cleared out after the StatefulSet update.
  fc.api.put({{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "controller-0"}, {"namespace", "qf"}}},
              {"status",
               {{"phase", "Running"},
                {"containerStatuses",
                 Json::array({{{"name", "controller"},
                               {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}}})}}}});
  // Drops the requests of the first run, so the exact write list and the GET counts below describe
  // the Update alone.
  fc.api.resetCounters();
  auto second = apply(c, set, ApplyMode::Update);
  ASSERT_TRUE(second.result) << second.result.error().text() << second.out;
  // The order is that of the install, with PUT in place of POST: nine objects, then the pod
  // deletion. There is no namespace write, as the namespace exists by now.
  EXPECT_EQ(shortWrites(fc.api), (V{"PUT secrets/api-auth", "PUT secrets/regcred",
                                    "PUT serviceaccounts/controller-service-account",
                                    "PUT roles/controller-deployment-manager",
                                    "PUT rolebindings/controller-deployment-manager-binding",
                                    "PUT services/controller-proxy-service",
                                    "PUT services/controller", "PUT services/controller-headless",
                                    "PUT statefulsets/controller", "DELETE pods/controller-0"}));
  // Each object was read once, before the dry run, and that read served the writes as well;
  // service.yaml's second turn sent nothing.
  for (const char* path : {"/api/v1/namespaces/qf/secrets/api-auth",
                           "/api/v1/namespaces/qf/services/controller-headless",
                           "/apis/apps/v1/namespaces/qf/statefulsets/controller"}) {
    // A count of 2 would mean that the dry run and the real write each fetched their own copy.
    EXPECT_EQ(fc.api.requestCount("GET", path), 1) << path;
  }
  // The pod's phase is Running although its container waits in CrashLoopBackOff, so the printed
  // status is "Running" and the phase alone could not mark the pod as failed.
  EXPECT_TRUE(inOrder(
      second.out,
      {"Updating: api-auth-secret.yaml (Secret)\n", "Updating: statefulset.yaml (StatefulSet)\n",
       "[INFO] Deleting failed pod controller-0 (status: Running) to force "
       "recreation\n",
       "[INFO] Deleted 1 failed pod(s) for StatefulSet controller\n"}));
  EXPECT_THAT(second.out, Not(HasSubstr("Created namespace")));
}

// A 409 on a PUT means that the copy in hand is stale. The engine has to fetch the object again
// and retry instead of failing the run or repeating the same body.
TEST(ApplyEngine, UpgradeRereadsAnObjectChangedSinceItWasRead) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  auto set = processedBundle();
  ASSERT_TRUE(apply(c, set, ApplyMode::Create).result);
  const std::string path = "/api/v1/namespaces/qf/secrets/api-auth";
  // With times = 1 only the first matching PUT is answered with 409; the retry reaches the cluster
  // normally.
  fc.api.addFault({.method = "PUT", .path = path, .status = 409, .times = 1});
  fc.api.resetCounters();
  // Validation is off because a dry-run write to this path could use up the one-time fault or add
  // to the counts below.
  auto r = apply(c, set, ApplyMode::Update, {.skipPermissionChecks = true, .validate = false});
  ASSERT_TRUE(r.result) << r.result.error().text() << r.out;
  // One GET at the start of the run plus one after the conflict makes 2; the refused PUT plus the
  // repeated one also makes 2.
  EXPECT_EQ(fc.api.requestCount("GET", path), 2);
  EXPECT_EQ(fc.api.requestCount("PUT", path), 2);
}

// A Secret is ours only by our label: another manager's is left as it is, one that names no
// manager (made by hand) stops the run before anything is written.
TEST(ApplyEngine, SecretsOfOthersAreLeftAlone) {
  // Three outcomes are possible: updated, skipped with a note (both flags false), or refused. For
  // a refused case the loop never looks at updated.
  struct Case {
    const char* name;
    Json labels;
    bool updated;
    bool refused = false;
  };
  // The second case shows that a matching app label does not make a Secret ours. The last one
  // carries the same app label but names another manager, which turns the refusal into a skip.
  const Case cases[] = {
      {"no labels", nullptr, false, true},
      {"app=controller alone", {{"app", "controller"}}, false, true},
      {"ours", {{kManagedByLabel, kManagedByValue}}, true},
      {"helm", {{kManagedByLabel, "helm"}, {"app", "controller"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::MemoryCluster fc;
    fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
    // The extra key "x" is the probe: the bundle's pull Secret does not have it, so an update
    // removes it, and finding it afterwards shows that the Secret was not replaced.
    Json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "regcred"}, {"namespace", "qf"}}},
                   {"type", "kubernetes.io/dockerconfigjson"},
                   {"data", {{".dockerconfigjson", "eyJhdXRocyI6e319"}, {"x", "b2xk"}}}};
    // For the null case the labels member is left out altogether, as in an object created by hand
    // without labels.
    if (!tc.labels.is_null()) secret["metadata"]["labels"] = tc.labels;
    fc.api.put(secret);
    auto c = fc.client();
    auto r = apply(c, {{"regcred.yaml", processedBundle().at("regcred.yaml")}}, ApplyMode::Update,
                   {.validate = false});
    auto live = fc.api.get("Secret", "qf", "regcred");
    if (tc.refused) {
      ASSERT_FALSE(r.result);
      // With one conflicting object the message is in the singular ("an object", "rename or remove
      // it"); ForeignObjectsStopTheInstallBeforeAnyWrite checks the plural form.
      EXPECT_EQ(r.result.error().text(),
                "namespace qf already holds an object that Quillfen did not create: "
                "Secret/regcred - nothing was changed; rename or remove it, or install into "
                "another namespace");
      EXPECT_TRUE(live->at("data").contains("x"));
      // The checks below expect a successful run, so a refused case ends here.
      continue;
    }
    ASSERT_TRUE(r.result) << r.result.error().text();
    // The three checks must agree. For "ours", x is gone, our label is present and no skip line is
    // printed; for "helm", x stays, the label is still helm's and the skip line appears.
    EXPECT_EQ(live->at("data").contains("x"), !tc.updated);
    EXPECT_EQ(labelsOf(live)[kManagedByLabel] == kManagedByValue, tc.updated);
    EXPECT_EQ(r.out.find("[INFO] Secret 'regcred' exists and is externally managed - skipping "
                         "update\n") != std::string::npos,
              !tc.updated);
  }
}

// Kubernetes refuses changes to most of a StatefulSet's spec after creation. In that case the
// engine does not fail: it carries over the new image, marks the pod template for a restart and
// leaves the rest of the live spec alone.
TEST(ApplyEngine, RefusedStatefulSetUpdateBecomesRestart) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  auto set = processedBundle();
  ASSERT_TRUE(apply(c, set, ApplyMode::Create).result);
  // A reference into the set, so the edits below change what the second apply() sends. The first
  // run has already installed the unedited version.
  Json& sts = set["statefulset.yaml"][0];
  sts["spec"]["serviceName"] = "elsewhere";  // immutable
  // The pod template may still change on a live StatefulSet, which is why the new image can get
  // through even though the update as a whole is refused.
  sts["spec"]["template"]["spec"]["containers"][0]["image"] = "registry.test/controller:2";
  // With no strategy in the edited manifest, the RollingUpdate expected below cannot have come
  // from it.
  sts["spec"].erase("updateStrategy");
  auto r = apply(c, set, ApplyMode::Update);
  ASSERT_TRUE(r.result) << r.result.error().text() << r.out;
  // The forbidden change shows up twice: the dry run only warns and still reports success, so the
  // run continues, and the real update then turns into the restart.
  EXPECT_TRUE(inOrder(
      r.out, {"  Validating statefulset.yaml... [WARNING] StatefulSet update forbidden, will "
              "skip [SUCCESS]\n",
              "[WARNING] StatefulSet controller update contains forbidden changes, attempting "
              "restart instead\n",
              "[INFO] Updating controller image to: registry.test/controller:2\n",
              "[INFO] StatefulSet controller restart initiated\n"}));
  auto live = fc.api.get("StatefulSet", "qf", "controller");
  // Still the installed value, so the StatefulSet was neither overwritten with the edited manifest
  // nor recreated from it.
  EXPECT_EQ(live->at("spec")["serviceName"], "controller-headless");
  EXPECT_EQ(live->at("spec")["updateStrategy"]["type"], "RollingUpdate");
  const Json& tmpl = live->at("spec")["template"];
  EXPECT_EQ(tmpl["spec"]["containers"][0]["image"], "registry.test/controller:2");
  std::string at = tmpl["metadata"]["annotations"]["kubectl.kubernetes.io/restartedAt"];
  // regex_match has to cover the whole string: a timestamp in whole seconds, ending in Z or in an
  // offset such as +02:00. Fractional seconds would not match.
  EXPECT_TRUE(
      std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << at;
}

// Whichever step fails, the run ends there, and nothing later in the dependency order is sent.
TEST(ApplyEngine, FailureStopsTheRunAndNamesTheFile) {
  // Creation goes to the collection path, so the fault hits a POST of any ServiceAccount in the
  // namespace. Two cases share it, which leaves validate as their only difference.
  const testing::Fault createFails{.method = "POST",
                                   .path = "/api/v1/namespaces/qf/serviceaccounts",
                                   .status = 500,
                                   .message = "etcd unavailable"};
  // The writes list holds requests sent, not requests accepted, so the POST that failed is its
  // last entry when the failure comes from a real write.
  struct Case {
    bool validate;
    testing::Fault fault;
    std::string error;
    V writes;
  };
  // The error names what the failing step was working on: the dry run reports the object and its
  // kind, the real apply reports the manifest file.
  const Case cases[] = {
      // The dry run meets the failure first: nothing but the namespace is written.
      {true,
       createFails,
       "dry-run validation failed: dry-run validation failed for controller-service-account "
       "(ServiceAccount): etcd unavailable",
       {"POST namespaces"}},
      // No workload before what its pods need: a run that stops here leaves none behind.
      {false,
       createFails,
       "failed to apply serviceaccount.yaml: etcd unavailable",
       {"POST namespaces", "POST secrets", "POST secrets", "POST serviceaccounts"}},
      // A failed create is that failure, never taken for an object that is there already.
      {false,
       {.method = "POST",
        .path = "/api/v1/namespaces/qf/secrets",
        .status = 503,
        .message = "the server is currently unable to handle the request"},
       "failed to apply api-auth-secret.yaml: the server is currently unable to handle the "
       "request",
       {"POST namespaces", "POST secrets"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // A new cluster for each case keeps the faults, objects and recorded requests of one case out
    // of the next.
    testing::MemoryCluster fc;
    fc.api.addFault(tc.fault);
    auto c = fc.client();
    auto r = apply(c, processedBundle(), ApplyMode::Create, {.validate = tc.validate});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text(), tc.error);
    // shortWrites() leaves dry-run requests out, so in the validated case only the namespace
    // counts although dry-run creates were sent as well.
    EXPECT_EQ(shortWrites(fc.api), tc.writes);
  }
}

// One denied permission is met three times, and none of them ends the run: the permission check
// warns, the dry run skips the file, and the refused create makes the engine turn to the
// Deployment.
TEST(ApplyEngine, StatefulSetRefusedFallsBackToDeployment) {
  testing::MemoryCluster fc;
  // The deny rule takes one verb on one resource away from a user who may otherwise do everything,
  // so the fallback's own create of a Deployment is still allowed.
  fc.api.addTokenUser(
      "deployer-token",
      {.name = "deployer",
       .rules = {testing::allowAll(), testing::deny({"create"}, {"apps"}, {"statefulsets"})}});
  auto c = fc.client("deployer-token", "qf");
  auto r = apply(c, processedBundle(), ApplyMode::Create);
  ASSERT_TRUE(r.result) << r.result.error().text() << r.out;
  EXPECT_TRUE(
      inOrder(r.out, {"[WARN] Missing permissions (deployment will proceed): create "
                      "apps/statefulsets.apps\n",
                      "  Validating statefulset.yaml... [WARNING] Permission denied, skipping "
                      "validation [SUCCESS]\n",
                      "Creating: statefulset.yaml (StatefulSet)\n",
                      "[WARNING] StatefulSet deployment failed: statefulsets.apps is "
                      "forbidden: User \"deployer\" cannot create resource",
                      "[INFO] Falling back to Deployment for controller...\n",
                      "Creating: deployment.yaml (Deployment)\n"}));
  // Exactly one of the two controller forms may exist in the end, the reverse of the outcome in
  // the first test.
  EXPECT_TRUE(fc.api.get("Deployment", "qf", "controller"));
  EXPECT_FALSE(fc.api.get("StatefulSet", "qf", "controller"));
}

TEST(ApplyEngine, KindsOutsideTheOrderComeLastAndRepeatedKindsApplyTwice) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  // HorizontalPodAutoscaler has no place in the engine's kind order. Its file name sorts ahead of
  // service.yaml, so its last position in the output comes from its kind and not from the name.
  const std::string hpa =
      "apiVersion: autoscaling/v2\nkind: HorizontalPodAutoscaler\nmetadata:\n  name: gw\n  "
      "namespace: qf\nspec:\n  scaleTargetRef: {apiVersion: apps/v1, kind: Deployment, name: "
      "gw}\n  maxReplicas: 3\n";
  auto set = processedBundle();
  manifests::ManifestSet small = test::manifestSet({{"a-hpa.yaml", hpa}});
  // Borrowed from the bundle because it holds two Services: the file gets one turn for each, which
  // gives the two equal "Creating" lines.
  small["service.yaml"] = set["service.yaml"];
  auto r = apply(c, small, ApplyMode::Create, {.skipPermissionChecks = true, .validate = false});
  ASSERT_TRUE(r.result) << r.result.error().text();
  // The whole output is compared, so with permission checks and validation off no other line may
  // be printed.
  EXPECT_EQ(r.out,
            "Created namespace: qf\nCreating: service.yaml (Service)\nCreating: service.yaml "
            "(Service)\nApplying remaining resource type: HorizontalPodAutoscaler\nCreating: "
            "a-hpa.yaml (HorizontalPodAutoscaler)\n");
  EXPECT_TRUE(fc.api.get("HorizontalPodAutoscaler", "qf", "gw"));
}

// Two scenarios run on one cluster. The first fails at the namespace, so it leaves nothing behind
// that could disturb the second.
TEST(ApplyEngine, NamespaceAndGetRefusals) {
  testing::MemoryCluster fc;
  // This user may look for the namespace but not create it. The cluster is empty, so the run needs
  // that create and ends with advice instead of the bare server error.
  fc.api.addTokenUser("ns-token", {.name = "no-ns",
                                   .rules = {testing::allowAll(),
                                             testing::deny({"create"}, {""}, {"namespaces"})}});
  auto c = fc.client("ns-token", "qf");
  auto r = apply(c, processedBundle(), ApplyMode::Create);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "failed to create namespace: insufficient permissions to create namespace qf - "
            "please ensure the namespace exists or contact your cluster administrator");

  // A refused get still tries the create; its refusal ends the run.
  fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  // May create Secrets but not read them, so the engine cannot tell beforehand whether one exists.
  fc.api.addTokenUser(
      "blind-token",
      {.name = "blind", .rules = {testing::allowAll(), testing::deny({"get"}, {""}, {"secrets"})}});
  auto blind = fc.client("blind-token", "qf");
  ApplySteps o{.skipPermissionChecks = true, .validate = false};
  // On the first run the names are free, so creating without a successful read works.
  ASSERT_TRUE(apply(blind, processedBundle(), ApplyMode::Create, o).result);
  // Now the Secrets exist. The read is refused again, the create is tried again, and the server
  // answers that the name is taken. api-auth is the first Secret in the order, so it is the one
  // reported.
  auto again = apply(blind, processedBundle(), ApplyMode::Update, o);
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().text(),
            "failed to apply api-auth-secret.yaml: secrets \"api-auth\" already exists");
}

// Objects of the set's names that someone else made stop an install before its first write,
// every one named; the namespace itself may be anyone's.
TEST(ApplyEngine, ForeignObjectsStopTheInstallBeforeAnyWrite) {
  testing::MemoryCluster fc;
  // Seeded without any label of ours, yet absent from the expected message: the namespace is
  // exempt from the ownership check.
  fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  // Shares its name and app label with the bundle's Service but names helm as its manager. A helm
  // Secret is merely skipped in the Update test above; here another manager's Service stops the
  // install.
  fc.api.put({{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata",
               {{"name", "controller"},
                {"namespace", "qf"},
                {"labels", {{"app", "controller"}, {kManagedByLabel, "helm"}}}}},
              {"spec", {{"ports", {{{"port", 5432}}}}}}});
  // Names no manager, so the message lists it without the "(managed by ...)" part.
  fc.api.put({{"apiVersion", "apps/v1"},
              {"kind", "StatefulSet"},
              {"metadata", {{"name", "controller"}, {"namespace", "qf"}}},
              {"spec", {{"serviceName", "team-db"}}}});
  auto c = fc.client();
  // Both rounds use the same cluster. That works because a refused install must leave it as it
  // was, so the second round meets the same two conflicts.
  for (bool validate : {true, false}) {
    SCOPED_TRACE(validate);
    // Permission checks are skipped because access reviews are POSTs without dryRun=All, which the
    // request check below would count as writes.
    auto r = apply(c, processedBundle(), ApplyMode::Create,
                   {.skipPermissionChecks = true, .validate = validate});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text(),
              "namespace qf already holds objects that Quillfen did not create: Service/controller "
              "(managed by helm), StatefulSet/controller - nothing was changed; rename or remove "
              "them, or install into another namespace");
    // The record is not reset between rounds, so the second pass checks the requests of both.
    for (const auto& req : fc.api.requests()) {
      EXPECT_TRUE(req.method == "GET" || req.query.find("dryRun=All") != std::string::npos)
          << req.method << " " << req.path;
    }
  }
}

// The bundle's pull Secret template holds a placeholder, no base64: it never reaches the server.
TEST(ApplyEngine, SecretThatCannotDecodeIsNotSent) {
  testing::MemoryCluster fc;
  auto c = fc.client();
  // Reads the template directly, past the processing that would fill in a decodable value as
  // processedBundle() does.
  auto raw = test::manifestSet({{"regcred.yaml", *manifests::readManifest("regcred.yaml")}});
  auto r = apply(c, raw, ApplyMode::Create, {.skipPermissionChecks = true, .validate = false});
  ASSERT_FALSE(r.result);
  // The error gives the file, the Secret and the key, but does not repeat the value itself.
  EXPECT_EQ(r.result.error().text(),
            "failed to apply regcred.yaml: Secret \"regcred\" has invalid data: the value of "
            "\".dockerconfigjson\" is not base64 (it is not sent)");
  // Read (to see whose it is), never written.
  for (const char* method : {"POST", "PUT"}) {
    EXPECT_EQ(fc.api.requestCount(method, "/api/v1/secrets"), 0);
    EXPECT_EQ(fc.api.requestCount(method, "/api/v1/namespaces/qf/secrets"), 0);
  }
}

TEST(ManifestFilters, ControllerMode) {
  base::RecordingReporter reporter;
  auto set = processedBundle();
  // Auto keeps both controller forms, leaving the choice to the apply step, which tries the
  // StatefulSet first.
  EXPECT_EQ(filterControllerManifests(reporter, set, ControllerMode::Auto), set);
  std::string out;
  manifests::ManifestSet dep;
  out = recorded([&](base::Reporter& rec) {
    dep = filterControllerManifests(rec, set, ControllerMode::Deployment);
  });
  EXPECT_EQ(out, "[INFO] Skipping controller StatefulSet (controller-mode=deployment)\n");
  // The bundle has nine files, and only statefulset.yaml is dropped.
  EXPECT_EQ(dep.size(), 8u);
  EXPECT_FALSE(dep.contains("statefulset.yaml"));
  EXPECT_TRUE(dep.contains("deployment.yaml"));
  manifests::ManifestSet sts;
  out = recorded([&](base::Reporter& rec) {
    sts = filterControllerManifests(rec, set, ControllerMode::StatefulSet);
  });
  EXPECT_EQ(out, "[INFO] Skipping controller Deployment (controller-mode=statefulset)\n");
  EXPECT_FALSE(sts.contains("deployment.yaml"));
}

// With a ServiceAccount supplied by the user, the bundle's own account and its RBAC files are
// dropped, and both workloads are pointed at the given name.
TEST(ManifestFilters, ExistingServiceAccount) {
  base::RecordingReporter reporter;
  auto set = processedBundle();
  manifests::ManifestSet kept;
  auto out = recorded(
      [&](base::Reporter& rec) { kept = filterServiceAccountManifests(rec, set, "team-sa"); });
  // Nine files less the three dropped ones.
  EXPECT_EQ(kept.size(), 6u);
  for (const char* dropped : {"serviceaccount.yaml", "role.yaml", "rolebinding.yaml"}) {
    EXPECT_FALSE(kept.contains(dropped)) << dropped;
  }
  // The messages follow the file names in sorted order, from deployment.yaml to statefulset.yaml,
  // so updates and skips are mixed.
  EXPECT_TRUE(inOrder(
      out, {"[INFO] Updated Deployment 'controller' to use ServiceAccount 'team-sa'\n",
            "[INFO] Skipping Role manifest 'role.yaml' (using existing ServiceAccount 'team-sa' "
            "with pre-configured RBAC)\n",
            "[INFO] Skipping RoleBinding manifest 'rolebinding.yaml' (using existing "
            "ServiceAccount 'team-sa' with pre-configured RBAC)\n",
            "[INFO] Skipping ServiceAccount manifest 'serviceaccount.yaml' (using existing "
            "ServiceAccount 'team-sa')\n",
            "[INFO] Updated StatefulSet 'controller' to use ServiceAccount 'team-sa'\n"}));
  for (const char* w : {"deployment.yaml", "statefulset.yaml"}) {
    EXPECT_EQ(kept[w][0]["spec"]["template"]["spec"]["serviceAccountName"], "team-sa") << w;
    // As the workload's written form reads back: the new key among the others in order.
    EXPECT_EQ(base::toJsonCompact(kept[w][0]),
              base::toJsonCompact(*base::parseYAML(base::toYAML(kept[w][0]))))
        << w;
  }
  // Other files come back equal; two documents stay two.
  EXPECT_EQ(kept["service.yaml"], set["service.yaml"]);
  // An empty document list is accepted and comes back empty.
  EXPECT_EQ(updateWorkloadServiceAccount(reporter, {}, "x"), manifests::ManifestObjects{});
}

}  // namespace
}  // namespace quillfen::deploy

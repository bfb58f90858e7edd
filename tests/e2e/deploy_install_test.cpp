// `deploy install` and `deploy upgrade` as an operator runs them: the built binary against the
// fake Kubernetes API server and the fake service API, signed in through auth_token.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/yaml.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/loopback.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using V = std::vector<std::string>;

// The fake tenant document carries these two values, so they must reach the cluster's Secrets but
// no printed text. run() searches the output of each command it starts for both.
const char* const kClientSecret = kTenantClientSecret;
const char* const kRegistryPassword = kTenantRegistryPassword;

// A Node has no namespace, so its name alone identifies it: ReplicaRules puts and removes n0 to n3
// by name to set the size of the cluster.
Json node(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}};
}

// The Secret must exist and hold the key, because the optional is dereferenced unchecked. Data
// that is not base64 comes back as a marker text that equals no expected value, so the failed
// assertion shows what went wrong.
std::string decoded(const std::optional<Json>& secret, const std::string& key) {
  return base::base64Decode((*secret)["data"][key].get<std::string>()).value_or("<bad base64>");
}

// GoogleTest builds a new fixture for each test, so the home directory, cluster and service start
// fresh. Within one test they persist from command to command, which is what lets an upgrade
// follow an install. A test arranges state in fc_.api and service_, runs the binary, then compares
// its output, the live objects and the requests the cluster recorded.
class DeployInstall : public ::testing::Test {
 protected:
  // Runs before each test body. The environment has to be in place before the first command
  // starts, and the service document is set before init() stores the service's address, so a test
  // that changes nothing works with the default tenant.
  void SetUp() override {
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
    // Waits of a few milliseconds keep the tests that repeat or poll requests short.
    cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1ms";
    cli_.env["QUILLFEN_WAIT_INTERVAL"] = "5ms";
    service_.setDocument(tenantDocument(tenantData()));
    init(service_.url());
    storeToken(cli_);
  }
  // Returns void because ASSERT_EQ needs that. UnreachableServiceAPI calls it a second time to
  // point the same home at another address while the cluster keeps its objects. The tenant and
  // namespace given here are the ones the command headings print.
  void init(const std::string& apiURL) {
    ASSERT_EQ(
        cli_.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url", apiURL}).status, 0);
  }
  // With qf already there an install creates no namespace, so "POST namespaces" drops out of
  // writes(): ExistingServiceAccount then sees a single "POST secrets".
  void putNamespace() {
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  }
  // With a storage class the default mode runs the controller as a StatefulSet. Without one,
  // statefulset mode is refused before the manifests are applied and the default mode falls back
  // with a warning, so the tests that expect a StatefulSet call this first.
  void putStorageClass() {
    fc_.api.put({{"apiVersion", "storage.k8s.io/v1"},
                 {"kind", "StorageClass"},
                 {"metadata", {{"name", "local-path"}}},
                 {"provisioner", "rancher.io/local-path"}});
  }
  // Runs a command without input and leaves its exit status to the caller. The checks are EXPECT,
  // not ASSERT, because the function returns a value and both streams should be searched even
  // after a first hit. A command that needs an answer on its input goes through cli_.run directly
  // and skips this search.
  RunResult run(std::vector<std::string> args) {
    auto r = cli_.run(args);
    for (const char* canary : {kClientSecret, kRegistryPassword}) {
      EXPECT_THAT(r.out, Not(HasSubstr(canary))) << canary << " in\n" << r.out;
      EXPECT_THAT(r.err, Not(HasSubstr(canary))) << canary << " in\n" << r.err;
    }
    return r;
  }
  // Writes that changed the cluster: no dry runs, no access reviews, no refusals.
  // The writes of the set; `history` true: those of the revision the run records instead.
  V writes(bool history = false) const {
    // Entries keep the order of the requests. A creation is named only by its collection, as the
    // object's name is not in the path; a replacement also names the object.
    V out;
    for (const auto& r : fc_.api.requests()) {
      // A refused request changed nothing: in FailureHalfwayNamesTheFile the creation answered
      // with 500 is missing from the expected list for this reason.
      if (r.method == "GET" || r.status >= 300) continue;
      // The comparison keeps a request only if its being a history write equals the argument. With
      // false, a request that has the marker gives true != false and is skipped; with true, the
      // requests without it are skipped.
      if ((r.query.find("fieldManager=quillfen-history") != std::string::npos) != history) {
        continue;
      }
      if (r.query.find("dryRun=All") != std::string::npos) continue;
      if (r.path.find("selfsubjectaccessreviews") != std::string::npos) continue;
      // For "/api/v1/namespaces/qf/serviceaccounts" this is "serviceaccounts", the collection a
      // POST goes to. For a PUT it is the object's name.
      std::string last = r.path.substr(r.path.rfind('/') + 1);
      if (r.method == "POST") {
        out.push_back("POST " + last);
      } else {
        // Takes the collection from the segment before the name:
        // "/apis/apps/v1/namespaces/qf/statefulsets/controller" is cut to end in "statefulsets",
        // and the entry becomes "PUT statefulsets/controller".
        std::string rest = r.path.substr(0, r.path.rfind('/'));
        out.push_back(r.method + " " + rest.substr(rest.rfind('/') + 1) + "/" + last);
      }
    }
    return out;
  }
  // Looks only in namespace qf. Objects without a namespace, such as the Namespace itself, are
  // read through fc_.api.get with an empty one.
  std::optional<Json> get(const std::string& kind, const std::string& name) const {
    return fc_.api.get(kind, "qf", name);
  }
  // The processed file as printed by --show-manifests.
  static Json shownManifest(const std::string& out, const std::string& file) {
    // The leading newline anchors the heading at the start of a line, so the same file name in the
    // list of resources, printed as "  - statefulset.yaml", is not taken for it.
    std::string head = "\n--- " + file + " ---\n";
    auto at = out.find(head);
    // A file that was not shown gives a null document, as does text that does not parse. A
    // comparison with an expected value then fails instead of the test crashing.
    if (at == std::string::npos) return nullptr;
    at += head.size();
    // The next heading has a space after its dashes, so a bare "---" line within the YAML does not
    // end the section. If no heading follows, the end is npos, and passing that as the length
    // takes all the remaining text.
    auto end = out.find("\n--- ", at);
    auto doc = base::parseYAML(out.substr(at, end == std::string::npos ? end : end - at));
    return doc ? *doc : Json();
  }

  CLI cli_;
  FakeCluster fc_;
  FakeAuthServer auth_;
  FakeServiceAPI service_;
};

// Follows one cluster through three commands: the first install creates everything, the second
// replaces it without any change in the configuration, and the upgrade brings a new image tag.
// Each step relies on the objects the step before it left.
TEST_F(DeployInstall, FirstInstallThenUpdatesInPlace) {
  putStorageClass();
  auto r = run({"deploy", "install"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with(
      "Installing Quillfen...\nNamespace: qf\nTenant ID: acme\n\n[INFO] Analyzing cluster "
      "configuration...\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nFetching configuration from API...\n"));
  EXPECT_TRUE(r.out.ends_with(
      "\n✓ Quillfen installed successfully!\nRun 'kubectl get pods -n qf' to check the status\n"));
  // "controller-secrets" as soon as its namespace exists, with no warning before.
  // The Services of service.yaml, which is applied twice, are not sent again the second time.
  EXPECT_EQ(writes(), (V{"POST namespaces", "POST secrets", "POST secrets", "POST secrets",
                         "POST serviceaccounts", "POST roles", "POST rolebindings", "POST services",
                         "POST services", "POST services", "POST statefulsets"}));
  // The three Secrets created are this one, "api-auth" and "pull-creds". The list of writes shows
  // just the collection for a creation, so each is looked up by name.
  EXPECT_TRUE(get("Secret", "controller-secrets"));
  EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));
  // One install asks the service for its document once, although several manifests are filled from
  // it.
  EXPECT_EQ(service_.count(), 1u);
  // The revision: pending before the first object, deployed at the end.
  EXPECT_EQ(writes(true), (V{"POST secrets", "PUT secrets/quillfen-revision-1"}));

  auto apiAuth = get("Secret", "api-auth");
  ASSERT_TRUE(apiAuth);
  EXPECT_EQ(decoded(apiAuth, "clientSecret"), kClientSecret);
  EXPECT_EQ(decoded(apiAuth, "clientId"), "controller-client");
  EXPECT_EQ(decoded(apiAuth, "tenantId"), "acme");
  EXPECT_EQ(decoded(apiAuth, "poolId"), "pool-7");
  EXPECT_EQ((*apiAuth)["metadata"]["labels"]["app.kubernetes.io/managed-by"], "quillfen-cli");
  auto pull = get("Secret", "pull-creds");
  ASSERT_TRUE(pull);
  EXPECT_EQ((*pull)["type"], "kubernetes.io/dockerconfigjson");
  // Two layers of base64 are undone here: the Secret's data holds the encoded JSON, and the "auth"
  // entry inside that JSON is itself the encoding of "robot:" followed by the password.
  auto dockerConfig = base::parseJSON(decoded(pull, ".dockerconfigjson"));
  ASSERT_TRUE(dockerConfig);
  EXPECT_EQ((*dockerConfig)["auths"]["reg.example"]["auth"],
            base::base64Encode(std::string("robot:") + kRegistryPassword));
  // The manifest file is called regcred.yaml, but its Secret must carry the name the pod's
  // imagePullSecrets refers to, "pull-creds". A Secret named after the file would be one that no
  // pod uses.
  EXPECT_FALSE(get("Secret", "regcred"));
  auto sts = get("StatefulSet", "controller");
  ASSERT_TRUE(sts);
  const Json& pod = (*sts)["spec"]["template"]["spec"];
  EXPECT_EQ(pod["containers"][0]["image"], "reg.example/quillfen/controller:1.2.3");
  EXPECT_EQ(pod["imagePullSecrets"][0]["name"], "pull-creds");
  // The printed file set contains both a Deployment and a StatefulSet for the controller; only one
  // of them may reach the cluster.
  EXPECT_FALSE(get("Deployment", "controller"));

  // A second install and an upgrade replace every object with its live resource version.
  auto before = (*apiAuth)["metadata"]["resourceVersion"];
  // Forgets the requests of the first install. Its POST entries would otherwise fail the check
  // that the second one only replaces.
  fc_.api.resetCounters();
  r = run({"deploy", "install"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  V again = writes();
  // Without this, an install that wrote nothing would pass the loop below.
  ASSERT_FALSE(again.empty());
  for (const auto& w : again) EXPECT_TRUE(w.starts_with("PUT ")) << w;
  EXPECT_THAT(
      r.out, HasSubstr("  [INFO] Secret 'controller-secrets' already exists and is managed by us"));
  EXPECT_NE((*get("Secret", "api-auth"))["metadata"]["resourceVersion"], before);

  Json data = tenantData();
  // Only the tag differs from the installed configuration, so the new image seen at the end must
  // come from the document the upgrade fetched.
  data["controllerImage"]["tag"] = "1.3.0";
  service_.setDocument(tenantDocument(data));
  fc_.api.resetCounters();
  r = run({"deploy", "upgrade"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("Upgrading Quillfen...\nNamespace: qf\nTenant ID: acme\n"));
  EXPECT_THAT(r.out, HasSubstr("Updating: statefulset.yaml (StatefulSet)\n"));
  EXPECT_TRUE(r.out.ends_with("\n✓ Quillfen upgraded successfully!\n")) << r.out;
  // Nine objects, each written once: the file of two Services is applied twice, but its second
  // turn would send the very same objects again.
  EXPECT_EQ(writes().size(), 9u);
  for (const auto& w : writes()) EXPECT_TRUE(w.starts_with("PUT ")) << w;
  EXPECT_EQ(
      (*get("StatefulSet", "controller"))["spec"]["template"]["spec"]["containers"][0]["image"],
      "reg.example/quillfen/controller:1.3.0");
}

TEST_F(DeployInstall, RefusedStatefulSetUpgradeRestartsAndForeignSecretsStay) {
  putStorageClass();
  putNamespace();
  // The label names helm as the manager, which makes the Secret foreign to the CLI. The extra
  // "owner" key is the marker: it would be gone if an install or upgrade replaced the data with
  // its own.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "pull-creds"},
                 {"namespace", "qf"},
                 {"labels", {{"app.kubernetes.io/managed-by", "helm"}}}}},
               {"type", "kubernetes.io/dockerconfigjson"},
               {"data",
                {{".dockerconfigjson", base::base64Encode(R"({"auths":{}})")},
                 {"owner", base::base64Encode("helm")}}}});
  auto r = run({"deploy", "install"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  r = run({"deploy", "upgrade"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(
      r.out,
      HasSubstr("[INFO] Secret 'pull-creds' exists and is externally managed - skipping update\n"));
  EXPECT_EQ(decoded(get("Secret", "pull-creds"), "owner"), "helm");

  // An older release made the StatefulSet with another service name, which no update may change.
  auto sts = *get("StatefulSet", "controller");
  // Changes the live object directly in the fake cluster. The next upgrade still sends the service
  // name of its own manifest, and that difference makes the server refuse the update.
  sts["spec"]["serviceName"] = "controller-old";
  fc_.api.put(sts);
  r = run({"deploy", "upgrade"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("  Validating statefulset.yaml... [WARNING] StatefulSet update forbidden, "
                        "will skip [SUCCESS]\n"));
  EXPECT_THAT(r.out,
              HasSubstr("Updating: statefulset.yaml (StatefulSet)\n[WARNING] StatefulSet "
                        "controller update contains forbidden changes, attempting restart "
                        "instead\n[INFO] Updating controller image to: "
                        "reg.example/quillfen/controller:1.2.3\n[INFO] StatefulSet controller "
                        "restart initiated\n"));
  auto live = *get("StatefulSet", "controller");
  // The old service name shows that the object was neither replaced nor deleted and made again.
  // The annotation sits in the pod template because a change there is what makes a StatefulSet
  // roll its pods.
  EXPECT_EQ(live["spec"]["serviceName"], "controller-old");
  EXPECT_TRUE(live["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));
}

// Only the refusal of a change to an immutable field becomes a restart: any other failed update
// of the StatefulSet ends the upgrade with that error, and the StatefulSet keeps its template.
TEST_F(DeployInstall, OtherRefusedStatefulSetUpdatesFailTheUpgrade) {
  putStorageClass();
  putNamespace();
  ASSERT_EQ(run({"deploy", "install"}).status, 0);
  // The faults match this one object's PUT, so the other manifests apply normally and the error
  // must name statefulset.yaml.
  const std::string path = "/apis/apps/v1/namespaces/qf/statefulsets/controller";
  struct Case {
    Fault fault;
    std::string error;
  };
  // The first case has the word "forbidden" in its message but comes from a quota, so neither that
  // word nor status 403 may be enough to trigger a restart. The last gets no answer from the
  // server, so only the prefix naming the file can be expected.
  const Case cases[] = {
      {{.method = "PUT",
        .path = path,
        .status = 403,
        .message = "statefulsets.apps \"controller\" "
                   "is forbidden: quota"},
       "failed to apply manifests: failed to apply statefulset.yaml: statefulsets.apps "
       "\"controller\" is forbidden: quota"},
      {{.method = "PUT",
        .path = path,
        .status = 409,
        .reason = "Conflict",
        .message = "Operation cannot be fulfilled on statefulsets.apps \"controller\": the object "
                   "has been modified; please apply your changes to the latest version and try "
                   "again"},
       "failed to apply manifests: failed to apply statefulset.yaml: Operation cannot be "
       "fulfilled on statefulsets.apps \"controller\": the object has been modified"},
      {{.method = "PUT", .path = path, .status = 500, .message = "etcdserver: request timed out"},
       "failed to apply manifests: failed to apply statefulset.yaml: etcdserver: request timed "
       "out"},
      {{.method = "PUT", .path = path, .drop = true},
       "failed to apply manifests: failed to apply statefulset.yaml: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // The fault of the case before would still match the same path and answer in place of this
    // one.
    fc_.api.clearFaults();
    auto before = *get("StatefulSet", "controller");
    fc_.api.addFault(tc.fault);
    // Validation sends a dry-run PUT to the same path, which would meet the fault first and end
    // the command with a validation error. Switching it off lets the fault reach the real update.
    auto r = run({"deploy", "upgrade", "--validate=false"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr(tc.error));
    EXPECT_THAT(r.out, Not(HasSubstr("attempting restart instead")));
    EXPECT_THAT(r.out, Not(HasSubstr("upgraded successfully")));
    EXPECT_EQ((*get("StatefulSet", "controller"))["spec"]["template"], before["spec"]["template"]);
  }

  // The refusal that does restart, whose restart then fails: not a success either.
  fc_.api.clearFaults();
  auto before = *get("StatefulSet", "controller");
  // The restart is a PUT to the same path as the update, so two faults are queued. The 422 serves
  // one request, the update, and is then used up; the restart that follows meets the 500 added
  // after it.
  fc_.api.addFault({.method = "PUT",
                    .path = path,
                    .status = 422,
                    .reason = "Invalid",
                    .message = "StatefulSet.apps \"controller\" is invalid: spec: Forbidden: "
                               "updates to statefulset spec for fields other than 'replicas' are "
                               "forbidden",
                    .times = 1});
  fc_.api.addFault({.method = "PUT", .path = path, .status = 500, .message = "etcd down"});
  auto r = run({"deploy", "upgrade", "--validate=false"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("failed to apply statefulset.yaml: failed to restart StatefulSet "
                               "controller: etcd down"));
  EXPECT_THAT(r.out, Not(HasSubstr("upgraded successfully")));
  EXPECT_EQ((*get("StatefulSet", "controller"))["spec"]["template"], before["spec"]["template"]);
}

// The objects are read early, beside other work; an update that then meets a newer state (the
// controller writing to what it rolls out) reads the object again and is sent once more, in the
// dry run as in the apply. A conflict over that fresh read is the answer.
TEST_F(DeployInstall, UpdatesOverAnEarlyReadThatMeetANewerStateAreSentAgain) {
  putStorageClass();
  putNamespace();
  ASSERT_EQ(run({"deploy", "install"}).status, 0);
  const std::string path = "/apis/apps/v1/namespaces/qf/statefulsets/controller";
  const Fault conflict{.method = "PUT",
                       .path = path,
                       .status = 409,
                       .reason = "Conflict",
                       .message =
                           "Operation cannot be fulfilled on statefulsets.apps "
                           "\"controller\": the object has been modified",
                       .times = 1};
  // An empty query matches a PUT of either sort, so that case switches validation off to have the
  // apply meet the conflict. The "dryRun" case limits the conflict to validation, and the apply
  // after it goes through.
  struct Case {
    std::string query;  // which PUTs conflict
    std::vector<std::string> args;
  };
  const Case cases[] = {{"dryRun", {"deploy", "upgrade"}},
                        {"", {"deploy", "upgrade", "--validate=false"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    fc_.api.clearFaults();
    // Copied so that each case starts with an unused fault. It answers one PUT with a conflict;
    // the second sending finds it spent and succeeds, which is why the command must end with
    // status 0.
    Fault f = conflict;
    f.queryContains = tc.query;
    fc_.api.addFault(f);
    auto r = run(tc.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("upgraded successfully"));
  }
  fc_.api.clearFaults();
  Fault twice = conflict;
  // Two conflicts use up both the first sending and the one repeat that follows the fresh read, so
  // the second conflict becomes the command's error.
  twice.times = 2;
  twice.queryContains = "dryRun";
  fc_.api.addFault(twice);
  auto r = run({"deploy", "upgrade"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("dry-run validation failed for controller (StatefulSet): Operation "
                               "cannot be fulfilled"));
}

// A Secret of another type under the pull Secret's name, kept by another tool: install skips it,
// and its dry-run validation does not send an update that a real server would refuse (a
// Secret's type cannot change).
TEST_F(DeployInstall, ForeignSecretOfAnotherTypeUnderThePullSecretName) {
  putStorageClass();
  putNamespace();
  // No type is given, and Kubernetes treats that as Opaque. The CLI's own pull Secret is of type
  // kubernetes.io/dockerconfigjson, so an update would have to change the type.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "pull-creds"},
                 {"namespace", "qf"},
                 {"labels", {{"app.kubernetes.io/managed-by", "helm"}}}}},
               {"data", {{"owner", base::base64Encode("helm")}}}});
  auto r = run({"deploy", "install"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(decoded(get("Secret", "pull-creds"), "owner"), "helm");
  EXPECT_THAT(
      r.out,
      HasSubstr("[INFO] Secret 'pull-creds' exists and is externally managed - skipping update\n"));
}

// Nothing is installed beforehand, so the upgrade also has to show its manifests without finding
// any object to update.
TEST_F(DeployInstall, DryRunShowsMaskedSecretsAndWritesNothing) {
  putStorageClass();
  for (const char* cmd : {"install", "upgrade"}) {
    SCOPED_TRACE(cmd);
    fc_.api.resetCounters();
    auto r = run({"deploy", cmd, "--dry-run", "--show-manifests"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // cmd is a C string, so the comparison is made through std::string to compare text and not
    // pointers. Both controller files are listed, as the default mode picks between them only when
    // it applies.
    EXPECT_THAT(r.out,
                HasSubstr(std::string("\n[DRY RUN] The following resources would be ") +
                          (cmd == std::string("install") ? "created" : "updated") +
                          ":\n  - api-auth-secret.yaml\n  - deployment.yaml\n  - "
                          "proxy-service.yaml\n  - regcred.yaml\n  - role.yaml\n  - "
                          "rolebinding.yaml\n  - service.yaml\n  - serviceaccount.yaml\n  - "
                          "statefulset.yaml\n\n[PROCESSED MANIFESTS WITH API CREDENTIALS]\n" +
                          std::string(61, '=') +
                          "\n\n--- api-auth-secret.yaml ---\nAPI "
                          "Authentication Secret:\n"));
    for (const char* line : {"  clientSecret: ****** (set from API)\n",
                             "Docker Registry Credentials:\n  Registry: reg.example\n  "
                             "Credentials: ****** (set from API)\n",
                             "\n[OTHER PROCESSED MANIFESTS]\n"}) {
      EXPECT_THAT(r.out, HasSubstr(line)) << line;
    }
    EXPECT_EQ(writes(), V{});
  }
  // Even the namespace, the first thing a real install creates, must be absent after both dry
  // runs.
  EXPECT_FALSE(fc_.api.get("Namespace", "", "qf"));
}

// No storage class is put in the cluster, on purpose: the fallback and the refusal tested here
// depend on its absence.
TEST_F(DeployInstall, ControllerModes) {
  auto bad = run({"deploy", "install", "--controller-mode", "bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err,
              HasSubstr("invalid controller-mode 'bogus': must be 'auto', 'statefulset', or "
                        "'deployment'"));
  // The mode is checked before any request goes out, so neither the cluster nor the service has
  // heard from the command.
  EXPECT_EQ(fc_.api.requestCount(), 0);
  EXPECT_EQ(service_.count(), 0u);

  auto dry = run({"deploy", "install", "--dry-run", "--controller-mode", "deployment"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Controller Mode: deployment\n"));
  EXPECT_THAT(dry.out,
              HasSubstr("[INFO] Skipping controller StatefulSet (controller-mode=deployment)\n"));
  EXPECT_THAT(dry.out, Not(HasSubstr("  - statefulset.yaml\n")));
  EXPECT_THAT(dry.out, HasSubstr("  - deployment.yaml\n"));

  // No storage class: a persistent controller cannot run, an ephemeral one can.
  auto sts = run({"deploy", "install", "--controller-mode", "statefulset"});
  EXPECT_EQ(sts.status, 1);
  EXPECT_THAT(sts.err,
              HasSubstr("failed to apply manifests: pre-flight validation failed: no storage "
                        "classes available - persistent volumes will not provision "
                        "(controller-mode=statefulset requires PVC support)"));
  EXPECT_EQ(writes(), (V{"POST namespaces", "POST secrets"}));  // and "controller-secrets"
  auto dep = run({"deploy", "install", "--controller-mode", "deployment"});
  ASSERT_EQ(dep.status, 0) << dep.err << dep.out;
  EXPECT_THAT(dep.out,
              HasSubstr("[WARNING] No storage classes available - using Deployment mode with "
                        "ephemeral storage\n"));
  EXPECT_TRUE(get("Deployment", "controller"));
  EXPECT_FALSE(get("StatefulSet", "controller"));
  // With no mode given, the missing storage class leads to the warning and the Deployment, so the
  // upgrade succeeds where statefulset mode was refused.
  auto autoMode = run({"deploy", "upgrade"});
  ASSERT_EQ(autoMode.status, 0) << autoMode.err << autoMode.out;
  EXPECT_THAT(autoMode.out, HasSubstr("[WARNING] No storage classes available"));
}

TEST_F(DeployInstall, ReplicaRules) {
  putStorageClass();
  writeText(cli_.home() + "/values.yaml", "replicas: 4\n");
  const std::string values = cli_.home() + "/values.yaml";
  struct Case {
    int nodes;
    V args;
    int replicas;
  };
  // Without a flag the count is 1. A positive flag is taken as it is, and 0 derives the count from
  // the nodes: on four nodes an install gives 2 and an upgrade 3, while an install on two nodes
  // gives 1. The values file wins over all of these, so its 4 stands even beside a flag of 2 or 3.
  const Case cases[] = {
      {2, {"install"}, 1},
      {2, {"install", "--controller-replicas", "0"}, 1},
      {4, {"install", "--controller-replicas", "0"}, 2},
      {4, {"install", "--controller-replicas", "0", "--values", values}, 4},
      {4, {"install", "--controller-replicas", "3"}, 3},
      {4, {"install", "--controller-replicas", "3", "--values", values}, 4},
      {4, {"upgrade"}, 1},
      {4, {"upgrade", "--controller-replicas", "0"}, 3},
      {4, {"upgrade", "--controller-replicas", "0", "--values", values}, 4},
      {4, {"upgrade", "--controller-replicas", "2", "--values", values}, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::join(tc.args, " ") + " on " + std::to_string(tc.nodes) + " nodes");
    // Puts the nodes below the wanted number and removes the rest, whatever the case before left.
    // For two nodes, n0 and n1 are put and n2 and n3 removed.
    for (int n = 0; n < 4; ++n) {
      if (n < tc.nodes) {
        fc_.api.put(node("n" + std::to_string(n)));
      } else {
        fc_.api.remove("Node", "", "n" + std::to_string(n));
      }
    }
    V args = {"deploy"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    // A dry run leaves no StatefulSet behind whose replica count could influence the next case;
    // the number is read from the printed manifest instead.
    args.insert(args.end(), {"--dry-run", "--show-manifests"});
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shownManifest(r.out, "statefulset.yaml")["spec"]["replicas"], tc.replicas);
  }
}

// A values file the command cannot apply whole stops it before anything is changed.
TEST_F(DeployInstall, ValuesFileItCannotApplyIsRefused) {
  putStorageClass();
  const std::string values = cli_.home() + "/values.yaml";
  // Each pair holds the file's text and the reason expected after the common prefix. A null text
  // stands for a file that does not exist.
  const std::pair<const char*, std::string> cases[] = {
      {"replicas: 4\nimage: x\n", "unknown key 'image' (a values file sets only: replicas)"},
      {"replicas: \"4\"\n", "replicas must be a whole number of at least 1, not \"4\""},
      {"replicas: 0\n", "replicas must be a whole number of at least 1, not 0"},
      {"- 4\n", "yaml: cannot unmarshal array into a mapping"},
      {nullptr, "open " + values + ": No such file or directory"},
  };
  for (const auto& [text, why] : cases) {
    // Clears the file of the previous case, which the null case needs to find nothing. Removing a
    // file that is not there is no error.
    std::filesystem::remove(values);
    if (text) writeText(values, text);
    for (const char* command : {"install", "upgrade", "export"}) {
      auto r = run({"deploy", command, "--values", values});
      EXPECT_EQ(r.status, 1) << command << "\n" << r.out;
      EXPECT_THAT(r.err, HasSubstr("failed to load values file: " + why)) << command << "\n"
                                                                          << r.err;
    }
  }
  // Counted directly and not through writes(), which would leave out dry runs, access reviews and
  // refused requests.
  EXPECT_EQ(fc_.api.requestCount("POST", "/"), 0);
  EXPECT_EQ(fc_.api.requestCount("PUT", "/"), 0);
}

TEST_F(DeployInstall, ExistingServiceAccount) {
  putStorageClass();
  putNamespace();
  Json data = tenantData();
  data["serviceAccount"] = "team-sa";
  service_.setDocument(tenantDocument(data));
  auto dry = run({"deploy", "install", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("✓ Using existing ServiceAccount: team-sa\n"));
  // Compared with the full list of nine files, role.yaml, rolebinding.yaml and serviceaccount.yaml
  // are gone: with an account named by the tenant, the CLI brings neither its own account nor the
  // rights for it.
  EXPECT_THAT(dry.out, HasSubstr(":\n  - api-auth-secret.yaml\n  - deployment.yaml\n  - "
                                 "proxy-service.yaml\n  - regcred.yaml\n  - service.yaml\n  - "
                                 "statefulset.yaml\n"));

  // The dry run above passed although the account does not exist. Only the real install looks for
  // it, in the checks before the manifests are applied.
  auto missing = run({"deploy", "install"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              HasSubstr("failed to apply manifests: pre-flight validation failed: "
                        "ServiceAccount 'team-sa' does not exist in namespace 'qf'. Please "
                        "create it first or remove it from pool configuration"));
  // Only the analysis's "controller-secrets"; no manifest object.
  EXPECT_EQ(writes(), V{"POST secrets"});

  // Creating the account is all the error message asked for; the same command must now succeed
  // with no other change.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ServiceAccount"},
               {"metadata", {{"name", "team-sa"}, {"namespace", "qf"}}}});
  auto r = run({"deploy", "install"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("[INFO] Verified ServiceAccount 'team-sa' exists\n"));
  EXPECT_FALSE(get("ServiceAccount", "controller-service-account"));
  EXPECT_FALSE(get("Role", "controller-deployment-manager"));
  EXPECT_EQ((*get("StatefulSet", "controller"))["spec"]["template"]["spec"]["serviceAccountName"],
            "team-sa");
}

TEST_F(DeployInstall, UnreachableServiceAPI) {
  putStorageClass();
  ASSERT_EQ(run({"deploy", "install"}).status, 0);
  auto installed = *get("Secret", "api-auth");
  // Must stay alive until the last command of the test, as it holds the address that refuses
  // connections.
  RefusingPort nowhere;
  init(nowhere.url());
  fc_.api.resetCounters();
  // An install needs the credentials from the service and so has to stop, while the upgrade
  // further down can go on with those already in the cluster.
  auto install = run({"deploy", "install"});
  EXPECT_EQ(install.status, 1);
  EXPECT_THAT(install.err, HasSubstr("failed to fetch CLI configuration: "));
  EXPECT_EQ(writes(), V{});  // "controller-secrets" came with the first install

  auto upgrade = run({"deploy", "upgrade"});
  ASSERT_EQ(upgrade.status, 0) << upgrade.err << upgrade.out;
  EXPECT_THAT(upgrade.out,
              HasSubstr("\nFetching configuration from API...\nWarning: Could not fetch CLI "
                        "configuration: "));
  EXPECT_THAT(upgrade.out, HasSubstr("\nProceeding with existing configuration...\n"));
  EXPECT_THAT(upgrade.out,
              HasSubstr("[INFO] Skipping api-auth-secret.yaml: the Secret in the cluster is "
                        "kept as it is\n"));
  auto after = *get("Secret", "api-auth");
  // An equal resource version shows that the Secret was not written at all, not even with the same
  // content.
  EXPECT_EQ(after["metadata"]["resourceVersion"], installed["metadata"]["resourceVersion"]);
  EXPECT_EQ(decoded(after, "clientSecret"), kClientSecret);
  EXPECT_TRUE(get("Secret", "pull-creds"));
  EXPECT_FALSE(get("Secret", "regcred"));
}

TEST_F(DeployInstall, FailureHalfwayNamesTheFile) {
  putStorageClass();
  // The fault would also answer the dry-run creation of the account, so the command runs with
  // validation off to fail in the apply itself.
  fc_.api.addFault({.method = "POST",
                    .path = "/api/v1/namespaces/qf/serviceaccounts",
                    .status = 500,
                    .message = "etcd unavailable"});
  auto r = run({"deploy", "install", "--validate=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Error: failed to apply manifests: failed to apply serviceaccount.yaml: "
                        "etcd unavailable\n"));
  // Stopped before any workload: nothing is left whose pods could not start.
  EXPECT_EQ(writes(), (V{"POST namespaces", "POST secrets", "POST secrets", "POST secrets"}));
}

TEST_F(DeployInstall, WaitsForTheController) {
  putStorageClass();
  // Plays the part of the cluster's own controller, which the fake lacks: it reports the pod as
  // ready while the command is waiting.
  std::thread rollout([&] {
    const std::string path = "/apis/apps/v1/namespaces/qf/statefulsets/controller";
    // Holds back until the StatefulSet has been read four times, so the command can first print
    // "0/1 ready". The 3000 rounds of 5 ms bound this at about 15 seconds, so join() returns even
    // if the install fails early.
    for (int i = 0; i < 3000 && fc_.api.requestCount("GET", path) < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto sts = fc_.api.get("StatefulSet", "qf", "controller");
    if (!sts) return;
    (*sts)["status"] = {{"observedGeneration", (*sts)["metadata"]["generation"]},
                        {"replicas", 1},
                        {"readyReplicas", 1},
                        {"updatedReplicas", 1}};
    fc_.api.put(*sts);
  });
  auto r = run({"deploy", "install", "--wait"});
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would end the whole program.
  rollout.join();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nWaiting for deployments to be ready...\nwaiting for controller: "
                      "0/1 ready\nwaiting for controller: 1/1 ready\n✓ All deployments "
                      "are ready!\n"))
      << r.out;

  // Pods that never become ready: the wait gives up at its bound.
  auto sts = *get("StatefulSet", "controller");
  // Without a status no replica counts as ready, so the wait sees 0/1 again and nothing will
  // change that before the timeout.
  sts.erase("status");
  fc_.api.put(sts);
  // Long enough for a first look at the controller on a loaded machine (sanitizers, -j).
  auto late = run({"deploy", "upgrade", "--wait", "--timeout", "1s"});
  EXPECT_EQ(late.status, 1);
  EXPECT_THAT(late.err,
              HasSubstr("controller did not become ready: timed out after 1s waiting for the "
                        "controller in namespace qf to become ready (0/1 ready)"));
}

TEST_F(DeployInstall, UninstallAfterInstallLeavesOnlyTheNamespace) {
  putStorageClass();
  putNamespace();
  // Stands for the account Kubernetes itself makes in each namespace. The CLI did not create it,
  // so the uninstall has to leave it alone.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ServiceAccount"},
               {"metadata", {{"name", "default"}, {"namespace", "qf"}}}});
  ASSERT_EQ(run({"deploy", "install"}).status, 0);
  ASSERT_TRUE(get("Secret", "pull-creds"));
  auto r = run({"deploy", "uninstall"});  // no answer: nothing happens
  EXPECT_TRUE(r.out.ends_with("Uninstall cancelled\n"));
  // Uses cli_.run directly to supply the answer, and "remove" to show that it does the same as
  // "uninstall". Everything is still installed at this point because the unanswered question above
  // cancelled.
  r = cli_.run({"deploy", "remove"}, "Y\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const char* kind : {"Secret", "StatefulSet", "Deployment", "Service", "Role", "RoleBinding",
                           "PersistentVolumeClaim"}) {
    EXPECT_TRUE(fc_.api.list(kind, "qf").empty()) << kind;
  }
  auto accounts = fc_.api.list("ServiceAccount", "qf");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["metadata"]["name"], "default");
  EXPECT_TRUE(fc_.api.get("Namespace", "", "qf"));
}

// The missing host is noticed only after the manifests are applied, so the command fails while the
// StatefulSet is already in the cluster. The last check fixes that order.
TEST_F(DeployInstall, ManualRedisWithoutHost) {
  putStorageClass();
  Json data = tenantData();
  data["redis"] = {{"mode", "manual"}, {"password", "pw"}};
  service_.setDocument(tenantDocument(data));
  auto r = run({"deploy", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("failed to setup Redis configuration: Redis host and port are required "
                        "for manual mode"));
  EXPECT_TRUE(get("StatefulSet", "controller"));
}

}  // namespace
}  // namespace quillfen::testing

// `deploy restart` with the real binary against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;

// Runs the restart command through cli_ against the fake cluster fc_ and checks the printed text,
// the exit status and the annotation left on the stored pod templates. A test either calls seed()
// first or leaves the namespace empty, then runs the command, then reads the objects back with
// restartedAt. Cluster state carries over between runs in one test, so the dry run has to come
// before the real one, and a filtered run decides what a later run can still prove. The JSON built
// here takes the pod template's metadata from the caller, because that is the part a restart
// changes.
Json workload(const std::string& kind, const std::string& name, Json templateMeta) {
  return {{"apiVersion", "apps/v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "qf"}}},
          {"spec",
           {{"replicas", 1},
            {"selector", {{"matchLabels", {{"app", name}}}}},
            {"template", {{"metadata", templateMeta}, {"spec", Json::object()}}}}}};
}

class DeployRestart : public CommandOnCluster {
 protected:
  DeployRestart() : CommandOnCluster("qf") {}
  void SetUp() override {
    CommandOnCluster::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the fixture would go on half prepared.
    if (HasFatalFailure()) return;
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  }
  void seed() {
    // The extra annotation is there to show that a restart adds to an existing map and does not
    // replace it.
    fc_.api.put(workload("StatefulSet", "controller",
                         {{"labels", {{"app", "controller"}}}, {"annotations", {{"keep", "me"}}}}));
    fc_.api.put(workload("Deployment", "alpha", Json::object()));  // no annotations yet
    fc_.api.put(workload("Deployment", "beta", {{"labels", {{"app", "beta"}}}}));
  }
  // The restart annotation of a workload's pod template, or empty.
  std::string restartedAt(const std::string& kind, const std::string& name) {
    auto o = fc_.api.get(kind, "qf", name);
    // The two defaults make a missing annotations map and a missing key look alike: both give an
    // empty string.
    const Json& a = (*o)["spec"]["template"]["metadata"].value("annotations", Json::object());
    return a.value("kubectl.kubernetes.io/restartedAt", "");
  }
};

TEST_F(DeployRestart, StampsEveryWorkload) {
  seed();
  // A dry run says what would restart and changes nothing.
  auto dry = cli_.run({"deploy", "restart", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Compared whole, so the order of the workloads and the blank lines are fixed too, and no extra
  // line can slip in.
  EXPECT_EQ(dry.out,
            "[DRY RUN] Workloads that would be restarted in namespace 'qf':\n\n"
            "Would restart StatefulSet controller... [SUCCESS]\n"
            "Would restart Deployment alpha... [SUCCESS]\n"
            "Would restart Deployment beta... [SUCCESS]\n\n"
            "[DRY RUN] Nothing was restarted.\n");
  // Naming std::pair in the first element gives the list its element type; the bare braces after
  // it could not be deduced alone.
  for (auto [kind, name] :
       {std::pair{"StatefulSet", "controller"}, {"Deployment", "alpha"}, {"Deployment", "beta"}}) {
    EXPECT_EQ(restartedAt(kind, name), "") << name;
  }

  auto r = cli_.run({"deploy", "restart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Restarting Quillfen workloads in namespace 'qf'...\n\n"
            "Restarting StatefulSet controller... [SUCCESS]\n"
            "Restarting Deployment alpha... [SUCCESS]\n"
            "Restarting Deployment beta... [SUCCESS]\n\n"
            "[SUCCESS] All workloads restart initiated successfully!\n"
            "Use 'quillfen deploy status' to monitor the restart progress.\n");
  // Whole seconds with Z or a numeric offset: 2024-05-01T10:00:00Z and 2024-05-01T10:00:00+02:00
  // match, 10:00:00.5Z does not, as regex_match needs the full string. An empty result, meaning no
  // stamp, fails as well.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  for (auto [kind, name] :
       {std::pair{"StatefulSet", "controller"}, {"Deployment", "alpha"}, {"Deployment", "beta"}}) {
    EXPECT_TRUE(std::regex_match(restartedAt(kind, name), rfc3339)) << name;
  }
  auto sts = fc_.api.get("StatefulSet", "qf", "controller");
  EXPECT_EQ((*sts)["spec"]["template"]["metadata"]["annotations"]["keep"], "me");
  // alpha started without annotations, so a size of one means the restart added its stamp and
  // nothing else.
  EXPECT_EQ(
      (*fc_.api.get("Deployment", "qf", "alpha"))["spec"]["template"]["metadata"]["annotations"]
          .size(),
      1u);
}

TEST_F(DeployRestart, FiltersAndPerWorkloadErrors) {
  seed();
  // `rollout` stands in for `restart` here, and the filter must hold in the output as well as in
  // the stored objects.
  auto r = cli_.run({"deploy", "rollout", "--deployments"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("StatefulSet")));
  // This also sets up the last check of the test: the controller is still unstamped before the
  // second run.
  EXPECT_EQ(restartedAt("StatefulSet", "controller"), "");
  EXPECT_NE(restartedAt("Deployment", "alpha"), "");

  // Refusing only alpha's PUT puts the failure in the middle, so beta's success afterwards shows
  // that the loop carries on.
  fc_.api.addFault({.method = "PUT",
                    .path = "/apis/apps/v1/namespaces/qf/deployments/alpha",
                    .status = 409,
                    .message = "Operation cannot be fulfilled on deployments.apps \"alpha\": the "
                               "object has been modified; please apply your changes to the latest "
                               "version and try again"});
  // Giving both filters selects both kinds; they do not cancel each other.
  r = cli_.run({"deploy", "restart", "--statefulsets", "--deployments"});
  // The others still restart; the one that did not fails the command.
  EXPECT_EQ(r.status, 1) << r.err;
  // Standard error holds just the target line, since per-workload failures are reported on
  // standard output.
  EXPECT_EQ(r.err, "Target: context \"fake\" (" + fc_.api.url() +
                       "), namespace \"qf\", user \"fake-user\"\n");
  EXPECT_TRUE(r.out.ends_with("\n[ERROR] 1 workload(s) could not be restarted\n")) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("Restarting StatefulSet controller... [SUCCESS]\nRestarting Deployment "
                        "alpha... [ERROR] Operation cannot be fulfilled on deployments.apps "
                        "\"alpha\": the object has been modified; please apply your changes to "
                        "the latest version and try again\nRestarting Deployment beta... "
                        "[SUCCESS]\n"));
  // Checked on the controller because alpha and beta already carry a stamp from the first run.
  EXPECT_NE(restartedAt("StatefulSet", "controller"), "");
}

TEST_F(DeployRestart, EmptyNamespaceAndRefusedList) {
  auto r = cli_.run({"deploy", "restart"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no workloads nothing stands between the header's blank line and the summary's, hence
  // three newlines in a row, and the run still succeeds.
  EXPECT_EQ(r.out,
            "Restarting Quillfen workloads in namespace 'qf'...\n\n\n[SUCCESS] All workloads "
            "restart initiated successfully!\nUse 'quillfen deploy status' to monitor the "
            "restart progress.\n");
  // This user may do everything except list StatefulSets, so the failure comes before any single
  // workload is known and is reported for the kind as a whole.
  fc_.api.addTokenUser(
      "viewer",
      {.name = "viewer", .rules = {allowAll(), deny({"list"}, {"apps"}, {"statefulsets"})}});
  cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("viewer", "viewer");
  r = cli_.run({"deploy", "restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to restart StatefulSets: failed to list StatefulSets: "
                               "statefulsets.apps is forbidden"));
}

}  // namespace
}  // namespace quillfen::testing

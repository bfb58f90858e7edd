// Every command's --json output, from runs against the fakes, checked against its published
// schema in docs/json: a renamed, dropped or retyped field fails here before a script notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using V = std::vector<std::string>;

// Sets up a configured, signed-in CLI against a fake cluster, auth server and service, so that the
// --json commands have real content to print, then passes their output to validateJson together
// with a schema name. Further tests pin values that a schema cannot judge, such as the gate's
// verdict or the absence of token text. The unconfigured state uses a bare CLI instead, and the
// last test feeds damaged documents to validateJson to show that the check can fail at all.
const char* const kAccessSignature = "SIGNATURE-not-for-output";

// A new fixture object is built and set up for each test, so a pod added by one test is not seen
// by the others.
class JsonOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone keeps printed times independent of the machine that runs the tests.
    cli_.env["TZ"] = "UTC";
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
    // This run writes the configuration that points later commands at the fakes, so it follows the
    // environment settings and precedes everything that needs a configured CLI.
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url",
                        service_.url(), "--auth-url", auth_.url(), "--client-id", "own-client"})
                  .status,
              0);
    Json claims = {{"sub", "u-1"},   {"email", "ada@example.com"}, {"name", "Ada"}, {"dct", "acme"},
                   {"scope", "a b"}, {"exp", 4070908800}};
    std::string jwt = makeJWT(claims);
    // Everything up to and including the last dot is kept and the signature replaced, so
    // "header.payload.sig" becomes "header.payload." plus the marker. A test can then search the
    // output for a known string.
    jwt = jwt.substr(0, jwt.rfind('.') + 1) + kAccessSignature;
    // The expiry lies ahead of the current time, which is why `whoami` can be expected to report
    // the token as not expired.
    storeToken(cli_, {.access = jwt, .expiresAt = utcIn(3600)});
    service_.setDocument(tenantDocument());
    fc_.api.put({{"apiVersion", "storage.k8s.io/v1"},
                 {"kind", "StorageClass"},
                 {"metadata",
                  {{"name", "local-path"},
                   {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
                 {"provisioner", "rancher.io/local-path"}});
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
    fc_.api.put({{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", "node-1"}}},
                 {"status", {{"capacity", {{"cpu", "4"}, {"pods", "110"}}}}}});
    fc_.api.put(obs::statefulset("qf", "controller", 1, 1, 1));
    // One container is ready and its sidecar is not, with 3 restarts. This pod is what makes
    // `deploy status` exit with 1 and report "restarts" as 3.
    fc_.api.put(obs::pod("qf", "controller-0", "controller", "Running",
                         {{"controller", true}, {"side", false, 3, "CrashLoopBackOff"}}));
    // The text contains ERROR so that the `logs --errors` run has a matching line to work on.
    fc_.api.appendLog("qf", "controller-0", "controller", {{obs::nowTP(), "ERROR started"}});
    // The clock is read once so that the event's two times stay exactly four minutes apart.
    auto now = obs::nowTP();
    fc_.api.put(obs::event("qf", "a", "controller-0", "Warning", "BackOff", "restarting",
                           now - std::chrono::minutes(5), now - std::chrono::minutes(1), 2));
  }

  CLI cli_;
  FakeCluster fc_;
  FakeAuthServer auth_;
  FakeServiceAPI service_;
};

TEST_F(JsonOutput, EveryCommandMatchesItsSchema) {
  struct Row {
    V args;
    const char* schema;
    int status = 0;  // a gate's verdict on the fixture's crashing sidecar
  };
  const Row rows[] = {
      {{"version", "--json"}, "version.schema.json"},
      {{"whoami", "--json"}, "whoami.schema.json"},
      {{"whoami", "--json", "--raw"}, "whoami.schema.json"},
      {{"config", "--json"}, "config.schema.json"},
      {{"api", "config", "--json"}, "api-config.schema.json"},
      {{"cluster", "info", "--json"}, "cluster-info.schema.json"},
      {{"cluster", "permissions", "--json"}, "cluster-permissions.schema.json"},
      {{"cluster", "readiness", "--json"}, "cluster-readiness.schema.json"},
      {{"events", "--json"}, "events.schema.json"},
      {{"logs", "--json"}, "logs.schema.json"},
      {{"logs", "--json", "--errors"}, "logs.schema.json"},
      {{"status", "--json"}, "status.schema.json"},
      {{"deploy", "status", "--json"}, "deploy-status.schema.json", 1},
      {{"deploy", "describe", "--json"}, "deploy-describe.schema.json"},
      // No revisions in the fixture: the empty list; the cluster suite validates real ones.
      {{"deploy", "history", "--json"}, "deploy-history.schema.json"},
  };
  for (const auto& row : rows) {
    auto r = cli_.run(row.args);
    // The trace is set after the run because it includes the output, which then accompanies any
    // failure reported below.
    SCOPED_TRACE(base::join(row.args, " ") + "\n" + r.out + r.err);
    // These checks do not stop the loop, so one bad command does not hide the results of the rows
    // after it.
    EXPECT_EQ(r.status, row.status);
    auto v = validateJson(row.schema, r.out);
    EXPECT_EQ(v.status, 0) << v.err;
  }
}

// The gate's verdict and the crashing container that makes it, as the text shows them; a
// watch refreshes the screen, so no document comes of it.
TEST_F(JsonOutput, DeployStatusTellsWhyTheGateFails) {
  // Pending, as the phase says, but failing: its init container crashes.
  fc_.api.put(
      {{"apiVersion", "v1"},
       {"kind", "Pod"},
       {"metadata", {{"name", "migrate-0"}, {"namespace", "qf"}}},
       {"status",
        {{"phase", "Pending"},
         {"initContainerStatuses",
          {{{"name", "migrate"},
            {"ready", false},
            {"restartCount", 4},
            {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", "back-off"}}}}}}}},
         {"containerStatuses",
          {{{"name", "app"},
            {"ready", false},
            {"restartCount", 0},
            {"state", {{"waiting", {{"reason", "PodInitializing"}}}}}}}}}}});
  auto r = cli_.run({"deploy", "status", "--json"});
  EXPECT_EQ(r.status, 1);
  auto doc = base::parseJSON(r.out);
  // Stops here if the output is not JSON, since the lines below dereference doc.
  ASSERT_TRUE(doc) << r.out << r.err;
  EXPECT_EQ((*doc)["healthy"], false);
  EXPECT_EQ((*doc)["stateful_sets"][0]["name"], "controller");
  // Pods are picked by position, so this also relies on controller-0 being listed before
  // migrate-0.
  const auto& pod = (*doc)["pods"][0];
  EXPECT_EQ(pod["name"], "controller-0");
  // The count comes from the sidecar that keeps restarting, and its state makes the whole pod not
  // ok although the main container is ready.
  EXPECT_EQ(pod["restarts"], 3);
  EXPECT_EQ(pod["ok"], false);
  EXPECT_EQ((*doc)["events"][0]["reason"], "BackOff");
  const auto& init = (*doc)["pods"][1];
  EXPECT_EQ(init["name"], "migrate-0");
  // The status is made from the init container's waiting reason, "Init:" plus "CrashLoopBackOff",
  // while the phase field still carries the cluster's own "Pending".
  EXPECT_EQ(init["status"], "Init:CrashLoopBackOff");
  EXPECT_EQ(init["phase"], "Pending");
  EXPECT_EQ(init["stopped_containers"][0]["name"], "migrate");
  EXPECT_EQ(validateJson("deploy-status.schema.json", r.out).status, 0);

  auto both = cli_.run({"deploy", "status", "--json", "--watch"});
  EXPECT_EQ(both.status, 1);
  // Nothing may reach standard output when the two flags are refused, so a script reading it never
  // gets a partial document.
  EXPECT_EQ(both.out, "");
  EXPECT_THAT(both.err, HasSubstr("excludes"));
}

// Written to a file rather than shown, and read by support: held to its schema all the same.
TEST_F(JsonOutput, TroubleshootReportMatchesItsSchema) {
  const std::string dir = cli_.home() + "/report";
  auto r = cli_.run({"deploy", "troubleshoot", "--output-dir", dir});
  // Status 0 in spite of the crashing sidecar: collecting a report is not a gate as `deploy
  // status` is.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report = readText(dir + "/troubleshoot-report.json");
  // Every part collected, so that each is held to its schema.
  EXPECT_THAT(report, HasSubstr("\"containerLogs\""));
  EXPECT_THAT(report, Not(HasSubstr("collectionErrors")));
  auto v = validateJson("troubleshoot-report.schema.json", report);
  EXPECT_EQ(v.status, 0) << v.err << report;
}

// The states that are not errors have documents of their own.
TEST(JsonOutputUnset, NothingConfiguredOrSignedIn) {
  // A plain CLI rather than the fixture, whose SetUp would configure it and store a token.
  CLI cli;
  for (const auto& [args, schema] :
       std::vector<std::pair<V, std::string>>{{{"config", "--json"}, "config.schema.json"},
                                              {{"whoami", "--json"}, "whoami.schema.json"}}) {
    auto r = cli.run(args);
    SCOPED_TRACE(base::join(args, " ") + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, 0);
    // The second validateJson call runs only when the check fails, because the streamed message is
    // not evaluated otherwise.
    EXPECT_EQ(validateJson(schema, r.out).status, 0) << validateJson(schema, r.out).err;
  }
  // An exact comparison, which also fixes the two-space indent and the closing newline that a
  // schema check would not notice.
  EXPECT_EQ(cli.run({"whoami", "--json"}).out, "{\n  \"authenticated\": false\n}\n");
}

TEST_F(JsonOutput, WhoamiShowsClaimsButNeverTheToken) {
  // With --raw the decoded claims are printed too, so this form of the command shows the most of
  // what the token holds.
  auto r = cli_.run({"whoami", "--json", "--raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["user"]["user_id"], "u-1");
  EXPECT_EQ((*doc)["user"]["tenant"], "acme");
  EXPECT_EQ((*doc)["claims"]["email"], "ada@example.com");
  EXPECT_EQ((*doc)["expired"], false);
  // "eyJ" starts every encoded JWT header: no part of the token itself.
  for (const char* secret : {kAccessSignature, "stored-refresh", "eyJ"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret))) << secret;
  }
}

// Replaces the first occurrence only and works on its own copy, so the caller's text stays intact
// for the next variant. If the pattern is not found the text comes back unchanged; the test below
// would then fail, because a valid document is not rejected, so an outdated pattern cannot go
// unnoticed.
std::string swapped(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A schema that let anything through would make the table above pass without checking.
TEST(JsonSchemas, RejectRenamedDroppedAndRetypedFields) {
  const std::string good =
      R"({"version":"1","commit":"c","build_date":"d","built_by":"b","compiler":"g",)"
      R"("os":"linux","arch":"amd64"})";
  // The undamaged document has to pass first, otherwise the rejections below would prove nothing
  // about the individual changes.
  EXPECT_EQ(validateJson("version.schema.json", good).status, 0)
      << validateJson("version.schema.json", good).err;
  for (const std::string& bad : {
           // In order: a renamed field, a dropped one, a string turned into a number, and text
           // that is not JSON. The third turns "os":"linux" into "os":1 and leaves the rest alone.
           swapped(good, "\"commit\"", "\"gitCommit\""),
           swapped(good, "\"commit\":\"c\",", ""),
           swapped(good, "\"os\":\"linux\"", "\"os\":1"),
           std::string("not json"),
       }) {
    auto v = validateJson("version.schema.json", bad);
    EXPECT_EQ(v.status, 1) << bad;
    // A rejection has to say something, since the other tests print err to explain a mismatch.
    EXPECT_NE(v.err, "") << bad;
  }
}

}  // namespace
}  // namespace quillfen::testing

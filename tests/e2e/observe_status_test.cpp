// `quillfen status` against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Runs `quillfen status` in its plain, verbose, JSON and watch forms against a fake API server
// holding a few objects per test. Each test puts its objects first, then runs the binary and
// compares the summary counts, the per-component lines and the closing verdict. Failures are
// covered as well: a server that answers with errors, one that is stopped, and a flag the command
// does not know.
class StatusCommand : public CommandOnCluster {};

// An empty namespace is an answer, not a failure: both forms exit with 0. In JSON the components
// are null, not an empty list, while the summary is an empty object.
TEST_F(StatusCommand, NoComponents) {
  auto r = cli_.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "❌ No Quillfen components found\n   Run 'quillfen deploy install' to deploy Quillfen\n");
  auto j = cli_.run({"status", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  auto doc = base::parseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_TRUE((*doc)["components"].is_null());
  EXPECT_EQ((*doc)["summary"], Json::object());
  EXPECT_EQ(doc->begin().key(), "timestamp");
}

TEST_F(StatusCommand, HumanVerboseAndJSON) {
  fc_.api.put(statefulset("q", "ctrl", 1, 1, 1));
  fc_.api.put(pod("q", "ctrl-0", "ctrl", "Running",
                  {{"main", true}, {"side", false, 3, "CrashLoopBackOff"}}));
  auto now = nowTP();
  // Events R0 to R4 were last seen 0, 10, 20, 30 and 40 minutes ago, the even ones as warnings, so
  // order by age and order by type differ.
  for (int i = 0; i < 5; ++i) {
    fc_.api.put(event("q", "e" + std::to_string(i), "ctrl-0", i % 2 ? "Normal" : "Warning",
                      "R" + std::to_string(i), "msg", now - 1h,
                      now - std::chrono::minutes(10 * i)));
  }
  fc_.api.put(service("q", "api", "ClusterIP"));
  fc_.api.put(endpoints("q", "api", 0, 2));
  fc_.api.put(pvc("q", "data", "Pending"));
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", meta("q", "cfg")},
               {"data", {{"a", "1"}}}});

  auto r = cli_.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The four components are the StatefulSet, Service, claim and ConfigMap; the pod is not counted.
  // The StatefulSet is healthy by its 1/1 replicas even though its pod has a crashing container,
  // and the ConfigMap is the other healthy one. The Service has no ready endpoint and the claim is
  // pending.
  EXPECT_TRUE(
      r.out.starts_with("Quillfen Status Summary\n========================\n"
                        "Total Components: 4\n✅ Healthy: 2\n❌ Unhealthy: 1\n"
                        "⏳ Pending: 1\n\n"))
      << r.out;
  EXPECT_THAT(
      r.out,
      HasSubstr("StatefulSet (1)\n---------------------\n  ✅ ctrl - 1/1 replicas ready\n\n"));
  EXPECT_THAT(r.out, HasSubstr("Service (1)\n-----------------\n  ❌ api - No ready endpoints\n\n"));
  // The rule is six dashes longer than the heading: 25 characters give 31.
  EXPECT_THAT(r.out, HasSubstr("PersistentVolumeClaim (1)\n" + std::string(31, '-') + "\n"));
  EXPECT_TRUE(
      r.out.ends_with("🚨 Quillfen has unhealthy components that need attention!\n"
                      "   Run 'quillfen logs --errors' to see recent error logs\n"
                      "   Run 'quillfen events --critical' to see critical events\n"));
  // Pods and replica details belong to the verbose form alone.
  EXPECT_THAT(r.out, Not(HasSubstr("Pods:")));
  EXPECT_THAT(r.out, Not(HasSubstr("replicas:")));

  auto v = cli_.run({"status", "-v"});
  EXPECT_THAT(v.out, HasSubstr("  ✅ ctrl - 1/1 replicas ready\n    current_replicas: 1\n"));
  // The pod line sums up its containers: one of two ready gives 1/2, and 0 + 3 restarts give 3.
  // The container's waiting reason appears under it.
  EXPECT_THAT(
      v.out,
      HasSubstr("\n    Pods:\n      ⚠️ ctrl-0 (Running) - Ready: 1/2, Restarts: 3, Age: 2h\n"
                "        Some containers not ready\n        Containers:\n"
                "          ✅ main (Ready: true, Restarts: 0)\n"
                "          ❌ side (Ready: false, Restarts: 3)\n"
                "            CrashLoopBackOff\n        Recent Events:\n"
                "          ⚠️ [R0] msg ("));
  // The leading line break and indent tie the match to an event's own line, and comparing the
  // positions shows that newer events come first.
  auto r1 = v.out.find("\n          ℹ️ [R1] msg (10m");
  auto r2 = v.out.find("\n          ⚠️ [R2] msg (20m");
  EXPECT_NE(r1, std::string::npos);
  EXPECT_NE(r2, std::string::npos);
  EXPECT_LT(r1, r2);
  // Only the three latest events are listed, so R3, 30 minutes old, is left out.
  EXPECT_THAT(v.out, Not(HasSubstr("[R3]")));

  auto j = cli_.run({"status", "--json"});
  auto doc = base::parseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["summary"], Json::parse(R"({"Healthy":2,"Pending":1,"Unhealthy":1})"));
  EXPECT_EQ((*doc)["components"][0]["kind"], "ConfigMap");
  // Index 3 is the StatefulSet, the last of the four and the one with pods.
  EXPECT_EQ((*doc)["components"][3]["pods"][0]["ready"], "1/2");
}

// An unknown state is counted and shown with its own symbol but raises no alarm: with nothing
// unhealthy, the verdict stays healthy.
TEST_F(StatusCommand, UnknownOnlyIsHealthyVerdict) {
  fc_.api.put(pvc("q", "odd", ""));
  auto r = cli_.run({"status"});
  EXPECT_TRUE(r.out.ends_with("❓ Unknown: 1\n\nPersistentVolumeClaim (1)\n" + std::string(31, '-') +
                              "\n  ❓ odd\n\n✅ Quillfen is healthy and all components are running "
                              "normally\n"))
      << r.out;
}

TEST_F(StatusCommand, WatchRefreshesAndReportsLaterErrors) {
  fc_.api.put(deployment("q", "web", 1, 1, 1));
  // The tick shortens the real wait only; the heading still reports the normal 5s interval.
  cli_.env["QUILLFEN_TEST_TICK"] = "20ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "2";
  fc_.api.addFault({.method = "GET",
                    .path = "/apis/apps/v1/namespaces/q/deployments",
                    .status = 500,
                    .times = -1});
  // A failure on the very first read ends the watch with status 1 instead of being retried on the
  // next tick.
  auto failing = cli_.run({"status", "--watch"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.err,
              HasSubstr("failed to get Quillfen health: failed to get deployment health: "));
  // The fault has to go before the second watch, which needs a working first read.
  fc_.api.clearFaults();

  auto r = cli_.run({"status", "-w"});
  EXPECT_TRUE(
      r.out.starts_with("Watching Quillfen status in namespace 'q' (press Ctrl+C to "
                        "stop)...\n\nQuillfen Status Summary\n"))
      << r.out;
  size_t refreshes = 0;
  // Counts the clear-screen sequence together with the title. The first display is printed without
  // it, so two ticks give two refreshes.
  for (size_t p = 0; (p = r.out.find("\033[2J\033[HQuillfen Status - ", p)) != std::string::npos;
       ++p)
    ++refreshes;
  EXPECT_EQ(refreshes, 2u) << r.out;
  EXPECT_THAT(r.out, HasSubstr(" (watching every 5s)\nNamespace: q\n\nQuillfen Status Summary"));
  // The tick budget ends the watch as Ctrl-C does: quietly.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusCommand, UnreachableCluster) {
  // The configuration is written while the server is still up; stopping it afterwards leaves a
  // valid address where nothing answers.
  cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
  fc_.api.stop();
  auto r = cli_.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to connect to Kubernetes cluster: "));
  // The command's own failure, no misuse of the command line: no usage beside it.
  auto nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.err;
  // Standard error must be exactly two lines: "Error: " with the message, then the message alone.
  // The second substr starts after the 7-character prefix and takes nl - 6 characters, which
  // includes the line break: with nl at 20 it covers positions 7 to 20.
  EXPECT_EQ(r.err, r.err.substr(0, nl + 1) + r.err.substr(std::string("Error: ").size(), nl - 6))
      << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  // A flag it does not know is one: the usage follows.
  auto bad = cli_.run({"status", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: unknown flag: --bogus\nUsage:\n  quillfen status"))
      << bad.err;
}

}  // namespace
}  // namespace quillfen::testing

// `quillfen deploy status` and `quillfen deploy troubleshoot` against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include "base/json.h"
#include "build_info.h"
#include "observe/deploy_status.h"
#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Checks what `deploy status` prints and what `deploy troubleshoot` writes to its output
// directory. Most tests seed the fake cluster through fc_.api, starting from healthy(), run the
// command through cli_ and compare exit status and text with what was seeded. A single status run
// exits 1 on issues, while the watch loop carries on and ends with 0. Troubleshoot tests read the
// JSON report and log files back from a TempDir; there a failed collection step keeps the exit
// status at 0 and shows up in the output and the report instead.
class DeployObserve : public CommandOnCluster {
 protected:
  // Baseline in namespace q: a ready StatefulSet with its pod, a Service with one endpoint and a
  // bound claim. Call it before any other put, since tests alter single objects by putting the
  // same kind and name again.
  void healthy() {
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "q"}}}});
    fc_.api.put(statefulset("q", "ctrl", 1, 1, 1, false));
    fc_.api.put(pod("q", "ctrl-0", "ctrl", "Running", {{"main"}}, false));
    fc_.api.put(service("q", "ctrl", "ClusterIP", false));
    fc_.api.put(endpoints("q", "ctrl", 1, 0));
    fc_.api.put(pvc("q", "data", "Bound", false));
  }
};

TEST_F(DeployObserve, StatusHealthy) {
  healthy();
  auto r = cli_.run({"deploy", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole output, so an extra section or blank line fails too. Without warnings, a
  // run that is not verbose has no Recent Events section.
  EXPECT_EQ(r.out,
            "Quillfen Deployment Status\n============================\nNamespace: q\n\n"
            "Workloads:\n  [SUCCESS] StatefulSet ctrl: 1/1 ready\n\n"
            "Pods:\n  [SUCCESS] ctrl-0: Running (1/1 containers ready)\n\n"
            "Services:\n  [SUCCESS] ctrl: ClusterIP (1 endpoints)\n\n"
            "Storage:\n  [SUCCESS] data: Bound (10Gi)\n\n"
            "Overall Status: [SUCCESS] Healthy\n\nTip: Quillfen is running successfully!\n");
}

TEST_F(DeployObserve, StatusIssuesExitOne) {
  healthy();
  // Zero ready of zero counts as an error, not as trivially complete.
  fc_.api.put(statefulset("q", "ctrl", 0, 0, 0, false));
  // A pod that ran to its end is reported as an error as well, and with no containers it shows
  // 0/0.
  fc_.api.put(pod("q", "job-1", "job", "Succeeded", {}, false));
  // No Endpoints object is put for lb, which gives a warning line rather than an error.
  fc_.api.put(service("q", "lb", "LoadBalancer", false));
  Json unsized = pvc("q", "data", "Bound", false);
  // Without a storage request the size prints as unknown, while the claim itself still counts as
  // good.
  unsized["spec"]["resources"]["requests"].erase("storage");
  fc_.api.put(unsized);
  auto now = nowTP();
  fc_.api.put(event("q", "w", "ctrl-0", "Warning", "BackOff", "restarting", now, now));
  fc_.api.put(event("q", "n", "ctrl-0", "Normal", "Pulled", "pulled", now, now));
  auto r = cli_.run({"deploy", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("  [ERROR] StatefulSet ctrl: 0/0 ready\n"));
  EXPECT_THAT(r.out, HasSubstr("  [ERROR] job-1: Succeeded (0/0 containers ready)\n"));
  EXPECT_THAT(r.out, HasSubstr("  [WARNING] lb: LoadBalancer (no endpoints available)\n"));
  EXPECT_THAT(r.out, HasSubstr("  [SUCCESS] data: Bound (unknown)\n"));
  // The match stops at the parenthesis because the event's age follows, and that varies from run
  // to run.
  EXPECT_THAT(r.out, HasSubstr("\nRecent Events:\n  [WARNING] BackOff: restarting ("));
  EXPECT_THAT(r.out, Not(HasSubstr("Pulled")));
  EXPECT_TRUE(
      r.out.ends_with("\nOverall Status: [ERROR] Issues Detected\n\nTip: Run with --verbose "
                      "for more details or check recent events above\n\n[ERROR] "
                      "Deployment has health issues\n"))
      << r.out;
  // The server must do the filtering: type%21%3DNormal is type!=Normal, percent-encoded. Selector
  // and limit have to be in the same request, or Normal events could use up the ten places and
  // crowd out the warnings.
  auto q = fc_.api.requests();
  bool sawSelector = false;
  for (const auto& req : q) {
    if (req.path == "/api/v1/namespaces/q/events" &&
        req.query.find("fieldSelector=type%21%3DNormal") != std::string::npos &&
        req.query.find("limit=10") != std::string::npos)
      sawSelector = true;
  }
  EXPECT_TRUE(sawSelector);
}

// A warning alone does not make the deployment unhealthy, so the exit status stays 0. The run goes
// through `health`, which prints the same report as `status`.
TEST_F(DeployObserve, StatusLoadBalancerWithoutEndpointsStaysHealthyAndVerbose) {
  healthy();
  fc_.api.put(service("q", "lb", "LoadBalancer", false));
  auto r = cli_.run({"deploy", "health", "-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "  [WARNING] lb: LoadBalancer (no endpoints available)\n    Port: http:8080 -> 8080\n"));
  // Verbose output keeps the events section even when there is nothing to list.
  EXPECT_THAT(r.out, HasSubstr("\nRecent Events:\n  [SUCCESS] No warning or error events\n"));
}

// healthy() is not called, so namespace q does not exist. The message goes to standard output and
// standard error stays empty, although the command exits 1.
TEST_F(DeployObserve, StatusNamespaceMissing) {
  auto r = cli_.run({"deploy", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.ends_with("[ERROR] Namespace 'q' not found - Quillfen is not deployed\n\nTip: "
                      "Run 'quillfen deploy install' to deploy Quillfen\n"))
      << r.out;
}

TEST_F(DeployObserve, StatusWatchKeepsGoingOnIssues) {
  healthy();
  // The unready pod makes each pass end in the error that gives exit 1 in a single run; the loop
  // must survive it and finish with 0.
  fc_.api.put(pod("q", "bad-0", "bad", "Pending", {{"main", false}}, false));
  cli_.env["QUILLFEN_TEST_TICK"] = "20ms";
  // Bounds a loop that otherwise runs until it is interrupted; two ticks give the two reports
  // counted below.
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "2";
  auto r = cli_.run({"deploy", "status", "--watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The escape codes clear the terminal and move the cursor to the top left before the report is
  // drawn.
  EXPECT_TRUE(
      r.out.starts_with("Watching Quillfen deployment status in namespace 'q'...\nPress "
                        "Ctrl+C to stop watching\n\n\033[2J\033[HQuillfen Deployment Status\n"))
      << r.out;
  size_t n = 0;
  // Stepping p one past each hit keeps find from returning the same place again.
  for (size_t p = 0; (p = r.out.find("[ERROR] Deployment has health issues\n\nLast updated: ",
                                     p)) != std::string::npos;
       ++p)
    ++n;
  EXPECT_EQ(n, 2u) << r.out;
}

// ---- troubleshoot ----

constexpr const char* kCanary = "canary-Zq7xK2";

// Joins the text of every regular file below dir, subdirectories included. Directory order is
// unspecified, so the result suits only substring searches. A missing dir throws, which keeps an
// absence check from passing on a report that was not written.
std::string readAll(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += readText(e.path().string());
  }
  return all;
}

TEST_F(DeployObserve, TroubleshootReportIsRedacted) {
  healthy();
  // The canary sits in a label, an annotation, data and stringData, and in the last-applied
  // annotation both plain and in base64. The "note" annotation holds a harmless value, which shows
  // that redaction picks entries instead of blanking them all.
  fc_.api.put(
      {{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata",
        {{"name", "controller-secrets"},
         {"namespace", "q"},
         {"labels", {{"app.kubernetes.io/managed-by", "quillfen-cli"}, {"auth-mode", kCanary}}},
         {"annotations",
          {{"cert-manager.io/issuer", kCanary},
           {"kubectl.kubernetes.io/last-applied-configuration",
            std::string("{\"data\":{\"token\":\"") + base64Encode(kCanary) + "\"," +
                "\"plain\":\"" + kCanary + "\"}}"},
           {"note", "visible"}}}}},
       {"type", "Opaque"},
       {"data", {{"api-token", base64Encode(kCanary)}, {"other", base64Encode(kCanary)}}},
       {"stringData", {{"x", kCanary}}}});
  // The first two lines carry the canary and must be replaced whole. The third has the word token
  // but no value after it, and must survive.
  fc_.api.appendLog("q", "ctrl-0", "main",
                    {{nowTP(), std::string("connecting with token=") + kCanary},
                     {nowTP(), std::string("authorization: Bearer ") + kCanary},
                     {nowTP(), "token refreshed"}});
  ASSERT_EQ(cli_.run({"init", "--api-url", "https://api.custom.example"}).status, 0);
  TempDir out;
  std::string dir = out.file("report");
  auto r = cli_.run({"deploy", "troubleshoot", "-o", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out, HasSubstr("Collecting container logs... [SUCCESS]\nGenerating report... [SUCCESS]\n"));
  // Searches the log files as well as the JSON report, since both receive the container's lines.
  std::string all = readAll(dir);
  EXPECT_THAT(all, Not(HasSubstr(kCanary)));
  EXPECT_THAT(all, Not(HasSubstr(base64Encode(kCanary))));

  auto doc = base::parseJSON(readText(dir + "/troubleshoot-report.json"));
  ASSERT_TRUE(doc);
  const Json& secret = (*doc)["resources"]["Secrets"][0];
  EXPECT_EQ(
      secret["labels"],
      Json::parse(R"({"app.kubernetes.io/managed-by":"quillfen-cli","auth-mode":"[REDACTED]"})"));
  EXPECT_EQ(secret["annotations"]["cert-manager.io/issuer"], "[REDACTED]");
  EXPECT_EQ(secret["annotations"]["note"], "visible");
  EXPECT_EQ(secret["dataCount"], 3);  // stringData lands in data
  EXPECT_EQ(secret["note"], "SECURITY: All secret values redacted");
  EXPECT_EQ((*doc)["containerLogs"]["ctrl-0/main"],
            "[LOG LINE REDACTED - POTENTIAL SECRET DETECTED]\n[LOG LINE REDACTED - POTENTIAL "
            "SECRET DETECTED]\ntoken refreshed\n");
  // The file's text is wrapped in a Json string so that it compares with the report's field: both
  // copies must be redacted alike.
  EXPECT_EQ(Json(readText(dir + "/logs/ctrl-0_main.log")), (*doc)["containerLogs"]["ctrl-0/main"]);
  EXPECT_EQ((*doc)["clusterInfo"]["platform"], "Unknown");
  // The configured API URL and this build's version, not the built-in ones.
  EXPECT_EQ((*doc)["config"],
            Json::parse(R"({"namespace":"q","apiUrl":"https://api.custom.example",)"
                        R"("cliVersion":")" +
                        std::string(build::kVersion) + R"(","configSource":"sanitized"})"));
  EXPECT_EQ((*doc)["systemInfo"]["cli"]["version"], build::kVersion);
  EXPECT_EQ((*doc)["deploymentStatus"]["overall"], true);
  EXPECT_TRUE((*doc)["resources"].contains("StatefulSets"));
  // The expected list is not alphabetical, so it pins the order in which the report is written. It
  // also shows that a complete run adds no "complete" or "collectionErrors" key, which the
  // unreachable run below has.
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "namespace", "config", "systemInfo",
                                            "clusterInfo", "deploymentStatus", "resources",
                                            "events", "containerLogs"}));
}

TEST_F(DeployObserve, TroubleshootCutsLongLogsAndSkipsLogsOnRequest) {
  healthy();
  std::vector<LogLine> lines;
  // Each line repeats one letter, chosen by its index, so the checks can tell which lines were
  // kept.
  for (int i = 0; i < 60; ++i) lines.push_back({nowTP(), std::string(999, 'a' + i % 26)});
  fc_.api.appendLog("q", "ctrl-0", "main", lines);  // 60 lines of 1,000 bytes
  TempDir out;
  auto r = cli_.run({"deploy", "troubleshoot", "--output-dir", out.file("r")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newest whole lines that fit, behind a line that says older ones were left out.
  std::string log = readText(out.file("r/logs/ctrl-0_main.log"));
  // Of 60 lines the last 51 stay, which makes 51,000 bytes plus 16 for the marker line. The first
  // one kept is therefore index 60 - 51 = 9, and the last is 59.
  EXPECT_EQ(log.size(), std::string("... (truncated)\n").size() + 51 * 1000u);
  EXPECT_TRUE(log.starts_with("... (truncated)\n" + std::string(999, 'a' + 9 % 26) + "\n"));
  EXPECT_TRUE(log.ends_with(std::string(999, 'a' + 59 % 26) + "\n"));

  // Clears the log request made by the first run, so the count below belongs to the second run
  // alone.
  fc_.api.resetCounters();
  auto none = cli_.run({"deploy", "troubleshoot", "--output-dir", out.file("n"),
                        "--include-logs=false", "--upload"});
  ASSERT_EQ(none.status, 0) << none.err;
  // Leaving logs out means not fetching them at all: no request, no directory, no key in the
  // report and no mention in the output.
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/q/pods/ctrl-0/log"), 0);
  EXPECT_FALSE(exists(out.file("n/logs")));
  EXPECT_FALSE(
      base::parseJSON(readText(out.file("n/troubleshoot-report.json")))->contains("containerLogs"));
  EXPECT_THAT(none.out, Not(HasSubstr("logs/ (container logs directory)")));
  EXPECT_TRUE(
      none.out.ends_with("\nUploading to support portal... [WARNING] upload functionality not "
                         "yet implemented - please manually send the report to support\n"))
      << none.out;
}

TEST_F(DeployObserve, TroubleshootUnreachableStillWritesTheReport) {
  // With the server stopped before the run, each step that asks the cluster fails, yet the command
  // still writes its report and exits 0.
  fc_.api.stop();
  TempDir out;
  auto r = cli_.run({"deploy", "troubleshoot", "-o", out.file("r")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr("Collecting cluster information... [WARNING] failed to get cluster version: "));
  // Every step that needed the cluster says it could not, and so does the report.
  EXPECT_THAT(r.out, HasSubstr("Collecting deployment status... [WARNING] failed to list "
                               "statefulsets: "));
  EXPECT_THAT(r.out, HasSubstr("Collecting Kubernetes resources... [WARNING] failed to list "
                               "StatefulSets: "));
  EXPECT_THAT(r.out, HasSubstr("Collecting Kubernetes events... [WARNING] "));
  EXPECT_THAT(r.out, HasSubstr("Collecting container logs... [WARNING] "));
  EXPECT_THAT(r.out, HasSubstr("\n[WARNING] Troubleshooting report is incomplete: 5 of 6 steps "
                               "failed (see the warnings above)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[SUCCESS] Troubleshooting report generated")));
  EXPECT_THAT(r.out, Not(HasSubstr("logs/ (container logs directory)")));
  auto doc = base::parseJSON(readText(out.file("r/troubleshoot-report.json")));
  ASSERT_TRUE(doc);
  // Failed steps leave placeholders of differing shape: null for clusterInfo and events, an empty
  // object for resources, and an overall status of false.
  EXPECT_TRUE((*doc)["clusterInfo"].is_null());
  EXPECT_TRUE((*doc)["events"].is_null());
  EXPECT_EQ((*doc)["resources"], Json::object());
  EXPECT_EQ((*doc)["deploymentStatus"]["overall"], false);
  EXPECT_EQ((*doc)["complete"], false);
  // The keys of collectionErrors are the step names as printed, in the order the steps ran. There
  // are five, matching "5 of 6" above.
  std::vector<std::string> missing;
  for (auto it = (*doc)["collectionErrors"].begin(); it != (*doc)["collectionErrors"].end(); ++it)
    missing.push_back(it.key());
  EXPECT_EQ(missing, (std::vector<std::string>{
                         "Collecting cluster information", "Collecting deployment status",
                         "Collecting Kubernetes resources", "Collecting Kubernetes events",
                         "Collecting container logs"}));
  // The logs key is absent here just as with --include-logs=false; the entry in collectionErrors
  // tells the two cases apart.
  EXPECT_FALSE(doc->contains("containerLogs"));
  EXPECT_FALSE(exists(out.file("r/logs")));
}

TEST_F(DeployObserve, TroubleshootKeepsTheNewestEvents) {
  healthy();
  auto now = nowTP();
  // Written oldest first, as a server lists them.
  for (int i = 0; i < 120; ++i) {
    // Event 0 is 120 minutes old and event 119 one minute old.
    auto at = now - std::chrono::minutes(120 - i);
    // Counting from 1000 gives all names the same width, so sorting by name also gives oldest
    // first. Taking the first 100 listed would then keep the wrong end.
    fc_.api.put(event("q", "e" + std::to_string(1000 + i), "ctrl-0", "Normal", "Pulled",
                      "event " + std::to_string(i), at, at));
  }
  TempDir out;
  auto r = cli_.run({"deploy", "troubleshoot", "-o", out.file("r"), "--include-logs=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(readText(out.file("r/troubleshoot-report.json")));
  ASSERT_TRUE(doc);
  const Json& events = (*doc)["events"];
  ASSERT_EQ(events.size(), 100u);
  // The newest 100 of 0..119 are 119 down to 20, so index 99 holds 119 - 99 = 20.
  EXPECT_EQ(events[0]["message"], "event 119");
  EXPECT_EQ(events[99]["message"], "event 20");
  EXPECT_EQ((*doc)["eventsNote"], "the newest 100 of 120 events, newest first");
}

// Does without the fixture because the cluster needs its own version string, whose "-eks-" part
// gives the platform. Init gets no --namespace, so the report shows the default, quillfen.
TEST(TroubleshootPlatform, FromVersionText) {
  FakeCluster fc(FakeKubeAPI::Options{.gitVersion = "v1.29.3-eks-adc7111"});
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  cli.env["KUBECONFIG"] = fc.kubeconfigFor("admin-token");
  TempDir out;
  ASSERT_EQ(cli.run({"deploy", "troubleshoot", "-o", out.file("r")}).status, 0);
  auto doc = base::parseJSON(readText(out.file("r/troubleshoot-report.json")));
  EXPECT_EQ((*doc)["clusterInfo"]["platform"], "Amazon EKS");
  EXPECT_EQ((*doc)["namespace"], "quillfen");
}

}  // namespace
}  // namespace quillfen::testing

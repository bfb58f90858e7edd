// One monitoring check at a time, with chosen check times, against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "observe/monitoring.h"
#include "support/memory_cluster.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Fixture for one fake cluster and one client on it. st_ lives as long as the test, so successive
// check() calls in a test see what the earlier ones reported; each test starts with a fresh state.
class MonitorCheck : public ::testing::Test {
 protected:
  void SetUp() override { client_ = fc_.client(); }
  // Runs one check at `t` and returns what it printed.
  std::string check(base::TimePoint t, const observe::MonitorOptions& o) {
    // A new reporter for each call, so the returned text holds this check's output alone while st_
    // carries the history.
    base::RecordingReporter out;
    auto r = observe::performMonitoringCheck(base::Context::background().withTimeout(20s), client_,
                                             "q", o, st_, t, out);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(r) << r.error().text();
    return out.out();
  }
  static size_t count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    // Steps over each match by its whole length, so matches don't overlap. The needle must not be
    // empty, or the position would never advance.
    for (size_t p = 0; (p = s.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
  }
  MemoryCluster fc_;
  k8s::Client client_;
  observe::MonitoringState st_;
};

TEST_F(MonitorCheck, AlertsOncePerFiveMinutes) {
  // The last number is the ready count: 0 of 3 is reported as unhealthy, while 2 of 3 in the next
  // test is only a warning.
  fc_.api.put(deployment("q", "web", 3, 3, 0));
  auto t0 = nowTP();
  observe::MonitorOptions o{.healthOnly = true};
  std::string first = check(t0, o);
  EXPECT_THAT(first, HasSubstr("🚨 ALERT: Deployment/web is unhealthy: 0/3 replicas ready\n"));
  EXPECT_THAT(
      first,
      HasSubstr("   Status: ❌ 1 unhealthy\n🔄 NEW ISSUES DETECTED:\n"
                "   • Deployment/web is unhealthy: 0/3 replicas ready\n\n💡 RECOMMENDATIONS:\n"
                "   • Run 'quillfen status --verbose' for detailed component status\n"
                "   • Run 'quillfen logs --errors --since 5m' to see recent errors\n"
                "   • Consider running 'quillfen deploy upgrade' if issues persist\n\n"));
  // The issue is already in st_ and the alert is still recent, so neither an alert nor a new issue
  // is printed.
  std::string second = check(t0 + 30s, o);
  std::string third = check(t0 + 60s, o);
  EXPECT_EQ(count(second + third, "ALERT"), 0u);
  EXPECT_EQ(count(second + third, "NEW ISSUES"), 0u);
  // The two sides of the limit: 299 seconds after the first alert it is still held back, at
  // exactly 300 it is printed again.
  EXPECT_EQ(count(check(t0 + 4min + 59s, o), "ALERT"), 0u);
  EXPECT_EQ(count(check(t0 + 5min, o), "🚨 ALERT"), 1u);
}

TEST_F(MonitorCheck, AlertsOffQuietAndChangedIssues) {
  fc_.api.put(deployment("q", "web", 3, 3, 2));
  auto t0 = nowTP();
  // Turning alerts off removes the warning line and the recommendations, but the status and the
  // list of new issues stay.
  std::string off = check(t0, {.alerts = false, .healthOnly = true});
  EXPECT_THAT(off, Not(HasSubstr("WARNING:")));
  EXPECT_THAT(off, Not(HasSubstr("RECOMMENDATIONS")));
  EXPECT_THAT(off, HasSubstr("   Status:  ⚠️ 1 warnings\n🔄 NEW ISSUES DETECTED:\n"
                             "   • Deployment/web has warnings: 2/3 replicas ready\n"));

  fc_.api.put(deployment("q", "web", 3, 3, 1));
  // Issues are compared by their full text, counts included. Going from 2/3 to 1/3 is therefore
  // one new issue and one resolved issue, not the same one continuing.
  std::string changed = check(t0 + 30s, {.healthOnly = true});
  EXPECT_THAT(changed,
              HasSubstr("🔄 NEW ISSUES DETECTED:\n   • Deployment/web has warnings: 1/3 replicas "
                        "ready\n✅ ISSUES RESOLVED:\n   • Deployment/web has warnings: 2/3 "
                        "replicas ready\n"));
  EXPECT_THAT(changed, HasSubstr("⚠️  WARNING: Deployment/web has warnings: 1/3"));

  fc_.api.put(deployment("q", "web", 3, 3, 3));
  observe::MonitorOptions quiet{.quiet = true, .healthOnly = true};
  std::string resolved = check(t0 + 60s, quiet);
  // Compared whole, not by substring: in quiet mode the change is all that may be printed, without
  // heading or status.
  EXPECT_EQ(resolved, "✅ ISSUES RESOLVED:\n   • Deployment/web has warnings: 1/3 replicas ready\n");
  EXPECT_EQ(check(t0 + 90s, quiet), "");
  std::string loud = check(t0 + 120s, {.healthOnly = true});
  EXPECT_THAT(
      loud, HasSubstr("] Checking Quillfen health...\n   Status: ✅ All 1 components healthy\n\n"));
}

TEST_F(MonitorCheck, ErrorLogsAndCriticalEvents) {
  fc_.api.put(pod("q", "api-0", "api", "Running", {{"main"}}));
  auto t0 = nowTP();
  // With a 30 second interval only the last three lines are recent, and the WARN one doesn't match
  // the level. That leaves two errors, printed newest first.
  fc_.api.appendLog("q", "api-0", "main",
                    {{t0 - 2h, "ERROR long ago"},
                     {t0 - 10s, "ERROR db down"},
                     {t0 - 5s, "WARN slow"},
                     {t0 - 1s, "ERROR db still down"}});
  fc_.api.put(event("q", "e1", "api-0", "Warning", "BackOff", "restarting", t0 - 20s, t0 - 10s));
  fc_.api.put(
      event("q", "e2", "api-0", "Normal", "BackOff", "normal type ignored", t0 - 20s, t0 - 10s));
  observe::MonitorOptions o{.interval = 30s, .logLevel = "ERROR"};
  std::string out = check(t0, o);
  EXPECT_THAT(out, HasSubstr("🔥 ERROR LOG [api-0/main]: ERROR db still down\n"
                             "🔥 ERROR LOG [api-0/main]: ERROR db down\n"));
  EXPECT_THAT(out, HasSubstr("🚨 CRITICAL EVENT: Critical event: BackOff - restarting\n"));
  // Errors in logs and events are listed as issues but don't count as components, so the status
  // still reads healthy with zero workloads.
  EXPECT_THAT(out, HasSubstr("   Status: ✅ All 0 components healthy\n🔄 NEW ISSUES DETECTED:\n"
                             "   • Found 2 error logs in the last 30s\n"
                             "   • Critical event: BackOff - restarting\n"));
  EXPECT_THAT(out, Not(HasSubstr("normal type ignored")));

  std::string lower = check(t0, {.interval = 30s, .logLevel = "warn"});
  EXPECT_THAT(lower, Not(HasSubstr("ERROR LOG")));

  // Clears the requests of the earlier checks, so the zeros below prove that a health-only check
  // doesn't fetch events or logs, rather than fetching and hiding them.
  fc_.api.resetCounters();
  check(t0, {.healthOnly = true});
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/q/events"), 0);
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/q/pods/api-0/log"), 0);
}

TEST(MonitorIssues, NewAndResolvedKeepOrder) {
  std::vector<std::string> prev = {"a", "b", "c"}, cur = {"d", "b", "e"};
  // New issues come in the order of the current list, resolved ones in that of the previous list;
  // "b" is in both and so in neither result.
  EXPECT_EQ(observe::findNewIssues(cur, prev), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(observe::findResolvedIssues(cur, prev), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace quillfen::testing

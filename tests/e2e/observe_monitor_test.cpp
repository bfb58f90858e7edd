// `quillfen monitor` against the fake API server: start-up, the loop and its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace obs;

class MonitorCommand : public CommandOnCluster {};

TEST_F(MonitorCommand, LoopsAndAlertsOnce) {
  fc_.api.put(deployment("q", "web", 3, 3, 0));
  cli_.env["QUILLFEN_TEST_TICK"] = "20ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "2";
  auto r = cli_.run({"monitor", "--health-only"});
  EXPECT_TRUE(
      r.out.starts_with("🔍 Starting Quillfen monitoring...\n   Namespace: q\n   Interval: "
                        "30s\n   Log Level: WARN\n   Press Ctrl+C to stop\n\n["))
      << r.out;
  size_t checks = 0, alerts = 0;
  for (size_t p = 0; (p = r.out.find("] Checking Quillfen health...\n", p)) != std::string::npos;
       ++p)
    ++checks;
  for (size_t p = 0; (p = r.out.find("🚨 ALERT: ", p)) != std::string::npos; ++p) ++alerts;
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(alerts, 1u);
  EXPECT_TRUE(r.out.ends_with("\n🛑 Monitoring stopped\n")) << r.out;
  EXPECT_EQ(r.status, 0);  // ended by the tick budget, as by Ctrl-C
}

// Ctrl-C cancels the run's context: the loop stops between checks, as the tick budget above
// stands in for, instead of the process dying mid-line; it is how the operator is told to stop
// the monitor, so the run ends quietly and successfully.
TEST_F(MonitorCommand, InterruptStopsTheLoop) {
  fc_.api.put(deployment("q", "web", 3, 3, 3));
  auto start = std::chrono::steady_clock::now();
  auto r = cli_.runInterrupting({"monitor", "--health-only"}, "   Status: ", 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.out.ends_with("\n🛑 Monitoring stopped\n")) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(MonitorCommand, FailedChecksArePrintedAndTheLoopGoesOn) {
  fc_.api.addFault(
      {.method = "GET", .path = "/apis/apps/v1/namespaces/q/deployments", .status = 500});
  cli_.env["QUILLFEN_TEST_TICK"] = "20ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "1";
  auto r = cli_.run({"monitor", "--quiet"});
  EXPECT_THAT(r.out,
              HasSubstr("❌ Initial monitoring check failed: health check failed: failed to get "
                        "deployment health: "));
  EXPECT_THAT(r.out, HasSubstr("❌ Monitoring check failed: health check failed: "));
}

TEST_F(MonitorCommand, IntervalMustBePositive) {
  for (const char* v : {"0s", "-5s"}) {
    auto r = cli_.run({"monitor", "--interval", v});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("the monitoring interval must be greater than zero"));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting")));
  }
}

}  // namespace
}  // namespace quillfen::testing

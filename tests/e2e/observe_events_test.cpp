// `quillfen events` against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

// Seeds events with times relative to the current clock and checks how the command groups, filters
// and prints them. Single runs cover the time window, the critical filter, the JSON form and a
// rejected --since value. Ages are matched only up to the minutes, because seconds pass between
// seeding and printing. The watch test adds a second thread that puts new events while the command
// polls, paced by the fake server's request count.
class EventsCommand : public CommandOnCluster {};

TEST_F(EventsCommand, WarningsAndNormalEvents) {
  auto now = nowTP();
  // The two times are first and last seen. The headline age comes from the last one, 5m, and the
  // note on repeats from the first, 20m.
  fc_.api.put(
      event("q", "a", "api-0", "Warning", "BackOff", "restarting", now - 20min, now - 5min, 4));
  fc_.api.put(
      event("q", "b", "api-0", "Warning", "Unhealthy", "probe failed", now - 3min, now - 3min));
  fc_.api.put(
      event("q", "c", "api-0", "Normal", "Pulled", "image pulled", now - 9min, now - 2min, 2));
  fc_.api.put(event("q", "d", "api-0", "Normal", "Started", "started", now - 2h, now - 2h));

  auto r = cli_.run({"events"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Events in namespace 'q' (last 1h0m0s)\n" + std::string(37, '=') +
                                "\n\n⚠️  WARNING EVENTS (2)\n" + std::string(19, '=') +
                                "\n• [BackOff] restarting (5m"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr(" ago)\n  (occurred 4 times, first seen 20m"));
  EXPECT_THAT(r.out, HasSubstr("• [Unhealthy] probe failed (3m"));
  // An event seen once gets no line about repeats.
  EXPECT_THAT(r.out, Not(HasSubstr("(occurred 1 times")));
  EXPECT_THAT(r.out, HasSubstr("  Source: kubelet\n\n"));
  EXPECT_THAT(r.out, HasSubstr("ℹ️  NORMAL EVENTS (1)\n" + std::string(15, '=') +
                               "\n• [Pulled] image pulled (2m"));
  EXPECT_THAT(r.out, HasSubstr(" ago)\n  (occurred 2 times)\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Started")));  // outside the window
  EXPECT_TRUE(
      r.out.ends_with("🚨 Found 2 warning events that may need attention\n"
                      "   Use --critical flag to show only critical events\n"));

  // The critical view also drops the closing hint about --critical, which would be pointless
  // there.
  auto crit = cli_.run({"events", "--critical"});
  EXPECT_THAT(crit.out, Not(HasSubstr("NORMAL EVENTS")));
  EXPECT_TRUE(crit.out.ends_with("🚨 Found 2 warning events that may need attention\n")) << crit.out;

  // Only last-seen times within 4 minutes count: b (3m) and c (2m) stay, although c was first seen
  // 9 minutes ago, while a (5m) drops out.
  auto j = cli_.run({"events", "--json", "--since", "4m"});
  auto doc = base::parseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["count"], 2);
  EXPECT_EQ((*doc)["events"][0]["reason"], "Unhealthy");
  EXPECT_EQ((*doc)["events"][0]["source"], "kubelet");
}

TEST_F(EventsCommand, OnlyNormalEvents) {
  auto now = nowTP();
  fc_.api.put(event("q", "c", "api-0", "Normal", "Pulled", "image pulled", now - 2min, now - 2min));
  auto r = cli_.run({"events"});
  EXPECT_TRUE(r.out.ends_with("\n\n✅ No critical events found in the specified time period\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("NORMAL EVENTS (1)"));
  // The event is well inside 90 minutes, so the empty result comes from the filter alone. The
  // window prints normalized, 90m as 1h30m0s.
  auto crit = cli_.run({"events", "--critical", "--since", "90m"});
  EXPECT_EQ(crit.out,
            "No events found in namespace 'q' in the last 1h30m0s\n(filtered for critical events "
            "only)\n");
}

// --since takes durations only; a point in time is refused with exit 1.
TEST_F(EventsCommand, BadSince) {
  auto r = cli_.run({"events", "--since", "2024-05-01T10:00:00Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("invalid --since format: 2024-05-01T10:00:00Z (use duration like '1h', "
                        "'30m', '10s')"));
}

TEST_F(EventsCommand, WatchPrintsNewEventsOnce) {
  auto now = nowTP();
  fc_.api.put(event("q", "old", "api-0", "Warning", "Failed", "first", now - 10min, now - 10s));
  cli_.env["QUILLFEN_TEST_TICK"] = "30ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "40";
  std::thread writer([&] {
    // Waits for the second poll, so the first listing is over before new events appear. The cap of
    // 1000 waits of 10ms, about ten seconds, keeps join from hanging if the command never polls.
    for (int i = 0; i < 1000 && fc_.api.requestCount("GET", "/api/v1/namespaces/q/events") < 2; ++i)
      std::this_thread::sleep_for(10ms);
    // Two seconds ahead makes both events later than the one already printed.
    auto t = nowTP() + 2s;
    // Both at once: a poll between them would move the mark past the second one's time.
    fc_.api.putAll({event("q", "n1", "api-0", "Warning", "BackOff", "later", t, t + 3s, 3),
                    event("q", "n2", "api-0", "Normal", "Pulled", "earlier", t, t)});
  });
  auto r = cli_.run({"events", "-w"});
  // Join before any ASSERT: a failed one returns from the test, and destroying a joinable thread
  // ends the process.
  writer.join();
  // Skips the banner, which ends at the first blank line.
  std::string body = r.out.substr(r.out.find("\n\n") + 2);
  auto lines = base::split(body, '\n');
  // The final newline leaves an empty last piece after the split.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The events stay on the server for later polls, so exactly three lines means none was printed
  // twice.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(" [❌] Failed: first (count: 1)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [🔄] BackOff: later (count: 3)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" [✅] Pulled: earlier (count: 1)")) << lines[2];
}

}  // namespace
}  // namespace quillfen::testing

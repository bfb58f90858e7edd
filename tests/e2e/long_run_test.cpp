// The loops that run for hours in the field, `monitor` and `logs --follow`, run long here with
// a short tick: under valgrind's memcheck (LeakSanitizer in a sanitizer build, where valgrind
// cannot run) no leak, and in a plain build the peak resident set of a run four times as long
// stays put. ASan's allocator keeps per-size regions and caches of its own, so its peak says
// little about what the program holds: there only the leak check runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "support/build_paths.h"
#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace obs;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

std::string valgrind() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::split(path ? path : "/usr/bin:/bin", ':')) {
    std::string candidate = dir + "/valgrind";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class LongRun : public CommandOnCluster {
 protected:
  // A run with leak detection: memcheck in a normal build, LeakSanitizer (on by default) in a
  // sanitizer build. Definite leaks and memory errors fail it.
  RunResult leakChecked(const V& args, int timeoutSeconds) {
    if (kSanitized) {
      auto r = cli_.run(args, "", timeoutSeconds);
      EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
      return r;
    }
    V vg = {"--leak-check=full", "--errors-for-leak-kinds=definite", "--error-exitcode=99", "-q",
            quillfenUnderTestBinary()};
    vg.insert(vg.end(), args.begin(), args.end());
    auto r = runProgram(valgrind(), vg, cli_.env, "", timeoutSeconds);
    EXPECT_NE(r.status, 99) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("definitely lost")));
    return r;
  }

  // Peak resident set of a plain run.
  long peakKb(const V& args) {
    auto r = runProgram(quillfenUnderTestBinary(), args, cli_.env, "", 300);
    EXPECT_NE(r.maxRssKb, 0);
    return r.maxRssKb;
  }

  void skipWithoutLeakChecker() {
    if (!kSanitized && valgrind().empty()) GTEST_SKIP() << "valgrind is not installed";
  }
};

// Growth allowance: the long run may use a quarter more, plus 4 MiB for allocator noise.
void expectBounded(long shortKb, long longKb) {
  EXPECT_LE(longKb, shortKb + shortKb / 4 + 4096) << "short run " << shortKb << " KiB";
}

TEST_F(LongRun, MonitorNeitherLeaksNorGrows) {
  skipWithoutLeakChecker();
  // Every branch of a check: unhealthy and warning components, error log lines and warning
  // events in the window.
  fc_.api.put(deployment("q", "web", 3, 3, 1));
  fc_.api.put(statefulset("q", "ctrl", 1, 1, 1));
  fc_.api.put(
      pod("q", "ctrl-0", "ctrl", "Running", {{"main"}, {"side", false, 4, "CrashLoopBackOff"}}));
  fc_.api.put(service("q", "api", "ClusterIP"));
  fc_.api.put(endpoints("q", "api", 1, 1));
  fc_.api.put(pvc("q", "data", "Pending"));
  auto now = nowTP();
  fc_.api.appendLog("q", "ctrl-0", "main",
                    {{now, "ERROR upstream refused"}, {now, "WARN slow"}, {now, "started"}});
  fc_.api.put(event("q", "e1", "ctrl-0", "Warning", "BackOff", "restarting", now - 1h, now));
  cli_.env["QUILLFEN_TEST_TICK"] = "1ms";

  // Under valgrind, which runs a check's side-by-side reads one thread at a time, fifty checks
  // show a leak per check as well as two hundred and fit the time given.
  const size_t ticks = kSanitized ? 200 : 50;
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = std::to_string(ticks);
  auto r = leakChecked({"monitor"}, 120);
  EXPECT_EQ(r.status, 0) << r.err;  // the loop ends canceled, as on Ctrl+C: quietly
  size_t checks = 0;
  for (size_t p = 0; (p = r.out.find("] Checking Quillfen health...\n", p)) != std::string::npos;
       ++p)
    ++checks;
  EXPECT_EQ(checks, ticks + 1);
  EXPECT_TRUE(r.out.ends_with("\n🛑 Monitoring stopped\n"));

  if (kSanitized) return;
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "200";
  long shortKb = peakKb({"monitor"});
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "800";
  expectBounded(shortKb, peakKb({"monitor"}));
}

TEST_F(LongRun, FollowingManyLinesNeitherLeaksNorGrows) {
  skipWithoutLeakChecker();
  fc_.api.put(pod("q", "worker-0", "worker", "Running", {{"main"}}));
  // The whole log goes through the follow stream (no tail limit), then the stream ends.
  int written = 0;
  auto grow = [&](int lines) {
    std::vector<LogLine> batch;
    auto t = base::parseRFC3339("2024-05-01T10:00:00Z").value();
    for (int i = written; i < written + lines; ++i) {
      batch.push_back({t + std::chrono::milliseconds(i),
                       (i % 10 ? "INFO request served id=" : "ERROR request failed id=") +
                           std::to_string(i) + " path=/v1/items/" + std::to_string(i * 7)});
    }
    written += lines;
    fc_.api.appendLog("q", "worker-0", "main", batch);
    fc_.api.endLog("q", "worker-0", "main");
  };
  const V follow = {"logs", "worker-0", "--follow", "--lines", "0"};

  grow(5000);
  auto r = leakChecked(follow, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5000 + 2);
  EXPECT_TRUE(r.out.ends_with("] ℹ️ INFO request served id=4999 path=/v1/items/34993\n"))
      << r.out.substr(r.out.size() - 200);

  if (kSanitized) return;
  long shortKb = peakKb(follow);
  grow(15000);
  expectBounded(shortKb, peakKb(follow));
}

}  // namespace
}  // namespace quillfen::testing

// The observing commands read a namespace in a number of requests that does not grow with its
// pods and events: one list per kind, the events grouped by object in memory.
#include <gtest/gtest.h>

#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using namespace obs;
using namespace std::chrono_literals;

// Measures how many API requests the observing commands make and requires the same number for a
// small and a large namespace. The fixture sets up one object of each kind the commands look at,
// then adds pods and events in steps. Each command is counted in full at 3 pods before the
// namespace grows to 60, because the growth is never undone.
class ObserveScale : public CommandOnCluster {
 protected:
  void SetUp() override {
    CommandOnCluster::SetUp();
    if (HasFatalFailure()) return;
    cli_.env["QUILLFEN_TEST_TICK"] = "20ms";
    // The monitor would otherwise loop until interrupted; a fixed number of ticks also makes its
    // request count repeatable.
    cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "1";
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "q"}}}});
    fc_.api.put(statefulset("q", "ctrl", 1, 1, 1));
    fc_.api.put(deployment("q", "web", 1, 1, 1));
    fc_.api.put(service("q", "ctrl", "ClusterIP"));
    fc_.api.put(endpoints("q", "ctrl", 1, 0));
    fc_.api.put(service("q", "web", "ClusterIP"));
    fc_.api.put(pvc("q", "data", "Bound"));
  }
  // Pods ctrl-0 .. ctrl-(n-1), each with a warning and a normal event.
  void growTo(int n) {
    auto t = nowTP();
    // pods_ lives on between calls, so growTo(60) after growTo(3) adds only ctrl-3 to ctrl-59,
    // ending with 60 pods and 120 events.
    for (; pods_ < n; ++pods_) {
      std::string name = "ctrl-" + std::to_string(pods_);
      fc_.api.put(pod("q", name, "ctrl", "Running", {{"main", true, 1}}));
      fc_.api.put(event("q", name + ".w", name, "Warning", "BackOff", "m", t - 1h, t - 1min));
      fc_.api.put(event("q", name + ".n", name, "Normal", "Pulled", "m", t - 1h, t - 2min));
    }
  }
  long requestsOf(const std::vector<std::string>& args) {
    fc_.api.resetCounters();
    auto r = cli_.run(args);
    // Either verdict will do, as only the number of requests matters here.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return fc_.api.requestCount();
  }
  TempDir out_;
  int pods_ = 0;
};

TEST_F(ObserveScale, RequestsDoNotGrowWithPodsOrEvents) {
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"status", "--verbose"},
      {"status", "--json"},
      {"deploy", "status", "--verbose"},
      {"deploy", "troubleshoot", "--include-logs=false", "-o", "@"},
      {"monitor", "--health-only"},
  };
  auto run = [&](std::vector<std::string> args, const std::string& tag) {
    // args is a copy, so replacing "@" with a file for this run leaves the table intact for the
    // second pass.
    for (auto& a : args) {
      if (a == "@") a = out_.file(tag);
    }
    return requestsOf(args);
  };
  std::vector<long> few, many;
  growTo(3);
  for (size_t i = 0; i < commands.size(); ++i)
    few.push_back(run(commands[i], "few" + std::to_string(i)));
  growTo(60);
  for (size_t i = 0; i < commands.size(); ++i)
    many.push_back(run(commands[i], "many" + std::to_string(i)));
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(few[i], many[i]) << base::join(commands[i], " ");
    // Two runs that never reached the server would also be equal, at zero.
    EXPECT_GT(few[i], 0) << base::join(commands[i], " ");
  }
}

}  // namespace
}  // namespace quillfen::testing

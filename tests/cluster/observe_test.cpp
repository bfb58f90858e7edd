// Events and logs as a real cluster writes them: the scheduler's events carry only the events
// API's times, a container may write a line longer than any limit, a pod may have no log yet.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

class Observer : public ClusterTest {
 protected:
  // A Deployment no node can take (FailedScheduling), a pod that waits for its Secret (no log
  // to read) and a running pod whose container writes one over-long line.
  void SetUp() override {
    ClusterTest::SetUp();
    const std::string objects = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: stuck
  labels: {app.kubernetes.io/name: quillfen}
spec:
  replicas: 1
  selector: {matchLabels: {app: stuck}}
  template:
    metadata: {labels: {app: stuck, app.kubernetes.io/name: quillfen}}
    spec:
      nodeSelector: {quillfen.test/none: "true"}
      containers: [{name: stuck, image: reg.example/stuck:1}]
---
apiVersion: v1
kind: Pod
metadata:
  name: chatty
  labels: {app.kubernetes.io/name: quillfen}
  annotations: {quillfen.test/log: "ERROR )" +
                                std::string(70000, 'x') + R"("}
spec:
  containers: [{name: chatty, image: reg.example/chatty:1}]
---
apiVersion: v1
kind: Pod
metadata:
  name: waiting
  labels: {app.kubernetes.io/name: quillfen}
spec:
  volumes: [{name: s, secret: {secretName: missing}}]
  containers: [{name: waiting, image: reg.example/waiting:1}]
)";
    ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
    auto created = kubectl({"create", "-n", ns_, "-f", "-"}, "", objects);
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_TRUE(eventually([&] {
      return kubectlValue({"get", "pod", "chatty", "-n", ns_, "-o", "jsonpath={.status.phase}"}) ==
                 "Running" &&
             kubectlValue({"get", "pod", "waiting", "-n", ns_, "-o",
                           "jsonpath={.status.containerStatuses[0].state.waiting.reason}"}) ==
                 "ContainerCreating" &&
             !kubectlNs(
                  {"get", "events", "--field-selector", "reason=FailedScheduling", "-o", "name"})
                  .out.empty();
    }));
  }

  // The JSON document a command printed on standard output.
  base::Json json(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = base::parseJSON(r.out);
    EXPECT_TRUE(doc) << "not JSON:\n" << r.out.substr(0, 2000);
    return doc ? *doc : base::Json();
  }
};

TEST_F(Observer, EventsOfTheEventsAPIAreDatedByTheirEventTime) {
  auto check = [](const base::Json& e) {
    EXPECT_NE(e["first_time"], kZeroTime) << e.dump();
    EXPECT_NE(e["last_time"], kZeroTime) << e.dump();
    EXPECT_GE(e["count"].get<int>(), 1) << e.dump();
    EXPECT_EQ(e["source"], "default-scheduler") << e.dump();
  };
  for (const char* critical : {"", "--critical"}) {
    std::vector<std::string> args = {"events", "--json"};
    if (*critical) args.push_back(critical);
    int found = 0;
    auto doc = json(args);
    for (const auto& e : doc["events"]) {
      if (e["reason"] != "FailedScheduling") continue;
      ++found;
      check(e);
    }
    EXPECT_GE(found, 1) << critical;
  }
  auto human = run({"events", "--critical"});
  EXPECT_TRUE(contains(human.out, "• [FailedScheduling] 0/2 nodes are available")) << human.out;
  EXPECT_TRUE(contains(human.out, "  Source: default-scheduler\n")) << human.out;
  // Seconds ago, not the ages since the zero time.
  EXPECT_TRUE(std::regex_search(human.out, std::regex(R"(\(\d+s ago\)\n  Source)"))) << human.out;

  // The pod's own events, as status shows them.
  int found = 0;
  auto status = json({"status", "--json", "--verbose"});
  for (const auto& c : status["components"]) {
    if (c["kind"] != "Deployment" || !c.contains("pods")) continue;
    for (const auto& p : c["pods"]) {
      for (const auto& e : p.value("events", base::Json::array())) {
        if (e["reason"] != "FailedScheduling") continue;
        ++found;
        check(e);
      }
    }
  }
  EXPECT_GE(found, 1);

  // The troubleshooting report counts it too.
  std::string dir = cli_.home() + "/report";
  ASSERT_EQ(run({"deploy", "troubleshoot", "--output-dir", dir}).status, 0);
  auto report = base::parseJSON(readText(dir + "/troubleshoot-report.json"));
  ASSERT_TRUE(report);
  found = 0;
  for (const auto& e : (*report)["events"]) {
    if (e["reason"] != "FailedScheduling") continue;
    ++found;
    EXPECT_GE(e["count"].get<int>(), 1) << e.dump();
  }
  EXPECT_GE(found, 1);
}

TEST_F(Observer, LogsAndEventsAsJSONStayJSON) {
  // The container that has no log yet is noted on standard error; the over-long line is cut and
  // marked, and its container's other lines are all there.
  auto r = run({"logs", "--json", "--lines", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Warning: failed to get logs for pod waiting container waiting: "))
      << r.err << r.out.substr(0, 1000);
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc) << "not JSON:\n" << r.out.substr(0, 2000);
  bool cut = false, ready = false;
  for (const auto& e : (*doc)["logs"]) {
    ASSERT_EQ(e["pod"], "chatty") << e.dump();
    const auto& message = e["message"].get_ref<const std::string&>();
    if (message.starts_with("ERROR xxx")) {
      cut = message.ends_with(" [line cut: longer than 65536 bytes]") && message.size() < 65600;
      EXPECT_EQ(e["level"], "ERROR");
    }
    ready = ready || message == "INFO Controller ready";
  }
  EXPECT_TRUE(cut) << r.out.substr(0, 300);
  EXPECT_TRUE(ready);

  // Nothing to show is an empty document, not a sentence.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"logs", "--json", "--keywords", "no-such-word"},
           {"logs", "chatty", "--json", "--keywords", "no-such-word"},
           {"events", "--json", "--since", "0s"}}) {
    auto empty = json(args);
    EXPECT_EQ(empty["count"], 0) << args[0];
    EXPECT_TRUE(empty[args[0] == "logs" ? "logs" : "events"].empty()) << args[0];
  }

  // A window reaching into the future is refused.
  auto logs = run({"logs", "--since", "-5m"});
  EXPECT_EQ(logs.status, 1);
  EXPECT_TRUE(contains(logs.err,
                       "invalid --since: -5m is negative (use duration like '1h' or RFC3339 "
                       "timestamp)"))
      << logs.err;
  auto events = run({"events", "--since", "-1h"});
  EXPECT_EQ(events.status, 1);
  EXPECT_TRUE(contains(events.err, "invalid --since: -1h is negative")) << events.err;
}

}  // namespace
}  // namespace quillfen::testing::cluster

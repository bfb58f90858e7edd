// Component health against the fake API server.
#include "observe/monitor.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "support/memory_cluster.h"
#include "support/observe_fixtures.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Runs the monitor against a fake cluster: a test puts objects into fc_.api, calls health() and
// looks up single components with find(). The monitor reads what the cluster holds at the time of
// the call, so put everything a verdict depends on first. Objects whose list should fail need a
// direct call to the monitor, because health() reports an error as a test failure.
class Health : public ::testing::Test {
 protected:
  MemoryCluster fc_;
  std::vector<observe::ComponentHealth> health() {
    auto client = fc_.client();
    auto r = observe::Monitor(client).getQuillfenHealth(bg(), "q");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and can't be used in
    // a function that returns one. After an error the result is an empty vector.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<observe::ComponentHealth>{};
  }
  // Returns a pointer into the vector passed in, so keep that vector in a variable for as long as
  // the pointer is used. A missing component records a failure and gives null, and a caller that
  // goes on to dereference it should assert first.
  const observe::ComponentHealth* find(const std::vector<observe::ComponentHealth>& all,
                                       const std::string& kind, const std::string& name) {
    for (const auto& c : all) {
      if (c.kind == kind && c.name == name) return &c;
    }
    ADD_FAILURE() << kind << "/" << name << " missing";
    return nullptr;
  }
};

// Numbers of any size a server may send read without undefined conversions.
TEST(ObjectReaders, NumbersOutOfRangeAreClamped) {
  // Converting a double such as 1e300 to int64_t is undefined in C++, so the reader has to clamp
  // before it converts. A fraction is cut off, 2.9 giving 2, and the string "7" is not a number
  // and reads as 0.
  Json o = Json::parse(R"({"a": 1e300, "b": -1e300, "c": 2.9, "d": 7, "e": "7"})");
  EXPECT_EQ(k8s::obj::num(o, {"a"}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(k8s::obj::num(o, {"b"}), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(k8s::obj::num(o, {"c"}), 2);
  EXPECT_EQ(k8s::obj::num(o, {"d"}), 7);
  EXPECT_EQ(k8s::obj::num(o, {"e"}), 0);
}

TEST_F(Health, DeploymentVerdicts) {
  // With no failing condition the verdict comes from ready against desired replicas: 0/0 is
  // Healthy, 0/3 Unhealthy and 2/3 Warning. A failing condition overrides the count and supplies
  // the message, as in "stuck", where 3 of 3 are ready. Progressing signals trouble when it is
  // False, ReplicaFailure when it is True.
  struct Case {
    std::string name;
    int replicas, ready;
    Json conditions;
    std::string status, message;
    int observed = -1;  // the replicas the workload reports, when not the ones it asks for
  } cases[] = {
      {"scaled-zero", 0, 0, Json::array(), "Healthy", "0/0 replicas ready"},
      {"none-ready", 3, 0, Json::array(), "Unhealthy", "0/3 replicas ready"},
      {"some-ready", 3, 2, Json::array(), "Warning", "2/3 replicas ready"},
      {"stuck", 3, 3,
       Json::array({{{"type", "Available"}, {"status", "True"}},
                    {{"type", "Progressing"},
                     {"status", "False"},
                     {"message", "ReplicaSet \"stuck-1\" has timed out progressing."}}}),
       "Unhealthy", "ReplicaSet \"stuck-1\" has timed out progressing."},
      // Pods that were never created: the desired count is the measure.
      {"refused", 1, 0, Json::array(), "Unhealthy", "0/1 replicas ready", 0},
      {"quota", 1, 0,
       Json::array({{{"type", "ReplicaFailure"},
                     {"status", "True"},
                     {"message", "pods \"quota-1\" is forbidden: exceeded quota: q"}}}),
       "Unhealthy", "pods \"quota-1\" is forbidden: exceeded quota: q", 0},
  };
  for (const auto& c : cases) {
    // A negative observed stands for "same as replicas". "refused" reports 0 while asking for 1;
    // measured by the reported count it would read 0/0 and look healthy.
    fc_.api.put(deployment("q", c.name, c.replicas, c.observed < 0 ? c.replicas : c.observed,
                           c.ready, c.conditions));
  }
  auto all = health();
  ASSERT_EQ(all.size(), 6u);
  for (const auto& c : cases) {
    auto* h = find(all, "Deployment", c.name);
    // Fatal, because h is dereferenced in the next lines.
    ASSERT_TRUE(h);
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(observe::healthText(h->status), c.status.c_str()) << c.name;
    EXPECT_EQ(h->message, c.message) << c.name;
    EXPECT_EQ(h->ns, "q");
  }
  auto* some = find(all, "Deployment", "some-ready");
  // The updated count is 3 although just 2 are ready, so the four numbers are read from separate
  // fields.
  EXPECT_EQ(some->details, (std::map<std::string, std::string>{{"available_replicas", "2"},
                                                               {"desired_replicas", "3"},
                                                               {"ready_replicas", "2"},
                                                               {"updated_replicas", "3"}}));
}

TEST_F(Health, ServiceLoadBalancerAndEndpoints) {
  fc_.api.put(service("q", "lb", "LoadBalancer"));
  fc_.api.put(service("q", "lb-ready", "LoadBalancer"));
  fc_.api.put(service("q", "empty-ep", "ClusterIP"));
  fc_.api.put(service("q", "half", "ClusterIP"));
  fc_.api.put(service("q", "no-ep", "ClusterIP"));
  // The same service as above, now with an ingress. Putting it again under its name replaces the
  // bare one.
  Json ready = service("q", "lb-ready", "LoadBalancer");
  ready["status"] = {
      {"loadBalancer",
       {{"ingress", Json::array({{{"ip", "1.2.3.4"}, {"hostname", "lb.example"}}})}}}};
  fc_.api.put(ready);
  // The last two numbers are the ready and the unready addresses, so this is 0 of 2 and "half"
  // below is 1 of 2.
  fc_.api.put(endpoints("q", "lb", 0, 2));
  fc_.api.put(endpoints("q", "empty-ep", 0, 0));
  fc_.api.put(endpoints("q", "half", 1, 1));

  auto all = health();
  auto* lb = find(all, "Service", "lb");
  // This load balancer has no ingress either, which alone would make it Pending. Having endpoints
  // with none ready is the worse finding and decides the verdict.
  EXPECT_EQ(lb->status, observe::HealthStatus::Unhealthy);
  EXPECT_EQ(lb->message, "No ready endpoints");
  EXPECT_EQ(lb->details.at("endpoints"), "0/2");
  EXPECT_EQ(lb->details.at("ports"), "8080/TCP");

  auto* lbReady = find(all, "Service", "lb-ready");
  EXPECT_EQ(lbReady->status, observe::HealthStatus::Healthy);
  EXPECT_EQ(lbReady->message, "LoadBalancer provisioned");
  // One ingress entry may carry both an address and a host name. Both are listed, joined by a
  // comma.
  EXPECT_EQ(lbReady->details.at("external_ips"), "1.2.3.4,lb.example");
  // No endpoints object was stored for this service, so the detail is left out and not shown as
  // "0/0".
  EXPECT_EQ(lbReady->details.count("endpoints"), 0u);

  auto* empty = find(all, "Service", "empty-ep");
  // An endpoints object without addresses is not a fault, unlike 0 of 2 above, where addresses
  // exist but none is ready.
  EXPECT_EQ(empty->status, observe::HealthStatus::Healthy);
  EXPECT_EQ(empty->details.at("endpoints"), "0/0");

  auto* half = find(all, "Service", "half");
  EXPECT_EQ(half->status, observe::HealthStatus::Warning);
  EXPECT_EQ(half->message, "1/2 endpoints ready");

  // A ClusterIP service without an endpoints object also counts as healthy.
  EXPECT_EQ(find(all, "Service", "no-ep")->status, observe::HealthStatus::Healthy);
}

// With no endpoints object to judge by, the missing ingress decides the verdict. Compare "lb" in
// the test above, where unready endpoints take precedence.
TEST_F(Health, LoadBalancerWithoutIngressIsPending) {
  fc_.api.put(service("q", "lb", "LoadBalancer"));
  auto all = health();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, observe::HealthStatus::Pending);
  EXPECT_EQ(all[0].message, "LoadBalancer pending");
}

TEST_F(Health, ClaimsConfigMapsAndSecrets) {
  fc_.api.put(pvc("q", "bound", "Bound"));
  fc_.api.put(pvc("q", "lost", "Lost"));
  fc_.api.put(pvc("q", "waiting", "Pending"));
  // An empty phase is reported as Unknown with an empty message, and is not mistaken for Pending.
  fc_.api.put(pvc("q", "blank", ""));
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", meta("q", "settings")},
               {"data", {{"a", "1"}, {"b", "2"}}},
               {"binaryData", {{"c", "AA=="}}}});
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata", meta("q", "creds")},
               {"type", "Opaque"},
               {"data", {{"k", "dg=="}}}});
  // The false argument leaves off the label, and the secret must not show up in the result.
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata", meta("q", "unlabelled", false)},
               {"data", {{"k", "dg=="}}}});
  auto all = health();
  // Four claims, one config map and the labelled secret.
  ASSERT_EQ(all.size(), 6u);
  auto* bound = find(all, "PersistentVolumeClaim", "bound");
  EXPECT_EQ(bound->status, observe::HealthStatus::Healthy);
  EXPECT_EQ(bound->details, (std::map<std::string, std::string>{{"capacity", "10Gi"},
                                                                {"phase", "Bound"},
                                                                {"storage_class", "standard"},
                                                                {"volume", "pv-bound"}}));
  EXPECT_EQ(find(all, "PersistentVolumeClaim", "lost")->status, observe::HealthStatus::Unhealthy);
  EXPECT_EQ(find(all, "PersistentVolumeClaim", "lost")->message, "Volume lost");
  EXPECT_EQ(find(all, "PersistentVolumeClaim", "waiting")->status, observe::HealthStatus::Pending);
  auto* blank = find(all, "PersistentVolumeClaim", "blank");
  EXPECT_EQ(blank->status, observe::HealthStatus::Unknown);
  EXPECT_EQ(blank->message, "");
  // Only the entries under data are counted: a and b make 2, and c under binaryData is left out.
  EXPECT_EQ(find(all, "ConfigMap", "settings")->message, "2 configuration keys");
  auto* creds = find(all, "Secret", "creds");
  EXPECT_EQ(creds->message, "1 secret keys");
  EXPECT_EQ(creds->details.at("type"), "Opaque");
}

TEST_F(Health, PodsContainersAndNewestTenEvents) {
  fc_.api.put(statefulset("q", "ctrl", 1, 1, 0));
  // The fields are name, readiness, restart count and the reason a container is waiting.
  fc_.api.put(pod("q", "ctrl-0", "ctrl", "Running",
                  {{"main", true, 0}, {"sidecar", false, 4, "CrashLoopBackOff"}}));
  fc_.api.put(pod("q", "other-0", "other", "Running", {{"main", true}}));  // another selector
  auto base = nowTP() - 1h;
  for (int i = 0; i < 12; ++i) {
    // Stored out of time order, so the order has to come from sorting.
    int minute = (i * 7) % 12;
    fc_.api.put(event("q", "ev" + std::to_string(i), "ctrl-0", "Warning",
                      "R" + std::to_string(minute), "m", base,
                      base + std::chrono::minutes(minute)));
  }
  // Recent enough to rank among the newest ten, but it belongs to another pod and must not be
  // listed under ctrl-0.
  fc_.api.put(event("q", "elsewhere", "other-0", "Warning", "X", "m", base, base + 30min));

  auto all = health();
  // The stateful set is the only component. Pods appear beneath the workload that selects them,
  // and other-0 matches none.
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].pods.size(), 1u);
  const auto& p = all[0].pods[0];
  EXPECT_EQ(p.name, "ctrl-0");
  // One of two containers is ready, so the pod gets a Warning even though the sidecar itself is
  // Unhealthy.
  EXPECT_EQ(p.status, observe::HealthStatus::Warning);
  EXPECT_EQ(p.ready, "1/2");
  EXPECT_EQ(p.message, "Some containers not ready");
  // The sum over the containers, 0 + 4.
  EXPECT_EQ(p.restarts, 4);
  EXPECT_EQ(p.age, "2h");
  EXPECT_EQ(p.node, "node-1");
  ASSERT_EQ(p.containers.size(), 2u);
  EXPECT_EQ(p.containers[0].state, "Running");
  EXPECT_EQ(p.containers[1].status, observe::HealthStatus::Unhealthy);
  EXPECT_EQ(p.containers[1].state, "Waiting");
  EXPECT_EQ(p.containers[1].message, "CrashLoopBackOff");
  EXPECT_EQ(p.containers[1].lastState, "Error");
  ASSERT_EQ(p.events.size(), 10u);
  // Twelve events cut to ten, newest first, run from R11 down to R2. R1 and R0 are the ones
  // dropped.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.events[i].reason, "R" + std::to_string(11 - i));

  Json j = observe::toJson(all[0]);
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison fixes the order of the members in the output
  // as well as their names.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "namespace", "status", "message",
                                            "last_updated", "details", "pods"}));
  EXPECT_EQ(j["pods"][0]["containers"][1]["last_state"], "Error");
  EXPECT_EQ(j["pods"][0]["events"][0]["source"], "kubelet");
}

// What keeps a pod from running, as kubectl's STATUS column names it; a Pending pod with such
// a failure is unhealthy, with its init containers that have not completed shown first.
TEST(PodTrouble, InitFailuresFirstThenContainers) {
  // Builds the status of a container that is not ready and waits for the given reason.
  auto waiting = [](const std::string& name, const std::string& reason, int restarts = 0) {
    return Json{{"name", name},
                {"ready", false},
                {"restartCount", restarts},
                {"state", {{"waiting", {{"reason", reason}}}}}};
  };
  auto completed = Json{{"name", "setup"},
                        {"ready", true},
                        {"restartCount", 0},
                        {"state", {{"terminated", {{"exitCode", 0}, {"reason", "Completed"}}}}}};
  // An init container that has started and keeps running. It is ready and not terminated, yet must
  // not be taken for one that blocks the pod.
  auto sidecar = Json{{"name", "proxy"},
                      {"ready", true},
                      {"restartCount", 0},
                      {"state", {{"running", Json::object()}}}};
  // trouble is the expected reason, or empty where the pod is merely starting. PodInitializing and
  // ContainerCreating are ordinary waiting reasons and leave the pod Pending. CrashLoopBackOff and
  // ImagePullBackOff make it Unhealthy, with "Init:" put in front when an init container is the
  // cause.
  struct Case {
    std::string name;
    Json inits, containers;
    std::string trouble, status;
  } cases[] = {
      {"init-crash", Json::array({completed, waiting("migrate", "CrashLoopBackOff", 3)}),
       Json::array({waiting("app", "PodInitializing")}), "Init:CrashLoopBackOff", "Unhealthy"},
      {"initialising", Json::array({waiting("migrate", "PodInitializing")}),
       Json::array({waiting("app", "PodInitializing")}), "", "Pending"},
      {"pull", Json::array({completed, sidecar}), Json::array({waiting("app", "ImagePullBackOff")}),
       "ImagePullBackOff", "Unhealthy"},
      {"creating", Json::array(), Json::array({waiting("app", "ContainerCreating")}), "",
       "Pending"},
  };
  for (const auto& c : cases) {
    Json pod = {{"metadata", {{"name", c.name}}},
                {"status",
                 {{"phase", "Pending"},
                  {"initContainerStatuses", c.inits},
                  {"containerStatuses", c.containers}}}};
    EXPECT_EQ(observe::podTrouble(pod), c.trouble) << c.name;
    auto h = observe::podHealthOf(pod, base::now());
    EXPECT_STREQ(observe::healthText(h.status), c.status.c_str()) << c.name;
    // Without trouble the message falls back to a fixed text for the phase.
    EXPECT_EQ(h.message, c.trouble.empty() ? "Pod pending" : c.trouble) << c.name;
    if (c.name == "init-crash") {
      // migrate and app. The completed setup container is left out, which makes migrate the first
      // entry.
      ASSERT_EQ(h.containers.size(), 2u);
      EXPECT_EQ(h.containers[0].name, "migrate");
      EXPECT_EQ(h.containers[0].message, "CrashLoopBackOff");
      // Restarts of the init container count towards the pod's total, but readiness covers just
      // the ordinary containers: 0 of 1, although setup is ready.
      EXPECT_EQ(h.restarts, 3);
      EXPECT_EQ(h.ready, "0/1");
    }
    if (c.name == "pull") {
      EXPECT_EQ(h.containers.size(), 1u);  // completed and started inits are not shown
    }
  }
}

// The objects are stored in an order that differs from the expected one, with b-svc ahead of
// a-svc, so the result can't be right by order of insertion. Kinds sort by their names, and
// objects of one kind by theirs.
TEST_F(Health, SortedByKindThenName) {
  fc_.api.put(statefulset("q", "a-set", 1, 1, 1));
  fc_.api.put(service("q", "b-svc", "ClusterIP"));
  fc_.api.put(service("q", "a-svc", "ClusterIP"));
  fc_.api.put(deployment("q", "z-dep", 1, 1, 1));
  fc_.api.put(pvc("q", "data", "Bound"));
  fc_.api.put({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", meta("q", "zz")}});
  fc_.api.put({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", meta("q", "s")}});
  std::vector<std::string> order;
  for (const auto& c : health()) order.push_back(c.kind + "/" + c.name);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "ConfigMap/zz", "Deployment/z-dep", "PersistentVolumeClaim/data", "Secret/s",
                       "Service/a-svc", "Service/b-svc", "StatefulSet/a-set"}));
}

TEST_F(Health, FailedListFailsTheWholeCall) {
  fc_.api.put(deployment("q", "d", 1, 1, 1));
  // Fails the list of services and no other request. The deployment stays readable, yet the call
  // must return an error and not a partial picture that could pass for complete.
  fc_.api.addFault({.method = "GET", .path = "/api/v1/namespaces/q/services", .status = 500});
  // Calls the monitor directly because health() would record the expected error as a test failure.
  auto client = fc_.client();
  auto r = observe::Monitor(client).getQuillfenHealth(bg(), "q");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to get service health: ")) << r.error().text();
}

TEST_F(Health, EmptyNamespace) {
  // health() also checks that the call succeeded, so an empty result here can't hide an error.
  EXPECT_TRUE(health().empty());
}

TEST(HealthJSON, EventTimesAndOmittedMembers) {
  observe::Event e{.type = "Normal", .reason = "Pulled", .message = "a<b", .count = 2};
  e.lastTime = base::parseRFC3339("2024-05-01T10:00:00.5Z").value();
  EXPECT_EQ(base::toJsonCompact(observe::toJson(e)),
            R"({"type":"Normal","reason":"Pulled","message":"a\u003cb","count":2,)"
            R"("first_time":"0001-01-01T00:00:00Z","last_time":"2024-05-01T10:00:00.5Z"})");
  // Zero restarts are still written, whereas the message and last state, which were not set, are
  // omitted.
  observe::ContainerHealth c{
      .name = "x", .status = observe::HealthStatus::Healthy, .ready = true, .state = "Running"};
  EXPECT_EQ(base::toJsonCompact(observe::toJson(c)),
            R"({"name":"x","status":"Healthy","ready":true,"restart_count":0,"state":"Running"})");
}

// Events written through the events API (eventTime, series, reportingComponent) read as the
// older form's times, count and source; the older form's own fields come first.
TEST(EventFromObject, EventsAPIFormStandsInForTheOlderFields) {
  // Carries both forms with different values, so the result shows which one wins: count 3, the
  // 09:00 and 09:30 times and kubelet, not the 08:00 eventTime or "other".
  const Json older = {{"count", 3},
                      {"firstTimestamp", "2024-05-01T09:00:00Z"},
                      {"lastTimestamp", "2024-05-01T09:30:00Z"},
                      {"eventTime", "2024-05-01T08:00:00.000001Z"},
                      {"source", {{"component", "kubelet"}}},
                      {"reportingComponent", "other"}};
  // Null timestamps and an empty source object count as absent. A single occurrence then has
  // eventTime as both its first and its last time, and a count of 1.
  const Json once = {{"eventTime", "2024-05-01T10:00:00.123456Z"},
                     {"firstTimestamp", nullptr},
                     {"lastTimestamp", nullptr},
                     {"source", Json::object()},
                     {"reportingComponent", "default-scheduler"}};
  Json series = once;
  // A series supplies the count and the last time. The first time is still eventTime.
  series["series"] = {{"count", 7}, {"lastObservedTime", "2024-05-01T10:05:00.5Z"}};
  struct Case {
    Json object;
    int count;
    const char *first, *last, *source;
  } cases[] = {
      {older, 3, "2024-05-01T09:00:00Z", "2024-05-01T09:30:00Z", "kubelet"},
      {once, 1, "2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456Z", "default-scheduler"},
      {series, 7, "2024-05-01T10:00:00.123456Z", "2024-05-01T10:05:00.5Z", "default-scheduler"},
      {Json::object(), 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    // Checked through the JSON form, so the times can be compared as text, including their
    // fractions.
    Json j = observe::toJson(observe::eventFromObject(c.object));
    EXPECT_EQ(j["count"], c.count) << c.object.dump();
    EXPECT_EQ(j["first_time"], c.first) << c.object.dump();
    EXPECT_EQ(j["last_time"], c.last) << c.object.dump();
    // A source missing from the JSON counts as empty, which is what the empty object expects.
    EXPECT_EQ(j.value("source", ""), c.source) << c.object.dump();
  }
}

}  // namespace
}  // namespace quillfen::testing

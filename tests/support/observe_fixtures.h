/*
 * Builds Kubernetes objects as JSON from the few values a test varies, with fixed values for the
 * rest. The builders share no state, and those for objects other than events take their metadata
 * from meta, whose "app" label is what the workload selectors match. Relative times are counted
 * back from the current clock, so ages stay the same whenever the tests run. Arguments are not
 * checked against each other, which lets a test describe a half-finished rollout or a failing pod.
 */
#pragma once
// Builders for the labelled objects the observability commands read: workloads with status,
// pods with container statuses, services with endpoints, claims and events.
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace quillfen::testing::obs {

using base::Json;

// The explicit cast is needed where the clock ticks finer than base::Duration, since chrono does
// not convert implicitly when precision would be lost.
inline base::TimePoint nowTP() {
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}
inline std::string ts(base::TimePoint t) {
  return base::formatRFC3339Seconds(t);
}
// Reads the clock on each call, so two calls with the same duration can give different times.
inline std::string ago(base::Duration d) {
  return ts(nowTP() - d);
}

// Without labelled there is no "labels" key at all, rather than an empty one, so a label selector
// passes the object over.
inline Json meta(const std::string& ns, const std::string& name, bool labelled = true) {
  Json m = {{"name", name}, {"namespace", ns}};
  if (labelled) m["labels"] = {{"app.kubernetes.io/name", "quillfen"}, {"app", name}};
  return m;
}

// The status repeats its arguments: ready also fills availableReplicas, and replicas also fills
// updatedReplicas. With spec 3, replicas 3 and ready 1, all three pods are up to date but one is
// ready and available.
inline Json deployment(const std::string& ns, const std::string& name, int spec, int replicas,
                       int ready, Json conditions = Json::array()) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", meta(ns, name)},
          {"spec", {{"replicas", spec}, {"selector", {{"matchLabels", {{"app", name}}}}}}},
          {"status",
           {{"replicas", replicas},
            {"readyReplicas", ready},
            {"availableReplicas", ready},
            {"updatedReplicas", replicas},
            {"conditions", conditions}}}};
}

// Passing false for labelled drops the labels of the object itself; its selector still names the
// app.
inline Json statefulset(const std::string& ns, const std::string& name, int spec, int replicas,
                        int ready, bool labelled = true) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "StatefulSet"},
          {"metadata", meta(ns, name, labelled)},
          {"spec", {{"replicas", spec}, {"selector", {{"matchLabels", {{"app", name}}}}}}},
          {"status",
           {{"replicas", replicas},
            {"readyReplicas", ready},
            {"currentReplicas", replicas},
            {"updatedReplicas", replicas}}}};
}

struct ContainerSpec {
  std::string name;
  bool ready = true;
  int restarts = 0;
  // Used only when ready is false.
  std::string waiting;  // reason of a waiting state
};

// Makes one spec entry and one status entry for each container, in the same order and under the
// same name. The phase is taken as given and not derived from the containers.
inline Json pod(const std::string& ns, const std::string& name, const std::string& app,
                const std::string& phase, const std::vector<ContainerSpec>& containers,
                bool labelled = true) {
  Json specs = Json::array(), statuses = Json::array();
  for (const auto& c : containers) {
    specs.push_back({{"name", c.name}, {"image", "img"}});
    Json st = {{"name", c.name}, {"ready", c.ready}, {"restartCount", c.restarts}};
    // A ready container is running. One that is not ready but has a reason, such as
    // CrashLoopBackOff, is waiting after an earlier exit with code 1. One with neither gets no
    // "state" key.
    if (c.ready) {
      st["state"] = {{"running", {{"startedAt", ago(std::chrono::hours(1))}}}};
    } else if (!c.waiting.empty()) {
      st["state"] = {{"waiting", {{"reason", c.waiting}, {"message", "back-off restarting"}}}};
      st["lastState"] = {{"terminated", {{"reason", "Error"}, {"exitCode", 1}}}};
    }
    statuses.push_back(st);
  }
  Json m = meta(ns, name, labelled);
  // meta used the pod's own name as "app"; a workload's selector needs the workload's name, as
  // with pod "web-0" of app "web".
  if (labelled) m["labels"]["app"] = app;
  // An hour before the start time given to ready containers, so a pod's age and its containers'
  // running time differ.
  m["creationTimestamp"] = ago(std::chrono::hours(2));
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", m},
          {"spec", {{"containers", specs}, {"nodeName", "node-1"}}},
          {"status",
           {{"phase", phase},
            {"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})},
            {"containerStatuses", statuses}}}};
}

inline Json service(const std::string& ns, const std::string& name, const std::string& type,
                    bool labelled = true) {
  return {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", meta(ns, name, labelled)},
      {"spec",
       {{"type", type},
        {"clusterIP", "10.0.0.10"},
        {"ports",
         Json::array(
             {{{"name", "http"}, {"port", 8080}, {"protocol", "TCP"}, {"targetPort", 8080}}})}}}};
}

inline Json endpoints(const std::string& ns, const std::string& name, int ready, int notReady) {
  Json addrs = Json::array(), nr = Json::array();
  for (int i = 0; i < ready; ++i) addrs.push_back({{"ip", "10.1.0." + std::to_string(i + 1)}});
  for (int i = 0; i < notReady; ++i) nr.push_back({{"ip", "10.2.0." + std::to_string(i + 1)}});
  Json subset = Json::object();
  if (ready) subset["addresses"] = addrs;
  if (notReady) subset["notReadyAddresses"] = nr;
  Json e = {{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", meta(ns, name, false)}};
  if (ready || notReady) e["subsets"] = Json::array({subset});
  return e;
}

// An empty phase leaves the status an empty object. "Bound" adds a volume named after the claim
// and a capacity equal to the request; another phase, such as "Pending", sets the phase alone.
inline Json pvc(const std::string& ns, const std::string& name, const std::string& phase,
                bool labelled = true) {
  Json p = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolumeClaim"},
      {"metadata", meta(ns, name, labelled)},
      {"spec",
       {{"storageClassName", "standard"}, {"resources", {{"requests", {{"storage", "10Gi"}}}}}}},
      {"status", Json::object()}};
  if (!phase.empty()) p["status"]["phase"] = phase;
  if (phase == "Bound") {
    p["spec"]["volumeName"] = "pv-" + name;
    p["status"]["capacity"] = {{"storage", "10Gi"}};
  }
  return p;
}

// The event concerns a pod in its own namespace. The count and the two times are independent, so a
// repeated event needs all three set to match.
inline Json event(const std::string& ns, const std::string& name, const std::string& object,
                  const std::string& type, const std::string& reason, const std::string& message,
                  base::TimePoint first, base::TimePoint last, int count = 1) {
  return {{"apiVersion", "v1"},
          {"kind", "Event"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"involvedObject", {{"kind", "Pod"}, {"name", object}, {"namespace", ns}}},
          {"type", type},
          {"reason", reason},
          {"message", message},
          {"count", count},
          {"firstTimestamp", ts(first)},
          {"lastTimestamp", ts(last)},
          {"source", {{"component", "kubelet"}}}};
}

}  // namespace quillfen::testing::obs

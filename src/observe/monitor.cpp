#include "observe/monitor.h"

#include "base/clock.h"
#include "base/parallel.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quillfen::observe {

namespace gvr = k8s::gvr;
namespace obj = k8s::obj;
using k8s::Client;
using k8s::GroupVersionResource;

using base::fail;
using base::Json;
using base::Result;

namespace {

using base::now;

std::string fmtd(int64_t v) {
  return std::to_string(v);
}

void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The three-way replica verdict shared by both workload kinds.
void replicaVerdict(ComponentHealth& h, int64_t ready, int64_t replicas) {
  if (ready == replicas) {
    h.Status = kHealthy;
    h.Message = fmtd(ready) + "/" + fmtd(replicas) + " replicas ready";
  } else if (ready <= 0) {
    h.Status = kUnhealthy;
    h.Message = "0/" + fmtd(replicas) + " replicas ready";
  } else {
    h.Status = kWarning;
    h.Message = fmtd(ready) + "/" + fmtd(replicas) + " replicas ready";
  }
}

ComponentHealth baseRecord(const Json& o, const char* kind) {
  ComponentHealth h;
  h.Name = obj::str(o, {"metadata", "name"});
  h.Kind = kind;
  h.ns = obj::str(o, {"metadata", "namespace"});
  h.LastUpdated = base::now();
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One object's health, without asking the server for more

ComponentHealth deploymentHealthOf(const Json& d) {
  ComponentHealth h = baseRecord(d, "Deployment");
  replicaVerdict(h, obj::num(d, {"status", "readyReplicas"}), obj::num(d, {"status", "replicas"}));
  const Json& conds = obj::at(d, {"status", "conditions"});
  if (conds.is_array()) {
    for (const auto& c : conds) {
      if (obj::str(c, {"type"}) == "Progressing" && obj::str(c, {"status"}) == "False") {
        h.Status = kUnhealthy;
        h.Message = obj::str(c, {"message"});
      }
    }
  }
  h.Details = {{"desired_replicas", fmtd(obj::num(d, {"spec", "replicas"}))},
               {"ready_replicas", fmtd(obj::num(d, {"status", "readyReplicas"}))},
               {"available_replicas", fmtd(obj::num(d, {"status", "availableReplicas"}))},
               {"updated_replicas", fmtd(obj::num(d, {"status", "updatedReplicas"}))}};
  return h;
}

ComponentHealth statefulSetHealthOf(const Json& s) {
  ComponentHealth h = baseRecord(s, "StatefulSet");
  replicaVerdict(h, obj::num(s, {"status", "readyReplicas"}), obj::num(s, {"status", "replicas"}));
  h.Details = {{"desired_replicas", fmtd(obj::num(s, {"spec", "replicas"}))},
               {"ready_replicas", fmtd(obj::num(s, {"status", "readyReplicas"}))},
               {"current_replicas", fmtd(obj::num(s, {"status", "currentReplicas"}))},
               {"updated_replicas", fmtd(obj::num(s, {"status", "updatedReplicas"}))}};
  return h;
}

ComponentHealth serviceHealthOf(const Json& s, const Json* endpoints) {
  ComponentHealth h = baseRecord(s, "Service");
  h.Status = kHealthy;
  std::string type = obj::str(s, {"spec", "type"});
  h.Details["type"] = type;
  h.Details["cluster_ip"] = obj::str(s, {"spec", "clusterIP"});
  const Json& ports = obj::at(s, {"spec", "ports"});
  if (ports.is_array() && !ports.empty()) {
    std::vector<std::string> texts;
    for (const auto& p : ports) {
      texts.push_back(fmtd(obj::num(p, {"port"})) + "/" + obj::str(p, {"protocol"}));
    }
    h.Details["ports"] = base::join(texts, ",");
  }
  if (type == "LoadBalancer") {
    const Json& ingress = obj::at(s, {"status", "loadBalancer", "ingress"});
    if (ingress.is_array() && !ingress.empty()) {
      std::vector<std::string> ips;
      for (const auto& in : ingress) {
        if (auto ip = obj::str(in, {"ip"}); !ip.empty()) ips.push_back(ip);
        if (auto host = obj::str(in, {"hostname"}); !host.empty()) ips.push_back(host);
      }
      h.Details["external_ips"] = base::join(ips, ",");
      h.Message = "LoadBalancer provisioned";
    } else {
      h.Status = kPending;
      h.Message = "LoadBalancer pending";
    }
  }
  if (endpoints) {
    int64_t ready = 0, total = 0;
    const Json& subsets = obj::at(*endpoints, {"subsets"});
    if (subsets.is_array()) {
      for (const auto& sub : subsets) {
        const Json& a = obj::at(sub, {"addresses"});
        const Json& n = obj::at(sub, {"notReadyAddresses"});
        int64_t na = a.is_array() ? static_cast<int64_t>(a.size()) : 0;
        int64_t nn = n.is_array() ? static_cast<int64_t>(n.size()) : 0;
        ready += na;
        total += na + nn;
      }
    }
    h.Details["endpoints"] = fmtd(ready) + "/" + fmtd(total);
    if (ready == 0 && total > 0) {
      h.Status = kUnhealthy;
      h.Message = "No ready endpoints";
    } else if (ready < total) {
      h.Status = kWarning;
      h.Message = fmtd(ready) + "/" + fmtd(total) + " endpoints ready";
    }
  }
  return h;
}

ComponentHealth configMapHealthOf(const Json& cm) {
  ComponentHealth h = baseRecord(cm, "ConfigMap");
  const Json& data = obj::at(cm, {"data"});
  size_t n = data.is_object() ? data.size() : 0;
  h.Status = kHealthy;
  h.Details["keys"] = std::to_string(n);
  h.Message = std::to_string(n) + " configuration keys";
  return h;
}

ComponentHealth secretHealthOf(const Json& s) {
  ComponentHealth h = baseRecord(s, "Secret");
  const Json& data = obj::at(s, {"data"});
  size_t n = data.is_object() ? data.size() : 0;
  h.Status = kHealthy;
  h.Details["type"] = obj::str(s, {"type"});
  h.Details["keys"] = std::to_string(n);
  h.Message = std::to_string(n) + " secret keys";
  return h;
}

ComponentHealth pvcHealthOf(const Json& p) {
  ComponentHealth h = baseRecord(p, "PersistentVolumeClaim");
  std::string phase = obj::str(p, {"status", "phase"});
  if (phase == "Bound") {
    h.Status = kHealthy;
    h.Message = "Bound to volume";
  } else if (phase == "Lost") {
    h.Status = kUnhealthy;
    h.Message = "Volume lost";
  } else if (phase == "Pending") {
    h.Status = kPending;
    h.Message = "Pending volume binding";
  } else {
    h.Status = kUnknown;
    h.Message = phase;
  }
  h.Details["phase"] = phase;
  const Json& cap = obj::at(p, {"status", "capacity"});
  if (cap.is_object() && cap.contains("storage")) {
    h.Details["capacity"] = obj::quantity(cap["storage"]);
  }
  const Json& sc = obj::at(p, {"spec", "storageClassName"});
  if (sc.is_string()) h.Details["storage_class"] = sc.get<std::string>();
  if (auto vol = obj::str(p, {"spec", "volumeName"}); !vol.empty()) h.Details["volume"] = vol;
  return h;
}

std::string podSelectorOf(const Json& workload) {
  // Only the match labels: a std::map gives the canonical sorted key order.
  std::map<std::string, std::string> labels;
  const Json& ml = obj::at(workload, {"spec", "selector", "matchLabels"});
  if (ml.is_object()) {
    for (auto it = ml.begin(); it != ml.end(); ++it) {
      if (it->is_string()) labels[it.key()] = it->get<std::string>();
    }
  }
  std::vector<std::string> terms;
  for (const auto& [k, v] : labels) terms.push_back(k + "=" + v);
  return base::join(terms, ",");
}

PodHealth podHealthOf(const Json& pod, base::TimePoint at) {
  PodHealth p;
  p.Name = obj::str(pod, {"metadata", "name"});
  p.Phase = obj::str(pod, {"status", "phase"});
  p.Node = obj::str(pod, {"spec", "nodeName"});
  auto created = obj::time(pod, {"metadata", "creationTimestamp"});
  p.Age = formatDuration(at - created.value_or(base::TimePoint{}));
  const Json& statuses = obj::at(pod, {"status", "containerStatuses"});
  int ready = 0, total = 0;
  bool allReady = true;
  if (statuses.is_array()) {
    for (const auto& cs : statuses) {
      ++total;
      bool r = obj::flag(cs, {"ready"});
      if (r) ++ready;
      allReady = allReady && r;
      p.Restarts += static_cast<int32_t>(obj::num(cs, {"restartCount"}));
      ContainerHealth c;
      c.Name = obj::str(cs, {"name"});
      c.Ready = r;
      c.RestartCount = static_cast<int32_t>(obj::num(cs, {"restartCount"}));
      if (r) {
        c.Status = kHealthy;
        c.State = "Running";
      } else {
        c.Status = kUnhealthy;
        if (obj::at(cs, {"state", "waiting"}).is_object()) {
          c.State = "Waiting";
          c.Message = obj::str(cs, {"state", "waiting", "reason"});
        } else if (obj::at(cs, {"state", "terminated"}).is_object()) {
          c.State = "Terminated";
          c.Message = obj::str(cs, {"state", "terminated", "reason"});
        }
      }
      if (obj::at(cs, {"lastState", "terminated"}).is_object()) {
        c.LastState = obj::str(cs, {"lastState", "terminated", "reason"});
      }
      p.Containers.push_back(std::move(c));
    }
  }
  p.Ready = std::to_string(ready) + "/" + std::to_string(total);
  if (p.Phase == "Failed") {
    p.Status = kUnhealthy;
    p.Message = "Pod failed";
  } else if (p.Phase == "Pending") {
    p.Status = kPending;
    p.Message = "Pod pending";
  } else if (p.Phase == "Running") {
    if (allReady) {
      p.Status = kHealthy;
    } else {
      p.Status = kWarning;
      p.Message = "Some containers not ready";
    }
  } else if (p.Phase == "Succeeded") {
    p.Status = kHealthy;
  } else {
    p.Status = kUnknown;
  }
  const Json& conds = obj::at(pod, {"status", "conditions"});
  if (conds.is_array()) {
    for (const auto& c : conds) {
      p.Conditions.push_back({obj::str(c, {"type"}), obj::str(c, {"status"}),
                              obj::str(c, {"reason"}), obj::str(c, {"message"})});
    }
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

Json toJson(const PodCondition& c) {
  Json j = {{"type", c.Type}, {"status", c.Status}};
  putIf(j, "reason", c.Reason);
  putIf(j, "message", c.Message);
  return j;
}

Json toJson(const Event& e) {
  Json j = {{"type", e.Type},
            {"reason", e.Reason},
            {"message", e.Message},
            {"count", e.Count},
            {"first_time", base::formatRFC3339(e.FirstTime)},
            {"last_time", base::formatRFC3339(e.LastTime)}};
  putIf(j, "source", e.Source);
  return j;
}

Json toJson(const ContainerHealth& c) {
  Json j = {{"name", c.Name},
            {"status", c.Status},
            {"ready", c.Ready},
            {"restart_count", c.RestartCount},
            {"state", c.State}};
  putIf(j, "message", c.Message);
  putIf(j, "last_state", c.LastState);
  return j;
}

Json toJson(const PodHealth& p) {
  Json j = {{"name", p.Name},   {"status", p.Status},     {"phase", p.Phase},
            {"ready", p.Ready}, {"restarts", p.Restarts}, {"age", p.Age}};
  putIf(j, "node", p.Node);
  putIf(j, "message", p.Message);
  auto listOf = [](const auto& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(toJson(x));
    return a;
  };
  if (!p.Conditions.empty()) j["conditions"] = listOf(p.Conditions);
  if (!p.Events.empty()) j["events"] = listOf(p.Events);
  if (!p.Containers.empty()) j["containers"] = listOf(p.Containers);
  return j;
}

Json toJson(const ComponentHealth& c) {
  Json j = {{"name", c.Name}, {"kind", c.Kind}, {"namespace", c.ns}, {"status", c.Status}};
  putIf(j, "message", c.Message);
  j["last_updated"] = base::formatRFC3339(c.LastUpdated);
  if (!c.Details.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : c.Details) d[k] = v;
    j["details"] = d;
  }
  if (!c.Pods.empty()) {
    Json a = Json::array();
    for (const auto& p : c.Pods) a.push_back(toJson(p));
    j["pods"] = a;
  }
  return j;
}

Event eventFromObject(const Json& o) {
  Event e;
  e.Type = obj::str(o, {"type"});
  e.Reason = obj::str(o, {"reason"});
  e.Message = obj::str(o, {"message"});
  auto recorded = obj::time(o, {"eventTime"});
  e.Count = static_cast<int32_t>(obj::num(o, {"count"}));
  if (e.Count == 0) e.Count = static_cast<int32_t>(obj::num(o, {"series", "count"}));
  if (e.Count == 0 && recorded) e.Count = 1;
  e.FirstTime = obj::time(o, {"firstTimestamp"});
  if (!e.FirstTime) e.FirstTime = recorded;
  e.LastTime = obj::time(o, {"lastTimestamp"});
  if (!e.LastTime) e.LastTime = obj::time(o, {"series", "lastObservedTime"});
  if (!e.LastTime) e.LastTime = recorded;
  e.Source = obj::str(o, {"source", "component"});
  if (e.Source.empty()) e.Source = obj::str(o, {"reportingComponent"});
  return e;
}

std::string formatDuration(base::Duration d) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 3600 / 24) + "d";
}

const std::vector<std::string>& productSelectors() {
  static const std::vector<std::string> selectors = {kProductSelector, "app=controller",
                                                     "app.kubernetes.io/managed-by=quillfen-cli"};
  return selectors;
}

Result<Json> listProductObjects(const base::Context& ctx, const Client& client,
                                const GroupVersionResource& resource, const std::string& ns) {
  std::map<std::string, Json> byName;
  const auto& selectors = productSelectors();
  // The selectors' lists go out together; merged in selector order as before.
  auto lists = base::parallelMap<Result<Json>>(selectors.size(), [&](size_t i) {
    return client.rest->ListAll(ctx, resource, ns, {.LabelSelector = selectors[i]});
  });
  for (auto& l : lists) {
    if (!l) return fail(l.error());
    for (const auto& item : obj::items(*l)) {
      byName.emplace(
          obj::str(item, {"metadata", "namespace"}) + "/" + obj::str(item, {"metadata", "name"}),
          item);
    }
  }
  Json items = Json::array();
  for (auto& [key, item] : byName) items.push_back(std::move(item));
  return Json{{"items", std::move(items)}};
}

// ---------------------------------------------------------------------------------------------
// Monitor

Result<std::vector<ComponentHealth>> Monitor::GetQuillfenHealth(const base::Context& ctx,
                                                                const std::string& ns) const {
  // Each check reads the events afresh.
  podEvents_.reset();
  const char* const failures[] = {
      "failed to get deployment health", "failed to get statefulset health",
      "failed to get service health",    "failed to get config resource health",
      "failed to get PVC health",
  };
  // The steps read different kinds, so they go out together.
  auto parts = base::parallelMap<Result<std::vector<ComponentHealth>>>(
      std::size(failures),
      [&](size_t i) -> Result<std::vector<ComponentHealth>> {
        switch (i) {
          case 0:
            return getDeploymentHealth(ctx, ns);
          case 1:
            return getStatefulSetHealth(ctx, ns);
          case 2:
            return getServiceHealth(ctx, ns);
          case 3:
            return getConfigResourceHealth(ctx, ns);
          default:
            return getPVCHealth(ctx, ns);
        }
      },
      client_->rest->parallelRequests());
  std::vector<ComponentHealth> all;
  for (size_t i = 0; i < std::size(failures); ++i) {
    if (!parts[i]) return fail(parts[i].error(), failures[i]);
    for (auto& c : *parts[i]) all.push_back(std::move(c));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Name < b.Name;
  });
  return all;
}

Result<std::vector<ComponentHealth>> Monitor::getDeploymentHealth(const base::Context& ctx,
                                                                  const std::string& ns) const {
  auto l = listProductObjects(ctx, *client_, gvr::Deployments, ns);
  if (!l) return fail(l.error());
  std::vector<ComponentHealth> out;
  for (const auto& d : obj::items(*l)) {
    ComponentHealth h = deploymentHealthOf(d);
    if (auto pods = getPodsForWorkload(ctx, d)) h.Pods = std::move(*pods);
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<ComponentHealth>> Monitor::getStatefulSetHealth(const base::Context& ctx,
                                                                   const std::string& ns) const {
  auto l = listProductObjects(ctx, *client_, gvr::StatefulSets, ns);
  if (!l) return fail(l.error());
  std::vector<ComponentHealth> out;
  for (const auto& s : obj::items(*l)) {
    ComponentHealth h = statefulSetHealthOf(s);
    if (auto pods = getPodsForWorkload(ctx, s)) h.Pods = std::move(*pods);
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<ComponentHealth>> Monitor::getServiceHealth(const base::Context& ctx,
                                                               const std::string& ns) const {
  auto l = listProductObjects(ctx, *client_, gvr::Services, ns);
  if (!l) return fail(l.error());
  std::vector<ComponentHealth> out;
  if (obj::items(*l).empty()) return out;
  // One list of the namespace's endpoints instead of a read per service; a service without
  // them (or a failed list) is judged without endpoint detail, as a missing object was.
  std::map<std::string, Json> endpoints;
  if (auto eps = client_->rest->ListAll(ctx, gvr::Endpoints, ns)) {
    for (auto& ep : (*eps)["items"]) {
      std::string name = obj::str(ep, {"metadata", "name"});
      endpoints.emplace(std::move(name), std::move(ep));
    }
  }
  for (const auto& s : obj::items(*l)) {
    auto ep = endpoints.find(obj::str(s, {"metadata", "name"}));
    out.push_back(serviceHealthOf(s, ep == endpoints.end() ? nullptr : &ep->second));
  }
  return out;
}

Result<std::vector<ComponentHealth>> Monitor::getConfigResourceHealth(const base::Context& ctx,
                                                                      const std::string& ns) const {
  std::vector<ComponentHealth> out;
  auto cms = listProductObjects(ctx, *client_, gvr::ConfigMaps, ns);
  if (!cms) return fail(cms.error());
  for (const auto& cm : obj::items(*cms)) out.push_back(configMapHealthOf(cm));
  auto secrets = listProductObjects(ctx, *client_, gvr::Secrets, ns);
  if (!secrets) return fail(secrets.error());
  for (const auto& s : obj::items(*secrets)) out.push_back(secretHealthOf(s));
  return out;
}

Result<std::vector<ComponentHealth>> Monitor::getPVCHealth(const base::Context& ctx,
                                                           const std::string& ns) const {
  auto l = listProductObjects(ctx, *client_, gvr::PersistentVolumeClaims, ns);
  if (!l) return fail(l.error());
  std::vector<ComponentHealth> out;
  for (const auto& p : obj::items(*l)) out.push_back(pvcHealthOf(p));
  return out;
}

Result<std::vector<PodHealth>> Monitor::getPodsForWorkload(const base::Context& ctx,
                                                           const Json& workload) const {
  return getPodHealth(ctx, obj::str(workload, {"metadata", "namespace"}), podSelectorOf(workload));
}

Result<std::vector<PodHealth>> Monitor::getPodHealth(const base::Context& ctx,
                                                     const std::string& ns,
                                                     const std::string& selector) const {
  // The namespace's events, which every pod's health needs, are read beside the first pod list
  // rather than after it.
  Result<Json> l;
  base::parallelMap<int>(2, [&](size_t i) {
    if (i == 0) l = client_->rest->ListAll(ctx, gvr::Pods, ns, {.LabelSelector = selector});
    if (i == 1) podEvents(ctx, ns);
    return 0;
  });
  if (!l) return fail(l.error());
  std::vector<PodHealth> out;
  auto t = base::now();
  for (const auto& pod : obj::items(*l)) {
    PodHealth p = podHealthOf(pod, t);
    if (auto ev = getEventsForPod(ctx, pod)) p.Events = std::move(*ev);
    out.push_back(std::move(p));
  }
  return out;
}

const Monitor::EventIndex& Monitor::podEvents(const base::Context& ctx,
                                              const std::string& ns) const {
  std::lock_guard lk(*podEventsMu_);
  if (podEvents_ && podEvents_->ns == ns) return *podEvents_;
  podEvents_.emplace();
  podEvents_->ns = ns;
  // The namespace's events once, grouped by the name of the object they are about (what a
  // field selector on involvedObject.name picked per pod), in pages so a busy namespace never
  // arrives as one answer.
  auto& byName = podEvents_->ByName;
  auto read = client_->rest->ListPages(ctx, gvr::Events, ns, {}, [&](Json& page) {
    for (const auto& e : obj::items(page)) {
      byName[obj::str(e, {"involvedObject", "name"})].push_back(eventFromObject(e));
    }
  });
  if (!read) {
    podEvents_->Failure = read.error();
    byName.clear();
    return *podEvents_;
  }
  for (auto& [name, events] : byName) {
    // Newest first; events of the same time keep the server's order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      return a.LastTime.value_or(base::TimePoint::min()) >
             b.LastTime.value_or(base::TimePoint::min());
    });
    if (events.size() > kPodEventLimit) events.resize(kPodEventLimit);
  }
  return *podEvents_;
}

Result<std::vector<Event>> Monitor::getEventsForPod(const base::Context& ctx,
                                                    const Json& pod) const {
  const auto& index = podEvents(ctx, obj::str(pod, {"metadata", "namespace"}));
  if (index.Failure) return fail(*index.Failure);
  auto it = index.ByName.find(obj::str(pod, {"metadata", "name"}));
  if (it == index.ByName.end()) return std::vector<Event>{};
  return it->second;
}

}  // namespace quillfen::observe

/*
 * Turns Kubernetes objects, read as JSON, into health records with a status, a message and
 * details, and those records into JSON for output. A namespace check lists the product's objects
 * kind by kind in parallel, judges each by its kind's view through healthOf, and attaches the pods
 * of the workloads with their own verdicts and recent events. Judging is kept apart from reading:
 * healthOf, podHealthOf, podTrouble and eventFromObject work only on the JSON given to them. The
 * parallel reads share one cached index of a namespace's events, filled under a mutex by podEvents
 * and dropped at the start of each full check.
 */
#include "observe/monitor.h"

#include "base/clock.h"
#include "base/parallel.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quillfen::observe {

// The switch has no default, so a compiler that checks enum switches can point out a status added
// later; a value outside the enumerators also falls through to "Unknown".
const char* healthText(HealthStatus s) {
  switch (s) {
    case HealthStatus::Healthy:
      return "Healthy";
    case HealthStatus::Warning:
      return "Warning";
    case HealthStatus::Unhealthy:
      return "Unhealthy";
    case HealthStatus::Pending:
      return "Pending";
    case HealthStatus::Unknown:
      break;
  }
  return "Unknown";
}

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

// Leaves the key out altogether when the value is empty, so optional fields are absent from the
// JSON instead of being present as "".
void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The replicas a workload asks for. The server fills in spec.replicas (1 when not given); the
// observed status.replicas counts only the pods that exist, so pods the namespace refuses
// (a quota, an admission webhook) would make a stuck workload look complete.
int64_t desiredReplicas(const Json& workload) {
  const Json& r = obj::at(workload, {"spec", "replicas"});
  // A missing or non-integer value counts as 1, while an explicit 0 stays 0, which keeps a
  // workload scaled down to nothing apart from one that gave no number.
  return r.is_number_integer() ? r.get<int64_t>() : 1;
}

// The three-way replica verdict shared by both workload kinds.
void replicaVerdict(ComponentHealth& h, int64_t ready, int64_t replicas) {
  // Equality is tested first so that 0 of 0, a workload scaled to zero, is healthy and does not
  // reach the branch for no ready replicas. With 3 wanted, 3 ready is Healthy, 0 is Unhealthy and
  // 2 is Warning. More ready than wanted, such as 3/2 while scaling down, is also a Warning.
  if (ready == replicas) {
    h.status = HealthStatus::Healthy;
    h.message = fmtd(ready) + "/" + fmtd(replicas) + " replicas ready";
  } else if (ready <= 0) {
    h.status = HealthStatus::Unhealthy;
    h.message = "0/" + fmtd(replicas) + " replicas ready";
  } else {
    h.status = HealthStatus::Warning;
    h.message = fmtd(ready) + "/" + fmtd(replicas) + " replicas ready";
  }
}

// Fills the fields common to every kind; the judge functions add status, message and details. The
// update time is the local time of this reading, not a time taken from the object.
ComponentHealth baseRecord(const Json& o, std::string_view kind) {
  ComponentHealth h;
  h.name = obj::str(o, {"metadata", "name"});
  h.kind = std::string(kind);
  h.ns = obj::str(o, {"metadata", "namespace"});
  h.lastUpdated = base::now();
  return h;
}

// ---------------------------------------------------------------------------------------------
// One object's health, by its kind's view, without asking the server for more

void judgeRollout(ComponentHealth& h, const Json& d) {
  replicaVerdict(h, obj::num(d, {"status", "readyReplicas"}), desiredReplicas(d));
  const Json& conds = obj::at(d, {"status", "conditions"});
  // Conditions are read after the replica count and override it: a Deployment with 3/3 ready whose
  // Progressing condition is False still ends Unhealthy. When several conditions match, the
  // message of the last one in the array stays.
  if (conds.is_array()) {
    for (const auto& c : conds) {
      std::string type = obj::str(c, {"type"}), status = obj::str(c, {"status"});
      // ReplicaFailure is how a Deployment says its pods cannot be created (a quota's refusal).
      if ((type == "Progressing" && status == "False") ||
          (type == "ReplicaFailure" && status == "True")) {
        h.status = HealthStatus::Unhealthy;
        h.message = obj::str(c, {"message"});
      }
    }
  }
  h.details = {{"desired_replicas", fmtd(obj::num(d, {"spec", "replicas"}))},
               {"ready_replicas", fmtd(obj::num(d, {"status", "readyReplicas"}))},
               {"available_replicas", fmtd(obj::num(d, {"status", "availableReplicas"}))},
               {"updated_replicas", fmtd(obj::num(d, {"status", "updatedReplicas"}))}};
}

// Judges by the replica count alone; unlike judgeRollout it reads no conditions, and its details
// carry the current replicas where a rollout has the available ones.
void judgeReplicas(ComponentHealth& h, const Json& s) {
  replicaVerdict(h, obj::num(s, {"status", "readyReplicas"}), desiredReplicas(s));
  h.details = {{"desired_replicas", fmtd(obj::num(s, {"spec", "replicas"}))},
               {"ready_replicas", fmtd(obj::num(s, {"status", "readyReplicas"}))},
               {"current_replicas", fmtd(obj::num(s, {"status", "currentReplicas"}))},
               {"updated_replicas", fmtd(obj::num(s, {"status", "updatedReplicas"}))}};
}

// Starts from Healthy and lets later findings replace earlier ones: first the load balancer's
// state, then the endpoints. A pending load balancer with 1 of 3 endpoints ready therefore ends as
// Warning, while with 3 of 3 it stays Pending. Keep this order, since the last assignment decides
// the verdict.
void judgeEndpoints(ComponentHealth& h, const Json& s, const Json* endpoints) {
  h.status = HealthStatus::Healthy;
  std::string type = obj::str(s, {"spec", "type"});
  h.details["type"] = type;
  h.details["cluster_ip"] = obj::str(s, {"spec", "clusterIP"});
  const Json& ports = obj::at(s, {"spec", "ports"});
  if (ports.is_array() && !ports.empty()) {
    std::vector<std::string> texts;
    for (const auto& p : ports) {
      texts.push_back(fmtd(obj::num(p, {"port"})) + "/" + obj::str(p, {"protocol"}));
    }
    h.details["ports"] = base::join(texts, ",");
  }
  if (type == "LoadBalancer") {
    const Json& ingress = obj::at(s, {"status", "loadBalancer", "ingress"});
    if (ingress.is_array() && !ingress.empty()) {
      std::vector<std::string> ips;
      for (const auto& in : ingress) {
        // An ingress entry can carry an IP, a hostname or both, depending on the provider;
        // whatever is present goes into the same list.
        if (auto ip = obj::str(in, {"ip"}); !ip.empty()) ips.push_back(ip);
        if (auto host = obj::str(in, {"hostname"}); !host.empty()) ips.push_back(host);
      }
      h.details["external_ips"] = base::join(ips, ",");
      h.message = "LoadBalancer provisioned";
    } else {
      h.status = HealthStatus::Pending;
      h.message = "LoadBalancer pending";
    }
  }
  // A null pointer means the endpoints are not known: the "endpoints" detail is left out and the
  // verdict so far stands.
  if (endpoints) {
    int64_t ready = 0, total = 0;
    const Json& subsets = obj::at(*endpoints, {"subsets"});
    if (subsets.is_array()) {
      for (const auto& sub : subsets) {
        const Json& a = obj::at(sub, {"addresses"});
        const Json& n = obj::at(sub, {"notReadyAddresses"});
        int64_t na = a.is_array() ? static_cast<int64_t>(a.size()) : 0;
        int64_t nn = n.is_array() ? static_cast<int64_t>(n.size()) : 0;
        // Counts are summed over all subsets: one with 2 ready addresses and another with 1 not
        // ready give ready 2 and total 3, shown as "2/3" with a Warning.
        ready += na;
        total += na + nn;
      }
    }
    h.details["endpoints"] = fmtd(ready) + "/" + fmtd(total);
    // With 0 of 0 neither branch applies, so a service that has no addresses at all keeps its
    // earlier status and only its details show "0/0".
    if (ready == 0 && total > 0) {
      h.status = HealthStatus::Unhealthy;
      h.message = "No ready endpoints";
    } else if (ready < total) {
      h.status = HealthStatus::Warning;
      h.message = fmtd(ready) + "/" + fmtd(total) + " endpoints ready";
    }
  }
}

// Counts the entries under "data" only; a missing or non-object "data" counts as 0 keys and is
// still Healthy, because for this kind existing is enough.
void judgeConfigKeys(ComponentHealth& h, const Json& cm) {
  const Json& data = obj::at(cm, {"data"});
  size_t n = data.is_object() ? data.size() : 0;
  h.status = HealthStatus::Healthy;
  h.details["keys"] = std::to_string(n);
  h.message = std::to_string(n) + " configuration keys";
}

// Puts the secret's type and its number of keys into the record; neither key names nor values are
// copied, so they cannot reach the output through it. Keep it that way when adding details.
void judgeSecretKeys(ComponentHealth& h, const Json& s) {
  const Json& data = obj::at(s, {"data"});
  size_t n = data.is_object() ? data.size() : 0;
  h.status = HealthStatus::Healthy;
  h.details["type"] = obj::str(s, {"type"});
  h.details["keys"] = std::to_string(n);
  h.message = std::to_string(n) + " secret keys";
}

void judgeBinding(ComponentHealth& h, const Json& p) {
  std::string phase = obj::str(p, {"status", "phase"});
  if (phase == "Bound") {
    h.status = HealthStatus::Healthy;
    h.message = "Bound to volume";
  } else if (phase == "Lost") {
    h.status = HealthStatus::Unhealthy;
    h.message = "Volume lost";
  } else if (phase == "Pending") {
    h.status = HealthStatus::Pending;
    h.message = "Pending volume binding";
  } else {
    // A phase outside the three known ones, including an empty one before the claim has a status,
    // becomes Unknown with the raw phase text as its message.
    h.status = HealthStatus::Unknown;
    h.message = phase;
  }
  h.details["phase"] = phase;
  const Json& cap = obj::at(p, {"status", "capacity"});
  if (cap.is_object() && cap.contains("storage")) {
    h.details["capacity"] = obj::quantity(cap["storage"]);
  }
  const Json& sc = obj::at(p, {"spec", "storageClassName"});
  if (sc.is_string()) h.details["storage_class"] = sc.get<std::string>();
  if (auto vol = obj::str(p, {"spec", "volumeName"}); !vol.empty()) h.details["volume"] = vol;
}

}  // namespace

// Chooses the judge by the health view in the kind's table entry, not by the kind's name, so a new
// kind with an existing view needs no change here. The endpoints are used by the Endpoints view
// alone and may be null.
ComponentHealth healthOf(const k8s::KindInfo& kind, const Json& object, const Json* endpoints) {
  ComponentHealth h = baseRecord(object, kind.kind);
  switch (kind.health) {
    case k8s::Health::Rollout:
      judgeRollout(h, object);
      break;
    case k8s::Health::Replicas:
      judgeReplicas(h, object);
      break;
    case k8s::Health::Endpoints:
      judgeEndpoints(h, object, endpoints);
      break;
    case k8s::Health::ConfigKeys:
      judgeConfigKeys(h, object);
      break;
    case k8s::Health::SecretKeys:
      judgeSecretKeys(h, object);
      break;
    case k8s::Health::Binding:
      judgeBinding(h, object);
      break;
    // A kind without a health view gets the common fields only and keeps the status a new
    // ComponentHealth starts with; getQuillfenHealth filters such kinds out beforehand.
    case k8s::Health::None:
      break;
  }
  return h;
}

// Builds the label selector that finds a workload's pods: matchLabels of tier=db and app=web give
// "app=web,tier=db" whatever their order in the object. Match expressions are not included, and a
// workload without match labels gives an empty string.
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

namespace {

// Readiness decides the status; the container's state is looked at only when it is not ready, to
// say why. A ready container is reported as "Running" without reading its state.
ContainerHealth containerHealthOf(const Json& cs) {
  ContainerHealth c;
  c.name = obj::str(cs, {"name"});
  c.ready = obj::flag(cs, {"ready"});
  c.restartCount = static_cast<int32_t>(obj::num(cs, {"restartCount"}));
  if (c.ready) {
    c.status = HealthStatus::Healthy;
    c.state = "Running";
  } else {
    c.status = HealthStatus::Unhealthy;
    if (obj::at(cs, {"state", "waiting"}).is_object()) {
      c.state = "Waiting";
      c.message = obj::str(cs, {"state", "waiting", "reason"});
    } else if (obj::at(cs, {"state", "terminated"}).is_object()) {
      c.state = "Terminated";
      c.message = obj::str(cs, {"state", "terminated", "reason"});
    }
  }
  // Set for ready containers too: the reason the previous run ended, such as OOMKilled, is often
  // the only trace left of a restart.
  if (obj::at(cs, {"lastState", "terminated"}).is_object()) {
    c.lastState = obj::str(cs, {"lastState", "terminated", "reason"});
  }
  return c;
}

// An init container that has done its part: it ran to success, or it is a sidecar (restartable
// init container) that started and is ready.
bool initDone(const Json& cs) {
  const Json& t = obj::at(cs, {"state", "terminated"});
  // A terminated state settles the answer by exit code alone; the sidecar test below is only for
  // containers that have not ended.
  if (t.is_object()) return obj::num(t, {"exitCode"}) == 0;
  return obj::at(cs, {"state", "running"}).is_object() && obj::flag(cs, {"ready"});
}

// The reason a container in this state is failing, or empty while it is merely on its way
// (ContainerCreating, PodInitializing) or fine.
std::string failureOf(const Json& cs) {
  if (const Json& w = obj::at(cs, {"state", "waiting"}); w.is_object()) {
    std::string reason = obj::str(w, {"reason"});
    // These two reasons are normal steps of starting a pod. Any other waiting reason, such as
    // CrashLoopBackOff or ImagePullBackOff, is returned as the failure.
    if (reason == "ContainerCreating" || reason == "PodInitializing") return "";
    return reason;
  }
  if (const Json& t = obj::at(cs, {"state", "terminated"}); t.is_object()) {
    if (obj::num(t, {"exitCode"}) == 0) return "";
    std::string reason = obj::str(t, {"reason"});
    // Exit code 137 with no reason gives "ExitCode:137"; with the reason OOMKilled, that reason is
    // returned instead.
    return reason.empty() ? "ExitCode:" + std::to_string(obj::num(t, {"exitCode"})) : reason;
  }
  return "";
}

// The pod's verdict from its phase and, while it runs, whether every container is ready.
void judgePhase(PodHealth& p, bool allReady) {
  switch (p.phase.value) {
    case k8s::PodPhase::Failed:
      p.status = HealthStatus::Unhealthy;
      p.message = "Pod failed";
      break;
    case k8s::PodPhase::Pending:
      p.status = HealthStatus::Pending;
      p.message = "Pod pending";
      break;
    case k8s::PodPhase::Running:
      if (allReady) {
        p.status = HealthStatus::Healthy;
      } else {
        p.status = HealthStatus::Warning;
        p.message = "Some containers not ready";
      }
      break;
    case k8s::PodPhase::Succeeded:
      p.status = HealthStatus::Healthy;
      break;
    case k8s::PodPhase::Unknown:
    case k8s::PodPhase::Other:
      p.status = HealthStatus::Unknown;
      break;
  }
}

}  // namespace

// Names what keeps a pod from working, or returns empty when nothing is failing. Ordinary init
// containers run one after another, so the first one not done settles the answer: its failure is
// returned as "Init:ImagePullBackOff", for example, and if it is merely in progress the result is
// empty without looking further. Once all are done the main containers are examined, and the last
// failing one gives the reason.
std::string podTrouble(const Json& pod) {
  const Json& inits = obj::at(pod, {"status", "initContainerStatuses"});
  if (inits.is_array()) {
    for (const auto& cs : inits) {
      if (initDone(cs)) continue;
      std::string reason = failureOf(cs);
      return reason.empty() ? "" : "Init:" + reason;
    }
  }
  std::string found;
  const Json& statuses = obj::at(pod, {"status", "containerStatuses"});
  if (statuses.is_array()) {
    for (const auto& cs : statuses) {
      if (std::string reason = failureOf(cs); !reason.empty()) found = reason;
    }
  }
  return found;
}

// Builds a pod's record from its JSON alone; events are added by getPodHealth. The caller passes
// the time so that the pods of one list have their ages measured from the same moment.
PodHealth podHealthOf(const Json& pod, base::TimePoint at) {
  PodHealth p;
  p.name = obj::str(pod, {"metadata", "name"});
  p.phase = k8s::podPhaseOf(pod);
  p.node = obj::str(pod, {"spec", "nodeName"});
  auto created = obj::time(pod, {"metadata", "creationTimestamp"});
  p.age = base::formatAge(at - created.value_or(base::TimePoint{}));
  const Json& statuses = obj::at(pod, {"status", "containerStatuses"});
  int ready = 0, total = 0;
  // Starts true, so a Running pod that reports no container statuses is judged Healthy and shown
  // as "0/0".
  bool allReady = true;
  if (statuses.is_array()) {
    for (const auto& cs : statuses) {
      ContainerHealth c = containerHealthOf(cs);
      ++total;
      if (c.ready) ++ready;
      allReady = allReady && c.ready;
      p.restarts += c.restartCount;
      p.containers.push_back(std::move(c));
    }
  }
  p.ready = std::to_string(ready) + "/" + std::to_string(total);
  // Runs before the init containers are added, so the ready count and this verdict rest on the
  // main containers only. It must also come before the Pending check further down, whose result it
  // would otherwise overwrite.
  judgePhase(p, allReady);
  // Init containers that have not completed come first, as they run first; a failing one keeps
  // the pod from starting, which its Pending phase alone would not say.
  std::vector<ContainerHealth> inits;
  const Json& initStatuses = obj::at(pod, {"status", "initContainerStatuses"});
  if (initStatuses.is_array()) {
    for (const auto& cs : initStatuses) {
      // Finished init containers are left out of the list, and their restarts are not added to the
      // pod's total.
      if (initDone(cs)) continue;
      ContainerHealth c = containerHealthOf(cs);
      p.restarts += c.restartCount;
      inits.push_back(std::move(c));
    }
  }
  p.containers.insert(p.containers.begin(), std::make_move_iterator(inits.begin()),
                      std::make_move_iterator(inits.end()));
  // Only the Pending phase is sharpened: a pod stuck on ErrImagePull goes from Pending to
  // Unhealthy with that reason. A Running pod with a crashing container keeps the Warning from
  // judgePhase, and the reason is found in its container entry.
  if (p.phase == k8s::PodPhase::Pending) {
    if (std::string trouble = podTrouble(pod); !trouble.empty()) {
      p.status = HealthStatus::Unhealthy;
      p.message = trouble;
    }
  }
  const Json& conds = obj::at(pod, {"status", "conditions"});
  if (conds.is_array()) {
    for (const auto& c : conds) {
      p.conditions.push_back({obj::str(c, {"type"}), obj::str(c, {"status"}),
                              obj::str(c, {"reason"}), obj::str(c, {"message"})});
    }
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

Json toJson(const PodCondition& c) {
  Json j = {{"type", c.type}, {"status", c.status}};
  putIf(j, "reason", c.reason);
  putIf(j, "message", c.message);
  return j;
}

Json toJson(const Event& e) {
  Json j = {{"type", e.type.text},
            {"reason", e.reason},
            {"message", e.message},
            {"count", e.count},
            {"first_time", base::formatRFC3339(e.firstTime)},
            {"last_time", base::formatRFC3339(e.lastTime)}};
  putIf(j, "source", e.source);
  return j;
}

Json toJson(const ContainerHealth& c) {
  Json j = {{"name", c.name},
            {"status", healthText(c.status)},
            {"ready", c.ready},
            {"restart_count", c.restartCount},
            {"state", c.state}};
  putIf(j, "message", c.message);
  putIf(j, "last_state", c.lastState);
  return j;
}

Json toJson(const PodHealth& p) {
  Json j = {{"name", p.name},   {"status", healthText(p.status)}, {"phase", p.phase.text},
            {"ready", p.ready}, {"restarts", p.restarts},         {"age", p.age}};
  putIf(j, "node", p.node);
  putIf(j, "message", p.message);
  // A generic lambda, so the toJson overload is chosen by element type and one body serves
  // conditions, events and containers. Empty lists are left out of the result.
  auto listOf = [](const auto& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(toJson(x));
    return a;
  };
  if (!p.conditions.empty()) j["conditions"] = listOf(p.conditions);
  if (!p.events.empty()) j["events"] = listOf(p.events);
  if (!p.containers.empty()) j["containers"] = listOf(p.containers);
  return j;
}

Json toJson(const ComponentHealth& c) {
  Json j = {
      {"name", c.name}, {"kind", c.kind}, {"namespace", c.ns}, {"status", healthText(c.status)}};
  putIf(j, "message", c.message);
  j["last_updated"] = base::formatRFC3339(c.lastUpdated);
  if (!c.details.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : c.details) d[k] = v;
    j["details"] = d;
  }
  if (!c.pods.empty()) {
    Json a = Json::array();
    for (const auto& p : c.pods) a.push_back(toJson(p));
    j["pods"] = a;
  }
  return j;
}

// Reads both forms in which Kubernetes records events: the older one with count, firstTimestamp
// and lastTimestamp, and the newer one with eventTime, series and reportingComponent. Each field
// takes the older form first and falls back to the newer.
Event eventFromObject(const Json& o) {
  Event e;
  e.type = k8s::eventTypeOf(o);
  e.reason = obj::str(o, {"reason"});
  e.message = obj::str(o, {"message"});
  auto recorded = obj::time(o, {"eventTime"});
  e.count = static_cast<int32_t>(obj::num(o, {"count"}));
  if (e.count == 0) e.count = static_cast<int32_t>(obj::num(o, {"series", "count"}));
  // An event that has only an eventTime happened once: its count becomes 1, and its first and last
  // times both become that eventTime.
  if (e.count == 0 && recorded) e.count = 1;
  e.firstTime = obj::time(o, {"firstTimestamp"});
  if (!e.firstTime) e.firstTime = recorded;
  e.lastTime = obj::time(o, {"lastTimestamp"});
  // The series time is tried before eventTime because it is the later of the two for a repeated
  // event; eventTime is when it was first seen.
  if (!e.lastTime) e.lastTime = obj::time(o, {"series", "lastObservedTime"});
  if (!e.lastTime) e.lastTime = recorded;
  e.source = obj::str(o, {"source", "component"});
  if (e.source.empty()) e.source = obj::str(o, {"reportingComponent"});
  return e;
}

// Labels that each mark an object as belonging to the product; matching one is enough. The list is
// a function-local static, whose initialisation is thread-safe, which matters because kinds are
// read in parallel.
const std::vector<std::string>& productSelectors() {
  static const std::vector<std::string> kSelectors = {kProductSelector, "app=controller",
                                                      "app.kubernetes.io/managed-by=quillfen-cli"};
  return kSelectors;
}

// Returns the union of the selectors' lists, since one label selector cannot express "or" across
// different keys. If one list fails the whole call fails, so a partial set is not taken for the
// full one. The result has the shape of a server list, an "items" array, ordered by the
// "namespace/name" key.
Result<Json> listProductObjects(const base::Context& ctx, const Client& client,
                                const GroupVersionResource& resource, const std::string& ns) {
  std::map<std::string, Json> byName;
  const auto& selectors = productSelectors();
  // The selectors' lists go out together; merged in selector order as before.
  auto lists = base::parallelMap<Result<Json>>(selectors.size(), [&](size_t i) {
    return client.rest->listAll(ctx, resource, ns, {.labelSelector = selectors[i]});
  });
  for (auto& l : lists) {
    if (!l) return fail(l.error());
    for (const auto& item : obj::items(*l)) {
      // emplace keeps the entry already there, so an object that matches several selectors appears
      // once, with the copy from the earliest selector. Neither part of the key can contain a
      // slash, so two objects cannot share one.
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

Result<std::vector<ComponentHealth>> Monitor::getQuillfenHealth(const base::Context& ctx,
                                                                const std::string& ns) const {
  // Each check reads the events afresh.
  podEvents_.reset();
  std::vector<const k8s::KindInfo*> shown = k8s::rankedKinds(&k8s::KindInfo::statusRank);
  std::erase_if(shown, [](const k8s::KindInfo* k) { return k->health == k8s::Health::None; });
  // The kinds are read side by side; a failure is reported for the first kind in status order.
  auto parts = base::parallelMap<Result<std::vector<ComponentHealth>>>(
      shown.size(), [&](size_t i) { return getKindHealth(ctx, *shown[i], ns); },
      client_->rest->parallelRequests());
  std::vector<ComponentHealth> all;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (!parts[i]) {
      return fail(parts[i].error(),
                  "failed to get " + std::string(shown[i]->healthNoun) + " health");
    }
    for (auto& c : *parts[i]) all.push_back(std::move(c));
  }
  // Orders by kind name and then object name, replacing the status order used for reading. Being
  // stable, it leaves objects of the same kind and name in the order they were listed.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  return all;
}

Result<std::vector<ComponentHealth>> Monitor::getKindHealth(const base::Context& ctx,
                                                            const k8s::KindInfo& kind,
                                                            const std::string& ns) const {
  auto l = listProductObjects(ctx, *client_, kind.gvr(), ns);
  if (!l) return fail(l.error());
  std::vector<ComponentHealth> out;
  const Json& items = obj::items(*l);
  // Returning here also saves the endpoints request when the namespace has no such service.
  if (items.empty()) return out;
  // A Service is judged with its endpoints: one list of the namespace's instead of a read per
  // service. A service without them (or a failed list) is judged without endpoint detail, as a
  // missing object was.
  std::map<std::string, Json> endpoints;
  if (kind.health == k8s::Health::Endpoints) {
    if (auto eps = client_->rest->listAll(ctx, gvr::kEndpoints, ns)) {
      for (auto& ep : (*eps)["items"]) {
        std::string name = obj::str(ep, {"metadata", "name"});
        endpoints.emplace(std::move(name), std::move(ep));
      }
    }
  }
  for (const auto& o : items) {
    auto ep = endpoints.find(obj::str(o, {"metadata", "name"}));
    ComponentHealth h = healthOf(kind, o, ep == endpoints.end() ? nullptr : &ep->second);
    if (k8s::runsPods(kind.shape)) {
      // A failed pod read is not an error for the component: its verdict comes from the workload
      // object, and the record just has no pods.
      if (auto pods = getPodsForWorkload(ctx, o)) h.pods = std::move(*pods);
    }
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<PodHealth>> Monitor::getPodsForWorkload(const base::Context& ctx,
                                                           const Json& workload) const {
  // The namespace comes from the workload itself, so the pods are looked up where the workload
  // lives.
  return getPodHealth(ctx, obj::str(workload, {"metadata", "namespace"}), podSelectorOf(workload));
}

Result<std::vector<PodHealth>> Monitor::getPodHealth(const base::Context& ctx,
                                                     const std::string& ns,
                                                     const std::string& selector) const {
  // The namespace's events, which every pod's health needs, are read beside the first pod list
  // rather than after it.
  Result<Json> l;
  // Only the first task writes the pod list, so it needs no lock. The second fills the event cache
  // and ignores the return value; a failure is kept in the index, where getEventsForPod finds it.
  base::parallelMap<int>(2, [&](size_t i) {
    if (i == 0) l = client_->rest->listAll(ctx, gvr::kPods, ns, {.labelSelector = selector});
    if (i == 1) podEvents(ctx, ns);
    return 0;
  });
  if (!l) return fail(l.error());
  std::vector<PodHealth> out;
  auto t = base::now();
  for (const auto& pod : obj::items(*l)) {
    PodHealth p = podHealthOf(pod, t);
    // Events are extra detail: when they cannot be read, the pod is still reported, only without
    // them.
    if (auto ev = getEventsForPod(ctx, pod)) p.events = std::move(*ev);
    out.push_back(std::move(p));
  }
  return out;
}

const Monitor::EventIndex& Monitor::podEvents(const base::Context& ctx,
                                              const std::string& ns) const {
  // Held during the whole read, so workloads checked in parallel wait for a single request and
  // then share its result instead of each reading the same events.
  std::lock_guard lk(*podEventsMu_);
  // A failed read is cached as well: later calls for the same namespace get the stored failure
  // without asking again, until the cache is reset or another namespace is requested.
  if (podEvents_ && podEvents_->ns == ns) return *podEvents_;
  podEvents_.emplace();
  podEvents_->ns = ns;
  // The namespace's events once, grouped by the name of the object they are about (what a
  // field selector on involvedObject.name picked per pod), in pages so a busy namespace never
  // arrives as one answer.
  auto& byName = podEvents_->byName;
  auto read = client_->rest->listPages(ctx, gvr::kEvents, ns, {}, [&](Json& page) {
    for (const auto& e : obj::items(page)) {
      byName[obj::str(e, {"involvedObject", "name"})].push_back(eventFromObject(e));
    }
  });
  if (!read) {
    podEvents_->failure = read.error();
    // Pages read before the failure are thrown away, so an incomplete set of events cannot pass
    // for the full one.
    byName.clear();
    return *podEvents_;
  }
  for (auto& [name, events] : byName) {
    // Newest first; events of the same time keep the server's order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      // An event without a last time compares as the earliest possible time and sorts to the end,
      // where the limit below drops it first. The cut has to follow the sort, or newer events
      // could be lost.
      return a.lastTime.value_or(base::TimePoint::min()) >
             b.lastTime.value_or(base::TimePoint::min());
    });
    if (events.size() > kPodEventLimit) events.resize(kPodEventLimit);
  }
  return *podEvents_;
}

// Separates two empty-looking cases: a failed read of the namespace's events is an error, while a
// pod that no event mentions gives an empty list. The events are returned as a copy, so the pod's
// record does not depend on the cache staying in place.
Result<std::vector<Event>> Monitor::getEventsForPod(const base::Context& ctx,
                                                    const Json& pod) const {
  const auto& index = podEvents(ctx, obj::str(pod, {"metadata", "namespace"}));
  if (index.failure) return fail(*index.failure);
  auto it = index.byName.find(obj::str(pod, {"metadata", "name"}));
  if (it == index.byName.end()) return std::vector<Event>{};
  return it->second;
}

}  // namespace quillfen::observe

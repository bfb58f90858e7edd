/*
 * Reads the state of a deployment from the cluster and reports it as text, as one JSON document,
 * or as a repeating text screen. Both reports first check that the namespace exists, then take a
 * snapshot through readDeploymentStatus, which lists the resources in parallel and reduces each
 * object to a small state. Reporting works from that snapshot, and DeploymentStatus::healthy gives
 * the verdict for both forms, so they judge by the same rule. Events are read separately and never
 * affect the verdict. A failed list is carried along as data and shown, not returned as an error.
 */
#include "observe/deploy_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/parallel.h"
#include "k8s/object.h"
#include "k8s/object_types.h"
#include "observe/clock.h"
#include "observe/monitor.h"

namespace quillfen::observe {

namespace obj = k8s::obj;
using base::Json;

namespace {

// Types other than Error and Warning, unknown ones included, fall through to the information mark.
const char* getStatusEventIcon(k8s::EventType type) {
  if (type == k8s::EventType::Error) return "[ERROR]";
  if (type == k8s::EventType::Warning) return "[WARNING]";
  return "[INFO]";
}

// Sums the addresses lists over the subsets: two in one subset and one in another give 3.
// Kubernetes keeps unready addresses under a different member, which isn't counted. A missing or
// null member adds nothing.
int64_t readyAddresses(const Json& endpoints) {
  int64_t n = 0;
  const auto& subsets = obj::at(endpoints, {"subsets"});
  if (subsets.is_array()) {
    for (const auto& s : subsets) {
      const auto& a = obj::at(s, {"addresses"});
      if (a.is_array()) n += static_cast<int64_t>(a.size());
    }
  }
  return n;
}

// Ready addresses by service name from one list of the namespace's endpoints; a failed list
// leaves every service without endpoints, as a failed read of each did.
std::map<std::string, int64_t> readyAddressesByService(const base::Result<Json>& eps) {
  std::map<std::string, int64_t> out;
  if (!eps) return out;
  // An Endpoints object bears the name of its Service, which is what serviceState looks up.
  for (const auto& ep : obj::items(*eps))
    out[obj::str(ep, {"metadata", "name"})] = readyAddresses(ep);
  return out;
}

// The items of a list read for `kind`, each turned into its state.
template <class T, class Read>
Listed<T> listed(std::string_view kind, const base::Result<Json>& list, Read read) {
  // Holds the address of the kind's entry, not a copy; reportWorkloads takes the printed kind from
  // it.
  Listed<T> out{&k8s::kindInfo(kind), std::nullopt, {}};
  if (!list) {
    // The items stay empty here, so readers of a Listed must test failure before they take an
    // empty list to mean that nothing exists.
    out.failure = list.error();
    return out;
  }
  for (const auto& item : obj::items(*list)) out.items.push_back(read(item));
  return out;
}

// Serves StatefulSets and Deployments alike, since both keep these counts at the same paths.
WorkloadState workloadState(const Json& w) {
  return {obj::str(w, {"metadata", "name"}), obj::num(w, {"status", "readyReplicas"}),
          obj::num(w, {"spec", "replicas"})};
}

// The container's state when it is not running; nothing for a running one.
std::optional<ContainerState> stoppedState(const Json& cs) {
  // Pairs the member name in the API object with the word shown to people. The first of the two
  // present as an object wins, and a running container matches neither.
  for (auto [state, shown] : {std::pair{"waiting", "Waiting"}, {"terminated", "Terminated"}}) {
    if (!obj::at(cs, {"state", state}).is_object()) continue;
    return ContainerState{obj::str(cs, {"name"}), shown, obj::str(cs, {"state", state, "reason"}),
                          obj::str(cs, {"state", state, "message"})};
  }
  return std::nullopt;
}

// Starts with zero counts and fills them from the two status lists. Init containers add restarts
// and stopped entries but stay out of ready and total: a pod with a pending init container and two
// ordinary ones, one of them ready, reads 1/2.
PodState podState(const Json& p) {
  PodState s{obj::str(p, {"metadata", "name"}), k8s::podPhaseOf(p), 0, 0, 0, {}, podTrouble(p)};
  // Init containers still to complete come first: one that fails keeps the others waiting.
  const auto& inits = obj::at(p, {"status", "initContainerStatuses"});
  if (inits.is_array()) {
    for (const auto& cs : inits) {
      const auto& t = obj::at(cs, {"state", "terminated"});
      // An init container that finished with exit code 0 has done its job. Skipping it also leaves
      // its earlier restarts out of the sum.
      if (t.is_object() && obj::num(t, {"exitCode"}) == 0) continue;
      s.restarts += obj::num(cs, {"restartCount"});
      if (auto st = stoppedState(cs)) s.stopped.push_back(std::move(*st));
    }
  }
  const auto& statuses = obj::at(p, {"status", "containerStatuses"});
  // A pod whose containers have no status yet keeps 0/0, together with whatever its init
  // containers showed.
  if (!statuses.is_array()) return s;
  for (const auto& cs : statuses) {
    // The total counts reported statuses, not the containers in the pod's spec.
    ++s.total;
    if (obj::flag(cs, {"ready"})) ++s.ready;
    s.restarts += obj::num(cs, {"restartCount"});
    // Unlike init containers, an ordinary container that terminated with exit code 0 is still
    // recorded as stopped.
    if (auto st = stoppedState(cs)) s.stopped.push_back(std::move(*st));
  }
  return s;
}

ServiceState serviceState(const Json& s, const std::map<std::string, int64_t>& ready) {
  ServiceState out{obj::str(s, {"metadata", "name"}), obj::str(s, {"spec", "type"}), 0, {}};
  // A service absent from the map keeps 0 endpoints. That covers a service without an Endpoints
  // object as well as a failed endpoints list.
  if (auto found = ready.find(out.name); found != ready.end()) out.endpoints = found->second;
  const auto& ports = obj::at(s, {"spec", "ports"});
  if (ports.is_array()) {
    for (const auto& p : ports) {
      const auto& target = obj::at(p, {"targetPort"});
      // Kubernetes lets targetPort be a number or a port name. A name such as "http" becomes 0
      // here, as does a missing value.
      out.ports.push_back({obj::str(p, {"name"}), obj::num(p, {"port"}),
                           target.is_number_integer() ? target.get<long long>() : 0});
    }
  }
  return out;
}

ClaimState claimState(const Json& p) {
  // This is the size the claim asks for, not the capacity of the volume bound to it.
  const auto& size = obj::at(p, {"spec", "resources", "requests", "storage"});
  return {obj::str(p, {"metadata", "name"}), obj::str(p, {"status", "phase"}),
          size.is_null() ? "unknown" : obj::quantity(size)};
}

// ---------------------------------------------------------------------------------------------
// The report's steps, each writing its section.

void reportHeader(base::Reporter& out, const std::string& ns) {
  out.line("Quillfen Deployment Status");
  out.line(std::string(28, '='));
  out.line("Namespace: " + ns);
  out.line();
}

void reportMissingNamespace(base::Reporter& out, const std::string& ns) {
  out.error(fmt::format("Namespace '{}' not found - Quillfen is not deployed", ns));
  out.line();
  out.line("Tip: Run 'quillfen deploy install' to deploy Quillfen");
}

// Workloads of one kind; with `required`, none is a problem.
void reportWorkloads(base::Reporter& out, const Listed<WorkloadState>& w, bool required) {
  // The API kind is used as the label and made plural with an s, so "StatefulSet" gives "No
  // StatefulSets found".
  std::string kind(w.kind->kind);
  if (w.failure) {
    out.warn(fmt::format("Failed to get {}s: {}", kind, w.failure->text()), 2);
    return;
  }
  if (w.items.empty()) {
    // An optional kind with no items prints nothing at all. The caller's choice of required
    // mirrors healthy(), which insists on StatefulSets but not on Deployments.
    if (required) out.error(fmt::format("No {}s found", kind), 2);
    return;
  }
  for (const auto& s : w.items) {
    out.line(fmt::format("  {} {} {}: {}/{} ready", s.ok() ? "[SUCCESS]" : "[ERROR]", kind, s.name,
                         s.ready, s.desired));
  }
}

void reportPods(base::Reporter& out, const Listed<PodState>& pods, bool verbose) {
  out.line();
  out.line("Pods:");
  if (pods.failure) {
    out.warn(fmt::format("Failed to get pods: {}", pods.failure->text()), 2);
    return;
  }
  if (pods.items.empty()) {
    out.error("No pods found", 2);
    return;
  }
  for (const auto& p : pods.items) {
    std::string line =
        fmt::format("  {} {}: {} ({}/{} containers ready)", p.ok() ? "[SUCCESS]" : "[ERROR]",
                    p.name, p.shownStatus(), p.ready, p.total);
    if (p.restarts > 0) line += fmt::format(" - {} restarts", p.restarts);
    out.line(line);
    // Container details need both verbose output and a failing pod, so a stopped container in a
    // pod that counts as ok isn't listed in the text.
    if (!verbose || p.ok()) continue;
    for (const auto& c : p.stopped) {
      out.line(fmt::format("    Container {}: {} - {}: {}", c.name, c.state, c.reason, c.message));
    }
  }
}

void reportServices(base::Reporter& out, const Listed<ServiceState>& services, bool verbose) {
  out.line();
  out.line("Services:");
  if (services.failure) {
    out.warn(fmt::format("Failed to get services: {}", services.failure->text()), 2);
    return;
  }
  if (services.items.empty()) {
    out.error("No services found", 2);
    return;
  }
  for (const auto& s : services.items) {
    // The mark follows the endpoint count directly, while healthy() asks the service's own ok().
    if (s.endpoints > 0) {
      out.success(fmt::format("{}: {} ({} endpoints)", s.name, s.type, s.endpoints), 2);
    } else {
      out.warn(fmt::format("{}: {} (no endpoints available)", s.name, s.type), 2);
    }
    if (!verbose) continue;
    for (const auto& p : s.ports) {
      out.line(fmt::format("    Port: {}:{} -> {}", p.name, p.port, p.target));
    }
  }
}

void reportStorage(base::Reporter& out, const Listed<ClaimState>& claims) {
  out.line();
  out.line("Storage:");
  if (claims.failure) {
    out.warn(fmt::format("Failed to get PVCs: {}", claims.failure->text()), 2);
    return;
  }
  if (claims.items.empty()) {
    // Having no claims is plain information, not an error, in keeping with healthy(), which
    // doesn't require them.
    out.info("No persistent volumes", 2);
    return;
  }
  for (const auto& c : claims.items) {
    if (c.ok()) {
      out.success(fmt::format("{}: {} ({})", c.name, c.phase, c.size), 2);
    } else {
      out.error(fmt::format("{}: {}", c.name, c.phase), 2);
    }
  }
}

// Prints what the caller fetched; the filter on event type and the limit belong to the request,
// not to this function.
void reportEvents(base::Reporter& out, const base::Result<Json>& events) {
  out.line();
  out.line("Recent Events:");
  if (!events) {
    out.warn(fmt::format("Failed to get events: {}", events.error().text()), 2);
    return;
  }
  if (obj::items(*events).empty()) {
    out.success("No warning or error events", 2);
    return;
  }
  // Read once, so the ages in the list are measured from the same instant.
  auto at = base::now();
  for (const auto& e : obj::items(*events)) {
    // The age runs from the event object's creation, so an event that keeps recurring shows how
    // long ago it first appeared.
    auto created = obj::time(e, {"metadata", "creationTimestamp"}).value_or(base::TimePoint{});
    out.line(fmt::format("  {} {}: {} ({} ago)",
                         getStatusEventIcon(k8s::parseEventType(obj::str(e, {"type"}))),
                         obj::str(e, {"reason"}), obj::str(e, {"message"}),
                         base::formatAge(at - created, base::AgeRounding::Nearest)));
  }
}

// Hands back the verdict it was given, which lets the caller end with this call.
bool reportOverall(base::Reporter& out, bool healthy) {
  out.line();
  out.progress("Overall Status: ");
  if (healthy) {
    out.success("Healthy");
    out.line();
    out.line("Tip: Quillfen is running successfully!");
    return true;
  }
  out.error("Issues Detected");
  out.line();
  out.line("Tip: Run with --verbose for more details or check recent events above");
  out.line();
  out.error("Deployment has health issues");
  return false;
}

}  // namespace

// StatefulSets, pods and services must have been listed, be non-empty and be ok throughout.
// Deployments must have been listed but may be none. Claims count only through the items at hand,
// so neither an empty nor a failed claims list changes the result.
bool DeploymentStatus::healthy() const {
  auto allOk = [](const auto& l) {
    // True for an empty list, which is why the kinds that must exist are also put through present.
    return std::all_of(l.items.begin(), l.items.end(), [](const auto& i) { return i.ok(); });
  };
  auto present = [](const auto& l) { return !l.failure && !l.items.empty(); };
  return present(statefulSets) && allOk(statefulSets) && !deployments.failure &&
         allOk(deployments) && present(pods) && allOk(pods) && present(services) &&
         allOk(services) && allOk(claims);
}

DeploymentStatus readDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                      const std::string& ns) {
  // The lists do not depend on each other: they go out together.
  struct Lists {
    // One slot per list. Each parallel read writes its own member, so the reads need no lock
    // between them.
    base::Result<Json> statefulSets, deployments, pods, services, endpoints, claims;
  } l;
  // Ties each slot to the resource that fills it. A further list needs a member in Lists and a row
  // here; the loop takes its count from the array.
  const std::pair<base::Result<Json> Lists::*, const k8s::GroupVersionResource*> reads[] = {
      {&Lists::statefulSets, &k8s::gvr::kStatefulSets},
      {&Lists::deployments, &k8s::gvr::kDeployments},
      {&Lists::pods, &k8s::gvr::kPods},
      {&Lists::services, &k8s::gvr::kServices},
      {&Lists::endpoints, &k8s::gvr::kEndpoints},
      {&Lists::claims, &k8s::gvr::kPersistentVolumeClaims}};
  // The callback's int carries no meaning, as the results go into l. The lines after this call
  // read l at once and so rely on the reads being finished.
  base::parallelMap<int>(std::size(reads), [&](size_t i) {
    l.*reads[i].first = c.rest->listAll(ctx, *reads[i].second, ns);
    return 0;
  });
  // Has to come before the services are converted, because their lambda looks up endpoint counts
  // in this map.
  auto ready = readyAddressesByService(l.endpoints);
  DeploymentStatus s;
  s.ns = ns;
  s.statefulSets = listed<WorkloadState>("StatefulSet", l.statefulSets, workloadState);
  s.deployments = listed<WorkloadState>("Deployment", l.deployments, workloadState);
  s.pods = listed<PodState>("Pod", l.pods, podState);
  s.services = listed<ServiceState>("Service", l.services,
                                    [&](const Json& svc) { return serviceState(svc, ready); });
  s.claims = listed<ClaimState>("PersistentVolumeClaim", l.claims, claimState);
  return s;
}

// Gives true for a healthy deployment and false for an unhealthy one or a missing namespace. An
// error is returned only when the namespace check fails for another reason; by then the header has
// been written.
base::Result<bool> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           base::Reporter& reporter, const std::string& ns,
                                           bool verbose) {
  reportHeader(reporter, ns);
  // A Namespace is itself a cluster-wide object, hence the empty namespace argument with ns passed
  // as the name.
  if (auto r = c.rest->get(ctx, k8s::gvr::kNamespaces, "", ns); !r) {
    if (!k8s::isNotFound(r.error())) return base::fail(r.error(), "failed to check namespace");
    reportMissingNamespace(reporter, ns);
    // Nothing deployed is no healthy deployment: a script gating on the status must stop.
    return false;
  }
  DeploymentStatus status = readDeploymentStatus(ctx, c, ns);
  reporter.line("Workloads:");
  reportWorkloads(reporter, status.statefulSets, true);
  reportWorkloads(reporter, status.deployments, false);
  reportPods(reporter, status.pods, verbose);
  reportServices(reporter, status.services, verbose);
  reportStorage(reporter, status.claims);
  bool healthy = status.healthy();
  // A healthy deployment without verbose output skips this request. The verdict is already fixed,
  // so a failed read of events merely prints a warning.
  if (!healthy || verbose) {
    reportEvents(reporter, c.rest->list(ctx, k8s::gvr::kEvents, ns,
                                        {.fieldSelector = "type!=Normal", .limit = 10}));
  }
  return reportOverall(reporter, healthy);
}

namespace {

// A failed list yields an empty array like an empty one; the caller records the failure elsewhere.
template <class T, class F>
Json jsonItems(const Listed<T>& l, F&& one) {
  Json a = Json::array();
  for (const auto& i : l.items) a.push_back(one(i));
  return a;
}

Json workloadJson(const WorkloadState& w) {
  return {{"name", w.name}, {"ready", w.ready}, {"desired", w.desired}, {"ok", w.ok()}};
}

// Carries both the status the text report shows and the bare phase, so a script can tell them
// apart. Stopped containers are included even when the pod is ok, where the text report leaves
// them out.
Json podJson(const PodState& p) {
  Json stopped = Json::array();
  for (const auto& c : p.stopped) {
    stopped.push_back(
        {{"name", c.name}, {"state", c.state}, {"reason", c.reason}, {"message", c.message}});
  }
  return {{"name", p.name},        {"status", p.shownStatus()},
          {"phase", p.phase.text}, {"ready", p.ready},
          {"total", p.total},      {"restarts", p.restarts},
          {"ok", p.ok()},          {"stopped_containers", stopped}};
}

Json serviceJson(const ServiceState& s) {
  Json ports = Json::array();
  for (const auto& p : s.ports) {
    // A target_port of 0 means the service names its target port or gives none.
    ports.push_back({{"name", p.name}, {"port", p.port}, {"target_port", p.target}});
  }
  return {{"name", s.name},
          {"type", s.type},
          {"endpoints", s.endpoints},
          {"ports", ports},
          {"ok", s.ok()}};
}

Json claimJson(const ClaimState& c) {
  return {{"name", c.name}, {"phase", c.phase}, {"size", c.size}, {"ok", c.ok()}};
}

}  // namespace

// Prints one document and returns the same verdict as the text report. If the namespace check
// fails for a reason other than not found, the error is returned and nothing is printed.
base::Result<bool> showDeploymentStatusJson(const base::Context& ctx, const k8s::Client& c,
                                            base::Reporter& reporter, const std::string& ns) {
  // Filled with defaults up front so that the document has the same keys when the namespace is
  // missing, with healthy already false.
  Json doc = {{"namespace", ns},
              {"namespace_found", true},
              {"healthy", false},
              {"stateful_sets", Json::array()},
              {"deployments", Json::array()},
              {"pods", Json::array()},
              {"services", Json::array()},
              {"persistent_volume_claims", Json::array()},
              {"events", Json::array()},
              {"list_errors", Json::object()}};
  if (auto r = c.rest->get(ctx, k8s::gvr::kNamespaces, "", ns); !r) {
    if (!k8s::isNotFound(r.error())) return base::fail(r.error(), "failed to check namespace");
    doc["namespace_found"] = false;
    reporter.line(base::toJsonIndent(doc));
    return false;
  }
  DeploymentStatus status = readDeploymentStatus(ctx, c, ns);
  // This reference into doc stays valid because the keys assigned below already exist, so their
  // values are replaced and no member is inserted. A new key belongs in the initial document
  // above.
  Json& errors = doc["list_errors"];
  // A list that failed is told apart from an empty one, as the text does.
  auto put = [&](const char* key, const auto& l, auto&& one) {
    // The failure is stored under the same key as the array, so a script that sees an empty pods
    // array can look for pods in list_errors.
    if (l.failure) errors[key] = l.failure->text();
    doc[key] = jsonItems(l, one);
  };
  put("stateful_sets", status.statefulSets, workloadJson);
  put("deployments", status.deployments, workloadJson);
  put("pods", status.pods, podJson);
  put("services", status.services, serviceJson);
  put("persistent_volume_claims", status.claims, claimJson);
  // Always read: a script has no --verbose to ask for them.
  auto events =
      c.rest->list(ctx, k8s::gvr::kEvents, ns, {.fieldSelector = "type!=Normal", .limit = 10});
  // Noted beside the failed lists, but without effect on healthy, which is computed from the
  // snapshot alone.
  if (!events) {
    errors["events"] = events.error().text();
  } else {
    for (const auto& e : obj::items(*events)) {
      // The creation time goes out as the API wrote it, not as an age, leaving the arithmetic to
      // the reader.
      doc["events"].push_back({{"type", obj::str(e, {"type"})},
                               {"reason", obj::str(e, {"reason"})},
                               {"message", obj::str(e, {"message"})},
                               {"created", obj::str(e, {"metadata", "creationTimestamp"})}});
    }
  }
  bool healthy = status.healthy();
  doc["healthy"] = healthy;
  reporter.line(base::toJsonIndent(doc));
  return healthy;
}

// Redraws the report at each tick until the context ends, then returns success. The ticker is the
// caller's and sets the pace; a new one fires first after a full period, so the screen holds just
// the introduction until then.
base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  base::Reporter& reporter, const std::string& ns, Ticker& ticker) {
  reporter.line(fmt::format("Watching Quillfen deployment status in namespace '{}'...", ns));
  reporter.line("Press Ctrl+C to stop watching");
  reporter.line();
  // Pushes the introduction out before the first wait, which could otherwise leave it sitting in a
  // buffer.
  reporter.flush();
  while (ticker.wait(ctx)) {
    // Terminal escape sequences that clear the screen and move the cursor to the top left, so each
    // report replaces the last.
    reporter.progress("\033[2J\033[H");
    // An error is printed and the next tick tries again, so a brief loss of the cluster doesn't
    // end the watch. An unhealthy verdict is ignored here, since the report has already shown it.
    if (auto r = displayDeploymentStatus(ctx, c, reporter, ns, false); !r) {
      reporter.line();
      reporter.line(fmt::format("Error: {}", r.error().text()));
    }
    reporter.line();
    reporter.line(fmt::format("Last updated: {}", clockText(base::now())));
    reporter.flush();
  }
  return {};
}

}  // namespace quillfen::observe

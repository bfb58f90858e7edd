/*
 * Gathers a troubleshooting report on one namespace and its cluster, writes it as a directory and
 * packs that directory into a bundle. runTroubleshoot first reads the cluster lists in parallel
 * into one ClusterReads, then runs the steps one after another, so they work from the same
 * answers; the log step alone goes back to the server. Steps share one Json report, in which each
 * fills its own part, and a failed step becomes a warning and an entry in the report instead of
 * ending the run. Files are written after the last step, the HTML page follows the report, and the
 * bundle comes last because it packs the files listed as written.
 */
#include "observe/troubleshoot.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/archive.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/reporter.h"
#include "build_info.h"
#include "cluster/info.h"
#include "k8s/object.h"
#include "k8s/object_types.h"
#include "observe/bundle_page.h"
#include "observe/monitor.h"
#include "observe/support_bundle.h"

namespace quillfen::observe {

namespace obj = k8s::obj;
using base::Json;

namespace {

// Settled at compile time, so it names the platform the binary was built for. The words match
// those Kubernetes uses for a node's operating system and architecture.
const char* buildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// A list member: null when empty, as the report's readers expect for an absent list.
Json listOrNull(Json a) {
  return a.empty() ? Json(nullptr) : a;
}

// Lowers the key but not the markers, so a marker has to be written in lower case to match. It
// matches anywhere in the key: "key" hits "API-Key" and "monkey" alike.
bool keyHasMarker(const std::string& key, std::initializer_list<const char*> markers) {
  std::string k = base::toLower(key);
  for (const char* m : markers) {
    if (k.find(m) != std::string::npos) return true;
  }
  return false;
}

// The key alone decides: a marked key keeps its name and loses its value, and other entries are
// copied as they are. Anything but an object, such as absent labels, gives null.
Json sanitizeMap(const Json& m, std::initializer_list<const char*> markers) {
  if (!m.is_object()) return nullptr;
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    out[it.key()] = keyHasMarker(it.key(), markers) ? Json("[REDACTED]") : *it;
  }
  return out;
}

// The detour through std::map puts the keys in byte order, so the same content is written in the
// same order whatever order the server sent. A value that is not an object passes through, which
// keeps the null from sanitizeMap.
Json sortedObject(const Json& m) {
  if (!m.is_object()) return m;
  std::map<std::string, Json> sorted;
  for (auto it = m.begin(); it != m.end(); ++it) sorted[it.key()] = *it;
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

}  // namespace

Json sanitizeLabels(const Json& labels) {
  return sortedObject(
      sanitizeMap(labels, {"token", "key", "secret", "password", "auth", "credential"}));
}

// Two markers more than for labels, so an annotation such as "cert-manager.io/issuer" is redacted
// here while a label of that name is kept.
Json sanitizeAnnotations(const Json& annotations) {
  return sortedObject(sanitizeMap(
      annotations, {"token", "key", "secret", "password", "auth", "credential", "cert", "tls"}));
}

// Works line by line and replaces a whole line, not just the value in it, so the number of lines
// stays the same. The words are compared with a lowered copy and must be lower case themselves.
std::string sanitizeLogs(const std::string& text) {
  static const char* words[] = {"password",    "token",         "key",       "secret",
                                "auth",        "credential",    "api_key",   "apikey",
                                "bearer",      "authorization", "x-api-key", "client_secret",
                                "private_key", "certificate",   "passwd"};
  std::vector<std::string> lines = base::split(text, '\n');
  for (auto& line : lines) {
    // Only a line that could hold a name and a value is looked at: "token expired" stays, "Token:
    // abc" is replaced. A clock time such as 12:30 also supplies the colon.
    if (line.find('=') == std::string::npos && line.find(':') == std::string::npos) continue;
    std::string lower = base::toLower(line);
    for (const char* w : words) {
      if (lower.find(w) != std::string::npos) {
        line = "[LOG LINE REDACTED - POTENTIAL SECRET DETECTED]";
        break;
      }
    }
  }
  return base::join(lines, "\n");
}

namespace {

// Everything the collectors read, asked for side by side before they run: on one multiplexed
// connection the whole report costs a few round trips instead of one per list, and a kind two
// collectors look at is read once.
struct ClusterReads {
  // Each answer keeps its own error, so one refused list does not spoil the others; the step that
  // needs it decides what the failure means.
  base::Result<Json> version, nodes, storageClasses, events;
  // Keyed by the address of the k8s::gvr constant, not by its content. Pass list() that constant
  // itself, not a copy, and only a kind named in readCluster's kInds: at() throws for anything
  // else.
  std::map<const k8s::GroupVersionResource*, base::Result<Json>> lists;  // of the namespace
  // With --since: events before `cutoff` are left out, logs are asked for the last seconds.
  std::optional<base::TimePoint> cutoff;
  // Set together with `cutoff` by runTroubleshoot; without a value the logs are not limited by
  // age.
  std::optional<long> logSeconds;

  const base::Result<Json>& list(const k8s::GroupVersionResource& r) const { return lists.at(&r); }
};

ClusterReads readCluster(const base::Context& ctx, const k8s::Client& c, const std::string& ns) {
  // A step that calls reads.list() for a new kind needs that kind added here first. The order is
  // free, since each answer is stored under its own entry's address.
  static const k8s::GroupVersionResource* const kInds[] = {
      &k8s::gvr::kStatefulSets, &k8s::gvr::kDeployments,     &k8s::gvr::kPods,
      &k8s::gvr::kServices,     &k8s::gvr::kEndpoints,       &k8s::gvr::kPersistentVolumeClaims,
      &k8s::gvr::kConfigMaps,   &k8s::gvr::kServiceAccounts, &k8s::gvr::kRoles,
      &k8s::gvr::kRoleBindings, &k8s::gvr::kSecrets};
  // The number of numbered cases in the switch below. With 11 kinds there are 15 requests, and
  // request 6 reads kInds[2], the pods. A new fixed read needs a new case, a higher count here and
  // its own line where the answers are moved out.
  constexpr size_t kFixed = 4;
  auto& rest = *c.rest;
  auto answers = base::parallelMap<base::Result<Json>>(
      kFixed + std::size(kInds),
      [&](size_t i) -> base::Result<Json> {
        switch (i) {
          case 0:
            return rest.serverVersion(ctx);
          case 1:
            return rest.list(ctx, k8s::gvr::kNodes, "");
          case 2:
            return rest.list(ctx, k8s::gvr::kStorageClasses, "");
          case 3:
            // All of them: the newest are kept, and the server lists the oldest first.
            return rest.listAll(ctx, k8s::gvr::kEvents, ns);
          default:
            return rest.listAll(ctx, *kInds[i - kFixed], ns);
        }
      },
      c.rest->parallelRequests());
  // Takes the answers by position, so these indexes must agree with the cases above.
  ClusterReads reads{.version = std::move(answers[0]),
                     .nodes = std::move(answers[1]),
                     .storageClasses = std::move(answers[2]),
                     .events = std::move(answers[3])};
  for (size_t k = 0; k < std::size(kInds); ++k) {
    reads.lists.emplace(kInds[k], std::move(answers[kFixed + k]));
  }
  return reads;
}

using Collector = std::function<base::Result<void>(const base::Context&, const k8s::Client&,
                                                   const ClusterReads&, Json&)>;

base::Result<void> collectSystemInfo(const base::Context&, const k8s::Client&, const ClusterReads&,
                                     Json& report) {
  // This time is taken when the step runs, after the cluster has been read, so it is a little
  // later than the timestamp at the top of the report.
  report["systemInfo"] = {
      {"cli",
       {{"version", build::kVersion}, {"buildTime", build::kDate}, {"gitCommit", build::kCommit}}},
      {"os", buildOS()},
      {"arch", buildArch()},
      {"timestamp", base::formatRFC3339(base::now())}};
  return {};
}

base::Result<void> collectClusterInfo(const base::Context&, const k8s::Client&,
                                      const ClusterReads& reads, Json& report) {
  const auto& version = reads.version;
  // The version and the nodes are both required. Failing here leaves clusterInfo as the null it
  // started as, because the part is written only at the end.
  if (!version) return base::fail(version.error(), "failed to get cluster version");
  std::string git = obj::str(*version, {"gitVersion"});
  const auto& nodes = reads.nodes;
  if (!nodes) return base::fail(nodes.error(), "failed to get nodes");
  Json nodeList = Json::array();
  for (const auto& n : obj::items(*nodes)) {
    Json roles = Json::array();
    for (auto& role : cluster::nodeRoleList(obj::at(n, {"metadata", "labels"}))) {
      roles.push_back(std::move(role));
    }
    // The node's old phase where it reports no Ready condition, as the report always had it.
    cluster::NodeStatus ready = cluster::nodeReadyStatus(n);
    std::string status = ready == cluster::NodeStatus::Unknown ? obj::str(n, {"status", "phase"})
                                                               : cluster::nodeStatusText(ready);
    // An absent capacity is reported as "0", so both resource fields are always strings.
    auto cap = [&](const char* k) {
      const Json& v = obj::at(n, {"status", "capacity", k});
      return v.is_null() ? std::string("0") : obj::quantity(v);
    };
    nodeList.push_back({{"name", obj::str(n, {"metadata", "name"})},
                        {"status", status},
                        {"roles", listOrNull(roles)},
                        {"version", obj::str(n, {"status", "nodeInfo", "kubeletVersion"})},
                        {"os", obj::str(n, {"status", "nodeInfo", "operatingSystem"})},
                        {"architecture", obj::str(n, {"status", "nodeInfo", "architecture"})},
                        {"resources", {{"cpu", cap("cpu")}, {"memory", cap("memory")}}}});
  }
  Json classes = Json::array();
  // Optional, unlike the version and the nodes: without this list the classes become null and the
  // step still succeeds.
  if (const auto& scs = reads.storageClasses) {
    for (const auto& sc : obj::items(*scs)) {
      auto summary = cluster::storageClassSummary(sc);
      classes.push_back({{"name", summary.name},
                         {"provisioner", summary.provisioner},
                         {"isDefault", summary.isDefault}});
    }
  }
  report["clusterInfo"] = {{"version", git},
                           {"platform", cluster::platformFromVersion(git)},
                           {"nodes", listOrNull(nodeList)},
                           {"storageClasses", listOrNull(classes)}};
  return {};
}

// The rows of each part of the deployment status; `overall` ends false at the first unhealthy
// row.
Json workloadRows(const ClusterReads& reads, bool& overall) {
  Json rows = Json::array();
  for (auto [r, type] : {std::pair{&k8s::gvr::kStatefulSets, "StatefulSet"},
                         std::pair{&k8s::gvr::kDeployments, "Deployment"}}) {
    const auto& l = reads.list(*r);
    // A list that failed gives no rows here and does not touch `overall`; collectDeploymentStatus
    // finds the failure afterwards with firstFailedList. The other row functions do the same with
    // their main list.
    if (!l) continue;
    for (const auto& w : obj::items(*l)) {
      int64_t ready = obj::num(w, {"status", "readyReplicas"});
      int64_t desired = obj::num(w, {"spec", "replicas"});
      // 3 ready of 3 is healthy and 2 of 3 is not. A workload scaled to zero has 0 of 0 and is
      // also not healthy, because at least one replica must be ready.
      bool healthy = ready == desired && ready > 0;
      overall = overall && healthy;
      rows.push_back({{"type", type},
                      {"name", obj::str(w, {"metadata", "name"})},
                      {"ready", ready},
                      {"desired", desired},
                      {"healthy", healthy}});
    }
  }
  return rows;
}

Json podRows(const ClusterReads& reads, bool& overall) {
  Json rows = Json::array();
  const auto& l = reads.list(k8s::gvr::kPods);
  if (!l) return rows;
  for (const auto& p : obj::items(*l)) {
    int ready = 0, total = 0;
    int64_t restarts = 0;
    const Json& st = obj::at(p, {"status", "containerStatuses"});
    if (st.is_array()) {
      // Counts the containers the status reports, not those the spec asks for. A pod with no
      // statuses yet has 0 of 0, and then its phase alone decides whether it is healthy.
      for (const auto& cs : st) {
        ++total;
        if (obj::flag(cs, {"ready"})) ++ready;
        restarts += obj::num(cs, {"restartCount"});
      }
    }
    const Json& inits = obj::at(p, {"status", "initContainerStatuses"});
    if (inits.is_array()) {
      for (const auto& cs : inits) {
        // Those of one that has not yet succeeded: the restarts of a failing init container.
        const Json& t = obj::at(cs, {"state", "terminated"});
        // An init container that ended with exit code 0 adds nothing, even if it needed 2 restarts
        // to get there. One waiting in back-off after 5 restarts has no terminated state and adds
        // 5.
        if (!t.is_object() || obj::num(t, {"exitCode"}) != 0) {
          restarts += obj::num(cs, {"restartCount"});
        }
      }
    }
    k8s::PodPhaseText phase = k8s::podPhaseOf(p);
    // Both are needed: a Running pod with 1 of 2 containers ready is unhealthy, since a container
    // may be down while the phase still says Running.
    bool healthy = phase == k8s::PodPhase::Running && ready == total;
    overall = overall && healthy;
    // A failing init container is what a Pending pod waits on: name it, as kubectl does.
    std::string trouble = podTrouble(p);
    rows.push_back({{"name", obj::str(p, {"metadata", "name"})},
                    {"status", trouble.starts_with("Init:") ? trouble : phase.text},
                    {"ready", ready},
                    {"total", total},
                    {"restarts", restarts},
                    {"healthy", healthy}});
  }
  return rows;
}

// Ready addresses per Endpoints object, from one list for all services rather than a read per
// service.
std::map<std::string, int64_t> readyAddressesByName(const ClusterReads& reads) {
  // An Endpoints object carries the name of its Service, so the name is what serviceRows joins the
  // two by.
  std::map<std::string, int64_t> ready;
  const auto& eps = reads.list(k8s::gvr::kEndpoints);
  if (!eps) return ready;
  for (const auto& ep : obj::items(*eps)) {
    int64_t n = 0;
    const Json& subsets = obj::at(ep, {"subsets"});
    if (subsets.is_array()) {
      for (const auto& sub : subsets) {
        // Only "addresses" is counted; pods that are not ready are listed under
        // "notReadyAddresses". Two subsets with 2 and 1 addresses give 3.
        const Json& a = obj::at(sub, {"addresses"});
        if (a.is_array()) n += static_cast<int64_t>(a.size());
      }
    }
    ready[obj::str(ep, {"metadata", "name"})] = n;
  }
  return ready;
}

Json serviceRows(const ClusterReads& reads, bool& overall) {
  Json rows = Json::array();
  const auto& l = reads.list(k8s::gvr::kServices);
  if (!l) return rows;
  std::map<std::string, int64_t> ready;
  // A namespace without services needs no endpoint counts.
  if (!obj::items(*l).empty()) ready = readyAddressesByName(reads);
  for (const auto& s : obj::items(*l)) {
    std::string name = obj::str(s, {"metadata", "name"});
    std::string type = obj::str(s, {"spec", "type"});
    auto found = ready.find(name);
    int64_t endpoints = found == ready.end() ? 0 : found->second;
    // A LoadBalancer counts as healthy even with 0 endpoints; any other type needs at least one
    // ready address. A service with no entry in the map has 0.
    bool healthy = endpoints >= 1 || type == "LoadBalancer";
    overall = overall && healthy;
    rows.push_back(
        {{"name", name}, {"type", type}, {"endpoints", endpoints}, {"healthy", healthy}});
  }
  return rows;
}

Json claimRows(const ClusterReads& reads, bool& overall) {
  Json rows = Json::array();
  const auto& l = reads.list(k8s::gvr::kPersistentVolumeClaims);
  if (!l) return rows;
  for (const auto& p : obj::items(*l)) {
    std::string phase = obj::str(p, {"status", "phase"});
    // The size the claim asks for, not what the volume provides, so it is known even while the
    // claim is still unbound.
    const Json& size = obj::at(p, {"spec", "resources", "requests", "storage"});
    bool healthy = phase == "Bound";
    overall = overall && healthy;
    rows.push_back({{"name", obj::str(p, {"metadata", "name"})},
                    {"status", phase},
                    {"size", size.is_null() ? std::string("unknown") : obj::quantity(size)},
                    {"healthy", healthy}});
  }
  return rows;
}

// The first of the namespace's lists that could not be read, named by its kind.
using NamedList = std::pair<const k8s::GroupVersionResource*, const char*>;

std::optional<base::Error> firstFailedList(const ClusterReads& reads,
                                           std::span<const NamedList> kinds) {
  // Stops at the first failure, so the order of `kinds` decides which one the operator sees when
  // several lists failed.
  for (const auto& [r, name] : kinds) {
    if (const auto& l = reads.list(*r); !l) {
      return base::wrap(l.error(), std::string("failed to list ") + name);
    }
  }
  return std::nullopt;
}

base::Result<void> collectDeploymentStatus(const base::Context&, const k8s::Client&,
                                           const ClusterReads& reads, Json& report) {
  // Passed by reference through all four row functions, each of which can only turn it false. It
  // starts true, so a namespace that was read in full and has nothing in it stays true.
  bool overall = true;
  Json workloads = workloadRows(reads, overall);
  Json pods = podRows(reads, overall);
  Json services = serviceRows(reads, overall);
  Json storage = claimRows(reads, overall);
  const NamedList read[] = {{&k8s::gvr::kStatefulSets, "statefulsets"},
                            {&k8s::gvr::kDeployments, "deployments"},
                            {&k8s::gvr::kPods, "pods"},
                            {&k8s::gvr::kServices, "services"},
                            {&k8s::gvr::kPersistentVolumeClaims, "PVCs"}};
  auto failed = firstFailedList(reads, read);
  // What could not be read is not known to be healthy.
  if (failed) overall = false;
  report["deploymentStatus"] = {{"overall", overall},
                                {"workloads", listOrNull(workloads)},
                                {"pods", listOrNull(pods)},
                                {"services", listOrNull(services)},
                                {"storage", listOrNull(storage)}};
  // Fails only after the part has been stored: the rows that could be read stay in the report,
  // next to the error that runSteps records.
  if (failed) return base::fail(*failed);
  return {};
}

// The annotation kubectl apply leaves on an object holds the whole object as applied: on a
// Secret, its values.
constexpr const char* kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

base::Result<void> collectKubernetesResources(const base::Context&, const k8s::Client&,
                                              const ClusterReads& reads, Json& report) {
  Json resources = Json::object();
  // These lists go into the report whole, as the server returned them. Secrets must not be added
  // here, since that would copy their values; they get rows of their own below.
  const NamedList kinds[] = {
      {&k8s::gvr::kStatefulSets, "StatefulSets"},
      {&k8s::gvr::kDeployments, "Deployments"},
      {&k8s::gvr::kServices, "Services"},
      {&k8s::gvr::kConfigMaps, "ConfigMaps"},
      {&k8s::gvr::kPersistentVolumeClaims, "PersistentVolumeClaims"},
      {&k8s::gvr::kServiceAccounts, "ServiceAccounts"},
      {&k8s::gvr::kRoles, "Roles"},
      {&k8s::gvr::kRoleBindings, "RoleBindings"},
  };
  for (const auto& [r, key] : kinds) {
    if (const auto& l = reads.list(*r)) resources[key] = *l;
  }
  if (const auto& l = reads.list(k8s::gvr::kSecrets)) {
    Json secrets = Json::array();
    for (const auto& s : obj::items(*l)) {
      Json keys = Json::array();
      // Only the names of the entries are taken from the data, never the values.
      const Json& data = obj::at(s, {"data"});
      if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
      }
      Json annotations = sanitizeAnnotations(obj::at(s, {"metadata", "annotations"}));
      // sanitizeAnnotations does not catch this one, because its key contains none of the markers,
      // so it is redacted by its exact name.
      if (annotations.is_object() && annotations.contains(kLastApplied)) {
        annotations[kLastApplied] = "[REDACTED]";
      }
      // listOrNull takes a copy of `keys`, and the count further down still needs the original:
      // moving it into the call would make "dataCount" wrong.
      secrets.push_back({{"name", obj::str(s, {"metadata", "name"})},
                         {"type", obj::str(s, {"type"})},
                         {"dataKeys", listOrNull(keys)},
                         {"labels", sanitizeLabels(obj::at(s, {"metadata", "labels"}))},
                         {"annotations", annotations},
                         {"dataCount", keys.size()},
                         {"note", "SECURITY: All secret values redacted"}});
    }
    resources["Secrets"] = listOrNull(secrets);
  }
  // A kind that could not be read has no entry at all, while a namespace without secrets has
  // "Secrets" as null. As with the deployment status, the part is stored before the step reports a
  // failure.
  report["resources"] = sortedObject(resources);
  const NamedList secrets[] = {{&k8s::gvr::kSecrets, "Secrets"}};
  // Secrets are checked last, so a failure of one of the kinds above is the one reported when both
  // occur.
  auto failed = firstFailedList(reads, kinds);
  if (!failed) failed = firstFailedList(reads, secrets);
  if (failed) return base::fail(*failed);
  return {};
}

constexpr size_t kReportEventLimit = 100;

base::Result<void> collectKubernetesEvents(const base::Context&, const k8s::Client&,
                                           const ClusterReads& reads, Json& report) {
  const auto& l = reads.events;
  if (!l) return base::fail(l.error());
  // Newest first, by when each last happened; the server's order is oldest first.
  std::vector<std::pair<base::TimePoint, const Json*>> newest;
  // The pairs point into the list held by `reads`, which outlives this function, so sorting moves
  // small pairs instead of whole events.
  for (const auto& e : obj::items(*l)) {
    if (reads.cutoff) {
      // An event with no time of any kind cannot be shown to be too old, so it is kept.
      auto last = eventNewestTime(e);
      if (last && *last < *reads.cutoff) continue;
    }
    Event ev = eventFromObject(e);
    auto at = ev.lastTime ? ev.lastTime : obj::time(e, {"metadata", "creationTimestamp"});
    // An event with no time sorts behind all the others and is the first to go when the limit
    // cuts.
    newest.emplace_back(at.value_or(base::TimePoint::min()), &e);
  }
  // Stable, so events with the same time keep the server's order and the report does not change
  // between equal inputs.
  std::stable_sort(newest.begin(), newest.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The note has to be made before the resize, which loses the full number. The total counts what
  // passed the cutoff: if 340 did, the note says "the newest 100 of 340 events, newest first".
  if (newest.size() > kReportEventLimit) {
    report["eventsNote"] =
        fmt::format("the newest {} of {} events, newest first", kReportEventLimit, newest.size());
    newest.resize(kReportEventLimit);
  }
  Json events = Json::array();
  for (const auto& [at, ep] : newest) {
    const Json& e = *ep;
    // "timestamp" is when the event object was created, while the order follows when it last
    // happened. An old event that keeps repeating can therefore stand above one created later.
    events.push_back(
        {{"type", obj::str(e, {"type"})},
         {"reason", obj::str(e, {"reason"})},
         {"message", obj::str(e, {"message"})},
         {"object",
          obj::str(e, {"involvedObject", "kind"}) + "/" + obj::str(e, {"involvedObject", "name"})},
         {"timestamp", base::formatRFC3339(obj::time(e, {"metadata", "creationTimestamp"}))},
         // The events API's own count (series) where the older field is not set.
         {"count", eventFromObject(e).count}});
  }
  report["events"] = listOrNull(events);
  return {};
}

// In bytes, 50 KiB for each log fetched; a restarted container has two, each with its own limit.
constexpr size_t kLogLimit = 51200;
// Goes through sanitizeLogs with the text behind it and survives because it holds neither "=" nor
// ":".
constexpr const char* kLogCut = "... (truncated)\n";

// The newest part of one container's log: whole lines from the end, up to the limit, behind a
// line that says older ones were left out, so a chatty container cannot swell the report and
// what led up to now is what support reads.
std::string containerLogTail(const base::Context& ctx, const k8s::Client& c, const std::string& ns,
                             const std::string& pod, const std::string& container,
                             std::optional<long> sinceSeconds, bool previous) {
  std::string text;
  bool cut = false;
  // Drops the oldest bytes until at most `limit` remain. With 60000 bytes and a limit of 51200,
  // `from` starts at 8800 and then moves to the next line start, so slightly less than the limit
  // is usually kept. `cut` stays set once anything has been dropped, even if a later call has
  // nothing to do.
  auto keepNewest = [&](size_t limit) {
    if (text.size() <= limit) return;
    size_t from = text.size() - limit;
    // Start at a line's beginning unless the one line is longer than the limit.
    if (from > 0 && text[from - 1] != '\n') {
      // The line feed must not be the last byte: starting behind it would leave nothing. In that
      // case the cut stays in the middle of the line.
      if (auto nl = text.find('\n', from); nl != std::string::npos && nl + 1 < text.size()) {
        from = nl + 1;
      }
    }
    text.erase(0, from);
    cut = true;
  };
  // Asks for at most the last 100 lines, within sinceSeconds when that is set. The byte limit is
  // still needed, as lines can be of any length. While streaming, the text is trimmed only once it
  // passes 102400 bytes, so each trim drops at least half of it and small chunks do not cause an
  // erase each.
  auto r = c.rest->streamPodLogs(ctx, ns, pod,
                                 {.container = container,
                                  .previous = previous,
                                  .sinceSeconds = sinceSeconds,
                                  .tailLines = 100},
                                 [&](std::string_view data) {
                                   text.append(data);
                                   // Bounded while reading, trimmed exactly at the end.
                                   if (text.size() > 2 * kLogLimit) keepNewest(kLogLimit);
                                   return true;
                                 });
  // The message takes the place of the log and whatever had arrived is dropped. One unreadable
  // container thus does not fail the step or hide the others.
  if (!r) return "Error getting logs: " + r.error().text();
  keepNewest(kLogLimit);
  // The limit applies to the raw text; redaction and the truncation line come afterwards, so the
  // result may be somewhat longer or shorter.
  return sanitizeLogs(cut ? kLogCut + text : text);
}

base::Result<void> collectContainerLogs(const base::Context& ctx, const k8s::Client& c,
                                        const ClusterReads& reads, Json& report) {
  // A reference into the report itself, which runTroubleshoot fills with a string before any step
  // runs; get_ref throws on another type. Leave that entry in place until the logs have been
  // fetched.
  const std::string& ns = report["namespace"].get_ref<const std::string&>();
  const auto& pods = reads.list(k8s::gvr::kPods);
  if (!pods) return base::fail(pods.error());
  struct Wanted {
    std::string pod, container;
    bool previous = false;
  };
  std::vector<Wanted> wanted;
  for (const auto& p : obj::items(*pods)) {
    std::string pod = obj::str(p, {"metadata", "name"});
    const Json& containers = obj::at(p, {"spec", "containers"});
    if (!containers.is_array()) continue;
    for (const auto& ct : containers) wanted.push_back({pod, obj::str(ct, {"name"})});
    // A container that restarted died in its previous run; that run's log says why, while the
    // current one is often empty or waiting in back-off.
    const Json& statuses = obj::at(p, {"status", "containerStatuses"});
    if (!statuses.is_array()) continue;
    for (const auto& st : statuses) {
      // A restarted container is fetched twice. With pod "db-0", container "main" and 2 restarts,
      // the keys are "db-0/main" and "db-0/main/previous"; only the run just before the current
      // one is asked for.
      if (obj::num(st, {"restartCount"}) > 0) {
        wanted.push_back({pod, obj::str(st, {"name"}), true});
      }
    }
  }
  // Every container's tail at once: they share the connection and wait on nothing but it.
  auto texts = base::parallelMap<std::string>(
      wanted.size(),
      [&](size_t i) {
        // Runs for many containers at once, so it only reads `wanted` and `reads` and returns its
        // text. The report is not touched until all are back.
        return containerLogTail(ctx, c, ns, wanted[i].pod, wanted[i].container, reads.logSeconds,
                                wanted[i].previous);
      },
      c.rest->parallelRequests());
  std::map<std::string, std::string> logs;
  for (size_t i = 0; i < wanted.size(); ++i) {
    logs[wanted[i].pod + "/" + wanted[i].container + (wanted[i].previous ? "/previous" : "")] =
        std::move(texts[i]);
  }
  // With no logs the key is left out altogether: writeReport and the closing list of files both go
  // by its presence.
  if (!logs.empty()) {
    Json j = Json::object();
    for (auto& [k, v] : logs) j[k] = v;
    report["containerLogs"] = j;
  }
  return {};
}

// Replaces what the file held. `mode` counts only when the file is created, and the umask is taken
// off it; a file that already exists keeps its permissions. A failure part of the way leaves a
// partly written file behind.
base::Result<void> writeFileMode(const std::string& path, const std::string& text, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    // One call may take fewer bytes than offered, so the loop goes on from `off`; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may change errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return base::fail("write " + path + ": " + err);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so ignoring this result could pass off
  // an incomplete file as written.
  if (::close(fd) != 0) return base::fail("close " + path + ": " + std::strerror(errno));
  return {};
}

// The files written, relative to `dir`: the bundle packs these and nothing else the directory
// may hold from earlier runs.
base::Result<std::vector<std::string>> writeReport(const Json& report, const std::string& dir) {
  std::vector<std::string> written = {"troubleshoot-report.json"};
  if (auto r = writeFileMode(dir + "/" + written[0], base::toJsonIndent(report) + "\n", 0666); !r) {
    return base::fail(r.error());
  }
  auto logs = report.find("containerLogs");
  // Without logs the report is the only file and no logs folder is made.
  if (logs == report.end() || !logs->is_object() || logs->empty()) return written;
  std::string logDir = dir + "/logs";
  if (auto r = base::makeDirs(logDir, 0755); !r) return base::fail(r.error());
  for (auto it = logs->begin(); it != logs->end(); ++it) {
    std::string file = it.key();
    // The keys hold slashes, which would otherwise name folders: "db-0/main/previous" becomes
    // "logs/db-0_main_previous.log". Kubernetes allows no underscore in pod or container names, so
    // two keys cannot end up as the same file.
    std::replace(file.begin(), file.end(), '/', '_');
    written.push_back("logs/" + file + ".log");
    if (auto r = writeFileMode(dir + "/" + written.back(), it->get<std::string>(), 0644); !r) {
      return base::fail(r.error());
    }
  }
  return written;
}

constexpr const char* kPageFile = "index.html";

// Null tells bundlePageOf that the list could not be read. The pointer leads into the given
// result, which has to outlive its use.
const Json* listOrNone(const base::Result<Json>& l) {
  return l ? &*l : nullptr;
}

using Step = std::pair<const char*, Collector>;

// Runs the steps in order, each announced with its outcome. The steps that could not collect
// their part go into the report by title without its dots: it says what it lacks, so that no
// one reads a missing part as a healthy one.
std::vector<CollectorOutcome> runSteps(const base::Context& ctx, const k8s::Client& client,
                                       base::Reporter& reporter, const std::vector<Step>& steps,
                                       const ClusterReads& reads, Json& report) {
  // Keyed by the step's title, so two steps must not share one, or the later error would replace
  // the earlier.
  Json missing = Json::object();
  std::vector<CollectorOutcome> outcomes;
  for (const auto& [title, step] : steps) {
    reporter.progress(title);
    // Shows the title before the step starts; the log step can take a while and would otherwise
    // seem to hang without a name.
    reporter.flush();
    std::string name = title;
    while (name.ends_with('.')) name.pop_back();
    // A failed step does not stop the ones after it, and what it stored before failing stays in
    // the report.
    if (auto r = step(ctx, client, reads, report); !r) {
      reporter.warn(r.error().text(), 1);
      missing[name] = r.error().text();
      outcomes.push_back({name, false, r.error().text()});
    } else {
      reporter.outcome(base::Reporter::Kind::Success);
      outcomes.push_back({name, true, ""});
    }
  }
  // "complete" is written only when it is false; a report without the key had no failed step.
  if (!missing.empty()) {
    report["complete"] = false;
    report["collectionErrors"] = missing;
  }
  return outcomes;
}

}  // namespace

base::Result<void> runTroubleshoot(const base::Context& ctx, const k8s::Client& client,
                                   RunLog& reporter, const std::string& ns,
                                   const std::string& configNamespace, const std::string& apiURL,
                                   const TroubleshootOptions& o) {
  // One moment serves as both the report's timestamp and the base of the cutoff, so the window
  // does not shift with the time the reads take.
  base::TimePoint started = base::now();
  // The parts start out null, or empty for "resources", so one whose step failed before storing
  // anything is still visible in the file.
  Json report = {{"timestamp", base::formatRFC3339(started)},
                 {"namespace", ns},
                 {"config",
                  {{"namespace", configNamespace},
                   {"apiUrl", apiURL},
                   {"cliVersion", build::kVersion},
                   {"configSource", "sanitized"}}},
                 {"systemInfo", nullptr},
                 {"clusterInfo", nullptr},
                 {"deploymentStatus", nullptr},
                 {"resources", Json::object()},
                 {"events", nullptr}};
  // This order is the order on the terminal and in collectors.json. collectContainerLogs is added
  // only on request, which makes 6 steps instead of 5.
  std::vector<Step> steps = {
      {"Collecting system information...", collectSystemInfo},
      {"Collecting cluster information...", collectClusterInfo},
      {"Collecting deployment status...", collectDeploymentStatus},
      {"Collecting Kubernetes resources...", collectKubernetesResources},
      {"Collecting Kubernetes events...", collectKubernetesEvents},
  };
  if (o.includeLogs) steps.push_back({"Collecting container logs...", collectContainerLogs});
  ClusterReads reads = readCluster(ctx, client, ns);
  std::optional<base::Duration> since;
  // Zero or a negative value means no limit. The cutoff may be set after the reads because it only
  // filters events already fetched, but it has to be set before the steps run. For the logs, 1.5
  // seconds asks for 2.
  if (o.since > base::Duration::zero()) {
    since = o.since;
    reads.cutoff = started - o.since;
    // The API counts whole seconds; a part of one still asks for it.
    reads.logSeconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(o.since).count());
  }
  std::vector<CollectorOutcome> outcomes = runSteps(ctx, client, reporter, steps, reads, report);
  Json missing = report.value("collectionErrors", Json::object());
  reporter.progress("Generating report...");
  auto written = writeReport(report, o.outputDir);
  if (written) {
    // Built after all steps, from their outcomes and the finished report, and also from the raw
    // pod and event lists, which hold more than the report's rows.
    BundlePage page = bundlePageOf(report, listOrNone(reads.list(k8s::gvr::kPods)),
                                   listOrNone(reads.events), outcomes, reads.cutoff, since);
    if (auto r = writeFileMode(o.outputDir + "/" + kPageFile, renderBundlePage(page), 0644); !r) {
      written = base::fail(r.error());
    } else {
      // Added to the list so that the bundle packs the page too; it packs only what is listed here
      // and the extra members.
      written->push_back(kPageFile);
    }
  }
  // Covers both the report files and the page. Unlike a failed step this ends the run with an
  // error, and no bundle is made.
  if (!written) {
    reporter.line();
    return base::fail(written.error(), "failed to write report");
  }
  reporter.outcome(base::Reporter::Kind::Success);
  reporter.line();
  // Failed steps lead to a warning, not an error: the function still returns success if the files
  // and the bundle could be written. With logs on and one failure it says "1 of 6 steps failed".
  if (missing.empty()) {
    reporter.success("Troubleshooting report generated successfully!");
  } else {
    reporter.warn(
        fmt::format("Troubleshooting report is incomplete: {} of {} steps failed (see "
                    "the warnings above)",
                    missing.size(), steps.size()));
  }
  reporter.line(fmt::format("Report location: {}", o.outputDir));
  reporter.line();
  reporter.line("Files generated:");
  reporter.line("  - troubleshoot-report.json (main report)");
  // Only when there were logs to write.
  if (report.contains("containerLogs")) reporter.line("  - logs/ (container logs directory)");

  // The directory is complete and stays whatever happens to the bundle.
  std::string bundle = o.archivePath.empty() ? defaultBundlePath(o.outputDir) : o.archivePath;
  // These two exist only in the bundle, not in the directory. The log is copied at this point, so
  // the lines printed from here on, such as the bundle's own location, are not in it.
  std::vector<std::pair<std::string, std::string>> extra = {
      {"quillfen.log", sanitizeLogs(reporter.logged())},
      {"collectors.json", base::toJsonIndent(collectorsDocument(outcomes)) + "\n"}};
  if (auto r = writeSupportBundle(bundle, o.outputDir, *written, extra); !r) {
    return base::fail(r.error(), "failed to write support bundle " + bundle);
  }
  reporter.line(fmt::format("Support bundle: {}", bundle));
  if (o.upload) {
    reporter.line();
    reporter.progress("Uploading to support portal...");
    reporter.warn(
        "upload functionality not yet implemented - please manually send the report to "
        "support",
        1);
  }
  return {};
}

}  // namespace quillfen::observe

/*
 * Judges from pod objects whether a workload's rollout is stuck, and collects what explains it.
 * currentPods narrows a workload to the pods of its newest revision, PodWatch::failure judges one
 * pod, and describeFailure adds events and logs to the verdict. The only state kept between calls
 * is the time since when each pod has been unschedulable, so failure has to be called repeatedly
 * with an advancing `now`, and keepOnly drops the pods that are gone.
 */
#include "deploy/pod_watch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "k8s/kinds.h"
#include "k8s/object.h"
#include "observe/monitor.h"

namespace quillfen::deploy {

using base::Json;
namespace obj = k8s::obj;

namespace {

// Waiting reasons the kubelet will not get past without a change to the pod or the cluster.
constexpr std::array<std::string_view, 5> kHopelessReasons = {
    "CrashLoopBackOff", "ImagePullBackOff", "ErrImagePull", "CreateContainerConfigError",
    "InvalidImageName"};

bool hopeless(std::string_view reason) {
  return std::find(kHopelessReasons.begin(), kHopelessReasons.end(), reason) !=
         kHopelessReasons.end();
}

// An init container that has done its part: it ran to success, or it is a started sidecar.
bool initFinished(const Json& cs) {
  const Json& t = obj::at(cs, {"state", "terminated"});
  // A terminated state decides alone: a non-zero exit leaves the container unfinished, and the
  // ones after it have to wait.
  if (t.is_object()) return obj::num(t, {"exitCode"}) == 0;
  // A plain init container is not ready while it still runs, so running and ready together mean a
  // sidecar.
  return obj::at(cs, {"state", "running"}).is_object() && obj::flag(cs, {"ready"});
}

// The "Init:" prefix is only for display: crashLoop compares the bare reason, so
// "Init:CrashLoopBackOff" sets it too and describeFailure then fetches logs.
std::optional<PodFailure> containerFailure(const Json& pod, const Json& cs, bool init) {
  std::string reason = obj::str(cs, {"state", "waiting", "reason"});
  if (!hopeless(reason)) return std::nullopt;
  return PodFailure{.pod = obj::name(pod),
                    .reason = (init ? "Init:" : "") + reason,
                    .container = obj::str(cs, {"name"}),
                    .message = obj::str(cs, {"state", "waiting", "message"}),
                    .crashLoop = reason == "CrashLoopBackOff"};
}

// The result points into `pod` and lives no longer than it does; null when the condition is not
// reported.
const Json* condition(const Json& pod, std::string_view type) {
  const Json& conds = obj::at(pod, {"status", "conditions"});
  if (!conds.is_array()) return nullptr;
  for (const auto& c : conds) {
    if (obj::str(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

bool unschedulable(const Json& pod) {
  const Json* c = condition(pod, "PodScheduled");
  // The reason is checked as well, because PodScheduled is also "False" for a pod held back by
  // scheduling gates.
  return c && obj::str(*c, {"status"}) == "False" && obj::str(*c, {"reason"}) == kUnschedulable;
}

// A StatefulSet recreates a pod under the same name; the uid gives the new one its own grace
// period.
std::string uidOf(const Json& pod) {
  std::string uid = obj::str(pod, {"metadata", "uid"});
  return uid.empty() ? obj::name(pod) : uid;
}

// "a\r\nb\n" gives "a" and "b": the last newline adds no empty line, while blank lines in between
// are kept.
std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(base::visibleText(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The pod's events, oldest first.
std::vector<observe::Event> podEvents(const base::Context& ctx, const k8s::Client& client,
                                      const std::string& ns, const std::string& pod) {
  std::vector<observe::Event> events;
  auto list = client.rest->list(ctx, k8s::gvr::kEvents, ns,
                                {.fieldSelector = "involvedObject.name=" + pod});
  // Events only add detail, so a failed list counts as having none.
  if (!list) return events;
  for (const auto& e : obj::items(*list)) events.push_back(observe::eventFromObject(e));
  // Whole seconds: the kubelet's timestamps have no fraction, the scheduler's event time has,
  // which would put its older event after theirs within the same second. Within a second the
  // list's order (event names grow with their creation time) stands.
  auto second = [](const observe::Event& e) {
    // 10:00:05.7 and 10:00:05 both become 10:00:05. An event without a time gets the clock's epoch
    // and sorts first.
    return std::chrono::floor<std::chrono::seconds>(e.lastTime.value_or(base::TimePoint{}));
  };
  std::stable_sort(events.begin(), events.end(),
                   [&](const auto& a, const auto& b) { return second(a) < second(b); });
  return events;
}

constexpr size_t kShownEvents = 5;
constexpr long kShownLogLines = 20;

}  // namespace

// Container trouble is reported on first sight, an unschedulable pod only after it has stayed so
// for the whole of grace_.
std::optional<PodFailure> PodWatch::failure(const Json& pod, base::TimePoint now) {
  // A pod on its way out is replaced anyway.
  if (obj::find(pod, {"metadata", "deletionTimestamp"})) return std::nullopt;
  const Json& inits = obj::at(pod, {"status", "initContainerStatuses"});
  if (inits.is_array()) {
    for (const auto& cs : inits) {
      if (initFinished(cs)) continue;
      // Only the init container that runs now can fail; the later ones have not started.
      if (auto f = containerFailure(pod, cs, true)) return f;
      break;
    }
  }
  const Json& statuses = obj::at(pod, {"status", "containerStatuses"});
  if (statuses.is_array()) {
    for (const auto& cs : statuses) {
      if (auto f = containerFailure(pod, cs, false)) return f;
    }
  }
  if (!unschedulable(pod)) {
    // Any break resets the clock; a pod that becomes unschedulable again starts a new grace
    // period.
    unschedulableSince_.erase(uidOf(pod));
    return std::nullopt;
  }
  // try_emplace keeps the first time seen. With a grace of 30 s and a first sight at 12:00:00, a
  // call at 12:00:20 reports nothing and one at 12:00:30 reports the failure.
  auto since = unschedulableSince_.try_emplace(uidOf(pod), now).first->second;
  if (now - since < grace_) return std::nullopt;
  // condition() cannot be null here, as unschedulable() has just found it. The container stays
  // empty and crashLoop unset, so describeFailure asks for no logs.
  return PodFailure{.pod = obj::name(pod),
                    .reason = kUnschedulable,
                    .message = obj::str(*condition(pod, "PodScheduled"), {"message"})};
}

// Pods still listed keep their first time, so their grace period runs on. The pointers must not be
// null.
void PodWatch::keepOnly(const std::vector<const Json*>& pods) {
  std::map<std::string, base::TimePoint> kept;
  for (const Json* p : pods) {
    if (auto it = unschedulableSince_.find(uidOf(*p)); it != unschedulableSince_.end()) {
      kept.insert(*it);
    }
  }
  unschedulableSince_ = std::move(kept);
}

// An empty string means ready. The checks run from the most telling to the vaguest, and the bare
// phase comes last.
std::string podWaitingState(const Json& pod) {
  if (obj::find(pod, {"metadata", "deletionTimestamp"})) return "Terminating";
  const Json* ready = condition(pod, "Ready");
  if (ready && obj::str(*ready, {"status"}) == "True") return "";
  if (std::string trouble = observe::podTrouble(pod); !trouble.empty()) return trouble;
  if (const Json* s = condition(pod, "PodScheduled"); s && obj::str(*s, {"status"}) == "False") {
    std::string reason = obj::str(*s, {"reason"});
    return reason.empty() ? "Pending" : reason;
  }
  const Json& inits = obj::at(pod, {"status", "initContainerStatuses"});
  if (inits.is_array()) {
    size_t done = 0;
    for (const auto& cs : inits) done += initFinished(cs) ? 1 : 0;
    if (done < inits.size()) {
      // With three init containers of which one has finished, this reads "Init:1/3".
      return "Init:" + std::to_string(done) + "/" + std::to_string(inits.size());
    }
  }
  const Json& statuses = obj::at(pod, {"status", "containerStatuses"});
  if (statuses.is_array()) {
    for (const auto& cs : statuses) {
      if (std::string r = obj::str(cs, {"state", "waiting", "reason"}); !r.empty()) return r;
    }
  }
  std::string phase = obj::str(pod, {"status", "phase"});
  if (phase == "Running") return "Running, not ready";
  return phase.empty() ? "Pending" : phase;
}

// An empty list means that the newest revision or its pods are not known yet, and is no error;
// only a failed list call is.
base::Result<std::vector<Json>> currentPods(const base::Context& ctx, const k8s::Client& client,
                                            const Json& workload) {
  std::vector<Json> pods;
  // An empty selector would match every pod of the namespace. With generation 4 and
  // observedGeneration 3 the list stays empty too.
  std::string selector = observe::podSelectorOf(workload);
  // Until the workload's controller has seen the latest spec, its revision is the old one's.
  if (selector.empty() || obj::num(workload, {"status", "observedGeneration"}) <
                              obj::num(workload, {"metadata", "generation"})) {
    return pods;
  }
  const std::string ns = obj::str(workload, {"metadata", "namespace"});
  if (obj::str(workload, {"kind"}) == "StatefulSet") {
    std::string revision = obj::str(workload, {"status", "updateRevision"});
    if (revision.empty()) return pods;
    // The StatefulSet controller labels each pod with its revision, so pods still on the old one
    // drop out.
    selector += ",controller-revision-hash=" + revision;
  } else {
    // A Deployment's pods do not carry its revision number. The ReplicaSet with the same revision
    // annotation has the hash that labels them.
    const char* kRevision = "deployment.kubernetes.io/revision";
    std::string revision = obj::str(workload, {"metadata", "annotations", kRevision});
    if (revision.empty()) return pods;
    auto sets = client.rest->list(ctx, k8s::gvr::kReplicaSets, ns, {.labelSelector = selector});
    if (!sets) return base::fail(sets.error());
    std::string hash;
    for (const auto& rs : obj::items(*sets)) {
      if (obj::str(rs, {"metadata", "annotations", kRevision}) != revision) continue;
      const Json& owners = obj::at(rs, {"metadata", "ownerReferences"});
      bool ours = false;
      if (owners.is_array()) {
        for (const auto& o : owners) {
          // Labels and revision number may also fit another Deployment's ReplicaSet; the owner's
          // uid settles it.
          ours = ours || obj::str(o, {"uid"}) == obj::str(workload, {"metadata", "uid"});
        }
      }
      if (ours) hash = obj::str(rs, {"metadata", "labels", "pod-template-hash"});
    }
    // The ReplicaSet of this revision may not exist yet; without its hash the selector would take
    // in old pods as well.
    if (hash.empty()) return pods;
    selector += ",pod-template-hash=" + hash;
  }
  auto list = client.rest->list(ctx, k8s::gvr::kPods, ns, {.labelSelector = selector});
  if (!list) return base::fail(list.error());
  for (const auto& p : obj::items(*list)) pods.push_back(p);
  return pods;
}

// Always returns a text: events and logs that cannot be read never hide the failure itself.
std::string describeFailure(const base::Context& ctx, const k8s::Client& client,
                            const std::string& ns, const PodFailure& f) {
  std::string text = "pod " + f.pod + " is failing: " + f.reason;
  std::string detail;
  if (!f.container.empty()) detail = "container " + f.container;
  if (!f.message.empty()) {
    detail += (detail.empty() ? "" : ": ") + base::visibleText(f.message);
  }
  if (!detail.empty()) text += " (" + detail + ")";
  auto events = podEvents(ctx, client, ns, f.pod);
  if (!events.empty()) {
    text += "\nLast events of pod " + f.pod + ":";
    // Events are sorted oldest first, so the tail is the newest: of 8 events, those at index 3 to
    // 7 are shown.
    size_t from = events.size() > kShownEvents ? events.size() - kShownEvents : 0;
    for (size_t i = from; i < events.size(); ++i) {
      text += "\n  " + events[i].reason + ": " + base::visibleText(events[i].message);
    }
  }
  if (!f.crashLoop) return text;
  // The run that crashed is the previous one; a container that has not restarted has only one.
  const char* run = "previous run";
  k8s::PodLogOptions o{.container = f.container, .previous = true, .tailLines = kShownLogLines};
  auto logs = client.rest->podLogs(ctx, ns, f.pod, o);
  if (!logs || logs->empty()) {
    // Only `previous` changes; container and line limit stay. The error shown below is then that
    // of this second request.
    o.previous = false;
    run = "current run";
    logs = client.rest->podLogs(ctx, ns, f.pod, o);
  }
  if (logs && !logs->empty()) {
    text += "\nLast log lines of container " + f.container + " (" + run + "):";
    for (const auto& line : textLines(*logs)) text += "\n  " + line;
  } else if (!logs) {
    // Why there is nothing to show, in the kubelet's words, rather than silence.
    text += "\nNo logs of container " + f.container + ": " + base::visibleText(logs.error().text());
  }
  return text;
}

// One such event, which the cluster autoscaler records on a pod it adds a node for, is enough,
// however old. If the events cannot be read the answer is false.
bool scaleUpUnderway(const base::Context& ctx, const k8s::Client& client, const std::string& ns,
                     const std::string& pod) {
  auto events = podEvents(ctx, client, ns, pod);
  return std::any_of(events.begin(), events.end(),
                     [](const auto& e) { return e.reason == "TriggeredScaleUp"; });
}

}  // namespace quillfen::deploy

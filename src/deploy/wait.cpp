#include "deploy/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/reporter.h"
#include "deploy/pod_watch.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {

long number(const Json& obj, std::initializer_list<const char*> path, long def) {
  const Json* v = k8s::obj::find(obj, path);
  return v && v->is_number() ? v->get<long>() : def;
}

constexpr size_t kShownWaitingPods = 5;

// Wakes the wait as soon as the controller or a pod of its namespace changes, so that a ready
// pod or a crash loop is seen when the server reports it, not at the next poll. The polls go on
// beside it: a watch the server ends or refuses is opened again, and costs nothing but time.
class ChangeWatch {
 public:
  ChangeWatch(const base::Context& ctx, const k8s::Client& client, const std::string& ns)
      : ctx_(ctx.withCancel()) {
    const k8s::WatchOptions controller{.fieldSelector = "metadata.name=controller"};
    for (const auto* r : {&k8s::gvr::kPods, &k8s::gvr::kStatefulSets, &k8s::gvr::kDeployments}) {
      k8s::WatchOptions opts = r == &k8s::gvr::kPods ? k8s::WatchOptions{} : controller;
      threads_.emplace_back([this, &client, ns, r, opts] { follow(client, *r, ns, opts); });
    }
  }
  ~ChangeWatch() { ctx_.cancel(); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Sleeps for `d`, or less once something changed (but at least kSettle after the last
  // look, so that a burst of events is one look); false when `ctx` ended.
  bool sleep(const base::Context& ctx, base::Duration d) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < d) {
      if (!ctx.sleep(std::min<base::Duration>(kSlice, d))) return false;
      if (std::chrono::steady_clock::now() - start >= kSettle && changed_.exchange(false)) {
        return true;
      }
    }
    changed_ = false;
    return !ctx.done();
  }

 private:
  static constexpr auto kSlice = std::chrono::milliseconds(25);
  static constexpr auto kSettle = std::chrono::milliseconds(100);
  static constexpr auto kReopenPause = std::chrono::seconds(1);

  void follow(const k8s::Client& client, const k8s::GroupVersionResource& r, const std::string& ns,
              k8s::WatchOptions opts) {
    while (!ctx_.done()) {
      (void)client.rest->watch(ctx_, r, ns, opts, [&](const Json& event) {
        // Each reopening starts where the last stream ended.
        std::string version = k8s::obj::str(event, {"object", "metadata", "resourceVersion"});
        if (!version.empty() && k8s::obj::str(event, {"type"}) != "ERROR") {
          opts.resourceVersion = version;
        } else if (k8s::obj::str(event, {"type"}) == "ERROR") {
          opts.resourceVersion.clear();  // expired: start from now
        }
        changed_ = true;
        return !ctx_.done();
      });
      if (!ctx_.sleep(kReopenPause)) return;
    }
  }

  base::Context ctx_;
  std::atomic<bool> changed_{false};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// "; pod controller-1: ContainerCreating" for each pod of the current template not yet ready.
std::string waitingText(const std::vector<PodWaiting>& pods) {
  std::string text;
  for (size_t i = 0; i < pods.size() && i < kShownWaitingPods; ++i) {
    text += "; pod " + pods[i].pod + ": " + pods[i].state;
  }
  if (pods.size() > kShownWaitingPods) {
    text += "; " + std::to_string(pods.size() - kShownWaitingPods) + " more pods not ready";
  }
  return text;
}

// The first pod that will not become ready, and what the others still lack. A pod read that
// fails says nothing: the counts go on deciding.
std::optional<PodFailure> judgePods(const base::Context& ctx, const k8s::Client& client,
                                    const std::string& ns, const Json& workload, PodWatch& watch,
                                    std::vector<PodWaiting>& waiting) {
  auto pods = currentPods(ctx, client, workload);
  if (!pods) return std::nullopt;
  waiting.clear();
  std::vector<const Json*> seen;
  std::optional<PodFailure> failed;
  auto now = std::chrono::system_clock::now();
  for (const auto& pod : *pods) {
    seen.push_back(&pod);
    if (std::string state = podWaitingState(pod); !state.empty()) {
      waiting.push_back({k8s::obj::name(pod), state});
    }
    if (failed) continue;
    failed = watch.failure(pod, now);
    // The autoscaler adding a node for it: the pod is only waiting.
    if (failed && failed->reason == kUnschedulable &&
        scaleUpUnderway(ctx, client, ns, failed->pod)) {
      failed.reset();
    }
  }
  watch.keepOnly(seen);
  return failed;
}

}  // namespace

ControllerProgress controllerProgress(const Json& w) {
  ControllerProgress p;
  p.desired = number(w, {"spec", "replicas"}, 1);
  long generation = number(w, {"metadata", "generation"}, 0);
  long observed = number(w, {"status", "observedGeneration"}, 0);
  // Until the workload's controller has seen the latest spec, its counts describe the old one.
  if (observed < generation) return p;
  long ready = number(w, {"status", "readyReplicas"}, 0);
  long updated = number(w, {"status", "updatedReplicas"}, 0);
  p.ready = std::min(ready, updated);
  p.done = p.ready >= p.desired;
  // A Deployment's ready count includes old pods until they are gone (a restart keeps them
  // ready while the new ones start).
  if (k8s::obj::str(w, {"kind"}) == "Deployment") {
    p.done = p.done && number(w, {"status", "replicas"}, 0) <= updated;
  }
  return p;
}

base::Result<void> waitForController(const base::Context& parent, const k8s::Client& client,
                                     base::Reporter& reporter, const std::string& ns,
                                     const WaitOptions& o) {
  auto ctx = parent.withTimeout(o.timeout);
  std::string shown;
  std::string lastError;
  ControllerProgress last;
  bool seen = false;
  PodWatch watch(o.unschedulableGrace);
  std::optional<ChangeWatch> changes;
  if (o.watchChanges) changes.emplace(ctx, client, ns);
  std::vector<PodWaiting> waiting;
  auto show = [&](const std::string& line) {
    if (o.terminal) {
      reporter.progress("\r\033[K" + line);
    } else if (line != shown) {
      reporter.line(line);
    }
    reporter.flush();
    shown = line;
  };
  auto finishLine = [&] {
    if (o.terminal && !shown.empty()) reporter.line();
  };
  for (;;) {
    auto w = client.rest->get(
        ctx, o.kind == "Deployment" ? k8s::gvr::kDeployments : k8s::gvr::kStatefulSets, ns,
        "controller");
    if (!w && k8s::isNotFound(w.error()) && o.kind.empty()) {
      w = client.rest->get(ctx, k8s::gvr::kDeployments, ns, "controller");
    }
    if (w) {
      lastError.clear();
      seen = true;
      last = controllerProgress(*w);
      show("waiting for controller: " + std::to_string(last.ready) + "/" +
           std::to_string(last.desired) + " ready");
      if (last.done) {
        finishLine();
        return {};
      }
      if (auto failed = judgePods(ctx, client, ns, *w, watch, waiting)) {
        finishLine();
        return base::fail(describeFailure(ctx, client, ns, *failed));
      }
    } else if (k8s::isNotFound(w.error())) {
      show("waiting for controller: not created yet");
    } else if (!ctx.done() && !w.error().is<base::DeadlineExceeded>()) {
      // A request cut short by the wait's own bound says nothing the timeout does not.
      lastError = w.error().text();
    }
    if (!(changes ? changes->sleep(ctx, o.interval) : ctx.sleep(o.interval))) break;
  }
  finishLine();
  if (parent.canceled()) {
    return base::fail(base::Error(
        "interrupted while waiting for the controller: " +
            (seen ? std::to_string(last.ready) + "/" + std::to_string(last.desired) + " ready"
                  : std::string("not created yet")),
        base::Canceled{}));
  }
  std::string msg =
      "timed out after " + base::formatDuration(o.timeout) +
      " waiting for the controller in namespace " + ns + " to become ready (" +
      (seen ? std::to_string(last.ready) + "/" + std::to_string(last.desired) + " ready"
            : std::string("no controller StatefulSet or Deployment found")) +
      waitingText(waiting) + ")";
  if (!lastError.empty()) msg += "; last error: " + lastError;
  msg += "; check its pods with 'kubectl get pods -n " + ns + "' or 'quillfen deploy status'";
  return base::fail(msg);
}

}  // namespace quillfen::deploy

#pragma once
// Component health of a deployment: the labelled objects of one namespace turned into verdicts,
// with pod, container and event detail for the workloads. Read-only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "k8s/client.h"
#include "k8s/kinds.h"
#include "k8s/object.h"
#include "k8s/object_types.h"

namespace quillfen::observe {

enum class HealthStatus { Healthy, Warning, Unhealthy, Pending, Unknown };
// "Healthy", "Warning", "Unhealthy", "Pending" or "Unknown", as reports and JSON name it.
const char* healthText(HealthStatus s);

// The label every object of the product carries.
inline constexpr const char* kProductSelector = "app.kubernetes.io/name=quillfen";

// What finds the deployment's objects and pods: the product's name label of this version's
// manifests, the `app=controller` label of installs made by earlier versions (whose pods carry
// only that), and the managed-by label this tool puts on what it writes.
const std::vector<std::string>& productSelectors();
// The objects of one kind that any of the product selectors selects, each once, in name order,
// as a list object ("items"). The first failed list is the error.
base::Result<base::Json> listProductObjects(const base::Context& ctx, const k8s::Client& client,
                                            const k8s::GroupVersionResource& resource,
                                            const std::string& ns);

struct PodCondition {
  std::string type, status, reason, message;
};

struct Event {
  k8s::EventTypeText type;
  std::string reason;
  std::string message;
  int32_t count = 0;
  std::optional<base::TimePoint> firstTime;  // nullopt: the zero time
  std::optional<base::TimePoint> lastTime;
  std::string source;
};

struct ContainerHealth {
  std::string name;
  HealthStatus status = HealthStatus::Unknown;
  bool ready = false;
  int32_t restartCount = 0;
  std::string state;
  std::string message;
  std::string lastState;
};

struct PodHealth {
  std::string name;
  HealthStatus status = HealthStatus::Unknown;
  k8s::PodPhaseText phase;
  std::string ready;
  int32_t restarts = 0;
  std::string age;
  std::string node;
  std::string message;
  std::vector<PodCondition> conditions;
  std::vector<Event> events;
  std::vector<ContainerHealth> containers;
};

struct ComponentHealth {
  std::string name;
  std::string kind;
  std::string ns;
  HealthStatus status = HealthStatus::Unknown;
  std::string message;
  base::TimePoint lastUpdated{};
  std::map<std::string, std::string> details;
  std::vector<PodHealth> pods;
};

base::Json toJson(const PodCondition& c);
base::Json toJson(const Event& e);
base::Json toJson(const ContainerHealth& c);
base::Json toJson(const PodHealth& p);
base::Json toJson(const ComponentHealth& c);

// A Kubernetes core/v1 Event object as the tool reports it. Events written through the events
// API (the scheduler's FailedScheduling, for one) carry eventTime and series instead of the
// older timestamps, count and source: those stand in for them, as kubectl reads them.
Event eventFromObject(const base::Json& obj);

// One object's health from its own fields, as its kind's health view in the kind table judges
// it (pods and events are left for the caller to add). `endpoints` is a Service's Endpoints
// object, when there is one.
ComponentHealth healthOf(const k8s::KindInfo& kind, const base::Json& object,
                         const base::Json* endpoints = nullptr);
PodHealth podHealthOf(const base::Json& pod, base::TimePoint at);
// What keeps a pod from running, as kubectl's STATUS column names it: "Init:CrashLoopBackOff"
// for an init container that fails (the first one not completed), else the reason of the last
// container that fails (ImagePullBackOff, CrashLoopBackOff, CreateContainerConfigError, ...);
// empty when nothing fails.
std::string podTrouble(const base::Json& pod);
// The label selector of a workload's pods ("app=x,tier=y"), from its match labels.
std::string podSelectorOf(const base::Json& workload);

class Monitor {
 public:
  explicit Monitor(const k8s::Client& client) : client_(&client) {}

  // Every labelled object of the namespace whose kind status shows (the kind table's health
  // views: Deployments, StatefulSets, Services, ConfigMaps, Secrets and PVCs), ordered by kind
  // then name.
  base::Result<std::vector<ComponentHealth>> getQuillfenHealth(const base::Context& ctx,
                                                               const std::string& ns) const;
  // The labelled objects of one kind, judged; a workload's with its pods.
  base::Result<std::vector<ComponentHealth>> getKindHealth(const base::Context& ctx,
                                                           const k8s::KindInfo& kind,
                                                           const std::string& ns) const;
  base::Result<std::vector<PodHealth>> getPodsForWorkload(const base::Context& ctx,
                                                          const base::Json& workload) const;
  base::Result<std::vector<PodHealth>> getPodHealth(const base::Context& ctx, const std::string& ns,
                                                    const std::string& selector) const;
  // The pod's newest events (at most kPodEventLimit), from one read of its namespace's events
  // that every pod of the same check shares.
  base::Result<std::vector<Event>> getEventsForPod(const base::Context& ctx,
                                                   const base::Json& pod) const;

  static constexpr size_t kPodEventLimit = 10;

 private:
  struct EventIndex {
    std::string ns;
    std::map<std::string, std::vector<Event>> byName;  // involvedObject.name -> newest first
    std::optional<base::Error> failure;
  };
  const EventIndex& podEvents(const base::Context& ctx, const std::string& ns) const;

  const k8s::Client* client_;
  // The steps of one check run side by side; the first to need the events reads them.
  std::shared_ptr<std::mutex> podEventsMu_ = std::make_shared<std::mutex>();
  mutable std::optional<EventIndex> podEvents_;
};

}  // namespace quillfen::observe

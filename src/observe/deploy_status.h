#pragma once
// `deploy status`: a strict health gate over everything in the deployment namespace —
// workloads, pods, services with their endpoints, claims, and recent warning events.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "k8s/kinds.h"
#include "k8s/object_types.h"
#include "observe/clock.h"

namespace quillfen::observe {

struct WorkloadState {
  std::string name;
  int64_t ready = 0;
  int64_t desired = 0;
  bool ok() const { return ready == desired && ready > 0; }
};

// A container that is not running, as its state says.
struct ContainerState {
  std::string name;
  std::string state;  // "Waiting" or "Terminated"
  std::string reason, message;
};

struct PodState {
  std::string name;
  k8s::PodPhaseText phase;
  int ready = 0, total = 0;
  int64_t restarts = 0;
  std::vector<ContainerState> stopped;  // init containers still to complete first
  std::string trouble;                  // what keeps it from running (podTrouble)
  bool ok() const { return phase == k8s::PodPhase::Running && ready == total; }
  // The phase, or an init container's failure ("Init:CrashLoopBackOff"), which the phase
  // (Pending) would hide.
  std::string shownStatus() const { return trouble.starts_with("Init:") ? trouble : phase.text; }
};

struct ServicePort {
  std::string name;
  int64_t port = 0;
  long long target = 0;  // a named target port reads 0
};

struct ServiceState {
  std::string name;
  std::string type;
  int64_t endpoints = 0;  // ready addresses
  std::vector<ServicePort> ports;
  // Without endpoints only a load balancer is healthy: its endpoints may be outside.
  bool ok() const { return endpoints > 0 || type == "LoadBalancer"; }
};

struct ClaimState {
  std::string name;
  std::string phase;
  std::string size;  // the requested storage; "unknown" when not given
  bool ok() const { return phase == "Bound"; }
};

// One kind's objects in the namespace, or why they could not be listed.
template <class T>
struct Listed {
  const k8s::KindInfo* kind = nullptr;  // a row of the kind table
  std::optional<base::Error> failure;
  std::vector<T> items;
};

struct DeploymentStatus {
  std::string ns;
  Listed<WorkloadState> statefulSets;  // none is a failure: the controller runs in one
  Listed<WorkloadState> deployments;
  Listed<PodState> pods;
  Listed<ServiceState> services;
  Listed<ClaimState> claims;  // a failed list is a warning only
  bool healthy() const;
};

// The namespace's workloads, pods, services (with their endpoints) and claims, read side by
// side.
DeploymentStatus readDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                      const std::string& ns);

// Prints the report; true when everything is healthy. A missing namespace is reported as such
// and fails the gate: nothing is deployed.
base::Result<bool> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           base::Reporter& reporter, const std::string& ns,
                                           bool verbose);

// The same report as one JSON document (every list, the recent warning events, and why a list
// could not be read); true when everything is healthy.
base::Result<bool> showDeploymentStatusJson(const base::Context& ctx, const k8s::Client& c,
                                            base::Reporter& reporter, const std::string& ns);

// The report, refreshed at every tick (every five seconds in the command) until the context
// ends.
base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  base::Reporter& reporter, const std::string& ns, Ticker& ticker);

}  // namespace quillfen::observe

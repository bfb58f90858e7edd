#pragma once
// Waiting for the controller workload of a namespace (its StatefulSet, else its Deployment)
// to have every desired replica updated and ready, and giving up at once when one of its pods
// fails in a way that waiting will not mend.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"

namespace quillfen::deploy {

struct WaitOptions {
  base::Duration interval = std::chrono::seconds(2);
  base::Duration timeout = std::chrono::minutes(10);
  // At a terminal the progress line is rewritten in place; elsewhere each change is a line.
  bool terminal = false;
  std::FILE* out = stdout;
  // "StatefulSet" or "Deployment": only that workload (a chosen controller mode, while the
  // other may still be there); empty: the StatefulSet, else the Deployment.
  std::string kind;
  // How long a pod of the controller may stay unschedulable before the wait gives up on it.
  base::Duration unschedulableGrace = std::chrono::seconds(30);
  // Also watch the controller and the namespace's pods, and look again as soon as they change
  // rather than at the next poll.
  bool watchChanges = true;
};

struct ControllerProgress {
  long ready = 0;  // replicas of the current template that are ready
  long desired = 0;
  bool done = false;
};

// Progress of a StatefulSet or Deployment object as the API server reports it.
ControllerProgress controllerProgress(const base::Json& workload);

// Polls every `options.interval` (sooner when a watched object changes) for at most
// `options.timeout` of `ctx`. Ended by a cancel of `ctx` (the operator's interrupt), the error
// carries base::Canceled and says so. A pod of the current template that crash-loops, cannot pull
// its image or start its container, or stays unschedulable ends it with an error that shows the
// pod's events and logs.
base::Result<void> waitForController(const base::Context& ctx, const k8s::Client& client,
                                     base::Reporter& reporter, const std::string& ns,
                                     const WaitOptions& options);

}  // namespace quillfen::deploy

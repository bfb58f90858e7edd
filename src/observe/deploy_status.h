#pragma once
// `deploy status`: a strict health gate over everything in the deployment namespace —
// workloads, pods, services with their endpoints, claims, and recent warning events.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "observe/clock.h"

namespace quillfen::observe {

// Prints the report; true when everything is healthy. A missing namespace is reported as such
// and fails the gate: nothing is deployed.
base::Result<bool> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           base::Reporter& reporter, const std::string& ns,
                                           bool verbose);

// The report, refreshed at every tick (every five seconds in the command) until the context
// ends.
base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  base::Reporter& reporter, const std::string& ns, Ticker& ticker);

}  // namespace quillfen::observe

#pragma once
// `deploy status`: a strict health gate over everything in the deployment namespace —
// workloads, pods, services with their endpoints, claims, and recent warning events.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "k8s/client.h"

namespace quillfen::observe {

// The age form of `deploy status`: nearest whole unit, halves to even.
std::string formatStatusDuration(base::Duration d);

// Prints the report. In the one-shot mode an unhealthy report ends the process with status 1.
base::Result<void> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           const std::string& ns, bool verbose, bool oneShot);

// The report, refreshed every five seconds until the context ends.
base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  const std::string& ns);

}  // namespace quillfen::observe

#pragma once
// `deploy install` and `deploy upgrade`: settle the configuration, fill it from the tenant's
// document, process the bundle, then show it (dry run) or apply it, set up Redis, and
// optionally wait for the controller.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "config/config.h"
#include "deploy/apply.h"
#include "deploy/controller_mode.h"
#include "deploy/live_objects.h"
#include "k8s/client.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

// One `deploy install` or `deploy upgrade` as the command line asks for it.
struct InstallRequest {
  std::string valuesFile;
  bool dryRun = false;
  int32_t controllerReplicas = 1;  // 0 or less: the analysis (install) or the bundle decides
  std::string storageClass;        // install only; empty: auto-detected
  bool showManifests = false;      // dry run: the processed manifests too
  ApplySteps apply;
  bool wait = false;  // for the controller, after the apply
  base::Duration waitTimeout = std::chrono::minutes(10);
};

// The tenant's CLI configuration document, as the deploy commands read it.
using DocumentFetcher = std::function<base::Result<manifests::TenantDocument>()>;

// What will be applied: the filled configuration and the processed, narrowed manifest set.
struct Plan {
  manifests::Config config;
  manifests::ManifestSet manifests;
  std::string serviceAccount;  // a pre-existing one the document names, or empty
  // Install only: "controller-secrets" is made once the namespace exists.
  bool createControllerSecrets = false;
  // Upgrade only: the namespace as read while the document was fetched, and the set's objects
  // as read right after.
  std::optional<base::Result<base::Json>> namespaceRead;
  std::optional<LiveObjects> liveObjects;
  // Upgrade only: a values file chose the controller's replica count.
  bool replicasChosen = false;
  // Upgrade only: the tenant's document was applied, so the set holds every Secret it asks
  // for; a pull Secret of ours that it no longer names is stale.
  bool documentApplied = false;
};

// Analyses the cluster, fetches the document (a failure ends the install) and builds the plan.
base::Result<Plan> planInstall(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& reporter, const config::Config& local,
                               const std::string& ns, const InstallRequest& request,
                               const DocumentFetcher& fetch);
// Fetches the document (a failure is a warning: the cluster's credential Secrets are then kept)
// and builds the plan; unless it is a dry run, the namespace is read meanwhile.
// Without the document the installed controller keeps its image, environment, pull Secret and
// scheduling (read from the cluster, when there is a connection).
base::Result<Plan> planUpgrade(const base::Context& ctx, base::Reporter& reporter,
                               const k8s::Client* client, const config::Config& local,
                               const std::string& ns, const InstallRequest& request,
                               const DocumentFetcher& fetch);

// The dry run's listing; with `request.showManifests` the processed manifests too, Secrets
// masked.
void showDryRun(base::Reporter& reporter, const Plan& plan, ApplyMode mode,
                const InstallRequest& request);

// Applies the plan, then in Redis manual mode writes the Redis Secret and tests the server.
// `beforeFirstWrite` as AheadOfApply has it.
base::Result<void> applyPlan(
    const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter, const Plan& plan,
    const std::string& ns, ApplyMode mode, const InstallRequest& request,
    const std::function<void(const manifests::ManifestSet&)>& beforeFirstWrite = {});

}  // namespace quillfen::deploy

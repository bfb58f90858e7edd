#pragma once
// The checks before the first write: which verbs the identity lacks (a warning only), the
// service account, storage for the controller mode and the namespace (fatal), and a
// server-side dry run of every document (`known`, when given, stands in for its reads).
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "deploy/controller_mode.h"
#include "deploy/live_objects.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// The verbs the identity lacks for the set ("create apps/statefulsets.apps"), one round of
// access reviews. They need no namespace, so they may go out before it is made.
std::vector<std::string> missingPermissions(const base::Context& ctx, const k8s::Client& client,
                                            const std::string& ns,
                                            const manifests::ManifestSet& set,
                                            const std::string& serviceAccount);
// Reports the missing verbs (a warning only); `reviewed`, when given, holds the reviews already
// under way.
base::Result<void> performPermissionChecksWithManifests(
    const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
    const std::string& ns, const manifests::ManifestSet& set, const std::string& serviceAccount,
    std::future<std::vector<std::string>>* reviewed = nullptr);
base::Result<void> performOtherValidations(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter, const std::string& ns,
                                           const manifests::ManifestSet& set,
                                           ControllerMode controllerMode,
                                           const std::string& serviceAccount,
                                           bool namespaceExists = false);

// What the server said of one object's dry run: warnings to show, or the failure.
struct DryRunOutcome {
  std::vector<std::string> warnings;
  std::optional<base::Error> error;
};

// Every object's dry run at once (they change nothing and wait on nothing), in file order. Sent
// ahead of the validation's report when nothing written before it can change the answers.
std::vector<DryRunOutcome> sendDryRuns(const base::Context& ctx, const k8s::Client& client,
                                       const manifests::ManifestSet& set, const std::string& ns,
                                       const LiveObjects* known = nullptr);

// Reports the dry runs of `set` file by file, up to the first failure; `sent` holds them when
// they went out ahead, else they are sent now.
base::Result<void> performDryRunValidation(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter,
                                           const manifests::ManifestSet& set, const std::string& ns,
                                           const LiveObjects* known = nullptr,
                                           const std::vector<DryRunOutcome>* sent = nullptr);

}  // namespace quillfen::deploy

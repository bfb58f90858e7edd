#pragma once
// The checks before the first write: which verbs the identity lacks (a warning only), the
// service account, storage for the controller mode and the namespace (fatal), and a
// server-side dry run of every document (`known`, when given, stands in for its reads).
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "deploy/controller_mode.h"
#include "deploy/live_objects.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

base::Result<void> performPermissionChecksWithManifests(
    const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
    const std::string& ns, const manifests::ManifestSet& set, const std::string& serviceAccount);
base::Result<void> performOtherValidations(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter, const std::string& ns,
                                           const manifests::ManifestSet& set,
                                           ControllerMode controllerMode,
                                           const std::string& serviceAccount,
                                           bool namespaceExists = false);
base::Result<void> performDryRunValidation(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter,
                                           const manifests::ManifestSet& set, const std::string& ns,
                                           const LiveObjects* known = nullptr);

}  // namespace quillfen::deploy

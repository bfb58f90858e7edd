#pragma once
// Removing the controller: the bundle's objects by name, then what the bundle does not name
// (claim-template volumes, credential Secrets, the gateways the controller made, anything
// labelled as managed by the controller or this tool). Every deletion is best effort.
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// The controller's own label domain; it marks the ingress it manages with
// "mcp.<domain>/managed-by".
inline constexpr const char* kControllerLabelDomain = "orvaline.io";

// Everything within `timeout` of `ctx`.
base::Result<void> deleteManifests(const base::Context& ctx, const k8s::Client& client,
                                   base::Reporter& reporter, const manifests::ManifestSet& set,
                                   const std::string& ns,
                                   base::Duration timeout = std::chrono::minutes(10));
base::Result<void> deleteManifest(const base::Context& ctx, k8s::RestClient& dynamicClient,
                                  const std::string& content, const std::string& ns);
base::Result<void> cleanupRelatedResources(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter, const std::string& ns);

}  // namespace quillfen::deploy

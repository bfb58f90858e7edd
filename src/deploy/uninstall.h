#pragma once
// Removing the controller: the bundle's objects by name, then what the bundle does not name
// (claim-template volumes, credential Secrets, the gateways the controller made, anything
// labelled as managed by the controller or this tool). Every deletion is best effort.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// The controller's own label domain; it marks the ingress it manages with
// "mcp.<domain>/managed-by".
inline constexpr const char* kControllerLabelDomain = "orvaline.io";

// How an uninstall goes.
struct UninstallOptions {
  bool dryRun = false;  // delete nothing; list what would go
  // The persistent volume claims (the controller's data) stay, each said on a line of its own.
  bool keepData = false;
  base::Duration timeout = std::chrono::minutes(10);
};

// What an uninstall did not do.
struct UninstallOutcome {
  std::vector<std::string> planned;   // dry run: what the real run would delete ("Kind name")
  std::vector<std::string> kept;      // objects of others under the bundle's names
  std::vector<std::string> keptData;  // claims of ours left by keepData
  std::vector<std::string> left;      // what could not be deleted or checked, with why
  // The operator interrupted the run: `left` is then what was not deleted or checked yet.
  bool interrupted = false;
};

// The bundle's objects by name, then the clean-up by fixed name and label selector; every
// deletion is best effort and what fails is in `left`. Only what this tool owns is deleted
// (the Secret ownership rule); what the controller made carries its own labels. In a dry run
// nothing is deleted and `planned` lists what would be. Everything within the options' timeout
// of `ctx`.
base::Result<UninstallOutcome> deleteManifests(const base::Context& ctx, const k8s::Client& client,
                                               base::Reporter& reporter,
                                               const manifests::ManifestSet& set,
                                               const std::string& ns,
                                               const UninstallOptions& options = {});

}  // namespace quillfen::deploy

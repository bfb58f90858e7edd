#pragma once
// Turns a processed manifest set into objects in the cluster: kinds in dependency order, each
// document created or replaced with the live resource version, Secrets of others left alone,
// the controller StatefulSet tried before its Deployment, and refused StatefulSet updates turned
// into restarts. Also the namespace creation and the two filters the deploy commands use.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "deploy/controller_mode.h"
#include "deploy/live_objects.h"
#include "deploy/preflight.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// Kinds in the order they are applied (the kind table's apply ranks); others follow.
std::vector<std::string> applyOrder();

// A first install creates the set's objects; an upgrade updates them.
enum class ApplyMode { Create, Update };

// The apply engine's deadline, within which what goes out ahead of it runs too.
inline constexpr base::Duration kApplyTimeout = std::chrono::minutes(10);

// The steps of an apply the operator chooses on the command line.
struct ApplySteps {
  bool skipPermissionChecks = false;
  bool validate = true;  // server-side dry run before the first write
  bool skipCRDs = false;
  ControllerMode controllerMode = ControllerMode::Auto;
  // Upgrade: the command line or a values file chose the controller's replica count.
  bool replicasChosen = false;
  // How long a namespace that is being deleted is waited for.
  base::Duration namespaceWait = std::chrono::minutes(10);
};

// What the caller already did or sent before the apply; everything unset by default.
struct AheadOfApply {
  // This run made the namespace: it is there, and holds nothing installed before.
  bool namespaceCreated = false;
  // The namespace as read a moment ago, which the namespace step starts from.
  std::optional<base::Result<base::Json>> namespaceRead;
  // Upgrade: the set's objects as read a moment ago (a read of this run's set, or a larger one).
  std::optional<LiveObjects> liveObjects;
  // The pre-flight access reviews, when they went out before the namespace was made, and the
  // dry runs of the set, when they went out as soon as it was made (valid() when sent).
  std::future<std::vector<std::string>> reviewed;
  std::future<std::vector<DryRunOutcome>> validated;
  // Called once the checks have passed, with the set about to be written, before its first
  // object (the revision that records this apply).
  std::function<void(const manifests::ManifestSet& set)> beforeFirstWrite;
};

// Namespace, pre-flight and dry run, CRDs, then every object; within kApplyTimeout of `ctx`.
base::Result<void> applyManifests(const base::Context& ctx, const k8s::Client& client,
                                  base::Reporter& reporter, const manifests::ManifestSet& set,
                                  const std::string& ns, ApplyMode mode,
                                  const std::string& serviceAccount, const ApplySteps& steps,
                                  AheadOfApply ahead = {});
struct KeptController {
  manifests::ManifestSet set;
  std::string note;  // "Keeping the installed controller <kind>" when one was kept, for the log
  std::string replicasNote;  // upgrade: the replica count kept from the cluster, and why
};
// With both controller workloads in the set, the one installed in the namespace stays and the
// other goes; with neither installed the set is unchanged (the StatefulSet is tried first).
// `known`, when given, answers the two reads.
base::Result<KeptController> keepInstalledControllerKind(const base::Context& ctx,
                                                         const k8s::Client& client,
                                                         const std::string& ns,
                                                         manifests::ManifestSet set,
                                                         const LiveObjects* known = nullptr);
base::Result<void> applyManifestsInDependencyOrder(const base::Context& ctx,
                                                   const k8s::Client& client,
                                                   base::Reporter& reporter,
                                                   const manifests::ManifestSet& set, bool upgrade,
                                                   LiveObjects* known = nullptr);
// Creates or updates every object of a file. With `createFirst` (a first install, where
// objects are usually new) the create goes out first and only an object that already exists is
// read and updated: one round trip per new object instead of two. `writtenHere`, when given,
// collects the objects this run wrote, and an object written from the very same document is
// not sent again. `known`, when given, stands in for the reads and learns the writes.
base::Result<void> applyManifest(const base::Context& ctx, const k8s::Client& client,
                                 base::Reporter& reporter,
                                 const manifests::ManifestObjects& objects,
                                 bool createFirst = false,
                                 std::set<std::string>* writtenHere = nullptr,
                                 LiveObjects* known = nullptr);
// Creates the namespace unless it exists; within 10 minutes of `ctx`. True when this call
// created it. `seenMissing` (it was not there a moment ago) sends the create first; `read`, when
// given, stands in for the first read. A namespace being deleted is waited for, at most
// `terminatingWait`, with what holds it shown.
base::Result<bool> ensureNamespace(const base::Context& ctx, const k8s::Client& client,
                                   base::Reporter& reporter, const std::string& ns,
                                   bool seenMissing = false,
                                   const base::Result<base::Json>* read = nullptr,
                                   base::Duration terminatingWait = std::chrono::minutes(10));

manifests::ManifestSet filterServiceAccountManifests(base::Reporter& reporter,
                                                     const manifests::ManifestSet& set,
                                                     const std::string& serviceAccount);
manifests::ManifestSet filterControllerManifests(base::Reporter& reporter,
                                                 const manifests::ManifestSet& set,
                                                 ControllerMode mode);
manifests::ManifestObjects updateWorkloadServiceAccount(base::Reporter& reporter,
                                                        manifests::ManifestObjects objects,
                                                        const std::string& serviceAccount);

}  // namespace quillfen::deploy

#pragma once
// What the deploy commands that write (install, upgrade, rollback) share: the document fetch,
// the interrupt, the wait, and the revision each of them records.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/run.h"
#include "deploy/install.h"
#include "deploy/revisions.h"
#include "k8s/client.h"

namespace quillfen::cli {

// The tenant's document; `raw`, when given, receives it as fetched (for the revision's hash).
deploy::DocumentFetcher documentFetcher(Run& run, std::optional<base::Json>* raw = nullptr);
// The operator's interrupt ends a deploy command: one line that says so, exit status 1.
base::Result<void> stopped(Run& run, const base::Error& why);
// With a controller mode chosen, the workload of the other kind goes once the new one is up.
base::Result<void> removeReplacedController(Run& run, const deploy::InstallRequest& request,
                                            const std::string& ns, const k8s::Client& client);
base::Result<void> waitForReady(Run& run, const deploy::InstallRequest& request,
                                const std::string& ns, const k8s::Client& client);
// The facts of a revision about to be recorded.
deploy::RevisionFacts revisionFacts(deploy::RevisionAction action, const std::string& tenant,
                                    const std::optional<base::Json>& document, bool documentApplied,
                                    const k8s::Client& client, int historyMax);
// The short outcome a failed revision records: "Interrupted", or `what` and the first line of
// the error.
std::string failureDescription(const Run& run, const std::string& what, const base::Error& err);

// How a plan is applied under a revision of its own, and waited for when asked: what install,
// upgrade and rollback do once the plan is made. `done` prints the success lines.
struct RecordedApply {
  deploy::ApplyMode mode = deploy::ApplyMode::Update;
  bool prune = false;      // upgrade --prune
  std::string failedWhat;  // "Install failed"
  std::string deployed;    // "Install complete"
  std::function<void()> done;
};
base::Result<void> applyRecorded(Run& run, const k8s::Client& client, const std::string& ns,
                                 const deploy::Plan& plan, const deploy::InstallRequest& request,
                                 deploy::RevisionRecorder& revision, const RecordedApply& how);

struct RollbackRequest {
  std::optional<int> revision;  // none: the revision before the current deployed one
  bool dryRun = false;
  bool force = false;
  int historyMax = deploy::kDefaultHistoryMax;
  std::string valuesFile;
  deploy::ApplySteps apply;
  bool wait = false;
  base::Duration waitTimeout = std::chrono::minutes(10);
};

// `deploy rollback`, and an upgrade's --rollback-on-failure. `revision` is the one rolled back
// to, once chosen.
base::Result<void> rollBack(Run& run, const RollbackRequest& request, int* revision = nullptr);

}  // namespace quillfen::cli

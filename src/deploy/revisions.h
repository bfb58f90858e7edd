#pragma once
// The namespace's deployment history: every install, upgrade and rollback that writes records a
// revision, one Secret of its own type per revision, so that the next run sees what was done,
// what did not finish and whose installation it is, and a rollback has what it needs. Secret
// values are never recorded, only their keys.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "k8s/client.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

inline constexpr const char* kRevisionSecretType = "quillfen.io/revision";
inline constexpr const char* kRevisionLabel = "quillfen.io/revision";
inline constexpr const char* kRevisionStatusLabel = "quillfen.io/revision-status";
inline constexpr const char* kRevisionDataKey = "revision.json";
inline constexpr const char* kRevisionNamePrefix = "quillfen-revision-";
inline constexpr int kDefaultHistoryMax = 10;
// The field manager of every write of a revision Secret: the history's writes tell themselves
// apart from the set's in the API server's records.
inline constexpr const char* kRevisionFieldManager = "quillfen-history";

enum class RevisionAction { Install, Upgrade, Rollback };
enum class RevisionStatus { Pending, Deployed, Failed, Superseded };
std::string_view revisionActionText(RevisionAction a);
std::string_view revisionStatusText(RevisionStatus s);

struct Revision {
  int number = 0;
  std::string time;  // RFC 3339, UTC
  RevisionAction action = RevisionAction::Install;
  RevisionStatus status = RevisionStatus::Pending;
  std::string cliVersion;
  std::string tenant;
  std::string documentVersion;
  std::string documentHash;  // sha256 of the applied document; empty when none was applied
  std::string image;
  std::string controllerMode;  // "StatefulSet" or "Deployment"
  std::string clusterUser;
  std::string clusterUID;  // the kube-system namespace's uid; empty when unreadable
  int rolledBackTo = 0;    // rollback only
  std::string description;
  base::Json objects = base::Json::array();  // as applied, Secret values removed
  // Of the Secret as last read or written (not part of the record): an update goes straight
  // over it, and reads the Secret only when someone else changed it meanwhile.
  std::string resourceVersion;
};

std::string revisionSecretName(int number);
// The stored record (camelCase, as the Secret holds it); `withObjects` false for listings.
base::Json revisionRecord(const Revision& r, bool withObjects = true);
base::Result<Revision> revisionFromRecord(const base::Json& record);
// The Secret that holds a revision, and the revision a listed Secret holds.
base::Json revisionSecret(const Revision& r, const std::string& ns);
base::Result<Revision> revisionFromSecret(const base::Json& secret);
// `deploy history --json`: the revisions without their objects, in the command's field names.
base::Json historyJson(const std::vector<Revision>& revisions);

// The set's objects as a revision records them: every Secret's `data` and `stringData` keep
// their keys with empty values.
base::Json recordedObjects(const manifests::ManifestSet& set);
// The controller's image and workload kind in a set (the StatefulSet when it holds both).
std::string controllerImage(const manifests::ManifestSet& set);
std::string controllerKind(const manifests::ManifestSet& set);
// sha256 of a text, in hex.
std::string sha256Hex(std::string_view text);
// A document's own version (`documentVersion` or `version`, at its top or in `data`), or empty.
std::string documentVersionOf(const base::Json& document);

// The revision a rollback goes to without one named: the newest that was deployed before the
// current deployed one. `history` ascending.
base::Result<int> defaultRollbackTarget(const std::vector<Revision>& history);
// Why a named revision cannot be rolled back to, or the revision.
base::Result<const Revision*> rollbackTarget(const std::vector<Revision>& history, int number);
// The revisions to delete so that at most `max` stay (0: unlimited): the oldest first, never the
// current deployed one nor `keep`.
std::vector<int> revisionsBeyond(const std::vector<Revision>& history, int max, int keep);

// Reads and writes the revision Secrets of one namespace.
class RevisionStore {
 public:
  RevisionStore(const k8s::Client& client, std::string ns) : client_(&client), ns_(std::move(ns)) {}
  // Ascending by number; a Secret that does not read as a revision is left out.
  base::Result<std::vector<Revision>> list(const base::Context& ctx) const;
  // Both keep `r.resourceVersion` current.
  base::Result<void> create(const base::Context& ctx, Revision& r) const;
  // Replaces the revision's Secret (labels and record) over its resource version.
  base::Result<void> update(const base::Context& ctx, Revision& r) const;
  base::Result<void> remove(const base::Context& ctx, int number) const;
  const std::string& ns() const { return ns_; }

 private:
  const k8s::Client* client_;
  std::string ns_;
};

// What a command knows of the revision it is about to record.
struct RevisionFacts {
  RevisionAction action = RevisionAction::Install;
  std::string tenant;
  std::string documentVersion;
  std::string documentHash;
  std::string clusterUser;
  int rolledBackTo = 0;
  int historyMax = kDefaultHistoryMax;
};

// The tenant check a writing command runs first: the newest revision names another tenant.
// `force` lets it go on with a warning. A different cluster than the one recorded is a warning.
base::Result<void> checkTenant(base::Reporter& reporter, const std::vector<Revision>& history,
                               const std::string& ns, const std::string& tenant,
                               const std::string& clusterUID, bool force);
// The kube-system namespace's uid, or empty.
std::string clusterUIDOf(const base::Context& ctx, const k8s::Client& client);

// One command's revision from before its first write to its outcome. Recording is best effort:
// a history that cannot be written is a warning and never stops the deploy.
class RevisionRecorder {
 public:
  RevisionRecorder(const k8s::Client& client, base::Reporter& reporter, std::string ns,
                   RevisionFacts facts);
  struct Prepare {
    bool force = false;  // past another tenant's installation, with a warning
    bool markUnfinished = true;
    // What the command has just read itself, not read again.
    const std::vector<Revision>* history = nullptr;
    std::optional<std::string> clusterUID;
  };
  // Reads the history, runs the tenant check and (with `markUnfinished`) marks revisions that
  // never finished failed.
  base::Result<void> prepare(const base::Context& ctx, const Prepare& how);
  // Says which revisions of the history read by `prepare` never finished, and marks them failed.
  void markUnfinished(const base::Context& ctx);
  const std::vector<Revision>& history() const { return history_; }
  // Writes the revision as pending, with the set about to be applied.
  void begin(const base::Context& ctx, const manifests::ManifestSet& applied);
  // The outcome, written under a context of its own (the operator's interrupt has usually
  // ended the command's). Deployed supersedes the previous deployed revision and trims the
  // history.
  void deployed(const std::string& description);
  void failed(const std::string& description);
  int number() const { return current_ ? current_->number : 0; }

 private:
  void finish(RevisionStatus status, const std::string& description);

  RevisionStore store_;
  const k8s::Client* client_;
  base::Reporter* reporter_;
  RevisionFacts facts_;
  std::string clusterUID_;
  std::vector<Revision> history_;
  std::optional<Revision> current_;
};

}  // namespace quillfen::deploy

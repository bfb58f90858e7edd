/*
 * Turns a deployment into a numbered Kubernetes Secret and back, and carries it from pending to
 * its outcome. Free functions convert, inspect and choose among revisions, RevisionStore makes the
 * API calls on the Secrets, and RevisionRecorder joins the two for one command. The recorder
 * expects prepare, then begin, then deployed or failed: prepare fills history_ and clusterUID_,
 * begin takes the next number from that history and leaves the new revision in current_, and
 * finish uses both to supersede and trim. Histories are handled in ascending number order, and
 * several functions take the last element as the newest.
 */
#include "deploy/revisions.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "base/base64.h"
#include "base/clock.h"
#include "base/parallel.h"
#include "base/text.h"
#include "build_info.h"
#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {

// Outcome writes go out after the operator's interrupt too; they must not hang on a lost
// connection.
constexpr auto kOutcomeWriteTimeout = std::chrono::seconds(15);
// Bounds how many consecutive numbers begin tries when a Secret of the chosen name already exists.
constexpr int kCreateAttempts = 3;

// One row of a table read in both directions: by value when a record is written, by text when one
// is parsed.
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};
// An enumerator without a row here would be written as an empty text, which revisionFromRecord
// rejects, so RevisionStore::list would drop that revision. The texts are stored in the cluster:
// changing one makes records already written unreadable. The same holds for the statuses below.
constexpr EnumText<RevisionAction> kActions[] = {{RevisionAction::Install, "install"},
                                                 {RevisionAction::Upgrade, "upgrade"},
                                                 {RevisionAction::Rollback, "rollback"}};
constexpr EnumText<RevisionStatus> kStatuses[] = {{RevisionStatus::Pending, "pending"},
                                                  {RevisionStatus::Deployed, "deployed"},
                                                  {RevisionStatus::Failed, "failed"},
                                                  {RevisionStatus::Superseded, "superseded"}};

template <class E, size_t N>
std::optional<E> enumFromText(const EnumText<E> (&table)[N], std::string_view text) {
  for (const auto& e : table) {
    if (e.text == text) return e.value;
  }
  return std::nullopt;
}

// Reads leniently: a missing member or one of another type gives an empty string, so a record that
// lacks a descriptive field still loads.
std::string memberText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Superseded counts as well, because finish gives that status only to revisions that were Deployed
// before.
bool wasDeployed(const Revision& r) {
  return r.status == RevisionStatus::Deployed || r.status == RevisionStatus::Superseded;
}

// The controller workload document of a set, the StatefulSet before the Deployment.
const Json* controllerWorkload(const manifests::ManifestSet& set) {
  // A StatefulSet is returned at once, while a Deployment is only remembered, since a StatefulSet
  // may still follow in a later file. The result points into `set` and is valid only while the set
  // lives unchanged; null means no controller workload.
  const Json* found = nullptr;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      std::string kind = k8s::obj::str(doc, {"kind"});
      if (k8s::obj::name(doc) != "controller") continue;
      if (kind == "StatefulSet") return &doc;
      if (kind == "Deployment" && !found) found = &doc;
    }
  }
  return found;
}

// Keeps the keys and drops the values in place: {"password": "x"} becomes {"password": ""}.
void blankValues(Json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end()) return;
  // A member that is not an object has no keys to keep, so it goes entirely rather than being
  // recorded as it stands.
  if (!it->is_object()) {
    doc.erase(member);
    return;
  }
  for (auto& [key, value] : it->items()) value = "";
}

}  // namespace

// The view points at a string literal from the table, so it outlives the call. A value without a
// row gives an empty text.
std::string_view revisionActionText(RevisionAction a) {
  for (const auto& e : kActions) {
    if (e.value == a) return e.text;
  }
  return "";
}

std::string_view revisionStatusText(RevisionStatus s) {
  for (const auto& e : kStatuses) {
    if (e.value == s) return e.text;
  }
  return "";
}

std::string revisionSecretName(int number) {
  return kRevisionNamePrefix + std::to_string(number);
}

// revisionFromRecord reads these same member names, so a rename has to happen in both. historyJson
// has its own snake_case names and does not follow changes made here.
Json revisionRecord(const Revision& r, bool withObjects) {
  Json j = {{"revision", r.number},
            {"time", r.time},
            {"action", revisionActionText(r.action)},
            {"status", revisionStatusText(r.status)},
            {"cliVersion", r.cliVersion},
            {"tenant", r.tenant},
            {"documentVersion", r.documentVersion},
            {"documentHash", r.documentHash},
            {"image", r.image},
            {"controllerMode", r.controllerMode},
            {"clusterUser", r.clusterUser},
            {"clusterUID", r.clusterUID}};
  if (r.action == RevisionAction::Rollback) j["rolledBackTo"] = r.rolledBackTo;
  j["description"] = r.description;
  if (withObjects) j["objects"] = r.objects;
  return j;
}

// Strict about the number, action and status, which the rest of the code decides on, and lenient
// about everything else.
base::Result<Revision> revisionFromRecord(const Json& j) {
  if (!j.is_object()) return base::fail("a revision record is not a JSON object");
  Revision r;
  auto number = j.find("revision");
  // Numbers start at 1. Zero is kept free to mean "none", as in RevisionRecorder::number() and the
  // unset rolledBackTo.
  if (number == j.end() || !number->is_number_integer() || number->get<int>() < 1) {
    return base::fail("a revision record has no revision number");
  }
  r.number = number->get<int>();
  auto action = enumFromText(kActions, memberText(j, "action"));
  auto status = enumFromText(kStatuses, memberText(j, "status"));
  if (!action || !status) {
    return base::fail(fmt::format("revision {} has an unknown action or status", r.number));
  }
  r.action = *action;
  r.status = *status;
  r.time = memberText(j, "time");
  r.cliVersion = memberText(j, "cliVersion");
  r.tenant = memberText(j, "tenant");
  r.documentVersion = memberText(j, "documentVersion");
  r.documentHash = memberText(j, "documentHash");
  r.image = memberText(j, "image");
  r.controllerMode = memberText(j, "controllerMode");
  r.clusterUser = memberText(j, "clusterUser");
  r.clusterUID = memberText(j, "clusterUID");
  r.description = memberText(j, "description");
  if (auto to = j.find("rolledBackTo"); to != j.end() && to->is_number_integer()) {
    r.rolledBackTo = to->get<int>();
  }
  // Without an array here `objects` stays the empty array of a new Revision, and rollbackTarget
  // then refuses this revision.
  if (auto o = j.find("objects"); o != j.end() && o->is_array()) r.objects = *o;
  return r;
}

// The number and status appear both as labels and inside the encoded record. Building both from
// the same `r` keeps them in step, which is why update rebuilds the whole Secret instead of
// patching one field. Label values must be strings, hence to_string, and a Secret's `data` must be
// base64.
Json revisionSecret(const Revision& r, const std::string& ns) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", revisionSecretName(r.number)},
            {"namespace", ns},
            {"labels",
             {{kManagedByLabel, kManagedByValue},
              {kRevisionLabel, std::to_string(r.number)},
              {kRevisionStatusLabel, revisionStatusText(r.status)}}}}},
          {"type", kRevisionSecretType},
          {"data", {{kRevisionDataKey, base::base64Encode(revisionRecord(r).dump())}}}};
}

// Undoes revisionSecret: base64, then JSON, then the record's fields. The resource version is not
// part of the record, so list adds it afterwards.
base::Result<Revision> revisionFromSecret(const Json& secret) {
  std::string encoded = k8s::obj::str(secret, {"data", kRevisionDataKey});
  auto text = base::base64Decode(encoded);
  if (!text) return base::fail("the revision record is not base64");
  auto record = base::parseJSON(*text);
  if (!record) return base::fail(record.error());
  return revisionFromRecord(*record);
}

Json historyJson(const std::vector<Revision>& revisions) {
  Json out = Json::array();
  for (const auto& r : revisions) {
    out.push_back({{"revision", r.number},
                   {"time", r.time},
                   {"action", revisionActionText(r.action)},
                   {"status", revisionStatusText(r.status)},
                   {"cli_version", r.cliVersion},
                   {"tenant", r.tenant},
                   {"document_version", r.documentVersion},
                   {"document_hash", r.documentHash},
                   {"image", r.image},
                   {"controller_mode", r.controllerMode},
                   {"cluster_user", r.clusterUser},
                   {"cluster_uid", r.clusterUID},
                   {"rolled_back_to", r.rolledBackTo ? Json(r.rolledBackTo) : Json()},
                   {"description", r.description}});
  }
  return out;
}

Json recordedObjects(const manifests::ManifestSet& set) {
  Json out = Json::array();
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      if (k8s::obj::str(doc, {"kind"}).empty()) continue;
      // The blanking works on a copy because the same set is about to be applied and must keep its
      // real Secret values.
      Json copy = doc;
      if (k8s::obj::str(doc, {"kind"}) == "Secret" && copy.is_object()) {
        blankValues(copy, "data");
        blankValues(copy, "stringData");
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Looks for the container named "controller", not the first one, so sidecars listed before it do
// not matter. No workload or no such container gives an empty string.
std::string controllerImage(const manifests::ManifestSet& set) {
  const Json* w = controllerWorkload(set);
  if (!w) return "";
  const Json& containers = k8s::obj::at(*w, {"spec", "template", "spec", "containers"});
  if (!containers.is_array()) return "";
  for (const auto& c : containers) {
    if (k8s::obj::str(c, {"name"}) == "controller") return k8s::obj::str(c, {"image"});
  }
  return "";
}

std::string controllerKind(const manifests::ManifestSet& set) {
  const Json* w = controllerWorkload(set);
  return w ? k8s::obj::str(*w, {"kind"}) : "";
}

std::string sha256Hex(std::string_view text) {
  // EVP_MAX_MD_SIZE fits the largest digest OpenSSL produces; SHA-256 sets `len` to 32, which
  // gives 64 hex digits. The 02x format keeps leading zeros, so byte 10 becomes "0a" and the
  // length stays fixed.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string documentVersionOf(const Json& document) {
  // The top level wins over `data`, and within each `documentVersion` wins over `version`. A
  // number is returned as its JSON text, so 3 gives "3"; a value of another type is passed over
  // and the search goes on.
  for (const Json* scope : {&document, &k8s::obj::at(document, {"data"})}) {
    if (!scope->is_object()) continue;
    for (const char* key : {"documentVersion", "version"}) {
      auto it = scope->find(key);
      if (it == scope->end()) continue;
      if (it->is_string()) return it->get<std::string>();
      if (it->is_number()) return it->dump();
    }
  }
  return "";
}

base::Result<int> defaultRollbackTarget(const std::vector<Revision>& history) {
  // Searches from the back, so failed or pending attempts after the running revision are skipped.
  // With 1 superseded, 2 failed, 3 superseded, 4 deployed and 5 failed, `current` is 4 and the
  // target is 3.
  auto current = std::find_if(history.rbegin(), history.rend(), [](const Revision& r) {
    return r.status == RevisionStatus::Deployed;
  });
  if (current == history.rend()) {
    return base::fail(
        "no deployed revision to roll back from; name one: quillfen deploy "
        "rollback REVISION");
  }
  // On a reverse iterator std::next moves to the older neighbour, so the current revision itself
  // is not considered.
  for (auto it = std::next(current); it != history.rend(); ++it) {
    if (wasDeployed(*it)) return it->number;
  }
  return base::fail(fmt::format(
      "revision {} is the only deployed revision: there is no earlier one to roll back to",
      current->number));
}

// The returned pointer refers into `history`, so the caller must keep that vector alive and
// unmodified while using it. A failed revision that recorded objects is accepted here, unlike in
// defaultRollbackTarget.
base::Result<const Revision*> rollbackTarget(const std::vector<Revision>& history, int number) {
  for (const auto& r : history) {
    if (r.number != number) continue;
    if (r.status == RevisionStatus::Pending) {
      return base::fail(
          fmt::format("revision {} did not finish (pending): it cannot be rolled back to", number));
    }
    if (r.objects.empty()) {
      return base::fail(fmt::format("revision {} records no objects to roll back to", number));
    }
    return &r;
  }
  return base::fail(fmt::format(
      "revision {} does not exist; 'quillfen deploy history' lists the revisions", number));
}

std::vector<int> revisionsBeyond(const std::vector<Revision>& history, int max, int keep) {
  std::vector<int> out;
  if (max <= 0 || static_cast<int>(history.size()) <= max) return out;
  int current = 0;
  // The loop runs to the end without a break, so if several revisions are marked deployed the
  // newest one counts as current.
  for (const auto& r : history) {
    if (r.status == RevisionStatus::Deployed) current = r.number;
  }
  // With revisions 1 to 12, max 10, current 1 and keep 12, excess is 2: revision 1 is skipped,
  // then 2 and 3 are chosen. The subtraction cannot wrap, since the check above returned for a
  // history no longer than max. When the two protected revisions leave too few others, the result
  // is shorter than excess.
  size_t excess = history.size() - static_cast<size_t>(max);
  for (const auto& r : history) {
    if (out.size() == excess) break;
    if (r.number == current || r.number == keep) continue;
    out.push_back(r.number);
  }
  return out;
}

base::Result<std::vector<Revision>> RevisionStore::list(const base::Context& ctx) const {
  auto list = client_->rest->listAll(
      ctx, k8s::gvr::kSecrets, ns_,
      {.labelSelector = fmt::format("{}={},{}", kManagedByLabel, kManagedByValue, kRevisionLabel)});
  if (!list) return base::fail(list.error());
  std::vector<Revision> out;
  for (const auto& secret : k8s::obj::items(*list)) {
    // The selector matches labels only, which other Secrets can carry too; the type decides
    // whether this is a revision.
    if (k8s::obj::str(secret, {"type"}) != kRevisionSecretType) continue;
    if (auto r = revisionFromSecret(secret)) {
      // Kept so that a later update can write straight over this Secret without reading it first.
      r->resourceVersion = k8s::obj::str(secret, {"metadata", "resourceVersion"});
      out.push_back(std::move(*r));
    }
  }
  // Names compare as text, with "-10" before "-2", so the order of the listing cannot be relied
  // on. Callers take back() as the newest.
  std::sort(out.begin(), out.end(),
            [](const Revision& a, const Revision& b) { return a.number < b.number; });
  return out;
}

// On failure `r` is untouched, and the error is passed on so that begin can recognise a number
// already taken.
base::Result<void> RevisionStore::create(const base::Context& ctx, Revision& r) const {
  auto made = client_->rest->create(ctx, k8s::gvr::kSecrets, ns_, revisionSecret(r, ns_),
                                    {.fieldManager = kRevisionFieldManager});
  if (!made) return base::fail(made.error());
  r.resourceVersion = k8s::obj::str(*made, {"metadata", "resourceVersion"});
  return {};
}

base::Result<void> RevisionStore::update(const base::Context& ctx, Revision& r) const {
  Json secret = revisionSecret(r, ns_);
  // The first attempt uses the resource version at hand. A conflict means someone wrote in
  // between, so the next attempt reads the live version and puts the same content over it.
  // Attempts 0, 1 and 2 may write; a conflict on the third, or another error on any of them, is
  // returned.
  for (int attempt = 0;; ++attempt) {
    if (r.resourceVersion.empty() || attempt > 0) {
      auto live = client_->rest->get(ctx, k8s::gvr::kSecrets, ns_, revisionSecretName(r.number));
      if (!live) return base::fail(live.error());
      r.resourceVersion = k8s::obj::str(*live, {"metadata", "resourceVersion"});
    }
    secret["metadata"]["resourceVersion"] = r.resourceVersion;
    auto put = client_->rest->update(ctx, k8s::gvr::kSecrets, ns_, secret,
                                     {.fieldManager = kRevisionFieldManager});
    if (put) {
      r.resourceVersion = k8s::obj::str(*put, {"metadata", "resourceVersion"});
      return {};
    }
    if (!k8s::isConflict(put.error()) || attempt > 1) return base::fail(put.error());
  }
}

base::Result<void> RevisionStore::remove(const base::Context& ctx, int number) const {
  auto r = client_->rest->remove(ctx, k8s::gvr::kSecrets, ns_, revisionSecretName(number));
  // A Secret that is already gone counts as removed, so two runs trimming the same history do not
  // fail each other.
  if (!r && !k8s::isNotFound(r.error())) return base::fail(r.error());
  return {};
}

base::Result<void> checkTenant(base::Reporter& reporter, const std::vector<Revision>& history,
                               const std::string& ns, const std::string& tenant,
                               const std::string& clusterUID, bool force) {
  if (history.empty()) return {};
  // Only the newest revision decides who holds the namespace. One without a tenant, or without a
  // cluster uid, skips the comparison for that field.
  const Revision& newest = history.back();
  if (!newest.tenant.empty() && newest.tenant != tenant) {
    std::string held = fmt::format(
        "namespace {} holds tenant {}'s installation (revision {}), but the "
        "configured tenant is {}",
        ns, base::quote(newest.tenant), newest.number, base::quote(tenant));
    if (!force) return base::fail(held + " - nothing was changed; use --force to go on");
    reporter.warn(held + " - going on (--force)");
  }
  if (!clusterUID.empty() && !newest.clusterUID.empty() && newest.clusterUID != clusterUID) {
    reporter.warn(fmt::format(
        "Revision {} was recorded in another cluster (kube-system uid {}, this one {}): the "
        "namespace may have been restored from a backup",
        newest.number, newest.clusterUID, clusterUID));
  }
  return {};
}

// The uid serves as the cluster's identity. A failed read gives an empty string, which checkTenant
// treats as unknown, so the lookup cannot stop a deploy; the 10 seconds keep it from holding one
// up for long.
std::string clusterUIDOf(const base::Context& ctx, const k8s::Client& client) {
  auto ns = client.rest->get(ctx.withTimeout(std::chrono::seconds(10)), k8s::gvr::kNamespaces, "",
                             "kube-system");
  return ns ? k8s::obj::str(*ns, {"metadata", "uid"}) : "";
}

RevisionRecorder::RevisionRecorder(const k8s::Client& client, base::Reporter& reporter,
                                   std::string ns, RevisionFacts facts)
    : store_(client, std::move(ns)),
      client_(&client),
      reporter_(&reporter),
      facts_(std::move(facts)) {}

// Fails in just two cases: the context was canceled while the history could not be read, or
// checkTenant refused. Other read errors leave history_ empty and return success, because
// recording is best effort; begin then starts numbering at 1.
base::Result<void> RevisionRecorder::prepare(const base::Context& ctx, const Prepare& how) {
  // The history and the cluster's identity side by side: two round trips for the price of one.
  std::future<std::string> uid;
  if (!how.clusterUID) {
    uid = std::async(std::launch::async, [&] { return clusterUIDOf(ctx, *client_); });
  }
  auto listed = how.history ? base::Result<std::vector<Revision>>(*how.history) : store_.list(ctx);
  // The future holds a task only when no uid was passed in, and get() may be called only then. It
  // also waits for the thread, whose lambda refers to `ctx` and `this`, before the function goes
  // on.
  clusterUID_ = how.clusterUID ? *how.clusterUID : uid.get();
  if (!listed) {
    if (ctx.canceled()) return base::fail(listed.error());
    // A deployer who may not read Secrets has no history to check; the apply says the rest.
    if (!k8s::isForbidden(listed.error())) {
      reporter_->warn("Could not read the revision history: " + listed.error().text());
    }
    return {};
  }
  history_ = std::move(*listed);
  if (auto r =
          checkTenant(*reporter_, history_, store_.ns(), facts_.tenant, clusterUID_, how.force);
      !r) {
    return r;
  }
  // Comes after the tenant check, so a refused run leaves the other tenant's revisions as they
  // were.
  if (how.markUnfinished) markUnfinished(ctx);
  return {};
}

void RevisionRecorder::markUnfinished(const base::Context& ctx) {
  // Iterates by reference: history_ itself changes along with the Secrets, so later steps see
  // these revisions as failed even when the write did not succeed.
  for (auto& r : history_) {
    if (r.status != RevisionStatus::Pending) continue;
    reporter_->info(fmt::format("Revision {} ({}, {}) did not finish; marking it failed", r.number,
                                revisionActionText(r.action), r.time));
    r.status = RevisionStatus::Failed;
    r.description = "Interrupted";
    if (auto u = store_.update(ctx, r); !u) {
      reporter_->warn(
          fmt::format("Could not mark revision {} failed: {}", r.number, u.error().text()));
    }
  }
}

// Needs prepare to have run, for history_ and clusterUID_. If no create succeeds, current_ stays
// empty: number() gives 0 and the later deployed or failed call does nothing.
void RevisionRecorder::begin(const base::Context& ctx, const manifests::ManifestSet& applied) {
  Revision r{.time = base::formatRFC3339Seconds(base::now()),
             .action = facts_.action,
             .status = RevisionStatus::Pending,
             .cliVersion = build::kVersion,
             .tenant = facts_.tenant,
             .documentVersion = facts_.documentVersion,
             .documentHash = facts_.documentHash,
             .image = controllerImage(applied),
             .controllerMode = controllerKind(applied),
             .clusterUser = facts_.clusterUser,
             .clusterUID = clusterUID_,
             .rolledBackTo = facts_.rolledBackTo,
             .objects = recordedObjects(applied)};
  r.description =
      facts_.action == RevisionAction::Rollback
          ? fmt::format("Rollback to {} in progress", facts_.rolledBackTo)
          : fmt::format("{} in progress",
                        facts_.action == RevisionAction::Install ? "Install" : "Upgrade");
  int newest = history_.empty() ? 0 : history_.back().number;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // With 7 as the newest known revision the attempts use 8, 9 and 10. The Secret's name contains
    // the number, so the API server refuses a duplicate and two concurrent runs cannot share one.
    r.number = newest + 1 + attempt;
    auto made = store_.create(ctx, r);
    if (made) {
      current_ = std::move(r);
      return;
    }
    // Another run took the number meanwhile: the next one.
    if (k8s::isAlreadyExists(made.error())) continue;
    if (!ctx.canceled()) {
      reporter_->warn(fmt::format("Could not record revision {}: {}; going on without it", r.number,
                                  made.error().text()));
    }
    return;
  }
}

void RevisionRecorder::deployed(const std::string& description) {
  finish(RevisionStatus::Deployed, description);
}

void RevisionRecorder::failed(const std::string& description) {
  finish(RevisionStatus::Failed, description);
}

void RevisionRecorder::finish(RevisionStatus status, const std::string& description) {
  // Only the first outcome counts: it moves the status away from Pending, so a second call to
  // deployed or failed returns here, as does a call without a recorded revision.
  if (!current_ || current_->status != RevisionStatus::Pending) return;
  // This one deadline covers the whole function: the workload lookup, the parallel writes and the
  // deletions.
  const auto ctx = base::Context::background().withTimeout(kOutcomeWriteTimeout);
  current_->status = status;
  current_->description = description;
  if (status == RevisionStatus::Deployed) {
    // The kind that runs now: in auto mode the StatefulSet may have fallen back.
    for (const auto* r : {&k8s::gvr::kStatefulSets, &k8s::gvr::kDeployments}) {
      // An empty mode means the applied set held no controller, so there is nothing to look up.
      if (current_->controllerMode.empty()) break;
      auto live = client_->rest->get(ctx, *r, store_.ns(), "controller");
      if (live && isManagedByUs(*live)) {
        current_->controllerMode = k8s::obj::str(*live, {"kind"});
        // If the object read back carries no kind, it follows from the resource it was fetched
        // through.
        if (current_->controllerMode.empty()) {
          current_->controllerMode = r == &k8s::gvr::kStatefulSets ? "StatefulSet" : "Deployment";
        }
        break;
      }
    }
  }
  // The outcome and the revisions it supersedes are written side by side.
  std::vector<Revision*> superseded;
  if (status == RevisionStatus::Deployed) {
    for (auto& r : history_) {
      if (r.status != RevisionStatus::Deployed) continue;
      r.status = RevisionStatus::Superseded;
      superseded.push_back(&r);
    }
  }
  // Index 0 is the new revision and index i is superseded[i - 1]. Each task gets a different
  // Revision, which matters because update stores the new resource version in it while the others
  // run.
  auto written = base::parallelMap<base::Result<void>>(1 + superseded.size(), [&](size_t i) {
    return store_.update(ctx, i == 0 ? *current_ : *superseded[i - 1]);
  });
  if (!written[0]) {
    reporter_->warn(fmt::format("Could not record the outcome of revision {}: {}", current_->number,
                                written[0].error().text()));
    return;
  }
  for (size_t i = 0; i < superseded.size(); ++i) {
    if (!written[i + 1]) {
      reporter_->warn(fmt::format("Could not mark revision {} superseded: {}",
                                  superseded[i]->number, written[i + 1].error().text()));
    }
  }
  // history_ was read before this revision existed, so it is appended for the count; its number is
  // higher, which keeps the order ascending. Failed outcomes trim as well, and passing its number
  // as `keep` protects the revision just written even when an older one is still the deployed one.
  std::vector<Revision> all = history_;
  all.push_back(*current_);
  for (int n : revisionsBeyond(all, facts_.historyMax, current_->number)) {
    if (auto d = store_.remove(ctx, n); !d) {
      reporter_->warn(fmt::format("Could not delete revision {}: {}", n, d.error().text()));
    }
  }
}

}  // namespace quillfen::deploy

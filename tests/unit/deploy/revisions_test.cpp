/*
 * Checks the record kept of each deployment and everything derived from it: the choice of a
 * rollback target, the trimming of old entries, the manifests a rollback applies, and the history
 * table. A revision is stored as a Kubernetes Secret, but the values of recorded Secrets are
 * blanked in it. A rollback therefore has to join two sources, recorded objects for the workload
 * and the current bundle for secret values. Plain values serve as input throughout, without a
 * cluster.
 */
#include "deploy/revisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/reporter.h"
#include "cli/deploy_history.h"
#include "deploy/documents.h"
#include "deploy/rollback.h"

namespace quillfen::deploy {
namespace {

using base::Json;

const char* const kPassword = "s3cr3t-Pa55word";
const char* const kToken = "plain-t0ken-value";

// The password goes in as base64 under data and the token as plain text under stringData, so that
// blanking is tested for both places a Secret can hold values.
Json secret(const std::string& name, const std::string& password) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}}},
          {"data", {{"password", base::base64Encode(password)}}},
          {"stringData", {{"token", kToken}}}};
}

// The innermost braces build one container object and the pair around them the array that holds
// it.
Json controller(const std::string& kind, const std::string& image, int replicas = 1) {
  return {
      {"apiVersion", "apps/v1"},
      {"kind", kind},
      {"metadata", {{"name", "controller"}}},
      {"spec",
       {{"replicas", replicas},
        {"template", {{"spec", {{"containers", {{{"name", "controller"}, {"image", image}}}}}}}}}}};
}

// Holds both forms of the controller and two Secrets, so tests can erase entries to get a revision
// that lacks them.
manifests::ManifestSet bundle(const std::string& image, const std::string& password) {
  return {{"api-auth-secret.yaml", {secret("api-auth", password)}},
          {"regcred.yaml", {secret("regcred", password)}},
          {"statefulset.yaml", {controller("StatefulSet", image)}},
          {"deployment.yaml", {controller("Deployment", image)}}};
}

TEST(Revisions, RecordHoldsSecretKeysButNoValue) {
  Revision r{.number = 2,
             .time = "2026-12-18T07:12:00Z",
             .action = RevisionAction::Upgrade,
             .status = RevisionStatus::Deployed,
             .tenant = "acme",
             .image = "reg/controller:1",
             .controllerMode = "StatefulSet",
             .objects = recordedObjects(bundle("reg/controller:1", kPassword))};
  Json stored = revisionSecret(r, "qf");
  EXPECT_EQ(stored["type"], kRevisionSecretType);
  EXPECT_EQ(stored["metadata"]["name"], "quillfen-revision-2");
  // The status is repeated as a label, which lets revisions be selected without decoding their
  // record.
  EXPECT_EQ(stored["metadata"]["labels"][kRevisionStatusLabel], "deployed");
  EXPECT_EQ(stored["metadata"]["labels"][kManagedByLabel], kManagedByValue);
  // The record must be decoded before the search, as a plain value inside it would be
  // unrecognisable in its base64 form.
  std::string record = *base::base64Decode(stored["data"][kRevisionDataKey].get<std::string>());
  for (const std::string& value : {std::string(kPassword), base::base64Encode(kPassword),
                                   std::string(kToken), base::base64Encode(kToken)}) {
    EXPECT_EQ(record.find(value), std::string::npos) << value;
    // Searches the whole stored object too, in case a value ends up outside the record, such as in
    // a label.
    EXPECT_EQ(stored.dump().find(value), std::string::npos) << value;
  }
  auto back = revisionFromSecret(stored);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->number, 2);
  EXPECT_EQ(back->status, RevisionStatus::Deployed);
  EXPECT_EQ(back->image, "reg/controller:1");
  // Keys survive with an empty text in place of the value, so a record still tells which entries a
  // Secret had.
  EXPECT_EQ(back->objects[0]["data"], Json({{"password", ""}}));
  EXPECT_EQ(back->objects[0]["stringData"], Json({{"token", ""}}));
}

// Numbers follow the position, oldest first: index 0 becomes revision 1. The tables below can thus
// refer to revisions by counting.
std::vector<Revision> historyOf(const std::vector<RevisionStatus>& statuses) {
  std::vector<Revision> out;
  for (size_t i = 0; i < statuses.size(); ++i) {
    out.push_back({.number = static_cast<int>(i) + 1,
                   .status = statuses[i],
                   .objects = Json::array({Json::object()})});
  }
  return out;
}

// The target is the newest revision that was once live, meaning Superseded; Failed and Pending
// ones are passed over. In the fourth case revisions 4 and 5 never went live and 3 is current,
// which leaves 2. A history with no Superseded entry gives an error, even if it is not empty.
TEST(Revisions, DefaultRollbackTarget) {
  using S = RevisionStatus;
  struct Case {
    std::vector<S> history;
    int want;  // 0: an error
  } cases[] = {
      {{S::Deployed}, 0},
      {{}, 0},
      {{S::Superseded, S::Failed, S::Deployed}, 1},
      {{S::Superseded, S::Superseded, S::Deployed, S::Failed, S::Pending}, 2},
      {{S::Superseded, S::Failed, S::Pending, S::Deployed}, 1},
      {{S::Failed, S::Deployed}, 0},
  };
  for (const auto& c : cases) {
    auto got = defaultRollbackTarget(historyOf(c.history));
    SCOPED_TRACE(c.history.size());
    if (c.want == 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A target named explicitly is checked as well, and the two refusals differ: revision 2 exists
  // but is still Pending, while 7 was never recorded.
  auto h = historyOf({S::Superseded, S::Pending, S::Deployed});
  EXPECT_TRUE(rollbackTarget(h, 1));
  EXPECT_NE(rollbackTarget(h, 2).error().text().find("did not finish"), std::string::npos);
  EXPECT_NE(rollbackTarget(h, 7).error().text().find("does not exist"), std::string::npos);
}

TEST(Revisions, HistoryMaxTrimsTheOldestButNeverTheDeployedOne) {
  using S = RevisionStatus;
  struct Case {
    std::vector<S> history;
    // Number of revisions to retain; 0 means no limit.
    int max;
    // Number of a revision that must stay in addition to the deployed one, not a count.
    int keep;
    // The revisions to delete, oldest first.
    std::vector<int> want;
  } cases[] = {
      {{S::Superseded, S::Superseded, S::Deployed}, 0, 3, {}},
      {{S::Superseded, S::Superseded, S::Deployed}, 3, 3, {}},
      {{S::Superseded, S::Superseded, S::Deployed}, 2, 3, {1}},
      {{S::Deployed, S::Failed, S::Failed, S::Failed}, 2, 4, {2, 3}},
      {{S::Superseded, S::Deployed, S::Failed}, 1, 3, {1}},
  };
  // In the fourth case four revisions against a limit of 2 leave two to drop; 1 is deployed and is
  // skipped, so 2 and 3 go. In the last case two are surplus as well, but 2 is deployed and 3 is
  // to be kept, so only 1 goes and the history stays above its limit.
  for (const auto& c : cases) {
    EXPECT_EQ(revisionsBeyond(historyOf(c.history), c.max, c.keep), c.want) << c.max;
  }
}

// The recorded set differs from the current bundle in each way that matters: it lacks a Secret and
// the Deployment, has another image and replica count, and contains a ConfigMap that the bundle no
// longer has.
TEST(Revisions, RollbackTakesRecordedObjectsAndCurrentSecrets) {
  manifests::ManifestSet recordedSet = bundle("reg/controller:1", kPassword);
  recordedSet.erase("regcred.yaml");
  recordedSet.erase("deployment.yaml");
  recordedSet["statefulset.yaml"] = {controller("StatefulSet", "reg/controller:1", 3)};
  recordedSet["old.yaml"] = {
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "gone-since"}}}}};
  // recordedObjects blanks the Secret values, so the old password cannot be recovered from target.
  Revision target{
      .number = 1, .controllerMode = "StatefulSet", .objects = recordedObjects(recordedSet)};

  auto set = rollbackSet(bundle("reg/controller:2", "new-password"), target);
  // The revision ran without a Deployment; leaving the bundle's one in would start a second
  // controller next to the StatefulSet.
  EXPECT_FALSE(set.contains("deployment.yaml"));
  EXPECT_FALSE(set.contains("regcred.yaml"));  // the revision had no such Secret: left alone
  // The value has to come from the current bundle, as the recorded one is blank and would wipe the
  // live password.
  EXPECT_EQ(set["api-auth-secret.yaml"][0]["data"]["password"], base::base64Encode("new-password"));
  const Json& sts = set["statefulset.yaml"][0];
  // For everything but Secrets the record wins: the old image and its 3 replicas, not the bundle's
  // newer image and single replica.
  EXPECT_EQ(sts["spec"]["template"]["spec"]["containers"][0]["image"], "reg/controller:1");
  EXPECT_EQ(sts["spec"]["replicas"], 3);
  // No file of the current bundle holds this object, so a file name is made from the revision
  // number, the lower-case kind and the object name. The former name old.yaml is not part of the
  // record.
  EXPECT_EQ(set["revision-1-configmap-gone-since.yaml"][0]["metadata"]["name"], "gone-since");
  EXPECT_EQ(recordedControllerMode(target), ControllerMode::StatefulSet);
}

TEST(Revisions, HistoryTable) {
  base::RecordingReporter out;
  cli::renderDeployHistory(out, {}, "qf");
  // An empty history prints this sentence alone, without a table header.
  EXPECT_EQ(out.out(), "No revisions recorded in namespace qf\n");

  base::RecordingReporter table;
  cli::renderDeployHistory(table,
                           {{.number = 1,
                             .time = "2026-12-18T07:00:00Z",
                             .action = RevisionAction::Install,
                             .status = RevisionStatus::Superseded,
                             .image = "reg/c:1",
                             .controllerMode = "StatefulSet",
                             .description = "Install complete"},
                            {.number = 12,
                             .time = "2026-12-18T07:10:00Z",
                             .action = RevisionAction::Rollback,
                             .status = RevisionStatus::Deployed,
                             .image = "reg/c:1",
                             .controllerMode = "StatefulSet",
                             .rolledBackTo = 1,
                             .description = "Rollback to 1"}},
                           "qf");
  // Each column is as wide as its longest cell plus two spaces: REVISION has 8 letters, so "1" is
  // followed by 9 spaces and "12" by 8. The last column is not padded. The revision rolled back to
  // has no column and is visible only through the description.
  EXPECT_EQ(table.out(),
            "REVISION  UPDATED               STATUS      ACTION    IMAGE    MODE         "
            "DESCRIPTION\n"
            "1         2026-12-18T07:00:00Z  superseded  install   reg/c:1  StatefulSet  "
            "Install complete\n"
            "12        2026-12-18T07:10:00Z  deployed    rollback  reg/c:1  StatefulSet  "
            "Rollback to 1\n");
}

}  // namespace
}  // namespace quillfen::deploy

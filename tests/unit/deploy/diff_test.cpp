/*
 * Compares an object as the cluster serves it with the one about to replace it, and checks how the
 * outcome is shown. Both sides are first reduced to a comparable form that drops what the server
 * fills in and masks Secret values. What still differs comes out as unified YAML text, with Secret
 * data listed key by key in front of or instead of it. The JSON and rendering tests start from
 * ready-made entries and compute no diff themselves.
 */
#include "deploy/diff.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/reporter.h"
#include "cli/deploy_diff.h"

namespace quillfen::deploy {
namespace {

using base::Json;

// rv feeds both resourceVersion and the revision annotation, so two calls that differ only in rv
// give the same object at two moments of server bookkeeping.
Json deploymentAsServed(const std::string& image, const std::string& rv) {
  return Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"controller","namespace":"qf","uid":"u-1","resourceVersion":")" +
                     rv + R"(","generation":4,"creationTimestamp":"2026-01-01T00:00:00Z",
      "managedFields":[{"manager":"quillfen"}],
      "annotations":{"deployment.kubernetes.io/revision":")" +
                     rv + R"("},"labels":{"app":"controller"}},
    "spec":{"replicas":1,"template":{"spec":{"containers":[{"name":"controller","image":")" +
                     image + R"("}]}}},
    "status":{"readyReplicas":1}})");
}

TEST(Diff, ServerFieldsNeverDiffer) {
  Json stripped = comparableObject(deploymentAsServed("img:1", "10"));
  for (const char* key : {"uid", "resourceVersion", "generation", "creationTimestamp",
                          "managedFields", "annotations"}) {
    EXPECT_FALSE(stripped["metadata"].contains(key)) << key;
  }
  EXPECT_FALSE(stripped.contains("status"));
  // Guards the loop above: if all of metadata had been dropped, those contains() checks would pass
  // as well.
  EXPECT_EQ(stripped["metadata"]["labels"]["app"], "controller");
  EXPECT_EQ(objectDiff(deploymentAsServed("img:1", "10"), deploymentAsServed("img:1", "11")), "");
}

TEST(Diff, ChangedFieldAsUnifiedDiff) {
  std::string diff =
      objectDiff(deploymentAsServed("img:1", "10"), deploymentAsServed("img:2", "11"));
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // diff starts with this header.
  EXPECT_EQ(
      diff.rfind("--- Deployment/controller (cluster)\n+++ Deployment/controller (upgrade)\n@@", 0),
      0u)
      << diff;
  // The leading newline pins the marker to the start of a line. The eight spaces are the YAML
  // depth of the containers list, and image carries the dash because it sorts before name.
  EXPECT_NE(diff.find("\n-        - image: img:1\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n+        - image: img:2\n"), std::string::npos) << diff;
}

Json secret(const Json& data, const Json& labels = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "api-auth"}, {"labels", labels}}},
          {"type", "Opaque"},
          {"data", data}};
}

// Covers the four fates of a key: kept is equal on both sides, token differs, gone exists only in
// live and fresh only in next.
TEST(Diff, SecretsKeyByKeyWithoutValues) {
  // "plain-old" and "plain-new" are the decoded values of the base64 texts below.
  const Json live =
      secret({{"kept", "a2VwdA=="}, {"token", "cGxhaW4tb2xk"}, {"gone", "Z24kTF45JPa6LT=="}});
  const Json next =
      secret({{"kept", "a2VwdA=="}, {"token", "cGxhaW4tbmV3"}, {"fresh", "ZnQcx8vejiCjeRA="}},
             {{"team", "gw"}});
  // Lines come sorted by key, and kept is absent because its value did not change.
  EXPECT_EQ(secretKeyChanges(live, next),
            "data.fresh: (added)\ndata.gone: (removed)\ndata.token: (changed)\n");
  EXPECT_EQ(secretKeyChanges(live, live), "");
  std::string diff = objectDiff(live, next);
  EXPECT_NE(diff.find("data.token: (changed)"), std::string::npos) << diff;
  // The label lives outside data, so it goes through the YAML diff; one result therefore carries
  // both kinds of output.
  EXPECT_NE(diff.find("+    team: gw"), std::string::npos) << diff;
  // Encoded and decoded forms are both searched for. The unchanged value is listed too, as it
  // could otherwise slip out through the context lines around a change.
  for (const char* value : {"cGxhaW4tb2xk", "cGxhaW4tbmV3", "Z24kTF45JPa6LT==", "ZnQcx8vejiCjeRA=",
                            "a2VwdA==", "plain-old", "plain-new", "gone-value", "fresh-value"}) {
    EXPECT_EQ(diff.find(value), std::string::npos) << value;
    // Masking must already happen in the comparable form, not just when the diff is printed.
    EXPECT_EQ(base::toJsonCompact(comparableObject(next)).find(value), std::string::npos) << value;
  }
  // A value change alone still counts, though the masked YAML is the same.
  Json changedOnly = live;
  changedOnly["data"]["token"] = "cGxhaW4tbmV3";
  // Exact equality also shows that no ---/+++ header is printed when the YAML part has nothing to
  // say.
  EXPECT_EQ(objectDiff(live, changedOnly), "data.token: (changed)\n");
}

TEST(Diff, JsonEntries) {
  Json j = toJson(
      {{.kind = "Service", .ns = "qf", .name = "controller", .action = DiffAction::Removed}});
  // An empty diff is still written as a field, so readers of the JSON find the same keys in an
  // entry with or without one.
  EXPECT_EQ(
      base::toJsonCompact(j),
      R"([{"kind":"Service","namespace":"qf","name":"controller","action":"removed","diff":""}])");
}

}  // namespace
}  // namespace quillfen::deploy

namespace quillfen::cli {
namespace {

using deploy::DiffAction;

TEST(DiffRender, LinesSummaryAndColourOnlyAtATerminal) {
  const std::vector<deploy::ObjectDiff> diffs = {
      {.kind = "Deployment", .ns = "qf", .name = "controller", .action = DiffAction::Created},
      {.kind = "Service",
       .ns = "qf",
       .name = "controller",
       .action = DiffAction::Changed,
       .diff = "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"},
      {.kind = "StatefulSet", .ns = "qf", .name = "controller", .action = DiffAction::Removed},
  };
  base::RecordingReporter plain;
  renderDeployDiff(plain, diffs);
  // Entries keep their input order, and the diff text follows its own entry unchanged, with no
  // escape codes for a reporter that is not a terminal.
  EXPECT_EQ(plain.out(),
            "+ Deployment/controller (created)\n~ Service/controller (changed)\n--- a\n+++ b\n"
            "@@ -1 +1 @@\n-x\n+y\n- StatefulSet/controller (removed)\n"
            "1 to create, 1 to change, 1 to remove\n");

  base::RecordingReporter terminal(/*terminal=*/true);
  renderDeployDiff(terminal, diffs);
  // Code 31 is red for a removed line and 32 green for an added one. The reset comes before the
  // newline, so colour never runs into the next line.
  EXPECT_NE(terminal.out().find("\x1b[31m-x\x1b[0m\n\x1b[32m+y\x1b[0m\n"), std::string::npos)
      << terminal.out();

  base::RecordingReporter none;
  renderDeployDiff(none, {});
  // With no entries this sentence replaces the summary, rather than a row of zero counts.
  EXPECT_EQ(none.out(), "No differences\n");
}

}  // namespace
}  // namespace quillfen::cli

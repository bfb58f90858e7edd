// The kind table: every bundled kind has a row, its orders hold each place once, and a kind
// added as one row reaches describe, uninstall and status without another edit.
#include "k8s/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "deploy/apply.h"
#include "deploy/documents.h"
#include "deploy/export.h"
#include "deploy/uninstall.h"
#include "manifests/bundle.h"
#include "observe/health_report.h"
#include "observe/monitor.h"
#include "support/memory_cluster.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;

using base::Json;

// A kind with a resource no rule would make from its name: only its row can send requests to
// the right place.
constexpr k8s::KindInfo kGoose{.kind = "Goose",
                               .group = "farm.example.com",
                               .version = "v1",
                               .resource = "geese",
                               .applyRank = 20,
                               .tag = "[GOOSE]",
                               .sweepRank = 10,
                               .health = k8s::Health::ConfigKeys,
                               .statusRank = 7,
                               .healthNoun = "goose"};

// A bundled manifest whose kind has no row would be applied out of order, described as a
// "[RESOURCE]", left by uninstall and status: the table must know every kind the bundle holds,
// under the group and version the manifest names.
TEST(KindTable, KnowsEveryBundledKind) {
  auto bundle = manifests::readBundledManifests();
  ASSERT_TRUE(bundle) << bundle.error().text();
  size_t kinds = 0;
  for (const auto& [file, docs] : *bundle) {
    for (const auto& doc : docs) {
      std::string kind = doc.value("kind", "");
      const k8s::KindInfo* row = k8s::findKind(kind);
      ASSERT_NE(row, nullptr) << file << ": kind " << kind << " has no row in the kind table";
      auto served = deploy::getGroupVersionResource(doc);
      EXPECT_EQ(served.groupVersion(), row->gvr().groupVersion()) << file;
      EXPECT_EQ(served.resource, row->resource) << file;
      ++kinds;
    }
  }
  EXPECT_GE(kinds, 9u);
}

// Each order holds a place once: two rows with one rank would be ordered by accident.
TEST(KindTable, EveryPlaceIsTakenOnce) {
  std::set<std::string_view> names;
  for (const auto& k : k8s::builtinKinds()) {
    EXPECT_TRUE(names.insert(k.kind).second) << k.kind << " has two rows";
    EXPECT_EQ(k.health == k8s::Health::None, k.statusRank == 0) << k.kind;
  }
  for (auto rank :
       {&k8s::KindInfo::applyRank, &k8s::KindInfo::sweepRank, &k8s::KindInfo::statusRank}) {
    std::set<int> seen;
    for (const k8s::KindInfo* k : k8s::rankedKinds(rank)) {
      EXPECT_TRUE(seen.insert(k->*rank).second) << k->kind << " shares its place";
    }
  }
  // Entries for the controller's own account and for a named one stand in the same place:
  // only one of them applies.
  for (auto list :
       {k8s::AccessList::Deployer, k8s::AccessList::Install, k8s::AccessList::Readiness}) {
    std::map<std::pair<int, bool>, std::string> seen;
    for (const auto& [kind, access] : k8s::accessList(list)) {
      bool given = access->when == k8s::When::GivenAccount;
      EXPECT_TRUE(seen.emplace(std::pair{int(access->rank), given}, kind->kind).second)
          << kind->kind << " shares place " << int(access->rank);
    }
  }
}

class NewKind : public ::testing::Test {
 protected:
  NewKind() : rows_(k8s::builtinKinds().begin(), k8s::builtinKinds().end()) {
    rows_.push_back(kGoose);
    fc_.api.putYAML(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: geese.farm.example.com}
spec:
  group: farm.example.com
  scope: Namespaced
  names: {plural: geese, singular: goose, kind: Goose}
  versions: [{name: v1, served: true, storage: true}]
---
apiVersion: v1
kind: Namespace
metadata: {name: farm}
)");
  }

  static Json goose(const std::string& name, Json labels = Json::object()) {
    return {{"apiVersion", "farm.example.com/v1"},
            {"kind", "Goose"},
            {"metadata", {{"name", name}, {"namespace", "farm"}, {"labels", labels}}},
            {"data", {{"feathers", "white"}}}};
  }

  std::vector<k8s::KindInfo> rows_;
  MemoryCluster fc_;
};

TEST_F(NewKind, DescribeListsItWithItsTagInTableOrder) {
  manifests::ManifestSet set = {
      {"geese.yaml", {goose("honk")}},
      {"service.yaml", {Json{{"kind", "Service"}, {"metadata", {{"name", "web"}}}}}}};
  auto shown = [&] {
    base::RecordingReporter out;
    deploy::reportInventory(out, deploy::describeManifests(set), false);
    return out.out();
  };
  // Without its row it is a kind like any other, listed after the known ones.
  EXPECT_THAT(shown(), HasSubstr("[SVC] Service (1):\n  - web\n\n[RESOURCE] Goose (1):\n"));
  k8s::ScopedKindTable table(rows_);
  EXPECT_THAT(shown(), HasSubstr("[SVC] Service (1):\n  - web\n\n[GOOSE] Goose (1):\n  - honk "
                                 "(namespace: farm)\n"));
  auto order = deploy::applyOrder();
  EXPECT_EQ(order.back(), "Goose");
}

TEST_F(NewKind, UninstallDeletesItByNameAndSweepsWhatIsLabelledOurs) {
  k8s::ScopedKindTable table(rows_);
  // What the bundle names is deleted when it carries our label, as everything we write does.
  const Json ours = {{"app.kubernetes.io/managed-by", "quillfen-cli"}};
  fc_.api.put(goose("honk", ours));
  fc_.api.put(goose("stray", {{"managed-by", "quillfen"}}));
  fc_.api.put(goose("wild", {{"team", "other"}}));
  auto client = fc_.client();
  base::RecordingReporter out;
  auto outcome =
      deploy::deleteManifests(bg(), client, out, {{"geese.yaml", {goose("honk")}}}, "farm");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->left.empty()) << outcome->left.front();
  EXPECT_FALSE(fc_.api.get("geese.farm.example.com", "farm", "honk"));
  EXPECT_FALSE(fc_.api.get("geese.farm.example.com", "farm", "stray"));
  EXPECT_TRUE(fc_.api.get("geese.farm.example.com", "farm", "wild"));
  EXPECT_THAT(out.out(), HasSubstr("Deleting: geese.yaml\n"));
  EXPECT_THAT(out.out(), HasSubstr("Cleaning up all quillfen-managed resources...\n"
                                   "  Deleting Goose: stray\n"));
}

TEST_F(NewKind, StatusJudgesAndGroupsIt) {
  fc_.api.put(goose("gander", {{"app.kubernetes.io/name", "quillfen"}}));
  auto client = fc_.client();
  auto health = [&] { return observe::Monitor(client).getQuillfenHealth(bg(), "farm"); };
  auto before = health();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(before->empty());

  k8s::ScopedKindTable table(rows_);
  auto comps = health();
  ASSERT_TRUE(comps) << comps.error().text();
  ASSERT_EQ(comps->size(), 1u);
  EXPECT_EQ((*comps)[0].kind, "Goose");
  base::RecordingReporter out;
  observe::reportHealth(out, observe::summarizeHealth(std::move(*comps)), false);
  EXPECT_THAT(out.out(), HasSubstr("\nGoose (1)\n---------------\n  ✅ gander - 1 configuration "
                                   "keys\n\n"));

  fc_.api.addFault({.path = "/apis/farm.example.com/v1/namespaces/farm/geese",
                    .status = 500,
                    .message = "boom"});
  auto failed = health();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to get goose health: boom");
}

}  // namespace
}  // namespace quillfen::testing

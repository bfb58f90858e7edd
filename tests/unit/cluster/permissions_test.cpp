// The permission checker against the fake API server: reviews per verb, the namespace and
// service-account checks, the trimmed tables and the generated Role.
#include "cluster/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/parallel.h"
#include "base/yaml.h"
#include "manifests/bundle.h"
#include "support/fake_k8s_client.h"
#include "support/memory_cluster.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;

using base::Json;
using cluster::PermissionCheckResult;
using cluster::ResourcePermission;

const std::string kReviews = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";

// The checker in memory; how its reviews share connections over TLS.
template <class Cluster>
class PermissionsOn : public ::testing::Test {
 protected:
  Cluster fc_;
  // A user "u" with these rules, and a checker for it.
  k8s::Client as(std::vector<PolicyRule> rules, bool reviews = true) {
    // The token is the same on every call, so NamespaceAccess, which calls this once per case,
    // depends on the new rules taking the place of the old ones. With reviews false the user is
    // refused the review API itself, whatever the rules allow.
    fc_.api.addTokenUser("u-token", {"u", {}, std::move(rules), reviews});
    return fc_.client("u-token", "team-a");
  }
};
using Permissions = PermissionsOn<MemoryCluster>;
using PermissionsOverTls = PermissionsOn<FakeCluster>;

TEST_F(PermissionsOverTls, AllAllowedOverABoundedNumberOfConnections) {
  auto client = as({allowAll()});
  // Zeroed after the client is made and before the check, so the counts below belong to
  // checkPermissions alone.
  fc_.api.resetCounters();
  auto results = cluster::PermissionChecker(client).checkPermissions(bg(), "team-a");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 20u);
  for (const auto& r : *results) {
    EXPECT_TRUE(r.allowed) << r.resource.resource;
    EXPECT_TRUE(r.deniedVerbs.empty());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.resource.ns, "team-a");
  }
  // One review is posted per verb, not per row: the verbs of the 20 rows add up to 107. The total
  // on the next line is also 107, so the check sends nothing but reviews. A verb added to the
  // table changes both numbers.
  EXPECT_EQ(fc_.api.requestCount("POST", kReviews), 107);
  EXPECT_EQ(fc_.api.requestCount(), 107);
  // Rows are reviewed side by side, each in-flight review on a kept-alive connection of its own.
  EXPECT_GE(fc_.api.connectionCount(), 1);
  // Without reuse, 107 reviews could open 107 connections; with it the count cannot pass the
  // number of reviews in flight at one time.
  EXPECT_LE(fc_.api.connectionCount(), static_cast<long>(base::kMaxInFlight));
}

TEST_F(Permissions, OneDeniedVerb) {
  // Kubernetes RBAC only adds permissions, so deny is a tool of the fake: it takes one verb on one
  // resource out of what allowAll grants. The empty string is the core API group.
  auto client = as({allowAll(), deny({"delete"}, {""}, {"secrets"})});
  auto results = *cluster::PermissionChecker(client).checkPermissions(bg(), "team-a");
  for (const auto& r : results) {
    if (r.resource.resource == "secrets") {
      EXPECT_FALSE(r.allowed);
      // A refusal is an answer, not a failure: the verb goes to deniedVerbs and error stays empty.
      // One denied verb is enough to make the row not allowed.
      EXPECT_EQ(r.deniedVerbs, std::vector<std::string>{"delete"});
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_TRUE(r.allowed) << r.resource.resource;
    }
  }
  // The verbs of a row are asked in order and the review carries exactly the attributes.
  EXPECT_TRUE(fc_.api.can("u", "get", "", "secrets", "team-a"));
  EXPECT_FALSE(fc_.api.can("u", "delete", "", "secrets", "team-a"));
}

TEST_F(Permissions, ReviewApiForbiddenFillsEveryRowWithTheError) {
  auto client = as({allowAll()}, /*reviews=*/false);
  fc_.api.resetCounters();
  auto results = cluster::PermissionChecker(client).checkPermissions(bg(), "team-a");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 20u);
  for (const auto& r : *results) {
    EXPECT_FALSE(r.allowed);
    // An empty deniedVerbs beside a filled error separates "could not be asked" from "asked and
    // refused".
    EXPECT_TRUE(r.deniedVerbs.empty());
    std::string group = r.resource.group;
    // The text is verb, group, slash, resource, then the server's message. The core group is
    // empty, so secrets gives "get /secrets" while deployments gives "get apps/deployments". Each
    // row names get because its verb list starts with it.
    EXPECT_EQ(r.error, "failed to check permission for get " + group + "/" + r.resource.resource +
                           ": selfsubjectaccessreviews.authorization.k8s.io is forbidden: User "
                           "\"u\" cannot create resource \"selfsubjectaccessreviews\" in API "
                           "group \"authorization.k8s.io\" at the cluster scope");
  }
  // Every review went out at once; each row reports its first verb's refusal.
  EXPECT_EQ(fc_.api.requestCount("POST", kReviews), 107);
}

TEST_F(Permissions, AReviewAnsweredWithoutAStatusIsNoPermission) {
  // A server (or something in front of it) that answers the review with the request alone has
  // allowed nothing.
  auto client = as({allowAll()});
  // With no bodyContains the fault answers each review, and 201 is the normal status for a create,
  // so the request itself succeeds. The body has no status.allowed, and that missing value must be
  // read as false.
  fc_.api.addFault({.method = "POST",
                    .path = kReviews,
                    .status = 201,
                    .body = R"({"kind":"SelfSubjectAccessReview",)"
                            R"("apiVersion":"authorization.k8s.io/v1","spec":{}})"});
  auto results = cluster::PermissionChecker(client).checkPermissions(bg(), "team-a");
  ASSERT_TRUE(results);
  ASSERT_FALSE(results->empty());
  for (const auto& r : *results) {
    EXPECT_FALSE(r.allowed) << r.resource.resource;
    EXPECT_EQ(r.error, "") << r.resource.resource;
  }
}

TEST_F(Permissions, AFailedReviewEndsItsRowOnly) {
  // Two rows go wrong in different ways: secrets through a server fault on create, configmaps
  // through a refusal of delete. The fault is matched on a piece of the request body, so it
  // depends on the client writing compact JSON with "resource" directly followed by "verb".
  auto client = as({allowAll(), deny({"delete"}, {""}, {"configmaps"})});
  // The secrets row's fourth verb fails; the verbs after it were asked at the same time.
  fc_.api.addFault({.method = "POST",
                    .path = kReviews,
                    .status = 500,
                    .message = "etcd unavailable",
                    .bodyContains = R"("resource":"secrets","verb":"create")"});
  fc_.api.resetCounters();
  auto results = *cluster::PermissionChecker(client).checkPermissions(bg(), "team-a");
  ASSERT_EQ(results.size(), 20u);
  bool sawSecrets = false, sawConfigMaps = false;
  for (const auto& r : results) {
    SCOPED_TRACE(r.resource.resource);
    if (r.resource.resource == "secrets" && r.resource.ns == "team-a") {
      sawSecrets = true;
      EXPECT_FALSE(r.allowed);
      // No verb is listed as denied, since a 500 says nothing about permission.
      EXPECT_TRUE(r.deniedVerbs.empty());
      EXPECT_THAT(r.error, HasSubstr("failed to check permission for create /secrets: "));
      EXPECT_THAT(r.error, HasSubstr("etcd unavailable"));
    } else if (r.resource.resource == "configmaps") {
      // A row after the failed one reads its own answers, not the failed row's leftovers.
      sawConfigMaps = true;
      EXPECT_FALSE(r.allowed);
      EXPECT_EQ(r.deniedVerbs, std::vector<std::string>{"delete"});
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_TRUE(r.allowed);
      EXPECT_EQ(r.error, "");
    }
  }
  // The assertions above sit in branches, so these flags prove that both rows were present; the
  // loop alone would not notice a missing one.
  EXPECT_TRUE(sawSecrets);
  EXPECT_TRUE(sawConfigMaps);
}

TEST_F(Permissions, ExpiredContextTurnsReviewsIntoErrors) {
  auto client = as({allowAll()});
  auto ctx = base::Context::background();
  // Cancelled before the check starts, so no review can complete. The call must still return its
  // 20 rows, with the cancellation as an error inside the row, and not fail as a whole.
  ctx.cancel();
  auto results = *cluster::PermissionChecker(client).checkPermissions(ctx, "team-a");
  ASSERT_EQ(results.size(), 20u);
  EXPECT_FALSE(results[0].allowed);
  EXPECT_TRUE(results[0].error.starts_with("failed to check permission for get apps/deployments: "))
      << results[0].error;
}

TEST_F(Permissions, NamespaceAccess) {
  // Only a namespace that get reports as missing leads to the question of create: team-x with get
  // alone ends in a denied create, with get and create it is allowed, and with no rules it is
  // allowed but unverified.
  struct Case {
    std::string ns;
    std::vector<PolicyRule> rules;
    bool allowed;
    std::vector<std::string> denied;
    std::string error;
  } cases[] = {
      // Present, not creatable: the create is never asked.
      {"default", {allow({"get"}, {""}, {"namespaces"})}, true, {}, ""},
      // Missing and not creatable.
      {"team-x",
       {allow({"get"}, {""}, {"namespaces"})},
       false,
       {"create"},
       "namespace 'team-x' does not exist and user cannot create namespaces"},
      // Missing but creatable.
      {"team-x", {allow({"get", "create"}, {""}, {"namespaces"})}, true, {}, ""},
      // Not readable: nothing says it is missing (a deployer confined to it), and no create
      // is asked for.
      {"default", {allow({"create"}, {""}, {"namespaces"})}, true, {}, ""},
      {"default", {}, true, {}, ""},
      {"team-x", {}, true, {}, ""},
  };
  for (const auto& c : cases) {
    auto client = as(c.rules);
    auto r = cluster::PermissionChecker(client).checkNamespaceAccess(bg(), c.ns);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->allowed, c.allowed) << c.ns;
    EXPECT_EQ(r->deniedVerbs, c.denied);
    EXPECT_EQ(r->error, c.error);
    // Allowed without a read of it: reports say it was not verified.
    bool readable = !c.rules.empty() && c.rules[0].verbs[0] == "get";
    // unverified must be filled exactly when the namespace could not be read. For "default" with
    // no rules readable is false, so a text is expected; for team-x with get it is true, so the
    // field must be empty even where the result is a refusal.
    EXPECT_EQ(r->unverified.empty(), readable) << c.ns << ": " << r->unverified;
    EXPECT_EQ(r->resource.resource, "namespaces");
    EXPECT_EQ(r->resource.verbs, (std::vector<std::string>{"get", "create"}));
    // Namespaces are cluster-scoped objects, so the row has no namespace of its own although one
    // was passed in.
    EXPECT_EQ(r->resource.ns, "");
  }
}

TEST_F(Permissions, ServiceAccountChecks) {
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ServiceAccount"},
               {"metadata", {{"name", "deployer"}, {"namespace", "default"}}}});
  auto admin = fc_.client();
  fc_.api.addTokenUser("u-token",
                       {"u", {}, {allowAll(), deny({"get"}, {""}, {"serviceaccounts"})}});
  auto limited = fc_.client("u-token");

  auto ok =
      *cluster::PermissionChecker(admin).checkServiceAccountExists(bg(), "default", "deployer");
  EXPECT_TRUE(ok.allowed);
  EXPECT_EQ(ok.error, "");

  // Any failed get reads as "not found", with the cause.
  auto forbidden =
      *cluster::PermissionChecker(limited).checkServiceAccountExists(bg(), "default", "deployer");
  EXPECT_FALSE(forbidden.allowed);
  // The front part is the same for a forbidden read and a missing account. Only the server's
  // message after it tells them apart, so a change of wording must keep that message.
  EXPECT_EQ(forbidden.error,
            "Service account 'deployer' not found in namespace 'default': serviceaccounts "
            "\"deployer\" is forbidden: User \"u\" cannot get resource \"serviceaccounts\" in API "
            "group \"\" in the namespace \"default\"");

  auto missing =
      *cluster::PermissionChecker(admin).checkServiceAccountExists(bg(), "default", "ghost");
  EXPECT_FALSE(missing.allowed);
  EXPECT_EQ(missing.error,
            "Service account 'ghost' not found in namespace 'default': serviceaccounts \"ghost\" "
            "not found");
  EXPECT_EQ(missing.resource.verbs, std::vector<std::string>{"get"});
}

TEST_F(Permissions, ServiceAccountPresentButReviewRefusesGet) {
  fc_.api.put({{"apiVersion", "v1"},
               {"kind", "ServiceAccount"},
               {"metadata", {{"name", "deployer"}, {"namespace", "default"}}}});
  // The object can be read by name (a resourceNames grant) while a review of "get" on the
  // resource in general is refused.
  PolicyRule byName = allow({"get"}, {""}, {"serviceaccounts"});
  // The read passes on this name and the review is then refused, so the check needs both steps to
  // succeed before it says allowed. The result uses "Cannot access", not "not found", because the
  // account was read.
  byName.resourceNames = {"deployer"};
  auto client = as({byName});
  auto r =
      *cluster::PermissionChecker(client).checkServiceAccountExists(bg(), "default", "deployer");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.deniedVerbs, std::vector<std::string>{"get"});
  EXPECT_EQ(r.error, "Cannot access service account 'deployer' in namespace 'default'");
}

TEST_F(Permissions, SinglePermissionErrorNamesTheVerbAndResource) {
  auto client = as({allowAll()});
  // The fault names no method or body text, and the first match does not use it up: both calls
  // below meet it.
  fc_.api.addFault({.path = kReviews, .status = 500, .message = "boom"});
  auto checker = cluster::PermissionChecker(client);
  auto core = checker.checkSinglePermission(bg(), "", "secrets", "list", "team-a");
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().text(), "failed to check permission for list /secrets: boom");
  auto apps = checker.checkSinglePermission(bg(), "apps", "deployments", "get", "team-a");
  EXPECT_EQ(apps.error().text(), "failed to check permission for get apps/deployments: boom");
}

TEST(PermissionTables, FullAndTrimmed) {
  auto full = cluster::getRequiredPermissions("ns");
  ASSERT_EQ(full.size(), 20u);
  EXPECT_EQ(full[0].group, "apps");
  EXPECT_EQ(full[0].verbs, (std::vector<std::string>{"get", "list", "watch", "create", "update",
                                                     "patch", "delete"}));
  // Writes, and what an uninstall lists and deletes.
  EXPECT_EQ(full[10].verbs,
            (std::vector<std::string>{"get", "create", "update", "patch", "list", "delete"}));
  // Naming a service account takes the table from 20 rows to 15, and row 10 then holds only reads,
  // where row 10 of the full table has six verbs with writes.
  auto withSA = cluster::getRequiredPermissionsWithServiceAccount("ns", "sa");
  ASSERT_EQ(withSA.size(), 15u);
  EXPECT_EQ(withSA[10].verbs, (std::vector<std::string>{"get", "list"}));

  auto names = [](const std::vector<ResourcePermission>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.resource);
    return out;
  };
  // The requested types add to a fixed set of rows: six common ones first, then the rows of the
  // types, then those for the service account and its roles. Here that is 6 + 1 + 3 = 10. The
  // order matters, as rows are compared by position.
  auto ten = cluster::getRequiredPermissionsForResourceTypes("ns", {"PersistentVolumeClaim"}, "");
  EXPECT_EQ(names(ten), (std::vector<std::string>{
                            "deployments", "services", "secrets", "configmaps", "pods", "events",
                            "persistentvolumeclaims", "serviceaccounts", "roles", "rolebindings"}));
  EXPECT_EQ(ten[7].verbs.size(), 6u);
  auto eight =
      cluster::getRequiredPermissionsForResourceTypes("ns", {"PersistentVolumeClaim"}, "sa");
  // With an account named, roles and rolebindings drop out, 10 - 2 = 8, and serviceaccounts
  // shrinks from six verbs to get and list.
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[7].resource, "serviceaccounts");
  EXPECT_EQ(eight[7].verbs, (std::vector<std::string>{"get", "list"}));

  auto all = cluster::getRequiredPermissionsForResourceTypes(
      "ns", {"StatefulSet", "Ingress", "HorizontalPodAutoscaler"}, "");
  // Three types give four rows, since persistentvolumeclaims appears though no
  // PersistentVolumeClaim was named: 6 + 4 + 3 = 13.
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"deployments", "services", "secrets", "configmaps", "pods",
                                      "events", "statefulsets", "persistentvolumeclaims",
                                      "ingresses", "horizontalpodautoscalers", "serviceaccounts",
                                      "roles", "rolebindings"}));
  for (const auto& r : all) EXPECT_EQ(r.ns, "ns");
}

TEST(PermissionTables, JsonForms) {
  PermissionCheckResult r{{"", "secrets", {"get", "delete"}, ""}, false, {"delete"}, ""};
  // Empty fields are left out of the JSON: here namespace and error, in the second result
  // denied_verbs. There error is written even though allowed is true.
  EXPECT_EQ(base::toJsonCompact(cluster::toJson(r)),
            R"({"resource":{"group":"","resource":"secrets","verbs":["get","delete"]},)"
            R"("allowed":false,"denied_verbs":["delete"]})");
  PermissionCheckResult ok{{"apps", "deployments", {"get"}, "ns"}, true, {}, "x"};
  EXPECT_EQ(base::toJsonCompact(cluster::toJson(ok)),
            R"({"resource":{"group":"apps","resource":"deployments","verbs":["get"],)"
            R"("namespace":"ns"},"allowed":true,"error":"x"})");
}

TEST(RoleManifest, WhatADeployerNeedsInAStableOrder) {
  k8s::Client none;
  std::string yaml = cluster::PermissionChecker(none).generateRoleManifest("team-a", "deployer");
  EXPECT_TRUE(yaml.starts_with(
      "# What a deployer needs in namespace team-a (install, upgrade, observe, uninstall), and "
      "the\n# few reads outside it. Bind both to the deploying user, for example:\n#   kubectl "
      "create rolebinding deployer --role=deployer --user=USER --namespace=team-a\n#   kubectl "
      "create clusterrolebinding deployer-cluster --clusterrole=deployer-cluster "
      "--user=USER\napiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n"
      "  name: deployer\n  namespace: team-a\nrules:\n"))
      << yaml;
  EXPECT_THAT(yaml, HasSubstr("- apiGroups: [\"\"]\n  resources: [\"pods\"]\n"
                              "  verbs: [\"get\", \"list\", \"watch\", \"delete\"]\n"));
  auto docs = base::parseYAMLDocuments(yaml);
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 2u);
  const Json& role = (*docs)[0];
  ASSERT_EQ(role["rules"].size(), 21u);
  // RBAC lets a user create a binding to a role only if they hold what the role grants or have the
  // bind verb on it. resourceNames keeps bind to this one role, so the rule does not open the way
  // to binding others.
  EXPECT_EQ(role["rules"][20], Json::parse(R"({"apiGroups":["rbac.authorization.k8s.io"],
      "resources":["roles"],"resourceNames":["controller-deployment-manager"],"verbs":["bind"]})"));
  EXPECT_EQ(role["rules"][0]["apiGroups"][0], "apps");
  EXPECT_EQ(role["rules"][0]["resources"][0], "deployments");
  EXPECT_EQ(role["rules"][3]["apiGroups"][0], "");
  const Json& cluster = (*docs)[1];
  EXPECT_EQ(cluster["kind"], "ClusterRole");
  EXPECT_EQ(cluster["metadata"]["name"], "deployer-cluster");
  // Storage classes are cluster-scoped, so a namespaced Role cannot grant them and a second
  // document is needed. The namespace rule is limited by resourceNames to get on team-a.
  EXPECT_EQ(cluster["rules"], Json::parse(R"([
      {"apiGroups":[""],"resources":["namespaces"],"resourceNames":["team-a"],"verbs":["get"]},
      {"apiGroups":["storage.k8s.io"],"resources":["storageclasses"],"verbs":["get","list"]}])"));
  EXPECT_EQ(yaml, cluster::PermissionChecker(none).generateRoleManifest("team-a", "deployer"));
  // A name that would otherwise add YAML lines stays one quoted scalar, and out of comments.
  auto odd = base::parseYAMLDocuments(
      cluster::PermissionChecker(none).generateRoleManifest("team-a", "x\nkind: ClusterRole"));
  ASSERT_TRUE(odd);
  // If the newline reached the document unquoted, "kind: ClusterRole" would become a key of its
  // own at the top level and compete with Role here.
  EXPECT_EQ((*odd)[0]["kind"], "Role");
  EXPECT_EQ((*odd)[0]["metadata"]["name"], "x\nkind: ClusterRole");
}

// The controller's Role may only be created by someone who holds everything it grants (RBAC's
// escalation check): the generated Role covers it.
TEST(RoleManifest, CoversTheControllersRole) {
  k8s::Client none;
  auto generated =
      base::parseYAMLDocuments(cluster::PermissionChecker(none).generateRoleManifest("ns", "d"));
  auto controller = base::parseYAML(*manifests::readManifest("role.yaml"));
  ASSERT_TRUE(generated && controller);
  // A grant counts only when one rule holds the group, the resource and the verb together; three
  // rules that each hold one of them do not add up. Strings are compared exactly, so a "*" in the
  // controller's role would match only a "*" here.
  auto grants = [&](const std::string& group, const std::string& resource,
                    const std::string& verb) {
    for (const auto& rule : (*generated)[0]["rules"]) {
      auto has = [](const Json& list, const std::string& v) {
        for (const auto& e : list) {
          if (e == v) return true;
        }
        return false;
      };
      if (has(rule["apiGroups"], group) && has(rule["resources"], resource) &&
          has(rule["verbs"], verb)) {
        return true;
      }
    }
    return false;
  };
  // An RBAC rule stands for each combination of its lists, so it is taken apart first: one group,
  // two resources and three verbs make 1 x 2 x 3 = 6 lookups.
  for (const auto& rule : (*controller)["rules"]) {
    for (const auto& g : rule["apiGroups"]) {
      for (const auto& r : rule["resources"]) {
        for (const auto& v : rule["verbs"]) {
          EXPECT_TRUE(grants(g, r, v)) << g << " " << r << " " << v;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillfen::testing

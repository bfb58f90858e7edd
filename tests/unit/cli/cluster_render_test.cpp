// The text reports of `cluster permissions` and `cluster readiness`, rendered from models made
// here: every line and the verdict they end with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/reporter.h"
#include "cli/cluster.h"

namespace quillfen::testing {
namespace {

using cluster::PermissionCheckResult;
using cluster::PermissionVerdict;
using ::testing::EndsWith;

// Builds one review result in namespace "q". The defaults give an allowed row; denied verbs make
// it a refusal, and an error without denied verbs makes it a check that could not be made.
PermissionCheckResult row(std::string group, std::string resource, std::vector<std::string> verbs,
                          std::vector<std::string> denied = {}, std::string error = {}) {
  // Worked out before the return statement, which moves `denied` and `error` away.
  bool allowed = denied.empty() && error.empty();
  return {{std::move(group), std::move(resource), std::move(verbs), "q"},
          allowed,
          std::move(denied),
          std::move(error)};
}

// The healthy case: one class, which is also the default. Tests that use it get two ✓ lines in the
// storage section, so storage adds no warning of its own to the report.
cluster::StorageValidationResult standardStorage() {
  return {.hasStorageClasses = true,
          .hasDefaultClass = true,
          .defaultClassName = "standard",
          .storageClassCount = 1};
}

// Holds one row of each kind, so the allowed, denied and unchecked sections all appear with a
// count of 1. The text is compared whole, which also fixes the section order and the blank lines
// between sections.
TEST(PermissionsReport, EverySectionOfAMixedReport) {
  // The failed storage lookup is part of the model, not an error of the renderer: it turns into a
  // single warning line and the summary still follows.
  cluster::DeploymentAccess access{
      .permissions = {.ns = "q",
                      .namespaceCheck = {.allowed = false,
                                         .deniedVerbs = {"get"},
                                         .error = "namespaces \"q\" is forbidden"},
                      .results = {row("apps", "deployments", {"get", "create"}),
                                  row("", "secrets", {"get", "create"}, {"create"}),
                                  row("", "pods", {"list"}, {}, "context deadline exceeded")}},
      .storage = base::Result<cluster::StorageValidationResult>(base::fail("forbidden"))};
  base::RecordingReporter out;
  // Missing outranks Unchecked: the pods row timed out, yet the refusals decide the verdict.
  EXPECT_EQ(cli::renderPermissions(out, access), PermissionVerdict::Missing);
  EXPECT_EQ(out.out(),
            "Permission Check for Quillfen Deployment\n"
            "=========================================\n"
            "Namespace: q\n\n"
            "Namespace Access:\n"
            "  ✗ Namespace access denied\n"
            "    Error: namespaces \"q\" is forbidden\n"
            "    Missing permissions: get\n\n"
            "✓ Allowed Permissions (1):\n"
            "  ✓ apps/deployments: get, create\n\n"
            "✗ Denied Permissions (1):\n"
            "  ✗ secrets\n"
            "    Missing: create\n\n"
            "❓ Unchecked Permissions (1):\n"
            "  ❓ pods\n"
            "    Error: context deadline exceeded\n\n"
            "Storage Configuration:\n"
            "  ⚠️  Failed to validate storage: forbidden\n\n"
            "Summary:\n"
            "  Total checks: 3\n"
            "  Allowed: 1\n"
            "  Denied: 1\n"
            "  Unchecked: 1\n\n"
            "⚠️  Warning: Some permissions are missing. Deployment may fail.\n"
            "   Run 'quillfen cluster permissions --generate-role' to generate a Role manifest\n"
            "   with the required permissions.\n");
  // Problems found in the cluster belong to the report, so they go to the normal output and leave
  // the error stream empty.
  EXPECT_EQ(out.err(), "");
}

// Access is "verified" only when it was: a namespace the user may not read, or a review that
// could not be made, says what happened instead.
TEST(PermissionsReport, NamespaceAccessIsVerifiedOnlyWhenItWas) {
  // Starts as an allowed row. The `unverified` note set next is what turns the ✓ line into a
  // warning, without making the check a refusal.
  PermissionCheckResult unreadable = row("", "namespaces", {"get", "create"});
  unreadable.unverified =
      "cannot read namespace 'q' (forbidden): whether it exists was not checked";
  // The last two cases both carry an error and differ in the denied verbs. With a denied verb the
  // error explains a refusal; without one the check counts as not made.
  const struct {
    PermissionCheckResult check;
    std::string text;
  } cases[] = {
      {row("", "namespaces", {"get", "create"}), "  ✓ Namespace access verified\n"},
      {unreadable,
       "  ⚠️  Namespace access not verified\n    cannot read namespace 'q' (forbidden): "
       "whether "
       "it exists was not checked\n"},
      {row("", "namespaces", {"get", "create"}, {}, "context deadline exceeded"),
       "  ⚠️  Namespace access could not be checked\n    Error: context deadline exceeded\n"},
      {row("", "namespaces", {"get", "create"}, {"create"}, "cannot create namespaces"),
       "  ✗ Namespace access denied\n    Error: cannot create namespaces\n    Missing "
       "permissions: create\n"},
  };
  for (const auto& c : cases) {
    base::RecordingReporter out;
    // The last argument is the indent: with 2, the status line starts after two spaces and its
    // details after four.
    cli::renderNamespaceAccess(out, c.check, 2);
    EXPECT_EQ(out.out(), c.text);
  }
}

// Covers one case for each verdict. Only the tail of the report is compared, as the test above
// already pins a whole one.
TEST(PermissionsReport, TheVerdictEndsTheReport) {
  struct Case {
    bool namespaceAllowed;
    std::vector<PermissionCheckResult> rows;
    PermissionVerdict verdict;
    std::string ending;
  };
  // The second case pairs an allowed row with one that timed out: a single unchecked row is enough
  // to lose Ready, but the text asks for another run and not for a new role.
  const Case cases[] = {
      {true,
       {row("apps", "deployments", {"get"})},
       PermissionVerdict::Ready,
       "\n✅ All required permissions are available. Ready to deploy!\n"},
      {true,
       {row("apps", "deployments", {"get"}), row("", "pods", {"list"}, {}, "timeout")},
       PermissionVerdict::Unchecked,
       "  Unchecked: 1\n\n⚠️  Warning: Some permissions could not be checked. Run the check "
       "again.\n"},
      // Refused access to the namespace alone blocks, even with every row allowed.
      {false,
       {row("apps", "deployments", {"get"})},
       PermissionVerdict::Missing,
       "   with the required permissions.\n"},
  };
  for (const auto& c : cases) {
    cluster::DeploymentAccess access{
        .permissions = {.ns = "q",
                        .namespaceCheck = {.allowed = c.namespaceAllowed},
                        .results = c.rows},
        .storage = standardStorage()};
    base::RecordingReporter out;
    EXPECT_EQ(cli::renderPermissions(out, access), c.verdict) << c.ending;
    EXPECT_THAT(out.out(), EndsWith(c.ending));
    // The storage section has to look the same whatever the verdict, so it is checked for each
    // case.
    EXPECT_THAT(out.out(), ::testing::HasSubstr("Storage Configuration:\n"
                                                "  ✓ Found 1 storage class(es)\n"
                                                "  ✓ Default storage class: standard\n"));
  }
}

// A shared model with one allowed row, one row that timed out, a failed storage lookup and one
// infrastructure check of each status. It is returned by value, so a test can change its copy
// without affecting the others.
cluster::ReadinessReport readinessReport() {
  using cluster::CheckStatus;
  return {.ns = "q",
          .scope = {},
          .ingress = cluster::ReadinessIngress{true, "nginx", "q.example.com", true},
          .permissions = {.ns = "q",
                          .namespaceCheck = {.allowed = true},
                          .results = {row("apps", "deployments", {"get"}),
                                      row("", "pods", {"list"}, {}, "timeout")}},
          .storage = base::fail("forbidden"),
          .infrastructure = {
              {"Node Readiness", CheckStatus::Pass, "All 2 nodes ready", "", ""},
              {"Metrics Server", CheckStatus::Warn, "Metrics server not detected (optional)",
               "Metrics server enables resource monitoring", ""},
              {"NGINX Controller", CheckStatus::Fail, "NGINX Ingress Controller not found", "",
               "Install NGINX Ingress Controller"},
          }};
}

// The verdict comes from the permissions: the failed NGINX check and the missing storage data are
// reported, but the result is Unchecked because of the pods row.
TEST(ReadinessReport, AnUncheckedPermissionLeavesItUnverified) {
  base::RecordingReporter out;
  // With `false` for verbose, the Metrics Server detail stays out, while the suggestion under the
  // failed check is still printed. The storage error is cut to "unavailable" without its cause.
  EXPECT_EQ(cli::renderReadiness(out, readinessReport(), false), PermissionVerdict::Unchecked);
  // The counts follow from the model: two rows with one allowed give 1/2 available, and the row
  // that timed out is counted on its own line. The empty scope is shown as "namespace".
  EXPECT_EQ(out.out(),
            "Quillfen Deployment Readiness\n"
            "================================\n"
            "Target Namespace: q\n"
            "Permission Scope: namespace\n\n"
            "Target Configuration:\n"
            "  Ingress Class: nginx\n"
            "  Host: q.example.com\n"
            "  TLS: true\n\n"
            "1. Namespace Access:\n"
            "   ✓ Namespace access verified\n\n"
            "2. RBAC Permissions:\n"
            "   ❓ Unchecked Permissions (1):\n"
            "     ❓ pods: timeout\n\n"
            "3. Storage Configuration:\n"
            "   ⚠️  Storage validation unavailable\n\n"
            "4. Infrastructure Readiness:\n"
            "✓ Node Readiness: All 2 nodes ready\n"
            "⚠ Metrics Server: Metrics server not detected (optional)\n"
            "✗ NGINX Controller: NGINX Ingress Controller not found\n"
            "  Suggestion: Install NGINX Ingress Controller\n\n"
            "Summary:\n"
            "  Namespace Access: true\n"
            "  Required Permissions: 1/2 available\n"
            "  Unchecked Permissions: 1\n"
            "  Infrastructure Checks: 1 passed, 1 failed, 1 warnings\n"
            "Deployment Assessment:\n\n"
            "❓ NOT VERIFIED: 1 permission check(s) could not be made; run the check again\n");
}

TEST(ReadinessReport, VerboseShowsEveryDetailAndWarningsStillDeploy) {
  auto report = readinessReport();
  // Drops the last row, the pods check that timed out. One allowed row is left, hence "(1 checks)"
  // and a verdict that can be Ready.
  report.permissions.results.pop_back();
  // Replaces the failed lookup, so the storage section lists the class and the default in place of
  // the warning.
  report.storage = standardStorage();
  base::RecordingReporter out;
  // The NGINX check still has status Fail here and does not block; it only changes the closing
  // text.
  EXPECT_EQ(cli::renderReadiness(out, report, true), PermissionVerdict::Ready);
  EXPECT_THAT(out.out(),
              ::testing::HasSubstr("2. RBAC Permissions:\n"
                                   "   ✓ All required permissions available (1 checks)\n\n"
                                   "3. Storage Configuration:\n"
                                   "   ✓ Found 1 storage class(es)\n"
                                   "   ✓ Default storage class: standard\n\n"
                                   "4. Infrastructure Readiness:\n"
                                   "✓ Node Readiness: All 2 nodes ready\n"
                                   "⚠ Metrics Server: Metrics server not detected (optional)\n"
                                   "  Metrics server enables resource monitoring\n"));
  // The closing text mentions infrastructure warnings, which tells this ending apart from a plain
  // ready one.
  EXPECT_THAT(out.out(),
              EndsWith("\n✅ READY TO DEPLOY: Core permissions verified (some infrastructure "
                       "warnings)\n   Quillfen deployment should succeed. Infrastructure issues "
                       "may affect performance.\n"));
}

}  // namespace
}  // namespace quillfen::testing

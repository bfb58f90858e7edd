// `cluster readiness`: permissions, storage and infrastructure in one report.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/connect.h"
#include "cli/readiness_config.h"
#include "cli/run.h"
#include "cluster/readiness.h"
#include "k8s/client.h"

namespace quillfen::cli {

namespace {

// Flag values of one `cluster readiness` command. The initial values here do not last:
// clusterReadinessCommand registers a flag for each field, and registering writes the flag's own
// default over it, so roleName starts as "quillfen-deployer" rather than empty. An empty ns is
// handed to connect as it is, and the run then settles the target.
struct ReadinessOptions {
  bool verbose = false;
  base::Duration timeout = std::chrono::seconds(30);
  bool json = false;
  std::string ns;
  bool generateRole = false;
  std::string roleName;
  bool namespaceOnly = false;
};

// The tenant's ingress settings; without them the checks still run.
std::optional<cluster::ReadinessIngress> readinessIngress(Run& run, bool text) {
  base::Reporter& out = run.out();
  if (text) out.line("Fetching cluster configuration from API...");
  // Flushed before the request starts, so the progress line is not held in a buffer while the user
  // waits.
  out.flush();
  auto cfg = fetchReadinessIngress(run);
  if (cfg) return *cfg;
  // A failed fetch is a warning, not an error: the empty result tells the assessment that there
  // are no ingress settings. With --json, text is false and the failure is not printed, which
  // keeps these lines from mixing with the JSON.
  if (text) {
    out.line(
        fmt::format("Warning: Could not fetch API configuration: {}", cfg.error().text().c_str()));
    out.line("Proceeding with basic readiness checks...\n");
  }
  return std::nullopt;
}

// What the identity may list cluster-wide; --namespace-only pretends it may list nothing.
cluster::PermissionScope readinessScope(const base::Context& ctx, const Connection& c,
                                        base::Reporter& out, bool namespaceOnly, bool text) {
  cluster::PermissionScope scope;
  if (namespaceOnly) {
    if (text) out.line("🧪 SIMULATION: Namespace-only mode (--namespace-only flag)\n");
    // Set without asking the cluster, so an identity with wide access takes the same path as one
    // limited to its namespace.
    scope.scope = cluster::AccessScope::Namespace;
    return scope;
  }
  scope = cluster::detectPermissionScope(ctx, *c.client);
  if (!text) return scope;
  if (scope.scope == cluster::AccessScope::Namespace) {
    out.line(fmt::format(
        "⚠️  Limited to namespace '{}' - some cluster validations will be skipped\n",
        c.ns.c_str()));
  } else {
    out.line("✓ Cluster-wide access detected - full validation enabled\n");
  }
  return scope;
}

// Connects, collects the ingress settings and the scope, assesses, and then prints either JSON or
// text. The order matters: the scope decides how much assessReadiness may check, and the
// connection is tested first so that an unreachable cluster gives one clear error instead of a
// list of failed checks.
base::Result<void> runClusterReadiness(Run& run, const ReadinessOptions& o) {
  auto c = connect(run, o.ns, false);
  if (!c) return base::fail(c.error());
  // Leaves before the connection test and the assessment: the manifest needs only the namespace
  // and the role name.
  if (o.generateRole) {
    run.out().text(cluster::PermissionChecker(*c->client).generateRoleManifest(c->ns, o.roleName));
    return {};
  }
  // The same timed context goes to the connection test, the scope detection and the assessment.
  // That is why connect was called with test set to false: its own test would use a fixed 30
  // seconds instead of --timeout.
  auto ctx = run.ctx().withTimeout(o.timeout);
  if (auto r = c->client->testConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  const bool text = !o.json;
  auto ingress = readinessIngress(run, text);
  auto scope = readinessScope(ctx, *c, run.out(), o.namespaceOnly, text);
  auto report =
      cluster::assessReadiness(ctx, *c->client, run.out(), c->ns, ingress, scope, text, o.verbose);
  if (!report) return base::fail(report.error());
  if (o.json) {
    run.out().line(base::toJsonIndent(cluster::toJson(*report)));
    return {};
  }
  // Missing and Unchecked both make the command fail, so a script cannot take an unverified
  // cluster for a ready one. The report has already shown the reason, hence reported() and no new
  // message.
  if (renderReadiness(run.out(), *report, o.verbose) != cluster::PermissionVerdict::Ready) {
    return base::fail(reported());
  }
  return {};
}

// ---- the text report ----

void printReadinessTarget(base::Reporter& out, const cluster::ReadinessReport& report) {
  out.line("Quillfen Deployment Readiness\n================================");
  out.line(fmt::format("Target Namespace: {}", report.ns.c_str()));
  out.line(fmt::format("Permission Scope: {}\n", cluster::scopeText(report.scope.scope)));
  if (const auto& ingress = report.ingress; ingress && ingress->enabled) {
    out.line(fmt::format("Target Configuration:\n  Ingress Class: {}\n  Host: {}\n  TLS: {}\n",
                         ingress->className.c_str(), ingress->host.c_str(),
                         ingress->tls ? "true" : "false"));
  }
}

// Sorts the results that were not allowed into two groups by deniedVerbs: with verbs listed the
// permission is missing, with none the check gave no answer and p.error is shown instead. Both
// groups can appear in one report, and the success line needs both counts to be zero.
void printReadinessPermissions(base::Reporter& out, const cluster::PermissionReport& perms) {
  out.line("\n2. RBAC Permissions:");
  size_t denied = perms.denied(), unknown = perms.unknown();
  if (denied) {
    out.line(fmt::format("   ✗ Missing Permissions ({}):", denied));
    for (const auto& p : perms.results) {
      // Skips the unanswered checks as well as the allowed ones; they are listed under their own
      // heading below.
      if (p.allowed || p.deniedVerbs.empty()) continue;
      out.line(fmt::format("     ✗ {} (missing: {})", cluster::resourceName(p.resource),
                           base::join(p.deniedVerbs, ", ")));
    }
  } else if (!unknown) {
    out.line(
        fmt::format("   ✓ All required permissions available ({} checks)", perms.results.size()));
  }
  // A review that failed or timed out says nothing about the permission.
  if (unknown) {
    out.line(fmt::format("   ❓ Unchecked Permissions ({}):", unknown));
    for (const auto& p : perms.results) {
      if (p.allowed || !p.deniedVerbs.empty()) continue;
      out.line(fmt::format("     ❓ {}: {}", cluster::resourceName(p.resource), p.error.c_str()));
    }
  }
}

void printInfrastructure(base::Reporter& out, const std::vector<cluster::ValidationResult>& checks,
                         bool verbose) {
  using cluster::CheckStatus;
  out.line("\n4. Infrastructure Readiness:");
  for (const auto& r : checks) {
    // A status other than Pass or Warn gets the failure mark, so a new CheckStatus value would
    // show as failed until it is given a case here.
    const char* sym = r.status == CheckStatus::Pass   ? "✓"
                      : r.status == CheckStatus::Warn ? "⚠"
                                                      : "✗";
    out.line(fmt::format("{} {}: {}", sym, r.name.c_str(), r.message.c_str()));
    // Details stay hidden for passes and warnings unless --verbose is given. The one exception is
    // found by its display name, so renaming that check without changing this string would hide
    // its details.
    if (verbose || r.status == CheckStatus::Fail || r.name == "Manifest Deployment Permissions") {
      if (!r.details.empty()) out.line(fmt::format("  {}", r.details.c_str()));
      if (!r.suggestion.empty()) out.line(fmt::format("  Suggestion: {}", r.suggestion.c_str()));
    }
  }
}

// Repeats the counts in short form. With 12 results, of which 10 are allowed, 1 denied and 1
// unknown, it prints 10/12 available, 1 missing and 1 unchecked; the last two lines are left out
// when their count is zero.
void printReadinessSummary(base::Reporter& out, const cluster::ReadinessReport& report) {
  const auto& perms = report.permissions;
  out.line("\nSummary:");
  out.line(fmt::format("  Namespace Access: {}", perms.namespaceCheck.allowed ? "true" : "false"));
  out.line(fmt::format("  Required Permissions: {}/{} available", perms.allowed(),
                       perms.results.size()));
  if (size_t denied = perms.denied()) {
    out.line(fmt::format("  Missing Permissions: {} (BLOCKS DEPLOYMENT)", denied));
  }
  if (size_t unknown = perms.unknown()) {
    out.line(fmt::format("  Unchecked Permissions: {}", unknown));
  }
  out.line(fmt::format("  Infrastructure Checks: {} passed, {} failed, {} warnings",
                       report.passed(), report.failed(), report.warnings()));
}

// Ready, but with something short of perfect in the infrastructure or the storage.
bool readyWithIssues(const cluster::ReadinessReport& report) {
  const auto& storage = report.storage;
  // Failed infrastructure checks count here along with warnings, since the verdict rests on
  // permissions alone and they do not block it. They only change the wording of the assessment.
  return report.warnings() || report.failed() ||
         (storage &&
          (!storage->configurationIssues.empty() || !storage->provisionerIssues.empty()));
}

void printAssessment(base::Reporter& out, const cluster::ReadinessReport& report,
                     cluster::PermissionVerdict verdict) {
  out.line("Deployment Assessment:");
  // The two verdicts that are not ready return from inside the switch; Ready breaks out of it, so
  // the code below can assume that the permissions were verified.
  switch (verdict) {
    case cluster::PermissionVerdict::Missing:
      out.line("\n✗ DEPLOYMENT BLOCKED: Missing required permissions");
      out.line("   Run with --generate-role to create a Role manifest with required permissions");
      return;
    case cluster::PermissionVerdict::Unchecked:
      out.line(fmt::format(
          "\n❓ NOT VERIFIED: {} permission check(s) could not be made; run the check again",
          report.permissions.unknown()));
      return;
    case cluster::PermissionVerdict::Ready:
      break;
  }
  if (readyWithIssues(report)) {
    out.line("\n✅ READY TO DEPLOY: Core permissions verified (some infrastructure warnings)");
    out.line(
        "   Quillfen deployment should succeed. Infrastructure issues may affect performance.");
  } else {
    out.line("\n✅ READY TO DEPLOY: All validations passed");
  }
}

}  // namespace

// Prints the numbered sections and returns the verdict that the caller turns into success or
// failure. Headings 1 and 3 are written here, 2 and 4 inside the helpers, so moving a section
// means renumbering in several places.
cluster::PermissionVerdict renderReadiness(base::Reporter& out,
                                           const cluster::ReadinessReport& report, bool verbose) {
  printReadinessTarget(out, report);
  out.line("1. Namespace Access:");
  renderNamespaceAccess(out, report.permissions.namespaceCheck, 3);
  printReadinessPermissions(out, report.permissions);
  out.line("\n3. Storage Configuration:");
  if (report.storage) {
    displayStorageValidation(out, *report.storage, 3);
  } else {
    out.line("   ⚠️  Storage validation unavailable");
  }
  printInfrastructure(out, report.infrastructure, verbose);
  printReadinessSummary(out, report);
  // Computed once and used for both the printed assessment and the return value, so the two cannot
  // disagree.
  auto verdict = cluster::verdictOf(report.permissions);
  printAssessment(out, report, verdict);
  return verdict;
}

namespace {}  // namespace

std::unique_ptr<Command> clusterReadinessCommand() {
  auto cmd =
      std::make_unique<Command>("readiness", "Check cluster readiness for Quillfen deployment",
                                "Check if the cluster is ready to deploy Quillfen including "
                                "ingress resources and RBAC permissions.\n\nThis "
                                "validates that the cluster has the necessary:\n- RBAC permissions "
                                "for deployment\n- Storage configuration\n- "
                                "Ingress controller and LoadBalancer service\n- Basic cluster "
                                "infrastructure (nodes, metrics server, "
                                "etc.)\n\nExample:\n  quillfen cluster readiness\n  quillfen "
                                "cluster readiness --verbose\n  quillfen cluster "
                                "readiness --json");
  // The flags keep raw pointers into this object. The action's copy of the shared pointer is what
  // keeps it alive after this function returns, so replacing the action later would leave the
  // flags pointing at freed memory.
  auto o = std::make_shared<ReadinessOptions>();
  cmd->boolFlag("verbose", "", &o->verbose, false, "Show detailed validation output");
  cmd->durationFlag("timeout", "", &o->timeout, std::chrono::seconds(30),
                    "Timeout for readiness checks");
  cmd->boolFlag("json", "", &o->json, false, "Output results in JSON format");
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to check permissions for (uses config default if not set)");
  cmd->boolFlag("generate-role", "", &o->generateRole, false,
                "Generate a Role manifest with required permissions");
  cmd->stringFlag("role-name", "", &o->roleName, "quillfen-deployer",
                  "Name for the generated Role manifest");
  cmd->boolFlag("namespace-only", "", &o->namespaceOnly, false,
                "Simulate namespace-only permissions (skip cluster-wide checks)");
  cmd->action([o](Run& run) { return runClusterReadiness(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli

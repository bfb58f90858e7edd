// `cluster readiness`: permissions, storage and infrastructure in one report.
#include <cstdio>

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

struct ReadinessOptions {
  bool verbose = false;
  base::Duration timeout = std::chrono::seconds(30);
  bool json = false;
  std::string ns;
  bool generateRole = false;
  std::string roleName;
  bool namespaceOnly = false;
};

base::Result<void> runClusterReadiness(Run& run, const ReadinessOptions& o) {
  auto c = connect(run, o.ns, false);
  if (!c) return base::fail(c.error());
  const std::string& ns = c->ns;
  const k8s::Client& client = *c->client;
  if (o.generateRole) {
    std::fputs(cluster::PermissionChecker(client).generateRoleManifest(ns, o.roleName).c_str(),
               stdout);
    return {};
  }
  auto ctx = run.ctx().withTimeout(o.timeout);
  if (auto r = client.testConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  const bool text = !o.json;
  if (text) std::printf("Fetching cluster configuration from API...\n");
  std::fflush(stdout);
  std::optional<cluster::ReadinessIngress> ingress;
  if (auto cfg = fetchReadinessIngress(run); cfg) {
    ingress = *cfg;
  } else if (text) {
    std::printf("Warning: Could not fetch API configuration: %s\n", cfg.error().text().c_str());
    std::printf("Proceeding with basic readiness checks...\n\n");
  }
  cluster::PermissionScope scope;
  if (o.namespaceOnly) {
    if (text) std::printf("🧪 SIMULATION: Namespace-only mode (--namespace-only flag)\n\n");
    scope.scope = cluster::AccessScope::Namespace;
  } else {
    scope = cluster::detectPermissionScope(ctx, client);
    if (text) {
      if (scope.scope == cluster::AccessScope::Namespace) {
        std::printf(
            "⚠️  Limited to namespace '%s' - some cluster validations will be skipped\n\n",
            ns.c_str());
      } else {
        std::printf("✓ Cluster-wide access detected - full validation enabled\n\n");
      }
    }
  }
  auto report =
      cluster::assessReadiness(ctx, client, run.out(), ns, ingress, scope, text, o.verbose);
  if (!report) return base::fail(report.error());
  const auto& nsCheck = report->permissions.namespaceCheck;
  const auto& perms = report->permissions.results;
  const auto& storage = report->storage;
  const auto& results = report->infrastructure;
  size_t allowed = report->permissions.allowed(), denied = report->permissions.denied(),
         unknown = report->permissions.unknown();
  size_t passed = report->passed(), failed = report->failed(), warnings = report->warnings();
  if (o.json) {
    std::printf("%s\n", base::toJsonIndent(cluster::toJson(*report)).c_str());
    return {};
  }
  std::printf("Quillfen Deployment Readiness\n================================\n");
  std::printf("Target Namespace: %s\nPermission Scope: %s\n\n", ns.c_str(),
              cluster::scopeText(scope.scope));
  if (ingress && ingress->enabled) {
    std::printf("Target Configuration:\n  Ingress Class: %s\n  Host: %s\n  TLS: %s\n\n",
                ingress->className.c_str(), ingress->host.c_str(), ingress->tls ? "true" : "false");
  }
  std::printf("1. Namespace Access:\n");
  if (nsCheck.allowed) {
    std::printf("   ✓ Namespace access verified\n");
  } else {
    std::printf("   ✗ Namespace access denied\n");
    if (!nsCheck.error.empty()) std::printf("     Error: %s\n", nsCheck.error.c_str());
    if (!nsCheck.deniedVerbs.empty())
      std::printf("     Missing permissions: %s\n", base::join(nsCheck.deniedVerbs, ", ").c_str());
  }
  std::printf("\n2. RBAC Permissions:\n");
  if (denied) {
    std::printf("   ✗ Missing Permissions (%zu):\n", denied);
    for (const auto& p : perms) {
      if (p.allowed || p.deniedVerbs.empty()) continue;
      std::printf("     ✗ %s (missing: %s)\n", cluster::resourceName(p.resource).c_str(),
                  base::join(p.deniedVerbs, ", ").c_str());
    }
  } else if (!unknown) {
    std::printf("   ✓ All required permissions available (%zu checks)\n", perms.size());
  }
  // A review that failed or timed out says nothing about the permission.
  if (unknown) {
    std::printf("   ❓ Unchecked Permissions (%zu):\n", unknown);
    for (const auto& p : perms) {
      if (p.allowed || !p.deniedVerbs.empty()) continue;
      std::printf("     ❓ %s: %s\n", cluster::resourceName(p.resource).c_str(), p.error.c_str());
    }
  }
  std::printf("\n3. Storage Configuration:\n");
  if (storage) {
    displayStorageValidation(*storage, 3);
  } else {
    std::printf("   ⚠️  Storage validation unavailable\n");
  }
  std::printf("\n4. Infrastructure Readiness:\n");
  for (const auto& r : results) {
    using cluster::CheckStatus;
    const char* sym = r.status == CheckStatus::Pass   ? "✓"
                      : r.status == CheckStatus::Warn ? "⚠"
                                                      : "✗";
    std::printf("%s %s: %s\n", sym, r.name.c_str(), r.message.c_str());
    if (o.verbose || r.status == cluster::CheckStatus::Fail ||
        r.name == "Manifest Deployment Permissions") {
      if (!r.details.empty()) std::printf("  %s\n", r.details.c_str());
      if (!r.suggestion.empty()) std::printf("  Suggestion: %s\n", r.suggestion.c_str());
    }
  }
  std::printf("\nSummary:\n  Namespace Access: %s\n", nsCheck.allowed ? "true" : "false");
  std::printf("  Required Permissions: %zu/%zu available\n", allowed, perms.size());
  if (denied) std::printf("  Missing Permissions: %zu (BLOCKS DEPLOYMENT)\n", denied);
  if (unknown) std::printf("  Unchecked Permissions: %zu\n", unknown);
  std::printf("  Infrastructure Checks: %zu passed, %zu failed, %zu warnings\n", passed, failed,
              warnings);
  std::printf("Deployment Assessment:\n");
  if (!nsCheck.allowed || denied) {
    std::printf("\n✗ DEPLOYMENT BLOCKED: Missing required permissions\n");
    std::printf(
        "   Run with --generate-role to create a Role manifest with required permissions\n");
    return base::fail(reported());
  }
  if (unknown) {
    std::printf(
        "\n❓ NOT VERIFIED: %zu permission check(s) could not be made; run the check again\n",
        unknown);
    return base::fail(reported());
  }
  bool issues =
      warnings || failed ||
      (storage && (!storage->configurationIssues.empty() || !storage->provisionerIssues.empty()));
  if (issues) {
    std::printf("\n✅ READY TO DEPLOY: Core permissions verified (some infrastructure warnings)\n");
    std::printf(
        "   Quillfen deployment should succeed. Infrastructure issues may affect performance.\n");
  } else {
    std::printf("\n✅ READY TO DEPLOY: All validations passed\n");
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newClusterReadinessCommand() {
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

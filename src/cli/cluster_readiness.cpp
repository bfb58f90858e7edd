// `cluster readiness`: permissions, storage and infrastructure in one report.
#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/readiness_config.h"
#include "cli/run.h"
#include "cluster/readiness.h"
#include "k8s/client.h"

namespace quillfen::cli {

namespace {

void displayStorage(const cluster::StorageValidationResult& r) {
  if (r.HasStorageClasses) {
    std::printf("   ✓ Found %d storage class(es)\n", r.StorageClassCount);
  } else {
    std::printf("   ✗ No storage classes found\n");
  }
  if (r.HasDefaultClass) {
    std::printf("   ✓ Default storage class: %s\n", r.DefaultClassName.c_str());
  } else {
    std::printf("   ⚠️  No default storage class configured\n");
  }
  auto block = [](const char* title, const std::vector<std::string>& items, const char* mark) {
    if (items.empty()) return;
    std::printf("   %s:\n", title);
    for (const auto& i : items) std::printf("     %s %s\n", mark, i.c_str());
  };
  block("Issues", r.ConfigurationIssues, "✗");
  block("Provisioner Issues", r.ProvisionerIssues, "✗");
  block("Recommendations", r.Recommendations, "💡");
}

struct ReadinessOptions {
  bool verbose = false;
  base::Duration timeout = std::chrono::seconds(30);
  bool json = false;
  std::string ns;
  bool generateRole = false;
  std::string roleName;
  bool namespaceOnly = false;
};

base::Result<void> runClusterReadiness(Run& run, const Command& cmd, const ReadinessOptions& o) {
  const auto& local = run.config();
  if (!local)
    return base::fail(local.error(),
                      "failed to load configuration - please run 'quillfen init' first");
  std::string ns = cmd.changed("namespace") && !o.ns.empty() ? o.ns : local->ns;
  if (ns.empty()) ns = "quillfen";
  auto kube = run.kube(ns);
  if (!kube) return base::fail(kube.error(), "failed to create Kubernetes client");
  const k8s::Client& client = **kube;
  if (o.generateRole) {
    std::fputs(cluster::PermissionChecker(client).GenerateRoleManifest(ns, o.roleName).c_str(),
               stdout);
    return {};
  }
  auto ctx = run.ctx().withTimeout(o.timeout);
  if (auto r = client.TestConnection(ctx); !r)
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
    scope.Scope = "namespace";
  } else {
    scope = cluster::detectPermissionScope(ctx, client);
    if (text) {
      if (scope.Scope == "namespace") {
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
  const auto& nsCheck = report->Permissions.NamespaceCheck;
  const auto& perms = report->Permissions.Results;
  const auto& storage = report->Storage;
  const auto& results = report->Infrastructure;
  size_t allowed = report->Permissions.allowed(), denied = report->Permissions.denied(),
         unknown = report->Permissions.unknown();
  size_t passed = report->passed(), failed = report->failed(), warnings = report->warnings();
  if (o.json) {
    std::printf("%s\n", base::toJsonIndent(cluster::toJson(*report)).c_str());
    return {};
  }
  std::printf("Quillfen Deployment Readiness\n================================\n");
  std::printf("Target Namespace: %s\nPermission Scope: %s\n\n", ns.c_str(), scope.Scope.c_str());
  if (ingress && ingress->enabled) {
    std::printf("Target Configuration:\n  Ingress Class: %s\n  Host: %s\n  TLS: %s\n\n",
                ingress->className.c_str(), ingress->host.c_str(), ingress->tls ? "true" : "false");
  }
  std::printf("1. Namespace Access:\n");
  if (nsCheck.Allowed) {
    std::printf("   ✓ Namespace access verified\n");
  } else {
    std::printf("   ✗ Namespace access denied\n");
    if (!nsCheck.Error.empty()) std::printf("     Error: %s\n", nsCheck.Error.c_str());
    if (!nsCheck.DeniedVerbs.empty())
      std::printf("     Missing permissions: %s\n", base::join(nsCheck.DeniedVerbs, ", ").c_str());
  }
  std::printf("\n2. RBAC Permissions:\n");
  if (denied) {
    std::printf("   ✗ Missing Permissions (%zu):\n", denied);
    for (const auto& p : perms) {
      if (p.Allowed || p.DeniedVerbs.empty()) continue;
      std::printf("     ✗ %s (missing: %s)\n", cluster::resourceName(p.Resource).c_str(),
                  base::join(p.DeniedVerbs, ", ").c_str());
    }
  } else if (!unknown) {
    std::printf("   ✓ All required permissions available (%zu checks)\n", perms.size());
  }
  // A review that failed or timed out says nothing about the permission.
  if (unknown) {
    std::printf("   ❓ Unchecked Permissions (%zu):\n", unknown);
    for (const auto& p : perms) {
      if (p.Allowed || !p.DeniedVerbs.empty()) continue;
      std::printf("     ❓ %s: %s\n", cluster::resourceName(p.Resource).c_str(), p.Error.c_str());
    }
  }
  std::printf("\n3. Storage Configuration:\n");
  if (storage) {
    displayStorage(*storage);
  } else {
    std::printf("   ⚠️  Storage validation unavailable\n");
  }
  std::printf("\n4. Infrastructure Readiness:\n");
  for (const auto& r : results) {
    const char* sym = r.Status == "PASS"   ? "✓"
                      : r.Status == "WARN" ? "⚠"
                      : r.Status == "FAIL" ? "✗"
                                           : "";
    std::printf("%s %s: %s\n", sym, r.Name.c_str(), r.Message.c_str());
    if (o.verbose || r.Status == "FAIL" || r.Name == "Manifest Deployment Permissions") {
      if (!r.Details.empty()) std::printf("  %s\n", r.Details.c_str());
      if (!r.Suggestion.empty()) std::printf("  Suggestion: %s\n", r.Suggestion.c_str());
    }
  }
  std::printf("\nSummary:\n  Namespace Access: %s\n", nsCheck.Allowed ? "true" : "false");
  std::printf("  Required Permissions: %zu/%zu available\n", allowed, perms.size());
  if (denied) std::printf("  Missing Permissions: %zu (BLOCKS DEPLOYMENT)\n", denied);
  if (unknown) std::printf("  Unchecked Permissions: %zu\n", unknown);
  std::printf("  Infrastructure Checks: %zu passed, %zu failed, %zu warnings\n", passed, failed,
              warnings);
  std::printf("Deployment Assessment:\n");
  if (!nsCheck.Allowed || denied) {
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
      (storage && (!storage->ConfigurationIssues.empty() || !storage->ProvisionerIssues.empty()));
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
  Command* self = cmd.get();
  cmd->action([self, o](Run& run) { return runClusterReadiness(run, *self, *o); });
  return cmd;
}

}  // namespace quillfen::cli

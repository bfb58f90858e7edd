// The cluster group: `cluster info` and `cluster permissions` (readiness lives beside it).
#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/connect.h"
#include "cli/run.h"
#include "cluster/info.h"
#include "cluster/permission_report.h"
#include "cluster/permissions.h"
#include "k8s/client.h"
#include "k8s/object.h"

namespace quillfen::cli {

using base::Json;

namespace {

// ---- cluster info ----

void printNode(base::Reporter& out, const cluster::NodeInfo& n, bool verbose) {
  // Passing c_str() makes fmt stop at the first NUL byte, so a value from the cluster that
  // contains one is cut there instead of sending the NUL to the terminal. The same applies to the
  // other c_str() arguments in these printers.
  out.line(fmt::format("  - {}", n.name.c_str()));
  out.line(fmt::format("    Status: {}", cluster::nodeStatusText(n.status)));
  out.line(fmt::format("    Roles: {}", n.roles.c_str()));
  out.line(fmt::format("    OS: {} ({})", n.operatingSystem.c_str(), n.osImage.c_str()));
  out.line(fmt::format("    Kernel: {}", n.kernelVersion.c_str()));
  out.line(fmt::format("    Container Runtime: {}", n.containerRuntimeVersion.c_str()));
  if (verbose) {
    out.line(fmt::format("    Architecture: {}", n.architecture.c_str()));
    out.line(fmt::format("    Kubelet Version: {}", n.kubeletVersion.c_str()));
    out.line(fmt::format("    Kube-Proxy Version: {}", n.kubeProxyVersion.c_str()));
    // CPU, memory and pod capacity are optional: a missing one leaves its line out instead of
    // printing an empty value.
    if (n.cpu) out.line(fmt::format("    CPU: {}", n.cpu->c_str()));
    if (n.memory) out.line(fmt::format("    Memory: {}", n.memory->c_str()));
    if (n.pods) out.line(fmt::format("    Max Pods: {}", n.pods->c_str()));
  }
  out.line();
}

// Prints nothing when no addon was found, so the caller's heading then stands alone. The mesh and
// GitOps entries are names, and an empty name means none was detected.
void printAddons(base::Reporter& out, const cluster::AddonSet& a) {
  if (a.ingressController) out.line("  ✓ Ingress Controller");
  if (a.metricsServer) out.line("  ✓ Metrics Server");
  if (a.certManager) out.line("  ✓ Cert Manager");
  if (!a.serviceMesh.empty()) out.line(fmt::format("  ✓ Service Mesh: {}", a.serviceMesh));
  if (!a.gitOps.empty()) out.line(fmt::format("  ✓ GitOps: {}", a.gitOps));
}

void printServerVersion(base::Reporter& out, const Json& v, bool verbose) {
  out.line("\n📊 VERSION INFO:");
  // The version arrives as the raw JSON tree and each field is looked up by its key, so these key
  // names have to match those used in clusterInfoDocument.
  out.line(fmt::format("  Kubernetes Version: {}", k8s::obj::str(v, {"gitVersion"}).c_str()));
  // Joins two server fields with a slash: platform linux/amd64 and goVersion go1.22.0 print as
  // linux/amd64/go1.22.0.
  out.line(fmt::format("  Platform: {}/{}", k8s::obj::str(v, {"platform"}).c_str(),
                       k8s::obj::str(v, {"goVersion"}).c_str()));
  if (verbose) {
    out.line(fmt::format("  Git Commit: {}", k8s::obj::str(v, {"gitCommit"}).c_str()));
    out.line(fmt::format("  Build Date: {}", k8s::obj::str(v, {"buildDate"}).c_str()));
    out.line(fmt::format("  Compiler: {}", k8s::obj::str(v, {"compiler"}).c_str()));
  }
}

void printNamespaces(base::Reporter& out, const std::vector<std::string>& names, bool verbose) {
  // The count covers all namespaces even though the verbose list below is filtered. With default,
  // kube-system and shop the heading says 3 and the list shows the first two.
  out.line(fmt::format("📁 NAMESPACES: {}", names.size()));
  if (!verbose || names.empty()) return;
  out.line("  System namespaces:");
  for (const auto& name : names) {
    // Matches the prefix with its hyphen, so kube-public is listed and a namespace called
    // kubernetes is not.
    if (name.starts_with("kube-") || name == "default") out.line("    - " + name);
  }
}

base::Json nodeDocument(const cluster::NodeInfo& n) {
  // Starts as an empty object so that the document has a capacity object even when no value is
  // known. Unknown values are left out here, not written as null.
  base::Json capacity = base::Json::object();
  if (n.cpu) capacity["cpu"] = *n.cpu;
  if (n.memory) capacity["memory"] = *n.memory;
  if (n.pods) capacity["pods"] = *n.pods;
  return {{"name", n.name},
          {"status", cluster::nodeStatusText(n.status)},
          {"roles", n.roles},
          {"operating_system", n.operatingSystem},
          {"os_image", n.osImage},
          {"kernel_version", n.kernelVersion},
          {"container_runtime_version", n.containerRuntimeVersion},
          {"architecture", n.architecture},
          {"kubelet_version", n.kubeletVersion},
          {"kube_proxy_version", n.kubeProxyVersion},
          {"capacity", std::move(capacity)}};
}

// Everything the verbose text shows, whatever --verbose says: a script picks what it needs.
// Parts that could not be read are null, as the text leaves them out.
base::Json clusterInfoDocument(const cluster::ClusterInfo& info) {
  // Turns an empty string into null so that a script can tell "not known" or "not detected" from a
  // real value. It is used for the name, host, service mesh and GitOps; the flavor is passed on as
  // it is.
  auto text = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
  Json version = Json::object();
  for (const char* key :
       {"gitVersion", "platform", "goVersion", "gitCommit", "buildDate", "compiler"}) {
    // Copies just the six listed keys, so other fields the server reports stay out of the
    // document. Adding one to the output means extending the list.
    version[key] = k8s::obj::str(info.version, {key});
  }
  Json doc{{"name", text(info.name)},
           {"host", text(info.host)},
           {"version", std::move(version)},
           {"flavor", info.flavor}};
  // Both nodes and nodes_error are written on either path, so a script can rely on the keys. An
  // empty nodes array with a null error means the read worked and found none; null nodes come with
  // the error text.
  if (info.nodes) {
    Json nodes = Json::array();
    for (const auto& n : *info.nodes) nodes.push_back(nodeDocument(n));
    doc["nodes"] = std::move(nodes);
    doc["nodes_error"] = nullptr;
  } else {
    doc["nodes"] = nullptr;
    doc["nodes_error"] = info.nodes.error().text();
  }
  // Unlike nodes, a failed namespace read leaves just null, with no error key beside it.
  doc["namespaces"] = info.namespaces ? Json(*info.namespaces) : Json(nullptr);
  const auto& a = info.addons;
  doc["addons"] = {{"ingress_controller", a.ingressController},
                   {"metrics_server", a.metricsServer},
                   {"cert_manager", a.certManager},
                   {"service_mesh", text(a.serviceMesh)},
                   {"git_ops", text(a.gitOps)}};
  // Created as an array explicitly, because a default Json value is null: with no storage classes
  // the document shows [] and not null.
  Json classes = Json::array();
  for (const auto& sc : info.storageClasses) {
    classes.push_back(
        {{"name", sc.name}, {"provisioner", sc.provisioner}, {"default", sc.isDefault}});
  }
  doc["storage_classes"] = std::move(classes);
  return doc;
}

}  // namespace

// Prints the sections in a fixed order and treats partial data as normal: an empty name or host,
// unread namespaces and an empty storage class list leave their lines out, while the addon heading
// is printed regardless.
void renderClusterInfo(base::Reporter& out, const cluster::ClusterInfo& info, bool verbose) {
  out.line("=== Kubernetes Cluster Information ===\n");
  if (!info.name.empty()) out.line(fmt::format("🏷️  CLUSTER NAME: {}", info.name.c_str()));
  if (!info.host.empty()) out.line(fmt::format("🌐 API SERVER: {}", info.host.c_str()));
  printServerVersion(out, info.version, verbose);
  out.line(fmt::format("\n🏷️  CLUSTER FLAVOR: {}", info.flavor));
  // A failed node read becomes a warning in place of the node list and the later sections still
  // print. It does not make the command fail, since runClusterInfo returns success after
  // rendering.
  if (!info.nodes) {
    out.line(fmt::format("\n⚠️  Could not retrieve node information: {}",
                         info.nodes.error().text().c_str()));
  } else {
    out.line(fmt::format("\n🖥️  NODES ({}):", info.nodes->size()));
    for (const auto& n : *info.nodes) printNode(out, n, verbose);
  }
  if (info.namespaces) printNamespaces(out, *info.namespaces, verbose);
  out.line("\n🔌 DETECTED ADDONS:");
  printAddons(out, info.addons);
  if (!info.storageClasses.empty()) {
    out.line(fmt::format("\n💾 STORAGE CLASSES ({}):", info.storageClasses.size()));
    for (const auto& sc : info.storageClasses) {
      out.line(fmt::format("  - {}: {}{}", sc.name.c_str(), sc.provisioner.c_str(),
                           sc.isDefault ? " (default)" : ""));
    }
  }
}

void renderNamespaceAccess(base::Reporter& out, const cluster::PermissionCheckResult& check,
                           int indent) {
  // The indent must not be negative: the cast would turn -1 into a huge length and the string
  // constructor would throw.
  const std::string pad(static_cast<size_t>(indent), ' ');
  // This case has to come before the plain allowed one below, which would otherwise report access
  // as verified while a reason for doubt is set.
  if (check.allowed && !check.unverified.empty()) {
    out.line(pad + "⚠️  Namespace access not verified");
    out.line(fmt::format("{}  {}", pad, check.unverified));
    return;
  }
  if (check.allowed) {
    out.line(pad + "✓ Namespace access verified");
    return;
  }
  // A check that could not be made refused nothing.
  out.line(pad + (check.deniedVerbs.empty() && !check.error.empty()
                      ? "⚠️  Namespace access could not be checked"
                      : "✗ Namespace access denied"));
  // The error is shown for a denial as well as for a check that could not be made, so a result
  // with denied verbs and an error prints both detail lines.
  if (!check.error.empty()) out.line(fmt::format("{}  Error: {}", pad, check.error.c_str()));
  if (!check.deniedVerbs.empty()) {
    out.line(fmt::format("{}  Missing permissions: {}", pad, base::join(check.deniedVerbs, ", ")));
  }
}

namespace {

// ---- cluster permissions ----

void printPermissionRows(base::Reporter& out, const cluster::PermissionReport& report) {
  // Splits the results into three groups that do not overlap: allowed, not allowed with denied
  // verbs, and not allowed without any. The heading counts come from the report while the rows are
  // filtered here, so both have to use the same tests or a heading will disagree with its rows.
  const auto& results = report.results;
  // The count doubles as the condition: zero skips the whole section, heading and trailing blank
  // line included.
  if (size_t allowed = report.allowed()) {
    out.line(fmt::format("✓ Allowed Permissions ({}):", allowed));
    for (const auto& r : results) {
      if (!r.allowed) continue;
      out.line(fmt::format("  ✓ {}: {}", cluster::resourceName(r.resource),
                           base::join(r.resource.verbs, ", ")));
    }
    out.line();
  }
  if (size_t denied = report.denied()) {
    out.line(fmt::format("✗ Denied Permissions ({}):", denied));
    for (const auto& r : results) {
      // One refused verb is enough to land here: a resource checked for get and create with only
      // create refused is listed as denied, with "Missing: create".
      if (r.allowed || r.deniedVerbs.empty()) continue;
      out.line(fmt::format("  ✗ {}", cluster::resourceName(r.resource)));
      out.line(fmt::format("    Missing: {}", base::join(r.deniedVerbs, ", ")));
      if (!r.error.empty()) out.line(fmt::format("    Error: {}", r.error.c_str()));
    }
    out.line();
  }
  // A review that failed or timed out says nothing about the permission.
  if (size_t unknown = report.unknown()) {
    out.line(fmt::format("❓ Unchecked Permissions ({}):", unknown));
    for (const auto& r : results) {
      // The exact complement of the two filters above, so a result that is neither allowed nor
      // denied still shows up somewhere.
      if (r.allowed || !r.deniedVerbs.empty()) continue;
      out.line(fmt::format("  ❓ {}", cluster::resourceName(r.resource)));
      if (!r.error.empty()) out.line(fmt::format("    Error: {}", r.error.c_str()));
    }
    out.line();
  }
}

void printPermissionSummary(base::Reporter& out, const cluster::PermissionReport& report) {
  out.line("\nSummary:");
  out.line(fmt::format("  Total checks: {}", report.results.size()));
  out.line(fmt::format("  Allowed: {}", report.allowed()));
  out.line(fmt::format("  Denied: {}", report.denied()));
  // Shown only when not zero. With 10 results, 7 allowed and 2 denied, the line "Unchecked: 1"
  // accounts for the difference from the total.
  if (size_t unknown = report.unknown()) out.line(fmt::format("  Unchecked: {}", unknown));
}

void printPermissionVerdict(base::Reporter& out, cluster::PermissionVerdict verdict) {
  // Has no default case, so a compiler with switch warnings on can point here when a verdict is
  // added. Until it gets a case, a new verdict would print nothing.
  switch (verdict) {
    case cluster::PermissionVerdict::Ready:
      out.line("\n✅ All required permissions are available. Ready to deploy!");
      return;
    case cluster::PermissionVerdict::Unchecked:
      out.line("\n⚠️  Warning: Some permissions could not be checked. Run the check again.");
      return;
    case cluster::PermissionVerdict::Missing:
      out.line("\n⚠️  Warning: Some permissions are missing. Deployment may fail.");
      out.line("   Run 'quillfen cluster permissions --generate-role' to generate a Role manifest");
      out.line("   with the required permissions.");
      return;
  }
}

}  // namespace

// Prints the whole report and returns the verdict it printed, so that the caller's exit result
// cannot differ from the text the operator saw.
cluster::PermissionVerdict renderPermissions(base::Reporter& out,
                                             const cluster::DeploymentAccess& access) {
  const auto& report = access.permissions;
  out.line("Permission Check for Quillfen Deployment");
  out.line("=========================================");
  out.line(fmt::format("Namespace: {}\n", report.ns.c_str()));
  out.line("Namespace Access:");
  renderNamespaceAccess(out, report.namespaceCheck, 2);
  out.line();
  printPermissionRows(out, report);
  out.line("Storage Configuration:");
  // Two layers are tested: an empty optional means storage was not looked at and leaves only the
  // heading, while a present but failed result prints its error. A good result needs both
  // dereferences below.
  if (const auto& storage = access.storage; storage && !*storage) {
    out.line(
        fmt::format("  ⚠️  Failed to validate storage: {}", storage->error().text().c_str()));
  } else if (storage) {
    displayStorageValidation(out, **storage, 2);
  }
  printPermissionSummary(out, report);
  // The verdict comes from the permission report alone. Storage problems are displayed but do not
  // change it.
  auto verdict = cluster::verdictOf(report);
  printPermissionVerdict(out, verdict);
  return verdict;
}

namespace {

// The flag parser writes straight into these fields through pointers, so the object must stay at
// one address for as long as the command lives.
struct PermissionsOptions {
  std::string ns;
  bool json = false;
  bool generateRole = false;
  std::string roleName;
};

base::Result<void> runPermissions(Run& run, const PermissionsOptions& o) {
  auto c = connect(run, o.ns, false);
  if (!c) return base::fail(c.error());
  // One deadline for the connection test and the reviews after it.
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  // Tested before anything else so that an unreachable cluster gives one clear connection error
  // instead of a table of unchecked permissions. It also comes before the role manifest, so
  // --generate-role needs a reachable cluster too.
  if (auto r = c->client->testConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  auto checker = cluster::PermissionChecker(*c->client);
  // Takes precedence over --json when both are given. Nothing but the manifest is written, so the
  // output can be piped on as it is.
  if (o.generateRole) {
    run.out().text(checker.generateRoleManifest(c->ns, o.roleName));
    return {};
  }
  // The storage check is shown after the table only.
  auto access = cluster::reviewDeploymentAccess(ctx, checker, c->ns, !o.json);
  if (!access) return base::fail(access.error());
  // Returns before the verdict switch, so with --json denied or unchecked permissions do not turn
  // into an error result; a script has to read them from the document.
  if (o.json) {
    run.out().line(base::toJsonIndent(cluster::toJson(access->permissions)));
    return {};
  }
  // Renders first, then maps the verdict to the command's result. Unchecked gets its own message
  // because nothing was refused; Missing leaves the switch for the general error at the end.
  switch (renderPermissions(run.out(), *access)) {
    case cluster::PermissionVerdict::Ready:
      return {};
    case cluster::PermissionVerdict::Unchecked:
      return base::fail("could not check every permission (" +
                        std::to_string(access->permissions.unknown()) + " unchecked)");
    case cluster::PermissionVerdict::Missing:
      break;
  }
  return base::fail("insufficient permissions for deployment");
}

base::Result<void> runClusterInfo(Run& run, bool verbose, bool json) {
  auto client = run.kube("default");
  if (!client) return base::fail(client.error());
  // No deadline: the server-version request carries none, and the rest follows it.
  auto info = cluster::getClusterInfo(run.ctx(), **client);
  // Only a failure of the whole query ends up here. Node and namespace failures travel inside the
  // info and are shown as missing parts.
  if (!info) return base::fail(info.error());
  // The verbose flag has no effect on this path, as the document carries the full detail anyway.
  if (json) {
    run.out().line(base::toJsonIndent(clusterInfoDocument(*info)));
    return {};
  }
  renderClusterInfo(run.out(), *info, verbose);
  return {};
}

}  // namespace

std::unique_ptr<Command> clusterInfoCommand() {
  auto cmd = std::make_unique<Command>(
      "info", "Display Kubernetes cluster information",
      "Display detailed information about the Kubernetes cluster including:\n- Kubernetes "
      "version\n- Cluster flavor (EKS, GKE, AKS, OpenShift, etc.)\n- Node information\n- API "
      "server details\n- Network configuration\n\nExample:\n  quillfen cluster info\n  quillfen "
      "cluster info --verbose");
  // The flag is registered by raw pointer and read when the action runs, after this function has
  // returned. The shared pointer captured by the lambda keeps the value alive until then; a local
  // bool would dangle.
  auto verbose = std::make_shared<bool>(false);
  cmd->boolFlag("verbose", "v", verbose.get(), false, "Show detailed cluster information");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag("json", "", json.get(), false, "Output cluster information in JSON format");
  cmd->action([verbose, json](Run& run) { return runClusterInfo(run, *verbose, *json); });
  return cmd;
}

std::unique_ptr<Command> clusterPermissionsCommand() {
  auto cmd = std::make_unique<Command>(
      "permissions", "Check RBAC permissions for Quillfen deployment",
      "Check if the current user has sufficient RBAC permissions to deploy Quillfen.\n\nThis "
      "command validates all required Kubernetes permissions, storage configuration,\nand "
      "provides detailed information about any missing permissions or configuration "
      "issues.\n\nExamples:\n  quillfen cluster permissions\n  quillfen cluster readiness\n  "
      "quillfen cluster permissions --namespace my-namespace\n  quillfen cluster permissions "
      "--json\n  quillfen cluster permissions --generate-role");
  cmd->aliases({"readiness"});
  // One shared object backs all the flags below, and the action's capture keeps it alive while the
  // command holds pointers into it.
  auto o = std::make_shared<PermissionsOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to check permissions for (uses config default if not set)");
  cmd->boolFlag("json", "", &o->json, false, "Output results in JSON format");
  cmd->boolFlag("generate-role", "", &o->generateRole, false,
                "Generate a Role manifest with required permissions");
  cmd->stringFlag("role-name", "", &o->roleName, "quillfen-deployer",
                  "Name for the generated Role manifest");
  cmd->action([o](Run& run) { return runPermissions(run, *o); });
  return cmd;
}

std::unique_ptr<Command> clusterCommand() {
  auto cmd = std::make_unique<Command>(
      "cluster", "Kubernetes cluster information and operations",
      "Display information about the Kubernetes cluster and perform cluster-level operations.");
  cmd->add(clusterInfoCommand());
  // The factory may return null, and then no separate command is added: the name readiness is left
  // as just the alias that clusterPermissionsCommand sets.
  if (auto readiness = clusterReadinessCommand()) cmd->add(std::move(readiness));
  cmd->add(clusterPermissionsCommand());
  return cmd;
}

void displayStorageValidation(base::Reporter& out, const cluster::StorageValidationResult& r,
                              int indent) {
  // As in renderNamespaceAccess, the indent must be zero or more. With 2, the headings start after
  // two spaces and the items under them after four.
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (r.hasStorageClasses) {
    out.line(fmt::format("{}✓ Found {} storage class(es)", pad, r.storageClassCount));
  } else {
    out.line(pad + "✗ No storage classes found");
  }
  // Checked apart from the class count, because a cluster can have storage classes without a
  // default one. That case gets a warning sign, while having no classes at all gets a cross.
  if (r.hasDefaultClass) {
    out.line(fmt::format("{}✓ Default storage class: {}", pad, r.defaultClassName.c_str()));
  } else {
    out.line(pad + "⚠️  No default storage class configured");
  }
  // Prints one titled list and skips it entirely when empty, so a result without issues or
  // recommendations ends after the two status lines above.
  auto block = [&](const char* title, const std::vector<std::string>& items, const char* mark) {
    if (items.empty()) return;
    out.line(fmt::format("{}{}:", pad, title));
    for (const auto& i : items) out.line(fmt::format("{}  {} {}", pad, mark, i.c_str()));
  };
  block("Issues", r.configurationIssues, "✗");
  block("Provisioner Issues", r.provisionerIssues, "✗");
  block("Recommendations", r.recommendations, "💡");
}

}  // namespace quillfen::cli

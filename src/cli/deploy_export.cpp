// `deploy export` and `deploy describe`: the bundle as files, and as an inventory.
#include <fmt/format.h>

#include "base/files.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/export.h"
#include "deploy/settings.h"

namespace quillfen::cli {

namespace {

// Values of the export flags. The stored words give the positional arguments somewhere to go;
// runDeployExport does not read them.
struct ExportOptions {
  std::string outputDir;
  int controllerReplicas = 1;
  std::vector<std::string> ignored;  // extra words, accepted and ignored
};

// Works from the local configuration and the values file alone: it asks for no cluster client and
// fetches no tenant document, so it also runs without a connection. The group's --dry-run is not
// consulted, and files are written either way.
base::Result<void> runDeployExport(Run& run, const DeployGroupFlags& group,
                                   const ExportOptions& o) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const config::Config* local = target->config;
  base::Reporter& out = run.out();
  out.line("Exporting manifests to: " + o.outputDir);
  out.line("Namespace: " + target->ns);
  out.line("Tenant ID: " + local->tenant);
  // Loaded before the directory is made, so an unreadable values file leaves nothing behind on
  // disk.
  auto values = deploy::loadValuesFile(group.values);
  if (!values) return base::fail(values.error(), "failed to load values file");
  if (auto r = base::makeDirs(o.outputDir, 0755); !r) {
    return base::fail(r.error(), "failed to create output directory");
  }
  // Built from local settings, the replica count and the values file; settings kept in the
  // tenant's document are not in the exported files.
  auto cfg = deploy::buildDeployConfig(
      *local, {.controllerReplicas = o.controllerReplicas, .values = *values});
  // Yields the number of manifests written, which the closing message shows.
  auto written = deploy::exportManifests(out, cfg, o.outputDir);
  if (!written) return base::fail(written.error());
  out.line();
  out.line(fmt::format("✓ Exported {} manifests to {}", *written, o.outputDir));
  out.line("You can apply them with: kubectl apply -f " + o.outputDir);
  return {};
}

// Turns the inventory into nested arrays, kinds holding objects and objects holding facts, keeping
// the inventory's order. The key names are what scripts read, so renaming one breaks them.
base::Json inventoryJson(const deploy::BundleInventory& inv) {
  base::Json kinds = base::Json::array();
  for (const auto& g : inv.groups) {
    base::Json objects = base::Json::array();
    for (const auto& o : g.objects) {
      base::Json facts = base::Json::array();
      for (const auto& f : o.facts) {
        facts.push_back({{"label", f.label}, {"value", f.value}, {"items", f.items}});
      }
      // An object without a namespace gets null rather than an empty string, so a script can tell
      // the two apart. Both arms are wrapped in Json because a conditional expression needs one
      // common type.
      objects.push_back({{"name", o.name},
                         {"namespace", o.ns ? base::Json(*o.ns) : base::Json(nullptr)},
                         {"needs_registry_credentials", o.needsRegistryCredentials},
                         {"facts", facts}});
    }
    kinds.push_back(
        {{"kind", g.kind}, {"tag", g.tag}, {"documents", g.documents}, {"objects", objects}});
  }
  // The warnings travel inside the JSON, so standard output stays one document that parses.
  return {{"files", inv.files}, {"warnings", inv.warnings}, {"kinds", kinds}};
}

// The facts are always given: a script has no use for the text's --verbose.
base::Result<void> showBundleJson(base::Reporter& out) {
  // The inventory is complete before the first output, so a failure prints no partial JSON.
  auto inv = deploy::describeBundle();
  if (!inv) return base::fail(inv.error());
  out.line(base::toJsonIndent(inventoryJson(*inv)));
  return {};
}

}  // namespace

std::unique_ptr<Command> deployExportCommand(SharedDeployFlags group) {
  auto cmd = std::make_unique<Command>(
      "export", "Export processed manifests to files",
      "Export all processed Kubernetes manifests to files without applying them.\n\nThis is "
      "useful for:\n- Reviewing what will be deployed\n- Customizing manifests before "
      "deployment\n- GitOps workflows\n- Debugging deployment issues\n\nTenant ID and namespace "
      "are loaded from your configuration (set with 'quillfen init').\n\nExample:\n  quillfen "
      "deploy export --output-dir ./manifests");
  // Shared with the action below, which keeps the storage alive for the flag and positional
  // pointers.
  auto opts = std::make_shared<ExportOptions>();
  cmd->positionals(&opts->ignored, 64);
  cmd->stringFlag("output-dir", "o", &opts->outputDir, "./manifests",
                  "Directory to export manifests to");
  cmd->intFlag("controller-replicas", "", &opts->controllerReplicas, 1,
               "Number of controller replicas");
  cmd->action([group, opts](Run& run) { return runDeployExport(run, *group, *opts); });
  return cmd;
}

// Takes no group flags: what it shows comes from the bundle, with no configuration or cluster read
// in its action.
std::unique_ptr<Command> deployDescribeCommand() {
  auto cmd = std::make_unique<Command>(
      "describe", "Describe the bundled Kubernetes resources",
      "Display information about the Kubernetes resources bundled in this CLI.\n\nThis command "
      "shows:\n- Resource types and counts (Deployments, Services, Secrets, etc.)\n- Resource "
      "names and namespaces\n- Key configuration details\n- Dependencies between "
      "resources\n\nExample:\n  quillfen deploy describe\n  quillfen deploy describe --verbose");
  // `deploy list` and `deploy show` run this same command.
  cmd->aliases({"list", "show"});
  auto verbose = std::make_shared<bool>(false);
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd->positionals(ignored.get(), 64);
  // The action does not capture this vector, so the command itself has to hold it; otherwise the
  // pointer given to positionals would dangle once this function returns.
  cmd->keepAlive(ignored);
  cmd->boolFlag("verbose", "v", verbose.get(), false,
                "Show detailed information about each resource");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag("json", "", json.get(), false, "Output the resources in JSON format");
  // --json wins over --verbose when both are given.
  cmd->action([verbose, json](Run& run) {
    return *json ? showBundleJson(run.out()) : deploy::showBundle(run.out(), *verbose);
  });
  return cmd;
}

}  // namespace quillfen::cli

// `deploy export` and `deploy describe`: the bundle as files, and as an inventory.
#include <cstdio>
#include <map>

#include "base/files.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/export.h"
#include "deploy/settings.h"
#include "k8s/object.h"
#include "manifests/tenant_values.h"

namespace quillfen::cli {

namespace {

struct ExportOptions {
  std::string outputDir;
  std::vector<std::string> ignored;  // extra words, accepted and ignored
};

base::Result<void> runDeployExport(Run& run, const DeployFlags& f, const ExportOptions& o) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const config::Config* local = target->config;
  const std::string& ns = target->ns;
  std::printf("Exporting manifests to: %s\n", o.outputDir.c_str());
  std::printf("Namespace: %s\n", ns.c_str());
  std::printf("Tenant ID: %s\n", local->tenant.c_str());
  auto values = deploy::loadValuesFile(f.values);
  if (!values) return base::fail(values.error(), "failed to load values file");
  if (auto r = base::makeDirs(o.outputDir, 0755); !r) {
    return base::fail(r.error(), "failed to create output directory");
  }
  auto cfg = deploy::buildDeployConfig(
      *local, {.controllerReplicas = f.controllerReplicas, .values = *values});
  auto written = deploy::exportManifests(run.out(), cfg, o.outputDir);
  if (!written) return base::fail(written.error());
  std::printf("\n✓ Exported %zu manifests to %s\n", *written, o.outputDir.c_str());
  std::printf("You can apply them with: kubectl apply -f %s\n", o.outputDir.c_str());
  return {};
}

// %v of a scalar: text as is, numbers in decimal.
std::string valueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

void displayResourceKind(const std::string& kind, const std::vector<base::Json>& docs,
                         bool verbose) {
  std::printf("\n%s %s (%zu):\n", deploy::getResourceIcon(kind).c_str(), kind.c_str(), docs.size());
  for (const auto& d : docs) {
    const base::Json* meta = k8s::obj::find(d, {"metadata"});
    if (!meta || !meta->is_object()) continue;
    const base::Json* name = k8s::obj::find(*meta, {"name"});
    std::string n = name ? valueText(*name) : "<nil>";
    // The pull Secret is made only from the tenant's registry credentials.
    std::string note = kind == "Secret" && n == manifests::kBundledPullSecret
                           ? " (only with registry credentials)"
                           : "";
    const base::Json* ns = k8s::obj::find(*meta, {"namespace"});
    if (ns && !(ns->is_string() && ns->get<std::string>().empty())) {
      std::printf("  - %s (namespace: %s)%s\n", n.c_str(), valueText(*ns).c_str(), note.c_str());
    } else {
      std::printf("  - %s%s\n", n.c_str(), note.c_str());
    }
    if (!verbose) continue;
    const base::Json* spec = k8s::obj::find(d, {"spec"});
    if (kind == "Secret" || kind == "ConfigMap") {
      if (const base::Json* data = k8s::obj::find(d, {"data"}); data && data->is_object()) {
        std::printf("    Keys: %zu\n", data->size());
        for (auto it = data->begin(); it != data->end(); ++it) {
          std::printf("      - %s\n", it.key().c_str());
        }
      }
    } else if (kind == "Ingress") {
      if (const base::Json* rules = spec ? k8s::obj::find(*spec, {"rules"}) : nullptr;
          rules && rules->is_array()) {
        for (const auto& r : *rules) {
          if (const base::Json* h = k8s::obj::find(r, {"host"}))
            std::printf("    Host: %s\n", valueText(*h).c_str());
        }
      }
    } else if (kind == "Service") {
      if (!spec || !spec->is_object()) continue;
      if (const base::Json* t = k8s::obj::find(*spec, {"type"}))
        std::printf("    Type: %s\n", valueText(*t).c_str());
      if (const base::Json* ports = k8s::obj::find(*spec, {"ports"}); ports && ports->is_array()) {
        std::string line = "    Ports: ";
        bool first = true;
        for (const auto& p : *ports) {
          if (!p.is_object()) continue;
          if (!first) line += ", ";
          first = false;
          const base::Json* port = k8s::obj::find(p, {"port"});
          line += port ? valueText(*port) : "<nil>";
          if (const base::Json* target = k8s::obj::find(p, {"targetPort"}))
            line += ":" + valueText(*target);
        }
        std::printf("%s\n", line.c_str());
      }
    } else if (kind == "PersistentVolumeClaim") {
      if (!spec || !spec->is_object()) continue;
      if (const base::Json* sc = k8s::obj::find(*spec, {"storageClassName"})) {
        std::printf("    Storage Class: %s\n", valueText(*sc).c_str());
      }
      const base::Json* res = k8s::obj::find(*spec, {"resources"});
      const base::Json* req = res ? k8s::obj::find(*res, {"requests"}) : nullptr;
      if (const base::Json* size = req ? k8s::obj::find(*req, {"storage"}) : nullptr) {
        std::printf("    Size: %s\n", valueText(*size).c_str());
      }
    } else if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet") {
      if (!spec || !spec->is_object()) continue;
      if (const base::Json* r = k8s::obj::find(*spec, {"replicas"}))
        std::printf("    Replicas: %s\n", valueText(*r).c_str());
      const base::Json* tmpl = k8s::obj::find(*spec, {"template"});
      const base::Json* pod = tmpl ? k8s::obj::find(*tmpl, {"spec"}) : nullptr;
      const base::Json* containers = pod ? k8s::obj::find(*pod, {"containers"}) : nullptr;
      if (containers && containers->is_array()) {
        std::printf("    Containers: %zu\n", containers->size());
        for (const auto& c : *containers) {
          if (!c.is_object()) continue;
          const base::Json* cn = k8s::obj::find(c, {"name"});
          std::string line = "      - " + (cn ? valueText(*cn) : "<nil>");
          if (const base::Json* img = k8s::obj::find(c, {"image"}))
            line += " (image: " + valueText(*img) + ")";
          std::printf("%s\n", line.c_str());
        }
      }
    }
  }
}

base::Result<void> runDeployDescribe(bool verbose) {
  std::printf("Kubernetes Resources Bundled in Quillfen CLI\n");
  std::printf("==============================================\n");
  auto inv = deploy::describeBundle();
  if (!inv) return base::fail(inv.error());
  if (inv->files == 0) {
    std::printf("\nNo manifests are currently bundled.\n");
    std::printf("Add the controller's manifests to src/manifests/files and rebuild.\n");
    return {};
  }
  std::printf("\nTotal manifest files: %zu\n", inv->files);
  for (const auto& w : inv->warnings) std::printf("Warning: %s\n", w.c_str());
  std::printf("\nResource Summary:\n");
  std::printf("--------------------\n");
  for (const auto& [kind, tag] : deploy::kindTags()) {
    if (auto it = inv->byKind.find(kind); it != inv->byKind.end())
      displayResourceKind(kind, it->second, verbose);
  }
  for (const auto& kind : inv->otherKinds) displayResourceKind(kind, inv->byKind[kind], verbose);
  std::printf("\nDeployment Commands:\n");
  std::printf("------------------------\n");
  std::printf("  Upgrade:   quillfen deploy upgrade\n");
  std::printf("  Export:    quillfen deploy export --output-dir ./manifests\n");
  std::printf("  Uninstall: quillfen deploy uninstall\n");
  if (!verbose) std::printf("\nTip: Use --verbose flag for detailed resource information\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newDeployExportCommand(SharedDeployFlags f) {
  auto cmd = std::make_unique<Command>(
      "export", "Export processed manifests to files",
      "Export all processed Kubernetes manifests to files without applying them.\n\nThis is "
      "useful for:\n- Reviewing what will be deployed\n- Customizing manifests before "
      "deployment\n- GitOps workflows\n- Debugging deployment issues\n\nTenant ID and namespace "
      "are loaded from your configuration (set with 'quillfen init').\n\nExample:\n  quillfen "
      "deploy export --output-dir ./manifests");
  auto opts = std::make_shared<ExportOptions>();
  cmd->positionals(&opts->ignored, 64);
  cmd->stringFlag("output-dir", "o", &opts->outputDir, "./manifests",
                  "Directory to export manifests to");
  cmd->intFlag("controller-replicas", "", &f->controllerReplicas, 1,
               "Number of controller replicas");
  cmd->action([f, opts](Run& run) { return runDeployExport(run, *f, *opts); });
  return cmd;
}

std::unique_ptr<Command> newDeployDescribeCommand() {
  auto cmd = std::make_unique<Command>(
      "describe", "Describe the bundled Kubernetes resources",
      "Display information about the Kubernetes resources bundled in this CLI.\n\nThis command "
      "shows:\n- Resource types and counts (Deployments, Services, Secrets, etc.)\n- Resource "
      "names and namespaces\n- Key configuration details\n- Dependencies between "
      "resources\n\nExample:\n  quillfen deploy describe\n  quillfen deploy describe --verbose");
  cmd->aliases({"list", "show"});
  auto verbose = std::make_shared<bool>(false);
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd->positionals(ignored.get(), 64);
  cmd->keepAlive(ignored);
  cmd->boolFlag("verbose", "v", verbose.get(), false,
                "Show detailed information about each resource");
  cmd->action([verbose](Run&) { return runDeployDescribe(*verbose); });
  return cmd;
}

}  // namespace quillfen::cli

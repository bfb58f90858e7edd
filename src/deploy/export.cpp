/*
 * Writes the processed bundle out as files, and separately builds and prints an inventory of the
 * bundle's objects. For the inventory, the bundled files are read and parsed, their documents are
 * grouped by kind, and each object gets a few facts chosen by its kind's shape. The result is a
 * plain structure of copied text, which the reporting functions then print. Collecting and
 * printing are kept apart, so an inventory can be built from a set of documents without a
 * reporter. Export runs the manifest processor with a configuration, while the inventory shows the
 * bundle as it was parsed.
 */
#include "deploy/export.h"

#include <fmt/format.h>

#include <map>

#include "base/files.h"
#include "base/reporter.h"
#include "k8s/kinds.h"
#include "k8s/object.h"
#include "manifests/bundle.h"
#include "manifests/tenant_values.h"

namespace quillfen::deploy {

using base::Json;

// Stops at the first file that can't be written; files written before it stay in `dir`, and no
// count is returned.
base::Result<size_t> exportManifests(base::Reporter& reporter, const manifests::Config& config,
                                     const std::string& dir) {
  auto set = manifests::Processor(config, reporter).processAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  for (const auto& [name, objects] : *set) {
    if (auto r = base::writeFileAtomic(dir + "/" + name, manifests::manifestText(objects), 0644);
        !r) {
      return base::fail(r.error(), "failed to write " + name);
    }
    reporter.line(fmt::format("  Exported: {}", name));
  }
  return set->size();
}

// The "[RESOURCE]" fallback is also how describeManifests recognises a kind without a tag, so the
// two texts must stay the same.
std::string getResourceIcon(const std::string& kind) {
  const k8s::KindInfo* known = k8s::findKind(kind);
  return known && !known->tag.empty() ? std::string(known->tag) : "[RESOURCE]";
}

namespace {

// %v of a scalar: text as is, numbers in decimal.
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// An absent field prints the same "<nil>" as an explicit null.
std::string valueText(const Json* v) {
  return v ? valueText(*v) : "<nil>";
}

using Facts = std::vector<InventoryFact>;

// Only the count and the key names are taken, so a Secret's values stay out of the inventory.
void dataFacts(const Json& doc, Facts& facts) {
  const Json* data = k8s::obj::find(doc, {"data"});
  if (!data || !data->is_object()) return;
  InventoryFact keys{"Keys", std::to_string(data->size()), {}};
  for (auto it = data->begin(); it != data->end(); ++it) keys.items.push_back(it.key());
  facts.push_back(std::move(keys));
}

// Takes a pointer because factsOf passes the spec on unchecked, so a missing one is handled here.
// Each rule with a host adds its own fact, and a rule without one adds nothing.
void ingressFacts(const Json* spec, Facts& facts) {
  const Json* rules = spec ? k8s::obj::find(*spec, {"rules"}) : nullptr;
  if (!rules || !rules->is_array()) return;
  for (const auto& r : *rules) {
    if (const Json* h = k8s::obj::find(r, {"host"})) facts.push_back({"Host", valueText(*h), {}});
  }
}

void serviceFacts(const Json& spec, Facts& facts) {
  if (const Json* t = k8s::obj::find(spec, {"type"})) facts.push_back({"Type", valueText(*t), {}});
  const Json* ports = k8s::obj::find(spec, {"ports"});
  if (!ports || !ports->is_array()) return;
  std::string text;
  // Tracks the first port actually written, so a skipped malformed entry leaves no stray comma.
  // Port 80 with targetPort 8080, then port 443 without one, gives "80:8080, 443".
  bool first = true;
  for (const auto& p : *ports) {
    if (!p.is_object()) continue;
    if (!first) text += ", ";
    first = false;
    text += valueText(k8s::obj::find(p, {"port"}));
    if (const Json* target = k8s::obj::find(p, {"targetPort"})) text += ":" + valueText(*target);
  }
  facts.push_back({"Ports", text, {}});
}

void claimFacts(const Json& spec, Facts& facts) {
  if (const Json* sc = k8s::obj::find(spec, {"storageClassName"})) {
    facts.push_back({"Storage Class", valueText(*sc), {}});
  }
  if (const Json* size = k8s::obj::find(spec, {"resources", "requests", "storage"})) {
    facts.push_back({"Size", valueText(*size), {}});
  }
}

void workloadFacts(const Json& spec, Facts& facts) {
  if (const Json* r = k8s::obj::find(spec, {"replicas"}))
    facts.push_back({"Replicas", valueText(*r), {}});
  const Json* containers = k8s::obj::find(spec, {"template", "spec", "containers"});
  if (!containers || !containers->is_array()) return;
  // The count is the array's full size, so it can exceed the items listed when an entry isn't an
  // object.
  InventoryFact list{"Containers", std::to_string(containers->size()), {}};
  for (const auto& c : *containers) {
    if (!c.is_object()) continue;
    std::string item = valueText(k8s::obj::find(c, {"name"}));
    if (const Json* img = k8s::obj::find(c, {"image"})) item += " (image: " + valueText(*img) + ")";
    list.items.push_back(std::move(item));
  }
  facts.push_back(std::move(list));
}

// What describe tells of an object, by the shape of its kind.
Facts factsOf(const Json& doc, k8s::Shape shape) {
  Facts facts;
  const Json* spec = k8s::obj::find(doc, {"spec"});
  // The helpers that take the spec by reference are called only when this holds; an object with a
  // missing or malformed spec simply has no such facts.
  bool specObject = spec && spec->is_object();
  switch (shape) {
    case k8s::Shape::Secret:
    case k8s::Shape::ConfigMap:
      dataFacts(doc, facts);
      break;
    case k8s::Shape::Ingress:
      ingressFacts(spec, facts);
      break;
    case k8s::Shape::Service:
      if (specObject) serviceFacts(*spec, facts);
      break;
    case k8s::Shape::Claim:
      if (specObject) claimFacts(*spec, facts);
      break;
    case k8s::Shape::Workload:
    case k8s::Shape::ClaimingWorkload:
    case k8s::Shape::NodeWorkload:
      if (specObject) workloadFacts(*spec, facts);
      break;
    case k8s::Shape::Plain:
      break;
  }
  return facts;
}

// The registry credentials note is printed with or without `verbose`; only the facts depend on it.
// The number in the heading counts documents, so it can be higher than the number of lines below
// it.
void reportInventoryGroup(base::Reporter& out, const InventoryGroup& g, bool verbose) {
  out.line();
  out.line(fmt::format("{} {} ({}):", g.tag, g.kind, g.documents));
  for (const auto& o : g.objects) {
    std::string line = "  - " + o.name;
    if (o.ns) line += " (namespace: " + *o.ns + ")";
    if (o.needsRegistryCredentials) line += " (only with registry credentials)";
    out.line(line);
    if (!verbose) continue;
    for (const auto& fact : o.facts) {
      out.line("    " + fact.label + ": " + fact.value);
      for (const auto& item : fact.items) out.line("      - " + item);
    }
  }
}

InventoryObject inventoryObject(const Json& doc, const Json& meta, const k8s::KindInfo* known) {
  InventoryObject o;
  o.name = valueText(k8s::obj::find(meta, {"name"}));
  // The pull Secret is made only from the tenant's registry credentials.
  o.needsRegistryCredentials =
      known && known->shape == k8s::Shape::Secret && o.name == manifests::kBundledPullSecret;
  const Json* ns = k8s::obj::find(meta, {"namespace"});
  // An empty string counts as no namespace, while a value of another type is printed as it stands.
  if (ns && !(ns->is_string() && ns->get<std::string>().empty())) o.ns = valueText(*ns);
  // A kind the table doesn't hold is treated as Plain and gets no facts.
  o.facts = factsOf(doc, known ? known->shape : k8s::Shape::Plain);
  return o;
}

}  // namespace

BundleInventory describeManifests(const manifests::ManifestSet& set) {
  // The pointers refer to documents inside `set`, which outlives this call. The inventory copies
  // the text it needs, so the result doesn't depend on `set` afterwards.
  std::map<std::string, std::vector<const Json*>> byKind;
  std::vector<std::string> untagged;  // in order of appearance
  for (const auto& [file, docs] : set) {
    for (const auto& d : docs) {
      std::string kind = k8s::obj::str(d, {"kind"});
      if (kind.empty()) continue;
      // This check has to come before the insertion below: once the kind is in the map, it would
      // not be recorded as untagged. It also keeps a kind with several documents from being listed
      // twice.
      if (getResourceIcon(kind) == "[RESOURCE]" && !byKind.contains(kind)) {
        untagged.push_back(kind);
      }
      byKind[kind].push_back(&d);
    }
  }
  BundleInventory inv;
  inv.files = set.size();
  auto group = [&](const std::string& kind) {
    const k8s::KindInfo* known = k8s::findKind(kind);
    const auto& docs = byKind[kind];
    InventoryGroup g{kind, getResourceIcon(kind), docs.size(), {}};
    for (const Json* d : docs) {
      const Json* meta = k8s::obj::find(*d, {"metadata"});
      // Documents without a metadata object are counted but not listed: three Services, one of
      // them without metadata, show as (3) with two lines.
      if (meta && meta->is_object()) g.objects.push_back(inventoryObject(*d, *meta, known));
    }
    inv.groups.push_back(std::move(g));
  };
  // Walking the table rather than the map gives the groups the table's order instead of an
  // alphabetical one.
  for (const auto& k : k8s::kinds()) {
    if (!k.tag.empty() && byKind.contains(std::string(k.kind))) group(std::string(k.kind));
  }
  for (const auto& kind : untagged) group(kind);
  return inv;
}

// Only a failure to list the files is an error. A file that fails to read or parse becomes a
// warning, and the others are still described.
base::Result<BundleInventory> describeBundle() {
  auto files = manifests::getManifestFiles();
  if (!files) return base::fail(files.error(), "failed to get manifest files");
  manifests::ManifestSet set;
  std::vector<std::string> warnings;
  for (const auto& name : *files) {
    auto text = manifests::readManifest(name);
    if (!text) {
      warnings.push_back("failed to read " + name + ": " + text.error().text());
      continue;
    }
    auto docs = manifests::parseManifest(*text);
    if (!docs) {
      warnings.push_back("failed to parse " + name + ": " + docs.error().text());
      continue;
    }
    set.emplace(name, std::move(*docs));
  }
  BundleInventory inv = describeManifests(set);
  // Replaces the count describeManifests set, which covers only the parsed files. With ten files
  // and one unreadable, the total is ten, not nine, and the warning accounts for the difference.
  inv.files = files->size();
  inv.warnings = std::move(warnings);
  return inv;
}

// The title goes out before the bundle is read, so it has already been printed when an error is
// returned.
base::Result<void> showBundle(base::Reporter& out, bool verbose) {
  out.line("Kubernetes Resources Bundled in Quillfen CLI");
  out.line("==============================================");
  auto inv = describeBundle();
  if (!inv) return base::fail(inv.error());
  reportInventory(out, *inv, verbose);
  return {};
}

void reportInventory(base::Reporter& out, const BundleInventory& inv, bool verbose) {
  // Tests the number of files listed, not parsed: a bundle whose files all failed still goes on to
  // show its warnings.
  if (inv.files == 0) {
    out.line();
    out.line("No manifests are currently bundled.");
    out.line("Add the controller's manifests to src/manifests/files and rebuild.");
    return;
  }
  out.line();
  out.line(fmt::format("Total manifest files: {}", inv.files));
  for (const auto& w : inv.warnings) out.line("Warning: " + w);
  out.line();
  out.line("Resource Summary:");
  out.line("--------------------");
  for (const auto& g : inv.groups) reportInventoryGroup(out, g, verbose);
  out.line();
  out.line("Deployment Commands:");
  out.line("------------------------");
  out.line("  Upgrade:   quillfen deploy upgrade");
  out.line("  Export:    quillfen deploy export --output-dir ./manifests");
  out.line("  Uninstall: quillfen deploy uninstall");
  if (!verbose) {
    out.line();
    out.line("Tip: Use --verbose flag for detailed resource information");
  }
}

}  // namespace quillfen::deploy

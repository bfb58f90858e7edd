#pragma once
// `deploy export` and `deploy describe`: the processed bundle as files, and the bundle as an
// inventory of its objects by kind.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "manifests/bundle.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

// Processes the bundle with `config` and writes one file per manifest into the existing `dir`
// (mode 644), announcing each; returns how many were written.
base::Result<size_t> exportManifests(base::Reporter& reporter, const manifests::Config& config,
                                     const std::string& dir);

// A kind's tag from the kind table ("[DEPLOY]"); "[RESOURCE]" for a kind without one.
std::string getResourceIcon(const std::string& kind);

// One thing the inventory tells of an object: "Replicas: 3", or "Keys: 2" with the keys.
struct InventoryFact {
  std::string label;
  std::string value;
  std::vector<std::string> items;
};

struct InventoryObject {
  std::string name;                       // "<nil>" when it has none
  std::optional<std::string> ns;          // none when absent or empty
  bool needsRegistryCredentials = false;  // the pull Secret, made only from them
  std::vector<InventoryFact> facts;       // what its kind's shape holds
};

struct InventoryGroup {
  std::string kind;
  std::string tag;
  size_t documents = 0;  // every document of the kind, objects without metadata too
  std::vector<InventoryObject> objects;
};

struct BundleInventory {
  size_t files = 0;
  // The tagged kinds in the kind table's order, then the others in order of appearance.
  std::vector<InventoryGroup> groups;
  std::vector<std::string> warnings;  // files that could not be read or parsed
};
// Every document of every bundled file that names a kind. A file that cannot be read or parsed
// is skipped with a warning.
base::Result<BundleInventory> describeBundle();
// The inventory of files' documents (the bundle's, or a test's).
BundleInventory describeManifests(const manifests::ManifestSet& set);
// The inventory as `deploy describe` shows it, from the file count to the commands to use;
// with `verbose`, each object's facts.
void reportInventory(base::Reporter& out, const BundleInventory& inv, bool verbose);
// `deploy describe`: a title, then the bundle's inventory.
base::Result<void> showBundle(base::Reporter& out, bool verbose);

}  // namespace quillfen::deploy

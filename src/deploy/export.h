#pragma once
// `deploy export` and `deploy describe`: the processed bundle as files, and the bundle as an
// inventory of its objects by kind.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

// Processes the bundle with `config` and writes one file per manifest into the existing `dir`
// (mode 644), announcing each; returns how many were written.
base::Result<size_t> exportManifests(base::Reporter& reporter, const manifests::Config& config,
                                     const std::string& dir);

// The kinds the inventory lists first, in this order, with their tags ("[DEPLOY]").
const std::vector<std::pair<std::string, std::string>>& kindTags();
// A kind's tag; "[RESOURCE]" for a kind the table does not know.
std::string getResourceIcon(const std::string& kind);

struct BundleInventory {
  size_t files = 0;
  std::map<std::string, std::vector<base::Json>> byKind;
  std::vector<std::string> otherKinds;  // kinds without a tag, in order of appearance
  std::vector<std::string> warnings;    // files that could not be read or parsed
};
// Every document of every bundled file that names a kind. A file that cannot be read or parsed
// is skipped with a warning.
base::Result<BundleInventory> describeBundle();

}  // namespace quillfen::deploy

#pragma once
// The nine manifests of a controller deployment, compiled into the executable.
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillfen::manifests {

// File name to the file's YAML text.
using ManifestSet = std::map<std::string, std::string>;

// Names ending in .yaml or .yml, ascending.
base::Result<std::vector<std::string>> getManifestFiles();
base::Result<std::string> readManifest(const std::string& name);
base::Result<ManifestSet> readAllManifests();

}  // namespace quillfen::manifests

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
base::Result<std::vector<std::string>> GetManifestFiles();
base::Result<std::string> ReadManifest(const std::string& name);
base::Result<ManifestSet> ReadAllManifests();

}  // namespace quillfen::manifests

#pragma once
// The nine manifests of a controller deployment, compiled into the executable, and the form a
// manifest set travels in once read: each file's documents as decoded objects.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::manifests {

// A file's documents; documents holding nothing (comments only) are not kept.
using ManifestObjects = std::vector<base::Json>;
// File name to the file's objects, in ascending file order.
using ManifestSet = std::map<std::string, ManifestObjects>;
// File name to the file's YAML text.
using ManifestTexts = std::map<std::string, std::string>;

// Names ending in .yaml or .yml, ascending.
base::Result<std::vector<std::string>> getManifestFiles();
base::Result<std::string> readManifest(const std::string& name);
base::Result<ManifestTexts> readAllManifests();
// The bundle as compiled in, decoded.
base::Result<ManifestSet> readBundledManifests();

// The documents of a YAML stream, the empty ones left out.
base::Result<ManifestObjects> parseManifest(std::string_view text);
// Every file decoded; the first that does not parse is the error, named.
base::Result<ManifestSet> parseManifests(const ManifestTexts& texts);
// A file's objects as YAML, one document each, as `deploy export` writes the file.
std::string manifestText(const ManifestObjects& objects);
// Keys of every mapping in `doc` into the order the YAML writer uses, which is the order they
// read back in: an object kept in memory then equals its written and re-read form, down to
// the bytes of the request that sends it.
void orderKeys(base::Json& doc);

}  // namespace quillfen::manifests

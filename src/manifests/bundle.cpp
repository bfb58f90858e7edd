#include "manifests/bundle.h"

#include <algorithm>

#include "base/files.h"
#include "manifests/embedded.h"

namespace quillfen::manifests {

base::Result<std::vector<std::string>> getManifestFiles() {
  std::vector<std::string> names;
  for (const auto& f : embeddedFiles()) {
    std::string_view n = f.name;
    // The bundle is flat; anything with a slash would be a directory entry.
    if (n.find('/') != std::string_view::npos) continue;
    if (n.ends_with(".yaml") || n.ends_with(".yml")) names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> readManifest(const std::string& name) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == name) return std::string(f.content);
  }
  return base::fail(base::Error("open " + name + ": file does not exist", base::FileNotFound{}),
                    "failed to read manifest " + name);
}

base::Result<ManifestSet> readAllManifests() {
  auto names = getManifestFiles();
  if (!names) return base::fail(names.error());
  ManifestSet set;
  for (const auto& n : *names) {
    auto content = readManifest(n);
    if (!content) return base::fail(content.error());
    set[n] = *content;
  }
  return set;
}

}  // namespace quillfen::manifests

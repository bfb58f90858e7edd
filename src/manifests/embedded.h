#pragma once
#include <string_view>
#include <vector>

namespace quillfen::manifests {

// One file of the bundle compiled into the executable.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace quillfen::manifests

# Embeds src/manifests/files/*.yaml into the library. Build settings (@QUILLFEN_...@) are filled
# in first; editing a file re-runs this step on the next build.
file(GLOB _qf_manifests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/manifests/files/*)
list(SORT _qf_manifests)
set(_qf_entries "")
foreach(_path IN LISTS _qf_manifests)
  get_filename_component(_name ${_path} NAME)
  configure_file(${_path} ${CMAKE_BINARY_DIR}/generated/manifests/${_name} @ONLY)
  file(READ ${CMAKE_BINARY_DIR}/generated/manifests/${_name} _text)
  string(APPEND _qf_entries "    {\"${_name}\", R\"QFMANIFEST(${_text})QFMANIFEST\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_manifests.cpp CONTENT
"// Generated from src/manifests/files; do not edit.
#include \"manifests/embedded.h\"

namespace quillfen::manifests {
const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
@_qf_entries@  };
  return files;
}
}  // namespace quillfen::manifests
" @ONLY)
target_sources(qf_manifests PRIVATE ${CMAKE_BINARY_DIR}/generated/embedded_manifests.cpp)

# Values stamped into the executable; override with -D at configure time.
set(QUILLFEN_VERSION "0.1.0-dev" CACHE STRING "Version printed by 'quillfen version'")
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE _qf_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _qf_commit)
  set(_qf_commit "none")
endif()
string(TIMESTAMP _qf_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(QUILLFEN_COMMIT "${_qf_commit}" CACHE STRING "Source commit of the build")
set(QUILLFEN_BUILD_DATE "${_qf_date}" CACHE STRING "Build date and time")
set(QUILLFEN_BUILT_BY "cmake" CACHE STRING "Who built it")

set(QUILLFEN_AUTH_URL "https://auth.quillfen.example" CACHE STRING "Built-in authentication base URL")
set(QUILLFEN_API_URL "https://api.quillfen.example" CACHE STRING "Built-in API base URL (prod)")
set(QUILLFEN_API_URL_BETA "https://api.beta.quillfen.example" CACHE STRING "Beta API base URL")
set(QUILLFEN_API_URL_DEV "https://api.dev.quillfen.example" CACHE STRING "Development API base URL")
set(QUILLFEN_API_URL_LOCAL "http://localhost:5002" CACHE STRING "Local development API base URL")
set(QUILLFEN_CLIENT_ID "qf-cli-000000000000000000000" CACHE STRING "Default OAuth client identifier (28 chars)")
set(QUILLFEN_RELEASE_URL "https://releases.quillfen.example/quillfen/cli" CACHE STRING "Release server directory of this CLI")
set(QUILLFEN_REGISTRY "registry.quillfen.example" CACHE STRING "Default image registry")
set(QUILLFEN_IMAGE "registry.quillfen.example/quillfen/controller" CACHE STRING "Default controller image (no tag)")

# quillfen_version_source(<name> <version> <out-var>): writes the source of a version stamp.
# The core library links the default stamp (quillfen_version_info) from an archive; a program
# that compiles another stamp in as one of its own sources (the release loop test's newer
# build) defines the symbols first, so the linker never pulls the default one.
function(quillfen_version_source name version out_var)
  set(QF_STAMP_VERSION "${version}")
  set(QF_STAMP_COMMIT "${QUILLFEN_COMMIT}")
  set(QF_STAMP_DATE "${QUILLFEN_BUILD_DATE}")
  set(QF_STAMP_BUILT_BY "${QUILLFEN_BUILT_BY}")
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/src/base/version_info.cpp.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

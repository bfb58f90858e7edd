# Precompiled headers, an alternative to the unity build for the clang builds: parsing the
# standard library, fmt, nlohmann/json and gtest, and instantiating their templates, is most of
# the time of an unoptimised object there. A unity build parses them once per batch instead,
# which leaves a header per target too little to repay, and a precompiled header holds absolute
# paths, which keeps another clone from hitting the compiler cache. GCC's optimised build spends
# its time in code generation, so it gains too little from one to pay for building it per target.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT QUILLFEN_UNITY)
  set(_qf_pch_default ON)
else()
  set(_qf_pch_default OFF)
endif()
option(QUILLFEN_PCH "Precompile the heavy library headers once per target" ${_qf_pch_default})

set(QUILLFEN_PCH_HEADERS <algorithm> <chrono> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <fmt/format.h> <nlohmann/json.hpp>)

# quillfen_pch(<target> [extra headers...]): for targets with enough sources to repay it.
function(quillfen_pch target)
  if(QUILLFEN_PCH)
    target_precompile_headers(${target} PRIVATE ${QUILLFEN_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

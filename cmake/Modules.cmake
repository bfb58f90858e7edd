# One static library per folder of src/ (qf_<folder>), each with the folders it may use listed
# as DEPS. A folder's headers are reachable only through its own include directory, which a
# library sees when it is the folder's library or declares it (directly or through a DEPS
# chain): an include against the layering fails to compile instead of linking by luck.
set(QUILLFEN_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

function(quillfen_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  set(inc ${QUILLFEN_INCLUDE_ROOT}/${name})
  file(MAKE_DIRECTORY ${inc})
  if(NOT EXISTS ${inc}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${inc}/${name} SYMBOLIC)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(qf_${name} STATIC)
  quillfen_sources(qf_${name} ${sources})
  target_include_directories(qf_${name} PUBLIC ${inc})
  list(TRANSFORM M_DEPS PREPEND qf_)
  target_link_libraries(qf_${name} PUBLIC ${M_DEPS} ${M_LIBS})
  quillfen_warnings(qf_${name})
  if(QUILLFEN_FUZZ_TARGETS)
    target_compile_options(qf_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  quillfen_pch(qf_${name})
endfunction()

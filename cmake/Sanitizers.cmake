option(QUILLFEN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLFEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# With clang, the sanitizer build also builds the fuzz targets (the libraries get libFuzzer's
# coverage hooks), so that `make test` can run them briefly without a build of its own.
if(QUILLFEN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_qf_fuzz_targets_default ON)
else()
  set(_qf_fuzz_targets_default OFF)
endif()
option(QUILLFEN_FUZZ_TARGETS "Build the fuzz targets in the sanitizer build (clang only)"
       ${_qf_fuzz_targets_default})

# ThreadSanitizer, for the tests of the code that runs work side by side (the log collector,
# parallel access reviews, the connection's transport). Not combinable with the one above.
option(QUILLFEN_TSAN "Build with ThreadSanitizer" OFF)
if(QUILLFEN_TSAN)
  if(QUILLFEN_SANITIZE)
    message(FATAL_ERROR "QUILLFEN_TSAN and QUILLFEN_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Stack traces need lines, not variables: clang's line tables take a fraction of full debug
# information to build.
if((QUILLFEN_SANITIZE OR QUILLFEN_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-gline-tables-only)
endif()

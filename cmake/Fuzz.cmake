# libFuzzer targets need clang: every object is built with coverage instrumentation and
# ASan+UBSan, and only the fuzz targets link the fuzzer's main.
option(QUILLFEN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(QUILLFEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLFEN_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang flags as deprecated.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

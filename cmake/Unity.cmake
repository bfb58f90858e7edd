# Unity (jumbo) builds: a target's sources are compiled a batch at a time, each batch one
# translation unit that includes its files. Most of an object's time goes to parsing and
# instantiating the same headers (the standard library, fmt, nlohmann/json, gtest) and, in the
# optimised build, to generating code for the same inline functions again; a batch does that
# once for all its files. It halves the unoptimised sanitizer builds and takes a third off the
# optimised one. For a tree in which a few files are edited and rebuilt again and again,
# -DQUILLFEN_UNITY=OFF compiles one object per file.
#
# Files of one batch share a translation unit: helpers in anonymous namespaces need names of
# their own across a folder (a batch never spans two folders).
#
# A batch names its files relative to the checkout, so its text, and with it a compiler cache's
# key, is the same in every clone: CI's clone hits what the work tree built.
option(QUILLFEN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(QUILLFEN_UNITY_BATCH 8 CACHE STRING "Sources per translation unit of a unity build")

# quillfen_sources(<target> <source>...): adds the sources, in batches in a unity build.
function(quillfen_sources target)
  set(sources ${ARGN})
  if(NOT QUILLFEN_UNITY)
    target_sources(${target} PRIVATE ${sources})
    return()
  endif()
  list(SORT sources)
  set(batches "")
  set(text "")
  set(count 0)
  list(LENGTH sources remaining)
  set(pos 0)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR remaining "${remaining} - 1")
    # A batch holds files of one folder only, so a file added in one folder never moves
    # another folder's files into a batch with names they were not written beside.
    get_filename_component(dir ${src} DIRECTORY)
    set(nextDir "")
    if(remaining GREATER 0)
      math(EXPR next "${pos} + 1")
      list(GET sources ${next} nextSrc)
      get_filename_component(nextDir ${nextSrc} DIRECTORY)
    endif()
    math(EXPR pos "${pos} + 1")
    if(count EQUAL QUILLFEN_UNITY_BATCH OR remaining EQUAL 0 OR NOT nextDir STREQUAL dir)
      list(LENGTH batches index)
      set(batch ${CMAKE_BINARY_DIR}/unity/${target}_${index}.cpp)
      # Written only when its text changes, so that a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated; do not edit.\n${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${batches})
  # The checkout's root reaches the files themselves; no header is included by a path from the
  # root, so it finds nothing else.
  set_source_files_properties(${batches} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes an included file for a header and flags its classes that hold a type of the
    # anonymous namespace, which in a file of its own is sound.
    set_property(SOURCE ${batches} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

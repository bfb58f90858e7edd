# Warnings are errors in every build (-DQUILLFEN_WARNINGS_AS_ERRORS=OFF to try a newer compiler).
option(QUILLFEN_WARNINGS_AS_ERRORS "Treat warnings as errors" ON)
function(quillfen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    # A function without a declaration in a header belongs in an anonymous namespace.
    -Wmissing-declarations
    -Wnon-virtual-dtor
    # Designated initializers that leave defaulted members out are intended.
    -Wno-missing-field-initializers)
  if(QUILLFEN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # clang flags libstdc++ 12's own use of get_temporary_buffer (std::stable_sort) as
      # deprecated in C++23; shown, but not our code to fix.
      target_compile_options(${target} PRIVATE -Wno-error=deprecated-declarations)
    endif()
  endif()
endfunction()

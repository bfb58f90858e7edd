option(QUILLFEN_WERROR "Treat warnings as errors" OFF)
function(quillfen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    # Designated initializers that leave defaulted members out are intended.
    -Wno-missing-field-initializers)
  if(QUILLFEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

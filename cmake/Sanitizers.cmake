option(QUILLFEN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLFEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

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

# An AddressSanitizer and UndefinedBehaviorSanitizer build of everything:
# configure with -DTAVIREL_SANITIZE=ON.
option(TAVIREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TAVIREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

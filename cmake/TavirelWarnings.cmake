# Warnings for every target of the project: tavirel_warnings(target).
option(TAVIREL_WERROR "Treat compiler warnings as errors" OFF)

function(tavirel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8 $<$<BOOL:${TAVIREL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wno-sign-conversion
                                             $<$<BOOL:${TAVIREL_WERROR}>:-Werror>)
  endif()
endfunction()

# The warnings every Calderix target is built with.
option(CALDERIX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(calderix_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${CALDERIX_WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
      -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
      $<$<BOOL:${CALDERIX_WARNINGS_AS_ERRORS}>:-Werror>)
  endif()
endfunction()

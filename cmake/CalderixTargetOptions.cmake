# What every Calderix target is built with, set per target so that a project
# that adds Calderix as a subdirectory keeps its own flags: the warnings, the
# sanitizers a build asks for, and on MinGW-w64 the GCC runtime linked in.
option(CALDERIX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(CALDERIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CALDERIX_FUZZ "Build the libFuzzer targets (clang; implies the sanitizers)" OFF)
option(CALDERIX_TSAN "Build with ThreadSanitizer (not with the other sanitizers)" OFF)
if(CALDERIX_TSAN AND (CALDERIX_SANITIZE OR CALDERIX_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer cannot share a build with AddressSanitizer")
endif()

# The sanitizers and the runtime, for targets that take the warnings of
# their own (the C host).
function(calderix_target_runtime target)
  if(CALDERIX_SANITIZE OR CALDERIX_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(CALDERIX_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(CALDERIX_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  if(MINGW)
    # Carry the GCC runtime inside every binary: Calderix.dll then needs
    # nothing beside it but EventStreamClientSDK.dll and system DLLs.
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

function(calderix_target_options target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${CALDERIX_WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
      -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
      $<$<BOOL:${CALDERIX_WARNINGS_AS_ERRORS}>:-Werror>)
  endif()
  calderix_target_runtime(${target})
endfunction()

# calderix_add_test(<name> SOURCES <files...> [LIBS <targets...>])
#
# One GoogleTest program, registered as one test: under Wine a process costs
# seconds to start, so each program runs once rather than once per case.
# Every test gets the same warnings and sanitizers, the test support, and on
# a cross build the emulator that CMake takes from the toolchain.
function(calderix_add_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} calderix_test_support calderix_gtest_main)
  calderix_target_options(${name})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Case tables leave out the braces around each case's name, which is
    # its base (test_cases.h).
    target_compile_options(${name} PRIVATE -Wno-missing-braces)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 600)
endfunction()

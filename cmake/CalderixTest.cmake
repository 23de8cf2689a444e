# calderix_add_test(<name> SOURCES <files...> [LIBS <targets...>])
#
# One GoogleTest program, registered as one test: under Wine a process costs
# seconds to start, so each program runs once rather than once per case.
# Every test gets the same warnings, and on a cross build the emulator that
# CMake takes from the toolchain.
function(calderix_add_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} calderix_gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  calderix_set_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 600)
endfunction()

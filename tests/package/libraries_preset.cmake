# The `libraries` preset on a machine with nothing but a compiler: it must
# configure with GoogleTest, GoogleMock, Google Benchmark and libpng made
# unfindable (a REQUIRED search for one then stops the configure), look for
# none of them even optionally, and build the libraries and calderix-check;
# and the Windows presets are not listed on other hosts.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<empty folder> -P libraries_preset.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(absent GTest GMock benchmark PNG)
set(disable "")
foreach(package IN LISTS absent)
  list(APPEND disable -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --preset libraries -B ${WORK_DIR}/build ${disable}
    --trace-expand --trace-redirect=${WORK_DIR}/trace.txt
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the libraries preset does not configure without ${absent}:\n${out}")
endif()
file(STRINGS ${WORK_DIR}/trace.txt searches REGEX "find_package\\((GTest|GMock|benchmark|PNG)[ )]")
if(searches)
  list(JOIN searches "\n  " searches)
  message(FATAL_ERROR "the libraries preset looks for a package it must not need:\n  ${searches}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(WIN32)
  set(built bin/Calderix.dll bin/CalderixStream.dll bin/calderix-check.exe)
else()
  set(built lib/libCalderix.so lib/libCalderixStream.so bin/calderix-check)
endif()
foreach(file IN LISTS built)
  if(NOT EXISTS ${WORK_DIR}/build/${file})
    message(FATAL_ERROR "the libraries preset did not build ${file}")
  endif()
endforeach()

# The Windows presets stay out of sight on other hosts, where they would fail.
foreach(kind "" "--build")
  execute_process(COMMAND ${CMAKE_COMMAND} ${kind} --list-presets WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT listed MATCHES "\"libraries\"")
    message(FATAL_ERROR "cmake ${kind} --list-presets does not list libraries:\n${listed}")
  endif()
  if(NOT WIN32 AND listed MATCHES "\"(vs2022|ninja-cl)\"")
    message(FATAL_ERROR "cmake ${kind} --list-presets shows a Windows preset here:\n${listed}")
  endif()
endforeach()
message(STATUS "the libraries preset configures and builds without ${absent}")

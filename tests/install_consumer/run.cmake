# Installs the build tree into a fresh prefix, builds the consumer project
# against it, and runs the consumer against the installed library.
# The installed tree holds what users need and none of the test hooks.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DHOST_SOURCE=... -DNM=... -P run.cmake
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)
set(files include/calderix.h lib/libCalderix.so lib/libcalderix_sockets.so lib/libEventStreamClientSDK.so
          lib/cmake/Calderix/CalderixConfig.cmake)
if(EXISTS ${BUILD_DIR}/bin/calderix-demo)
  list(APPEND files bin/calderix-demo)
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${NM} -D --defined-only ${prefix}/lib/libcalderix_sockets.so OUTPUT_VARIABLE symbols)
if(symbols MATCHES "sockets_stub")
  message(FATAL_ERROR "the installed socket stand-in carries the test seam:\n${symbols}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
    -DHOST_SOURCE=${HOST_SOURCE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer camera.local admin "" 2)
message(STATUS "installed Calderix found, linked and run")

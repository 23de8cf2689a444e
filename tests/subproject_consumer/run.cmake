# Builds a project that adds Calderix with add_subdirectory: Calderix's
# tests, examples and demo stay out of it, and the host runs.
#   cmake -DWORK_DIR=... -DSOURCE_DIR=... -DCALDERIX_SOURCE_DIR=... -DHOST_SOURCE=... -P run.cmake
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCALDERIX_SOURCE_DIR=${CALDERIX_SOURCE_DIR}
    -DHOST_SOURCE=${HOST_SOURCE})
run(${CMAKE_COMMAND} --build ${WORK_DIR})
foreach(folder tests examples demo)
  if(EXISTS ${WORK_DIR}/calderix/${folder})
    message(FATAL_ERROR "a subproject build configured Calderix's ${folder}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target help)
foreach(target connect_test calderix-c-host calderix-demo calderix_test_support install)
  if(output MATCHES "(^|\n)${target}:")
    message(FATAL_ERROR "a subproject build has Calderix's ${target}")
  endif()
endforeach()
run(${WORK_DIR}/consumer camera.local admin "" 2)
message(STATUS "Calderix built as a subproject, without its tests; the host ran")

# Shared by the release checks. extract(<archive> <folder>) unpacks an
# archive (ZIP, .tar.gz, wheel) into an empty folder; unpack(<archive>
# <folder> <root variable>) also names the one folder a release holds;
# expect_files(<root> <paths...>) stops when one is missing.
function(extract archive folder)
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive} WORKING_DIRECTORY ${folder} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not unpack ${archive}")
  endif()
endfunction()

function(unpack archive folder root_var)
  extract(${archive} ${folder})
  file(GLOB top LIST_DIRECTORIES true ${folder}/*)
  list(LENGTH top count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${archive} holds ${count} things at its top, not one folder: ${top}")
  endif()
  set(${root_var} ${top} PARENT_SCOPE)
endfunction()

function(expect_files root)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "not in the release: ${file}")
    endif()
  endforeach()
endfunction()

# check(<expected file> <status> <substitutions> <program> <arguments...>):
# calderix-check's output, as its own tests compare it.
function(check expected status substitutions program)
  list(JOIN ARGN "|" arguments)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DPROGRAM=${program}" "-DEMULATOR=${EMULATOR}"
      "-DARGUMENTS=${arguments}" -DSTATUS=${status} -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/expected/${expected}
      "-DSUBSTITUTE=${substitutions}" -P ${CMAKE_CURRENT_LIST_DIR}/../../tools/check/run_check.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "calderix-check from the release:\n${out}")
  endif()
endfunction()

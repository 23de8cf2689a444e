# calderix-check's tests, on every leg: against the simulated camera, and
# against a stand-in SDK (stub_sdk.cpp) built once whole and once without
# the factory, each in a folder of its own under the SDK's file name.
foreach(variant IN ITEMS stub partial)
  set(target calderix_check_${variant}_sdk)
  add_library(${target} SHARED stub_sdk.cpp ${PROJECT_SOURCE_DIR}/sdk/interface_members.cpp)
  target_compile_definitions(${target} PRIVATE EVENTSTREAMCLIENTSDK_BUILDING)
  target_link_libraries(${target} PRIVATE calderix_internal)
  calderix_target_options(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME EventStreamClientSDK
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${variant}-sdk
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${variant}-sdk
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${variant}-sdk)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${PROJECT_SOURCE_DIR}/sdk/interface_members.cpp TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS -fno-lifetime-dse)
  endif()
endforeach()
target_compile_definitions(calderix_check_partial_sdk PRIVATE CALDERIX_STUB_WITHOUT_FACTORY)

# calderix_check_case(<name> <exit status> <expected output file> <arguments...>)
# Runs calderix-check (under the build's emulator) and compares its standard
# output with the file line by line (a line starting with ~ is a regular
# expression for the whole line); nothing may come on standard error.
function(calderix_check_case name status expected)
  list(JOIN ARGN "|" arguments)
  add_test(NAME calderix_check_${name} COMMAND ${CMAKE_COMMAND}
    "-DPROGRAM=$<TARGET_FILE:calderix-check>" "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DARGUMENTS=${arguments}" -DSTATUS=${status} -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/expected/${expected}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake)
  set_tests_properties(calderix_check_${name} PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 120)
endfunction()

set(stub $<TARGET_FILE:calderix_check_stub_sdk>)
set(partial_folder $<TARGET_FILE_DIR:calderix_check_partial_sdk>)
if(CALDERIX_SIMULATOR)
  calderix_check_case(simulated 0 simulated.txt)
  calderix_check_case(simulated_camera 0 simulated_camera.txt --frames 5 camera.local admin secret)
endif()
calderix_check_case(without_factory 1 without_factory.txt --sdk ${partial_folder})
calderix_check_case(stub 0 stub.txt --sdk ${stub})
calderix_check_case(rejected 1 rejected.txt --sdk ${stub} reject.invalid admin secret)
calderix_check_case(silent 1 silent.txt --sdk ${stub} --seconds 0.3 silent.invalid admin secret)
calderix_check_case(broken 1 broken.txt --sdk ${stub} broken.invalid admin secret)
calderix_check_case(odd 1 odd.txt --sdk ${stub} --frames 3 odd.invalid admin secret)
calderix_check_case(plain 1 plain.txt --sdk ${stub} --frames 2 plain.invalid admin secret)
calderix_check_case(no_library 1 no_library.txt --sdk ${CMAKE_CURRENT_BINARY_DIR}/no-such-sdk/${calderix_sdk_file})
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/not-a-library/${calderix_sdk_file}
  CONTENT "This text stands where a library should: the loader must refuse it as no library of its kind.\n")
calderix_check_case(not_a_library 1 not_a_library.txt
  --sdk ${CMAKE_CURRENT_BINARY_DIR}/not-a-library/${calderix_sdk_file})
calderix_check_case(usage 2 usage.txt --frames 0)

# The checked-in names against the import tables of the built libraries.
if(MSVC)
  find_program(CALDERIX_READOBJ NAMES llvm-readobj-19 llvm-readobj REQUIRED)
  set(kind coff)
  set(tool ${CALDERIX_READOBJ})
elseif(WIN32)
  set(kind pe)
  set(tool ${CMAKE_OBJDUMP})
else()
  set(kind elf)
  set(tool ${CMAKE_NM})
endif()
if(CALDERIX_SIMULATOR)
  add_test(NAME calderix_check_sdk_imports COMMAND ${CMAKE_COMMAND}
    -DKIND=${kind} -DTOOL=${tool} "-DLIBRARIES=$<TARGET_FILE:Calderix>|$<TARGET_FILE:CalderixStream>"
    -DSDK=$<TARGET_FILE:EventStreamClientSDK> -DSDK_FILE=${calderix_sdk_file} -DLIST=${calderix_sdk_names}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_sdk_imports.cmake)
endif()

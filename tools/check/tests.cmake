# calderix-check's tests, on every leg: against the simulated camera, and
# against a stand-in SDK (stub_sdk.cpp) built once whole and once without
# the factory, each in a folder of its own under the SDK's file name.
foreach(variant IN ITEMS stub partial)
  set(target calderix_check_${variant}_sdk)
  add_library(${target} SHARED stub_sdk.cpp ${PROJECT_SOURCE_DIR}/src/sdk/interface_members.cpp)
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
    set_source_files_properties(${PROJECT_SOURCE_DIR}/src/sdk/interface_members.cpp TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS -fno-lifetime-dse)
  endif()
endforeach()
target_compile_definitions(calderix_check_partial_sdk PRIVATE CALDERIX_STUB_WITHOUT_FACTORY)

# calderix_check_case(<name> <exit status> <expected output file> <arguments...>)
# Runs calderix-check (under the build's emulator) and compares its standard
# output with the file line by line (run_check.cmake), standard error for
# the usage case; @NAME@ in the file stands for the libraries' paths below
# and the number of names looked up.
set(calderix_check_no_sdk ${CMAKE_CURRENT_BINARY_DIR}/no-such-sdk/${calderix_sdk_file})
set(calderix_check_not_a_library ${CMAKE_CURRENT_BINARY_DIR}/not-a-library/${calderix_sdk_file})
math(EXPR calderix_sdk_count_less_one "${calderix_sdk_count} - 1")
set(calderix_check_paths "NAMES=${calderix_sdk_count}" "NAMES_LESS_ONE=${calderix_sdk_count_less_one}"
  "STUB_SDK=$<TARGET_FILE:calderix_check_stub_sdk>"
  "PARTIAL_SDK=$<TARGET_FILE:calderix_check_partial_sdk>"
  "NO_SDK=${calderix_check_no_sdk}" "NOT_A_LIBRARY=${calderix_check_not_a_library}")
if(CALDERIX_SIMULATOR)
  list(APPEND calderix_check_paths "SIMULATED_SDK=$<TARGET_FILE:EventStreamClientSDK>")
endif()
list(JOIN calderix_check_paths "|" calderix_check_paths)
# A sanitizer's runtime intercepts dlopen and calls the loader itself, which
# then searches the run path of the runtime, not of this program: there the
# folder that the run path names comes through the environment instead.
set(calderix_check_environment WINEDEBUG=-all)
if(CALDERIX_SANITIZE OR CALDERIX_TSAN)
  list(APPEND calderix_check_environment LD_LIBRARY_PATH=$<TARGET_FILE_DIR:CalderixStream>)
endif()
function(calderix_check_case name status expected)
  list(JOIN ARGN "|" arguments)
  add_test(NAME calderix_check_${name} COMMAND ${CMAKE_COMMAND}
    "-DPROGRAM=$<TARGET_FILE:calderix-check>" "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DARGUMENTS=${arguments}" -DSTATUS=${status} -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/expected/${expected}
    "-DSUBSTITUTE=${calderix_check_paths}" -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake)
  set_tests_properties(calderix_check_${name} PROPERTIES ENVIRONMENT "${calderix_check_environment}" TIMEOUT 120)
endfunction()

# calderix_check_wrong(<name> <reason> <arguments...>): a wrong command
# line, refused with its reason and the usage on standard error, status 2.
function(calderix_check_wrong name reason)
  list(JOIN ARGN "|" arguments)
  add_test(NAME calderix_check_wrong_${name} COMMAND ${CMAKE_COMMAND}
    "-DPROGRAM=$<TARGET_FILE:calderix-check>" "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DARGUMENTS=${arguments}" -DSTATUS=2 -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/expected/help.txt
    "-DPREFIX=calderix-check: ${reason}" -DSTREAM=stderr -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake)
  set_tests_properties(calderix_check_wrong_${name} PROPERTIES ENVIRONMENT "${calderix_check_environment}"
    TIMEOUT 120)
endfunction()

set(stub $<TARGET_FILE:calderix_check_stub_sdk>)
set(partial_folder $<TARGET_FILE_DIR:calderix_check_partial_sdk>)
if(CALDERIX_SIMULATOR)
  calderix_check_case(simulated 0 simulated.txt)
  calderix_check_case(simulated_camera 0 simulated_camera.txt --frames 5 camera.local admin secret)
  # Named by path, the library Calderix would find by itself is all it takes.
  calderix_check_case(simulated_by_path 0 simulated.txt --sdk $<TARGET_FILE:EventStreamClientSDK>)
endif()
calderix_check_case(without_factory 1 without_factory.txt --sdk ${partial_folder})
calderix_check_case(stub 1 stub.txt --sdk ${stub} --frames 1000000 --seconds 3600)
calderix_check_case(rejected 1 rejected.txt --sdk ${stub} -- reject.invalid admin -secret)
calderix_check_case(silent 1 silent.txt --sdk ${stub} --seconds 0.3 silent.invalid admin secret)
calderix_check_case(broken 1 broken.txt --sdk ${stub} broken.invalid admin secret)
calderix_check_case(odd 1 odd.txt --sdk ${stub} --frames 4 odd.invalid admin secret)
calderix_check_case(plain 1 plain.txt --sdk ${stub} --frames 2 plain.invalid admin secret)
calderix_check_case(no_library 1 no_library.txt --sdk ${calderix_check_no_sdk})
# A copy with no SDK where the loader looks: beside it (Windows) or in the
# folder its run path names (../lib).
add_custom_command(TARGET calderix-check POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/alone/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:calderix-check> ${CMAKE_CURRENT_BINARY_DIR}/alone/bin)
add_test(NAME calderix_check_alone COMMAND ${CMAKE_COMMAND}
  "-DPROGRAM=${CMAKE_CURRENT_BINARY_DIR}/alone/bin/$<TARGET_FILE_NAME:calderix-check>"
  "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DSTATUS=1 -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/expected/alone.txt
  -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake)
set_tests_properties(calderix_check_alone PROPERTIES ENVIRONMENT "WINEDEBUG=-all;LD_LIBRARY_PATH=" TIMEOUT 120)
# The same copy given an SDK that Calderix would not find by itself.
add_test(NAME calderix_check_alone_sdk COMMAND ${CMAKE_COMMAND}
  "-DPROGRAM=${CMAKE_CURRENT_BINARY_DIR}/alone/bin/$<TARGET_FILE_NAME:calderix-check>"
  "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DARGUMENTS=--sdk|${stub}" -DSTATUS=1
  -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/expected/alone_sdk.txt "-DSUBSTITUTE=${calderix_check_paths}"
  -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake)
set_tests_properties(calderix_check_alone_sdk PROPERTIES ENVIRONMENT "WINEDEBUG=-all;LD_LIBRARY_PATH=" TIMEOUT 120)
file(GENERATE OUTPUT ${calderix_check_not_a_library}
  CONTENT "This text stands where a library should: the loader must refuse it as no library of its kind.\n")
calderix_check_case(not_a_library 1 not_a_library.txt --sdk ${calderix_check_not_a_library})
calderix_check_case(help 0 help.txt --help)
set(frames_range "--frames takes a whole number from 1 to 1000000")
set(seconds_range "--seconds takes a number above 0, up to 3600")
calderix_check_wrong(frames_zero ${frames_range} --frames 0)
calderix_check_wrong(frames_too_many ${frames_range} --frames 1000001)
calderix_check_wrong(frames_text ${frames_range} --frames 5x)
calderix_check_wrong(seconds_zero ${seconds_range} --seconds 0)
calderix_check_wrong(seconds_too_long ${seconds_range} --seconds 3601)
calderix_check_wrong(seconds_text ${seconds_range} --seconds 1x)
calderix_check_wrong(no_value "--sdk needs a value" --sdk)
calderix_check_wrong(unknown "unknown option -x" -x 1)
set(camera_arguments "a connection needs HOST USER PASSWORD, or HOST USER with the password in $CALDERIX_PASSWORD (an empty password as \"\", one that starts with - after --)")
calderix_check_wrong(two_words ${camera_arguments} camera.local admin)
calderix_check_wrong(one_word ${camera_arguments} camera.local)
calderix_check_wrong(four_words ${camera_arguments} camera.local admin secret more)
# The password from the environment, or from the command line before it.
calderix_check_case(password_from_environment 1 password_from_environment.txt --sdk ${stub} --seconds 0.3
  password.invalid admin)
calderix_check_case(password_argument_first 1 password_rejected.txt --sdk ${stub} --seconds 0.3
  password.invalid admin wrong)
foreach(name password_from_environment password_argument_first)
  set_property(TEST calderix_check_${name} APPEND PROPERTY ENVIRONMENT CALDERIX_PASSWORD=letmein)
endforeach()
foreach(name two_words one_word four_words)
  set_property(TEST calderix_check_wrong_${name} PROPERTY ENVIRONMENT_MODIFICATION CALDERIX_PASSWORD=unset:)
endforeach()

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
    -DSANITIZED=${calderix_sdk_sanitized}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_sdk_imports.cmake)
endif()

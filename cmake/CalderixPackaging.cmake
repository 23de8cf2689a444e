# What a release carries beyond the CMake package: versioned shared-library
# names and pkg-config files on Linux.

# A host linked against libCalderix.so records libCalderix.so.<major>, so an
# incompatible library never stands in for the one it was built with.
if(UNIX)
  set_target_properties(Calderix CalderixStream PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

if(CALDERIX_INSTALL AND UNIX)
  # prefix is relative to the .pc file (pkg-config's ${pcfiledir}), so the
  # same file serves an install prefix and an unpacked release anywhere.
  set(calderix_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${calderix_pc_dir})
    set(calderix_pc_prefix ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH calderix_pc_up /${calderix_pc_dir} /)
    string(REGEX REPLACE "/$" "" calderix_pc_up "${calderix_pc_up}")
    set(calderix_pc_prefix "\${pcfiledir}/${calderix_pc_up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
      set(calderix_pc_${kind} ${CMAKE_INSTALL_${kind}})
    else()
      set(calderix_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(calderix_pc_libdir ${calderix_pc_LIBDIR})
  set(calderix_pc_includedir ${calderix_pc_INCLUDEDIR})
  foreach(library Calderix CalderixStream)
    if(library STREQUAL "Calderix")
      set(calderix_pc_file calderix)
      set(calderix_pc_description "Video frames and temperature maps from a network thermal camera through Connect (calderix.h)")
    else()
      set(calderix_pc_file calderix-stream)
      set(calderix_pc_description "Calderix's callback API with a context and its polling API (calderix_stream.h)")
    endif()
    set(calderix_pc_name ${library})
    set(calderix_pc_library ${library})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/calderix.pc.in ${PROJECT_BINARY_DIR}/${calderix_pc_file}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${calderix_pc_file}.pc DESTINATION ${calderix_pc_dir})
  endforeach()
endif()

# The release: what `cpack` packs from the install tree (a ZIP on Windows, a
# .tar.gz elsewhere): the libraries, headers, CMake and pkg-config packages
# and calderix-check from the rules above, and here the examples' sources, a
# short text on what goes where and, with CALDERIX_BUILD_WHEEL, the Python
# package as a wheel that carries the libraries.
option(CALDERIX_BUILD_WHEEL "At install, build the Python wheel with the libraries inside (needs setuptools and wheel)" OFF)

if(CALDERIX_INSTALL)
  # On Windows at the top of the unpacked folder, where a user looks first.
  if(WIN32)
    set(calderix_release_dir .)
    set(calderix_release_text ${CMAKE_CURRENT_LIST_DIR}/release-windows.txt.in)
  else()
    set(calderix_release_dir ${CMAKE_INSTALL_DATADIR}/calderix)
    set(calderix_release_text ${CMAKE_CURRENT_LIST_DIR}/release-linux.txt.in)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${calderix_release_dir}/examples
    PATTERN CMakeLists.txt EXCLUDE PATTERN __pycache__ EXCLUDE)
  # The C# declarations, beside the C# example that compiles with them.
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Calderix.cs DESTINATION ${calderix_release_dir}/examples/csharp)
  # (Windows' line ends, for Notepad's sake.)
  if(WIN32)
    set(calderix_newlines CRLF)
  else()
    set(calderix_newlines LF)
  endif()
  configure_file(${calderix_release_text} ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE ${calderix_newlines})
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION ${calderix_release_dir})

  if(CALDERIX_BUILD_WHEEL)
    find_program(CALDERIX_WHEEL_PYTHON NAMES python3 python HINTS /usr/bin)
    execute_process(COMMAND ${CALDERIX_WHEEL_PYTHON} -c "import setuptools, wheel"
      RESULT_VARIABLE calderix_wheel_tools OUTPUT_QUIET ERROR_QUIET)
    if(NOT CALDERIX_WHEEL_PYTHON OR NOT calderix_wheel_tools EQUAL 0)
      message(FATAL_ERROR "CALDERIX_BUILD_WHEEL needs Python 3 with setuptools and wheel "
        "(Debian: python3-setuptools python3-wheel); found: '${CALDERIX_WHEEL_PYTHON}'")
    endif()
    # The wheel's libraries are the installed ones, whose run paths find
    # each other beside themselves; under the names the package looks for.
    if(WIN32)
      set(calderix_wheel_platform win_amd64)
      set(calderix_wheel_libraries
        ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:Calderix> ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:CalderixStream>)
    else()
      string(TOLOWER "linux_${CMAKE_SYSTEM_PROCESSOR}" calderix_wheel_platform)
      # On Linux the simulated camera comes along: the vendor's SDK is a
      # Windows library, and the wheel then streams as it is installed.
      # Calderix under the name CalderixStream records for it, which it
      # links to for the process's one log.
      set(calderix_wheel_libraries
        ${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:Calderix>
        ${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:CalderixStream>
        ${CMAKE_INSTALL_LIBDIR}/libcalderix_sockets.so)
      if(CALDERIX_SIMULATOR)
        list(APPEND calderix_wheel_libraries ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:EventStreamClientSDK>)
      endif()
    endif()
    install(CODE "
      set(CALDERIX_WHEEL_PYTHON \"${CALDERIX_WHEEL_PYTHON}\")
      set(CALDERIX_WHEEL_SOURCE \"${PROJECT_SOURCE_DIR}/bindings/python\")
      set(CALDERIX_WHEEL_STAGE \"${PROJECT_BINARY_DIR}/wheel\")
      set(CALDERIX_WHEEL_PLATFORM \"${calderix_wheel_platform}\")
      set(CALDERIX_WHEEL_LIBRARIES \"${calderix_wheel_libraries}\")
      set(CALDERIX_WHEEL_DESTINATION \"${calderix_release_dir}/python\")
      include(\"${CMAKE_CURRENT_LIST_DIR}/CalderixWheel.cmake\")")
  endif()

  set(CPACK_PACKAGE_NAME Calderix)
  set(CPACK_PACKAGE_VENDOR Calderix)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Video frames and temperature maps from a network thermal camera, for C, C++, C#, Python, MATLAB and LabVIEW hosts")
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_SOURCE_GENERATOR "")
  include(CPack)
endif()

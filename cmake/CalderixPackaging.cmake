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

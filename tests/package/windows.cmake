# The Windows release as a user gets it: the ZIP unpacked into an empty
# folder holds what its text promises and no simulated SDK beside
# Calderix.dll; examples/c/host.c builds against it with find_package in the
# MSVC ABI; calderix-check.exe finds no SDK, then, with the simulated one
# copied in, the simulated camera; and the host runs.
#   cmake -DPACKAGE=<zip> -DWORK=<folder> -DSOURCE_DIR=<tree> -DSYSROOT=<msvc-abi sysroot>
#         -DEMULATOR=<wine> -P windows.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unpack.cmake)
file(REMOVE_RECURSE ${WORK})

unpack(${PACKAGE} ${WORK}/unpacked root)
expect_files(${root} README.txt bin/Calderix.dll bin/CalderixStream.dll bin/calderix-check.exe
  lib/Calderix.lib lib/CalderixStream.lib include/calderix.h include/calderix_stream.h
  lib/cmake/Calderix/CalderixConfig.cmake lib/cmake/Calderix/CalderixTargets.cmake
  examples/c/host.c examples/c/stream_host.c examples/csharp/CalderixHost.cs examples/csharp/Calderix.cs
  examples/python/calderix_host.py
  simulator/EventStreamClientSDK.dll)
file(GLOB_RECURSE sdks RELATIVE ${root} ${root}/*EventStreamClientSDK*)
if(NOT sdks STREQUAL "simulator/EventStreamClientSDK.dll;simulator/EventStreamClientSDK.lib")
  message(FATAL_ERROR "the simulated SDK must be in simulator/ alone: ${sdks}")
endif()

# The wheel: both DLLs, as in bin/, no SDK, for any Python 3 on 64-bit Windows.
file(GLOB wheel ${root}/python/calderix-*-py3-none-win_amd64.whl)
if(NOT wheel)
  message(FATAL_ERROR "no Windows wheel in python/")
endif()
extract(${wheel} ${WORK}/wheel-unpacked)
file(GLOB tags ${WORK}/wheel-unpacked/*.dist-info/WHEEL)
file(STRINGS ${tags} tags REGEX "^Tag: ")
if(NOT tags STREQUAL "Tag: py3-none-win_amd64")
  message(FATAL_ERROR "the wheel's tags are ${tags}, not py3-none-win_amd64")
endif()
file(GLOB_RECURSE carried RELATIVE ${WORK}/wheel-unpacked ${WORK}/wheel-unpacked/*.dll)
list(SORT carried)
if(NOT carried STREQUAL "calderix/Calderix.dll;calderix/CalderixStream.dll")
  message(FATAL_ERROR "the wheel carries ${carried}, not calderix/Calderix.dll and calderix/CalderixStream.dll")
endif()
foreach(dll Calderix CalderixStream)
  file(SHA256 ${root}/bin/${dll}.dll released)
  file(SHA256 ${WORK}/wheel-unpacked/calderix/${dll}.dll carried)
  if(NOT released STREQUAL carried)
    message(FATAL_ERROR "the wheel's ${dll}.dll is not the one in bin/")
  endif()
endforeach()
expect_files(${WORK}/wheel-unpacked calderix/__init__.py)
# The source package: the same, and what pip builds the C extension from where Build Tools are.
file(GLOB sdist ${root}/python/calderix-*.tar.gz)
if(NOT sdist)
  message(FATAL_ERROR "no source package in python/")
endif()
unpack(${sdist} ${WORK}/sdist-unpacked sdist_root)
expect_files(${sdist_root} setup.py pyproject.toml calderix/__init__.py calderix/_speedups.c calderix/_chunks.c calderix/Calderix.dll
  calderix/CalderixStream.dll)

# A host project that finds the package in the unpacked folder, as on
# Windows with CMAKE_PREFIX_PATH (the toolchain confines packages to the
# kit's sysroot otherwise).
file(WRITE ${WORK}/toolchain.cmake
  "include(${SOURCE_DIR}/cmake/msvc-abi.cmake)\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)\n")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer -B ${WORK}/host -G Ninja
  -DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake -DCALDERIX_MSVC_SYSROOT=${SYSROOT} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_PREFIX_PATH=${root} -DHOST_SOURCE=${root}/examples/c/host.c)
run(${CMAKE_COMMAND} --build ${WORK}/host)
file(COPY ${WORK}/host/consumer.exe DESTINATION ${root}/bin)

set(paths "ROOT=${root}")
check(windows_no_sdk.txt 1 "${paths}" ${root}/bin/calderix-check.exe)
file(COPY ${root}/simulator/EventStreamClientSDK.dll DESTINATION ${root}/bin)
check(windows_simulated.txt 0 "${paths}" ${root}/bin/calderix-check.exe --frames 3 camera.local admin secret)
run(${EMULATOR} ${root}/bin/consumer.exe camera.local admin secret 3)
if(NOT output MATCHES "result 0: 3 frames, 6 maps")
  message(FATAL_ERROR "the host built against the release:\n${output}")
endif()
message(STATUS "the Windows release unpacks, builds a host with find_package and runs it and calderix-check")

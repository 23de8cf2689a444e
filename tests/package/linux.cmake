# The Linux release as a user gets it: the .tar.gz unpacked into an empty
# folder holds the libraries under their versioned names, calderix-check, the
# CMake and pkg-config packages, the examples and a wheel; examples/c/host.c
# builds against it with find_package and, with plain gcc, through
# pkg-config; calderix-check finds the simulated camera; and the wheel,
# installed into a fresh virtual environment, streams frames with no
# CALDERIX_LIBRARY, as does the source package, installed with its C
# extension built and, on a machine without a compiler, without it.
#   cmake -DPACKAGE=<tar.gz> -DWORK=<folder> -DSOURCE_DIR=<tree> -DNM=<nm> -P linux.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unpack.cmake)
file(REMOVE_RECURSE ${WORK})

unpack(${PACKAGE} ${WORK}/unpacked root)
expect_files(${root} bin/calderix-check include/calderix.h include/calderix_stream.h
  lib/libCalderix.so lib/libCalderix.so.0 lib/libCalderixStream.so lib/libCalderixStream.so.0
  lib/libEventStreamClientSDK.so lib/libcalderix_sockets.so
  lib/pkgconfig/calderix.pc lib/pkgconfig/calderix-stream.pc lib/cmake/Calderix/CalderixConfig.cmake
  share/calderix/README.txt share/calderix/examples/c/host.c share/calderix/examples/c/stream_host.c)
execute_process(COMMAND ${NM} -D --defined-only ${root}/lib/libcalderix_sockets.so OUTPUT_VARIABLE symbols)
if(symbols MATCHES "sockets_stub")
  message(FATAL_ERROR "the released socket stand-in carries the test seam")
endif()
set(examples ${root}/share/calderix/examples/c)

# CMake's package, from wherever the folder lies.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer -B ${WORK}/host -G Ninja
  -DCMAKE_PREFIX_PATH=${root} -DHOST_SOURCE=${examples}/host.c)
run(${CMAKE_COMMAND} --build ${WORK}/host)
run(${WORK}/host/consumer camera.local admin secret 2)

# pkg-config, and the run-time search the README describes: a host linked
# with -L and -l alone runs with LD_LIBRARY_PATH, one linked with the
# library's folder as its run path runs as it is.
set(ENV{PKG_CONFIG_PATH} ${root}/lib/pkgconfig)
foreach(query "--libs;calderix" "--cflags;calderix" "--libs;calderix-stream" "--variable=libdir;calderix")
  run(pkg-config ${query})
  string(STRIP "${output}" output)
  list(APPEND flags "${output}")
endforeach()
set(libdir "${root}/lib/pkgconfig/../../lib")
set(expected "-L${libdir} -lCalderix" "-I${root}/lib/pkgconfig/../../include" "-L${libdir} -lCalderixStream" "${libdir}")
if(NOT flags STREQUAL expected)
  message(FATAL_ERROR "pkg-config gives\n  ${flags}\nnot\n  ${expected}")
endif()
list(GET flags 1 cflags)
separate_arguments(calderix UNIX_COMMAND "${cflags} -L${libdir} -lCalderix")
separate_arguments(stream UNIX_COMMAND "${cflags} -L${libdir} -lCalderixStream")
run(gcc ${examples}/host.c ${calderix} -o ${WORK}/plain-host)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK}/plain-host camera.local admin secret 1
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "a host linked without a run path found libCalderix.so.0 by itself")
endif()
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/lib ${WORK}/plain-host camera.local admin secret 2)
run(gcc ${examples}/host.c ${calderix} -Wl,-rpath,${libdir} -o ${WORK}/rpath-host)
run(${WORK}/rpath-host camera.local admin secret 2)
run(gcc ${examples}/stream_host.c ${stream} -Wl,-rpath,${libdir} -o ${WORK}/stream-host)
run(${WORK}/stream-host camera.local admin secret)

set(paths "ROOT=${root}")
check(linux_simulated.txt 0 "${paths}" ${root}/bin/calderix-check --frames 3 camera.local admin secret)

# The wheel, into a fresh virtual environment with Debian's numpy, offline.
file(GLOB wheel ${root}/share/calderix/python/calderix-*-py3-none-linux_*.whl)
if(NOT wheel)
  message(FATAL_ERROR "no Linux wheel in share/calderix/python/")
endif()
run(/usr/bin/python3 -m venv --system-site-packages ${WORK}/venv)
run(${WORK}/venv/bin/pip install -q --no-index ${wheel})
set(python ${CMAKE_COMMAND} -E env --unset=CALDERIX_LIBRARY ${WORK}/venv/bin/python)
# (Scripts in files: a ; in an argument would split it.)
file(WRITE ${WORK}/which.py "import calderix\nprint(calderix.find_library())\n")
run(${python} ${WORK}/which.py)
string(STRIP "${output}" found)
if(NOT found MATCHES "^${WORK}/venv/lib/python3[^/]*/site-packages/calderix/lib")
  message(FATAL_ERROR "the installed package uses ${found}, not a library of its own")
endif()
run(${python} -m calderix camera.local admin secret --frames 5 --save ${WORK}/maps.npz)
file(WRITE ${WORK}/maps.py "import sys\nimport numpy\nm = numpy.load(sys.argv[1])\n"
  "print(int(m['number']), m['map0'].shape, m['map1'].shape)\n")
run(${python} ${WORK}/maps.py ${WORK}/maps.npz)
string(STRIP "${output}" output)
if(NOT output STREQUAL "5 (252, 336) (120, 160)")
  message(FATAL_ERROR "the wheel's last frame: ${output}")
endif()

# The source package, offline with Debian's setuptools and numpy: with a C compiler its extension is
# built and reads; without one (CC names a compiler that fails) the package installs all the same
# and reads through ctypes.
file(GLOB sdist ${root}/share/calderix/python/calderix-*.tar.gz)
if(NOT sdist)
  message(FATAL_ERROR "no source package in share/calderix/python/")
endif()
file(WRITE ${WORK}/speedups.py "import calderix._camera as c\nprint(c._speedups is not None)\n")
foreach(compiler gcc false)
  set(venv ${WORK}/venv-source-${compiler})
  run(/usr/bin/python3 -m venv --system-site-packages ${venv})
  run(${CMAKE_COMMAND} -E env CC=${compiler} ${venv}/bin/pip install -q --no-index --no-build-isolation ${sdist})
  set(python ${CMAKE_COMMAND} -E env --unset=CALDERIX_LIBRARY ${venv}/bin/python)
  run(${python} ${WORK}/speedups.py)
  string(STRIP "${output}" built)
  if((compiler STREQUAL "gcc" AND NOT built STREQUAL "True") OR (compiler STREQUAL "false" AND NOT built STREQUAL "False"))
    message(FATAL_ERROR "the source package installed with CC=${compiler}: calderix._speedups imported: ${built}")
  endif()
  run(${python} -m calderix camera.local admin secret --frames 5 --save ${WORK}/maps-${compiler}.npz)
  run(${python} ${WORK}/maps.py ${WORK}/maps-${compiler}.npz)
  string(STRIP "${output}" output)
  if(NOT output STREQUAL "5 (252, 336) (120, 160)")
    message(FATAL_ERROR "the source package's last frame (CC=${compiler}): ${output}")
  endif()
endforeach()
message(STATUS "the Linux release unpacks, builds hosts with find_package and pkg-config, runs them, calderix-check, the wheel and the source package")

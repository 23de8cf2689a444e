# Run at install: builds the Python wheel and source package from a copy of
# bindings/python/ with the installed libraries beside the package's modules,
# and installs them.
# Variables (set by the install rule): CALDERIX_WHEEL_PYTHON, _SOURCE, _STAGE,
# _PLATFORM (the wheel's platform tag), _LIBRARIES (paths in the install
# prefix), _DESTINATION (the wheel's folder in the prefix).
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage ${CALDERIX_WHEEL_STAGE})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/calderix)
file(COPY ${CALDERIX_WHEEL_SOURCE}/pyproject.toml ${CALDERIX_WHEEL_SOURCE}/setup.py ${CALDERIX_WHEEL_SOURCE}/README.md
  DESTINATION ${stage})
# The modules and the C extension's source (built when the source package is installed).
file(GLOB modules ${CALDERIX_WHEEL_SOURCE}/calderix/*.py ${CALDERIX_WHEEL_SOURCE}/calderix/*.c
  ${CALDERIX_WHEEL_SOURCE}/calderix/py.typed)
file(COPY ${modules} DESTINATION ${stage}/calderix)
# The live view's page.
file(COPY ${CALDERIX_WHEEL_SOURCE}/calderix/view DESTINATION ${stage}/calderix)
foreach(library IN LISTS CALDERIX_WHEEL_LIBRARIES)
  # The file itself, under the name of the link that may point at it.
  file(REAL_PATH ${prefix}/${library} file)
  get_filename_component(name ${library} NAME)
  file(COPY_FILE ${file} ${stage}/calderix/${name})
endforeach()
# The source package: pip builds the package's C extension from it where a
# compiler and Python's headers are, and installs it without one elsewhere.
file(WRITE ${stage}/setup.cfg "[bdist_wheel]\nplat_name = ${CALDERIX_WHEEL_PLATFORM}\n")
execute_process(COMMAND ${CALDERIX_WHEEL_PYTHON} -c
    "import sys; from setuptools import build_meta; build_meta.build_sdist(sys.argv[1])" ${stage}/dist
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB sdist ${stage}/dist/*.tar.gz)
list(LENGTH sdist count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "the Python source package could not be built:\n${out}")
endif()
# A platform wheel for any Python 3, without the extension: the libraries are
# loaded through ctypes, so they depend on no interpreter's ABI.
execute_process(COMMAND ${CMAKE_COMMAND} -E env CALDERIX_NO_SPEEDUPS=1 ${CALDERIX_WHEEL_PYTHON} -c
    "import sys; from setuptools import build_meta; build_meta.build_wheel(sys.argv[1])" ${stage}/dist
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB wheel ${stage}/dist/*.whl)
list(LENGTH wheel count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "the Python wheel could not be built:\n${out}")
endif()
file(INSTALL ${wheel} ${sdist} DESTINATION ${CMAKE_INSTALL_PREFIX}/${CALDERIX_WHEEL_DESTINATION})

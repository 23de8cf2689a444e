"""The package's one compiled part, calderix._speedups (Camera.read's work of each frame in C), is
optional: without a C compiler, Python's headers or numpy at build time the package installs
without it and reads through ctypes, as fast as before. The rest of the package is declared in
pyproject.toml. $CALDERIX_NO_SPEEDUPS=1 leaves the extension out (the release's wheels, which
work with any Python 3)."""

import os

from setuptools import Extension, setup


def extensions():
    if os.environ.get("CALDERIX_NO_SPEEDUPS", "0") not in ("", "0"):
        return []
    try:
        import numpy
    except ImportError:
        print("calderix: numpy is not importable at build time: calderix._speedups is not built")
        return []
    return [Extension("calderix._speedups", ["calderix/_speedups.c"], include_dirs=[numpy.get_include()],
                      optional=True)]


setup(ext_modules=extensions())

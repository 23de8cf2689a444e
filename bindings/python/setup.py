"""The package's compiled parts are optional: calderix._speedups (Camera.read's work of each frame
in C) and calderix._chunks (the default codec's map chunks in C). Without a C compiler, Python's
headers or (for _speedups) numpy at build time the package installs without them and takes its pure
paths: the read through ctypes, the chunks in calderix/_blosc.py, each the reference its C module
is tested against. The rest of the package is declared in pyproject.toml. $CALDERIX_NO_SPEEDUPS=1
leaves both out (the release's wheels, which work with any Python 3)."""

import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

try:
    from setuptools.errors import CompileError
except ImportError:  # setuptools before 59
    from distutils.errors import CompileError


class NumpyBuildExt(build_ext):
    """numpy's headers for _speedups, asked for only when it is built: an optional extension that
    cannot have them is left out, as one that does not compile is."""

    def build_extension(self, ext):
        if ext.name != "calderix._speedups":
            super().build_extension(ext)
            return
        try:
            import numpy
        except ImportError as error:
            raise CompileError(f"numpy is not importable at build time ({error})") from error
        ext.include_dirs.append(numpy.get_include())
        super().build_extension(ext)


def extensions():
    if os.environ.get("CALDERIX_NO_SPEEDUPS", "0") not in ("", "0"):
        return []
    return [Extension("calderix._speedups", ["calderix/_speedups.c"], optional=True),
            Extension("calderix._chunks", ["calderix/_chunks.c"], optional=True)]


setup(ext_modules=extensions(), cmdclass={"build_ext": NumpyBuildExt})

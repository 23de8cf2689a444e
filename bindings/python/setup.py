"""The package's one compiled part, calderix._speedups (Camera.read's work of each frame in C), is
optional: without a C compiler, Python's headers or numpy at build time the package installs
without it and reads through ctypes. The rest of the package is declared in pyproject.toml.
$CALDERIX_NO_SPEEDUPS=1 leaves the extension out (the release's wheels, which work with any
Python 3)."""

import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

try:
    from setuptools.errors import CompileError
except ImportError:  # setuptools before 59
    from distutils.errors import CompileError


class NumpyBuildExt(build_ext):
    """numpy's headers, asked for only when the extension is built: an optional extension that
    cannot have them is left out, as one that does not compile is."""

    def build_extension(self, ext):
        try:
            import numpy
        except ImportError as error:
            raise CompileError(f"numpy is not importable at build time ({error})") from error
        ext.include_dirs.append(numpy.get_include())
        super().build_extension(ext)


def extensions():
    if os.environ.get("CALDERIX_NO_SPEEDUPS", "0") not in ("", "0"):
        return []
    return [Extension("calderix._speedups", ["calderix/_speedups.c"], optional=True)]


setup(ext_modules=extensions(), cmdclass={"build_ext": NumpyBuildExt})

"""The package's optional C: without a compiler the package installs all the same and takes its pure
path. Everything else is in pyproject.toml."""

from setuptools import Extension, setup

setup(ext_modules=[
    # The default codec's map chunks (calderix/_blosc.py is its fallback and reference).
    Extension("calderix._chunks", ["calderix/_chunks.c"], optional=True),
])

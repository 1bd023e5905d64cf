"""Installs velquist with pip2.7: the extension module and the `velquist` command.

Both are built by CMake from CMakeLists.txt, the one place that lists their
sources and compiler flags; this file only drives that build for the
interpreter that runs it and hands the results to setuptools: the module as the
extension, the C++ program in place of the checkout's launcher bin/velquist.
"""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from distutils.command.build_scripts import build_scripts

ROOT = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(ROOT, "VERSION")) as version_file:
    VERSION = version_file.read().strip()


def _cmake_build_dir(command):
    return os.path.abspath(os.path.join(command.build_temp, "cmake"))


class CMakeBuildExt(build_ext):
    """Builds the module and the command with CMake for sys.executable."""

    def build_extension(self, ext):
        build_dir = _cmake_build_dir(self)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DVELQUIST_PYTHON=" + sys.executable,
            "-DBUILD_TESTING=OFF"])
        subprocess.check_call([
            "cmake", "--build", build_dir, "--target", "velquist", "velquist_command",
            "-j", str(_jobs())])
        target = self.get_ext_fullpath(ext.name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        self.copy_file(os.path.join(build_dir, "velquist.so"), target)


class CommandScript(build_scripts):
    """Hands over the C++ command that CMake built as the `velquist` script."""

    def copy_scripts(self):
        self.run_command("build_ext")
        built = os.path.join(_cmake_build_dir(self.get_finalized_command("build_ext")),
                             "velquist")
        self.mkpath(self.build_dir)
        self.copy_file(built, os.path.join(self.build_dir, "velquist"))


def _jobs():
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 2


setup(
    name="velquist",
    version=VERSION,
    description="Copies dataset images whose MD5 digest matches a reference image, "
                "with their annotations, under the reference names",
    ext_modules=[Extension("velquist", sources=[])],
    # The name the command is installed under; CommandScript puts the built program there.
    scripts=["bin/velquist"],
    cmdclass={"build_ext": CMakeBuildExt, "build_scripts": CommandScript},
    zip_safe=False,
)

"""Installs velquist with pip2.7: the extension module and the `velquist` command.

The module is built by CMake from CMakeLists.txt, the one place that lists the
module's sources and compiler flags; this file only drives that build for the
interpreter that runs it and hands the result to setuptools.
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


class CMakeBuildExt(build_ext):
    """Builds the module target with CMake for sys.executable."""

    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DVELQUIST_PYTHON=" + sys.executable,
            "-DBUILD_TESTING=OFF"])
        subprocess.check_call([
            "cmake", "--build", build_dir, "--target", "velquist",
            "-j", str(_jobs())])
        target = self.get_ext_fullpath(ext.name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        self.copy_file(os.path.join(build_dir, "velquist.so"), target)


class InstalledScripts(build_scripts):
    """Writes the interpreter and version into the command, as `cmake --install` does."""

    def copy_scripts(self):
        build_scripts.copy_scripts(self)
        for script in self.scripts:
            path = os.path.join(self.build_dir, os.path.basename(script))
            with open(path) as source:
                text = source.read()
            text = text.replace("@VELQUIST_PYTHON_EXECUTABLE@", sys.executable, 1)
            text = text.replace("@VELQUIST_VERSION@", VERSION, 1)
            with open(path, "w") as out:
                out.write(text)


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
    scripts=["bin/velquist"],
    cmdclass={"build_ext": CMakeBuildExt, "build_scripts": InstalledScripts},
    zip_safe=False,
)

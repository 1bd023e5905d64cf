"""Installs velquist with pip for Python 2.7: the module, the `velquist` command, its manual page.

The module and the command are built by CMake from CMakeLists.txt, the one place
that lists their sources and compiler flags; this file only drives that build for
the interpreter that runs it and hands the results to setuptools: the module as
the extension, the C++ program in place of the checkout's launcher bin/velquist,
and man/velquist.1 as data installed below the prefix.
"""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install
from distutils.command.build_scripts import build_scripts
from distutils.errors import DistutilsExecError, DistutilsOptionError
from distutils.spawn import find_executable

ROOT = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(ROOT, "VERSION")) as version_file:
    VERSION = version_file.read().strip()


def _cmake_build_dir(command):
    return os.path.abspath(os.path.join(command.build_temp, "cmake"))


def _missing_tools_message():
    """Which tools the CMake build needs and PATH lacks, with their Debian packages, or None.

    Without this a missing cmake surfaces only as "[Errno 2] No such file or
    directory", and a missing compiler or make as a long CMake log.
    """
    missing = []
    if not find_executable("cmake"):
        missing.append(("cmake", "cmake"))
    compiler = os.environ.get("CXX", "").split()
    if compiler:
        if not find_executable(compiler[0]):
            missing.append(("%s (named by CXX)" % compiler[0], "g++"))
    elif not any(find_executable(name) for name in ("c++", "g++", "clang++")):
        missing.append(("a C++17 compiler (g++)", "g++"))
    # Another generator brings its own build tool, and CMake names it when it is missing.
    if not os.environ.get("CMAKE_GENERATOR") and not find_executable("make"):
        missing.append(("make", "make"))
    if not missing:
        return None
    tools = [tool for tool, _ in missing]
    if len(tools) > 1:
        tools = ["%s and %s" % (", ".join(tools[:-1]), tools[-1])]
    packages = []
    for _, package in missing:
        if package not in packages:
            packages.append(package)
    return "building velquist needs %s, which %s not on PATH; Debian's %s: apt-get install %s" % (
        tools[0], "are" if len(missing) > 1 else "is",
        "packages" if len(packages) > 1 else "package", " ".join(packages))


def _run_cmake(step, argv):
    if subprocess.call(argv) != 0:
        raise DistutilsExecError(
            "CMake could not %s velquist; its messages above say why "
            "(a missing library names the Debian package that brings it)" % step)


class CMakeBuildExt(build_ext):
    """Builds the module and the command with CMake for sys.executable."""

    def build_extension(self, ext):
        missing = _missing_tools_message()
        if missing:
            raise DistutilsExecError(missing)
        build_dir = _cmake_build_dir(self)
        _run_cmake("configure", [
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DVELQUIST_PYTHON=" + sys.executable,
            "-DBUILD_TESTING=OFF"])
        _run_cmake("build", [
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


class Install(install):
    """Refuses a relative --prefix before anything is built.

    pip runs this command in a temporary copy of the source, so a relative prefix
    would be taken from there, not from where it was typed: pip would say it
    installed, and the files would not be where the user looks.
    """

    def finalize_options(self):
        if self.prefix and not os.path.isabs(os.path.expanduser(self.prefix)):
            # The shell's PWD is where the prefix was typed; the working directory may
            # be pip's copy.
            where = os.environ.get("PWD") or os.getcwd()
            raise DistutilsOptionError(
                "--prefix %s is a relative path, which pip would take inside its temporary "
                "build folder; give the absolute path instead: --prefix %s" % (
                    self.prefix, os.path.normpath(os.path.join(where, self.prefix))))
        install.finalize_options(self)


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
    # Relative to the install prefix, beside bin/, where man finds it through MANPATH.
    data_files=[("share/man/man1", ["man/velquist.1"]),
                ("share/bash-completion/completions", ["completion/velquist"])],
    cmdclass={"build_ext": CMakeBuildExt, "build_scripts": CommandScript, "install": Install},
    zip_safe=False,
)

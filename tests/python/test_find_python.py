"""scripts/find-python: the interpreter it picks, and what it says when none will do.

Each cause of a refusal gets its own words, so that a user can act on it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import REPO_ROOT

FIND_PYTHON = os.path.join(REPO_ROOT, "scripts", "find-python")


def script(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)
    return path


class FindPythonTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-find-python-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # A bin folder with bash and the basics, but no python2.7 and no pyenv.
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        for tool in ("bash", "sort", "ls", "grep", "cat", "env", "sh", "dirname"):
            found = [os.path.join(d, tool) for d in ("/usr/bin", "/bin")
                     if os.path.exists(os.path.join(d, tool))]
            os.symlink(found[0], os.path.join(self.bin, tool))

    def find(self, **env):
        child_env = {"PATH": self.bin, "HOME": os.path.join(self.work, "home")}
        child_env.update(env)
        child = subprocess.Popen(["bash", FIND_PYTHON], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=child_env)
        out, err = child.communicate()
        return child.returncode, out.strip(), err

    def headerless_python(self):
        """A 2.7 interpreter in a prefix of its own that has no include/ folder."""
        prefix = os.path.join(self.work, "bare")
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "lib"))
        shutil.copy(os.path.realpath(sys.executable), os.path.join(prefix, "bin", "python2.7"))
        os.symlink(os.path.join(sys.prefix, "lib", "python2.7"),
                   os.path.join(prefix, "lib", "python2.7"))
        return os.path.join(prefix, "bin", "python2.7")

    def test_each_bad_velquist_python_is_named_for_what_it_is(self):
        python3 = script(os.path.join(self.work, "python3"),
                         "#!/bin/sh\necho 3.11.7\n")
        not_python = script(os.path.join(self.work, "not-python"), "#!/bin/sh\nexit 0\n")
        cases = [
            (os.path.join(self.work, "missing"), "no such file"),
            (python3, "is Python 3.11.7, not 2.7"),
            (not_python, "does not run as a Python interpreter"),
            (self.headerless_python(), "has no C headers (Python.h)"),
        ]
        for path, cause in cases:
            status, out, err = self.find(VELQUIST_PYTHON=path)
            self.assertEqual((status, out), (1, ""), path)
            self.assertIn("VELQUIST_PYTHON=%s %s" % (path, cause), err)

    def test_good_velquist_python_is_printed(self):
        status, out, err = self.find(VELQUIST_PYTHON=sys.executable)
        self.assertEqual((status, out, err), (0, sys.executable, ""))

    def test_pyenv_folder_without_pyenv_on_path(self):
        root = os.path.join(self.work, "pyenv")
        prefix = os.path.join(root, "versions", "2.7.18")
        os.makedirs(os.path.join(prefix, "bin"))
        os.symlink(sys.executable, os.path.join(prefix, "bin", "python2.7"))
        status, out, err = self.find(PYENV_ROOT=root)
        self.assertEqual((status, out), (0, os.path.join(prefix, "bin", "python2.7")), err)

        os.remove(os.path.join(prefix, "bin", "python2.7"))
        script(os.path.join(prefix, "bin", "python2.7"), "#!/bin/sh\necho 3.9.1\n")
        status, out, err = self.find(PYENV_ROOT=root)
        self.assertEqual(status, 1)
        self.assertIn("pyenv itself is not on PATH", err)
        self.assertIn("is Python 3.9.1, not 2.7", err)
        self.assertIn("PYENV_VERSION=2.7.18", err)

    def test_debian_layout_headers_and_multiarch_libpython_are_found(self):
        # Debian's python2.7 (from Debian 11's python2.7-dev) answers sysconfig's default
        # scheme (posix_local) with /usr/local/include/python2.7, where there are no
        # headers; they are where the posix_prefix scheme says. Its libpython2.7.so is
        # under LIBDIR/MULTIARCH. This interpreter is made to answer the same way.
        import sysconfig
        real_include = sysconfig.get_path("include", "posix_prefix")
        get = sysconfig.get_config_var
        real_library = [path for path in (
            os.path.join(folder, "libpython2.7.so") for folder in (
                get("LIBDIR"), os.path.join(get("LIBDIR"), get("MULTIARCH") or ""), get("LIBPL")))
            if os.path.isfile(path)][0]
        site = os.path.join(self.work, "site")
        libdir = os.path.join(self.work, "lib")
        os.makedirs(site)
        os.makedirs(os.path.join(libdir, "x86_64-linux-gnu"))
        with open(os.path.join(site, "sitecustomize.py"), "w") as out:
            out.write(
                "import os, sysconfig\n"
                "_path, _var = sysconfig.get_path, sysconfig.get_config_var\n"
                "def get_path(name, scheme=None, vars=None, expand=True):\n"
                "    if scheme is None and name == 'include':\n"
                "        return '%s/local/include/python2.7'\n"
                "    return _path(name, scheme or sysconfig._get_default_scheme(), vars, expand)\n"
                "def get_config_var(name):\n"
                "    return {'LIBDIR': %r, 'MULTIARCH': 'x86_64-linux-gnu',\n"
                "            'LIBPL': None}.get(name, _var(name))\n"
                "sysconfig.get_path, sysconfig.get_config_var = get_path, get_config_var\n"
                % (self.work, libdir))
        env = dict(VELQUIST_PYTHON=sys.executable, PYTHONPATH=site)
        cases = [
            # libpython2.7.so under the multiarch folder, or nowhere
            (True, os.path.join(libdir, "x86_64-linux-gnu")),
            (False, ""),
        ]
        for with_library, library_dir in cases:
            target = os.path.join(libdir, "x86_64-linux-gnu", "libpython2.7.so")
            if with_library:
                os.symlink(real_library, target)
            elif os.path.lexists(target):
                os.remove(target)
            status, out, err = self.find(**env)
            self.assertEqual((status, out, err), (0, sys.executable, ""))
            child_env = {"PATH": self.bin, "HOME": os.path.join(self.work, "home")}
            child_env.update(env)
            child = subprocess.Popen(["bash", FIND_PYTHON, "--paths"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env)
            out, err = child.communicate()
            self.assertEqual((child.returncode, err), (0, ""))
            self.assertEqual(out.split("\n")[:3], [sys.executable, real_include, library_dir])

    def test_nothing_installed(self):
        status, out, err = self.find()
        self.assertEqual(status, 1)
        self.assertIn("pyenv: not installed", err)
        self.assertIn("VELQUIST_PYTHON", err)


class ConfigureTest(unittest.TestCase):
    """CMake names a bad interpreter it was given instead of leaving the module out unsaid."""

    def test_a_bad_velquist_python_stops_the_configure_naming_it(self):
        work = tempfile.mkdtemp(prefix="velquist-configure-")
        self.addCleanup(shutil.rmtree, work, True)
        bad = os.path.join(work, "nonexistent", "python2.7")
        cases = [
            # how it is given: environment, -D options, what the error must name
            ({"VELQUIST_PYTHON": bad}, [], "the environment variable VELQUIST_PYTHON=" + bad),
            ({}, ["-DVELQUIST_PYTHON=" + bad], "-DVELQUIST_PYTHON=" + bad),
        ]
        for number, (settings, options, named) in enumerate(cases):
            env = dict(os.environ, **settings)
            if not settings:
                env.pop("VELQUIST_PYTHON", None)
            child = subprocess.Popen(
                ["cmake", "-S", REPO_ROOT, "-B", os.path.join(work, str(number)),
                 "-DBUILD_TESTING=OFF"] + options,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
            output = child.communicate()[0]
            # CMake wraps its messages.
            words = " ".join(output.split())
            self.assertNotEqual(child.returncode, 0, output)
            self.assertIn("find-python: VELQUIST_PYTHON=%s no such file" % bad, words)
            self.assertIn("Python 2.7 was asked for by %s." % named, words)
            self.assertIn("-DVELQUIST_WITH_PYTHON=OFF", words)
            self.assertNotIn("the module velquist.so and its tests are skipped", words)


if __name__ == "__main__":
    unittest.main()

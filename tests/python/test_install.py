"""Installing with pip and with `cmake --install`, running the job from the install, uninstalling.

Every install is made from a copy of the checkout into throwaway directories; the
installed command (with each engine) and module are then used from fresh processes
that know nothing of the checkout or its build directory. An install "into the
interpreter" goes into a stand-in interpreter: a copy of this one's executable in a
prefix of its own whose library is linked to this one's, so that its sys.prefix and
site-packages are throwaway directories too.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from distutils.spawn import find_executable

from support import REPO_ROOT, copy_checkout, read_tree, write_tree

EXPECTED_OUTPUT = [
    "Scaning files in filter dir: {data}/test",
    "1/1 ref_a",
    "Scaning files in filter dir: {data}/train",
    "1/1 ref_b",
    "total 2 filter files",
    "Processing files in from dir: {data}/source/JPEGImages",
    "1/1 found and rename same file: a -> ref_a",
    "total rename files: 1",
]

MISSING_GTEST = ("GoogleTest not found: install libgtest-dev, or configure with "
                 "-DBUILD_TESTING=OFF for a build without tests")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
MISSING_OPENSSL = "OpenSSL's libcrypto (headers and library) not found: install libssl-dev"


def site_dir(python, base):
    """The directory below base where python's installs put extension modules."""
    return subprocess.check_output([
        python, "-c",
        "import sys; from distutils.sysconfig import get_python_lib; "
        "print(get_python_lib(plat_specific=True, prefix=sys.argv[1]))", base]).strip()


def clean_env(**settings):
    """The environment of a user's shell, nothing in it pointing at the checkout, plus settings."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONUSERBASE", "VELQUIST_BUILD_DIR", "VELQUIST_PYTHON",
                 "MANPATH", "CXX", "CMAKE_GENERATOR"):
        env.pop(name, None)
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(settings)
    return env


def _jobs():
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 2


def run(argv, env=None, cwd=None):
    """Run argv; its exit status and its standard output and standard error together."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=env or clean_env(), cwd=cwd)
    output = child.communicate()[0]
    return child.returncode, output


def check_run(argv, env=None, cwd=None):
    """Run argv to success; its standard output and standard error."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env or clean_env(), cwd=cwd)
    stdout, stderr = child.communicate()
    if child.returncode != 0:
        raise AssertionError("%r failed (%d):\n%s%s" % (argv, child.returncode, stdout, stderr))
    return stdout, stderr


def paths_under(root):
    """Every file, link and directory below root, relative to it; [] when root is missing."""
    found = []
    for directory, subdirs, names in os.walk(root):
        found.extend(os.path.relpath(os.path.join(directory, name), root)
                     for name in subdirs + names)
    return sorted(found)


def make_interpreter(prefix):
    """The path of a Python 2.7 whose sys.prefix is prefix.

    Its library is linked to this interpreter's, and its site-packages holds nothing
    but links to this interpreter's pip and setuptools.
    """
    real = sys.prefix
    library = os.path.join("lib", "python2.7")
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, library, "site-packages"))
    # A copy, not a link: the interpreter finds its prefix from where its file really is.
    python = os.path.join(prefix, "bin", "python2.7")
    shutil.copy2(os.path.realpath(sys.executable), python)
    os.symlink(os.path.join(real, "include"), os.path.join(prefix, "include"))
    for name in os.listdir(os.path.join(real, library)):
        if name != "site-packages":
            os.symlink(os.path.join(real, library, name), os.path.join(prefix, library, name))
    real_site = site_dir(sys.executable, real)
    for name in os.listdir(real_site):
        if name.startswith(("pip", "setuptools", "pkg_resources", "easy_install")):
            os.symlink(os.path.join(real_site, name),
                       os.path.join(prefix, library, "site-packages", name))
    prefixes = check_run([python, "-c", "import sys; print(sys.prefix); print(sys.exec_prefix)"])[0]
    if prefixes.split() != [prefix, prefix]:
        raise AssertionError("the stand-in interpreter's prefixes are %r" % prefixes)
    return python


class InstallTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-install-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.checkout = copy_checkout(os.path.join(self.work, "checkout"))
        if not os.path.exists(os.path.join(self.checkout, "man")):
            shutil.copytree(os.path.join(REPO_ROOT, "man"), os.path.join(self.checkout, "man"))
        self.uninstall = os.path.join(self.checkout, "scripts", "uninstall")
        self.data = os.path.join(self.work, "data")
        write_tree(self.data, {
            "source/JPEGImages/a.jpg": b"alpha",
            "source/Annotations/a.xml": b"<annotation/>",
            "test/ref_a.jpg": b"alpha",
            "train/ref_b.jpg": b"beta",
        })

    def assertInstalled(self, base, python, env, note):
        """Installed below base: the command runs the job with either engine, python imports
        the module from base's site-packages under env, and man finds the manual page."""
        site = site_dir(python, base)
        command = os.path.join(base, "bin", "velquist")
        self.assertTrue(os.access(command, os.X_OK), note)
        args = [os.path.join(self.data, p) for p in ("source", "dest", "test", "train")]
        expected = [line.format(data=self.data) for line in EXPECTED_OUTPUT]
        with open(command, "rb") as program:
            self.assertEqual(program.read(4), b"\x7fELF", "%s: the command is the C++ program" % note)
        # From another directory, so nothing is found relative to the checkout.
        for engine in ([], ["--engine=python"]):
            output, errors = check_run([command] + engine + args, cwd=self.work)
            self.assertEqual((output.splitlines(), errors), (expected, ""), (note, engine))
            self.assertEqual(read_tree(os.path.join(self.data, "dest")), {
                "JPEGImages": None, "Annotations": None,
                "JPEGImages/ref_a.jpg": b"alpha", "Annotations/ref_a.xml": b"<annotation/>"},
                (note, engine))
            shutil.rmtree(os.path.join(self.data, "dest"))
        output, loaded_from = check_run(
            [python, "-c", "import velquist, sys; sys.stderr.write(velquist.__file__)"] + args,
            env=env, cwd=self.work)
        self.assertEqual((output.splitlines(), loaded_from),
                         (expected, os.path.join(site, "velquist.so")), note)
        version = check_run([command, "--version"], cwd=self.work)[0]
        with open(os.path.join(self.checkout, "VERSION")) as source:
            self.assertEqual(version, "velquist %s\n" % source.read().strip(), note)
        self.assertManPageInstalled(base, note)
        self.assertCompletionInstalled(base, note)

    def assertCompletionInstalled(self, base, note):
        installed = os.path.join(base, "share", "bash-completion", "completions", "velquist")
        with open(os.path.join(self.checkout, "completion", "velquist"), "rb") as source:
            with open(installed, "rb") as copy:
                self.assertEqual(copy.read(), source.read(), note)
        if not os.path.isfile(BASH_COMPLETION):
            return
        # bash-completion loads a command's completion from the first of XDG_DATA_DIRS that
        # holds it, the first time the command is completed.
        env = clean_env(HOME=self.work,
                        XDG_DATA_DIRS=os.path.join(base, "share") + os.pathsep + "/usr/share")
        loaded = check_run(["bash", "-c", 'source "$0" && __load_completion velquist && '
                            'complete -p velquist && shopt -s extdebug && declare -F _velquist',
                            BASH_COMPLETION], env=env, cwd=self.work)
        # declare -F under extdebug says "NAME LINE FILE" of where the function was read.
        registered, where = loaded[0].splitlines()
        self.assertEqual((registered, where.split(" ", 2)[2:], loaded[1]),
                         ("complete -F _velquist velquist", [installed], ""), note)

    def assertManPageInstalled(self, base, note):
        page = os.path.join(base, "share", "man", "man1", "velquist.1")
        with open(os.path.join(self.checkout, "man", "velquist.1"), "rb") as source:
            with open(page, "rb") as installed:
                self.assertEqual(installed.read(), source.read(), note)
        # man searches MANPATH alone when it is set, and PREFIX/share/man for PREFIX/bin on PATH.
        for settings in ({"MANPATH": os.path.join(base, "share", "man")},
                         {"PATH": os.path.join(base, "bin") + os.pathsep + os.environ["PATH"]}):
            env = clean_env(MANPAGER="cat", MANWIDTH="200", LC_ALL="C", **settings)
            self.assertEqual(check_run(["man", "-w", "velquist"], env=env, cwd=self.work)[0],
                             page + "\n", (note, settings))
            rendered = " ".join(check_run(["man", "velquist"], env=env, cwd=self.work)[0].split())
            self.assertIn("NAME velquist - copy the images of a dataset that equal reference "
                          "images, under the reference names SYNOPSIS velquist", rendered,
                          (note, settings))

    def test_pip_installs_and_their_uninstalls(self):
        interpreter = os.path.join(self.work, "interpreter")
        python = make_interpreter(interpreter)
        prefix = os.path.join(self.work, "prefix")
        user_base = os.path.join(self.work, "user")
        # Someone else's manual page in the prefix keeps its directories through the uninstall.
        write_tree(prefix, {"share/man/man1/other.1": b".TH OTHER 1\n"})
        cases = [
            # (what, base, interpreter, pip install options, environment of the user,
            #  uninstall options)
            ("pip install into the interpreter", interpreter, python, [],
             clean_env(), ["--pip"]),
            ("pip install --prefix", prefix, sys.executable, ["--prefix", prefix],
             clean_env(PYTHONPATH=site_dir(sys.executable, prefix)), ["--pip", prefix]),
            ("pip install --user", user_base, sys.executable, ["--user"],
             clean_env(PYTHONUSERBASE=user_base), ["--pip"]),
        ]
        for note, base, interpreter_used, options, env, uninstall in cases:
            before = paths_under(base)
            check_run([interpreter_used, "-m", "pip", "install"] + options + [self.checkout],
                      env=env)
            self.assertInstalled(base, interpreter_used, env, note)
            # Given the prefix, the script finds the install without PYTHONPATH.
            uninstall_env = dict(env, VELQUIST_PYTHON=interpreter_used)
            uninstall_env.pop("PYTHONPATH", None)
            check_run(["bash", self.uninstall] + uninstall, env=uninstall_env)
            self.assertEqual(paths_under(base), before, note)
            status, output = run([interpreter_used, "-c", "import velquist"], env=env)
            self.assertEqual((status, output.splitlines()[-1:]),
                             (1, ["ImportError: No module named velquist"]), note)

    def test_cmake_installs_and_their_uninstalls(self):
        interpreter = os.path.join(self.work, "interpreter")
        python = make_interpreter(interpreter)
        prefix = os.path.join(self.work, "prefix")
        build = os.path.join(self.work, "build")
        check_run(["cmake", "-S", self.checkout, "-B", build,
                   "-DVELQUIST_PYTHON=" + python, "-DBUILD_TESTING=OFF"])
        check_run(["cmake", "--build", build, "--target", "velquist", "velquist_command",
                   "-j", str(_jobs())])
        cases = [
            # (what, base, install options, environment of the user, uninstall command)
            ("cmake --install into the interpreter's prefix", interpreter, [], clean_env(),
             ["cmake", "--build", build, "--target", "uninstall"]),
            ("cmake --install --prefix", prefix, ["--prefix", prefix],
             clean_env(PYTHONPATH=site_dir(python, prefix)),
             ["bash", self.uninstall, os.path.join(build, "install_manifest.txt")]),
        ]
        for note, base, options, env, uninstall in cases:
            before = paths_under(base)
            check_run(["cmake", "--install", build] + options)
            self.assertInstalled(base, python, env, note)
            check_run(uninstall)
            self.assertEqual(paths_under(base), before, note)

    def test_a_relative_pip_prefix_is_refused_with_the_absolute_path_to_give(self):
        here = os.path.join(self.work, "here")
        os.makedirs(here)
        for given, meant in (("relpfx", os.path.join(here, "relpfx")),
                             ("./a/../relpfx", os.path.join(here, "relpfx")),
                             ("../there", os.path.join(self.work, "there"))):
            # As from a shell in here, which sets PWD; pip itself works in a copy elsewhere.
            status, output = run([sys.executable, "-m", "pip", "install", "--prefix", given,
                                  self.checkout], env=clean_env(PWD=here), cwd=here)
            self.assertNotEqual(status, 0, output)
            self.assertIn("error: --prefix %s is a relative path, which pip would take inside its "
                          "temporary build folder; give the absolute path instead: --prefix %s\n"
                          % (given, meant), output)
            self.assertNotIn("Successfully installed", output)
            self.assertEqual(paths_under(meant), [], given)
        self.assertEqual(os.listdir(here), [])

    def test_missing_build_tools_are_named_with_their_packages(self):
        prefix = os.path.join(self.work, "prefix")
        cases = [
            # (tools on PATH, CXX, what pip reports)
            ([], None, "building velquist needs cmake, a C++17 compiler (g++) and make, which "
                       "are not on PATH; Debian's packages: apt-get install cmake g++ make"),
            (["g++", "make"], None, "building velquist needs cmake, which is not on PATH; "
                                    "Debian's package: apt-get install cmake"),
            (["cmake", "make"], None, "building velquist needs a C++17 compiler (g++), which is "
                                      "not on PATH; Debian's package: apt-get install g++"),
            (["cmake", "g++"], None, "building velquist needs make, which is not on PATH; "
                                     "Debian's package: apt-get install make"),
            (["cmake", "g++", "make"], "g++-0", "building velquist needs g++-0 (named by CXX), "
                                                "which is not on PATH; Debian's package: "
                                                "apt-get install g++"),
        ]
        for tools, compiler, message in cases:
            tool_dir = tempfile.mkdtemp(dir=self.work)
            for tool in tools:
                os.symlink(find_executable(tool), os.path.join(tool_dir, tool))
            env = clean_env(PATH=tool_dir)
            if compiler:
                env["CXX"] = compiler
            status, output = run([sys.executable, "-m", "pip", "install", "--prefix", prefix,
                                  self.checkout], env=env)
            self.assertNotEqual(status, 0, output)
            self.assertIn("error: " + message + "\n", output, (tools, compiler))
            self.assertEqual(paths_under(prefix), [], (tools, compiler))

    def test_missing_libraries_are_named_with_their_packages(self):
        cases = [
            # (configure options, what CMake reports, or None for a configure that works)
            (["-DBUILD_TESTING=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], MISSING_GTEST),
            (["-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], None),
            (["-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"], MISSING_OPENSSL),
        ]
        for options, message in cases:
            build = tempfile.mkdtemp(dir=self.work)
            status, output = run(["cmake", "-S", self.checkout, "-B", build,
                                  "-DVELQUIST_PYTHON=" + sys.executable] + options)
            # CMake wraps its messages.
            words = " ".join(output.split())
            if message is None:
                self.assertEqual(status, 0, output)
                self.assertNotIn("not found", words, options)
            else:
                self.assertNotEqual(status, 0, output)
                self.assertIn("CMake Error at CMakeLists.txt", words, options)
                self.assertIn(" " + message + " ", words, options)

    def test_pip_passes_on_what_cmake_says_is_missing(self):
        # A cmake that cannot find OpenSSL, as on a machine without libssl-dev.
        tool_dir = os.path.join(self.work, "tools")
        os.makedirs(tool_dir)
        wrapper = os.path.join(tool_dir, "cmake")
        with open(wrapper, "w") as out:
            out.write('#!/bin/sh\nif [ "$1" = -S ]; then\n'
                      '  exec %s "$@" -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON\nfi\n'
                      'exec %s "$@"\n' % (find_executable("cmake"), find_executable("cmake")))
        os.chmod(wrapper, 0o755)
        prefix = os.path.join(self.work, "prefix")
        status, output = run([sys.executable, "-m", "pip", "install", "--prefix", prefix,
                              self.checkout],
                             env=clean_env(PATH=tool_dir + os.pathsep + os.environ["PATH"]))
        self.assertNotEqual(status, 0, output)
        self.assertIn(" " + MISSING_OPENSSL + " ", " ".join(output.split()))
        self.assertIn("error: CMake could not configure velquist; its messages above say why",
                      output)
        self.assertEqual(paths_under(prefix), [])


if __name__ == "__main__":
    unittest.main()

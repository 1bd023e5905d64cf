"""Installing with pip2.7 and with `cmake --install`, then running the job from the install.

Both installs are made from a copy of the checkout into throwaway directories; the
installed command (with each engine) and module are then used from fresh processes
that know nothing of the checkout or its build directory.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import copy_checkout, read_tree, write_tree

# The site-packages directory below an install prefix, as the interpreter names it.
SITE_DIR = subprocess.check_output([
    sys.executable, "-c",
    "from distutils.sysconfig import get_python_lib; "
    "print(get_python_lib(plat_specific=True, prefix=''))"]).strip()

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


def clean_env():
    """The environment of a user's shell: nothing that points at the checkout."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "VELQUIST_BUILD_DIR", "VELQUIST_PYTHON"):
        env.pop(name, None)
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def _jobs():
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 2


def check_run(argv, env=None, cwd=None):
    """Run argv to success; its standard output and standard error."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env or clean_env(), cwd=cwd)
    stdout, stderr = child.communicate()
    if child.returncode != 0:
        raise AssertionError("%r failed (%d):\n%s%s" % (argv, child.returncode, stdout, stderr))
    return stdout, stderr


class InstallTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-install-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.checkout = copy_checkout(os.path.join(self.work, "checkout"))
        self.prefix = os.path.join(self.work, "prefix")
        self.data = os.path.join(self.work, "data")
        write_tree(self.data, {
            "source/JPEGImages/a.jpg": b"alpha",
            "source/Annotations/a.xml": b"<annotation/>",
            "test/ref_a.jpg": b"alpha",
            "train/ref_b.jpg": b"beta",
        })

    def assertInstalledJobRuns(self, note):
        """The installed command runs the job; so does the installed module, imported."""
        site = os.path.join(self.prefix, SITE_DIR)
        command = os.path.join(self.prefix, "bin", "velquist")
        self.assertTrue(os.path.isfile(os.path.join(site, "velquist.so")), note)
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
        env = clean_env()
        env["PYTHONPATH"] = site
        output, loaded_from = check_run(
            [sys.executable, "-c", "import velquist, sys; sys.stderr.write(velquist.__file__)"]
            + args, env=env, cwd=self.work)
        self.assertEqual((output.splitlines(), loaded_from),
                         (expected, os.path.join(site, "velquist.so")), note)
        version = check_run([command, "--version"], cwd=self.work)[0]
        with open(os.path.join(self.checkout, "VERSION")) as source:
            self.assertEqual(version, "velquist %s\n" % source.read().strip(), note)

    def test_pip_install_and_uninstall(self):
        check_run([sys.executable, "-m", "pip", "install", "--prefix", self.prefix, self.checkout])
        self.assertInstalledJobRuns("pip install")
        env = clean_env()
        env["PYTHONPATH"] = os.path.join(self.prefix, SITE_DIR)
        check_run([sys.executable, "-m", "pip", "uninstall", "-y", "velquist"], env=env)
        left = [os.path.join(d, n) for d, _, names in os.walk(self.prefix) for n in names]
        self.assertEqual(left, [])

    def test_cmake_install_into_a_prefix(self):
        build = os.path.join(self.work, "build")
        check_run(["cmake", "-S", self.checkout, "-B", build,
                   "-DVELQUIST_PYTHON=" + sys.executable, "-DBUILD_TESTING=OFF"])
        check_run(["cmake", "--build", build, "--target", "velquist", "velquist_command",
                   "-j", str(_jobs())])
        check_run(["cmake", "--install", build, "--prefix", self.prefix])
        self.assertInstalledJobRuns("cmake --install")
        # Without --prefix the install goes to the interpreter's own prefix.
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            prefixes = [line.strip() for line in cache if line.startswith("CMAKE_INSTALL_PREFIX:")]
        self.assertEqual(prefixes, ["CMAKE_INSTALL_PREFIX:PATH=" + sys.exec_prefix])


if __name__ == "__main__":
    unittest.main()

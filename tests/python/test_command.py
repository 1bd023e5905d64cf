"""The `velquist` command of the checkout (bin/velquist).

It must run the job exactly as `python2.7 -c 'import velquist' ARGS` does, refuse
bad command lines before running anything, and rebuild the module when its
sources are newer than the built file.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import (BUILD_DIR, REPO_ROOT, TreeTestCase, copy_checkout, interpreter_command,
                     interpreter_env, read_tree, write_tree)

COMMAND = os.path.join(REPO_ROOT, "bin", "velquist")

with open(os.path.join(REPO_ROOT, "VERSION")) as _version:
    VERSION = _version.read().strip()


_WORK = tempfile.mkdtemp(prefix="velquist-command-")
# The interpreter the command is told to use; with a sanitizer build, a wrapper that
# preloads the runtimes into it.
PYTHON = interpreter_command(_WORK)


def tearDownModule():
    shutil.rmtree(_WORK, True)


def command_env(build_dir=BUILD_DIR, python=PYTHON):
    env = dict(os.environ)
    env["VELQUIST_PYTHON"] = python
    if build_dir is None:
        env.pop("VELQUIST_BUILD_DIR", None)
    else:
        env["VELQUIST_BUILD_DIR"] = os.path.abspath(build_dir)
    env.pop("PYTHONPATH", None)
    return env


def run(argv, env, cwd=None):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             cwd=cwd)
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def run_command(args, command=COMMAND, env=None, cwd=None):
    return run(["bash", command] + list(args), env or command_env(), cwd)


def run_import(args, cwd=None):
    env = interpreter_env(command_env())
    env["PYTHONPATH"] = os.path.abspath(BUILD_DIR)
    return run([sys.executable, "-c", "import velquist"] + list(args), env, cwd)


def fixture_files():
    """Two matches (one by a .png entry) and an unmatched entry, all with annotations."""
    return {
        "JPEGImages/a.jpg": b"alpha",
        "JPEGImages/b.png": b"beta",
        "JPEGImages/c.jpg": b"unmatched",
        "Annotations/a.xml": b"<annotation>a</annotation>",
        "Annotations/b.xml": b"<annotation>b</annotation>",
    }


class UsageTest(TreeTestCase):

    def test_command_lines_that_do_not_run_the_job(self):
        source, dest, test, train = self.dataset(
            source=fixture_files(), test={"ref.jpg": b"alpha"})
        usage_head = b"usage: velquist SOURCE DEST TEST TRAIN\n"
        # args, exit status, stdout (None: empty), stderr starts with (None: empty)
        cases = [
            ([], 2, None, usage_head),
            ([source], 2, None, usage_head),
            ([source, dest, test], 2, None, usage_head),
            (["--", source, dest, test], 2, None, usage_head),
            (["-h"], 0, usage_head, None),
            (["--help", source, dest, test, train], 0, usage_head, None),
            (["--version"], 0, b"velquist " + VERSION.encode() + b"\n", None),
            (["-x", source, dest, test, train], 2, None, b"velquist: unknown option -x\n" + usage_head),
        ]
        for args, status, stdout, stderr in cases:
            code, out, err = run_command(args)
            self.assertEqual(code, status, "%r: %r %r" % (args, out, err))
            if stdout is None:
                self.assertEqual(out, b"", args)
            else:
                self.assertTrue(out.startswith(stdout), "%r: %r" % (args, out))
            if stderr is None:
                self.assertEqual(err, b"", args)
            else:
                self.assertTrue(err.startswith(stderr), "%r: %r" % (args, err))
            self.assertFalse(os.path.exists(dest), "%r ran the job" % (args,))

    def test_usage_names_the_arguments_and_the_layout(self):
        code, out, err = run_command(["--help"])
        self.assertEqual((code, err), (0, b""))
        for needed in (b"SOURCE/JPEGImages", b"SOURCE/Annotations", b"DEST/JPEGImages",
                       b"DEST/Annotations", b"TEST", b"TRAIN"):
            self.assertIn(needed, out)
        code, short_out, short_err = run_command([])
        self.assertEqual((code, short_out, short_err), (2, b"", out))


class SameAsImportTest(TreeTestCase):

    def run_both(self, case, files):
        """Run the import and the command on equal trees; both see the same relative paths."""
        runs = []
        for way, runner in (("import", run_import), ("command", run_command)):
            root = self.path(case, way)
            write_tree(root, dict({"source/JPEGImages": None}, **{
                "source/" + name: data for name, data in files.items()}))
            write_tree(root, {"test/ref_a.jpg": b"alpha", "train/ref_b.jpg": b"beta"})
            args = ["source", "dest", "test", "train", "ignored-fifth"]
            code, out, err = runner(args, cwd=root)
            runs.append((code, out, err, read_tree(os.path.join(root, "dest"))))
        return runs

    def test_success_and_failure_match_the_import(self):
        broken = fixture_files()
        del broken["Annotations/b.xml"]
        for name, files, status in (("success", fixture_files(), 0),
                                    ("missing annotation", broken, 1)):
            by_import, by_command = self.run_both(name, files)
            self.assertEqual(by_import[0], status, "%s: %r" % (name, by_import[2]))
            self.assertEqual(by_command, by_import, name)
            self.assertIn(b"total 2 filter files\n", by_command[1], name)
        stderr = by_command[2]
        self.assertTrue(stderr.startswith(b"Traceback (most recent call last):\n"), stderr)
        self.assertTrue(stderr.endswith(
            b"IOError: [Errno 2] No such file or directory: 'source/Annotations/b.xml'\n"), stderr)


class RebuildTest(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-rebuild-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.checkout = copy_checkout(os.path.join(self.work, "checkout"))
        self.command = os.path.join(self.checkout, "bin", "velquist")
        self.data = os.path.join(self.work, "data")
        for sub in ("source/JPEGImages", "test", "train"):
            os.makedirs(os.path.join(self.data, sub))

    def job(self):
        args = [os.path.join(self.data, p) for p in ("source", "dest", "test", "train")]
        # The copy builds a module of its own, without sanitizers.
        env = command_env(build_dir=None, python=sys.executable)
        code, out, err = run_command(args, command=self.command, env=env)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith(b"total rename files: 0\n"), out)
        return err

    def test_builds_when_missing_and_again_when_a_source_is_newer(self):
        build = os.path.join(self.checkout, "build")
        module = os.path.join(build, "velquist.so")
        note = "velquist: building the module in %s (%s)\n"
        self.assertEqual(self.job(), note % (build, "it is not built yet"))
        self.assertTrue(os.path.isfile(module))
        self.assertEqual(self.job(), b"")
        # A source written after the module was built: the module is made to look older.
        older = time.time() - 3600
        os.utime(module, (older, older))
        self.assertEqual(self.job(), note % (build, "its sources changed"))
        self.assertGreater(os.path.getmtime(module), older + 60)
        self.assertEqual(self.job(), b"")


if __name__ == "__main__":
    unittest.main()

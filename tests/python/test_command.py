"""The `velquist` command: the C++ program built beside the module, and bin/velquist.

The program refuses bad command lines before running anything; its native engine
prints and copies what the module does; --engine=python runs the module exactly
as `python2.7 -c 'import velquist' ARGS` does, unshadowed by the working directory;
it runs wherever it is linked or copied to. bin/velquist, the checkout's launcher,
builds the program (and the module, when asked for) when missing or out of date.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import (BUILD_DIR, REPO_ROOT, TreeTestCase, copy_checkout, interpreter_command,
                     interpreter_env, read_tree, write_tree)

PROGRAM = os.path.join(os.path.abspath(BUILD_DIR), "velquist")
LAUNCHER = os.path.join(REPO_ROOT, "bin", "velquist")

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
    for name, value in (("VELQUIST_PYTHON", python), ("VELQUIST_BUILD_DIR", build_dir)):
        if value is None:
            env.pop(name, None)
        else:
            env[name] = os.path.abspath(value) if os.sep in value else value
    env.pop("PYTHONPATH", None)
    return env


def run(argv, env, cwd=None):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             cwd=cwd)
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def run_program(args, program=PROGRAM, env=None, cwd=None):
    return run([program] + list(args), env or command_env(), cwd)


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


def lay_out(root, files):
    """The fixture's dataset under root, for the relative arguments JOB."""
    write_tree(root, dict({"source/JPEGImages": None}, **{
        "source/" + name: data for name, data in files.items()}))
    write_tree(root, {"test/ref_a.jpg": b"alpha", "train/ref_b.jpg": b"beta"})


JOB = ["source", "dest", "test", "train"]


def last_line(text):
    return text.splitlines(True)[-1] if text else text


class UsageTest(TreeTestCase):

    def test_command_lines_that_do_not_run_the_job(self):
        source, dest, test, train = self.dataset(
            source=fixture_files(), test={"ref.jpg": b"alpha"})
        job = [source, dest, test, train]
        code, usage, err = run_program(["--help"])
        self.assertEqual((code, err), (0, b""))
        self.assertTrue(usage.startswith(b"usage: velquist [OPTION]... SOURCE DEST TEST TRAIN\n"),
                        usage)
        # args, exit status, stdout, the one line naming the fault on stderr (None: stderr
        # empty); the usage is not repeated after it, so that the line stays in sight.
        cases = [
            ([], 2, b"", b"velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 0"),
            (job[:3], 2, b"", b"velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 3"),
            (job + ["fifth"], 2, b"",
             b"velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 5"),
            (["--"] + job[:3], 2, b"",
             b"velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 3"),
            (["-x"] + job, 2, b"", b"velquist: invalid option -- 'x'"),
            (job + ["--bogus"], 2, b"", b"velquist: unrecognized option '--bogus'"),
            (["-j0"] + job, 2, b"",
             b"velquist: invalid argument '0' for '--jobs': expected a whole number of at least 1"),
            (["--engine", "perl"] + job, 2, b"",
             b"velquist: invalid argument 'perl' for '--engine': expected native or python"),
            (["-n", "--engine=python"] + job, 2, b"",
             b"velquist: --dry-run works with the native engine only, not with --engine=python"),
            (["--progress", "--engine=python"] + job, 2, b"",
             b"velquist: --progress works with the native engine only, not with --engine=python"),
            (job + ["--json", "--engine", "python"], 2, b"",
             b"velquist: --json works with the native engine only, not with --engine=python"),
            (job + ["--gallery=g.html", "--engine=python"], 2, b"",
             b"velquist: --gallery works with the native engine only, not with --engine=python"),
            (["--engine=python", "-j", "4"] + job, 2, b"",
             b"velquist: --jobs works with the native engine only, not with --engine=python"),
            (["-h"], 0, usage, None),
            (["-x", "--help"] + job, 0, usage, None),
            (job + ["--version"], 0, b"velquist " + VERSION.encode() + b"\n", None),
        ]
        for args, status, stdout, error in cases:
            code, out, err = run_program(args)
            self.assertEqual((code, out), (status, stdout), "%r: %r" % (args, err))
            self.assertEqual(
                err, b"" if error is None else
                error + b"\nTry 'velquist --help' for more information.\n", args)
            self.assertFalse(os.path.exists(dest), "%r ran the job" % (args,))

    def test_usage_names_the_arguments_the_layout_and_the_options(self):
        code, out, err = run_program(["--help"])
        self.assertEqual((code, err), (0, b""))
        for needed in (b"SOURCE/JPEGImages", b"SOURCE/Annotations", b"DEST/JPEGImages",
                       b"DEST/Annotations", b"TEST", b"TRAIN", b"--jobs", b"--engine",
                       b"--dry-run", b"--progress", b"--no-progress", b"--json", b"--gallery",
                       b"--version", b"--rewrite-identical"):
            self.assertIn(needed, out)


class SameAsImportTest(TreeTestCase):

    def run_all(self, case, files, cwd_files=None):
        """The import, the python engine and the native engine on equal trees, by the same
        relative paths; each run's (exit status, stdout, stderr, destination tree)."""
        runs = {}
        ways = (("import", run_import),
                ("python engine", lambda args, cwd: run_program(["--engine=python"] + args,
                                                                cwd=cwd)),
                ("native engine", lambda args, cwd: run_program(["-j", "3"] + args, cwd=cwd)))
        for way, runner in ways:
            root = self.path(case, way)
            lay_out(root, files)
            write_tree(root, cwd_files or {})
            code, out, err = runner(JOB, cwd=root)
            runs[way] = (code, out, err, read_tree(os.path.join(root, "dest")))
        return runs

    def test_success_and_failure_match_the_import(self):
        broken = fixture_files()
        del broken["Annotations/b.xml"]
        missing = b"IOError: [Errno 2] No such file or directory: 'source/Annotations/b.xml'\n"
        for name, files, status, error in (("success", fixture_files(), 0, b""),
                                           ("missing annotation", broken, 1, missing)):
            runs = self.run_all(name, files)
            by_import = runs["import"]
            self.assertEqual(by_import[0], status, "%s: %r" % (name, by_import[2]))
            self.assertEqual(last_line(by_import[2]), error, name)
            self.assertIn(b"total 2 filter files\n", by_import[1], name)
            self.assertEqual(runs["python engine"], by_import, name)
            # The native engine prints the traceback's last line alone.
            code, out, err, tree = runs["native engine"]
            self.assertEqual((code, out, err, tree),
                             (by_import[0], by_import[1], error, by_import[3]), name)
        self.assertTrue(runs["import"][2].startswith(
            b"Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"))

    def test_the_working_directory_shadows_nothing(self):
        # Each of these would run instead of the real one if the working directory were
        # searched first, as it is for a plain `python2.7 -c 'import velquist'`.
        shadows = {name: ("open('shadowed-by-%s', 'w').close()\nraise SystemExit(3)\n" % name)
                   .encode() for name in ("velquist", "md5", "shutil")}
        cwd_files = {name + ".py": text for name, text in shadows.items()}
        runs = self.run_all("shadows", fixture_files(), cwd_files)
        clean = self.run_all("clean", fixture_files())
        self.assertEqual(runs["import"][0], 3, "the shadowing files are not picked up")
        for way in ("python engine", "native engine"):
            self.assertEqual(runs[way][0], 0, "%s: %r" % (way, runs[way][2]))
            self.assertEqual(runs[way], clean[way], way)
            left = os.listdir(self.path("shadows", way))
            self.assertFalse([n for n in left if n.startswith("shadowed-by-")], (way, left))

    def test_the_callers_python_path_stays_behind_the_modules_folder(self):
        # On the caller's path: a sitecustomize that notes it ran, and a velquist that
        # would run instead of the real one if it came first.
        caller = self.path("caller-path")
        marker = self.path("sitecustomize-ran")
        write_tree(caller, {
            "sitecustomize.py": ("open(%r, 'w').close()\n" % marker).encode(),
            "velquist.py": b"raise SystemExit(3)\n"})
        clean = self.run_all("clean", fixture_files())["python engine"]
        self.assertFalse(os.path.exists(marker))
        env = command_env()
        env["PYTHONPATH"] = caller
        root = self.path("with-path")
        lay_out(root, fixture_files())
        code, out, err = run_program(["--engine=python"] + JOB, env=env, cwd=root)
        self.assertEqual((code, out, err, read_tree(os.path.join(root, "dest"))), clean)
        self.assertTrue(os.path.exists(marker), "the caller's PYTHONPATH was dropped")


class SharedBlocksTest(TreeTestCase):
    """On a file system that shares blocks between files (btrfs, XFS), the native
    engine's copies share theirs with the source by copy_file_range: every extent of
    every copy is shared, after a first run and after a run again into its DEST. A
    small loop-mounted image of each is tried in turn."""

    # btrfs takes 114 MiB at the least, xfsprogs 300 MiB; the images are sparse.
    FILE_SYSTEMS = [("btrfs", ["mkfs.btrfs", "-q", "-f"], 128 << 20),
                    ("xfs", ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"], 320 << 20)]

    def mounted(self, name, mkfs, size):
        """A fresh file system of that kind mounted under the test's root, or the reason
        why none could be made."""
        if os.geteuid() != 0:
            return None, "needs root, to mount a loop device"
        image, mount_point = self.path(name + ".img"), self.path(name)
        os.mkdir(mount_point)
        with open(image, "wb") as out:
            out.truncate(size)
        quiet = open(os.devnull, "wb")
        try:
            subprocess.check_call(mkfs + [image], stdout=quiet, stderr=quiet)
            subprocess.check_call(["mount", "-o", "loop", image, mount_point], stdout=quiet,
                                  stderr=quiet)
        except (OSError, subprocess.CalledProcessError) as error:
            return None, "%s: %s" % (mkfs[0], error)
        self.addCleanup(subprocess.call, ["umount", mount_point])
        return mount_point, None

    def shared_extents(self, path):
        """(extents, of them shared) of the file, as filefrag -v lists them."""
        listing = subprocess.check_output(["filefrag", "-v", path]).decode()
        rows = [line for line in listing.splitlines() if re.match(r"\s*\d+:", line)]
        return len(rows), len([row for row in rows if "shared" in row])

    def test_copies_share_their_blocks_with_the_source(self):
        reasons, tried = [], 0
        for name, mkfs, size in self.FILE_SYSTEMS:
            root, reason = self.mounted(name, mkfs, size)
            if root is None:
                reasons.append(reason)
                continue
            tried += 1
            files = {"test": None, "train": None}
            for key in "abc":
                image = os.urandom(192 * 1024) + key
                files["source/JPEGImages/%s.jpg" % key] = image
                files["train/r%s.jpg" % key] = image
                files["source/Annotations/%s.xml" % key] = b"<%s/>" % key * 20000
            write_tree(root, files)
            subprocess.check_call(["sync", "-f", root])
            args = [os.path.join(root, name) for name in ("source", "dest", "test", "train")]
            for run in ("first run", "run again"):
                code, out, err = run_program(["--engine=native"] + args)
                self.assertEqual(code, 0, err)
                subprocess.check_call(["sync", "-f", root])
                for directory in ("JPEGImages", "Annotations"):
                    copies = sorted(os.listdir(os.path.join(root, "dest", directory)))
                    self.assertEqual(len(copies), 3, (name, run, copies))
                    for copy in copies:
                        extents, shared = self.shared_extents(
                            os.path.join(root, "dest", directory, copy))
                        self.assertTrue(0 < extents == shared, "%s, %s: %s has %d of %d "
                                        "extents shared" % (name, run, copy, shared, extents))
        if not tried:
            self.skipTest("neither btrfs nor XFS could be made here: " + "; ".join(reasons))


class LocationTest(TreeTestCase):
    """The program found by a link on PATH, or copied away from its build directory."""

    def setUp(self):
        TreeTestCase.setUp(self)
        lay_out(self.path("data"), fixture_files())
        code, self.expected_output, err = run_program(JOB, cwd=self.path("data"))
        self.assertEqual((code, err), (0, b""))
        self.expected_tree = read_tree(self.path("data", "dest"))
        shutil.rmtree(self.path("data", "dest"))

    def job_from(self, argv, env, engine=()):
        code, out, err = run(argv + list(engine) + JOB, env, cwd=self.path("data"))
        tree = read_tree(self.path("data", "dest"))
        if os.path.isdir(self.path("data", "dest")):
            shutil.rmtree(self.path("data", "dest"))
        return code, out, err, tree

    def test_linked_onto_path_and_copied_elsewhere(self):
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        os.symlink(PROGRAM, os.path.join(bin_dir, "velquist"))
        copy_dir = self.path("elsewhere")
        os.makedirs(copy_dir)
        shutil.copy2(PROGRAM, copy_dir)
        # Nothing points at the build: the program finds the module beside itself.
        env = command_env(build_dir=None)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        expected = (0, self.expected_output, b"", self.expected_tree)
        for name, argv in (("linked", ["velquist"]), ("copied", [os.path.join(copy_dir, "velquist")])):
            self.assertEqual(self.job_from(argv, env), expected, name)
        self.assertEqual(self.job_from(["velquist"], env, ["--engine=python"]), expected,
                         "linked, python engine")

    def test_python_engine_says_what_it_could_not_find(self):
        copy_dir = self.path("elsewhere")
        os.makedirs(copy_dir)
        shutil.copy2(PROGRAM, copy_dir)
        copied = os.path.join(copy_dir, "velquist")
        # Commands that work as given, also under pyenv, where pip2.7 may not answer and a
        # build configured before Python 2.7 was found needs configuring again.
        build = b"\n    cmake -S . -B build && cmake --build build -j --target velquist\n"
        pip = b'\n    "$(scripts/find-python)" -m pip install --user .\n'
        cases = [
            # env, what the first line says, a text the rest must hold, the commands given
            (command_env(build_dir=None), b"needs the module velquist.so",
             copy_dir.encode(), (build, pip)),
            (command_env(build_dir=self.path("empty")), b"needs the module velquist.so",
             b"VELQUIST_BUILD_DIR=" + self.path("empty").encode(), (build, pip)),
            (command_env(python=self.path("no-such-python")), b"needs a Python 2.7 interpreter",
             b"VELQUIST_PYTHON=" + self.path("no-such-python").encode(), (build,)),
        ]
        for env, first, detail, commands in cases:
            code, out, err, tree = self.job_from([copied], env, ["--engine=python"])
            self.assertEqual((code, out, tree), (1, b"", {}), err)
            self.assertIn(first, err.splitlines()[0])
            self.assertIn(detail, err)
            for command in commands:
                self.assertIn(command, err)
            self.assertNotIn(b"pip2.7", err)


class LauncherTest(unittest.TestCase):
    """bin/velquist in a copy of the checkout, which builds into its own build/."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-launcher-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.checkout = copy_checkout(os.path.join(self.work, "checkout"))
        self.launcher = os.path.join(self.checkout, "bin", "velquist")
        self.build = os.path.join(self.checkout, "build")
        self.data = os.path.join(self.work, "data")
        for sub in ("source/JPEGImages", "test", "train"):
            os.makedirs(os.path.join(self.data, sub))
        self.args = [os.path.join(self.data, p) for p in ("source", "dest", "test", "train")]
        # The copy builds a command and a module of its own, without sanitizers.
        self.env = command_env(build_dir=None, python=sys.executable)

    def start(self, engine=(), dest="dest"):
        # Runs started together each get a destination of their own: two jobs making
        # one destination at once race in makedirs, as they would in the module.
        args = list(self.args)
        args[1] = os.path.join(self.data, dest)
        return subprocess.Popen(["bash", self.launcher] + list(engine) + args,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)

    def finish(self, child):
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        self.assertTrue(out.endswith(b"total rename files: 0\n"), out)
        return err

    def job(self, engine=()):
        return self.finish(self.start(engine))

    def test_mends_a_failed_build_and_adds_the_module_once_python_is_found(self):
        # The same build/ through a machine's life: no C++ compiler yet, then no Python
        # 2.7, then Python 2.7. Each run must build what can be built by then.
        searched = [d for d in os.environ["PATH"].split(os.pathsep) if d and os.path.isdir(d)
                    and not any(os.path.exists(os.path.join(d, name))
                                for name in ("python2.7", "pyenv"))]
        no_compiler = os.path.join(self.work, "no-compiler")
        os.makedirs(no_compiler)
        compiler = re.compile(r"^(g\+\+|c\+\+|cc|gcc|clang|x86_64-linux-gnu-(g|c))")
        for directory in reversed(searched):
            for name in os.listdir(directory):
                if not compiler.match(name):
                    link = os.path.join(no_compiler, name)
                    if os.path.lexists(link):
                        os.remove(link)
                    os.symlink(os.path.join(directory, name), link)
        without_python = command_env(build_dir=None, python=None)
        without_python.update(PATH=os.pathsep.join(searched),
                              PYENV_ROOT=os.path.join(self.work, "no-pyenv"))
        without_compiler = dict(without_python, PATH=no_compiler)
        note = "velquist: building %s in %s (%s)\n"

        def launch(env, engine=()):
            child = subprocess.Popen(["bash", self.launcher] + list(engine) + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            out, err = child.communicate()
            return child.returncode, out.endswith(b"total rename files: 0\n"), err

        code, done, err = launch(without_compiler)
        self.assertEqual((code, done), (1, False), err)
        self.assertTrue(err.endswith("velquist: the build failed; its log is in %s\n" %
                                     os.path.join(self.build, "velquist-build.log")), err)
        # The cause gone, the half-made configuration is made again.
        self.assertEqual(launch(without_python),
                         (0, True, note % ("the command", self.build, "it is not built yet")))
        # Still no interpreter: nothing to build, and the command says what is missing.
        code, done, err = launch(without_python, ["--engine=python"])
        self.assertEqual((code, done), (1, False), err)
        self.assertIn(b"needs a Python 2.7 interpreter", err.splitlines()[0])
        self.assertNotIn(b"building", err)
        # An interpreter now: the build is configured again, with the module.
        with_python = dict(without_python, VELQUIST_PYTHON=sys.executable)
        self.assertEqual(launch(with_python, ["--engine=python"]),
                         (0, True, note % ("the command and the module", self.build,
                                           "Python 2.7 is found now")))
        self.assertEqual(launch(with_python, ["--engine=python"]), (0, True, b""))
        self.assertEqual(launch(with_python), (0, True, b""))

    def test_builds_once_when_missing_and_again_when_a_source_is_newer(self):
        command = os.path.join(self.build, "velquist")
        note = "velquist: building %s in %s (%s)\n"
        # First runs started together: one builds, the others wait for it and use it.
        notes = [self.finish(child) for child in
                 [self.start(dest="dest%d" % number) for number in range(3)]]
        self.assertEqual(sorted(notes), [b"", b"", note % ("the command", self.build,
                                                          "it is not built yet")])
        self.assertTrue(os.path.isfile(command))
        self.assertFalse(os.path.exists(os.path.join(self.build, "velquist.so")))
        self.assertEqual(self.job(), b"")
        self.assertEqual(self.job(["--engine=python"]),
                         note % ("the command and the module", self.build, "it is not built yet"))
        self.assertEqual(self.job(["--engine", "python"]), b"")
        # A source written after the command was built: the command is made to look older.
        older = time.time() - 3600
        os.utime(command, (older, older))
        self.assertEqual(self.job(), note % ("the command", self.build, "its sources changed"))
        self.assertGreater(os.path.getmtime(command), older + 60)
        self.assertEqual(self.job(), b"")


if __name__ == "__main__":
    unittest.main()

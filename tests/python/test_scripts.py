"""The helper scripts answer like GNU tools, and the benchmarks' trial tables.

The scripts print their usage for -h and --help and do nothing else: no build, no test,
no interpreter search; a bad command line gets one line naming the fault and a pointer
to --help, with status 2. A --quick benchmark is a trial: its table says so and gives no
verdict. The test command installs the packages it lacks as root, or names them all in
one line and builds nothing; a run's skips are named with their reasons, and under
CI=true fail it unless expected.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from StringIO import StringIO

from support import REPO_ROOT

sys.path.insert(0, os.path.join(REPO_ROOT, "bench"))
import bench  # noqa: E402  (found through the path set just above)
import native  # noqa: E402

SCRIPTS = ["scripts/test", "scripts/find-python", "scripts/uninstall", "scripts/packages",
           "scripts/skips", "scripts/fresh-check", "bench/run"]

# The tools a script would start if it went on to do its work.
WATCHED = ["cmake", "ctest", "make", "pip", "pip2.7", "python2.7", "pyenv", "clang-tidy",
           "apt-get", "debootstrap", "chroot", "mount"]


class ScriptsTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-scripts-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.calls = os.path.join(self.work, "calls")
        stubs = os.path.join(self.work, "stubs")
        os.makedirs(stubs)
        for tool in WATCHED:
            with open(os.path.join(stubs, tool), "w") as stub:
                stub.write("#!/bin/sh\necho %s \"$@\" >>'%s'\nexit 1\n" % (tool, self.calls))
            os.chmod(os.path.join(stubs, tool), 0o755)
        self.env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"],
                        VELQUIST_PYTHON=os.path.join(stubs, "python2.7"),
                        PYENV_ROOT=os.path.join(self.work, "no-pyenv"))

    def run_script(self, script, args):
        child = subprocess.Popen(["bash", os.path.join(REPO_ROOT, script)] + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.env, cwd=self.work)
        out, err = child.communicate()
        calls = open(self.calls).read() if os.path.exists(self.calls) else ""
        return child.returncode, out, err, calls

    def test_help_prints_the_usage_and_does_nothing_else(self):
        for script in SCRIPTS:
            for flag in ("-h", "--help"):
                code, out, err, calls = self.run_script(script, [flag])
                label = "%s %s" % (script, flag)
                self.assertEqual((code, err, calls), (0, "", ""), label)
                self.assertTrue(out.startswith("usage: %s" % script), "%s: %r" % (label, out))
                self.assertIn("-h, --help", out, label)
        # Where the script passes options on, --help among them still only answers.
        code, out, err, calls = self.run_script("bench/run", ["--module", "--quick", "--help"])
        self.assertEqual((code, err, calls), (0, "", ""))
        self.assertTrue(out.startswith("usage: bench/run"), out)

    def test_a_bad_command_line_names_the_fault_in_one_line(self):
        cases = [
            ("scripts/test", ["--quik"], "scripts/test: unexpected argument(s): --quik"),
            ("scripts/test", ["--quick", "--help"],
             "scripts/test: unexpected argument(s): --quick --help"),
            ("scripts/find-python", ["--verbose"],
             "find-python: unexpected argument(s): --verbose"),
            ("scripts/uninstall", [], "uninstall: expected MANIFEST or --pip [PREFIX]"),
            ("scripts/uninstall", ["--pip", "a", "b"],
             "uninstall: --pip takes at most one PREFIX, got 2"),
            ("scripts/uninstall", ["-x"], "uninstall: unrecognized option '-x'"),
            ("scripts/uninstall", ["one", "two"], "uninstall: expected one MANIFEST, got 2"),
            ("scripts/packages", ["list"], "packages: unexpected argument(s): list"),
            ("scripts/packages", ["list", "docs"],
             "packages: unknown use 'docs' (try, debian, control or test)"),
            ("scripts/skips", ["collect", "build"], "skips: unexpected argument(s): collect build"),
            ("scripts/fresh-check", ["--keep"], "fresh-check: unexpected argument(s): --keep"),
        ]
        for script, args, line in cases:
            code, out, err, calls = self.run_script(script, args)
            self.assertEqual(
                (code, out, err, calls),
                (2, "", "%s\nTry '%s --help' for more information.\n" % (line, script), ""),
                "%s %r" % (script, args))


class MissingPackagesTest(unittest.TestCase):
    """scripts/test before it builds: what it lacks is installed as root, or named."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-packages-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # A copy of the scripts with a list of its own: two packages that are not here,
        # one that is.
        scripts = os.path.join(self.work, "tree", "scripts")
        shutil.copytree(os.path.join(REPO_ROOT, "scripts"), scripts)
        with open(os.path.join(scripts, "packages.txt"), "w") as out:
            out.write("# package uses probe\n"
                      "velquist-absent-tool  try,test  cmd:velquist-absent-tool\n"
                      "bash                  test      cmd:bash\n"
                      "velquist-absent-lib   test      file:%s/no-such-header.h\n" % self.work)
        self.test = os.path.join(scripts, "test")
        self.calls = os.path.join(self.work, "calls")
        self.stubs = os.path.join(self.work, "stubs")
        os.makedirs(self.stubs)

    def stub(self, tool, body):
        with open(os.path.join(self.stubs, tool), "w") as out:
            out.write("#!/bin/sh\necho %s \"$@\" >>'%s'\n%s\n" % (tool, self.calls, body))
        os.chmod(os.path.join(self.stubs, tool), 0o755)

    def run_test(self, uid):
        self.stub("id", "echo %d" % uid)
        for tool in ("apt-get", "cmake", "ctest"):
            self.stub(tool, "exit 0")
        child = subprocess.Popen(["bash", self.test], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=self.work,
                                 env=dict(os.environ, PATH=self.stubs + os.pathsep +
                                          os.environ["PATH"]))
        out, err = child.communicate()
        calls = open(self.calls).read() if os.path.exists(self.calls) else ""
        return child.returncode, out, err, calls

    def test_another_user_is_told_every_missing_package_in_one_line(self):
        code, out, err, calls = self.run_test(1000)
        self.assertEqual((code, out, err), (1, "", (
            "scripts/test: missing packages; install them with: "
            "apt-get install velquist-absent-tool velquist-absent-lib\n")))
        self.assertEqual(calls, "id -u\n")

    def test_root_installs_them_and_stops_when_they_are_still_missing(self):
        # The apt-get stub installs nothing, so the packages are still missing after it.
        code, out, err, calls = self.run_test(0)
        self.assertEqual(code, 1, err)
        self.assertEqual(calls.splitlines(), [
            "id -u", "apt-get update -qq",
            "apt-get install -y -qq velquist-absent-tool velquist-absent-lib"])
        self.assertIn("scripts/test: installing velquist-absent-tool velquist-absent-lib\n", err)
        self.assertTrue(err.endswith("scripts/test: still missing after apt-get install: "
                                     "velquist-absent-tool velquist-absent-lib\n"), err)


# A CTest project with each kind of skip the suite has, beside a test that runs.
SKIPPING_PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME runs COMMAND sh -c "echo fine")
add_test(NAME status77 COMMAND sh -c "echo 'skipped: tmux is not installed'; exit 77")
set_tests_properties(status77 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest COMMAND sh -c "printf '%s\n' '[ RUN      ] A.b' 'a.cpp:9: Skipped' 'no tmpfs mount here' '[  SKIPPED ] A.b (0 ms)'")
set_tests_properties(gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\[  SKIPPED \]")
add_test(NAME unittest COMMAND sh -c "printf '%s\n' 'test_a (test_x.T) ... ok' \"test_b (test_x.T) ... skipped 'needs root, to mount'\" 'OK (skipped=1)'")
add_test(NAME off COMMAND true)
set_tests_properties(off PROPERTIES DISABLED TRUE)
"""


class SkipSummaryTest(unittest.TestCase):
    """scripts/skips names each skip of a real CTest run once, with its reason."""

    SKIPS = os.path.join(REPO_ROOT, "scripts", "skips")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velquist-skips-")
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(self.work, "CMakeLists.txt"), "w") as out:
            out.write(SKIPPING_PROJECT)
        self.lines = os.path.join(self.work, "skips.tsv")
        with open(self.lines, "w") as out:
            for build in ("b1", "b2"):
                subprocess.check_call(["cmake", "-S", self.work, "-B", self.path(build)],
                                      stdout=open(os.devnull, "w"))
                child = subprocess.Popen(["ctest", "--test-dir", self.path(build),
                                          "--test-output-size-passed", "100000"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                with open(self.path(build, "ctest.txt"), "w") as ctest_out:
                    ctest_out.write(child.communicate()[0])
                out.write(subprocess.check_output(
                    ["bash", self.SKIPS, "collect", self.path(build),
                     self.path(build, "ctest.txt")]))

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def report(self, **env):
        child_env = dict(os.environ)
        for name in ("CI", "VELQUIST_EXPECTED_SKIPS"):
            child_env.pop(name, None)
        child_env.update(env)
        child = subprocess.Popen(["bash", self.SKIPS, "report", self.lines],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env)
        out, err = child.communicate()
        self.assertEqual(err, "")
        return child.returncode, out.splitlines()

    def test_each_skip_is_named_once_with_its_reason_and_builds(self):
        b1, b2 = self.path("b1"), self.path("b2")
        named = [
            "  status77 (%s, %s): skipped: tmux is not installed" % (b1, b2),
            "  gtest (%s, %s): no tmpfs mount here" % (b1, b2),
            "  unittest: test_b (test_x.T) (%s, %s): needs root, to mount" % (b1, b2),
        ]
        code, lines = self.report()
        self.assertEqual(code, 0, lines)
        self.assertEqual(sorted(lines[1:-1]), sorted(named))
        self.assertIn("did not run", lines[0])

    def test_under_ci_only_the_expected_skips_pass(self):
        expected = "status77: no terminal here\ngtest: no tmpfs\nunittest*: not root"
        cases = [
            # expected skips, status, what the lines must hold
            ("", 1, "FAILED: under CI=true, 3 skip(s) that .ci/run does not name"),
            ("status77: no terminal here", 1, "FAILED: under CI=true, 2 skip(s)"),
            (expected, 0, "[expected by .ci/run: not root]"),
        ]
        for skips, status, says in cases:
            code, lines = self.report(CI="true", VELQUIST_EXPECTED_SKIPS=skips)
            self.assertEqual(code, status, (skips, lines))
            self.assertIn(says, "\n".join(lines), skips)
        # Outside CI the same skips are named and pass.
        self.assertEqual(self.report(VELQUIST_EXPECTED_SKIPS="")[0], 0)


class TrialTableTest(unittest.TestCase):
    """Both benchmarks head a --quick table as a trial and judge none of its figures."""

    def table(self, module, rows, trial):
        saved, sys.stdout = sys.stdout, StringIO()
        try:
            module.print_table(rows, trial)
            return sys.stdout.getvalue()
        finally:
            sys.stdout = saved

    def test_a_trial_gives_no_verdict(self):
        # One figure that meets its target, one that misses it, one not measured.
        cases = [
            (bench, [("fast", "0.5", "<= 1", True), ("slow", "2.0", "<= 1", False),
                     ("absent", "-", "<= 1", None)]),
            (native, [("fast", "0.5", "<= 1", True), ("slow", "2.0", "<= 1", False),
                      ("absent", None, "<= 1", True)]),
        ]
        for module, rows in cases:
            name = module.__name__
            full = self.table(module, rows, False)
            self.assertNotIn("TRIAL", full, name)
            self.assertIn(" met\n", full, name)
            self.assertIn("NOT met", full, name)
            trial = self.table(module, rows, True)
            self.assertIn("TRIAL RUN (--quick", trial, name)
            self.assertNotIn("met", trial.replace("TRIAL", ""), name)
            self.assertEqual(trial.count(" trial\n"), 2, "%s: %s" % (name, trial))
            self.assertIn("not measured", trial, name)


if __name__ == "__main__":
    unittest.main()

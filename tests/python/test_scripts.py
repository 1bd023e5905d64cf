"""The helper scripts answer like GNU tools, and the benchmarks' trial tables.

scripts/test, scripts/find-python, scripts/uninstall and bench/run print their usage
for -h and --help and do nothing else: no build, no test, no interpreter search; a bad
command line gets one line naming the fault and a pointer to --help, with status 2.
A --quick benchmark is a trial: its table says so and gives no verdict.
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

SCRIPTS = ["scripts/test", "scripts/find-python", "scripts/uninstall", "bench/run"]

# The tools a script would start if it went on to do its work.
WATCHED = ["cmake", "ctest", "make", "pip", "pip2.7", "python2.7", "pyenv", "clang-tidy"]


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
        ]
        for script, args, line in cases:
            code, out, err, calls = self.run_script(script, args)
            self.assertEqual(
                (code, out, err, calls),
                (2, "", "%s\nTry '%s --help' for more information.\n" % (line, script), ""),
                "%s %r" % (script, args))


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

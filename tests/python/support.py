"""Shared fixtures for the module's tests.

Every job runs in a fresh interpreter: importing velquist runs the job, and a
module is imported once per process. The child writes what it saw (outcome of
the import, exception, traceback entries, anything the test asked for) as JSON
to a side file, so that its standard output holds only what the module printed.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

BUILD_DIR = os.environ.get("VELQUIST_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
FAKE_VERSION_LIB = os.environ.get("VELQUIST_FAKE_VERSION_LIB")
REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The sanitizer runtimes to preload into every interpreter that loads a sanitizer build.
SANITIZER_PRELOAD = os.environ.get("VELQUIST_SANITIZER_PRELOAD", "")

# What it takes to build and install the module; copied by copy_checkout.
CHECKOUT_PARTS = ("CMakeLists.txt", "VERSION", "setup.py", "bin", "completion", "man", "scripts",
                  "src")

# The module's own texts, as its output and tracebacks show them.
INIT = "init velquist"
SCAN = "velquist.md5_filter_dir"
SCANNING = "Scaning files in filter dir: "
PROCESSING = "Processing files in from dir: "
FOUND = "{}/{} found and rename same file: {} -> {}"
DUPLICATE = "{}/{} [WARN] found duplicated files in filter dir: {}, {}"

INSIDE_SOURCE = "destination directory {} is the source directory {} or lies inside it"
INSIDE_REFERENCE = "destination directory {} is the reference directory {} or lies inside it"

# A copy's temporary name holds a token drawn at random for each run.
_RUN_TOKEN = re.compile(r"(\.velquist-)[0-9a-f]{16}(-)")


def without_run_token(text):
    """text with the run's token in temporary names replaced by TOKEN."""
    return _RUN_TOKEN.sub(r"\1TOKEN\2", text) if text is not None else None


# Written between the job's output and the output of the code run after the import.
AFTER_MARK = "\x00after-import\n"

_DRIVER = r'''
import json, sys, traceback
_report = {"ok": None}
_result_path = sys.argv.pop(1)
def _entries(tb):
    return [[name, line] for (path, line, name, text) in traceback.extract_tb(tb)
            if path != __file__]
def _failure(exc_type, exc, tb):
    return {"type": exc_type.__name__, "message": str(exc), "entries": _entries(tb)}
%(before)s
try:
    import velquist
    _report["ok"] = True
except BaseException:
    _report["ok"] = False
    _report.update(_failure(*sys.exc_info()))
sys.stdout.write(%(mark)r)
sys.stdout.flush()
try:
%(after)s
    pass
except BaseException:
    _report["after_failure"] = _failure(*sys.exc_info())
with open(_result_path, "w") as _out:
    json.dump(_report, _out)
'''


class Outcome(object):
    """What one child interpreter did."""

    def __init__(self, returncode, stdout, stderr, report):
        self.returncode = returncode
        self.stderr = stderr
        self.output, _, self.after_output = stdout.partition(AFTER_MARK)
        self.report = report
        self.ok = report.get("ok")
        self.exc_type = report.get("type")
        self.message = report.get("message")
        self.entries = [tuple(e) for e in report.get("entries", [])]
        self.after_failure = report.get("after_failure")

    @property
    def lines(self):
        return self.output.splitlines()

    @property
    def after_lines(self):
        return self.after_output.splitlines()

    def __repr__(self):
        return "Outcome(rc=%r, report=%r, stdout=%r, stderr=%r)" % (
            self.returncode, self.report, self.output, self.stderr)


_reachable = []


def reachable_build_dir():
    """A folder that any user can enter, holding copies of the built command and module.

    A process that drops to nobody must still reach them, wherever the checkout is (a home
    folder such as /root is often 0700). Made once per process, removed at its exit."""
    if not _reachable:
        import atexit
        folder = tempfile.mkdtemp(prefix="velquist-built-")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        for name in ("velquist", "velquist.so"):
            if os.path.isfile(os.path.join(BUILD_DIR, name)):
                shutil.copy2(os.path.join(BUILD_DIR, name), folder)
        _reachable.append(folder)
    return _reachable[0]


def run_job(args, before="", after="", env=None, preload=None, python_flags=()):
    """Import velquist in a fresh interpreter with sys.argv = ["-c"] + args.

    before: code run before the import (may patch builtins, os, sys ...).
    after: code run after the import, with `velquist` bound when it succeeded
           and `_report` a dict whose contents come back in Outcome.report.
    preload: a shared library put in LD_PRELOAD for the child.
    """
    work = tempfile.mkdtemp(prefix="velquist-driver-")
    try:
        driver = os.path.join(work, "driver.py")
        result_path = os.path.join(work, "result.json")
        with open(driver, "w") as out:
            out.write(_DRIVER % {
                "before": textwrap.dedent(before),
                "after": _indent(textwrap.dedent(after)),
                "mark": AFTER_MARK,
            })
        child_env = interpreter_env(os.environ, preload)
        child_env["PYTHONPATH"] = os.path.abspath(BUILD_DIR)
        child_env["PYTHONDONTWRITEBYTECODE"] = "1"
        if env:
            child_env.update(env)
        # The driver takes the result path off sys.argv, so the module sees
        # [driver, ARGS...] just as `python2.7 -c 'import velquist' ARGS` gives ["-c", ARGS...].
        command = [sys.executable] + list(python_flags) + [
            driver, result_path] + list(args)
        child = subprocess.Popen(command, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=child_env)
        stdout, stderr = child.communicate()
        report = {}
        if os.path.exists(result_path):
            with open(result_path) as result:
                report = json.load(result)
        return Outcome(child.returncode, stdout, stderr, report)
    finally:
        shutil.rmtree(work)


def interpreter_env(env, preload=None):
    """A copy of env for starting an interpreter that loads the module under test.

    The sanitizer runtimes, when the module is a sanitizer build, come first in
    LD_PRELOAD, then what was preloaded already, then preload.
    """
    env = dict(env)
    env["LD_PRELOAD"] = " ".join(
        part for part in (SANITIZER_PRELOAD, env.get("LD_PRELOAD"), preload) if part)
    if not env["LD_PRELOAD"]:
        del env["LD_PRELOAD"]
    return env


def interpreter_command(workdir):
    """A program that runs this interpreter as interpreter_env would start it.

    For handing to something that starts the interpreter itself (the velquist
    command): with a sanitizer build it is a small wrapper written into workdir,
    so that the runtimes reach the interpreter and not the programs before it.
    """
    if not SANITIZER_PRELOAD:
        return sys.executable
    wrapper = os.path.join(workdir, "python2.7")
    with open(wrapper, "w") as out:
        out.write('#!/bin/sh\nLD_PRELOAD="%s${LD_PRELOAD:+ $LD_PRELOAD}" exec %s "$@"\n'
                  % (SANITIZER_PRELOAD, sys.executable))
    os.chmod(wrapper, 0o755)
    return wrapper


def _indent(text):
    return "".join("    " + line if line.strip() else line
                   for line in text.splitlines(True))


def host_error(action):
    """(type name, message) of what the host itself raises for action()."""
    try:
        action()
    except Exception as exc:
        return type(exc).__name__, str(exc)
    raise AssertionError("%r raised nothing" % (action,))


def md5(data):
    """The digest the scan records for a file holding data."""
    return hashlib.md5(data).hexdigest()


def scan_lines(directory, stems):
    """What the scan prints for a directory whose kept files have these new stems, in order."""
    return [SCANNING + directory] + [
        "%d/%d %s" % (position, len(stems), stem)
        for position, stem in enumerate(stems, 1)]


def copy_checkout(dest):
    """Copy the parts of this checkout that build the module into dest, a new directory.

    Builds and installs under test work on such a copy, never on the checkout that
    other tests are running from.
    """
    os.makedirs(dest)
    for part in CHECKOUT_PARTS:
        source = os.path.join(REPO_ROOT, part)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(dest, part), symlinks=True)
        else:
            shutil.copy2(source, os.path.join(dest, part))
    return dest


def write_tree(root, files):
    """Create files under root from {relative path: bytes}; a value of None makes a directory."""
    for relative, content in files.items():
        path = os.path.join(root, relative)
        if content is None:
            if not os.path.isdir(path):
                os.makedirs(path)
            continue
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            os.makedirs(parent)
        with open(path, "wb") as out:
            out.write(content)


def read_tree(root):
    """{relative path: bytes} of every file under root, and None for each directory."""
    tree = {}
    for directory, subdirs, names in os.walk(root):
        for sub in subdirs:
            tree[os.path.relpath(os.path.join(directory, sub), root)] = None
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                tree[os.path.relpath(path, root)] = source.read()
    return tree


class TreeTestCase(unittest.TestCase):
    """A test case with a fresh temporary directory, self.root, per test."""

    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velquist-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def dataset(self, source=None, test=None, train=None, dest=None):
        """Lay out source/, dest/, test/ and train/ under self.root.

        source, test, train, dest: {path relative to that root: bytes}, as write_tree
        takes them (source keys look like "JPEGImages/a.jpg", "Annotations/a.xml").
        Returns the four job arguments: source, dest, test, train.
        """
        write_tree(self.path("source"), dict({"JPEGImages": None}, **(source or {})))
        for name, files in (("test", test), ("train", train)):
            os.makedirs(self.path(name))
            write_tree(self.path(name), files or {})
        if dest is not None:
            write_tree(self.path("dest"), dest)
        return [self.path("source"), self.path("dest"), self.path("test"), self.path("train")]

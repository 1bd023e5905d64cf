"""The command's --json report against its text run: the same job says the same things.

Each case runs the native command twice on identical trees, once printing the text
lines and once with --json, and checks that the two agree: the JSON stream, parsed
line by line with the json module, gives back the text run's standard output when
each event is written as its text line; exit status, the last line of standard error
and the tree left are the same; a failure ends the stream with one error object
that names the text run's failure. Beyond what the text shows, each event's own
fields are checked against the tree: digests against the files' bytes, positions
and counts against the listing, matches against the digests recorded first, the
destination paths against DEST.

The cases are the random datasets and the fault table of the parity test with the
module, names that are not UTF-8 or hold quotes, backslashes, control characters and
newlines among them, a standard output that cannot be written, and a run stopped by a
signal.
"""

import base64
import hashlib
import itertools
import json
import os
import posixpath
import random
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest
from multiprocessing.pool import ThreadPool

import parity_support
import test_native_parity as parity
from parity_support import JSON, NATIVE, describe, fill_root, lay_out, run_one
from support import TreeTestCase
# The runs that drop to nobody use copies of the command and module that nobody reaches.
from test_native_parity import setUpModule, tearDownModule  # noqa: F401

_ERRNO = re.compile(r"^\[Errno (\d+)\] ")
# An EnvironmentError's str() when it has a file name: the name's repr at the end.
_WITH_FILENAME = re.compile(r"^\[Errno \d+\] [^:]*: ('.*'|\".*\")$", re.DOTALL)


def exact(event, key):
    """The bytes of a string field: its base64 twin when there is one."""
    twin = key + "_base64"
    if twin in event:
        return base64.b64decode(event[twin])
    return event[key].encode("utf-8")


def text_line(event):
    """The text run's line for an event; None for the error object, which has none."""
    kind = event["event"]
    if kind == "reference_directory":
        return b"Scaning files in filter dir: " + exact(event, "directory")
    if kind == "reference_file":
        if event["duplicate_of"] is not None:
            return b"%d/%d [WARN] found duplicated files in filter dir: %s, %s" % (
                event["position"], event["count"], exact(event, "duplicate_of"),
                exact(event, "stem"))
        return b"%d/%d %s" % (event["position"], event["count"], exact(event, "stem"))
    if kind == "reference_total":
        return b"total %d filter files" % event["digests"]
    if kind == "source_directory":
        return b"Processing files in from dir: " + exact(event, "directory")
    if kind == "source_file":
        if event["match"] is not None:
            return b"%d/%d found and rename same file: %s -> %s" % (
                event["position"], event["count"], exact(event, "stem"),
                exact(event["match"], "reference_stem"))
        return b"%d/%d %s" % (event["position"], event["count"], exact(event, "stem"))
    if kind == "source_total":
        return b"total rename files: %d" % event["pairs"]
    if kind == "error":
        return None
    raise AssertionError("unknown event %r" % (kind,))


def file_md5(path):
    # A named pipe gave the run nothing (the harness closed its writer); opened again
    # here, it would wait for a writer for ever.
    if stat.S_ISFIFO(os.stat(path).st_mode):
        return hashlib.md5(b"").hexdigest()
    with open(path, "rb") as source:
        return hashlib.md5(source.read()).hexdigest()


class Stream(object):
    """The JSON run's events, and every way they break the schema or the tree."""

    def __init__(self, run):
        self.run = run
        self.problems = []
        self.events = []
        if run.stdout and not run.stdout.endswith("\n"):
            self.problems.append("the stream does not end with a newline")
        for number, line in enumerate(run.stdout.split("\n")[:-1], 1):
            try:
                event = json.loads(line)
            except ValueError as failure:
                self.problems.append("line %d is not JSON (%s): %r" % (number, failure, line))
                continue
            if not isinstance(event, dict) or "event" not in event:
                self.problems.append("line %d is not an event: %r" % (number, line))
                continue
            self.events.append(event)

    def text(self):
        lines = [text_line(event) for event in self.events]
        return "".join(line + "\n" for line in lines if line is not None)

    def on_disk(self, path):
        # Normalised, since a path the run was given may be longer than a path may be.
        return os.path.normpath(os.path.join(self.run.root, fill_root(path, self.run.root)))

    def check(self, dest):
        """dest: the DEST argument as the run got it, the root as "{R}"."""
        recorded = {}
        listing = None
        pairs = 0
        for event in self.events:
            kind = event["event"]
            if self.events.index(event) < len(self.events) - 1 and kind == "error":
                self.problems.append("an error object before the end: %r" % event)
            if kind in ("reference_directory", "source_directory"):
                listing = [exact(event, "directory"), 0]
            elif kind in ("reference_file", "source_file"):
                self.check_entry(event, listing, recorded)
                if kind == "source_file" and event["match"] is not None:
                    pairs += 1
                    self.check_match(event, dest)
            elif kind == "reference_total" and event["digests"] != len(recorded):
                self.problems.append("%d distinct digests reported, %d seen: %r" % (
                    event["digests"], len(recorded), event))
            elif kind == "source_total" and event["pairs"] != pairs:
                self.problems.append("%d pairs reported, %d matches seen" % (event["pairs"], pairs))
        return self.problems

    def check_entry(self, event, listing, recorded):
        name, stem, digest = exact(event, "name"), exact(event, "stem"), event["digest"]
        listing[1] += 1
        if (event["position"], stem) != (listing[1], os.path.splitext(name)[0]):
            self.problems.append("position %d expected, and stem of %r: %r" % (
                listing[1], name, event))
        if event["count"] < event["position"]:
            self.problems.append("position beyond the count: %r" % event)
        if event["event"] == "reference_file":
            directory = listing[0]
            if exact(event, "directory") != directory or not name.endswith(b".jpg"):
                self.problems.append("not a .jpg of %r: %r" % (directory, event))
            expected = recorded.get(digest)
            recorded.setdefault(digest, stem)
            duplicate_of = None if event["duplicate_of"] is None else exact(event, "duplicate_of")
            if duplicate_of != expected:
                self.problems.append("duplicate of %r expected: %r" % (expected, event))
        else:
            directory = listing[0]
            expected = recorded.get(digest) if digest is not None else None
            match = event["match"]
            if (match and exact(match, "reference_stem")) != (expected or None):
                self.problems.append("match with %r expected: %r" % (expected, event))
        path = self.on_disk(posixpath.join(directory, name))
        if digest is not None and file_md5(path) != digest:
            self.problems.append("digest is not the MD5 of %r: %r" % (path, event))
        if event["event"] == "reference_file" and digest is None:
            self.problems.append("a reference file without its digest: %r" % event)
        # Left unhashed, an entry must be one that no reference could match.
        if (event["event"] == "source_file" and digest is None and os.path.isfile(path)
                and file_md5(path) in recorded):
            self.problems.append("left unhashed, but of a reference's content: %r" % event)

    def check_match(self, event, dest):
        match = event["match"]
        reference = exact(match, "reference_stem")
        for key, directory, suffix in (("image", "JPEGImages", ".jpg"),
                                       ("annotation", "Annotations", ".xml")):
            expected = posixpath.join(posixpath.join(dest, directory), reference + suffix)
            if exact(match, key) != expected:
                self.problems.append("%s %r expected: %r" % (key, expected, event))
            elif not os.path.isfile(self.on_disk(expected)):
                self.problems.append("no file at the %s path: %r" % (key, event))


def error_problems(text, stream):
    """What the JSON run's end says differently from the text run's failure, as lines."""
    errors = [event for event in stream.events if event["event"] == "error"]
    if text.returncode == 0:
        return ["an error object after a run that succeeded: %r" % errors] if errors else []
    if len(errors) != 1 or stream.events[-1]["event"] != "error":
        return ["one error object at the end expected after %r: %r" % (
            text.last_error, stream.events[-1:])]
    error = errors[0]
    message = exact(error, "message")
    found = []
    line = error["type"] + (": " + message if message else "")
    if line != text.last_error:
        found.append("error %r, the text run failed with %r" % (line, text.last_error))
    number = _ERRNO.match(message)
    if error["errno"] != (int(number.group(1)) if number else None):
        found.append("errno %r does not match the message: %r" % (error["errno"], error))
    paths = [base64.b64decode(value) for value in error["paths_base64"]] \
        if "paths_base64" in error else [value.encode("utf-8") for value in error["paths"]]
    filename = _WITH_FILENAME.match(message)
    if filename and [repr(path) for path in paths] != [filename.group(1)]:
        found.append("paths %r, the message names %s: %r" % (paths, filename.group(1), error))
    for path in paths:
        if path not in message and repr(path) not in message:
            found.append("path %r is not one the message names: %r" % (path, error))
    return found


def compare(text, as_json, dest_arg):
    """Every way the JSON run as_json says something else than the text run text."""
    stream = Stream(as_json)
    found = list(stream.problems)
    if stream.text() != text.stdout:
        found.append("the events as text lines differ from the text run:\n%s\n%s" % (
            parity_support._indent(text.stdout), parity_support._indent(stream.text())))
    found += stream.check(as_json.neutral(dest_arg))
    found += error_problems(text, stream)
    for field in ("returncode", "last_error"):
        if getattr(text, field) != getattr(as_json, field):
            found.append("%s: text %r, json %r" % (field, getattr(text, field),
                                                     getattr(as_json, field)))
    found += parity_support.tree_differences("text", text.after, "json", as_json.after)
    return found


def run_pair(case_root, layout, args):
    runs = []
    for side in (NATIVE, JSON):
        root = os.path.join(case_root, side[0].replace(" ", ""))
        lay_out(root, **layout)
        runs.append(run_one(side, root, args))
    return runs


class RandomDatasetJsonTest(TreeTestCase):

    def setUp(self):
        super(RandomDatasetJsonTest, self).setUp()
        parity.require_command(self)

    def test_random_datasets_say_the_same_as_text(self):
        rng = random.Random(parity.SEED)
        cases = [(number,) + parity.draw_dataset(rng) for number in range(parity.DATASETS)]

        def one(case):
            number, layout, args = case
            case_root = self.path("case%03d" % number)
            text, as_json = run_pair(case_root, layout, args)
            problems = compare(text, as_json, fill_root(args[1], as_json.root))
            report = None
            if problems:
                report = "seed %d, dataset %d, arguments %r\n%s\n%s" % (
                    parity.SEED, number, args, describe([text, as_json]), "\n".join(problems))
            shutil.rmtree(case_root, True)
            return report

        pool = ThreadPool(parity.WORKERS)
        try:
            reports = [report for report in pool.map(one, cases) if report]
        finally:
            pool.close()
            pool.join()
        self.assertEqual(reports, [], "\n\n".join(reports[:3]))


class OddNameJsonTest(TreeTestCase):

    def setUp(self):
        super(OddNameJsonTest, self).setUp()
        parity.require_command(self)

    def test_names_that_are_not_utf8_come_back_as_their_bytes(self):
        # Every name matched, so that each one is in a reference file, a source file and
        # a match's paths; one stem is also what a later reference duplicates.
        names = ["caf\xc3\xa9", "\xff\xfe", 'say "x"', "back\\slash", "tab\t", "new\nline",
                 "\x7f\x01", "\xe2\x82", "\xed\xa0\x80", "plain"]
        tree = {"train": None}
        for number, name in enumerate(names):
            content = b"odd %d" % number
            tree["source/JPEGImages/%s.png" % name] = content
            tree["source/Annotations/%s.xml" % name] = b"<%d/>" % number
            tree["test/%s.jpg" % name] = content
        tree["train/%s again.jpg" % names[1]] = b"odd 1"
        text, as_json = run_pair(self.path("odd"), dict(tree=tree), parity.ARGS)
        problems = compare(text, as_json, "dest")
        stream = Stream(as_json)
        seen = set()
        for event in stream.events:
            for key in ("name", "stem", "duplicate_of"):
                if event.get(key) is None:
                    continue
                value = exact(event, key)
                seen.add(value)
                try:
                    value.decode("utf-8")
                    valid = "\xed" not in value  # an encoded surrogate is not UTF-8 either
                except UnicodeDecodeError:
                    valid = False
                if valid == (key + "_base64" in event):
                    problems.append("%s %r: a base64 field %s" % (
                        key, value, "where none is needed" if valid else "missing"))
                if not valid and u"\ufffd" not in event[key]:
                    problems.append("%s %r: its text does not show the bad bytes" % (key, value))
        for name in names:
            for expected in (name, name + ".png", name + ".jpg"):
                if expected not in seen:
                    problems.append("%r never reported" % expected)
        self.assertEqual(as_json.returncode, 0, describe([text, as_json]))
        self.assertEqual(problems, [], "\n".join(problems))

    def test_a_failure_on_a_name_that_is_not_utf8_keeps_its_bytes(self):
        stem = "\xff it's \"q\"\n"
        tree = {"source/JPEGImages/%s.png" % stem: b"A", "test/y.jpg": b"A", "train": None}
        text, as_json = run_pair(self.path("odd"), dict(tree=tree), parity.ARGS)
        problems = compare(text, as_json, "dest")
        error = Stream(as_json).events[-1]
        path = "source/Annotations/%s.xml" % stem
        if [base64.b64decode(value) for value in error.get("paths_base64", [])] != [path]:
            problems.append("the error's path is not %r: %r" % (path, error))
        self.assertEqual(text.returncode, 1, describe([text, as_json]))
        self.assertEqual(problems, [], "\n".join(problems))


class FaultJsonTest(TreeTestCase):
    """Each row of the parity test's fault table, through the text run and the JSON run."""

    longMessage = True
    mount_full_dest = parity.FaultParityTest.__dict__["mount_full_dest"]
    bind = parity.FaultParityTest.__dict__["bind"]
    run_sides = parity.FaultParityTest.__dict__["run_sides"]

    def setUp(self):
        super(FaultJsonTest, self).setUp()
        parity.require_command(self)

    def run_row(self, fault):
        # The text run comes first, where the parity test has the module: it must end
        # with the module's line, and the JSON run must say the same.
        (text, as_json), problems = self.run_sides(fault, (NATIVE, JSON))
        problems += compare(text, as_json, fill_root(fault["args"][1], as_json.root))
        if problems:
            self.fail("\n".join(problems) + "\n" + describe([text, as_json]))


def _make_test(fault):
    def test(self):
        self.run_row(fault)
    test.__doc__ = fault["name"]
    return test


for _number, _fault in enumerate(parity.FAULTS):
    _words = "_".join("".join(c if c.isalnum() else " " for c in _fault["name"].lower()).split())
    setattr(FaultJsonTest, "test_%02d_%s" % (_number, _words), _make_test(_fault))


class UnwritableOutputJsonTest(TreeTestCase):
    """A standard output that fails: both runs stop at the same step, the same way."""

    def setUp(self):
        super(UnwritableOutputJsonTest, self).setUp()
        parity.require_command(self)

    def run_with_stdout(self, side, as_json, stdout_setup, unbuffered):
        root = self.path(side.replace(" ", ""))
        lay_out(root, parity.LONG)
        before = parity_support.snapshot(root)
        command = [parity_support.COMMAND] + (["--json"] if as_json else []) + parity.ARGS
        env = dict(os.environ)
        env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            env["PYTHONUNBUFFERED"] = "1"
        child = subprocess.Popen(command, cwd=root, stderr=subprocess.PIPE, close_fds=True,
                                 env=env, **stdout_setup())
        stderr = child.communicate()[1]
        return parity_support.Run(side, root, parity.ARGS, child.returncode, "", stderr, before,
                                  parity_support.snapshot(root))

    def broken_pipe(self):
        reader, writer = os.pipe()
        os.close(reader)
        self.addCleanup(os.close, writer)
        return dict(stdout=writer)

    def test_a_full_closed_or_broken_output_fails_the_json_run_as_the_text_run(self):
        # The same failure, whether the stream holds its lines in a buffer or writes each
        # at once; written at once, it fails in the reference scan for both, and the trees
        # are the same.
        cases = [
            ("full", lambda: dict(stdout=open("/dev/full", "w"))),
            ("closed", lambda: dict(stdout=None, preexec_fn=lambda: os.close(1))),
            ("broken pipe", self.broken_pipe),
        ]
        for (name, setup), unbuffered in itertools.product(cases, (False, True)):
            label = name + (", unbuffered" if unbuffered else ", buffered")
            text = self.run_with_stdout("text " + label, False, setup, unbuffered)
            as_json = self.run_with_stdout("json " + label, True, setup, unbuffered)
            self.assertEqual(text.returncode, 1, "%s: %s" % (label, describe([text, as_json])))
            self.assertEqual((as_json.returncode, as_json.last_error),
                             (text.returncode, text.last_error), label)
            if unbuffered:
                # Each line reaches the descriptor as it is printed. Held in a buffer,
                # the longer JSON lines fill it at an earlier line than the text does.
                self.assertEqual(parity_support.tree_differences(
                    "text", text.after, "json", as_json.after), [], label)


class StoppedJsonTest(TreeTestCase):
    """A run stopped by SIGTERM while it waits at a named pipe among the source images."""

    ENTRIES = 40

    def setUp(self):
        super(StoppedJsonTest, self).setUp()
        parity.require_command(self)

    def tree(self):
        tree = {"train": None}
        for number in range(self.ENTRIES):
            tree["source/JPEGImages/e%02d.jpg" % number] = b"stopped %d" % number
            tree["source/Annotations/e%02d.xml" % number] = b"<e%d/>" % number
            tree["test/r%02d.jpg" % number] = b"stopped %d" % number
        listed = parity.listing_order(["e%02d.jpg" % number for number in range(self.ENTRIES)])
        middle = listed[self.ENTRIES // 2]
        del tree["source/JPEGImages/" + middle]
        before = listed[self.ENTRIES // 2 - 1]
        return tree, "source/JPEGImages/" + middle, "dest/JPEGImages/r%s.jpg" % before[1:3]

    def stopped_run(self, side, as_json):
        tree, fifo, before_final = self.tree()
        root = self.path(side)
        lay_out(root, tree, fifos=[fifo])
        out_path = os.path.join(self.root, side + ".out")
        command = [parity_support.COMMAND] + (["--json"] if as_json else []) + parity.ARGS
        with open(out_path, "wb") as out:
            child = subprocess.Popen(command, cwd=root, stdout=out, stderr=subprocess.PIPE,
                                     close_fds=True)
        # Generous: the machine may be busy. The run waits at the pipe for good.
        for _ in range(1200):
            if os.path.exists(os.path.join(root, before_final)) or child.poll() is not None:
                break
            time.sleep(0.05)
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
        stderr = child.communicate()[1]
        with open(out_path, "rb") as out:
            stdout = out.read()
        return parity_support.Run(side, root, parity.ARGS, child.returncode, stdout, stderr,
                                  {}, parity_support.snapshot(root))

    def test_a_stopped_run_ends_its_stream_after_the_lines_of_the_text_run(self):
        text = self.stopped_run("text", False)
        as_json = self.stopped_run("json", True)
        self.assertEqual((text.returncode, text.stderr), (-signal.SIGTERM, ""),
                         describe([text, as_json]))
        stream = Stream(as_json)
        self.assertEqual(stream.problems, [])
        self.assertEqual(stream.text(), text.stdout)
        # Nothing closes a stopped stream: no error object, no total.
        self.assertEqual(stream.events[-1]["event"], "source_file")
        self.assertEqual(stream.events[-1]["position"], self.ENTRIES // 2)
        self.assertEqual((as_json.returncode, as_json.stderr), (text.returncode, text.stderr))
        self.assertEqual(parity_support.tree_differences("text", text.after, "json",
                                                         as_json.after), [])


if __name__ == "__main__":
    unittest.main()

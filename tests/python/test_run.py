"""The rename-copy job that importing velquist runs.

Each test lays out a source dataset, a destination and two reference
directories under a temporary root, imports the module in a fresh interpreter
and compares the whole output, the whole outcome of the import (exception type,
message, traceback entries) and the whole tree under the root afterwards: what
the job created or replaced, and that nothing else (the source above all)
changed.
"""

import imp
import os
import shutil
import subprocess
import sys
import traceback
import unittest

from support import (DUPLICATE, FOUND, INIT, INSIDE_REFERENCE, PROCESSING, SCAN, SCANNING,
                     TreeTestCase, md5, read_tree, run_job, without_run_token, write_tree)
from support import INSIDE_SOURCE as INSIDE

A, B, C = b"image A", b"image B", b"image C"
X = b"content no reference has"

# The two destination directories as the job creates them under "dest".
DEST_DIRS = {"dest": None, "dest/JPEGImages": None, "dest/Annotations": None}

# Run in the child before the import: os.listdir gives ORDERS[path] for the paths
# named there (the directory's real names in a chosen order) and the sorted real
# names elsewhere, so that positions in the output are known in advance.
FIXED_LISTING = r'''
import os
_real_listdir = os.listdir
def _fixed_listdir(path):
    names = _real_listdir(path)
    order = ORDERS.get(path)
    if order is None:
        return sorted(names)
    if sorted(order) != sorted(names):
        raise AssertionError("fixture order %r does not match %r" % (order, names))
    return list(order)
os.listdir = _fixed_listdir
'''

# Every variable the job leaves in the module namespace.
RUN_VARS = ["from_dir", "to_dir", "test_dir", "train_dir", "from_jpg_dir", "from_xml_dir",
            "to_jpg_dir", "to_xml_dir", "filter_md5", "from_names", "num", "rename_count",
            "i", "name", "basename", "ext", "from_jpg_file", "f", "data", "m",
            "to_jpg_file", "from_xml_file", "to_xml_file"]
HOST_MODULES = ["sys", "os", "md5", "shutil", "md5_filter_dir"]


def host_error(action):
    """(type name, message, entries) of what the host itself raises for action().

    entries are the (name, line) traceback entries of the host's own Python code
    below the call (shutil.copy, os.makedirs ...), which a failure raised there
    carries below the module's entry as well.
    """
    try:
        action()
    except Exception as exc:
        frames = traceback.extract_tb(sys.exc_info()[2])[2:]
        return type(exc).__name__, str(exc), [(name, line) for _, line, name, _ in frames]
    raise AssertionError("%r raised nothing" % (action,))


def snapshot(root):
    """Like read_tree, but a symbolic link is recorded as ("link", target) and not followed."""
    tree = {}
    for directory, subdirs, names in os.walk(root):
        for entry in subdirs + names:
            path = os.path.join(directory, entry)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                tree[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[relative] = None
            else:
                with open(path, "rb") as source:
                    tree[relative] = source.read()
    return tree


class RunCase(TreeTestCase):

    longMessage = True

    def job(self, args, orders=None, before="", after="", real_listing=False):
        if not real_listing:
            before = "ORDERS = %r\n" % (orders or {},) + FIXED_LISTING + before
        return run_job(args, before=before, after=after)

    def output(self, args, test_lines, train_lines, filters, entries=None, renamed=None):
        """The job's whole output; entries=None stops after the "Processing" line."""
        source, dest, test, train = args[:4]
        lines = ([SCANNING + test] + test_lines + [SCANNING + train] + train_lines +
                 ["total %d filter files" % filters,
                  PROCESSING + os.path.join(source, "JPEGImages")])
        if entries is not None:
            lines += entries
        if renamed is not None:
            lines.append("total rename files: %d" % renamed)
        return lines

    def assertSucceeded(self, outcome, lines, note=None):
        self.assertEqual(
            (outcome.ok, outcome.exc_type, outcome.entries, outcome.lines, outcome.stderr,
             outcome.after_failure),
            (True, None, [], lines, "", None), "%s: %r" % (note, outcome))

    def assertFailed(self, outcome, failure, entries, lines, note=None):
        """failure: host_error's triple, or (type, message) for a failure of the module's own."""
        exc_type, message, host_entries = (tuple(failure) + ([],))[:3]
        self.assertEqual(
            (outcome.ok, outcome.exc_type, without_run_token(outcome.message), outcome.entries,
             outcome.lines),
            (False, exc_type, message, entries + host_entries, lines),
            "%s: %r" % (note, outcome))

    def assertTree(self, root, before, changed, note=None):
        """The tree under root is before with the entries of changed added or replaced."""
        expected = dict(before)
        expected.update(changed)
        self.assertEqual(snapshot(root), expected, note)


class RunOutputTest(RunCase):

    def test_main_path_output_copies_and_attributes(self):
        args = self.dataset(
            source={"JPEGImages/d": B, "JPEGImages/a.jpg": A, "JPEGImages/b.png": C,
                    "JPEGImages/c.jpg": X, "Annotations/d.xml": b"<d/>",
                    "Annotations/a.xml": b"<a/>", "Annotations/b.xml": b"<b/>",
                    "Annotations/zz.xml": b"<zz/>"},
            test={"t1.jpg": A, "t2.jpg": B},
            train={"r1.jpg": C, "r2.jpg": A})
        source, dest, test, train = args
        from_jpg = os.path.join(source, "JPEGImages")
        listing = ["d", "a.jpg", "b.png", "c.jpg"]
        before = snapshot(self.root)
        outcome = self.job(args + ["ignored", "too"], orders={from_jpg: listing}, after='''
            RUN_VARS = %r
            _report["names"] = sorted(k for k in vars(velquist) if not k.startswith("__"))
            _report["values"] = dict((k, getattr(velquist, k)) for k in RUN_VARS if k != "f")
            _report["types"] = [type(getattr(velquist, k)).__name__
                                for k in ("num", "rename_count", "i")]
            _report["f"] = [velquist.f.name, velquist.f.mode, velquist.f.closed]
        ''' % (RUN_VARS,))
        self.assertSucceeded(outcome, self.output(
            args,
            ["1/2 t1", "2/2 t2"],
            ["1/2 r1", DUPLICATE.format(2, 2, "t1", "r2")],
            3,
            [FOUND.format(1, 4, "d", "t2"),
             FOUND.format(2, 4, "a", "t1"),
             FOUND.format(3, 4, "b", "r1"),
             "4/4 c"],
            3))
        self.assertEqual(read_tree(dest), {
            "JPEGImages": None, "Annotations": None,
            "JPEGImages/t2.jpg": B, "Annotations/t2.xml": b"<d/>",
            "JPEGImages/t1.jpg": A, "Annotations/t1.xml": b"<a/>",
            "JPEGImages/r1.jpg": C, "Annotations/r1.xml": b"<b/>"})
        # Only dest/ is new: source, test and train are as they were.
        self.assertTree(self.root, before, dict(DEST_DIRS, **dict(
            (os.path.join("dest", k), v) for k, v in read_tree(dest).items())), "tree")
        to_jpg, to_xml = os.path.join(dest, "JPEGImages"), os.path.join(dest, "Annotations")
        from_xml = os.path.join(source, "Annotations")
        # The per-entry variables hold the last entry (no match), the match
        # variables the last match.
        self.assertEqual(outcome.report["values"], {
            "from_dir": source, "to_dir": dest, "test_dir": test, "train_dir": train,
            "from_jpg_dir": from_jpg, "from_xml_dir": from_xml,
            "to_jpg_dir": to_jpg, "to_xml_dir": to_xml,
            "filter_md5": {md5(A): "t1", md5(B): "t2", md5(C): "r1"},
            "from_names": listing, "num": 4, "rename_count": 3,
            "i": 3, "name": "c.jpg", "basename": "c", "ext": ".jpg",
            "from_jpg_file": os.path.join(from_jpg, "c.jpg"), "data": X, "m": md5(X),
            "to_jpg_file": os.path.join(to_jpg, "r1.jpg"),
            "from_xml_file": os.path.join(from_xml, "b.xml"),
            "to_xml_file": os.path.join(to_xml, "r1.xml")})
        self.assertEqual(outcome.report["types"], ["int", "int", "int"])
        self.assertEqual(outcome.report["f"], [os.path.join(from_jpg, "c.jpg"), "rb", True])
        self.assertEqual(outcome.report["names"], sorted(RUN_VARS + HOST_MODULES))

    # (what the case shows, source, test, train, existing dest files or None,
    #  source listing order or None for sorted, lines of the test scan, of the train
    #  scan, digests counted, per-entry lines, copies counted, entries under the root
    #  created or replaced)
    CASES = [
        ("png source matched to a jpg reference",
         {"JPEGImages/x.png": A, "Annotations/x.xml": b"<x/>"}, {"y.jpg": A}, {}, None, None,
         ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1,
         dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": A, "dest/Annotations/y.xml": b"<x/>"})),
        ("two identical sources: both counted, the later replaces",
         {"JPEGImages/q.jpg": A, "JPEGImages/n.jpg": X, "JPEGImages/p.jpg": A,
          "Annotations/q.xml": b"<q/>", "Annotations/n.xml": b"<n/>",
          "Annotations/p.xml": b"<p/>"},
         {"y.jpg": A}, {}, None, ["q.jpg", "n.jpg", "p.jpg"],
         ["1/1 y"], [], 1,
         [FOUND.format(1, 3, "q", "y"), "2/3 n", FOUND.format(3, 3, "p", "y")], 2,
         dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": A, "dest/Annotations/y.xml": b"<p/>"})),
        ("content in test and train: the test stem wins, digests counted once",
         {"JPEGImages/a.jpg": A, "JPEGImages/c.jpg": C,
          "Annotations/a.xml": b"<a/>", "Annotations/c.xml": b"<c/>"},
         {"t.jpg": A, "u.jpg": B}, {"r.jpg": A, "s.jpg": C}, None, None,
         ["1/2 t", "2/2 u"], [DUPLICATE.format(1, 2, "t", "r"), "2/2 s"], 3,
         [FOUND.format(1, 2, "a", "t"), FOUND.format(2, 2, "c", "s")], 2,
         dict(DEST_DIRS, **{"dest/JPEGImages/t.jpg": A, "dest/Annotations/t.xml": b"<a/>",
                            "dest/JPEGImages/s.jpg": C, "dest/Annotations/s.xml": b"<c/>"})),
        ("existing targets replaced, other destination files kept",
         {"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"}, {"y.jpg": A}, {},
         {"JPEGImages/y.jpg": b"old y", "Annotations/y.xml": b"<old/>",
          "JPEGImages/keep.jpg": b"keep", "Annotations/keep.xml": b"<keep/>"}, None,
         ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1,
         {"dest/JPEGImages/y.jpg": A, "dest/Annotations/y.xml": b"<x/>"}),
        ("existing JPEGImages used as it is, missing Annotations created",
         {"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"}, {"y.jpg": A}, {},
         {"JPEGImages/keep.jpg": b"keep"}, None,
         ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1,
         {"dest/Annotations": None, "dest/JPEGImages/y.jpg": A,
          "dest/Annotations/y.xml": b"<x/>"}),
        ("existing Annotations used as it is, missing JPEGImages created",
         {"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"}, {"y.jpg": A}, {},
         {"Annotations/keep.xml": b"<keep/>"}, None,
         ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1,
         {"dest/JPEGImages": None, "dest/JPEGImages/y.jpg": A,
          "dest/Annotations/y.xml": b"<x/>"}),
        ("unmatched entries need no annotation and copy nothing",
         {"JPEGImages/u.jpg": X, "JPEGImages/v.jpg": B, "Annotations/v.xml": b"<v/>"},
         {"y.jpg": A}, {"z.jpg": C}, None, ["v.jpg", "u.jpg"],
         ["1/1 y"], ["1/1 z"], 2, ["1/2 v", "2/2 u"], 0, DEST_DIRS),
    ]

    def test_copy_cases(self):
        for (note, source, test, train, dest, order, test_lines, train_lines, filters,
             entries, renamed, changed) in self.CASES:
            self.setUp()
            args = self.dataset(source=source, test=test, train=train, dest=dest)
            before = snapshot(self.root)
            outcome = self.job(args, orders={os.path.join(args[0], "JPEGImages"): order}
                               if order else {})
            self.assertSucceeded(outcome, self.output(
                args, test_lines, train_lines, filters, entries, renamed), note)
            self.assertTree(self.root, before, changed, note)

    def test_empty_source_images(self):
        args = self.dataset(test={"y.jpg": A})
        before = snapshot(self.root)
        outcome = self.job(args, real_listing=True, after='''
            _report["values"] = [velquist.from_names, velquist.num, velquist.rename_count,
                                 hasattr(velquist, "i"), hasattr(velquist, "name")]
        ''')
        self.assertSucceeded(outcome, self.output(args, ["1/1 y"], [], 1, [], 0))
        self.assertEqual(outcome.report["values"], [[], 0, 0, False, False])
        self.assertTree(self.root, before, DEST_DIRS)

    def test_missing_parents_of_destination_created(self):
        args = self.dataset(source={"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"},
                            test={"y.jpg": A})
        args[1] = self.path("deep", "er", "dest")
        before = snapshot(self.root)
        outcome = self.job(args)
        self.assertSucceeded(outcome, self.output(
            args, ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1))
        self.assertTree(self.root, before, {
            "deep": None, "deep/er": None, "deep/er/dest": None,
            "deep/er/dest/JPEGImages": None, "deep/er/dest/Annotations": None,
            "deep/er/dest/JPEGImages/y.jpg": A, "deep/er/dest/Annotations/y.xml": b"<x/>"})

    def test_destination_beside_or_around_source_is_allowed(self):
        # Source images reached through a link to pics/, destination pics2/: the
        # paths share a prefix of characters but not of directories.
        pics = self.path("one", "pics")
        write_tree(self.path("one"), {"pics/x.jpg": A, "source/Annotations/x.xml": b"<x/>",
                                      "test/y.jpg": A, "train": None})
        os.symlink(pics, self.path("one", "source", "JPEGImages"))
        beside = [self.path("one", "source"), self.path("one", "pics2"),
                  self.path("one", "test"), self.path("one", "train")]
        # The source dataset lies inside the destination's JPEGImages.
        write_tree(self.path("two"), {"dest/JPEGImages/src/JPEGImages/x.jpg": A,
                                      "dest/JPEGImages/src/Annotations/x.xml": b"<x/>",
                                      "test/y.jpg": A, "train": None})
        around = [self.path("two", "dest", "JPEGImages", "src"), self.path("two", "dest"),
                  self.path("two", "test"), self.path("two", "train")]
        cases = [
            ("destination beside the linked source images", beside,
             {"one/pics2": None, "one/pics2/JPEGImages": None, "one/pics2/Annotations": None,
              "one/pics2/JPEGImages/y.jpg": A, "one/pics2/Annotations/y.xml": b"<x/>"}),
            ("source inside the destination", around,
             {"two/dest/Annotations": None, "two/dest/JPEGImages/y.jpg": A,
              "two/dest/Annotations/y.xml": b"<x/>"}),
        ]
        for note, args, changed in cases:
            before = snapshot(self.root)
            outcome = self.job(args, real_listing=True)
            self.assertSucceeded(outcome, self.output(
                args, ["1/1 y"], [], 1, [FOUND.format(1, 1, "x", "y")], 1), note)
            self.assertTree(self.root, before, changed, note)


class RunFailureTest(RunCase):

    def test_short_or_missing_argument_vector(self):
        args = self.dataset(source={"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"},
                            test={"y.jpg": A})
        index_error = host_error(lambda: [][1])
        # (what sys.argv holds, code run before the import, job arguments, failure, line)
        cases = [
            ("no items", "import sys\nsys.argv[:] = []", [], index_error, 29),
            ("one item", "", [], index_error, 29),
            ("two items", "", args[:1], index_error, 30),
            ("three items", "", args[:2], index_error, 32),
            ("four items", "", args[:3], index_error, 33),
            ("no argv in sys", "import sys\ndel sys.argv", args,
             host_error(lambda: imp.new_module("sys").argv), 29),
        ]
        before = snapshot(self.root)
        for note, code, job_args, failure, line in cases:
            outcome = self.job(job_args, before=code, real_listing=True)
            self.assertFailed(outcome, failure, [(INIT, line)], [], note)
            self.assertTree(self.root, before, {}, note)

    def test_destination_that_cannot_be_created(self):
        args = self.dataset(source={"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"},
                            test={"y.jpg": A})
        os.makedirs(args[1])
        write_tree(self.root, {"plain": b"a file"})
        under_file = [args[0], self.path("plain", "dest")] + args[2:]
        os.symlink(self.path("nowhere", "at", "all"), self.path("dest", "Annotations"))
        # (what the case shows, job arguments, the directory os.makedirs fails on,
        #  line, entries created)
        cases = [
            ("destination parent is a file", under_file,
             os.path.join(under_file[1], "JPEGImages"), 41, {}),
            ("Annotations a dangling link", args,
             os.path.join(args[1], "Annotations"), 43, {"dest/JPEGImages": None}),
        ]
        for note, job_args, directory, line, changed in cases:
            failure = host_error(lambda: os.makedirs(directory))
            before = snapshot(self.root)
            outcome = self.job(job_args)
            self.assertFailed(outcome, failure, [(INIT, line)], [], note)
            self.assertTree(self.root, before, changed, note)

    def test_missing_reference_directory(self):
        args = self.dataset(source={"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"},
                            test={"y.jpg": A})
        missing = self.path("missing")
        no_test = args[:2] + [missing, args[3]]
        no_train = args[:3] + [missing]
        cases = [
            ("no test directory", no_test, 46, [SCANNING + missing]),
            ("no train directory", no_train, 47, [SCANNING + args[2], "1/1 y",
                                                  SCANNING + missing]),
        ]
        failure = host_error(lambda: os.listdir(missing))
        for note, job_args, line, lines in cases:
            before = snapshot(self.root)
            outcome = self.job(job_args)
            self.assertFailed(outcome, failure, [(INIT, line), (SCAN, 8)], lines, note)
            self.assertTree(self.root, before, DEST_DIRS, note)
            shutil.rmtree(self.path("dest"))

    def test_missing_source_images(self):
        args = self.dataset(source={"Annotations/x.xml": b"<x/>"}, test={"y.jpg": A})
        os.rmdir(os.path.join(args[0], "JPEGImages"))
        no_source = [self.path("no-source")] + args[1:]
        for note, job_args in (("source without JPEGImages", args),
                               ("no source at all", no_source)):
            failure = host_error(lambda: os.listdir(os.path.join(job_args[0], "JPEGImages")))
            before = snapshot(self.root)
            outcome = self.job(job_args)
            self.assertFailed(outcome, failure, [(INIT, 52)],
                              self.output(job_args, ["1/1 y"], [], 1), note)
            self.assertTree(self.root, before, DEST_DIRS, note)
            shutil.rmtree(self.path("dest"))

    def test_sub_directory_among_source_images(self):
        args = self.dataset(
            source={"JPEGImages/a.jpg": A, "JPEGImages/sub": None, "JPEGImages/b.jpg": B,
                    "Annotations/a.xml": b"<a/>", "Annotations/b.xml": b"<b/>"},
            test={"t1.jpg": A, "t2.jpg": B})
        from_jpg = os.path.join(args[0], "JPEGImages")
        before = snapshot(self.root)
        outcome = self.job(args, orders={from_jpg: ["a.jpg", "sub", "b.jpg"]})
        failure = host_error(lambda: open(os.path.join(from_jpg, "sub"), "rb"))
        self.assertFailed(outcome, failure, [(INIT, 60)], self.output(
            args, ["1/2 t1", "2/2 t2"], [], 2, [FOUND.format(1, 3, "a", "t1")]))
        self.assertTree(self.root, before, dict(DEST_DIRS, **{
            "dest/JPEGImages/t1.jpg": A, "dest/Annotations/t1.xml": b"<a/>"}))

    def test_unreadable_annotation_copies_nothing_of_the_pair(self):
        source = {"JPEGImages/a.jpg": A, "JPEGImages/n.jpg": X, "JPEGImages/b.jpg": B,
                  "JPEGImages/c.jpg": C, "Annotations/a.xml": b"<a/>",
                  "Annotations/c.xml": b"<c/>"}
        # The earlier pair is complete; the failing pair leaves its old target alone.
        dest = {"JPEGImages/t2.jpg": b"old t2", "Annotations": None}
        cases = [("annotation missing", {}),
                 ("annotation is a directory", {"Annotations/b.xml": None})]
        for note, extra in cases:
            self.setUp()
            args = self.dataset(source=dict(source, **extra), dest=dest,
                                test={"t1.jpg": A, "t2.jpg": B, "t3.jpg": C})
            source_dir, dest_dir = args[:2]
            from_jpg = os.path.join(source_dir, "JPEGImages")
            from_xml = os.path.join(source_dir, "Annotations", "b.xml")
            # The annotation is the first copy of a pair. The module copies as
            # shutil.copy does and fails with its exception, without its frames.
            failure = host_error(lambda: shutil.copy(
                from_xml, os.path.join(dest_dir, "Annotations", "t2.xml")))[:2]
            before = snapshot(self.root)
            outcome = self.job(args, orders={from_jpg: ["a.jpg", "n.jpg", "b.jpg", "c.jpg"]},
                               after='''
                left = sys.modules.get("velquist")
                _report["left"] = left and dict(
                    (k, getattr(left, k, "<unbound>")) for k in
                    ("rename_count", "name", "basename", "m", "to_jpg_file",
                     "from_xml_file", "to_xml_file"))
            ''')
            self.assertFailed(outcome, failure, [(INIT, 71)], self.output(
                args, ["1/3 t1", "2/3 t2", "3/3 t3"], [], 3,
                [FOUND.format(1, 4, "a", "t1"), "2/4 n"]), note)
            self.assertTree(self.root, before, {
                "dest/JPEGImages/t1.jpg": A, "dest/Annotations/t1.xml": b"<a/>"}, note)
            self.assertEqual(outcome.report["left"], {
                "rename_count": 1, "name": "b.jpg", "basename": "b", "m": md5(B),
                "to_jpg_file": os.path.join(dest_dir, "JPEGImages", "t2.jpg"),
                "from_xml_file": from_xml,
                "to_xml_file": os.path.join(dest_dir, "Annotations", "t2.xml")}, note)

    def test_destination_directory_that_is_a_file(self):
        source = {"JPEGImages/x.jpg": A, "Annotations/x.xml": b"<x/>"}
        # (which destination directory is a file, the copy that fails: source and
        #  temporary name, line): both copies are made before either is renamed, so
        #  nothing of the pair is left.
        cases = [
            ("JPEGImages", ("JPEGImages/x.jpg", "JPEGImages/.velquist-TOKEN-0.jpg.tmp"), 67,
             {"dest/Annotations": None}),
            ("Annotations", ("Annotations/x.xml", "Annotations/.velquist-TOKEN-0.xml.tmp"), 71,
             {"dest/JPEGImages": None}),
        ]
        for which, (copied, target), line, changed in cases:
            self.setUp()
            args = self.dataset(source=source, test={"y.jpg": A}, dest={which: b"a file"})
            failure = host_error(lambda: shutil.copy(os.path.join(args[0], copied),
                                                     os.path.join(args[1], target)))[:2]
            before = snapshot(self.root)
            outcome = self.job(args)
            self.assertFailed(outcome, failure, [(INIT, line)],
                              self.output(args, ["1/1 y"], [], 1, []), which)
            self.assertTree(self.root, before, changed, which)

    def test_directory_at_a_final_name(self):
        # A real directory where a copy must land fails at the step that made the
        # name, before anything of the pair is copied; a link to a directory is a
        # name like any other and is replaced.
        source = {"JPEGImages/a.jpg": A, "JPEGImages/b.jpg": B, "Annotations/a.xml": b"<a/>",
                  "Annotations/b.xml": b"<b/>"}
        cases = [
            ("image name", "JPEGImages/t2.jpg", 66),
            ("annotation name", "Annotations/t2.xml", 70),
        ]
        for note, blocked, line in cases:
            self.setUp()
            args = self.dataset(source=source, test={"t1.jpg": A, "t2.jpg": B},
                                dest={blocked + "/inner": None})
            before = snapshot(self.root)
            outcome = self.job(args, orders={os.path.join(args[0], "JPEGImages"):
                                             ["a.jpg", "b.jpg"]})
            self.assertFailed(
                outcome, ("IOError", "[Errno 21] Is a directory: '%s'"
                          % os.path.join(args[1], blocked)), [(INIT, line)],
                self.output(args, ["1/2 t1", "2/2 t2"], [], 2,
                            [FOUND.format(1, 2, "a", "t1")]), note)
            self.assertTree(self.root, before, dict(DEST_DIRS, **{
                "dest/JPEGImages/t1.jpg": A, "dest/Annotations/t1.xml": b"<a/>"}), note)

        self.setUp()
        args = self.dataset(source=source, test={"t1.jpg": A}, dest={"elsewhere": None})
        os.makedirs(self.path("dest", "JPEGImages"))
        os.symlink(self.path("dest", "elsewhere"), self.path("dest", "JPEGImages", "t1.jpg"))
        before = snapshot(self.root)
        outcome = self.job(args, orders={os.path.join(args[0], "JPEGImages"): ["a.jpg", "b.jpg"]})
        self.assertSucceeded(outcome, self.output(
            args, ["1/1 t1"], [], 1, [FOUND.format(1, 2, "a", "t1"), "2/2 b"], 1))
        self.assertTree(self.root, before, {
            "dest/Annotations": None, "dest/JPEGImages/t1.jpg": A,
            "dest/Annotations/t1.xml": b"<a/>"})


class SourceGuardTest(RunCase):

    # (what the case shows, extra entries under the case root, links (link, target)
    #  made after them, source and destination relative to the case root, the
    #  directories the message names: destination's, source's)
    CASES = [
        ("destination is the source", {}, [], "source", "source",
         ("JPEGImages", "JPEGImages")),
        ("destination is the source, spelt with ..", {}, [], "source", "x/../source",
         ("JPEGImages", "JPEGImages")),
        ("destination inside source JPEGImages", {}, [], "source", "source/JPEGImages",
         ("JPEGImages", "JPEGImages")),
        ("destination inside source Annotations", {"source/Annotations/deeper": None}, [],
         "source", "source/Annotations/deeper", ("JPEGImages", "Annotations")),
        ("destination a link to the source", {}, [("link", "source")], "source", "link",
         ("JPEGImages", "JPEGImages")),
        ("source a link to the destination", {}, [("link", "source")], "link", "source",
         ("JPEGImages", "JPEGImages")),
        ("destination Annotations a link to source JPEGImages", {"dest": None},
         [("dest/Annotations", "source/JPEGImages")], "source", "dest",
         ("Annotations", "JPEGImages")),
        ("destination Annotations a link into source Annotations",
         {"dest": None, "source/Annotations/sub": None},
         [("dest/Annotations", "source/Annotations/sub")], "source", "dest",
         ("Annotations", "Annotations")),
        ("the first pair that hits is named",
         {"dest": None},
         [("dest/JPEGImages", "source/Annotations"), ("dest/Annotations", "source/JPEGImages")],
         "source", "dest", ("JPEGImages", "Annotations")),
        ("destination inside the directory the source images link to",
         {"pics/x.jpg": A, "pics/inner": None}, [("source/JPEGImages", "pics")],
         "source", "pics/inner", ("JPEGImages", "JPEGImages")),
    ]

    def test_destination_in_source_rejected_before_anything_is_made(self):
        for number, (note, extra, links, source, dest, (dst_dir, src_dir)) in enumerate(
                self.CASES):
            base = self.path("case%d" % number)
            files = {"source/Annotations/x.xml": b"<x/>", "test/y.jpg": A, "train": None}
            if "source/JPEGImages" not in dict(links):
                files["source/JPEGImages/x.jpg"] = A
            files.update(extra)
            write_tree(base, files)
            for link, target in links:
                os.symlink(os.path.join(base, target), os.path.join(base, link))
            args = [os.path.join(base, source), os.path.join(base, dest),
                    os.path.join(base, "test"), os.path.join(base, "train")]
            message = INSIDE.format(os.path.join(args[1], dst_dir),
                                    os.path.join(args[0], src_dir))
            before = snapshot(self.root)
            outcome = self.job(args, real_listing=True)
            self.assertFailed(outcome, ("ValueError", message), [(INIT, 39)], [], note)
            self.assertTree(self.root, before, {}, note)

    def test_destination_in_a_reference_directory_rejected(self):
        # (what the case shows, links made, destination, TEST and TRAIN relative to
        #  the case root, the directories the message names: destination's, then
        #  the reference directory's argument)
        cases = [
            ("destination is the test directory", [], "test", "test", "train",
             ("JPEGImages", "test")),
            ("destination inside the train directory", [], "train/out", "test", "train",
             ("JPEGImages", "train")),
            ("destination Annotations a link to the train directory",
             [("dest/Annotations", "train")], "dest", "test", "train", ("Annotations", "train")),
            ("test and train the same directory", [], "refs", "refs", "refs",
             ("JPEGImages", "refs")),
        ]
        for number, (note, links, dest, test, train, (dst_dir, ref_dir)) in enumerate(cases):
            base = self.path("case%d" % number)
            write_tree(base, {"source/JPEGImages/x.jpg": A, "source/Annotations/x.xml": b"<x/>",
                              "test/y.jpg": A, "train/z.jpg": B, "refs/y.jpg": A, "dest": None})
            for link, target in links:
                os.symlink(os.path.join(base, target), os.path.join(base, link))
            args = [os.path.join(base, part) for part in ("source", dest, test, train)]
            message = INSIDE_REFERENCE.format(os.path.join(args[1], dst_dir),
                                              os.path.join(base, ref_dir))
            before = snapshot(self.root)
            outcome = self.job(args, real_listing=True)
            self.assertFailed(outcome, ("ValueError", message), [(INIT, 39)], [], note)
            self.assertTree(self.root, before, {}, note)

    def test_unicode_and_byte_string_arguments_together(self):
        # A unicode source beside byte-string paths holding bytes that are not ASCII:
        # the guard compares them as the bytes the file system sees.
        write_tree(self.root, {"source/JPEGImages/x.jpg": X, "source/Annotations/x.xml": b"<x/>",
                               "test/y.jpg": A, "train": None})
        to_unicode = "sys.argv[1] = sys.argv[1].decode('ascii')\n"
        source, test, train = self.path("source"), self.path("test"), self.path("train")
        apart = [source, self.path("d\xc3\xa9st"), test, train]
        outcome = self.job(apart, real_listing=True, before=to_unicode)
        self.assertSucceeded(outcome, self.output(apart, ["1/1 y"], [], 1, ["1/1 x"], 0))

        inside = [source, os.path.join(source, "JPEGImages", "\xc3\xa9"), test, train]
        outcome = self.job(inside, real_listing=True, before=to_unicode)
        message = INSIDE.format(os.path.join(inside[1], "JPEGImages"),
                                os.path.join(source, "JPEGImages"))
        # The child reports its texts as JSON, which gives them back decoded.
        self.assertFailed(outcome, ("ValueError", message.decode("utf-8")), [(INIT, 39)], [])

    def test_destination_bind_mounted_onto_the_source(self):
        # Two unrelated paths, one directory: only its identity shows it.
        write_tree(self.root, {"source/JPEGImages/x.jpg": A, "source/Annotations/x.xml": b"<x/>",
                               "test/y.jpg": A, "train": None, "dest/JPEGImages": None})
        mount_point = self.path("dest", "JPEGImages")
        with open(os.devnull, "wb") as quiet:
            mounted = subprocess.call(["mount", "--bind", self.path("source", "JPEGImages"),
                                       mount_point], stdout=quiet, stderr=quiet) == 0
        if not mounted:
            self.skipTest("mount --bind is not allowed here (needs root and mount rights)")
        self.addCleanup(subprocess.call, ["umount", mount_point])
        args = [self.path("source"), self.path("dest"), self.path("test"), self.path("train")]
        before = snapshot(self.root)
        outcome = self.job(args, real_listing=True)
        message = INSIDE.format(os.path.join(args[1], "JPEGImages"),
                                os.path.join(args[0], "JPEGImages"))
        self.assertFailed(outcome, ("ValueError", message), [(INIT, 39)], [])
        self.assertTree(self.root, before, {})

        # Below the mounted directory as well: the destination's nearest existing
        # ancestor is the source's directory.
        args[1] = self.path("dest", "JPEGImages", "new", "dataset")
        outcome = self.job(args, real_listing=True)
        message = INSIDE.format(os.path.join(args[1], "JPEGImages"),
                                os.path.join(args[0], "JPEGImages"))
        self.assertFailed(outcome, ("ValueError", message), [(INIT, 39)], [])
        self.assertTree(self.root, before, {})


if __name__ == "__main__":
    unittest.main()

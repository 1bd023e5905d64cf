"""Faults and awkward input, end to end.

One table of cases: each lays out a dataset under its own root, imports the
module in a fresh interpreter (after some code of its own when the case needs
it) and then compares the whole outcome of the import, the whole output up to
the failure and the whole tree under the case root, mode bits included. Every
image pair the job copied must be a complete pair (image and annotation)
holding the bytes of one source entry and its annotation.

In the table "{R}" stands for the case root, in paths, messages, output lines
and child code alike.
"""

import contextlib
import os
import stat
import subprocess
import unittest

import support
from support import INIT, SCAN, TreeTestCase, run_job, write_tree


A, B, C = b"image A", b"image B", b"image C"
X = b"content no reference has"

# The job's arguments when a case names none: source, destination, test, train.
ARGS = ["source", "dest", "test", "train"]
# The destination directories the job creates when they are missing.
DEST_DIRS = {"dest": None, "dest/JPEGImages": None, "dest/Annotations": None}
NOBODY = 65534

# Run in the child first: os.listdir gives the real names sorted, so that the
# positions in the output are known in advance.
SORTED_LISTING = r'''
import os
_real_listdir = os.listdir
def _sorted_listdir(path):
    return sorted(_real_listdir(path))
os.listdir = _sorted_listdir
'''

# Run in the child of a case that needs permission bits to hold, when the tests
# run as root (bits do not stop root): the host modules the job imports are
# loaded first (the interpreter's library is not readable for nobody), the
# driver's result directory is handed over so that the result can still be
# written, and the process becomes nobody.
DROP_PRIVILEGES = r'''
import os, md5, shutil
if os.geteuid() == 0:
    os.chown(os.path.dirname(_result_path), %d, %d)
    os.setgroups([])
    os.setgid(%d)
    os.setuid(%d)
''' % (NOBODY, NOBODY, NOBODY, NOBODY)

# A sanitizer build names the frames of a leak report at exit by reading the
# interpreter's library, which nobody cannot; the interpreter's known leaks then
# go unrecognised. Leak checks are off for those children; every other check stays.
NOBODY_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}

# With sys.stdout gone or closed the driver's own write after the import fails
# too; the result is then written from the hook for that uncaught failure.
KEEP_RESULT = r'''
import json, sys
def _write_result(*failure):
    _report["driver_failure"] = failure[0].__name__
    with open(_result_path, "w") as _out:
        json.dump(_report, _out)
sys.excepthook = _write_result
'''

# A standard output that takes LINES lines (passing them on to the real one),
# refuses the next write once, and passes everything after that.
FAILING_STDOUT = r'''
import sys
class StdoutBroke(Exception):
    pass
class _FailingOut(object):
    def __init__(self, lines):
        self.lines, self.refused = lines, False
    def write(self, text):
        if not self.refused and self.lines == 0:
            self.refused = True
            raise StdoutBroke("write refused: %r" % (text,))
        self.lines -= text.count("\n")
        sys.__stdout__.write(text)
    def flush(self):
        sys.__stdout__.flush()
sys.stdout = _FailingOut(LINES)
'''

# Wraps os.listdir: the listing of the source images is taken, then one of the
# listed files is deleted before the job gets to it.
REMOVE_AFTER_LISTING = r'''
import os
_listing = os.listdir
def _listdir_then_remove(path):
    names = _listing(path)
    if path == "{R}/source/JPEGImages":
        os.remove(os.path.join(path, "b.jpg"))
    return names
os.listdir = _listdir_then_remove
'''

LONG_REF = "r" * 251           # + ".jpg": a 255-byte reference name
LONG_SOURCE = "s" * 251        # + ".jpg" and + ".xml": 255 bytes each
NO_EXTENSION = "n" * 255       # a 255-byte entry whose annotation name is 259 bytes

# The headers as a case prints them, with {R} for the case root.
SCANNING = support.SCANNING + "{R}/"
PROCESSING = support.PROCESSING + "{R}/source/JPEGImages"

# The output of the small dataset most fault cases share, up to the source entries.
SMALL = {"source/JPEGImages/x.jpg": A, "source/Annotations/x.xml": b"<x/>",
         "test/y.jpg": A, "train": None}
SMALL_WITHOUT_ANNOTATION = {"source/JPEGImages/x.jpg": A, "source/Annotations": None,
                            "test/y.jpg": A, "train": None}
SMALL_HEAD = [SCANNING + "test", "1/1 y", SCANNING + "train", "total 1 filter files", PROCESSING]
SMALL_MADE = dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": A, "dest/Annotations/y.xml": b"<x/>"})

# Three source entries, two of them matched; the first pair is copied before
# whatever the case does to the second.
THREE = {"source/JPEGImages/a.jpg": A, "source/JPEGImages/b.jpg": B,
         "source/JPEGImages/c.jpg": C, "source/Annotations/a.xml": b"<a/>",
         "source/Annotations/b.xml": b"<b/>", "source/Annotations/c.xml": b"<c/>",
         "test/t1.jpg": A, "test/t2.jpg": B, "train": None}
THREE_HEAD = [SCANNING + "test", "1/2 t1", "2/2 t2", SCANNING + "train",
              "total 2 filter files", PROCESSING,
              "1/3 found and rename same file: a -> t1"]
THREE_MADE = dict(DEST_DIRS, **{"dest/JPEGImages/t1.jpg": A, "dest/Annotations/t1.xml": b"<a/>"})

# The dataset of the standard output cases and its whole output.
PRINTED = {"source/JPEGImages/a.jpg": A, "source/JPEGImages/b.jpg": X,
           "source/Annotations/a.xml": b"<a/>", "test/t1.jpg": A, "test/t2.jpg": B,
           "train": None}
PRINTED_LINES = [SCANNING + "test", "1/2 t1", "2/2 t2", SCANNING + "train",
                 "total 2 filter files", PROCESSING,
                 "1/2 found and rename same file: a -> t1", "2/2 b",
                 "total rename files: 1"]
PRINTED_MADE = dict(DEST_DIRS, **{"dest/JPEGImages/t1.jpg": A,
                                  "dest/Annotations/t1.xml": b"<a/>"})


def case(name, tree, lines, made, error=None, entries=(), args=ARGS, links=(), modes=None,
         before="", drop=False, gone=(), hard_links=()):
    """One row of the table.

    tree: {path under the case root: bytes, or None for a directory}; links:
    (link, target) pairs made after it, a relative target being under the root;
    hard_links: (link, target) pairs made after it, both under the root;
    modes: {path: permission bits} set last; args: the job's four arguments
    relative to the root; before: child code run before the import; drop: the
    child becomes nobody when run as root; error: (exception type, exact
    message) or None for a successful import; entries: the whole list of
    traceback entries; lines: the whole output (up to the failure); made:
    {path: content} of every entry the job creates or replaces under the root;
    gone: paths the case's own child code deletes. Messages and traceback entries
    name a temporary file with TOKEN for the run's token.
    """
    return dict(name=name, tree=tree, lines=lines, made=made, error=error,
                entries=list(entries), args=args, links=list(links), modes=modes or {},
                before=before, drop=drop, gone=set(gone), hard_links=list(hard_links))


CASES = [
    # Missing and unreadable directories.
    case("missing test directory", SMALL, [SCANNING + "missing"], DEST_DIRS,
         ("OSError", "[Errno 2] No such file or directory: '{R}/missing'"),
         [(INIT, 46), (SCAN, 8)], args=["source", "dest", "missing", "train"]),
    case("missing train directory", SMALL, [SCANNING + "test", "1/1 y", SCANNING + "missing"],
         DEST_DIRS, ("OSError", "[Errno 2] No such file or directory: '{R}/missing'"),
         [(INIT, 47), (SCAN, 8)], args=["source", "dest", "test", "missing"]),
    case("missing source JPEGImages",
         {"source/Annotations/x.xml": b"<x/>", "test/y.jpg": A, "train": None},
         SMALL_HEAD, DEST_DIRS,
         ("OSError", "[Errno 2] No such file or directory: '{R}/source/JPEGImages'"),
         [(INIT, 52)]),
    case("unreadable test directory", SMALL, [SCANNING + "test"], DEST_DIRS,
         ("OSError", "[Errno 13] Permission denied: '{R}/test'"),
         [(INIT, 46), (SCAN, 8)], modes={"test": 0}, drop=True),
    case("unreadable train directory", dict(SMALL, **{"train/z.jpg": B}),
         [SCANNING + "test", "1/1 y", SCANNING + "train"], DEST_DIRS,
         ("OSError", "[Errno 13] Permission denied: '{R}/train'"),
         [(INIT, 47), (SCAN, 8)], modes={"train": 0o311}, drop=True),
    case("unreadable reference image", dict(SMALL, **{"test/w.jpg": B}),
         [SCANNING + "test", "1/2 w"], DEST_DIRS,
         ("IOError", "[Errno 13] Permission denied: '{R}/test/y.jpg'"),
         [(INIT, 46), (SCAN, 15)], modes={"test/y.jpg": 0o200}, drop=True),
    case("unreadable source JPEGImages", SMALL, SMALL_HEAD, DEST_DIRS,
         ("OSError", "[Errno 13] Permission denied: '{R}/source/JPEGImages'"),
         [(INIT, 52)], modes={"source/JPEGImages": 0}, drop=True),
    case("unreadable source image", THREE, THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 13] Permission denied: '{R}/source/JPEGImages/b.jpg'"),
         [(INIT, 60)], modes={"source/JPEGImages/b.jpg": 0}, drop=True),
    case("unreadable annotation of a matched image: nothing of the pair", THREE,
         THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 13] Permission denied: '{R}/source/Annotations/b.xml'"),
         [(INIT, 71)], modes={"source/Annotations/b.xml": 0o220}, drop=True),
    # Directories where files are expected.
    case("a .jpg-named directory among the references",
         dict(SMALL, **{"test/a.jpg": B, "test/d.jpg": None}),
         [SCANNING + "test", "1/3 a"], DEST_DIRS,
         ("IOError", "[Errno 21] Is a directory: '{R}/test/d.jpg'"),
         [(INIT, 46), (SCAN, 15)]),
    case("a sub-directory among the source images",
         dict(THREE, **{"source/JPEGImages/b.jpg": None}), THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 21] Is a directory: '{R}/source/JPEGImages/b.jpg'"),
         [(INIT, 60)]),
    case("missing annotation of a matched image: nothing of the pair",
         dict((k, v) for k, v in THREE.items() if k != "source/Annotations/b.xml"),
         THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 2] No such file or directory: '{R}/source/Annotations/b.xml'"),
         [(INIT, 71)]),
    # Destinations that would change the source.
    case("destination inside the source", SMALL, [], {},
         ("ValueError", "destination directory {R}/source/JPEGImages/out/JPEGImages is the "
                        "source directory {R}/source/JPEGImages or lies inside it"),
         [(INIT, 39)], args=["source", "source/JPEGImages/out", "test", "train"]),
    case("destination equal to the source", SMALL, [], {},
         ("ValueError", "destination directory {R}/source/JPEGImages is the "
                        "source directory {R}/source/JPEGImages or lies inside it"),
         [(INIT, 39)], args=["source", "source", "test", "train"]),
    case("destination reached through a link into the source", SMALL, [], {},
         ("ValueError", "destination directory {R}/elsewhere/JPEGImages is the "
                        "source directory {R}/source/Annotations or lies inside it"),
         [(INIT, 39)], args=["source", "elsewhere", "test", "train"],
         links=[("elsewhere", "source/Annotations")]),
    # Destination paths that cannot take the copies.
    case("destination JPEGImages is a file", dict(SMALL, **{"dest/JPEGImages": b"file"}),
         SMALL_HEAD, {"dest/Annotations": None},
         ("IOError", "[Errno 20] Not a directory: "
                     "'{R}/dest/JPEGImages/.velquist-TOKEN-0.jpg.tmp'"),
         [(INIT, 67)]),
    case("destination Annotations is a file", dict(SMALL, **{"dest/Annotations": b"file"}),
         SMALL_HEAD, {"dest/JPEGImages": None},
         ("IOError", "[Errno 20] Not a directory: "
                     "'{R}/dest/Annotations/.velquist-TOKEN-0.xml.tmp'"),
         [(INIT, 71)]),
    # The annotation is copied first: its absence is met before the image's temporary.
    case("destination JPEGImages is a file and the annotation is missing",
         dict(SMALL_WITHOUT_ANNOTATION, **{"dest/JPEGImages": b"file"}),
         SMALL_HEAD, {"dest/Annotations": None},
         ("IOError", "[Errno 2] No such file or directory: '{R}/source/Annotations/x.xml'"),
         [(INIT, 71)]),
    case("a directory at the image's final name: nothing of the pair",
         dict(THREE, **{"dest/JPEGImages/t2.jpg": None}), THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 21] Is a directory: '{R}/dest/JPEGImages/t2.jpg'"), [(INIT, 66)]),
    case("a directory at the annotation's final name: nothing of the pair",
         dict(THREE, **{"dest/Annotations/t2.xml/inner": None}), THREE_HEAD,
         dict(THREE_MADE, **{"dest/Annotations/t2.xml": None}),
         ("IOError", "[Errno 21] Is a directory: '{R}/dest/Annotations/t2.xml'"), [(INIT, 70)]),
    # Final names that exist already are replaced whole, never written through.
    case("final names that are links: to /dev/full, into the source, to a directory",
         dict(THREE, **{"dest/JPEGImages": None, "dest/Annotations": None}),
         THREE_HEAD + ["2/3 found and rename same file: b -> t2", "3/3 c",
                       "total rename files: 2"],
         dict(THREE_MADE, **{"dest/JPEGImages/t2.jpg": B, "dest/Annotations/t2.xml": b"<b/>"}),
         links=[("dest/JPEGImages/t1.jpg", "/dev/full"),
                ("dest/Annotations/t1.xml", "source/Annotations/c.xml"),
                ("dest/JPEGImages/t2.jpg", "source/JPEGImages"),
                ("dest/Annotations/t2.xml", "source/Annotations/a.xml")]),
    case("final names hard-linked to source files",
         dict(THREE, **{"dest/JPEGImages": None, "dest/Annotations": None}),
         THREE_HEAD + ["2/3 found and rename same file: b -> t2", "3/3 c",
                       "total rename files: 2"],
         dict(THREE_MADE, **{"dest/JPEGImages/t2.jpg": B, "dest/Annotations/t2.xml": b"<b/>"}),
         hard_links=[("dest/JPEGImages/t1.jpg", "source/JPEGImages/c.jpg"),
                     ("dest/Annotations/t1.xml", "source/Annotations/c.xml"),
                     ("dest/Annotations/t2.xml", "test/t1.jpg")]),
    case("read-only final names, replaced by a user without root's override",
         dict(PRINTED, **{"dest/JPEGImages/t1.jpg": b"old", "dest/Annotations/t1.xml": b"old"}),
         PRINTED_LINES, PRINTED_MADE,
         modes={"dest/JPEGImages/t1.jpg": 0o444, "dest/Annotations/t1.xml": 0o444}, drop=True),
    # Destinations that would change the reference images.
    case("destination equal to the test directory", SMALL, [], {},
         ("ValueError", "destination directory {R}/test/JPEGImages is the "
                        "reference directory {R}/test or lies inside it"),
         [(INIT, 39)], args=["source", "test", "test", "train"]),
    case("destination Annotations a link to the train directory", dict(SMALL, dest=None), [], {},
         ("ValueError", "destination directory {R}/dest/Annotations is the "
                        "reference directory {R}/train or lies inside it"),
         [(INIT, 39)], links=[("dest/Annotations", "train")]),
    # Standard output missing, closed or failing.
    case("sys.stdout missing", PRINTED, [], DEST_DIRS,
         ("RuntimeError", "lost sys.stdout"), [(INIT, 46), (SCAN, 7)],
         before=KEEP_RESULT + "del sys.stdout\n"),
    case("sys.stdout closed", PRINTED, [], DEST_DIRS,
         ("ValueError", "I/O operation on closed file"), [(INIT, 46), (SCAN, 7)],
         before=KEEP_RESULT + "sys.stdout.close()\n"),
    case("stdout write fails in the test scan", PRINTED, PRINTED_LINES[:2], DEST_DIRS,
         ("StdoutBroke", "write refused: '2/2 t2'"), [(INIT, 46), (SCAN, 26)],
         before=FAILING_STDOUT.replace("LINES", "2")),
    case("stdout write fails at the train header", PRINTED, PRINTED_LINES[:3], DEST_DIRS,
         ("StdoutBroke", "write refused: 'Scaning files in filter dir: {R}/train'"),
         [(INIT, 47), (SCAN, 7)], before=FAILING_STDOUT.replace("LINES", "3")),
    case("stdout write fails after a pair is copied", PRINTED, PRINTED_LINES[:6],
         PRINTED_MADE,
         ("StdoutBroke", "write refused: '1/2 found and rename same file: a -> t1'"),
         [(INIT, 74)], before=FAILING_STDOUT.replace("LINES", "6")),
    case("stdout write fails at the closing total", PRINTED, PRINTED_LINES[:8],
         PRINTED_MADE, ("StdoutBroke", "write refused: 'total rename files: 1'"),
         [(INIT, 79)], before=FAILING_STDOUT.replace("LINES", "8")),
    # Awkward names.
    case("names with spaces",
         {"test/my ref.jpg": A, "train": None, "source/JPEGImages/a b c.png": A,
          "source/JPEGImages/x .jpg": X, "source/Annotations/a b c.xml": b"<abc/>"},
         [SCANNING + "test", "1/1 my ref", SCANNING + "train", "total 1 filter files",
          PROCESSING, "1/2 found and rename same file: a b c -> my ref", "2/2 x ",
          "total rename files: 1"],
         dict(DEST_DIRS, **{"dest/JPEGImages/my ref.jpg": A,
                            "dest/Annotations/my ref.xml": b"<abc/>"})),
    case("names with several dots",
         {"test/a.b.c.jpg": A, "test/d..jpg": B, "train": None,
          "source/JPEGImages/v.w.jpg.png": B, "source/JPEGImages/x.y.z.jpeg": A,
          "source/Annotations/v.w.jpg.xml": b"<vw/>", "source/Annotations/x.y.z.xml": b"<xyz/>"},
         [SCANNING + "test", "1/2 a.b.c", "2/2 d.", SCANNING + "train", "total 2 filter files",
          PROCESSING, "1/2 found and rename same file: v.w.jpg -> d.",
          "2/2 found and rename same file: x.y.z -> a.b.c", "total rename files: 2"],
         dict(DEST_DIRS, **{"dest/JPEGImages/d..jpg": B, "dest/Annotations/d..xml": b"<vw/>",
                            "dest/JPEGImages/a.b.c.jpg": A,
                            "dest/Annotations/a.b.c.xml": b"<xyz/>"})),
    case("names with leading dots",
         {"test/.jpg": A, "test/.hidden.jpg": B, "train": None,
          "source/JPEGImages/..jpg": A, "source/JPEGImages/.jpg": B,
          "source/Annotations/..jpg.xml": b"<dotdot/>",
          "source/Annotations/.jpg.xml": b"<dot/>"},
         [SCANNING + "test", "1/2 .hidden", "2/2 .jpg", SCANNING + "train",
          "total 2 filter files", PROCESSING,
          "1/2 found and rename same file: ..jpg -> .jpg",
          "2/2 found and rename same file: .jpg -> .hidden", "total rename files: 2"],
         dict(DEST_DIRS, **{"dest/JPEGImages/.jpg.jpg": A,
                            "dest/Annotations/.jpg.xml": b"<dotdot/>",
                            "dest/JPEGImages/.hidden.jpg": B,
                            "dest/Annotations/.hidden.xml": b"<dot/>"})),
    case("names that are not UTF-8",
         {"test/\xff\xfe.jpg": A, "train": None, "source/JPEGImages/\xfe\xff.png": A,
          "source/JPEGImages/\x80": X, "source/Annotations/\xfe\xff.xml": b"<ff/>"},
         [SCANNING + "test", "1/1 \xff\xfe", SCANNING + "train", "total 1 filter files",
          PROCESSING, "1/2 \x80", "2/2 found and rename same file: \xfe\xff -> \xff\xfe",
          "total rename files: 1"],
         dict(DEST_DIRS, **{"dest/JPEGImages/\xff\xfe.jpg": A,
                            "dest/Annotations/\xff\xfe.xml": b"<ff/>"})),
    case("255-byte names",
         {"test/" + LONG_REF + ".jpg": A, "train": None,
          "source/JPEGImages/" + LONG_SOURCE + ".jpg": A,
          "source/Annotations/" + LONG_SOURCE + ".xml": b"<long/>"},
         [SCANNING + "test", "1/1 " + LONG_REF, SCANNING + "train", "total 1 filter files",
          PROCESSING, "1/1 found and rename same file: %s -> %s" % (LONG_SOURCE, LONG_REF),
          "total rename files: 1"],
         dict(DEST_DIRS, **{"dest/JPEGImages/" + LONG_REF + ".jpg": A,
                            "dest/Annotations/" + LONG_REF + ".xml": b"<long/>"})),
    case("annotation name longer than 255 bytes",
         {"test/y.jpg": A, "train": None, "source/JPEGImages/" + NO_EXTENSION: A,
          "source/Annotations": None},
         SMALL_HEAD, DEST_DIRS,
         ("IOError", "[Errno 36] File name too long: '{R}/source/Annotations/%s.xml'"
          % NO_EXTENSION), [(INIT, 71)]),
    # Empty files.
    case("empty reference and source images",
         {"test/e.jpg": b"", "train/f.jpg": b"", "source/JPEGImages/z.jpg": b"",
          "source/JPEGImages/w.jpg": X, "source/Annotations/z.xml": b""},
         [SCANNING + "test", "1/1 e", SCANNING + "train",
          "1/1 [WARN] found duplicated files in filter dir: e, f", "total 1 filter files",
          PROCESSING, "1/2 w", "2/2 found and rename same file: z -> e",
          "total rename files: 1"],
         dict(DEST_DIRS, **{"dest/JPEGImages/e.jpg": b"", "dest/Annotations/e.xml": b""})),
    # The source changing under the job.
    case("source image removed between listing and reading", THREE, THREE_HEAD, THREE_MADE,
         ("IOError", "[Errno 2] No such file or directory: '{R}/source/JPEGImages/b.jpg'"),
         [(INIT, 60)], before=REMOVE_AFTER_LISTING, gone=["source/JPEGImages/b.jpg"]),
]


@contextlib.contextmanager
def readable(path, mode, needed):
    """Lets this process read path for a moment when its bits would stop it (not root)."""
    if os.geteuid() == 0 or mode & needed == needed:
        yield
        return
    os.chmod(path, mode | needed)
    try:
        yield
    finally:
        os.chmod(path, mode)


def snapshot(root):
    """({relative path: content}, {relative path: permission bits}) of everything under root.

    content is the bytes of a file, None for a directory and ("link", target) for
    a symbolic link, which is not followed.
    """
    tree, modes = {}, {}

    def visit(path, relative):
        info = os.lstat(path)
        modes[relative] = stat.S_IMODE(info.st_mode)
        if stat.S_ISLNK(info.st_mode):
            tree[relative] = ("link", os.readlink(path))
        elif stat.S_ISDIR(info.st_mode):
            tree[relative] = None
            with readable(path, modes[relative], stat.S_IRUSR | stat.S_IXUSR):
                names = os.listdir(path)
            for name in names:
                visit(os.path.join(path, name), os.path.join(relative, name))
        else:
            with readable(path, modes[relative], stat.S_IRUSR):
                with open(path, "rb") as source:
                    tree[relative] = source.read()

    for name in os.listdir(root):
        visit(os.path.join(root, name), name)
    return tree, modes


def fill(value, root):
    """value with "{R}" replaced by root, inside strings, tuples and lists."""
    if isinstance(value, str):
        return value.replace("{R}", root)
    if isinstance(value, (tuple, list)):
        return type(value)(fill(item, root) for item in value)
    return value


class FaultMatrixTest(TreeTestCase):

    longMessage = True

    def lay_out(self, row, root):
        write_tree(root, row["tree"])
        for link, target in row["links"]:
            os.symlink(os.path.join(root, target), os.path.join(root, link))
        for link, target in row["hard_links"]:
            os.link(os.path.join(root, target), os.path.join(root, link))
        for path, mode in row["modes"].items():
            os.chmod(os.path.join(root, path), mode)
        if row["drop"] and os.geteuid() == 0:
            # nobody must reach the tree and create the destination in it, or
            # replace the names of a destination that exists.
            os.chmod(self.root, 0o755)
            os.chown(root, NOBODY, NOBODY)
            for directory, subdirs, names in os.walk(os.path.join(root, "dest")):
                for entry in [directory] + [os.path.join(directory, n) for n in names]:
                    os.lchown(entry, NOBODY, NOBODY)

    def restore_modes(self):
        for directory, subdirs, names in os.walk(self.root, topdown=True):
            for sub in subdirs:
                path = os.path.join(directory, sub)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)

    def assertPairs(self, note, source, dest, before, after):
        """Every pair the job wrote is whole and comes from one source entry."""
        images, annotations = dest + "/JPEGImages/", dest + "/Annotations/"
        pairs = []
        for path, content in before.items():
            if path.startswith(source + "/JPEGImages/") and content is not None:
                stem = os.path.splitext(os.path.basename(path))[0]
                pairs.append((content, before.get(source + "/Annotations/" + stem + ".xml")))
        written = [path for path in sorted(after) if after[path] != before.get(path, False)]
        for path in written:
            if path.startswith(annotations) and path.endswith(".xml"):
                image = images + path[len(annotations):-len(".xml")] + ".jpg"
                self.assertIn((after.get(image), after[path]), pairs,
                              "%s: pair %r" % (note, path))
            elif path.startswith(images) and path.endswith(".jpg"):
                annotation = annotations + path[len(images):-len(".jpg")] + ".xml"
                self.assertIn(annotation, written, "%s: image without its annotation" % note)

    def test_fault_matrix(self):
        self.addCleanup(self.restore_modes)
        for number, row in enumerate(CASES):
            note = row["name"]
            root = self.path("case%02d" % number)
            os.makedirs(root)
            self.lay_out(row, root)
            outside = dict((target, os.stat(target).st_mode) for _, target in row["links"]
                           if os.path.isabs(target))
            before, before_modes = snapshot(root)
            before_code = SORTED_LISTING + (DROP_PRIVILEGES if row["drop"] else "") + \
                fill(row["before"], root)
            # A child that drops to nobody imports the module from where nobody reaches it.
            outcome = run_job([os.path.join(root, arg) for arg in row["args"]],
                              before=before_code,
                              env=dict(NOBODY_ENV, PYTHONPATH=support.reachable_build_dir())
                              if row["drop"] else None)
            error = fill(row["error"], root)
            self.assertEqual(
                (outcome.ok, outcome.exc_type, support.without_run_token(outcome.message),
                 outcome.entries),
                (error is None, error and error[0], error and error[1], row["entries"]),
                "%s: %r" % (note, outcome))
            self.assertEqual(outcome.lines, fill(row["lines"], root), note)
            self.assertEqual(outcome.stderr, "", note)
            after, after_modes = snapshot(root)
            expected = dict((path, content) for path, content in before.items()
                            if path not in row["gone"])
            expected.update(row["made"])
            self.assertEqual(after, expected, note)
            # What the job did not write keeps its permission bits.
            self.assertEqual(
                dict((path, mode) for path, mode in after_modes.items()
                     if path in before and path not in row["made"]),
                dict((path, mode) for path, mode in before_modes.items()
                     if path not in row["made"] and path not in row["gone"]), note)
            for target, mode in outside.items():
                self.assertEqual(os.stat(target).st_mode, mode, "%s: %s" % (note, target))
            source, dest = row["args"][:2]
            self.assertPairs(note, source, dest, before, after)


class DiskFullTest(TreeTestCase):
    """The destination is a small file system of its own that fills up mid-pair.

    Every destination name must then hold its old whole content or a whole new
    copy, and no temporary file may be left."""

    longMessage = True
    KIB = 1024

    def mount_small_destination(self, size_kib):
        dest = self.path("dest")
        os.makedirs(dest)
        with open(os.devnull, "wb") as quiet:
            mounted = subprocess.call(
                ["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kib, "tmpfs", dest],
                stdout=quiet, stderr=quiet) == 0
        if not mounted:
            self.skipTest("cannot mount a small tmpfs here (needs root and mount rights)")
        self.addCleanup(subprocess.call, ["umount", dest])
        return dest

    def test_full_destination_keeps_every_name_whole(self):
        big = b"B" * (256 * self.KIB)
        # (the copy that does not fit, the line that reports it)
        cases = [
            ("the annotation", {"source/Annotations/b.xml": big}, 71),
            ("the image", {"source/JPEGImages/b.jpg": big, "test/t2.jpg": big}, 67),
        ]
        for note, overrides, line in cases:
            self.setUp()
            files = dict(THREE, **overrides)
            write_tree(self.root, files)
            dest = self.mount_small_destination(64)
            write_tree(dest, {"JPEGImages/t2.jpg": b"old image", "Annotations/t2.xml": b"old"})
            before = snapshot(self.root)[0]
            outcome = run_job([self.path(arg) for arg in ARGS], before=SORTED_LISTING)
            self.assertEqual((outcome.ok, outcome.exc_type, outcome.message, outcome.entries[:1]),
                             (False, "IOError", "[Errno 28] No space left on device",
                              [(INIT, line)]), "%s: %r" % (note, outcome))
            self.assertEqual(outcome.lines, fill(THREE_HEAD, self.root), note)
            expected = dict(before)
            expected.update({"dest/JPEGImages/t1.jpg": A, "dest/Annotations/t1.xml": b"<a/>"})
            self.assertEqual(snapshot(self.root)[0], expected, note)


if __name__ == "__main__":
    unittest.main()

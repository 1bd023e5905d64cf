"""The native engine against the module: the same job on the same tree gives the same outcome.

Each case lays out one tree under a root per run (the module, the command with
--engine=native, and on some cases the command with -j 1 and -j 8), runs each
with its root as working directory and compares the runs on the whole of what
they must agree on: exit status, standard output byte for byte, the last line
of standard error, the whole tree under the root afterwards (names, contents,
permission bits, link counts, symbolic links and their targets), and, for each
run, the source and reference directories as they were before it.

Two sets of cases: a few hundred small random datasets drawn from a fixed seed
(VELQUIST_PARITY_SEED picks another), and a table of faults, each row checked
also against the last line the module must end with, so that a row that no
longer reaches its fault is seen.
"""

import errno
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from multiprocessing.pool import ThreadPool

import parity_support
from parity_support import (DRY_RUN, EIGHT_THREADS, MODULE, NATIVE, NOBODY, ONE_THREAD, REWRITE,
                            compare_runs, describe, inputs_changed, lay_out, run_one, snapshot,
                            tree_differences)
from support import TreeTestCase, interpreter_env, reachable_build_dir, write_tree

ARGS = ["source", "dest", "test", "train"]

# Runs that drop to nobody must reach the command and the module, wherever the checkout
# is: every run of these tests (and of the tests that import this module's fixtures)
# uses the copies in support.reachable_build_dir().
_built = {}


def setUpModule():
    _built.update(command=parity_support.COMMAND, build_dir=parity_support.BUILD_DIR)
    parity_support.BUILD_DIR = reachable_build_dir()
    parity_support.COMMAND = os.path.join(parity_support.BUILD_DIR, "velquist")


def tearDownModule():
    parity_support.COMMAND = _built["command"]
    parity_support.BUILD_DIR = _built["build_dir"]


def require_command(test):
    if not os.path.isfile(parity_support.COMMAND):
        test.fail("the native command is not built: %s" % parity_support.COMMAND)


# ---------------------------------------------------------------------------------------------
# Random datasets.

SEED = int(os.environ.get("VELQUIST_PARITY_SEED", "20261223"))
DATASETS = 240
WORKERS = 8

BIG = b"x" * 70000
# Same sizes with other bytes, a shared long prefix, and the empty file.
CONTENTS = [b"", b"p", b"q", b"pq", b"qp", b"\x00\xff", BIG + b"1", BIG + b"2"]
SOURCE_ONLY = [b"r", b"only ever in the source", BIG + b"3"]
REFERENCE_SUFFIXES = [".jpg"] * 6 + [".JPG", ".png", "", ".jpg.png", ".jpeg"]
SOURCE_SUFFIXES = [".jpg", ".jpg", ".png", "", ".JPG", ".jpg.bak"]
ALPHABET = "ab. '"
ODD_NAMES = [
    ".jpg", "..jpg", "a..jpg", ".hidden.jpg", " .jpg", "a b.c d.jpg", "\xff\xfe.jpg",
    "caf\xc3\xa9.jpg", 'say "x".jpg', "back\\slash.jpg", "tab\t.jpg", "r" * 251 + ".jpg",
    "n" * 255, "s" * 251 + ".png", "no extension", "...", ".a.b.", "new\nline.jpg",
    "\x7f\x01.jpg",
]
FILE_MODES = [0o644, 0o600, 0o444, 0o400, 0o755, 0o640, 0o604, 0o777]
SPECIAL_MODES = [0o4755, 0o2644, 0o1600]


def stem(name):
    return os.path.splitext(name)[0]


def random_name(rng, suffixes, taken):
    while True:
        if rng.random() < 0.15:
            name = rng.choice(ODD_NAMES)
        else:
            name = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 3))) + \
                rng.choice(suffixes)
        if name not in (".", "..", "") and name not in taken:
            return name


def random_mode(rng):
    if os.geteuid() == 0 and rng.random() < 0.1:
        return rng.choice(SPECIAL_MODES)
    return rng.choice(FILE_MODES)


def draw_dataset(rng):
    """One dataset: the arguments for lay_out, the job's arguments and the runs to compare."""
    tree = {"source/JPEGImages": None, "source/Annotations": None, "test": None,
            "train": None, "outside/keep.txt": b"kept outside the destination"}
    modes, links, hard_links = {}, [], []
    references = {}
    for directory in ("test", "train"):
        taken = set()
        for _ in range(rng.randint(0, 6)):
            name = random_name(rng, REFERENCE_SUFFIXES, taken)
            taken.add(name)
            tree[directory + "/" + name] = rng.choice(CONTENTS)
            if name.endswith(".jpg"):
                references[directory + "/" + name] = tree[directory + "/" + name]
        if rng.random() < 0.15:
            tree[directory + "/folder.png"] = None
    same_references = rng.random() < 0.1

    matched_stems = set()
    taken = set()
    for _ in range(rng.randint(0, 8)):
        name = random_name(rng, SOURCE_SUFFIXES, taken)
        taken.add(name)
        path = "source/JPEGImages/" + name
        if references and rng.random() < 0.08:
            target = rng.choice(sorted(references))
            links.append((path, "../../" + target))
            content = references[target]
        else:
            if references and rng.random() < 0.4:
                content = rng.choice(sorted(references.values()))
            else:
                content = rng.choice(CONTENTS + SOURCE_ONLY)
            tree[path] = content
            modes[path] = random_mode(rng)
        if content in references.values():
            matched_stems.add(stem(name))
    for key in sorted(set(stem(name) for name in taken)):
        # A 255-byte stem has no annotation that a file system can hold.
        if len(key) <= 251 and rng.random() < (0.95 if key in matched_stems else 0.6):
            path = "source/Annotations/" + key + ".xml"
            tree[path] = b"<annotation of %r/>" % key
            modes[path] = random_mode(rng)

    dest = rng.choice(["dest", "./dest", "dest/", "new/deeper/dest"])
    if dest != "new/deeper/dest" and rng.random() < 0.5:
        tree["dest/JPEGImages"] = tree["dest/Annotations"] = None
        tree["dest/kept.txt"] = b"kept in the destination"
        sources = sorted(path for path in tree if path.startswith("source/") and tree[path])
        targets = sorted(set(stem(os.path.basename(path)) for path in references))
        for target in targets:
            for directory, suffix in (("dest/JPEGImages/", ".jpg"), ("dest/Annotations/", ".xml")):
                if rng.random() >= 0.4:
                    continue
                path = directory + target + suffix
                kind = rng.choice(["old", "old", "inner link", "outer link", "absolute link",
                                   "directory link", "dangling link", "hard link"])
                if kind == "old":
                    tree[path] = b"old " + path
                    modes[path] = random_mode(rng)
                elif kind == "inner link":
                    links.append((path, "../kept.txt"))
                elif kind == "outer link":
                    links.append((path, "../../outside/keep.txt"))
                elif kind == "absolute link":
                    links.append((path, "{R}/outside/keep.txt"))
                elif kind == "directory link":
                    links.append((path, "../../outside"))
                elif kind == "dangling link":
                    links.append((path, "nowhere"))
                elif sources:
                    hard_links.append((path, rng.choice(sources)))

    test = rng.choice(["test", "./test", "test/"])
    train = rng.choice(["test", "./test"]) if same_references else rng.choice(["train", "train/"])
    args = [rng.choice(["source", "./source", "source/", "source//"]), dest, test, train]
    if rng.random() < 0.2:
        args = ["{R}/" + arg for arg in args]
    layout = dict(tree=tree, links=links, hard_links=hard_links, modes=modes)
    return layout, args


def show_layout(layout):
    def short(content):
        return content if content is None or len(content) <= 24 else "<%d bytes>" % len(content)

    return repr(dict(layout, tree=dict((path, short(content))
                                       for path, content in layout["tree"].items())))


def run_dataset(case_root, layout, args, sides):
    runs = []
    for side in sides:
        root = os.path.join(case_root, side[0].replace(" ", ""))
        lay_out(root, **layout)
        runs.append(run_one(side, root, args))
    problems = compare_runs(runs, [args[0], args[2], args[3]])
    shutil.rmtree(case_root, True)
    return problems, describe(runs)


class RandomDatasetParityTest(TreeTestCase):

    def setUp(self):
        super(RandomDatasetParityTest, self).setUp()
        require_command(self)

    def test_random_datasets(self):
        rng = random.Random(SEED)
        cases = []
        for number in range(DATASETS):
            layout, args = draw_dataset(rng)
            # Every fourth dataset also under one and under eight threads.
            sides = [MODULE, NATIVE] + ([ONE_THREAD, EIGHT_THREADS] if number % 4 == 0 else [])
            cases.append((number, layout, args, sides))
        pool = ThreadPool(WORKERS)
        try:
            results = pool.map(
                lambda case: run_dataset(self.path("case%03d" % case[0]), *case[1:]), cases)
        finally:
            pool.close()
            pool.join()
        reports = []
        for (number, layout, args, _), (problems, runs) in zip(cases, results):
            if problems:
                reports.append("seed %d, dataset %d, arguments %r\n%s\n%s\nlayout: %s" % (
                    SEED, number, args, runs, "\n".join(problems), show_layout(layout)))
        if reports:
            self.fail("%d of %d datasets (seed %d) differ; the first of them:\n\n%s" % (
                len(reports), DATASETS, SEED, "\n\n".join(reports[:5])))

    def test_dry_run_prints_what_the_job_prints_and_changes_nothing(self):
        # The same datasets' first ones: a dry run gives the module's output, exit
        # status and failure line (a missing annotation included), and leaves the whole
        # tree as it found it.
        rng = random.Random(SEED)
        reports = []
        for number in range(DATASETS // 4):
            layout, args = draw_dataset(rng)
            case_root = self.path("dry%03d" % number)
            runs = []
            for side in (MODULE, DRY_RUN):
                root = os.path.join(case_root, side[0].replace(" ", ""))
                lay_out(root, **layout)
                runs.append(run_one(side, root, args))
            problems = dry_run_problems(runs[0], runs[1], [args[0], args[2], args[3]])
            if problems:
                reports.append("seed %d, dataset %d, arguments %r\n%s\n%s" % (
                    SEED, number, args, describe(runs), "\n".join(problems)))
            shutil.rmtree(case_root, True)
        self.assertEqual(reports, [], "\n\n".join(reports[:3]))


def dry_run_problems(module, dry, input_args):
    """How a dry run differs from the module's run: it must print the same, end with the
    same status and failure line, and leave the whole tree as it was."""
    problems = inputs_changed(dry, input_args)
    for field in ("returncode", "stdout", "last_error"):
        if getattr(module, field) != getattr(dry, field):
            problems.append("%s: module %r, dry run %r" % (
                field, getattr(module, field), getattr(dry, field)))
    return problems + tree_differences("before", dry.before, "after", dry.after)


# ---------------------------------------------------------------------------------------------
# Faults.

A, B, C, D, E = (b"image " + letter for letter in "ABCDE")
# Five source entries, all matched: a, b, c by TEST and d, e by TRAIN.
FIVE = {"test/t1.jpg": A, "test/t2.jpg": B, "test/t3.jpg": C, "train/u1.jpg": D,
        "train/u2.jpg": E}
REFERENCE_OF = {"a": "t1", "b": "t2", "c": "t3", "d": "u1", "e": "u2"}
for _key, _content in zip("abcde", (A, B, C, D, E)):
    FIVE["source/JPEGImages/%s.jpg" % _key] = _content
    FIVE["source/Annotations/%s.xml" % _key] = b"<%s/>" % _key


def listing_order(names):
    """The order os.listdir gives names in, on the file system the cases are made on."""
    probe = tempfile.mkdtemp(prefix="velquist-listing-")
    try:
        for name in names:
            open(os.path.join(probe, name), "w").close()
        return os.listdir(probe)
    finally:
        shutil.rmtree(probe)


# The stem of the third source entry of FIVE as listed: two pairs are copied before it.
MIDDLE = stem(listing_order(["%s.jpg" % key for key in "abcde"])[2])
MIDDLE_REFERENCE = REFERENCE_OF[MIDDLE]


def five(**changes):
    """FIVE with paths of changes (with "M" for the middle stem) set, or removed for False."""
    tree = dict(FIVE)
    for path, content in changes.items():
        path = path.replace("M.", MIDDLE + ".").replace("R.", MIDDLE_REFERENCE + ".")
        if content is False:
            del tree[path]
        else:
            tree[path] = content
    return tree


# A long listing, every entry matched; the annotation of the one listed at position
# LATE (0-based) is missing, so that threads running ahead have much to do past it.
LONG = {"train": None}
for _number in range(120):
    LONG["source/JPEGImages/e%03d.jpg" % _number] = b"long %d" % _number
    LONG["source/Annotations/e%03d.xml" % _number] = b"<e%d/>" % _number
    LONG["test/r%03d.jpg" % _number] = b"long %d" % _number
LATE = 100
LATE_STEM = stem(listing_order([os.path.basename(path) for path in LONG
                                if path.startswith("source/JPEGImages/")])[LATE])
del LONG["source/Annotations/%s.xml" % LATE_STEM]

# A stem whose repr needs escapes and the other quote.
ODD_STEM = "it's \"q\"\t\xff\x7f\n"

# One matched source entry, at position 0.
SMALL = {"source/JPEGImages/x.jpg": A, "source/Annotations/x.xml": b"<x/>", "test/y.jpg": A,
         "train": None}
SMALL_WITHOUT_ANNOTATION = dict((path, content) for path, content in SMALL.items()
                                if path != "source/Annotations/x.xml")
SMALL_WITHOUT_ANNOTATION["source/Annotations"] = None
DEST_DIRS = {"dest/JPEGImages": None, "dest/Annotations": None}

# A small file system under the destination (its free pages given by each row) for
# four pairs of five pages and one.
PAGE = 4096
FULL_SIZE = 64 * PAGE
FULL = {"train": None}
for _number in range(1, 5):
    FULL["source/JPEGImages/f%d.jpg" % _number] = chr(_number) * (5 * PAGE - 500)
    FULL["source/Annotations/f%d.xml" % _number] = b"<f%d/>" % _number * 40
    FULL["test/t%d.jpg" % _number] = chr(_number) * (5 * PAGE - 500)
# Forty pairs of a page each, for more pairs than threads before the file system is full.
MANY_SMALL = {"train": None}
for _number in range(40):
    MANY_SMALL["source/JPEGImages/m%02d.jpg" % _number] = b"%02d" % _number * 500
    MANY_SMALL["source/Annotations/m%02d.xml" % _number] = b"<m%02d/>" % _number
    MANY_SMALL["test/s%02d.jpg" % _number] = b"%02d" % _number * 500
# Thirty pairs on a file system of so many inodes: 63 are what the module needs, its
# root, the two directories, the sixty copies and, at the last pair, its two temporaries.
THIRTY = {"train": None}
for _number in range(30):
    THIRTY["source/JPEGImages/i%02d.jpg" % _number] = b"inode %d" % _number
    THIRTY["source/Annotations/i%02d.xml" % _number] = b"<i%02d/>" % _number
    THIRTY["test/j%02d.jpg" % _number] = b"inode %d" % _number
FULL_OLD = {"dest/JPEGImages/t1.jpg": b"old t1 image", "dest/Annotations/t1.xml": b"<old t1/>",
            "dest/JPEGImages/t3.jpg": b"old t3 image"}


def long_dest(length):
    """dest, spelled as a path of length bytes (an even length): "./" repeated, then dest."""
    return "./" * ((length - len("dest")) // 2) + "dest"


def mount(*command):
    try:
        subprocess.check_call(("mount",) + command, stderr=subprocess.STDOUT,
                              stdout=open(os.devnull, "w"))
    except (OSError, subprocess.CalledProcessError) as error:
        raise unittest.SkipTest("cannot mount (%s): %s" % (" ".join(command), error))


def row(name, tree, expect, args=ARGS, links=(), modes=None, fifos=(), nobody=False,
        owners=None, umask=None, free_pages=None, binds=(), whole_copies=False, status=1,
        prefix=(), timeout=None, dry_run=True, plain_build=False, inodes=None, at_pipe=None):
    """One fault.

    expect: the last line of the module's standard error, with "{R}" for the root
    and "TOKEN" for the run's token in a temporary name ("" for none). nobody: every
    run as user 65534 on a tree owned by it but for owners ({path: user}). umask:
    every run's, when not the harness's own. Every row but a full
    file system is also a dry run's, which must stop as the module does, without
    writing. free_pages: dest is a small file system with this
    many pages free; inodes: dest is a file system of this many inodes. binds: (path, mount point) bind mounts, (path, mount point,
    "ro") read-only ones. whole_copies: every
    destination name must hold its old content or a whole copy afterwards.
    status: the module's exit status. prefix: a command line every run is started
    through. timeout: seconds after which a run is killed, for a row where waiting
    for ever is the fault. dry_run: False where the real run reads what its own
    earlier pairs wrote, or meets its fault only by writing, which a dry run
    cannot foresee. plain_build: the row is skipped for a sanitizer build of the
    command, whose runtime needs descriptors and address space of its own (its checks
    then fail under the row's limit).
    at_pipe: (path, change): once a run waits at the named pipe path (one of fifos),
    change(root) changes the tree, and then the pipe gives an empty content; the tree as
    it was after the change is the one the inputs are compared with.
    """
    return dict(name=name, tree=tree, expect=expect, args=args, links=list(links),
                modes=modes or {}, fifos=list(fifos), nobody=nobody, owners=owners or {},
                umask=umask, free_pages=free_pages, binds=list(binds), whole_copies=whole_copies,
                status=status, prefix=tuple(prefix), timeout=timeout, dry_run=dry_run,
                plain_build=plain_build, inodes=inodes, at_pipe=at_pipe)


FAULTS = [
    # Missing directories.
    row("missing TEST", SMALL, "OSError: [Errno 2] No such file or directory: 'missing'",
        args=["source", "dest", "missing", "train"]),
    row("missing TRAIN", SMALL, "OSError: [Errno 2] No such file or directory: 'missing'",
        args=["source", "dest", "test", "missing"]),
    row("missing SOURCE", SMALL,
        "OSError: [Errno 2] No such file or directory: '{R}/nowhere/JPEGImages'",
        args=["{R}/nowhere", "{R}/dest", "{R}/test", "{R}/train"]),
    row("missing source JPEGImages",
        {"source/Annotations/x.xml": b"<x/>", "test/y.jpg": A, "train": None},
        "OSError: [Errno 2] No such file or directory: 'source/JPEGImages'"),
    # What is not a readable file where one is read.
    row("a directory named x.jpg among the references", five(**{"train/x.jpg": None}),
        "IOError: [Errno 21] Is a directory: 'train/x.jpg'"),
    row("a sub-directory among the source images", five(**{"source/JPEGImages/M.jpg": None}),
        "IOError: [Errno 21] Is a directory: 'source/JPEGImages/%s.jpg'" % MIDDLE),
    row("a dangling link among the source images", five(**{"source/JPEGImages/M.jpg": False}),
        "IOError: [Errno 2] No such file or directory: 'source/JPEGImages/%s.jpg'" % MIDDLE,
        links=[("source/JPEGImages/%s.jpg" % MIDDLE, "gone.jpg")]),
    row("a missing annotation at a middle entry", five(**{"source/Annotations/M.xml": False}),
        "IOError: [Errno 2] No such file or directory: '{R}/source/Annotations/%s.xml'" % MIDDLE,
        args=["{R}/" + arg for arg in ARGS]),
    row("a missing annotation with quotes, a tab and other bytes in its name",
        {"source/JPEGImages/%s.png" % ODD_STEM: A, "test/y.jpg": A, "train": None},
        "IOError: [Errno 2] No such file or directory: %r" % (
            "source/Annotations/%s.xml" % ODD_STEM)),
    row("an annotation that is a named pipe", five(**{"source/Annotations/M.xml": False}),
        "shutil.SpecialFileError: `source/Annotations/%s.xml` is a named pipe" % MIDDLE,
        fifos=["source/Annotations/%s.xml" % MIDDLE]),
    # It opens, and its first read fails.
    row("an annotation that cannot be read", five(**{"source/Annotations/M.xml": False}),
        "IOError: [Errno 5] Input/output error",
        links=[("source/Annotations/%s.xml" % MIDDLE, "/proc/self/mem")]),
    # The guard.
    row("DEST equal to SOURCE", SMALL,
        "ValueError: destination directory source/JPEGImages is the source directory "
        "source/JPEGImages or lies inside it", args=["source", "source", "test", "train"]),
    row("DEST inside SOURCE", SMALL,
        "ValueError: destination directory source/Annotations/out/JPEGImages is the source "
        "directory source/Annotations or lies inside it",
        args=["source", "source/Annotations/out", "test", "train"]),
    row("DEST reaching SOURCE through a symbolic link", SMALL,
        "ValueError: destination directory {R}/elsewhere/JPEGImages is the source directory "
        "{R}/source/JPEGImages or lies inside it",
        args=["{R}/source", "{R}/elsewhere", "{R}/test", "{R}/train"],
        links=[("elsewhere", "source")]),
    row("DEST/Annotations a link to TRAIN", dict(SMALL, **{"dest/JPEGImages": None}),
        "ValueError: destination directory dest/Annotations is the reference directory train "
        "or lies inside it", links=[("dest/Annotations", "../train")]),
    row("DEST equal to TEST", SMALL,
        "ValueError: destination directory test/JPEGImages is the reference directory test "
        "or lies inside it", args=["source", "test", "test", "train"]),
    row("DEST/JPEGImages a bind mount of the source images",
        dict(SMALL, **{"mirror/JPEGImages": None}),
        "ValueError: destination directory mirror/JPEGImages is the source directory "
        "source/JPEGImages or lies inside it", args=["source", "mirror", "test", "train"],
        binds=[("source/JPEGImages", "mirror/JPEGImages")]),
    row("DEST under a bind mount of TRAIN", dict(SMALL, **{"bound": None}),
        "ValueError: destination directory bound/new/dest/JPEGImages is the reference "
        "directory train or lies inside it", args=["source", "bound/new/dest", "test", "train"],
        binds=[("train", "bound")]),
    # Destinations that cannot take the copies.
    row("DEST a file", dict(SMALL, dest=b"a file"),
        "OSError: [Errno 20] Not a directory: 'dest/JPEGImages'"),
    row("DEST/JPEGImages a file", dict(SMALL, **{"dest/JPEGImages": b"a file"}),
        "IOError: [Errno 20] Not a directory: "
        "'{R}/dest/JPEGImages/.velquist-TOKEN-0.jpg.tmp'", args=["{R}/" + arg for arg in ARGS]),
    row("DEST/Annotations a file", dict(SMALL, **{"dest/Annotations": b"a file"}),
        "IOError: [Errno 20] Not a directory: 'dest/Annotations/.velquist-TOKEN-0.xml.tmp'"),
    # The annotation is copied first: its absence is met before the image's temporary.
    row("DEST/JPEGImages a file and the annotation missing",
        dict(SMALL_WITHOUT_ANNOTATION, **{"dest/JPEGImages": b"a file"}),
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/x.xml'"),
    # Made with its parents, on a path spelled with "." and doubled slashes.
    row("a missing annotation, DEST made on an odd path", SMALL_WITHOUT_ANNOTATION,
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/x.xml'",
        args=["source", "new/.//dest/.", "test", "train"]),
    row("a file among DEST's parents", dict(SMALL, blocker=b"a file"),
        "OSError: [Errno 20] Not a directory: 'blocker/dest'",
        args=["source", "blocker/dest", "test", "train"]),
    row("DEST a dangling link", SMALL,
        "OSError: [Errno 2] No such file or directory: 'dest/JPEGImages'",
        links=[("dest", "nowhere")]),
    row("DEST/JPEGImages a dangling link", dict(SMALL, dest=None),
        "OSError: [Errno 17] File exists: 'dest/JPEGImages'",
        links=[("dest/JPEGImages", "nowhere")]),
    row("a real directory at a final image name",
        five(**dict(DEST_DIRS, **{"dest/JPEGImages/R.jpg": None})),
        "IOError: [Errno 21] Is a directory: 'dest/JPEGImages/%s.jpg'" % MIDDLE_REFERENCE),
    row("a real directory at a final annotation name",
        five(**dict(DEST_DIRS, **{"dest/Annotations/R.xml": None})),
        "IOError: [Errno 21] Is a directory: 'dest/Annotations/%s.xml'" % MIDDLE_REFERENCE),
    # Checked in order: the image's final name holds a file, the annotation's a directory.
    row("a real directory at a final annotation name, a file at the image's",
        five(**dict(DEST_DIRS, **{"dest/JPEGImages/R.jpg": b"old image",
                                  "dest/Annotations/R.xml": None})),
        "IOError: [Errno 21] Is a directory: 'dest/Annotations/%s.xml'" % MIDDLE_REFERENCE),
    # What permission bits refuse.
    row("unreadable TEST", SMALL, "OSError: [Errno 13] Permission denied: 'test'",
        modes={"test": 0}, nobody=True),
    row("an unreadable reference image", FIVE,
        "IOError: [Errno 13] Permission denied: 'train/u1.jpg'",
        modes={"train/u1.jpg": 0o200}, nobody=True),
    row("source JPEGImages that cannot be listed", FIVE,
        "OSError: [Errno 13] Permission denied: 'source/JPEGImages'",
        modes={"source/JPEGImages": 0o311}, nobody=True),
    row("an unreadable source image at a middle entry", FIVE,
        "IOError: [Errno 13] Permission denied: 'source/JPEGImages/%s.jpg'" % MIDDLE,
        modes={"source/JPEGImages/%s.jpg" % MIDDLE: 0o200}, nobody=True),
    row("an unreadable annotation at a middle entry", FIVE,
        "IOError: [Errno 13] Permission denied: 'source/Annotations/%s.xml'" % MIDDLE,
        modes={"source/Annotations/%s.xml" % MIDDLE: 0o220}, nobody=True),
    row("DEST/JPEGImages not writable", dict(SMALL, **DEST_DIRS),
        "IOError: [Errno 13] Permission denied: 'dest/JPEGImages/.velquist-TOKEN-0.jpg.tmp'",
        modes={"dest/JPEGImages": 0o555}, nobody=True),
    row("a DEST parent not writable", dict(SMALL, locked=None),
        "OSError: [Errno 13] Permission denied: 'locked/dest'",
        args=["source", "locked/dest", "test", "train"], modes={"locked": 0o555}, nobody=True),
    row("a DEST parent not writable two levels up", dict(SMALL, locked=None),
        "OSError: [Errno 13] Permission denied: 'locked/new'",
        args=["source", "locked/new/dest", "test", "train"], modes={"locked": 0o555},
        nobody=True),
    # Made without the owner's write bit, a directory refuses what goes into it.
    row("DEST made under a umask without the owner's write bit", SMALL,
        "OSError: [Errno 13] Permission denied: 'dest/JPEGImages'", umask=0o277, nobody=True),
    row("DEST/JPEGImages made under that umask", dict(SMALL, **{"dest/Annotations": None}),
        "IOError: [Errno 13] Permission denied: 'dest/JPEGImages/.velquist-TOKEN-0.jpg.tmp'",
        umask=0o277, nobody=True),
    row("another user's final image name in a sticky DEST/JPEGImages",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": b"root's y"})),
        "OSError: [Errno 1] Operation not permitted",
        modes={"dest/JPEGImages": 0o1777}, nobody=True,
        owners={"dest/JPEGImages": 0, "dest/JPEGImages/y.jpg": 0}),
    # A final name that cannot be replaced.
    row("a final image name that is a mount point",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": b"old y", "outside": b"o"})),
        "OSError: [Errno 16] Device or resource busy",
        binds=[("outside", "dest/JPEGImages/y.jpg")]),
    # The image's rename fails after the annotation's: the annotation's final name
    # gets back what it held.
    row("a final image name that is a mount point, an old annotation at its name",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": b"old y", "outside": b"o",
                                         "dest/Annotations/y.xml": b"<old y/>"})),
        "OSError: [Errno 16] Device or resource busy",
        binds=[("outside", "dest/JPEGImages/y.jpg")]),
    row("a final annotation name that is a mount point",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/Annotations/y.xml": b"old y", "outside": b"o"})),
        "OSError: [Errno 16] Device or resource busy",
        binds=[("outside", "dest/Annotations/y.xml")]),
    # Permission bits do not stop root; a read-only mount does.
    row("DEST on a read-only mount", dict(SMALL, **{"ro/JPEGImages": None, "ro/Annotations": None,
                                                   "dest": None}),
        "IOError: [Errno 30] Read-only file system: 'dest/Annotations/.velquist-TOKEN-0.xml.tmp'",
        binds=[("ro", "dest", "ro")]),
    row("DEST/JPEGImages to be made on a read-only mount", dict(SMALL, ro=None, dest=None),
        "OSError: [Errno 30] Read-only file system: 'dest/JPEGImages'",
        binds=[("ro", "dest", "ro")]),
    # A pair whose copies DEST holds already fails where DEST cannot take a copy, as
    # the module's copy does.
    row("DEST on a read-only mount holding the pair's copies",
        dict(SMALL, **{"ro/JPEGImages/y.jpg": A, "ro/Annotations/y.xml": b"<x/>", "dest": None}),
        "IOError: [Errno 30] Read-only file system: 'dest/Annotations/.velquist-TOKEN-0.xml.tmp'",
        binds=[("ro", "dest", "ro")]),
    row("DEST/JPEGImages not writable, holding the pair's copies",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": A,
                                         "dest/Annotations/y.xml": b"<x/>"})),
        "IOError: [Errno 13] Permission denied: 'dest/JPEGImages/.velquist-TOKEN-0.jpg.tmp'",
        modes={"dest/JPEGImages": 0o555}, nobody=True),
    row("a final image name that is a mount point holding its copy",
        dict(SMALL, **dict(DEST_DIRS, **{"dest/JPEGImages/y.jpg": A, "outside": A,
                                         "dest/Annotations/y.xml": b"<x/>"})),
        "OSError: [Errno 16] Device or resource busy",
        binds=[("outside", "dest/JPEGImages/y.jpg")]),
        row("a missing annotation late in a long listing", LONG,
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/%s.xml'" % LATE_STEM),
    # A full destination file system: the old copies take three of the fourteen pages.
    row("DEST filling up over old copies", dict(FULL, **dict(DEST_DIRS, **FULL_OLD)),
        "IOError: [Errno 28] No space left on device", free_pages=14, whole_copies=True),
    row("DEST filling up empty", dict(FULL, **DEST_DIRS),
        "IOError: [Errno 28] No space left on device", free_pages=14, whole_copies=True),
    # DEST spelled so long that a temporary's path is longer than a path may be, while
    # the final names' paths fit; then one where the final names' paths do not fit.
    row("a DEST path too long for the temporaries' paths", SMALL, "", status=0,
        args=["source", long_dest(4054), "test", "train"]),
    row("a DEST path too long for the final names' paths", SMALL,
        "OSError: [Errno 36] File name too long", args=["source", long_dest(4080), "test", "train"]),
    row("DEST filling up under many small pairs", dict(MANY_SMALL, **DEST_DIRS),
        "IOError: [Errno 28] No space left on device", free_pages=30, whole_copies=True),
    # Written ahead, copies and staging folders take the inodes the pair at its turn needs.
    row("DEST with just the inodes the run needs", THIRTY, "", status=0, inodes=63,
        whole_copies=True),
    row("DEST one inode short", THIRTY, "IOError: [Errno 28] No space left on device: "
        "'dest/JPEGImages/.velquist-TOKEN-29.jpg.tmp'", inodes=62, whole_copies=True),
    row("DEST full from the start", dict(FULL, **DEST_DIRS),
        "IOError: [Errno 28] No space left on device", free_pages=0, whole_copies=True),
]


# Entries a worker must not read ahead: what is not a regular file is opened at its
# turn, where the module opens it and waits where the module waits (a run that waits
# for ever is killed after WAIT seconds); a file reached through a destination
# directory is read at its turn, after the earlier pairs replaced what it leads to;
# a file whose size says nothing of its content is read whatever its size.
WAIT = 30


def in_listing_order(present, names):
    """names (two of them) in the order os.listdir lists them beside present."""
    order = listing_order(list(present) + list(names))
    return sorted(names, key=order.index)


FIVE_IMAGES = [os.path.basename(path) for path in FIVE if path.startswith("source/JPEGImages/")]
# A source image whose annotation is missing, then a named pipe.
FAILING, PIPE = in_listing_order(FIVE_IMAGES, ["p.jpg", "q.jpg"])
PIPE_AFTER_FAILURE = five(**{"source/JPEGImages/" + FAILING: A})
# A directory among the references, then a named pipe.
REFERENCE_DIRECTORY, REFERENCE_PIPE = in_listing_order(["u1.jpg", "u2.jpg"], ["a.jpg", "z.jpg"])
# The first image is matched by rx and copied onto dest's rx.jpg and rx.xml; the
# second, or its annotation, leads there.
EARLIER, LATER = in_listing_order([], ["x.jpg", "y.jpg"])
X, Y = b"image X", b"image Y"
INTO_DEST = {"test/rx.jpg": X, "test/ry.jpg": Y, "train": None,
             "source/JPEGImages/" + EARLIER: X,
             "source/Annotations/%s.xml" % stem(EARLIER): b"<earlier/>",
             "source/Annotations/%s.xml" % stem(LATER): b"<later/>",
             "dest/JPEGImages/rx.jpg": Y, "dest/Annotations/rx.xml": b"<old rx/>"}
with open("/proc/version", "rb") as _version:
    PROC_VERSION = _version.read()


def under_limit(option):
    """A prefix that runs a command under a resource limit, prlimit's option. A
    sanitizer's leak check needs a thread and descriptors of its own at exit, which a
    limit may refuse: it is left out there."""
    return ["sh", "-c", 'ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" '
            'exec prlimit %s -- "$@"' % option, "sh"]


def thread_limit(processes):
    """A prefix that runs a command with at most that many processes and threads of its
    user."""
    return under_limit("--nproc=%d" % processes)


def changed(tree, changes):
    """tree with the paths of changes set, or removed for False."""
    tree = dict(tree)
    for path, content in changes.items():
        if content is False:
            del tree[path]
        else:
            tree[path] = content
    return tree


SMALL_LINKED = changed(SMALL, {"source/JPEGImages/x.jpg": False, "source/JPEGImages": None})

FAULTS += [
    row("a named pipe among the source images after an entry that fails", PIPE_AFTER_FAILURE,
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/%s.xml'" % stem(
            FAILING), fifos=["source/JPEGImages/" + PIPE], timeout=WAIT),
    row("a named pipe among the references after a directory",
        five(**{"train/" + REFERENCE_DIRECTORY: None}),
        "IOError: [Errno 21] Is a directory: 'train/%s'" % REFERENCE_DIRECTORY,
        fifos=["train/" + REFERENCE_PIPE], timeout=WAIT),
    row("a source image that is a link to a file of size 0 in /proc",
        changed(SMALL_LINKED, {"test/y.jpg": PROC_VERSION}), "", status=0,
        links=[("source/JPEGImages/x.jpg", "/proc/version")]),
    row("a source image that is a link to /proc/self/mem", SMALL_LINKED,
        "IOError: [Errno 5] Input/output error",
        links=[("source/JPEGImages/x.jpg", "/proc/self/mem")]),
    row("a source image that is a link to a final name an earlier pair replaces", INTO_DEST, "",
        status=0, links=[("source/JPEGImages/" + LATER, "../../dest/JPEGImages/rx.jpg")],
        dry_run=False),
    row("an annotation that is a link to a final name an earlier pair replaces",
        changed(INTO_DEST, {"source/JPEGImages/" + LATER: Y,
                            "source/Annotations/%s.xml" % stem(LATER): False}), "", status=0,
        links=[("source/Annotations/%s.xml" % stem(LATER), "../../dest/Annotations/rx.xml")],
        dry_run=False),
    # The user may start only so many threads; the rest of the default -j and of -j 8
    # cannot start.
    row("no thread can start", FIVE, "", status=0, nobody=True, prefix=thread_limit(1)),
    row("only a few threads can start", FIVE, "", status=0, nobody=True,
        prefix=thread_limit(4)),
]


# A file size limit below the middle pair's image: the write that passes it fails with
# EFBIG, since the interpreter ignores SIGXFSZ, and so must the command. Every run starts
# with the signal's default action, as from a shell (this process ignores it, and its
# children would inherit that).
FILE_SIZE_LIMIT = [sys.executable, "-c", "import os, signal, sys\n"
                   "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                   "os.execvp(sys.argv[1], sys.argv[1:])",
                   "prlimit", "--fsize=1000000", "--"]
TWO_MIB = b"z" * (2 << 20)

FAULTS += [
    row("a file size limit below a matched image", five(**{"source/JPEGImages/M.jpg": TWO_MIB,
                                                           "test/R.jpg": TWO_MIB}),
        "IOError: [Errno 27] File too large", prefix=FILE_SIZE_LIMIT, dry_run=False),
]


# Little address space: the module runs in less than 40 MiB. The native engine gives its
# threads small stacks and starts as many workers as fit, or none, rather than fail.
FAULTS += [
    row("at most %d MiB of address space, forty pairs" % mib, dict(MANY_SMALL, **DEST_DIRS), "",
        status=0, prefix=under_limit("--as=%d" % (mib << 20)), plain_build=True)
    for mib in (40, 80, 150)
]


# The source images are listed where the module lists them, after both reference scans:
# while TEST's scan waits at a named pipe, a source pair is added or removed, or
# SOURCE/JPEGImages is renamed away.
def add_source_pair(root):
    write_tree(root, {"source/JPEGImages/f.jpg": A, "source/Annotations/f.xml": b"<f/>"})


def remove_middle_pair(root):
    for path in ("source/JPEGImages/%s.jpg", "source/Annotations/%s.xml"):
        os.remove(os.path.join(root, path % MIDDLE))


def rename_source_images(root):
    os.rename(os.path.join(root, "source/JPEGImages"), os.path.join(root, "source/moved"))


# Files read ahead count only if they are still the files read at their turn. The run
# waits at a named pipe listed first; meanwhile the next source image, its annotation or
# the next reference changes.
SOURCE_PIPE, SOURCE_IMAGE = in_listing_order([], ["k.jpg", "w.jpg"])
READ_AHEAD = {"test/r.jpg": A, "train": None, "source/JPEGImages/" + SOURCE_IMAGE: A,
              "source/Annotations/%s.xml" % stem(SOURCE_IMAGE): b"<old annotation/>"}
REFERENCE_PIPE_FIRST, LATER_REFERENCE = in_listing_order([], ["c.jpg", "d.jpg"])
REFERENCE_READ_AHEAD = {"test/" + LATER_REFERENCE: X, "train": None,
                        "source/JPEGImages/s.jpg": Y, "source/Annotations/s.xml": b"<s/>"}


def changing(path, content):
    """A change that writes content at path (removes it, for None)."""
    def change(root):
        if content is None:
            os.remove(os.path.join(root, path))
        else:
            with open(os.path.join(root, path), "wb") as out:
                out.write(content)
    return change


def appending(path, content):
    """A change that adds content at the end of path."""
    def change(root):
        with open(os.path.join(root, path), "ab") as out:
            out.write(content)
    return change


def source_image_row(name, change, expect="", status=0, tree=READ_AHEAD):
    """A row whose source image read ahead is changed by change(path)."""
    return row(name, tree, expect, status=status,
               fifos=["source/JPEGImages/" + SOURCE_PIPE],
               at_pipe=("source/JPEGImages/" + SOURCE_PIPE,
                        change("source/JPEGImages/" + SOURCE_IMAGE)),
               timeout=WAIT)


def swapping_test_for(files):
    """A change that moves TEST away and puts a directory of files ({name: content}) in
    its place: the same names, where what the run already read stays as it was read."""
    def change(root):
        os.rename(os.path.join(root, "test"), os.path.join(root, "test.old"))
        write_tree(os.path.join(root, "test"), files)
    return change


# What a file read ahead to its size holds past it once it grows: its read then ended
# at that size, without the read that finds the end.
GROWTH = b" and what it grew by"

FAULTS += [
    source_image_row("a source image read ahead, rewritten at its size",
                     lambda path: changing(path, B)),
    source_image_row("a source image read ahead, truncated", lambda path: changing(path, b"")),
    source_image_row("a source image read ahead, removed", lambda path: changing(path, None),
                     "IOError: [Errno 2] No such file or directory: 'source/JPEGImages/%s'" %
                     SOURCE_IMAGE, status=1),
    # Matched and copied ahead as r's; grown, it is g's, and copied whole.
    source_image_row("a source image read ahead, grown into another reference's",
                     lambda path: appending(path, GROWTH),
                     tree=dict(READ_AHEAD, **{"test/g.jpg": A + GROWTH})),
    row("an annotation copied ahead, saved anew", READ_AHEAD, "", status=0,
        fifos=["source/JPEGImages/" + SOURCE_PIPE],
        at_pipe=("source/JPEGImages/" + SOURCE_PIPE,
                 changing("source/Annotations/%s.xml" % stem(SOURCE_IMAGE),
                          b"<annotation saved anew/>")),
        timeout=WAIT),
    # DEST holds the pair's copies already, found identical ahead of the turn.
    row("an annotation found in place ahead, saved anew",
        dict(READ_AHEAD, **{"dest/JPEGImages/r.jpg": A,
                            "dest/Annotations/r.xml": b"<old annotation/>"}), "", status=0,
        fifos=["source/JPEGImages/" + SOURCE_PIPE],
        at_pipe=("source/JPEGImages/" + SOURCE_PIPE,
                 changing("source/Annotations/%s.xml" % stem(SOURCE_IMAGE),
                          b"<annotation saved anew/>")),
        timeout=WAIT),
    row("a reference read ahead, rewritten at its size", REFERENCE_READ_AHEAD, "", status=0,
        fifos=["test/" + REFERENCE_PIPE_FIRST],
        at_pipe=("test/" + REFERENCE_PIPE_FIRST, changing("test/" + LATER_REFERENCE, Y)),
        timeout=WAIT),
    # Read ahead from the directory held, while the module reads the path's.
    row("the references' directory swapped for another while its scan waits at a pipe",
        REFERENCE_READ_AHEAD, "", status=0, fifos=["test/" + REFERENCE_PIPE_FIRST],
        at_pipe=("test/" + REFERENCE_PIPE_FIRST,
                 swapping_test_for({REFERENCE_PIPE_FIRST: b"", LATER_REFERENCE: Y})),
        timeout=WAIT),
    # Hashed ahead as the start of s's image, it grows into all of it.
    row("a reference read ahead, grown",
        dict(REFERENCE_READ_AHEAD, **{"test/" + LATER_REFERENCE: Y[:3]}), "", status=0,
        fifos=["test/" + REFERENCE_PIPE_FIRST],
        at_pipe=("test/" + REFERENCE_PIPE_FIRST, appending("test/" + LATER_REFERENCE, Y[3:])),
        timeout=WAIT),
]

FAULTS += [
    row("a source pair added while TEST's scan waits at a pipe", FIVE, "", status=0,
        fifos=["test/pipe.jpg"], at_pipe=("test/pipe.jpg", add_source_pair), timeout=WAIT),
    row("a source pair removed while TEST's scan waits at a pipe", FIVE, "", status=0,
        fifos=["test/pipe.jpg"], at_pipe=("test/pipe.jpg", remove_middle_pair), timeout=WAIT),
    row("SOURCE/JPEGImages renamed away while TEST's scan waits at a pipe", FIVE,
        "OSError: [Errno 2] No such file or directory: 'source/JPEGImages'",
        fifos=["test/pipe.jpg"], at_pipe=("test/pipe.jpg", rename_source_images), timeout=WAIT),
]


# ---------------------------------------------------------------------------------------------
# Contents told apart by their sizes and their first 4 KiB before they are read whole.


def paired(sources, references):
    """A tree of sources ({name: content}, each with an annotation) and references
    ({"test/...": content})."""
    tree = {"test": None, "train": None, "source/JPEGImages": None}
    for name, content in sorted(sources.items()):
        tree["source/JPEGImages/%s.jpg" % name] = content
        tree["source/Annotations/%s.xml" % name] = b"<%s/>" % name
    tree.update(references)
    return tree


HEAD, OTHER_HEAD = b"h" * PAGE, b"o" * PAGE
# References of one size: two with the same first 4 KiB, one with other ones.
SAME_SIZE = paired(
    {"s1": HEAD + b"tail 2", "s2": HEAD + b"tail 3", "s3": OTHER_HEAD + b"tail 1",
     "s4": b"k" * PAGE + b"tail 1", "s5": HEAD + b"tail 1"},
    {"test/r1.jpg": HEAD + b"tail 1", "test/r2.jpg": HEAD + b"tail 2",
     "train/r3.jpg": OTHER_HEAD + b"tail 1"})
# Files of exactly 4 KiB, shorter and one byte longer, some with the same first 4 KiB.
AT_THE_PREFIX = paired(
    {"p4096": HEAD, "q4096": HEAD[:-1] + b"z", "p4095": HEAD[:-1], "q4095": b"z" + HEAD[:-2],
     "p0": b"", "p4097": HEAD + b"?", "q4097": HEAD + b"!", "r4097": OTHER_HEAD + b"?"},
    {"test/e4096.jpg": HEAD, "test/e4095.jpg": HEAD[:-1], "train/e0.jpg": b"",
     "train/e4097.jpg": HEAD + b"?"})
# A stem recorded under two digests, digests met again in both directories.
REPEATED = paired(
    {"one": HEAD + b"1", "two": HEAD + b"2", "three": b"3"},
    {"test/a.jpg": HEAD + b"1", "test/b.jpg": HEAD + b"1", "train/a.jpg": HEAD + b"2",
     "train/c.jpg": HEAD + b"1", "train/d.jpg": HEAD + b"2", "test/e.jpg": b"3",
     "train/e.jpg": b"3"})

FAULTS += [
    row("references of one size with equal and with other first 4 KiB", SAME_SIZE, "",
        status=0),
    row("files of 4 KiB, one byte shorter and one byte longer", AT_THE_PREFIX, "", status=0),
    row("repeated reference stems and digests", REPEATED, "", status=0),
]


# ---------------------------------------------------------------------------------------------
# Commits into a DEST that holds copies already, and onto names the run itself filled.

# A run again into the DEST of an earlier one: old copies at the final names of every
# pair of LONG, or of every other pair, so that names that held something and free
# ones alternate; whatever the run put at them from the failing pair on is undone.
def with_old_copies(tree, every):
    tree = dict(tree, **DEST_DIRS)
    for path in list(tree):
        if path.startswith("test/r") and int(path[len("test/r"):-len(".jpg")]) % every == 0:
            reference = path[len("test/"):-len(".jpg")]
            tree["dest/JPEGImages/%s.jpg" % reference] = b"old " + reference
            tree["dest/Annotations/%s.xml" % reference] = b"<old %s/>" % reference
    return tree


# Two source images of one reference, then a third of another: the later of the two
# replaces, within the run, the pair the earlier put at the reference's names.
TWICE_NAMES = in_listing_order([], ["k.jpg", "l.jpg", "m.jpg"])
TWICE = {"test/r.jpg": A, "test/s.jpg": B, "train": None}
for _name, _content in zip(TWICE_NAMES, (A, A, B)):
    TWICE["source/JPEGImages/" + _name] = _content
    TWICE["source/Annotations/%s.xml" % stem(_name)] = b"<%s/>" % stem(_name)
TWICE_OLD = {"dest/JPEGImages/r.jpg": b"old r", "dest/Annotations/r.xml": b"<old r/>"}
TWICE_ANNOTATION = "source/Annotations/%s.xml"

FAULTS += [
    row("a missing annotation late in a long listing, DEST holding every pair's old copies",
        with_old_copies(LONG, 1),
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/%s.xml'" % LATE_STEM),
    row("a missing annotation late in a long listing, DEST holding every other pair's",
        with_old_copies(LONG, 2),
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/%s.xml'" % LATE_STEM),
    row("two source images of one reference", TWICE, "", status=0),
    row("two source images of one reference, DEST holding its old copies",
        changed(TWICE, dict(DEST_DIRS, **TWICE_OLD)), "", status=0),
    row("two source images of one reference, the later's annotation missing",
        changed(TWICE, dict(TWICE_OLD, **{TWICE_ANNOTATION % stem(TWICE_NAMES[1]): False})),
        "IOError: [Errno 2] No such file or directory: %r" % (
            TWICE_ANNOTATION % stem(TWICE_NAMES[1]))),
    row("two source images of one reference, the next pair's annotation missing",
        changed(TWICE, {TWICE_ANNOTATION % stem(TWICE_NAMES[2]): False}),
        "IOError: [Errno 2] No such file or directory: %r" % (
            TWICE_ANNOTATION % stem(TWICE_NAMES[2]))),
]


# Few descriptors: nine are as few as the module's import and copies need. The native
# engine starts fewer workers, or none, rather than fail, and leaves no staging folder
# that it made and could not hold.
FAULTS += [
    row("at most %d descriptors, forty pairs" % descriptors, dict(MANY_SMALL, **DEST_DIRS), "",
        status=0, prefix=under_limit("--nofile=%d" % descriptors), plain_build=True)
    for descriptors in (9, 10, 11, 12, 13, 16)
] + [
    row("at most 9 descriptors, a missing annotation late, DEST holding every pair's old copies",
        with_old_copies(LONG, 1),
        "IOError: [Errno 2] No such file or directory: 'source/Annotations/%s.xml'" % LATE_STEM,
        prefix=under_limit("--nofile=9"), plain_build=True),
]



class PipeHolder(object):
    """Waits on a thread of its own until a run opens the named pipe at path under root
    for reading, then makes change(root), takes the tree's snapshot and lets the run go
    on: the pipe's writer closes, and the run reads an empty content."""

    def __init__(self, root, path, change):
        self.root = root
        self.path = os.path.join(root, path)
        self.change = change
        self.done = threading.Event()
        self.tree = None
        self.thread = threading.Thread(target=self.hold)
        self.thread.start()

    def hold(self):
        while not self.done.is_set():
            try:
                writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                self.done.wait(0.005)
                continue
            try:
                # The workers read ahead, meanwhile, what they may.
                time.sleep(0.1)
                self.change(self.root)
                self.tree = snapshot(self.root)
            finally:
                os.close(writer)
            return

    def finish(self):
        """Once the run ended: the tree as the change left it, or None if it never came."""
        self.done.set()
        self.thread.join()
        return self.tree


class FaultParityTest(TreeTestCase):

    longMessage = True

    def setUp(self):
        super(FaultParityTest, self).setUp()
        require_command(self)

    def mount_full_dest(self, root, free_pages, inodes):
        dest = os.path.join(root, "dest")
        os.makedirs(dest)
        if inodes is not None:
            mount("-t", "tmpfs", "-o", "size=4m,nr_inodes=%d,mode=0755" % inodes, "tmpfs", dest)
            self.addCleanup(subprocess.call, ["umount", dest])
            return
        mount("-t", "tmpfs", "-o", "size=%d,mode=0755" % FULL_SIZE, "tmpfs", dest)
        self.addCleanup(subprocess.call, ["umount", dest])
        with open(os.path.join(dest, "filler"), "wb") as out:
            out.write(b"\0" * (FULL_SIZE - free_pages * PAGE))

    def bind(self, root, binds):
        for bind in binds:
            target = os.path.join(root, bind[1])
            mount("--bind", os.path.join(root, bind[0]), target)
            self.addCleanup(subprocess.call, ["umount", target])
            if bind[2:] == ("ro",):
                mount("-o", "remount,bind,ro", target)

    def run_sides(self, fault, sides):
        small = fault["free_pages"] is not None or fault["inodes"] is not None
        mounts = small or fault["binds"]
        if (fault["nobody"] or mounts) and os.geteuid() != 0:
            self.skipTest("needs root: to run as user %d or to mount" % NOBODY)
        if fault["plain_build"] and parity_support.command_is_sanitized():
            self.skipTest("a sanitizer build: its runtime needs more than the row's limit leaves")
        if fault["nobody"]:
            os.chmod(self.root, 0o755)
        runs = []
        problems = []
        for side in sides:
            root = self.path(side[0].replace(" ", ""))
            holder = None
            lay_out(root, fault["tree"], links=fault["links"], fifos=fault["fifos"],
                    modes=fault["modes"], owner=NOBODY if fault["nobody"] else None,
                    owners=fault["owners"],
                    before_tree=None if not small else
                    lambda at: self.mount_full_dest(at, fault["free_pages"], fault["inodes"]),
                    after_tree=lambda at: self.bind(at, fault["binds"]))
            if fault["at_pipe"]:
                # What was just laid out would be read within a tick of its making, and
                # read again at its turn however it changed: let that tick pass.
                time.sleep(0.05)
                holder = PipeHolder(root, *fault["at_pipe"])
            runs.append(run_one(side, root, fault["args"], as_nobody=fault["nobody"],
                                prefix=(() if fault["umask"] is None else
                                        ("sh", "-c", 'umask %o && exec "$@"' % fault["umask"],
                                         "sh")) + fault["prefix"],
                                timeout=fault["timeout"]))
            if holder is not None:
                changed_tree = holder.finish()
                if changed_tree is None:
                    problems.append("%s never waited at the pipe" % side[0])
                else:
                    runs[-1].before = changed_tree
        module = runs[0]
        if (module.returncode, module.last_error) != (fault["status"], fault["expect"]):
            problems.append("the module does not reach the fault: exit %r, %r instead of %r" % (
                module.returncode, module.last_error, fault["expect"]))
        return runs, problems

    def run_row(self, fault):
        runs, problems = self.run_sides(fault, (MODULE, NATIVE, ONE_THREAD, EIGHT_THREADS))
        problems += compare_runs(runs, [fault["args"][0], fault["args"][2], fault["args"][3]])
        if fault["whole_copies"]:
            for run in runs:
                problems += whole_copies_only(run)
        if problems:
            self.fail("\n".join(problems) + "\n" + describe(runs))

    def run_dry_row(self, fault):
        runs, problems = self.run_sides(fault, (MODULE, DRY_RUN))
        problems += dry_run_problems(runs[0], runs[1],
                                     [fault["args"][0], fault["args"][2], fault["args"][3]])
        if problems:
            self.fail("\n".join(problems) + "\n" + describe(runs))


# ---------------------------------------------------------------------------------------------
# A standard output that fails: the lines reach the descriptor when the stream's buffer
# fills, as they reach it from the module's sys.stdout, so the write fails at the same
# line and the tree holds the same pairs.

# 150 references, then 150 matched entries: the buffer of 4 KiB first fills, and its
# write first fails, among the lines of the source run.
STREAM_LONG = {"train": None}
for _number in range(150):
    STREAM_LONG["source/JPEGImages/e%03d.jpg" % _number] = b"stream %d" % _number
    STREAM_LONG["source/Annotations/e%03d.xml" % _number] = b"<s%d/>" % _number
    STREAM_LONG["test/r%03d.jpg" % _number] = b"stream %d" % _number


def closed_pipe():
    """The writing end of a pipe whose reader is gone."""
    reader, writer = os.pipe()
    os.close(reader)
    return writer


# (name, how standard output is set up in the child): a descriptor to give it, or
# None for one closed.
BROKEN_OUTPUTS = [
    ("a full device", lambda: os.open("/dev/full", os.O_WRONLY)),
    ("a pipe nobody reads", closed_pipe),
    ("a closed descriptor", lambda: None),
]


def run_with_output(side, root, args, descriptor, unbuffered):
    """One side with standard output on descriptor (closed when None), SIGPIPE at its
    default action as a shell leaves it, PYTHONUNBUFFERED set or not."""
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    if side[1] == "module":
        env = interpreter_env(env)
        env["PYTHONPATH"] = os.path.abspath(parity_support.BUILD_DIR)
        command = [sys.executable, "-c", "import velquist"]
    else:
        env.pop("PYTHONPATH", None)
        command = [parity_support.COMMAND, "--engine=native"] + (
            ["-j", str(side[2])] if side[2] else [])

    def child_setup():
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        if descriptor is None:
            os.close(1)

    before = snapshot(root)
    child = subprocess.Popen(command + args, cwd=root, env=env, stdout=descriptor,
                             stderr=subprocess.PIPE, close_fds=True, preexec_fn=child_setup)
    _, stderr = child.communicate()
    return parity_support.Run(side[0], root, args, child.returncode, b"", stderr, before,
                              snapshot(root))


class BrokenOutputParityTest(TreeTestCase):

    longMessage = True

    def setUp(self):
        super(BrokenOutputParityTest, self).setUp()
        require_command(self)

    def runs_with_output(self, case, tree, sides, open_output, unbuffered):
        """Each side on a copy of tree of its own, standard output as open_output()
        gives it (closed again after the run)."""
        runs = []
        for side in sides:
            root = self.path(("%s %s" % (case, side[0])).replace(" ", "_"))
            lay_out(root, tree)
            descriptor = open_output()
            try:
                runs.append(run_with_output(side, root, ARGS, descriptor, unbuffered))
            finally:
                if descriptor is not None:
                    os.close(descriptor)
        return runs

    def test_a_failing_standard_output_fails_the_job_at_the_same_line(self):
        """Buffered, the write fails in the source run: the tree tells at which line;
        unbuffered, it fails at the first line, before any pair."""
        for name, open_output in BROKEN_OUTPUTS:
            for unbuffered in (False, True):
                case = "%s%s" % (name, ", unbuffered" if unbuffered else "")
                runs = self.runs_with_output(case, STREAM_LONG,
                                             (MODULE, NATIVE, ONE_THREAD, EIGHT_THREADS),
                                             open_output, unbuffered)
                problems = compare_runs(runs, ["source", "test", "train"])
                module = runs[0]
                pairs = len([path for path in module.after
                             if path.startswith("dest/JPEGImages/")])
                if module.returncode != 1 or not module.last_error.startswith("IOError"):
                    problems.append("the module's write does not fail: exit %r, %r" % (
                        module.returncode, module.last_error))
                elif (pairs == 0) != unbuffered:
                    problems.append("the module's write fails after %d pairs" % pairs)
                if problems:
                    self.fail(case + ":\n" + "\n".join(problems) + "\n" + describe(runs))

    def test_lines_still_held_when_the_job_ends_are_reported_after_its_outcome(self):
        """All the lines still buffered when the job ends, or fails: the interpreter
        reports the lost write after the job's own outcome, whose status stands."""
        failing = dict(SMALL)
        del failing["source/Annotations/x.xml"]
        for tree, status in ((SMALL, 0), (failing, 1)):
            for name, open_output in BROKEN_OUTPUTS:
                case = "%s, %s" % (name, "failing" if status else "succeeding")
                runs = self.runs_with_output(case, tree, (MODULE, NATIVE), open_output, False)
                problems = compare_runs(runs, ["source", "test", "train"])
                module, native = runs
                if module.returncode != status or not module.stderr.endswith(
                        "\nlost sys.stderr\n"):
                    problems.append("the module does not report the lost write")
                # The native engine prints the traceback's last line alone.
                native_lines = native.stderr.splitlines()
                if module.stderr.splitlines()[-len(native_lines):] != native_lines:
                    problems.append("standard error ends otherwise")
                if problems:
                    self.fail(case + ":\n" + "\n".join(problems) + "\n" + describe(runs))


def whole_copies_only(run):
    """Lines naming each destination name that holds neither its old content nor a whole
    copy of a source file of its kind, and each temporary file left."""
    found = []
    sources = dict((suffix, set(entry[3] for path, entry in run.before.items()
                                if path.startswith(directory) and entry[0] == "file"))
                   for suffix, directory in ((".jpg", "source/JPEGImages/"),
                                             (".xml", "source/Annotations/")))
    for path, entry in sorted(run.after.items()):
        if not path.startswith("dest/"):
            continue
        if ".velquist-" in path:
            found.append("%s left a temporary file %r" % (run.label, path))
        elif path.startswith(("dest/JPEGImages/", "dest/Annotations/")):
            old = run.before.get(path)
            whole = entry[0] == "file" and entry[3] in sources.get(path[-4:], ())
            if entry != old and not whole:
                found.append("%s left %r holding %s" % (
                    run.label, path, parity_support.show_entry(entry)))
    return found


class LeftOverNamesParityTest(TreeTestCase):
    """Names that an earlier process with the same id may have left in DEST (in a
    container the tool can be pid 1 each time): temporaries and staging folders named
    by the process id, a folder and a file each. They are none of this run's names:
    every engine copies the pair, leaves them as they are and agrees on the rest."""

    # Run as "sh -c PLANT sh COMMAND...": the names are made under the shell's process
    # id, which the command keeps through exec.
    PLANT = r"""
    for name in JPEGImages/.velquist-$$-0.jpg.tmp JPEGImages/.velquist-$$-worker0.jpg.tmp \
                Annotations/.velquist-$$-0.xml.tmp Annotations/.velquist-$$-1.xml.tmp; do
        mkdir "dest/$name" && echo kept >"dest/$name/kept" || exit 99
    done
    echo kept >"dest/JPEGImages/.velquist-$$-1.jpg.tmp" &&
    echo kept >"dest/Annotations/.velquist-$$-worker0.xml.tmp" || exit 99
    exec "$@"
    """
    PID = re.compile(r"(\.velquist-)[0-9]+(-)")

    def setUp(self):
        super(LeftOverNamesParityTest, self).setUp()
        require_command(self)

    def test_names_of_an_earlier_process_with_the_same_id_are_left_alone(self):
        tree = {"source/JPEGImages/a.jpg": b"A", "source/JPEGImages/b.jpg": b"B",
                "source/Annotations/a.xml": b"<a/>", "source/Annotations/b.xml": b"<b/>",
                "test/t.jpg": b"A", "train": None, "dest/JPEGImages": None,
                "dest/Annotations": None}
        runs = []
        for side in (MODULE, NATIVE, EIGHT_THREADS):
            root = self.path(side[0].replace(" ", ""))
            lay_out(root, tree)
            run = run_one(side, root, ARGS, prefix=["sh", "-c", self.PLANT, "sh"])
            run.after = dict((self.PID.sub(r"\1PID\2", path), entry)
                             for path, entry in run.after.items())
            runs.append(run)
        problems = compare_runs(runs, ["source", "test", "train"])
        for run in runs:
            if run.returncode != 0:
                problems.append("%s failed" % run.label)
            kept = [path for path, entry in run.after.items()
                    if ".velquist-PID-" in path and entry[0] == "file"]
            if len(kept) != 6 or any(run.after[path][3] != b"kept\n" for path in kept):
                problems.append("%s did not leave the planted names: %r" % (run.label, kept))
            if run.after.get("dest/Annotations/t.xml", ("",) * 4)[3] != b"<a/>":
                problems.append("%s did not copy the pair" % run.label)
        if problems:
            self.fail("\n".join(problems) + "\n" + describe(runs))



# ---------------------------------------------------------------------------------------------
# Runs again into a DEST that holds the pairs' copies already. The native engine leaves a
# final name as it is where it holds exactly what the copy would put there, and copies
# over anything else; with --rewrite-identical it rewrites every pair, as the module
# does. Either way the output and the tree are the module's.

# FIVE with modes of its own for each source file, and DEST holding each pair's copies.
FIVE_MODES = dict(("source/%s/%s.%s" % (directory, key, suffix), mode)
                  for directory, suffix, modes in (("JPEGImages", "jpg", (0o640, 0o600, 0o644)),
                                                   ("Annotations", "xml", (0o604, 0o644, 0o400)))
                  for key, mode in zip("abcde", modes * 2))
COPIES = dict(DEST_DIRS)
COPY_MODES = {}
for _key, _reference in REFERENCE_OF.items():
    for _directory, _suffix in (("JPEGImages", "jpg"), ("Annotations", "xml")):
        _source = "source/%s/%s.%s" % (_directory, _key, _suffix)
        _copy = "dest/%s/%s.%s" % (_directory, _reference, _suffix)
        COPIES[_copy] = FIVE[_source]
        COPY_MODES[_copy] = FIVE_MODES[_source]


def identities(root, paths):
    """{path: (inode, change time)} of those of paths that exist under root."""
    found = {}
    for path in paths:
        full = os.path.join(root, path)
        if os.path.lexists(full):
            info = os.lstat(full)
            found[path] = (info.st_ino, info.st_ctime)
    return found


def rerun_case(name, kept, changes=None, copies=None, modes=None, **layout):
    """A tree of FIVE with DEST holding copies (COPIES with changes, False to remove),
    and the final names the native engine must leave as they are."""
    tree = changed(dict(FIVE, **changed(COPIES, copies or {})), changes or {})
    modes = dict(FIVE_MODES, **dict(COPY_MODES, **(modes or {})))
    # Only the files written: a mode set through a link would change what it leads to.
    modes = dict((path, mode) for path, mode in modes.items() if tree.get(path) is not None)
    return dict(name=name, tree=tree, kept=set(kept), modes=modes, **layout)


def all_copies_but(*left_out):
    return set(path for path, content in COPIES.items() if content is not None) - set(left_out)


RERUNS = [
    rerun_case("every pair's copies in DEST", all_copies_but()),
    rerun_case("the annotations of two pairs changed",
               all_copies_but("dest/Annotations/t1.xml", "dest/Annotations/t3.xml"),
               changes={"source/Annotations/a.xml": b"<a changed/>",
                        "source/Annotations/c.xml": b"<c, longer now/>"}),
    rerun_case("an annotation one byte other",
               all_copies_but("dest/Annotations/u1.xml"), copies={"dest/Annotations/u1.xml":
                                                                 b"<e/>"}),
    rerun_case("images hard-linked to the source's and to a reference",
               all_copies_but("dest/JPEGImages/t1.jpg", "dest/JPEGImages/u2.jpg"),
               copies={"dest/JPEGImages/t1.jpg": False, "dest/JPEGImages/u2.jpg": False},
               hard_links=[("dest/JPEGImages/t1.jpg", "source/JPEGImages/a.jpg"),
                           ("dest/JPEGImages/u2.jpg", "train/u2.jpg")]),
    rerun_case("an image and an annotation owned by another user",
               all_copies_but("dest/JPEGImages/t2.jpg", "dest/Annotations/u1.xml"),
               owners={"dest/JPEGImages/t2.jpg": NOBODY, "dest/Annotations/u1.xml": NOBODY},
               root_only=True),
    rerun_case("images of other modes",
               all_copies_but("dest/JPEGImages/t3.jpg", "dest/JPEGImages/u1.jpg"),
               modes={"dest/JPEGImages/t3.jpg": 0o666, "dest/JPEGImages/u1.jpg": 0o4640}),
    rerun_case("a link to an identical copy, a named pipe",
               all_copies_but("dest/JPEGImages/t2.jpg", "dest/Annotations/t3.xml"),
               copies={"dest/JPEGImages/t2.jpg": False, "dest/Annotations/t3.xml": False,
                       "outside/same.jpg": B},
               links=[("dest/JPEGImages/t2.jpg", "../../outside/same.jpg")],
               fifos=["dest/Annotations/t3.xml"]),
    rerun_case("two pairs new since the last run",
               all_copies_but(*["dest/%s/%s" % pair for pair in
                                (("JPEGImages", "t2.jpg"), ("Annotations", "t2.xml"),
                                 ("JPEGImages", "u2.jpg"), ("Annotations", "u2.xml"))]),
               copies=dict((path, False) for path in ("dest/JPEGImages/t2.jpg",
                                                       "dest/Annotations/t2.xml",
                                                       "dest/JPEGImages/u2.jpg",
                                                       "dest/Annotations/u2.xml"))),
]


class RerunParityTest(TreeTestCase):

    longMessage = True

    def setUp(self):
        super(RerunParityTest, self).setUp()
        require_command(self)

    def run_kept(self, case, tree, modes, sides, links=(), hard_links=(), fifos=(), owners=None):
        """Each side on the tree; the runs, and for each the final names it left as they
        were (the same inode, unchanged)."""
        runs, kept = [], []
        finals = [path for path in tree if path.startswith(("dest/JPEGImages/",
                                                              "dest/Annotations/"))]
        finals += [path for path, _ in list(links) + list(hard_links)] + list(fifos)
        for side in sides:
            root = self.path(case, side[0].replace(" ", ""))
            lay_out(root, tree, links=links, hard_links=hard_links, fifos=fifos, modes=modes,
                    owners=owners)
            before = identities(root, finals)
            runs.append(run_one(side, root, ARGS))
            after = identities(root, finals)
            kept.append(set(path for path in before if after.get(path) == before[path]))
        return runs, kept

    def check_reruns(self, case, tree, modes, expected_kept, **layout):
        sides = (MODULE, NATIVE, EIGHT_THREADS, REWRITE)
        runs, kept = self.run_kept(case, tree, modes, sides, **layout)
        problems = compare_runs(runs, ["source", "test", "train"])
        if runs[0].returncode != 0:
            problems.append("the module failed")
        for run, left in zip(runs, kept):
            expected = expected_kept if run.label in ("native", "native -j 8") else set()
            if left != expected:
                problems.append("%s left %s as they were, not %s" % (
                    run.label, sorted(left), sorted(expected)))
        if problems:
            self.fail(case + ":\n" + "\n".join(problems) + "\n" + describe(runs))

    def test_identical_copies_are_left_and_every_other_name_copied_over(self):
        for case in RERUNS:
            if case.get("root_only") and os.geteuid() != 0:
                continue
            self.check_reruns(case["name"], case["tree"], case["modes"], case["kept"],
                              links=case.get("links", ()), hard_links=case.get("hard_links", ()),
                              fifos=case.get("fifos", ()), owners=case.get("owners"))

    def test_names_an_earlier_pair_of_the_run_replaces(self):
        # DEST as the last run left it: the later of the two images of r wrote r's pair.
        # The earlier pair leaves r.jpg and replaces r.xml; the later, found identical
        # ahead of its turn, must copy r.xml again.
        later = stem(TWICE_NAMES[1])
        tree = changed(TWICE, dict(DEST_DIRS, **{
            "dest/JPEGImages/r.jpg": A, "dest/Annotations/r.xml": b"<%s/>" % later,
            "dest/JPEGImages/s.jpg": B,
            "dest/Annotations/s.xml": b"<%s/>" % stem(TWICE_NAMES[2])}))
        modes = dict((path, 0o644) for path in tree if tree[path] is not None)
        self.check_reruns("twice", tree, modes, set(["dest/JPEGImages/r.jpg",
                                                     "dest/JPEGImages/s.jpg",
                                                     "dest/Annotations/s.xml"]))


# A final name found identical ahead of its turn and changed by another user before
# it: the run is held at a named pipe listed before the pair while the name is
# changed, and every engine then copies over what it finds, as the module does.
HELD_PIPE = min(["g.jpg", "h.jpg", "o.jpg", "p.jpg", "q.jpg", "w.jpg"],
                key=lambda name: listing_order(FIVE_IMAGES + [name]).index(name))
AFTER_PIPE = listing_order(FIVE_IMAGES + [HELD_PIPE])
AFTER_PIPE = AFTER_PIPE[AFTER_PIPE.index(HELD_PIPE) + 1:]
if AFTER_PIPE:
    CHANGED_KEY = stem(AFTER_PIPE[0])
    CHANGED_IMAGE = "dest/JPEGImages/%s.jpg" % REFERENCE_OF[CHANGED_KEY]
    CHANGED_ANNOTATION = "dest/Annotations/%s.xml" % REFERENCE_OF[CHANGED_KEY]


def rewrite_in_place(path, content):
    with open(path, "r+b") as out:
        out.write(content)


# (what the other user does, given the run's root)
CHANGES_SINCE_CHECK = [
    ("the image swapped for a link to an identical file outside DEST",
     lambda root: (os.remove(os.path.join(root, CHANGED_IMAGE)),
                   os.symlink(os.path.join(root, "outside", "same"),
                              os.path.join(root, CHANGED_IMAGE)))),
    ("the image rewritten in place with other bytes",
     lambda root: rewrite_in_place(os.path.join(root, CHANGED_IMAGE), b"other"[:len(A)])),
    ("the annotation hard-linked from outside DEST",
     lambda root: os.link(os.path.join(root, CHANGED_ANNOTATION),
                          os.path.join(root, "outside", "second name"))),
    ("the image given another mode",
     lambda root: os.chmod(os.path.join(root, CHANGED_IMAGE), 0o666)),
    ("the annotation removed",
     lambda root: os.remove(os.path.join(root, CHANGED_ANNOTATION))),
]


class ChangedSinceCheckParityTest(TreeTestCase):

    longMessage = True

    def setUp(self):
        super(ChangedSinceCheckParityTest, self).setUp()
        require_command(self)
        if not AFTER_PIPE:
            self.skipTest("no pipe name is listed before a pair on this file system")

    def run_held(self, side, root, act):
        """side on the tree under root, held at the pipe while act(root) changes DEST;
        the run, and whether act ran while the run was held."""
        done = threading.Event()
        acted = []

        def other_user():
            pipe = os.path.join(root, "source", "JPEGImages", HELD_PIPE)
            while not done.is_set():
                try:
                    writer = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as error:
                    if error.errno != errno.ENXIO:
                        raise
                    done.wait(0.01)
                    continue
                # The run is held in its read of the pipe: the workers have looked at
                # the pairs after it by now.
                done.wait(0.5)
                try:
                    act(root)
                    acted.append(True)
                finally:
                    os.close(writer)
                return

        thread = threading.Thread(target=other_user)
        thread.daemon = True
        thread.start()
        try:
            run = run_one(side, root, ARGS, timeout=WAIT)
        finally:
            done.set()
            thread.join()
        return run, bool(acted)

    def test_a_name_changed_after_its_check_is_copied_over_at_its_turn(self):
        tree = dict(FIVE, **dict(COPIES, **{"outside/same": FIVE["source/JPEGImages/%s.jpg" %
                                                                 CHANGED_KEY]}))
        modes = dict((path, mode) for path, mode in dict(FIVE_MODES, **COPY_MODES).items())
        # The pair's annotation changed as well: it is written ahead, and the image is
        # copied at the turn beside it.
        changed_annotation = dict(tree, **{"source/Annotations/%s.xml" % CHANGED_KEY:
                                           b"<%s, changed/>" % CHANGED_KEY})
        cases = [(what, act, tree) for what, act in CHANGES_SINCE_CHECK] + [
            (what + ", the annotation written ahead", act, changed_annotation)
            for what, act in CHANGES_SINCE_CHECK if "image" in what]
        for what, act, tree in cases:
            runs = []
            for side in (MODULE, NATIVE, EIGHT_THREADS):
                root = self.path(what.replace(" ", "_"), side[0].replace(" ", ""))
                lay_out(root, tree, fifos=["source/JPEGImages/" + HELD_PIPE], modes=modes)
                run, acted = self.run_held(side, root, act)
                self.assertTrue(acted, "%s: %s was not held at the pipe" % (what, side[0]))
                runs.append(run)
            problems = compare_runs(runs, ["source", "test", "train"])
            if runs[0].returncode != 0:
                problems.append("the module failed")
            if problems:
                self.fail(what + ":\n" + "\n".join(problems) + "\n" + describe(runs))


class FullDiskWriteAheadParityTest(TreeTestCase):
    """A pair too large to be written ahead, which the consumer copies itself while the
    workers' copies of later pairs hold room on a destination that then fills up: the
    consumer's copy is made again without them, so every engine fails at the pair the
    module fails at, with the same pairs in place.

    The large image is sparse, so the test costs reads of zeros and room on a tmpfs
    only; the tree is compared by names and digests, not by whole contents."""

    longMessage = True
    MIB = 1024 * 1024
    LARGE = 300 * MIB   # over the room the workers may hold, so never written ahead
    DEST_SIZE = 305 * MIB
    SMALL_PAIRS = 10

    def setUp(self):
        super(FullDiskWriteAheadParityTest, self).setUp()
        require_command(self)
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a small file system as DEST")

    def lay_out_large_tree(self, root):
        for directory in ("source/JPEGImages", "source/Annotations", "test", "train", "dest"):
            os.makedirs(os.path.join(root, directory))
        for path in ("source/JPEGImages/large.jpg", "test/rlarge.jpg"):
            with open(os.path.join(root, path), "wb") as out:
                out.truncate(self.LARGE)
        with open(os.path.join(root, "source/Annotations/large.xml"), "wb") as out:
            out.write(b"<large/>")
        for number in range(self.SMALL_PAIRS):
            content = (b"small pair %d " % number) * (self.MIB // 16)
            for path in ("source/JPEGImages/s%d.jpg" % number, "train/r%d.jpg" % number):
                with open(os.path.join(root, path), "wb") as out:
                    out.write(content)
            with open(os.path.join(root, "source/Annotations/s%d.xml" % number), "wb") as out:
                out.write(b"<s%d/>" % number)

    def digests(self, directory):
        found = {}
        for parent, _, names in os.walk(directory):
            for name in names:
                path = os.path.join(parent, name)
                digest = hashlib.md5()
                with open(path, "rb") as source:
                    for chunk in iter(lambda: source.read(self.MIB), b""):
                        digest.update(chunk)
                found[os.path.relpath(path, directory)] = digest.hexdigest()
        return found

    def run_side(self, side):
        root = self.path(side[0].replace(" ", ""))
        self.lay_out_large_tree(root)
        dest = os.path.join(root, "dest")
        mount("-t", "tmpfs", "-o", "size=%d,mode=0755" % self.DEST_SIZE, "tmpfs", dest)
        try:
            if side[1] == "module":
                returncode, stdout, stderr = parity_support.run_module(root, ARGS)
            else:
                returncode, stdout, stderr = parity_support.run_native(root, ARGS, side[2])
            return (returncode, stdout, parity_support.last_line(stderr) if stderr else "",
                    self.digests(dest))
        finally:
            subprocess.call(["umount", dest])
            shutil.rmtree(root)

    def test_the_consumers_own_copy_fails_where_the_modules_fails(self):
        module = self.run_side(MODULE)
        copied = module[1].count(b"found and rename same file")
        self.assertEqual((module[0], module[2]),
                         (1, "IOError: [Errno 28] No space left on device"),
                         "the module does not fill the destination")
        self.assertTrue(0 < copied < self.SMALL_PAIRS + 1, module[1])
        for side in (NATIVE, ONE_THREAD, EIGHT_THREADS):
            got = self.run_side(side)
            self.assertEqual(got[:3], module[:3], side[0])
            self.assertEqual(got[3], module[3], "%s left another tree in DEST" % side[0])


def _make_test(run, fault):
    def test(self):
        getattr(self, run)(fault)
    test.__doc__ = fault["name"]
    return test


for _number, _fault in enumerate(FAULTS):
    _words = "_".join("".join(c if c.isalnum() else " " for c in _fault["name"].lower()).split())
    setattr(FaultParityTest, "test_%02d_%s" % (_number, _words), _make_test("run_row", _fault))
    # A dry run cannot foresee a full disk.
    if _fault["free_pages"] is None and _fault["inodes"] is None and _fault["dry_run"]:
        setattr(FaultParityTest, "test_dry_%02d_%s" % (_number, _words),
                _make_test("run_dry_row", _fault))


def _quiet(*command):
    return subprocess.check_output(command, stderr=subprocess.STDOUT).strip()


class LoopDeviceTestCase(TreeTestCase):
    """A test that mounts a file system made in a file of its own, on a loop device."""

    def setUp(self):
        super(LoopDeviceTestCase, self).setUp()
        require_command(self)
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a loop device")

    def empty_image(self, name, size):
        """A file of size bytes to make a file system in, and a folder to mount it on."""
        image, disk = self.path(name + ".img"), self.path(name)
        os.mkdir(disk)
        with open(image, "wb") as out:
            out.truncate(size)
        return image, disk


class PartialReadParityTest(LoopDeviceTestCase):
    """A source image of which only the first page can be read: a file of an ext2 file
    system on a loop device cut short after that page. The module's read() returns the
    page and no error; the native engine must read it the same way."""

    def make_partial_file(self):
        try:
            image, disk = self.empty_image("disk", 4 << 20)
            _quiet("mkfs.ext2", "-q", "-b", "1024", "-F", image)
            loop = _quiet("losetup", "--find", "--show", image)
        except (OSError, subprocess.CalledProcessError) as error:
            self.skipTest("no loop device with ext2 here: %s" % error)
        self.addCleanup(subprocess.call, ["losetup", "--detach", loop])
        mount(loop, disk)
        content = bytearray(range(256)) * 48
        with open(os.path.join(disk, "f.jpg"), "wb") as out:
            out.write(content)
        subprocess.check_call(["umount", disk])
        # Mounted afresh, so that nothing of the file is in memory.
        mount("-o", "ro", loop, disk)
        self.addCleanup(subprocess.call, ["umount", disk])
        # debugfs names itself on a line before the answer.
        first, fifth = [int(_quiet("debugfs", "-R", "bmap /f.jpg %d" % block, image).split()[-1])
                        for block in (0, 4)]
        if fifth != first + 4:
            self.skipTest("the file's first pages are not one run of blocks")
        with open(image, "r+b") as out:
            out.truncate((first + 4) * 1024)
        _quiet("losetup", "--set-capacity", loop)
        path = os.path.join(disk, "f.jpg")
        descriptor = os.open(path, os.O_RDONLY)
        try:
            self.assertEqual(os.read(descriptor, 65536), bytes(content[:4096]))
            self.assertRaises(OSError, os.read, descriptor, 65536)
        finally:
            os.close(descriptor)
        return path, bytes(content)

    def test_a_read_that_fails_after_the_first_page(self):
        path, content = self.make_partial_file()
        cases = [
            # A reference of the file's size, so that it is read: it holds other bytes.
            ("unmatched", {"test/t.jpg": b"o" * len(content)}, 0),
            # What can be read is a reference's; copying the file then fails.
            ("matched", {"test/t.jpg": content[:4096], "test/u.jpg": b"o" * len(content)}, 1),
        ]
        for name, references, status in cases:
            tree = dict(references, **{"source/JPEGImages": None, "source/Annotations/p.xml":
                                       b"<p/>", "train": None})
            runs = []
            for side in (MODULE, NATIVE, ONE_THREAD):
                root = self.path(name, side[0].replace(" ", ""))
                lay_out(root, tree, links=[("source/JPEGImages/p.jpg", path)])
                runs.append(run_one(side, root, ARGS, timeout=WAIT))
            self.assertEqual(runs[0].returncode, status, describe(runs))
            problems = compare_runs(runs, ["source", "test", "train"])
            self.assertEqual(problems, [], "%s:\n%s\n%s" % (name, "\n".join(problems),
                                                           describe(runs)))


class QuotaParityTest(LoopDeviceTestCase):
    """DEST on a btrfs subvolume whose quota group runs out part way: btrfs takes room
    of the quota for each file made, and for each link and rename, and gives back what
    a removed file held only once its transaction is committed. The native engine
    must fail as the module does, with the copies it staged ahead given back, whether a
    pair's copy or its commit meets the limit, and leave whole pairs only.

    When btrfs commits its transactions depends on the machine's load, and with it the
    pair at which the quota runs out: under load the native engine has been seen to end
    one pair before the module. So each engine must end within one pair of the
    module's; while it kept its staged copies, it ended four to seven pairs early."""

    PAIRS = 40
    LIMIT = "700k"

    def quota_root(self):
        try:
            image, disk = self.empty_image("btrfs", 300 << 20)
            _quiet("mkfs.btrfs", "-q", "-f", image)
            mount("-o", "loop", image, disk)
        except (OSError, subprocess.CalledProcessError) as error:
            self.skipTest("no btrfs on a loop device here: %s" % error)
        self.addCleanup(subprocess.call, ["umount", disk])
        try:
            _quiet("btrfs", "quota", "enable", disk)
        except subprocess.CalledProcessError as error:
            self.skipTest("btrfs here has no quota groups: %s" % error)
        return disk

    def limited_dest(self, disk, name):
        volume = os.path.join(disk, name)
        _quiet("btrfs", "subvolume", "create", volume)
        _quiet("sync")
        _quiet("btrfs", "qgroup", "limit", self.LIMIT, volume)
        return os.path.join(volume, "dest")

    def test_a_quota_that_runs_out_fails_every_engine_where_the_module_fails(self):
        disk = self.quota_root()
        tree = {"train": None}
        for number in range(self.PAIRS):
            image = (b"img%03d" % number) * (16 * 1024 // 6)
            tree["source/JPEGImages/s%03d.jpg" % number] = image
            tree["source/Annotations/s%03d.xml" % number] = (b"<a>%d</a>" % number) * 100
            tree["test/r%03d.jpg" % number] = image
        runs, dests = [], []
        for side in (MODULE, NATIVE, ONE_THREAD, EIGHT_THREADS):
            name = side[0].replace(" ", "")
            root = self.path(name)
            lay_out(root, tree)
            dests.append(self.limited_dest(disk, name))
            runs.append(run_one(side, root, ["source", dests[-1], "test", "train"],
                                timeout=WAIT))
        module = runs[0]
        quota_line = "OSError: [Errno 122] Disk quota exceeded"
        self.assertEqual((module.returncode, module.last_error), (1, quota_line), describe(runs))
        module_lines = module.stdout.splitlines()
        for run, dest in zip(runs, dests):
            lines = run.stdout.splitlines()
            self.assertEqual((run.returncode, run.last_error), (1, quota_line), describe(runs))
            # The same lines, up to where the quota ran out.
            shorter = min(len(lines), len(module_lines))
            self.assertEqual(lines[:shorter], module_lines[:shorter], run.label)
            self.assertLessEqual(abs(len(lines) - len(module_lines)), 1,
                                 "%s: %d lines against the module's %d" % (
                                     run.label, len(lines), len(module_lines)))
            # Whole pairs, those its lines report, and nothing of its own left.
            reported = sorted(line.rsplit(" -> ", 1)[1] for line in lines if " -> " in line)
            for part, extension in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
                self.assertEqual(sorted(os.listdir(os.path.join(dest, part))),
                                 [stem + extension for stem in reported],
                                 "%s: %s" % (run.label, part))

if __name__ == "__main__":
    unittest.main()

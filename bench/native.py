"""Benchmark of the velquist command's native engine.

Run by hand through bench/run, which builds the module and the command first.
On synthetic datasets it times, in one run on one machine, the module
(`python2.7 -c 'import velquist' S D T R`), the native command with its default
number of jobs and with `-j 1` (on set A also with --json and with --gallery, against
its plain run),
and the duplicate finders jdupes, rmlint and fdupes on the same files; it measures the command's peak resident memory, also
on a set holding one 1 GiB image, and prints a table of the figures against
their targets.

Beside sets A, B and C it times the cases that bound the engine: set A run again
into the destination of a run just made (R, the ordinary update run), many images
of one size (S), of varied sizes with references that match nothing (F), and many
small images (M, and M' of a third of its size, whose peaks give the memory that
each source entry costs). --million measures M at a million images instead, once.

Exit status: 0 when the native command and the module printed the same bytes
and made the same trees on every set and every finder found the duplicates the
set was built with (even if a target is missed: this is a report), 1 when they
did not or when a run failed.
"""

import argparse
import errno
import hashlib
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

from bench import (Mismatch, Runner, annotation, check_totals, close_run, compare_outputs,
                   file_md5, find_program, machine, median, random_bytes,
                   read_file, report_failure, tree_manifest, write)

HERE = os.path.dirname(os.path.abspath(__file__))

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

# Targets of the figures in the closing table.
MODULE_RATIO_MAX = {"A": 1.0 / 4, "B": 1.0 / 8, "C": 1.0 / 8}
JDUPES_RATIO_MAX = {"A": 1.0, "B": 1.0, "C": 0.6, "S": 1.0, "F": 0.4, "M": 0.6, "M1M": 0.6}
# Set A run again into the destination its run just filled, against the same run into
# a fresh destination.
RERUN_RATIO_MAX = 0.5
# In the rerun with new references, one pair in this many is missing from the
# destination before the run, as if its reference had been added since.
NEW_EVERY = 100
# What the command's peak resident memory may grow by for each more source image,
# measured between set M and set M'.
GROWTH_MAX_BYTES = 32
RSS_MAX_KIB = 64 * 1024
# The command with --json against the same command printing text, on set A: the
# median of each round's ratio, the JSON run timed right after the text run, so that
# the load of the moment weighs on both.
JSON_RATIO_MAX = 1.10
# The command with --gallery against the same command without, on set A, by round as
# for --json: the gallery reads each pair's annotation and image header while the run goes
# on, and what is left after it.
GALLERY_RATIO_MAX = 1.05

# Each finder is given the source images and both reference directories and asked
# only to list the groups of identical files, deleting nothing:
# - jdupes groups by size, compares a hash of the first 4 KiB, then of the whole
#   file, then confirms every match byte for byte (the default, no -Q);
# - rmlint -T df looks for duplicate files and no other kind of lint; -a md5 hashes
#   with the digest our job uses; it hashes candidates of equal size to the end,
#   and -o fdupes replaces its default outputs (a removal script and a JSON file)
#   with the plain list of groups on standard output;
# - fdupes compares sizes, a partial MD5, the full MD5, then the bytes.
# -r is harmless on these flat directories and -q drops the progress indicator.
FINDERS = [
    ("jdupes", lambda dirs: ["-r", "-q"] + dirs),
    ("rmlint", lambda dirs: ["-T", "df", "-a", "md5", "-o", "fdupes"] + dirs),
    ("fdupes", lambda dirs: ["-r", "-q"] + dirs),
]

# Timed runs of rmlint and fdupes at most, whatever --runs says.
OTHER_FINDER_RUNS = 3

SPARSE_PIECE = 1 * MIB


# --------------------------------------------------------------------------
# Synthetic datasets

class Dataset(object):
    """source/{JPEGImages,Annotations}, test/ and train/ under one root.

    Every source image has an annotation, or with annotations="referenced" only those
    that have a reference copy: the job reads no other, and the large sets have half
    the files to make and remove so. A share of the source images has an exact
    copy among the reference images, split between test and train; one in a hundred
    of those has a second copy in the other directory, so that the scan meets
    duplicates. Each source image starts with its own number, so no two are equal.
    Unmatched reference images, when asked for, start with a number of their own
    and so match nothing, neither a source image nor another reference.
    """

    def __init__(self, root, sizes, referenced_share, seed, sparse=False, unmatched_sizes=(),
                 annotations="all"):
        self._layout(root)
        self.count = len(sizes)
        self.sizes = sizes
        self._make(referenced_share, seed, sparse, unmatched_sizes, annotations == "all")

    def _layout(self, root):
        self.root = root
        self.source = os.path.join(root, "source")
        self.jpg_dir = os.path.join(self.source, "JPEGImages")
        self.xml_dir = os.path.join(self.source, "Annotations")
        self.test = os.path.join(root, "test")
        self.train = os.path.join(root, "train")
        self.renames = 0       # source images that have a reference copy
        self.digests = set()   # distinct reference contents
        self.references = 0    # files in test and train that are copies of a source image
        self.unmatched = 0     # files in test and train that match nothing
        self.referenced = []   # (image number, digest, reference paths) of each referenced image
        self.annotations = 0

    def args(self, dest):
        return [self.source, dest, self.test, self.train]

    def finder_dirs(self):
        return [self.jpg_dir, self.test, self.train]

    def bytes_total(self):
        return sum(self.sizes)

    def files(self):
        return self.count + self.annotations + self.references + self.unmatched

    def describe(self):
        text = "%d source images, %.1f MiB, %d with a reference copy (%d reference files" % (
            self.count, self.bytes_total() / float(MIB), self.renames, self.references)
        if self.unmatched:
            text += ", and %d reference files that match nothing" % self.unmatched
        return text + ")"

    def linked_subset(self, root, count):
        """The first count images, their annotations and their reference copies, as
        hard links into this set: a smaller set built the same way, made in moments
        and removed without freeing any block."""
        subset = Dataset.__new__(Dataset)
        subset._layout(root)
        subset.count = count
        subset.sizes = self.sizes[:count]
        for directory in (subset.jpg_dir, subset.xml_dir, subset.test, subset.train):
            os.makedirs(directory)
        for k in range(count):
            for directory, suffix in ((self.jpg_dir, ".jpg"), (self.xml_dir, ".xml")):
                name = "%06d%s" % (k, suffix)
                if suffix == ".xml" and not os.path.exists(os.path.join(directory, name)):
                    continue
                os.link(os.path.join(directory, name),
                        os.path.join(subset.source, os.path.basename(directory), name))
                subset.annotations += suffix == ".xml"
        for k, digest, paths in self.referenced:
            if k >= count:
                continue
            linked = []
            for path in paths:
                target = os.path.join(root, os.path.relpath(path, self.root))
                os.link(path, target)
                linked.append(target)
            subset.renames += 1
            subset.references += len(linked)
            subset.digests.add(digest)
            subset.referenced.append((k, digest, linked))
        return subset

    def _make(self, referenced_share, seed, sparse, unmatched_sizes, every_annotation):
        rng = random.Random(seed)
        pool = random_bytes(rng, 8 * MIB)
        for directory in (self.jpg_dir, self.xml_dir, self.test, self.train):
            os.makedirs(directory)

        referenced = set(rng.sample(range(self.count),
                                    int(round(referenced_share * self.count))))
        # Reference names are unrelated to the source names.
        numbers = range(self.count)
        rng.shuffle(numbers)
        order = 0
        for k in range(self.count):
            size = self.sizes[k]
            content = pieces = None
            if sparse:
                pieces = sparse_pieces(rng, pool, seed, k, size)
            else:
                content = pool_content(rng, pool, "src", seed, k, size)
            jpg = os.path.join(self.jpg_dir, "%06d.jpg" % k)
            self._write_image(jpg, content, pieces, size)
            if every_annotation or k in referenced:
                write(os.path.join(self.xml_dir, "%06d.xml" % k), annotation(k, size))
                self.annotations += 1
            if k not in referenced:
                continue
            self.renames += 1
            digest = file_md5(jpg) if sparse else hashlib.md5(content).hexdigest()
            self.digests.add(digest)
            places = [self.test, self.train] if order % 3 == 0 else [self.train, self.test]
            copies = 2 if order % 100 == 50 else 1
            paths = []
            for place in places[:copies]:
                prefix = "test" if place == self.test else "train"
                name = "%s_%06d%s.jpg" % (prefix, numbers[k], "" if place is places[0] else "b")
                paths.append(os.path.join(place, name))
                self._write_image(paths[-1], content, pieces, size)
                self.references += 1
            self.referenced.append((k, digest, paths))
            order += 1
        for k, size in enumerate(unmatched_sizes):
            content = pool_content(rng, pool, "ref", seed, k, size)
            place, prefix = (self.test, "test") if k % 2 else (self.train, "train")
            write(os.path.join(place, "%s_u%06d.jpg" % (prefix, k)), content)
            self.digests.add(hashlib.md5(content).hexdigest())
            self.unmatched += 1

    @staticmethod
    def _write_image(path, content, pieces, size):
        if pieces is None:
            write(path, content)
            return
        with open(path, "wb") as out:
            for offset, data in pieces:
                out.seek(offset)
                out.write(data)
            out.truncate(size)


def pool_content(rng, pool, tag, seed, k, size):
    """A header that no other file of the set has, then random bytes from the pool."""
    head = struct.pack("<4sQQ", tag, seed, k)
    start = rng.randrange(0, len(pool) - (size - len(head)) + 1)
    return head + pool[start:start + size - len(head)]


def sparse_pieces(rng, pool, seed, k, size):
    """A 1 MiB run of random bytes every 64 MiB; the rest of the file is a hole.

    The file is quick to write and takes little disk, but it is a real file of the
    full size: reading it goes through every byte, the holes reading as zeros.
    """
    pieces = []
    for offset in range(0, size, 64 * MIB):
        length = min(SPARSE_PIECE, size - offset)
        head = struct.pack("<4sQQQ", "big", seed, k, offset)
        start = rng.randrange(0, len(pool) - length + 1)
        pieces.append((offset, (head + pool[start:start + length])[:length]))
    return pieces


def lognormal_sizes(rng, count, median_size, low, high, sigma):
    """Sizes drawn from a log-normal law, drawn again when outside [low, high]."""
    mu = math.log(median_size)
    sizes = []
    while len(sizes) < count:
        size = int(rng.lognormvariate(mu, sigma))
        if low <= size <= high:
            sizes.append(size)
    return sizes


# --------------------------------------------------------------------------
# Comparing what the programs did

def check_groups(label, dataset, out_path):
    """A finder's list (blank-line separated groups) must hold the set's duplicates."""
    groups = [block.split("\n") for block in read_file(out_path).split("\n\n")]
    groups = [[line for line in group if line] for group in groups]
    groups = [group for group in groups if group]
    members = sum(len(group) for group in groups)
    expected_members = dataset.renames + dataset.references
    if len(groups) != dataset.renames or members != expected_members:
        raise Mismatch("%s: found %d groups of %d files, the set was built with %d groups "
                       "of %d files" % (label, len(groups), members, dataset.renames,
                                        expected_members))


def check_gallery(label, dataset, page):
    """The gallery's first page must count the pairs the dataset was built with."""
    wanted = "<b>%d</b> pair%s copied" % (dataset.renames, "" if dataset.renames == 1 else "s")
    if wanted not in read_file(page):
        raise Mismatch("%s: the gallery %s does not say %r" % (label, page, wanted))


def check_json_totals(label, dataset, out_path):
    """A --json run must end with the totals the dataset was built for."""
    events = [json.loads(line) for line in read_file(out_path).splitlines()]
    found = [(event["event"], event.get("digests", event.get("pairs"))) for event in events
             if event["event"] in ("reference_total", "source_total")]
    expected = [("reference_total", len(dataset.digests)), ("source_total", dataset.renames)]
    if found != expected:
        raise Mismatch("%s: totals %r, the dataset was built for %r" % (label, found, expected))


# --------------------------------------------------------------------------
# Timed runs

class Program(object):

    def __init__(self, key, label, argv_for, makes_copies, prints_json=False, rerun=False):
        self.key = key
        self.label = label
        self.argv_for = argv_for       # (dataset, dest) -> argv
        self.makes_copies = makes_copies
        self.prints_json = prints_json
        # Runs into the destination that the program before it in the round left,
        # written back to disk first, as a later run of the same job would meet it.
        self.rerun = rerun
        # Pairs of that destination removed before the run (every so many): what it
        # copies are the pairs of references added since.
        self.new_every = None
        self.most_runs = None   # timed in the first rounds only

    def is_module(self):
        return self.key.startswith("module")


class Result(object):

    def __init__(self):
        self.walls = []
        self.peaks = []
        self.cpus = []   # user and system seconds
        self.peak_kib = 0

    def add(self, wall, maxrss, timed, cpu):
        if timed:
            self.walls.append(wall)
            self.peaks.append(maxrss)
            self.cpus.append(cpu)
        self.peak_kib = max(self.peak_kib, maxrss)

    def median(self):
        return median(self.walls)


class Remover(object):
    """Removes finished sets in the background, while the next set is made.

    Removing a file whose blocks were written back costs this file system about
    200 microseconds, so removing the larger sets takes minutes, and unlinks from
    several processes at once take a third less; each set is removed so while the
    next one is made, and every removal is waited for before a timed run.
    """

    WAYS = 8

    def __init__(self, work):
        self.work = work
        self.children = []
        self.count = 0

    def start(self, path):
        """Moves path aside and starts removing it; wait() ends the removal."""
        self.count += 1
        trash = os.path.join(self.work, "removing-%d" % self.count)
        os.rename(path, trash)
        # find lists the files, xargs unlinks them from several processes, and the
        # last rm takes the emptied folders.
        command = ("find \"$1\" -type f -print0 | xargs -0 -r -P %d -n 4096 rm -f -- "
                   "&& rm -rf -- \"$1\"" % self.WAYS)
        self.children.append((trash, subprocess.Popen(["sh", "-c", command, "sh", trash])))

    def wait(self):
        children, self.children = self.children, []
        for trash, child in children:
            if child.wait() != 0:
                raise Mismatch("removing %s failed with status %d" % (trash, child.returncode))


def compare_manifests(label, expected, actual):
    if expected == actual:
        return
    want, got = dict((entry[0], entry) for entry in expected), dict((e[0], e) for e in actual)
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    if missing or extra:
        raise Mismatch("%s: destination trees differ: missing %r, extra %r"
                       % (label, missing[:5], extra[:5]))
    for path in sorted(want):
        if want[path] != got[path]:
            raise Mismatch("%s: %s differs between the trees (mode, kind, MD5: %r and %r)"
                           % (label, path, want[path][1:], got[path][1:]))


class Bench(Runner):

    def __init__(self, options, work):
        Runner.__init__(self, options, work)
        self.command = os.path.join(self.build_dir, "velquist")
        self.rm = find_program("rm")
        self.spent = {}
        self.missing = []
        # Pinned to fewer cores, the command's default takes as many jobs as it may use.
        default_jobs = []
        native_label = "native"
        self.programs = [
            Program("module", "module",
                    lambda ds, dest: [self.python, "-c", "import velquist"] + ds.args(dest), True),
            Program("native", native_label,
                    lambda ds, dest: [self.command, "--engine", "native"] + default_jobs
                    + ds.args(dest), True),
            Program("native-j1", "native -j 1",
                    lambda ds, dest: [self.command, "--engine", "native", "-j", "1"]
                    + ds.args(dest), True),
        ]
        self.module, self.native, self.native_j1 = self.programs
        # Timed on set A only, right after "native".
        self.json_program = Program(
            "native-json", native_label + " --json",
            lambda ds, dest: [self.command, "--engine", "native", "--json"] + default_jobs
            + ds.args(dest), True, prints_json=True)
        # Timed on set A only, after "native"; its pages go beside the destination.
        self.gallery_program = Program(
            "native-gallery", native_label + " --gallery",
            lambda ds, dest: [self.command, "--engine", "native",
                              "--gallery=" + self.gallery_page(dest)] + default_jobs
            + ds.args(dest), True)
        # Set R: each runs again into the destination that the one before it filled.
        self.module_rerun = Program("module-rerun", "module again", self.module.argv_for, True,
                                    rerun=True)
        self.native_rerun = Program("native-rerun", native_label + " again",
                                    self.native.argv_for, True, rerun=True)
        self.native_rerun_new = Program("native-rerun-new", native_label + " again, 1% new",
                                        self.native.argv_for, True, rerun=True)
        self.native_rerun_new.new_every = NEW_EVERY
        # Every pair rewritten, as before identical copies were left alone.
        self.native_rewrite = Program(
            "native-rewrite", native_label + " again --rewrite-identical",
            lambda ds, dest: [self.command, "--engine", "native", "--rewrite-identical"]
            + default_jobs + ds.args(dest), True, rerun=True)
        self.finders = {}
        for name, flags in FINDERS:
            path = find_program(name)
            if path is None:
                self.missing.append(name)
                continue
            self.finders[name] = Program(
                name, name, (lambda p, f: lambda ds, dest: [p] + f(ds.finder_dirs()))(path, flags),
                False)
            if name != "jdupes":
                # Their figures are only reported, and rmlint takes up to 10 s a run
                # on set A on a loaded machine.
                self.finders[name].most_runs = OTHER_FINDER_RUNS
            self.programs.append(self.finders[name])
        if options.cores:
            # Every measured child is forked by the launcher and inherits its affinity.
            subprocess.check_call([find_program("taskset"), "-p", "-c", options.cpus,
                                   str(self.launcher.process.pid)], stdout=open(os.devnull, "w"))

    def gallery_page_of(self, dest):
        return os.path.join(dest + "-gallery", "gallery.html")

    def gallery_page(self, dest):
        """The gallery's first page, in a folder beside dest made afresh."""
        folder = dest + "-gallery"
        if os.path.lexists(folder):
            subprocess.check_call([self.rm, "-rf", "--", folder])
        os.mkdir(folder)
        return self.gallery_page_of(dest)

    def rerun_programs(self):
        return ([self.module, self.module_rerun, self.native, self.native_rerun,
                 self.native_rerun_new, self.native_rewrite] + self.jdupes())

    def jdupes(self):
        return [self.finders["jdupes"]] if "jdupes" in self.finders else []

    def floor_kib(self):
        """The peak RSS that a child too small to matter reports through the launcher.

        The fork gives the child a copy of the launcher's anonymous pages, which count
        until the exec, so no figure can be smaller than this one.
        """
        status, _, maxrss = self.launcher.run(
            [find_program("true")], self.work, os.devnull, os.devnull)
        if status != 0:
            raise Mismatch("true exited with status %#x" % status)
        return maxrss

    def spend(self, what, since):
        """Adds the time since `since` to what the set's untimed work took; now."""
        now = os.times()[4]
        self.spent[what] = self.spent.get(what, 0) + now - since
        return now

    def fresh_dest(self, dest):
        started = os.times()[4]
        if os.path.lexists(dest):
            # Its files are most often not yet written back, and then quick to remove.
            subprocess.check_call([self.rm, "-rf", "--", dest])
            started = self.spend("removing destinations", started)
        self.sync_disks()
        self.spend("sync", started)

    def run_once(self, program, dataset, dest, label):
        if program.rerun:
            if not os.path.isdir(dest):
                raise Mismatch("%s: no destination left by the run before it" % label)
            started = os.times()[4]
            if program.new_every:
                images = os.path.join(dest, "JPEGImages")
                for name in sorted(os.listdir(images))[::program.new_every]:
                    os.remove(os.path.join(images, name))
                    os.remove(os.path.join(dest, "Annotations", name[:-len(".jpg")] + ".xml"))
            self.sync_disks()
            self.spend("sync", started)
        else:
            self.fresh_dest(dest)
        return self.launch(program.argv_for(dataset, dest), program.key, label, program.label)

    def timed_set(self, name, dataset, runs, programs, time_module=True, trees="every run"):
        """Warm-up of each program, then runs rounds of them all, in turn.

        Without time_module the module runs only at the warm-up, where its output and
        tree are the reference for the command. The first run of the module, and the
        first that runs again into a filled destination, are the references of the
        runs of the same kind. With trees="warm-up" the trees of the timed runs are
        not compared (their outputs still are).
        """
        started = os.times()[4]
        self.spent = {}
        capped = [p.label for p in programs if p.most_runs and p.most_runs < runs]
        print "set %s: %s; 1 warm-up and %d timed runs of each%s, alternated" % (
            name, dataset.describe(), runs, " (%s: %d)" % (" and ".join(capped), OTHER_FINDER_RUNS)
            if capped else "")
        sys.stdout.flush()
        dest = os.path.join(self.work, "dest")
        results = dict((program.key, Result()) for program in programs)
        references = {}   # rerun or not -> (output path, manifest)
        for run in range(runs + 1):
            timed = run > 0
            for program in programs:
                if timed and program.is_module() and not time_module:
                    continue
                if timed and program.most_runs and run > program.most_runs:
                    continue
                label = "set %s %s %s" % (name, "run %d" % run if timed else "warm-up",
                                          program.label)
                out_path, wall, maxrss = self.run_once(program, dataset, dest, label)
                results[program.key].add(wall, maxrss, timed, self.launcher.last_cpu)
                self.spent["runs"] = self.spent.get("runs", 0) + wall
                checked = os.times()[4]
                if not program.makes_copies:
                    check_groups(label, dataset, out_path)
                elif program.prints_json:
                    check_json_totals(label, dataset, out_path)
                    compare_manifests(label, references[False][1], tree_manifest(dest))
                elif program.rerun not in references:
                    # The module's first run of each kind is the reference every later
                    # run of that kind must match.
                    if not program.is_module():
                        raise Mismatch("%s: no run of the module to compare with" % label)
                    check_totals(label, dataset, out_path)
                    kept = os.path.join(self.work, "reference-%s.out" % program.key)
                    os.rename(out_path, kept)
                    references[program.rerun] = (kept, tree_manifest(dest))
                else:
                    compare_outputs(label, references[program.rerun][0], out_path)
                    if program is self.gallery_program:
                        check_gallery(label, dataset, self.gallery_page_of(dest))
                    if not timed or trees == "every run":
                        compare_manifests(label, references[program.rerun][1],
                                          tree_manifest(dest))
                self.spend("checks", checked)
        self.fresh_dest(dest)
        for program in programs:
            result = results[program.key]
            if result.walls:
                print "  %-20s wall median %8.3f s (min %.3f, max %.3f)   peak RSS %7d KiB" % (
                    program.label, result.median(), min(result.walls), max(result.walls),
                    result.peak_kib)
            else:
                print "  %-20s warm-up only                                 peak RSS %7d KiB" % (
                    program.label, result.peak_kib)
        compared = [p for p in programs if p.makes_copies and not p.is_module()
                    and not p.prints_json]
        if trees == "every run":
            print "  outputs and destination trees of the command identical to the module's " \
                  "in all %d runs" % ((runs + 1) * len(compared))
        else:
            print "  outputs of the command identical to the module's in all %d runs, its " \
                  "trees at the warm-up (the timed runs' trees are not compared: it takes " \
                  "long on so many files)" % ((runs + 1) * len(compared))
        if any(p.prints_json for p in programs):
            print "  the --json runs' totals and trees were the module's in all %d runs" % (runs + 1)
        if any(not p.makes_copies for p in programs):
            print "  every finder listed the %d groups of identical files in every run" % (
                dataset.renames)
        print "  (%.0f s for the set: %s)" % (os.times()[4] - started, ", ".join(
            "%s %.0f s" % (what, self.spent[what]) for what in
            ("runs", "checks", "removing destinations", "sync") if what in self.spent))
        sys.stdout.flush()
        return results


# --------------------------------------------------------------------------
# Report

def ratio(results, numerator, denominator):
    if numerator not in results or denominator not in results:
        return None
    return results[numerator].median() / results[denominator].median()


def source_state():
    """The commit the benchmarked tree is at, and whether files differ from it."""
    repo = os.path.dirname(HERE)
    try:
        commit = subprocess.Popen(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                                  stdout=subprocess.PIPE).communicate()[0].strip()
        changed = subprocess.Popen(["git", "-C", repo, "status", "--porcelain"],
                                   stdout=subprocess.PIPE).communicate()[0].splitlines()
    except OSError:
        return "unknown (no git)"
    if not commit:
        return "unknown (not a git checkout)"
    if changed:
        return "commit %s, %d files changed or added since" % (commit, len(changed))
    return "commit %s" % commit


def tool_versions():
    versions = []
    for name, flag in (("jdupes", "-v"), ("rmlint", "--version"), ("fdupes", "--version")):
        path = find_program(name)
        if path is None:
            versions.append((name, "not installed"))
            continue
        try:
            text = subprocess.Popen([path, flag], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT).communicate()[0]
        except OSError as failure:
            text = str(failure)
        line = re.sub(r"\x1b\[[0-9;]*m", "", text).strip().split("\n")[0]
        versions.append((name, line))
    return versions


def print_table(rows, trial):
    print
    if trial:
        print "TRIAL RUN (--quick: sets a tenth of the size, one timed run each): " \
              "the figures are not comparable with the targets"
    else:
        print "native engine benchmark: every figure measured in this one run on this machine"
    print "%-56s %-12s %-12s %s" % ("figure", "measured", "target", "verdict")
    for figure, measured, target, met in rows:
        if measured is None:
            shown, verdict = "-", "not measured"
        else:
            shown = measured
            if met is None:
                verdict = "reported"
            elif trial:
                verdict = "trial"
            else:
                verdict = "met" if met else "NOT met"
        print "%-56s %-12s %-12s %s" % (figure, shown, target, verdict)


def fraction(limit):
    if limit < 1 and abs(1 / limit - round(1 / limit)) < 1e-9:
        return "<= 1/%d" % int(round(1 / limit))
    return "<= %.2f" % limit


def big_label(dataset):
    size = dataset.bytes_total()
    return "%d GiB" % (size // GIB) if size % GIB == 0 else "%d MiB" % (size // MIB)


def command_peak(result):
    """The highest peak of the command's runs on a set, whatever their options."""
    return max(r.peak_kib for key, r in result.items() if key.startswith("native"))


def growth_bytes(results, datasets, large, small, key):
    """Peak RSS growth per source image from the smaller set to the larger: the
    difference of the median peaks of the timed runs over the difference of counts."""
    peak_large = median(results[large][key].peaks)
    peak_small = median(results[small][key].peaks)
    return (peak_large - peak_small) * 1024.0 / (datasets[large].count - datasets[small].count)


def table_rows(results, datasets, order):
    rows = []
    mib = "<= %d MiB" % (RSS_MAX_KIB // 1024)
    for name in ("A", "B", "C"):
        if name in results:
            value = ratio(results[name], "native", "module")
            rows.append(("set %s native wall / module wall" % name,
                         "%.4f" % value, fraction(MODULE_RATIO_MAX[name]),
                         value <= MODULE_RATIO_MAX[name]))
    for finder, _ in FINDERS:
        for name in order:
            if name not in JDUPES_RATIO_MAX:
                continue
            value = ratio(results[name], "native", finder)
            limit = JDUPES_RATIO_MAX.get(name) if finder == "jdupes" else None
            if value is None and name not in ("A", "B", "C") and finder != "jdupes":
                continue   # the other finders are timed on sets A, B and C only
            rows.append(("set %s native wall / %s wall" % (name, finder),
                         None if value is None else "%.3f" % value,
                         fraction(limit) if limit else "-",
                         None if value is None or limit is None else value <= limit))
    # CPU-seconds do not depend on the cores the run may use.
    for name in ("A", "C"):
        if name in results and "jdupes" in results[name]:
            command, jdupes = results[name]["native"], results[name]["jdupes"]
            rows.append(("set %s native CPU-s / jdupes CPU-s (%.2f / %.2f)" % (
                name, median(command.cpus), median(jdupes.cpus)),
                "%.3f" % (median(command.cpus) / median(jdupes.cpus)), "-", None))
    if "R" in results:
        value = ratio(results["R"], "native-rerun", "native")
        rows.append(("set R native again / native into a fresh DEST", "%.3f" % value,
                     "<= %.2f" % RERUN_RATIO_MAX, value <= RERUN_RATIO_MAX))
        value = ratio(results["R"], "native-rerun-new", "native")
        rows.append(("set R native again, 1 in %d pairs new / native into a fresh DEST"
                     % NEW_EVERY, "%.3f" % value, "-", None))
        value = ratio(results["R"], "native-rewrite", "native")
        rows.append(("set R native again --rewrite-identical / native into a fresh DEST",
                     "%.3f" % value, "-", None))
        value = ratio(results["R"], "native-rerun", "jdupes")
        rows.append(("set R native again / jdupes wall",
                     None if value is None else "%.3f" % value, "-", None))
    for large, small in (("M", "M'"), ("M1M", "M'")):
        if large in results and small in results:
            for key, label in (("native", "native"), ("native-j1", "-j 1")):
                value = growth_bytes(results, datasets, large, small, key)
                limit = GROWTH_MAX_BYTES if key == "native" else None
                rows.append(("set %s peak RSS growth per image over set %s, %s" % (
                    large, small, label), "%.2f B" % value,
                    "<= %d B" % limit if limit else "-",
                    None if limit is None else value <= limit))
    for name in order:
        peak = command_peak(results[name])
        rows.append(("set %s peak RSS of the command" % name, "%.1f MiB" % (peak / 1024.0),
                     mib, peak <= RSS_MAX_KIB))
    peak, where = max((command_peak(results[name]), name) for name in order)
    rows.append(("peak RSS of the command, every run (highest: set %s)" % where,
                 "%.1f MiB" % (peak / 1024.0), mib, peak <= RSS_MAX_KIB))
    if "A" in results and "native-json" in results["A"]:
        value = median([json_wall / text_wall for text_wall, json_wall in
                        zip(results["A"]["native"].walls, results["A"]["native-json"].walls)])
        rows.append(("set A --json wall / text wall, by round", "%.3f" % value,
                     "<= %.2f" % JSON_RATIO_MAX,
                     value <= JSON_RATIO_MAX))
    if "A" in results and "native-gallery" in results["A"]:
        value = median([gallery_wall / text_wall for text_wall, gallery_wall in
                        zip(results["A"]["native"].walls, results["A"]["native-gallery"].walls)])
        rows.append(("set A --gallery wall / plain wall, by round", "%.3f" % value,
                     "<= %.2f" % GALLERY_RATIO_MAX, value <= GALLERY_RATIO_MAX))
    for name in order:
        value = ratio(results[name], "native-j1", "native")
        if value is not None and results[name]["native"].walls:
            rows.append(("set %s -j 1 wall / default wall" % name, "%.3f" % value, "-", None))
    return rows


def allowed_cpus():
    """The CPUs this process may run on, from /proc/self/status."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Cpus_allowed_list:"):
                cpus = []
                for part in line.split()[1].split(","):
                    first, _, last = part.partition("-")
                    cpus.extend(range(int(first), int(last or first) + 1))
                return cpus
    raise Mismatch("no Cpus_allowed_list in /proc/self/status")


def small_images(work, name, count, seed):
    return Dataset(os.path.join(work, "set-" + name.lower()), [2 * KIB] * count, 0.10, seed,
                   annotations="referenced")


class Plan(object):
    """Makes each set when its turn comes, and removes it once it is no longer needed."""

    def __init__(self, work, keep):
        self.work = work
        self.keep = keep
        self.remover = Remover(work)
        self.datasets = {}

    def make(self, name, build):
        started = os.times()[4]
        self.datasets[name] = dataset = build()
        print "made set %s (%d files) in %.0f s" % (name, dataset.files(),
                                                   os.times()[4] - started)
        sys.stdout.flush()
        return dataset

    def ready(self):
        """Waits for the removals still going, so that none runs while a set is timed."""
        started = os.times()[4]
        if self.remover.children:
            self.remover.wait()
            print "waited %.0f s for the removal of earlier sets" % (os.times()[4] - started)
            sys.stdout.flush()

    def done(self, *names):
        for name in names:
            dataset = self.datasets.get(name)
            if dataset and not self.keep and os.path.isdir(dataset.root):
                self.remover.start(dataset.root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"),
                        help="directory holding the built velquist.so and velquist command")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed runs of each program on sets A, B, C and R")
    parser.add_argument("--big-runs", type=int, default=3,
                        help="runs of the command on the 1 GiB set")
    parser.add_argument("--large-runs", type=int, default=3,
                        help="timed runs of each program on sets M, M', S and F, or with "
                        "--million on the million images and M' (default 3)")
    parser.add_argument("--rerun-only", action="store_true",
                        help="instead of the other sets, set A and set R only")
    parser.add_argument("--million", action="store_true",
                        help="instead of the other sets, set M at 1,000,000 images, once")
    parser.add_argument("--cores", type=int, default=None,
                        help="pin every measured program to the first N allowed cores")
    parser.add_argument("--quick", action="store_true",
                        help="sets a tenth of the size and one timed run each (a trial)")
    parser.add_argument("--tmp", default=None, help="where to make the temporary folder")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()
    for built in ("velquist.so", "velquist"):
        if not os.path.isfile(os.path.join(options.build_dir, built)):
            parser.error("no %s in %s" % (built, options.build_dir))
    scale = 10 if options.quick else 1
    if options.quick:
        options.runs = options.big_runs = options.large_runs = 1
    if options.runs < 1 or options.big_runs < 1 or options.large_runs < 1:
        parser.error("the number of runs must be at least 1")
    if options.cores is not None:
        cpus = allowed_cpus()
        if not 1 <= options.cores <= len(cpus):
            parser.error("--cores must be from 1 to %d, the cores this process may use"
                         % len(cpus))
        options.cpus = ",".join(str(cpu) for cpu in cpus[:options.cores])

    # Taken before the runs: other work may commit to the checkout while they go.
    source = source_state()
    load_before = os.getloadavg()[0]
    started = os.times()[4]
    work = tempfile.mkdtemp(prefix="velquist-bench-", dir=options.tmp)
    bench = None
    plan = Plan(work, options.keep)
    results = {}
    order = []
    try:
        print "making datasets in %s" % work
        if options.cores:
            print "every measured program pinned to CPUs %s" % options.cpus
        sys.stdout.flush()
        bench = Bench(options, work)
        for name in bench.missing:
            print "%s is not installed: its figures are not measured " \
                  "(apt-get install -y %s)" % (name, name)
        launcher_before = bench.launcher.anon_kib()
        jobs = [bench.module, bench.native, bench.native_j1]

        def timed(name, dataset, runs, programs, **how):
            plan.ready()
            results[name] = bench.timed_set(name, dataset, runs, programs, **how)
            order.append(name)

        def many_small(name, count, seed):
            """Set name of count small images and M', its first 100,000, both timed."""
            many = plan.make(name, lambda: small_images(work, name, count // scale, seed))
            fewer = plan.make("M'", lambda: many.linked_subset(
                os.path.join(work, "set-m-sub"), 100000 // scale))
            timed(name, many, options.large_runs, jobs + bench.jdupes(), time_module=False,
                  trees="warm-up")
            timed("M'", fewer, options.large_runs, jobs, time_module=False, trees="warm-up")

        if options.million:
            many_small("M1M", 1000000, 8)
        elif options.rerun_only:
            plan.make("A", lambda: Dataset(os.path.join(work, "set-a"),
                                           [2 * KIB] * (20000 // scale), 0.5, 1))
            timed("R", plan.datasets["A"], options.runs, bench.rerun_programs(),
                  time_module=False)
            plan.done("A")
        else:
            rng = random.Random(7)
            sets = [
                ("A", lambda: Dataset(os.path.join(work, "set-a"), [2 * KIB] * (20000 // scale),
                                      0.5, 1)),
                ("B", lambda: Dataset(os.path.join(work, "set-b"),
                                      [150 * KIB] * (3000 // scale), 0.5, 2)),
                ("C", lambda: Dataset(os.path.join(work, "set-c"),
                                      lognormal_sizes(rng, 10000 // scale, 60 * KIB, 8 * KIB,
                                                      600 * KIB, 0.8), 0.3, 3)),
            ]
            for name, build in sets:
                plan.make(name, build)
            sizes_c = sorted(plan.datasets["C"].sizes)
            print "set C sizes: min %d KiB, median %d KiB, mean %d KiB, max %d KiB" % (
                sizes_c[0] // KIB, sizes_c[len(sizes_c) // 2] // KIB,
                sum(sizes_c) // len(sizes_c) // KIB, sizes_c[-1] // KIB)
            big = plan.make("big", lambda: Dataset(os.path.join(work, "set-big"), [GIB // scale],
                                                   1.0, 4, sparse=True))
            for name, _ in sets:
                programs = list(bench.programs)
                if name == "A":
                    programs.insert(programs.index(bench.native) + 1, bench.json_program)
                    programs.insert(programs.index(bench.json_program) + 1,
                                    bench.gallery_program)
                timed(name, plan.datasets[name], options.runs, programs)
            timed(big_label(big), big, options.big_runs, jobs, time_module=False,
                  trees="warm-up")
            # The ordinary update: the same job again into the destination it filled.
            timed("R", plan.datasets["A"], options.runs, bench.rerun_programs(),
                  time_module=False)
            plan.done("A", "B", "C", "big")

            many_small("M", 300000, 7)
            plan.done("M'", "M")

            one_size = plan.make("S", lambda: Dataset(
                os.path.join(work, "set-s"), [50 * KIB] * (100000 // scale), 0.01, 5,
                annotations="referenced"))
            timed("S", one_size, options.large_runs, jobs + bench.jdupes(), time_module=False)
            plan.done("S")

            rng = random.Random(6)
            varied = plan.make("F", lambda: Dataset(
                os.path.join(work, "set-f"),
                lognormal_sizes(rng, 100000 // scale, 60 * KIB, 8 * KIB, 600 * KIB, 0.8), 0.01, 6,
                unmatched_sizes=lognormal_sizes(rng, 2000 // scale, 60 * KIB, 8 * KIB, 600 * KIB,
                                                0.8), annotations="referenced"))
            timed("F", varied, options.large_runs, jobs + bench.jdupes(), time_module=False)
            plan.done("F")
        launcher_after = bench.launcher.anon_kib()
        floor_kib = bench.floor_kib()
        command_kib = min(min(r[key].peak_kib for key in ("native", "native-j1") if key in r)
                          for r in results.values())
        print "launcher anonymous RSS %d KiB before, %d KiB after; `true` run through it " \
              "reports a peak of %d KiB; smallest peak of the command %d KiB" % (
                  launcher_before, launcher_after, floor_kib, command_kib)
        if command_kib <= floor_kib:
            print "WARNING: a peak RSS of the command is not above what `true` reports; " \
                  "that figure may show the launcher, not the command"
    except Mismatch as failure:
        return report_failure(failure)
    except (IOError, OSError) as failure:
        if failure.errno != errno.ENOSPC:
            raise
        return report_failure("%s (the sets need about 9 GiB in --tmp)" % failure)
    finally:
        try:
            plan.done(*plan.datasets.keys())
            plan.ready()
        finally:
            close_run(bench, work, options.keep)

    print_table(table_rows(results, plan.datasets, order), options.quick)
    print
    for key, value in machine():
        print "%-7s %s" % (key + ":", value)
    print "%-7s %s" % ("source:", source)
    # Other work on the machine shows here rather than only as noise in the figures.
    print "%-7s 1-minute load average %.2f at the start, %.2f at the end" % (
        "load:", load_before, os.getloadavg()[0])
    if options.cores:
        print "%-7s every measured program pinned to CPUs %s" % ("cores:", options.cpus)
    print "%-7s %.0f s in all" % ("time:", os.times()[4] - started)
    for key, value in tool_versions():
        print "%-7s %s" % (key + ":", value)
    return 0


if __name__ == "__main__":
    sys.exit(main())

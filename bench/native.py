"""Benchmark of the velquist command's native engine.

Run by hand through bench/run, which builds the module and the command first.
On synthetic datasets it times, in one run on one machine, the module
(`python2.7 -c 'import velquist' S D T R`), the native command with its default
number of jobs and with `-j 1` (on set A also with --json, against its text run),
and the duplicate finders jdupes, rmlint and fdupes on the same files; it measures the command's peak resident memory, also
on a set holding one 1 GiB image, and prints a table of the figures against
their targets.

Exit status: 0 when the native command and the module printed the same bytes
and made the same trees on every set and every finder found the duplicates the
set was built with (even if a target is missed: this is a report), 1 when they
did not or when a run failed.
"""

import argparse
import errno
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from bench import (Mismatch, Runner, annotation, check_totals, close_run, compare_outputs,
                   compare_trees, file_md5, find_program, machine, median, random_bytes,
                   read_file, report_failure, tree_manifest, write)

HERE = os.path.dirname(os.path.abspath(__file__))

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

# Targets of the figures in the closing table.
MODULE_RATIO_MAX = {"A": 1.0 / 4, "B": 1.0 / 8, "C": 1.0 / 8}
JDUPES_RATIO_MAX = {"B": 1.0, "C": 1.0}
RSS_MAX_KIB = 64 * 1024
# The command with --json against the same command printing text, on set A: the
# median of each round's ratio, the JSON run timed right after the text run, so that
# the load of the moment weighs on both.
JSON_RATIO_MAX = 1.10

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

SPARSE_PIECE = 1 * MIB


# --------------------------------------------------------------------------
# Synthetic datasets

class Dataset(object):
    """source/{JPEGImages,Annotations}, test/ and train/ under one root.

    Every source image has an annotation. A share of the source images has an exact
    copy among the reference images, split between test and train; one in a hundred
    of those has a second copy in the other directory, so that the scan meets
    duplicates. Each source image starts with its own number, so no two are equal.
    """

    def __init__(self, root, sizes, referenced_share, seed, sparse=False):
        self.root = root
        self.count = len(sizes)
        self.sizes = sizes
        self.source = os.path.join(root, "source")
        self.jpg_dir = os.path.join(self.source, "JPEGImages")
        self.test = os.path.join(root, "test")
        self.train = os.path.join(root, "train")
        self.renames = 0       # source images that have a reference copy
        self.digests = set()   # distinct reference contents
        self.references = 0    # files in test and train
        self._make(referenced_share, seed, sparse)

    def args(self, dest):
        return [self.source, dest, self.test, self.train]

    def finder_dirs(self):
        return [self.jpg_dir, self.test, self.train]

    def bytes_total(self):
        return sum(self.sizes)

    def _make(self, referenced_share, seed, sparse):
        rng = random.Random(seed)
        pool = random_bytes(rng, 8 * MIB)
        xml_dir = os.path.join(self.source, "Annotations")
        for directory in (self.jpg_dir, xml_dir, self.test, self.train):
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
                head = struct.pack("<4sQQ", "src", seed, k)
                start = rng.randrange(0, len(pool) - (size - len(head)) + 1)
                content = head + pool[start:start + size - len(head)]
            jpg = os.path.join(self.jpg_dir, "%06d.jpg" % k)
            self._write_image(jpg, content, pieces, size)
            write(os.path.join(xml_dir, "%06d.xml" % k), annotation(k, size))
            if k not in referenced:
                continue
            self.renames += 1
            self.digests.add(file_md5(jpg))
            places = [self.test, self.train] if order % 3 == 0 else [self.train, self.test]
            copies = 2 if order % 100 == 50 else 1
            for place in places[:copies]:
                prefix = "test" if place == self.test else "train"
                name = "%s_%06d%s.jpg" % (prefix, numbers[k], "" if place is places[0] else "b")
                self._write_image(os.path.join(place, name), content, pieces, size)
                self.references += 1
            order += 1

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

    def __init__(self, key, label, argv_for, makes_copies, prints_json=False):
        self.key = key
        self.label = label
        self.argv_for = argv_for       # (dataset, dest) -> argv
        self.makes_copies = makes_copies
        self.prints_json = prints_json


class Result(object):

    def __init__(self):
        self.walls = []
        self.peak_kib = 0

    def add(self, wall, maxrss, timed):
        if timed:
            self.walls.append(wall)
        self.peak_kib = max(self.peak_kib, maxrss)

    def median(self):
        return median(self.walls)


class Bench(Runner):

    def __init__(self, options, work):
        Runner.__init__(self, options, work)
        self.command = os.path.join(self.build_dir, "velquist")
        self.missing = []
        self.programs = [
            Program("module", "module",
                    lambda ds, dest: [self.python, "-c", "import velquist"] + ds.args(dest), True),
            Program("native", "native",
                    lambda ds, dest: [self.command, "--engine", "native"] + ds.args(dest), True),
            Program("native-j1", "native -j 1",
                    lambda ds, dest: [self.command, "--engine", "native", "-j", "1"]
                    + ds.args(dest), True),
        ]
        self.native = self.programs[1]
        # Timed on set A only, right after "native".
        self.json_program = Program(
            "native-json", "native --json",
            lambda ds, dest: [self.command, "--engine", "native", "--json"] + ds.args(dest), True,
            prints_json=True)
        for name, flags in FINDERS:
            path = find_program(name)
            if path is None:
                self.missing.append(name)
                continue
            self.programs.append(Program(name, name,
                                         (lambda p, f: lambda ds, dest: [p] + f(ds.finder_dirs()))
                                         (path, flags), False))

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

    def fresh_dest(self, dest):
        if os.path.lexists(dest):
            shutil.rmtree(dest)
        self.sync_disks()

    def run_once(self, program, dataset, dest, label):
        self.fresh_dest(dest)
        return self.launch(program.argv_for(dataset, dest), program.key, label, program.label)

    def timed_set(self, name, dataset, runs, programs, time_module=True):
        """Warm-up of each program, then runs rounds of them all, in turn.

        Without time_module the module runs only once, at the warm-up, where its
        output and tree are the reference for the command.
        """
        print "set %s: %d source images, %.1f MiB, %d with a reference copy (%d reference " \
              "files); 1 warm-up and %d timed runs of each, alternated" % (
                  name, dataset.count, dataset.bytes_total() / float(MIB), dataset.renames,
                  dataset.references, runs)
        sys.stdout.flush()
        dest = os.path.join(self.work, "dest")
        results = dict((program.key, Result()) for program in programs)
        reference_out = os.path.join(self.work, "reference.out")
        reference_tree = os.path.join(self.work, "reference-tree")
        manifest = None
        for run in range(runs + 1):
            timed = run > 0
            for program in programs:
                if timed and program.key == "module" and not time_module:
                    continue
                label = "set %s %s %s" % (name, "run %d" % run if timed else "warm-up",
                                          program.label)
                out_path, wall, maxrss = self.run_once(program, dataset, dest, label)
                results[program.key].add(wall, maxrss, timed)
                if not program.makes_copies:
                    check_groups(label, dataset, out_path)
                elif program.prints_json:
                    check_json_totals(label, dataset, out_path)
                    if tree_manifest(dest) != manifest:
                        raise Mismatch("%s: destination tree differs from the module's" % label)
                elif manifest is None:
                    # The module's warm-up is the reference every later run must match.
                    check_totals(label, dataset, out_path)
                    os.rename(out_path, reference_out)
                    os.rename(dest, reference_tree)
                    manifest = tree_manifest(reference_tree)
                else:
                    compare_outputs(label, reference_out, out_path)
                    if not timed:
                        compare_trees(label, reference_tree, dest)
                    elif tree_manifest(dest) != manifest:
                        raise Mismatch("%s: destination tree differs from the module's" % label)
        self.fresh_dest(dest)
        shutil.rmtree(reference_tree)
        for program in programs:
            result = results[program.key]
            if result.walls:
                print "  %-12s wall median %8.3f s (min %.3f, max %.3f)   peak RSS %7d KiB" % (
                    program.label, result.median(), min(result.walls), max(result.walls),
                    result.peak_kib)
            else:
                print "  %-12s warm-up only                                 peak RSS %7d KiB" % (
                    program.label, result.peak_kib)
        print "  outputs and destination trees of the command identical to the module's " \
              "in all %d runs" % ((runs + 1) * sum(1 for p in programs if p.makes_copies and
                                                  p.key != "module" and not p.prints_json))
        if any(p.prints_json for p in programs):
            print "  the --json runs' totals and trees were the module's in all %d runs" % (runs + 1)
        if any(not p.makes_copies for p in programs):
            print "  every finder listed the %d groups of identical files in every run" % (
                dataset.renames)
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
    print "%-46s %-12s %-12s %s" % ("figure", "measured", "target", "verdict")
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
        print "%-46s %-12s %-12s %s" % (figure, shown, target, verdict)


def fraction(limit):
    return "<= 1/%d" % int(round(1 / limit)) if limit < 1 else "<= %.2f" % limit


def big_label(dataset):
    size = dataset.bytes_total()
    return "%d GiB" % (size // GIB) if size % GIB == 0 else "%d MiB" % (size // MIB)


def table_rows(results, big, big_set):
    rows = []
    for name in ("A", "B", "C"):
        value = ratio(results[name], "native", "module")
        rows.append(("set %s native wall / module wall" % name,
                     "%.4f" % value, fraction(MODULE_RATIO_MAX[name]),
                     value <= MODULE_RATIO_MAX[name]))
    for finder, _ in FINDERS:
        for name in ("A", "B", "C"):
            value = ratio(results[name], "native", finder)
            limit = JDUPES_RATIO_MAX.get(name) if finder == "jdupes" else None
            rows.append(("set %s native wall / %s wall" % (name, finder),
                         None if value is None else "%.3f" % value,
                         fraction(limit) if limit else "-",
                         None if value is None or limit is None else value <= limit))
    for name in ("A", "B", "C"):
        peak = max(results[name]["native"].peak_kib, results[name]["native-j1"].peak_kib)
        rows.append(("set %s peak RSS of the command" % name, "%.1f MiB" % (peak / 1024.0),
                     "<= %d MiB" % (RSS_MAX_KIB // 1024), peak <= RSS_MAX_KIB))
    peak = max(big["native"].peak_kib, big["native-j1"].peak_kib)
    rows.append(("set %s peak RSS of the command" % big_label(big_set), "%.1f MiB" % (peak / 1024.0),
                 "<= %d MiB" % (RSS_MAX_KIB // 1024), peak <= RSS_MAX_KIB))
    value = median([json_wall / text_wall for text_wall, json_wall in
                    zip(results["A"]["native"].walls, results["A"]["native-json"].walls)])
    rows.append(("set A --json wall / text wall, by round", "%.3f" % value,
                 "<= %.2f" % JSON_RATIO_MAX,
                 value <= JSON_RATIO_MAX))
    for name in ("A", "B", "C"):
        rows.append(("set %s -j 1 wall / default wall" % name,
                     "%.3f" % ratio(results[name], "native-j1", "native"), "-", None))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"),
                        help="directory holding the built velquist.so and velquist command")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed runs of each program on sets A, B and C")
    parser.add_argument("--big-runs", type=int, default=3,
                        help="runs of the command on the 1 GiB set")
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
        options.runs = options.big_runs = 1
    if options.runs < 1 or options.big_runs < 1:
        parser.error("the number of runs must be at least 1")

    # Taken before the runs: other work may commit to the checkout while they go.
    source = source_state()
    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="velquist-bench-", dir=options.tmp)
    bench = None
    try:
        print "making datasets in %s" % work
        sys.stdout.flush()
        rng = random.Random(7)
        sets = [
            ("A", Dataset(os.path.join(work, "set-a"), [2 * KIB] * (20000 // scale), 0.5, 1)),
            ("B", Dataset(os.path.join(work, "set-b"), [150 * KIB] * (3000 // scale), 0.5, 2)),
            ("C", Dataset(os.path.join(work, "set-c"),
                          lognormal_sizes(rng, 10000 // scale, 60 * KIB, 8 * KIB, 600 * KIB, 0.8),
                          0.3, 3)),
        ]
        sizes_c = sorted(sets[2][1].sizes)
        print "set C sizes: min %d KiB, median %d KiB, mean %d KiB, max %d KiB" % (
            sizes_c[0] // KIB, sizes_c[len(sizes_c) // 2] // KIB,
            sum(sizes_c) // len(sizes_c) // KIB, sizes_c[-1] // KIB)
        big = Dataset(os.path.join(work, "set-big"), [GIB // scale], 1.0, 4, sparse=True)
        bench = Bench(options, work)
        for name in bench.missing:
            print "%s is not installed: its figures are not measured " \
                  "(apt-get install -y %s)" % (name, name)
        launcher_before = bench.launcher.anon_kib()
        results = {}
        for name, dataset in sets:
            programs = list(bench.programs)
            if name == "A":
                programs.insert(programs.index(bench.native) + 1, bench.json_program)
            results[name] = bench.timed_set(name, dataset, options.runs, programs)
        jobs = [p for p in bench.programs if p.makes_copies]
        big_results = bench.timed_set(big_label(big), big, options.big_runs, jobs, time_module=False)
        launcher_after = bench.launcher.anon_kib()
        floor_kib = bench.floor_kib()
        command_kib = min(min(r["native"].peak_kib, r["native-j1"].peak_kib)
                          for r in results.values() + [big_results])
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
        return report_failure("%s (the sets need about 3 GiB in --tmp)" % failure)
    finally:
        close_run(bench, work, options.keep)

    print_table(table_rows(results, big_results, big), options.quick)
    print
    for key, value in machine():
        print "%-7s %s" % (key + ":", value)
    print "%-7s %s" % ("source:", source)
    # Other work on the machine shows here rather than only as noise in the figures.
    print "%-7s 1-minute load average %.2f at the start, %.2f at the end" % (
        "load:", load_before, os.getloadavg()[0])
    for key, value in tool_versions():
        print "%-7s %s" % (key + ":", value)
    return 0


if __name__ == "__main__":
    sys.exit(main())

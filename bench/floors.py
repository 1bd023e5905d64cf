"""The floor of each benchmark set's file work against jdupes, both on the same cores.

Run by hand through bench/floors-2core, which builds bench/floor.cpp first. For each
set named it makes the set as bench/native.py does, under --work, times the floor
program (on as many threads as cores) and jdupes (with the flags bench/native.py gives
it) in turn, a warm-up of each and then --rounds rounds whose order alternates, both
pinned with taskset to --cpus, and removes the set before making the next. It prints
for each set the floor's seconds, jdupes's and their ratio, medians over the rounds.

Each run starts after a sync. The floor's seconds are its own (from its start to its last link, without the checks
it runs after); jdupes's are the wall time of its process. Every floor run must have
copied the pairs the set was built with and hashed its distinct references, and every
jdupes run must have listed its groups of duplicates, or the script stops with status 1.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

from bench import Mismatch, find_program, median, report_failure
from native import FINDERS, GIB, KIB, Dataset, check_groups, lognormal_sizes, small_images

# The sets of bench/native.py, at the same sizes and seeds.
SETS = {
    "A": lambda root: Dataset(root, [2 * KIB] * 20000, 0.5, 1),
    "B": lambda root: Dataset(root, [150 * KIB] * 3000, 0.5, 2),
    "C": lambda root: Dataset(root, lognormal_sizes(random.Random(7), 10000, 60 * KIB, 8 * KIB,
                                                    600 * KIB, 0.8), 0.3, 3),
    "M": lambda root: small_images(os.path.dirname(root), "M", 300000, 7),
    "S": lambda root: Dataset(root, [50 * KIB] * 100000, 0.01, 5, annotations="referenced"),
    "F": lambda root: varied_set(root),
}
# A bound of each set's bytes on disk, sources and references, to check the room first.
SET_BYTES = {"A": 60e6, "B": 700e6, "C": 900e6, "M": 1.5e9, "S": 5.5e9, "F": 6.5e9}
ROOM_LEFT = 15 * GIB


def varied_set(root):
    rng = random.Random(6)
    sizes = lognormal_sizes(rng, 100000, 60 * KIB, 8 * KIB, 600 * KIB, 0.8)
    unmatched = lognormal_sizes(rng, 2000, 60 * KIB, 8 * KIB, 600 * KIB, 0.8)
    return Dataset(root, sizes, 0.01, 6, unmatched_sizes=unmatched, annotations="referenced")


def free_bytes(path):
    stats = os.statvfs(path)
    return stats.f_bavail * stats.f_frsize


def remove(path):
    if os.path.lexists(path):
        subprocess.check_call(["rm", "-rf", "--", path])


def sync():
    """Writes back what the set's making and earlier runs left dirty before the clock
    starts, as bench/native.py does before each run."""
    subprocess.check_call(["sync"])


class Timer(object):

    def __init__(self, options, work):
        self.floor = options.floor
        self.pin = [find_program("taskset"), "-c", options.cpus]
        self.threads = str(len(options.cpus.split(",")))
        self.jdupes = find_program("jdupes")
        if self.jdupes is None:
            raise Mismatch("jdupes is not installed (apt-get install -y jdupes)")
        self.flags = dict(FINDERS)["jdupes"]
        self.dest = os.path.join(work, "dest")
        self.listing = os.path.join(work, "jdupes.out")

    def run_floor(self, name, dataset):
        remove(self.dest)
        sync()
        process = subprocess.Popen(self.pin + [self.floor, dataset.root, self.dest, self.threads],
                                   stdout=subprocess.PIPE)
        out = process.communicate()[0]
        if process.returncode != 0:
            raise Mismatch("set %s: the floor program failed (status %d)" % (name, process.returncode))
        words = out.split()
        figures = dict(zip(words[0::2], words[1::2]))
        expected = {"pairs": dataset.renames, "digests": len(dataset.digests),
                    "references": dataset.references + dataset.unmatched, "sources": dataset.count}
        for key, value in sorted(expected.items()):
            if int(figures[key]) != value:
                raise Mismatch("set %s: the floor program found %s %s, the set was built with %d"
                               % (name, figures[key], key, value))
        remove(self.dest)
        return float(figures["seconds"]), figures["md5"]

    def run_jdupes(self, name, dataset):
        with open(self.listing, "w") as listing:
            sync()
            started = time.time()
            status = subprocess.call(self.pin + [self.jdupes] + self.flags(dataset.finder_dirs()),
                                     stdout=listing)
            wall = time.time() - started
        if status != 0:
            raise Mismatch("set %s: jdupes failed (status %d)" % (name, status))
        check_groups("set %s jdupes" % name, dataset, self.listing)
        return wall


def measure(timer, name, dataset, rounds):
    timer.run_floor(name, dataset)
    timer.run_jdupes(name, dataset)
    floors, finders, ratios = [], [], []
    md5 = None
    for k in range(rounds):
        if k % 2 == 0:
            floor, md5 = timer.run_floor(name, dataset)
            finder = timer.run_jdupes(name, dataset)
        else:
            finder = timer.run_jdupes(name, dataset)
            floor, md5 = timer.run_floor(name, dataset)
        floors.append(floor)
        finders.append(finder)
        ratios.append(floor / finder)
        print "set %s round %d: floor %.3f s, jdupes %.3f s" % (name, k + 1, floor, finder)
        sys.stdout.flush()
    return floors, finders, ratios, md5


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--floor", required=True, help="the built floor program")
    parser.add_argument("--sets", default="A,B,C,S,F", help="sets to measure, of A,B,C,M,S,F")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0,1", help="the CPUs both programs are pinned to")
    parser.add_argument("--work", required=True, help="where to make each set, then remove it")
    options = parser.parse_args()
    names = options.sets.split(",")
    for name in names:
        if name not in SETS:
            parser.error("no set %r" % name)
    if not os.path.isdir(options.work):
        os.makedirs(options.work)
    load_before = os.getloadavg()
    rows = []
    try:
        timer = Timer(options, options.work)
        for name in names:
            root = os.path.join(options.work, "set-" + name.lower())
            remove(root)
            if free_bytes(options.work) < SET_BYTES[name] + ROOM_LEFT:
                raise Mismatch("set %s: not enough room in %s" % (name, options.work))
            started = time.time()
            dataset = SETS[name](root)
            print "made set %s in %.0f s: %s" % (name, time.time() - started, dataset.describe())
            sys.stdout.flush()
            try:
                floors, finders, ratios, md5 = measure(timer, name, dataset, options.rounds)
            finally:
                remove(dataset.root)
            rows.append((name, floors, finders, ratios, md5))
    except Mismatch as failure:
        return report_failure(failure)
    print
    print "%-4s %-22s %-22s %-9s %-9s %s" % ("set", "floor s (min-max)", "jdupes s (min-max)",
                                             "floor/jd", "min/min", "reference MD5")
    for name, floors, finders, ratios, md5 in rows:
        print "%-4s %.3f (%.3f-%.3f)    %.3f (%.3f-%.3f)    %-9.2f %-9.2f %s" % (
            name, median(floors), min(floors), max(floors), median(finders), min(finders),
            max(finders), median(ratios), min(floors) / min(finders), md5)
    # Other work on the machine only ever adds to a run, so the quickest of each shows
    # most nearly what the work itself costs.
    print "floor/jd is the median of each round's ratio, min/min that of the quickest runs; " \
        "%d rounds, CPUs %s" % (options.rounds, options.cpus)
    print "load average (1, 5, 15 min): %.2f %.2f %.2f at the start, %.2f %.2f %.2f at the end" % (
        load_before + os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())

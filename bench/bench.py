"""Benchmark of the velquist module against the same job as a plain script.

Run by hand through bench/run, which builds the module first. It times and
measures `python2.7 -c 'import velquist' S D T R` against
`python2.7 bench/baseline.py S D T R` on synthetic datasets, counts the
instructions of both under callgrind, checks that repeated calls of
velquist.md5_filter_dir do not grow the process, and prints a table of the
figures against their targets.

Exit status: 0 when both programs printed the same bytes and made the same
trees (even if a target is missed: this is a report), 1 when they did not or
when a run failed.
"""

import argparse
import binascii
import hashlib
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE = os.path.join(HERE, "baseline.py")

KIB = 1024
# Files are compared and hashed a piece at a time, so that a 1 GiB image needs no 1 GiB string.
READ_CHUNK = 1024 * KIB

# Targets of the figures in the closing table.
WALL_RATIO_MAX = 1.00
IR_RATIO_MAX = 0.97
SHARE_MAX = 0.01
RSS_EXTRA_MAX_KIB = 2 * 1024
GROWTH_MAX_KIB = 1024

MEMORY_CALLS = 10000
MEMORY_FIRST_MARK = 1000


class Mismatch(Exception):
    """The module and the baseline disagreed, or a run failed."""


# --------------------------------------------------------------------------
# Launching children
#
# A forked child starts with a copy of its parent's page tables, and Linux
# folds the resident size of that copy into the child's ru_maxrss when the
# child execs. Children forked straight from this script would then report at
# least this script's size. So every measured child is forked by a small
# launcher process that does nothing else; its own anonymous resident size is
# reported next to the figures and checked to stay below every child's peak.

LAUNCHER = r'''
import os, sys, time

def anon_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return -1

null = os.open(os.devnull, os.O_RDONLY)
while True:
    request = sys.stdin.readline()
    if not request:
        break
    fields = request.rstrip("\n").split("\t")
    if fields[0] == "anon":
        sys.stdout.write("%d\n" % anon_kib())
        sys.stdout.flush()
        continue
    cwd, out_path, err_path = fields[1:4]
    argv = fields[4:]
    out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.time()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(null, 0)
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.chdir(cwd)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.time() - start
    os.close(out)
    os.close(err)
    sys.stdout.write("%d %r %d %r\n" % (status, wall, usage.ru_maxrss,
                                         usage.ru_utime + usage.ru_stime))
    sys.stdout.flush()
'''


class Launcher(object):
    """A small process that forks, execs and waits for each measured child."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            [sys.executable, "-S", "-c", LAUNCHER],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.smallest_child_kib = None
        self.largest_anon_kib = 0
        self.last_cpu = None   # user and system seconds of the child run last

    def _ask(self, fields):
        for field in fields:
            if "\t" in field or "\n" in field:
                raise ValueError("cannot pass %r to the launcher" % field)
        self.process.stdin.write("\t".join(fields) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise Mismatch("the launcher died")
        return answer.split()

    def anon_kib(self):
        kib = int(self._ask(["anon"])[0])
        self.largest_anon_kib = max(self.largest_anon_kib, kib)
        return kib

    def run(self, argv, cwd, out_path, err_path):
        """Run argv; returns (wait status, wall seconds, peak RSS in KiB). Its user
        and system seconds are kept in last_cpu."""
        status, wall, maxrss, cpu = self._ask(["run", cwd, out_path, err_path] + list(argv))
        maxrss = int(maxrss)
        self.last_cpu = float(cpu)
        if self.smallest_child_kib is None or maxrss < self.smallest_child_kib:
            self.smallest_child_kib = maxrss
        return int(status), float(wall), maxrss

    def close(self):
        self.process.stdin.close()
        self.process.wait()


# --------------------------------------------------------------------------
# Synthetic datasets

class Dataset(object):
    """source/{JPEGImages,Annotations}, test/ and train/ under one root."""

    def __init__(self, root, count, size, seed):
        self.root = root
        self.count = count
        self.size = size
        self.source = os.path.join(root, "source")
        self.test = os.path.join(root, "test")
        self.train = os.path.join(root, "train")
        self.renames = 0       # source images that have a reference copy
        self.digests = set()   # distinct reference contents
        self._make(seed)

    def args(self, dest):
        return [self.source, dest, self.test, self.train]

    def _make(self, seed):
        rng = random.Random(seed)
        pool = random_bytes(rng, max(4 * 1024 * KIB, 4 * self.size))
        jpg_dir = os.path.join(self.source, "JPEGImages")
        xml_dir = os.path.join(self.source, "Annotations")
        for directory in (jpg_dir, xml_dir, self.test, self.train):
            os.makedirs(directory)

        def content(tag, number):
            # A unique header, then random bytes from the pool.
            head = struct.pack("<4sQQ", tag, seed, number)
            body = self.size - len(head)
            start = rng.randrange(0, len(pool) - body + 1)
            return head + pool[start:start + body]

        # Reference names are unrelated to the source names.
        numbers = range(self.count)
        rng.shuffle(numbers)
        for k in range(self.count):
            data = content("src", k)
            write(os.path.join(jpg_dir, "%06d.jpg" % k), data)
            write(os.path.join(xml_dir, "%06d.xml" % k), annotation(k, self.size))
            if k % 2:
                continue
            # About half of the source is known: split between test and train,
            # a few in both, a few twice inside the test directory.
            self.renames += 1
            self.digests.add(hashlib.md5(data).hexdigest())
            if k % 4 == 0:
                write(os.path.join(self.test, "test_%06d.jpg" % numbers[k]), data)
            else:
                write(os.path.join(self.train, "train_%06d.jpg" % numbers[k]), data)
            if k % 200 == 0:
                write(os.path.join(self.train, "train_b%06d.jpg" % numbers[k]), data)
            if k % 500 == 4:
                write(os.path.join(self.test, "test_d%06d.jpg" % numbers[k]), data)
        # A few reference images that match nothing in the source.
        for k in range(max(1, self.count // 100)):
            data = content("ref", k)
            self.digests.add(hashlib.md5(data).hexdigest())
            write(os.path.join(self.train, "train_u%06d.jpg" % k), data)


def random_bytes(rng, length):
    chunks = []
    chunk = 64 * KIB
    for _ in range(0, length, chunk):
        chunks.append(binascii.unhexlify("%0*x" % (2 * chunk, rng.getrandbits(8 * chunk))))
    return "".join(chunks)[:length]


def annotation(k, size):
    return ("<annotation>\n  <folder>JPEGImages</folder>\n"
            "  <filename>%06d.jpg</filename>\n"
            "  <size><bytes>%d</bytes></size>\n"
            "  <object><name>item</name><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
            "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>\n"
            "</annotation>\n") % (k, size, k % 97, k % 89, 100 + k % 83, 100 + k % 79)


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


# --------------------------------------------------------------------------
# Comparing what the two programs did

def read_file(path):
    with open(path, "rb") as source:
        return source.read()


def compare_outputs(label, expected_path, actual_path):
    expected = read_file(expected_path)
    actual = read_file(actual_path)
    if expected == actual:
        return
    expected_lines = expected.splitlines(True)
    actual_lines = actual.splitlines(True)
    for number, (want, got) in enumerate(zip(expected_lines, actual_lines), 1):
        if want != got:
            break
    else:
        number = min(len(expected_lines), len(actual_lines)) + 1
        want = expected_lines[number - 1] if number <= len(expected_lines) else "<end>"
        got = actual_lines[number - 1] if number <= len(actual_lines) else "<end>"
    raise Mismatch("%s: standard output differs at line %d:\n  expected %r\n  got      %r"
                   % (label, number, want, got))


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as source:
        while True:
            chunk = source.read(READ_CHUNK)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)


def tree_entries(root):
    """{relative path: full path} of every directory and file under root."""
    entries = {}
    for directory, subdirs, names in os.walk(root):
        for name in subdirs + names:
            path = os.path.join(directory, name)
            entries[os.path.relpath(path, root)] = path
    return entries


def same_bytes(first, second):
    with open(first, "rb") as one:
        with open(second, "rb") as other:
            while True:
                chunk = one.read(READ_CHUNK)
                if chunk != other.read(READ_CHUNK):
                    return False
                if not chunk:
                    return True


def compare_trees(label, expected_root, actual_root):
    """Same entries, same kinds, same permission bits, and files byte for byte equal."""
    expected = tree_entries(expected_root)
    actual = tree_entries(actual_root)
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    if missing or extra:
        raise Mismatch("%s: destination trees differ: missing %r, extra %r"
                       % (label, missing[:5], extra[:5]))
    for relative in sorted(expected):
        want, got = os.lstat(expected[relative]), os.lstat(actual[relative])
        if stat.S_IFMT(want.st_mode) != stat.S_IFMT(got.st_mode):
            raise Mismatch("%s: %s is of another kind in the two trees" % (label, relative))
        if stat.S_IMODE(want.st_mode) != stat.S_IMODE(got.st_mode):
            raise Mismatch("%s: %s has mode %o in one tree and %o in the other"
                           % (label, relative, stat.S_IMODE(want.st_mode),
                              stat.S_IMODE(got.st_mode)))
        if stat.S_ISREG(want.st_mode) and not same_bytes(expected[relative], actual[relative]):
            raise Mismatch("%s: %s differs between the trees" % (label, relative))


def tree_manifest(root):
    """Sorted (relative path, permission bits, kind, MD5 of a file's content or None)."""
    manifest = []
    for relative, path in tree_entries(root).items():
        mode = os.lstat(path).st_mode
        digest = file_md5(path) if stat.S_ISREG(mode) else None
        manifest.append((relative, stat.S_IMODE(mode), stat.S_IFMT(mode), digest))
    return sorted(manifest)


def check_totals(label, dataset, out_path):
    """The run must have done the job the dataset was built for."""
    lines = read_file(out_path).splitlines()
    expected = ["total %d filter files" % len(dataset.digests),
                "total rename files: %d" % dataset.renames]
    found = [line for line in lines if line.startswith("total ")]
    if found != expected:
        raise Mismatch("%s: totals %r, the dataset was built for %r" % (label, found, expected))


# --------------------------------------------------------------------------
# Timed runs

class Runner(object):
    """The environment, launcher and work folder that every measured child runs with."""

    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.python = sys.executable
        self.build_dir = os.path.abspath(options.build_dir)
        self.env = dict(os.environ)
        # Same environment for every program; those that do not import the module
        # do not need the path.
        self.env["PYTHONPATH"] = self.build_dir
        self.env.pop("PYTHONSTARTUP", None)
        self.launcher = Launcher(self.env)
        self.sync = find_program("sync")

    def close(self):
        self.launcher.close()

    def launch(self, argv, key, label, name):
        """(output path, wall seconds, peak RSS in KiB) of argv, which must succeed."""
        out_path = os.path.join(self.work, "%s.out" % key)
        err_path = os.path.join(self.work, "%s.err" % key)
        status, wall, maxrss = self.launcher.run(argv, self.work, out_path, err_path)
        if status != 0:
            raise Mismatch("%s: %s exited with status %#x; standard error:\n%s"
                           % (label, name, status, read_file(err_path)[-4000:]))
        return out_path, wall, maxrss

    def sync_disks(self):
        # Write back what earlier runs left dirty before the clock starts.
        if self.sync:
            subprocess.check_call([self.sync])


class Bench(Runner):

    def command(self, which, args):
        if which == "module":
            return [self.python, "-c", "import velquist"] + args
        return [self.python, BASELINE] + args

    def run_once(self, which, args, label, prefix=()):
        return self.launch(list(prefix) + self.command(which, args), which, label, which)

    def fresh_dest(self, dest):
        if os.path.exists(dest):
            shutil.rmtree(dest)
        os.mkdir(dest)
        self.sync_disks()

    def timed_set(self, name, dataset, runs):
        print "set %s: %d source images of %d KiB, %d with a reference copy; " \
              "1 warm-up and %d timed runs of each" % (
                  name, dataset.count, dataset.size // KIB, dataset.renames, runs)
        sys.stdout.flush()
        dest = os.path.join(self.work, "dest")
        args = dataset.args(dest)
        kept = {}
        # Warm-up of each; their outputs and trees are the references.
        for which in ("module", "baseline"):
            self.fresh_dest(dest)
            out_path, _, _ = self.run_once(which, args, "set %s warm-up" % name)
            check_totals("set %s warm-up %s" % (name, which), dataset, out_path)
            kept_out = os.path.join(self.work, "reference-%s.out" % which)
            kept_tree = os.path.join(self.work, "reference-%s" % which)
            os.rename(out_path, kept_out)
            os.rename(dest, kept_tree)
            kept[which] = (kept_out, kept_tree)
        compare_outputs("set %s warm-up" % name, kept["baseline"][0], kept["module"][0])
        compare_trees("set %s warm-up" % name, kept["baseline"][1], kept["module"][1])
        reference_out = kept["baseline"][0]
        reference_tree = tree_manifest(kept["baseline"][1])
        for which in ("module", "baseline"):
            shutil.rmtree(kept[which][1])

        walls = {"module": [], "baseline": []}
        rss = {"module": [], "baseline": []}
        for run in range(1, runs + 1):
            for which in ("module", "baseline"):
                label = "set %s run %d %s" % (name, run, which)
                self.fresh_dest(dest)
                out_path, wall, maxrss = self.run_once(which, args, label)
                compare_outputs(label, reference_out, out_path)
                if tree_manifest(dest) != reference_tree:
                    raise Mismatch("%s: destination tree differs from the warm-up's" % label)
                walls[which].append(wall)
                rss[which].append(maxrss)
        shutil.rmtree(dest)

        result = {
            "wall": dict((which, median(values)) for which, values in walls.items()),
            "rss": dict((which, median(values)) for which, values in rss.items()),
        }
        result["wall_ratio"] = result["wall"]["module"] / result["wall"]["baseline"]
        result["rss_diff"] = result["rss"]["module"] - result["rss"]["baseline"]
        for which in ("module", "baseline"):
            print "  %-8s wall median %.3f s (min %.3f, max %.3f)   peak RSS median %d KiB " \
                  "(min %d, max %d)" % (
                      which, result["wall"][which], min(walls[which]), max(walls[which]),
                      result["rss"][which], min(rss[which]), max(rss[which]))
        print "  wall ratio module/baseline %.3f   peak RSS difference module-baseline %+d KiB" % (
            result["wall_ratio"], result["rss_diff"])
        print "  outputs and destination trees byte-identical in all %d runs" % (2 * (runs + 1))
        sys.stdout.flush()
        return result

    # ----------------------------------------------------------------------
    # Instruction counts

    def callgrind_set(self, dataset):
        valgrind = find_program("valgrind")
        if not valgrind:
            print "set C: valgrind not found, instruction counts not measured"
            return None
        print "set C: %d source images of %d KiB, %d with a reference copy; " \
              "one run of each under callgrind" % (
                  dataset.count, dataset.size // KIB, dataset.renames)
        sys.stdout.flush()
        dest = os.path.join(self.work, "dest")
        args = dataset.args(dest)
        profiles = {}
        outputs = {}
        trees = {}
        for which in ("module", "baseline"):
            profile_path = os.path.join(self.work, "callgrind-%s.out" % which)
            prefix = [valgrind, "--tool=callgrind", "--callgrind-out-file=" + profile_path]
            self.fresh_dest(dest)
            out_path, _, _ = self.run_once(which, args, "set C " + which, prefix)
            check_totals("set C " + which, dataset, out_path)
            outputs[which] = os.path.join(self.work, "callgrind-%s.stdout" % which)
            os.rename(out_path, outputs[which])
            trees[which] = os.path.join(self.work, "callgrind-%s-dest" % which)
            os.rename(dest, trees[which])
            profiles[which] = Profile(profile_path)
        compare_outputs("set C", outputs["baseline"], outputs["module"])
        compare_trees("set C", trees["baseline"], trees["module"])

        module, baseline = profiles["module"], profiles["baseline"]
        own = [(cost, function) for (obj, function), cost in module.self_cost.items()
               if os.path.basename(obj) == "velquist.so"]
        own_total = sum(cost for cost, _ in own)
        result = {
            "ir_module": module.total,
            "ir_baseline": baseline.total,
            "ir_ratio": float(module.total) / baseline.total,
            "share": float(own_total) / module.total,
        }
        print "  Ir module %d   baseline %d   ratio module/baseline %.3f" % (
            module.total, baseline.total, result["ir_ratio"])
        print "  self cost inside velquist.so: %d Ir, %.3f%% of the module run" % (
            own_total, 100.0 * result["share"])
        for which in ("module", "baseline"):
            print "  %s run, self cost by object:" % which
            by_object = profiles[which].by_object()
            for obj, cost in sorted(by_object.items(), key=lambda item: -item[1]):
                if cost * 200 < profiles[which].total:
                    break
                print "    %6.2f%%  %12d  %s" % (
                    100.0 * cost / profiles[which].total, cost, os.path.basename(obj))
        print "  top functions inside velquist.so by self cost " \
              "(Ir, share of velquist.so, share of the run):"
        for cost, function in sorted(own, reverse=True)[:15]:
            print "    %10d  %6.2f%%  %6.3f%%  %s" % (
                cost, 100.0 * cost / own_total if own_total else 0.0,
                100.0 * cost / module.total, shorten(function, 110))
        print "  outputs and destination trees byte-identical"
        sys.stdout.flush()
        for which in ("module", "baseline"):
            shutil.rmtree(trees[which])
        return result

    # ----------------------------------------------------------------------
    # Repeated calls

    def memory_check(self, dataset):
        """VmRSS growth between call 1,000 and call 10,000 of the scan, in one process."""
        print "memory: %d calls of md5_filter_dir({}, dir of %d .jpg files) after the import" % (
            MEMORY_CALLS, len([n for n in os.listdir(dataset.test) if n.endswith(".jpg")]))
        dest = os.path.join(self.work, "dest")
        results = {}
        for which in ("module", "baseline"):
            result_path = os.path.join(self.work, "memory-%s.txt" % which)
            self.fresh_dest(dest)
            child = os.path.join(self.work, "memory_child.py")
            write(child, MEMORY_CHILD)
            argv = [self.python, child, which, BASELINE] + dataset.args(dest) + [result_path]
            out_path = os.path.join(self.work, "memory.out")
            err_path = os.path.join(self.work, "memory.err")
            status, _, _ = self.launcher.run(argv, self.work, out_path, err_path)
            if status != 0:
                raise Mismatch("memory check (%s) exited with status %#x; standard error:\n%s"
                               % (which, status, read_file(err_path)[-4000:]))
            if read_file(out_path):
                raise Mismatch("memory check (%s) wrote to standard output" % which)
            first, last = [int(field) for field in read_file(result_path).split()]
            results[which] = (first, last)
        shutil.rmtree(dest)
        for which in ("module", "baseline"):
            first, last = results[which]
            print "  %-8s VmRSS at call %d: %d KiB, at call %d: %d KiB, growth %+d KiB%s" % (
                which, MEMORY_FIRST_MARK, first, MEMORY_CALLS, last, last - first,
                "" if which == "module" else " (the script's function, for comparison)")
        sys.stdout.flush()
        first, last = results["module"]
        return last - first


# The child of the memory check. argv: which, baseline path, SOURCE DEST TEST TRAIN,
# result path. It sends its own standard output to /dev/null, runs the job on the
# tiny dataset once (the import for the module, the script for the baseline), then
# calls the scan over and over on the test directory.
MEMORY_CHILD = r'''
import os, sys
which, baseline = sys.argv[1:3]
result_path = sys.argv[7]
sys.argv = [sys.argv[0]] + sys.argv[3:7]
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
os.close(null)
if which == "module":
    import velquist
    scan = velquist.md5_filter_dir
else:
    namespace = {"__name__": "__main__"}
    execfile(baseline, namespace)
    scan = namespace["md5_filter_dir"]
small_dir = sys.argv[3]

def vmrss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")

marks = []
call = 0
while call < %(calls)d:
    scan({}, small_dir)
    call += 1
    if call == %(first)d or call == %(calls)d:
        marks.append(vmrss_kib())
sys.stdout.flush()
with open(result_path, "w") as out:
    out.write("%%d %%d\n" %% tuple(marks))
''' % {"calls": MEMORY_CALLS, "first": MEMORY_FIRST_MARK}


# --------------------------------------------------------------------------
# Callgrind profiles

class Profile(object):
    """Self cost (Ir) per (object, function) read from a callgrind output file.

    A callgrind file is a sequence of records. "ob=" and "fn=" name the object
    and function that the following cost lines belong to; each cost line gives
    the position columns (as "positions:" declares) and then the events (as
    "events:" declares). A "calls=" line says that the next cost line is the
    inclusive cost of a call made from the current function, so that line is
    not self cost and is skipped. Names may be compressed: "(id) name" defines
    an id, "(id)" alone refers to it, with one id space per kind (objects,
    functions, files). Summing the remaining cost lines per (ob, fn) gives each
    function's self cost, and their sum equals the "totals:" line, which is
    checked. The share of velquist.so is the sum over the functions whose
    object is velquist.so divided by that total: instructions executed in the
    module's own machine code, not in the interpreter or libraries it calls.
    """

    def __init__(self, path):
        self.self_cost = {}
        self.total = None
        positions = 1
        event = 0
        names = {"ob": {}, "fn": {}, "fl": {}}
        kinds = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn",
                 "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl"}
        current_ob = current_fn = ""
        skip_next = False
        with open(path) as source:
            for line in source:
                line = line.rstrip("\n")
                if not line or line[0] == "#":
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    if skip_next:
                        skip_next = False
                        continue
                    fields = line.split()
                    values = fields[positions:]
                    cost = int(values[event]) if len(values) > event else 0
                    key = (current_ob, current_fn)
                    self.self_cost[key] = self.self_cost.get(key, 0) + cost
                    continue
                key, sep, value = line.partition("=")
                if sep and key in kinds:
                    name = resolve(names[kinds[key]], value)
                    if key == "ob":
                        current_ob = name
                    elif key == "fn":
                        current_fn = name
                    continue
                if sep and key == "calls":
                    skip_next = True
                    continue
                if line.startswith("positions:"):
                    positions = len(line.split()[1:])
                elif line.startswith("events:"):
                    event = line.split()[1:].index("Ir")
                elif line.startswith("totals:"):
                    self.total = int(line.split()[1 + event])
        counted = sum(self.self_cost.values())
        if self.total is None:
            self.total = counted
        if counted != self.total:
            raise Mismatch("%s: self costs add up to %d, the file's total is %d"
                           % (path, counted, self.total))

    def by_object(self):
        objects = {}
        for (obj, _), cost in self.self_cost.items():
            objects[obj] = objects.get(obj, 0) + cost
        return objects


def resolve(table, value):
    if value.startswith("("):
        ident, _, name = value.partition(")")
        ident = ident[1:]
        name = name.strip()
        if name:
            table[ident] = name
            return name
        return table.get(ident, "(%s)" % ident)
    return value


# --------------------------------------------------------------------------
# Report

def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2.0


def shorten(text, width):
    return text if len(text) <= width else text[:width - 3] + "..."


def find_program(name):
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(directory, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return [("CPU", model),
            ("nproc", str(os.sysconf("SC_NPROCESSORS_ONLN"))),
            ("kernel", "%s %s" % (os.uname()[0], os.uname()[2])),
            ("Python", "%s (%s)" % (sys.version.replace("\n", " "), sys.executable))]


def print_table(rows, trial):
    print
    if trial:
        print "TRIAL RUN (--quick: sets a tenth of the size, one timed run each): " \
              "the figures are not comparable with the targets"
    else:
        print "module benchmark: every figure measured in this one run on this machine"
    print "%-40s %-28s %-14s %s" % ("figure", "measured", "target", "status")
    for figure, measured, target, met in rows:
        if met is None:
            status = "not measured"
        elif trial:
            status = "trial"
        else:
            status = "met" if met else "NOT met"
        print "%-40s %-28s %-14s %s" % (figure, measured, target, status)


def report_failure(text):
    """Says why the benchmark failed, after what it printed so far; the exit status."""
    sys.stdout.flush()
    sys.stderr.write("FAILED: %s\n" % text)
    return 1


def close_run(bench, work, keep):
    """Stops the launcher, if it was started, and removes the work folder unless kept."""
    if bench:
        bench.close()
    if keep:
        print "kept %s" % work
    else:
        shutil.rmtree(work, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"),
                        help="directory holding the built velquist.so")
    parser.add_argument("--runs-a", type=int, default=7, help="timed runs of each on set A")
    parser.add_argument("--runs-b", type=int, default=7, help="timed runs of each on set B")
    parser.add_argument("--quick", action="store_true",
                        help="sets a tenth of the size and one timed run each (a trial)")
    parser.add_argument("--tmp", default=None, help="where to make the temporary folder")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()
    if not os.path.isfile(os.path.join(options.build_dir, "velquist.so")):
        parser.error("no velquist.so in %s" % options.build_dir)
    scale = 10 if options.quick else 1
    if options.quick:
        options.runs_a = options.runs_b = 1
    if options.runs_a < 1 or options.runs_b < 1:
        parser.error("the number of runs must be at least 1")

    work = tempfile.mkdtemp(prefix="velquist-bench-", dir=options.tmp)
    bench = None
    try:
        print "making datasets in %s" % work
        sys.stdout.flush()
        set_a = Dataset(os.path.join(work, "set-a"), 20000 // scale, 2 * KIB, 1)
        set_b = Dataset(os.path.join(work, "set-b"), 3000 // scale, 150 * KIB, 2)
        set_c = Dataset(os.path.join(work, "set-c"), 2000 // scale, 2 * KIB, 3)
        tiny = Dataset(os.path.join(work, "tiny"), 8, 2 * KIB, 4)
        bench = Bench(options, work)
        launcher_before = bench.launcher.anon_kib()
        result_a = bench.timed_set("A", set_a, options.runs_a)
        result_b = bench.timed_set("B", set_b, options.runs_b)
        result_c = bench.callgrind_set(set_c)
        growth = bench.memory_check(tiny)
        launcher_after = bench.launcher.anon_kib()
        print "launcher anonymous RSS %d KiB before, %d KiB after; smallest child peak %d KiB" % (
            launcher_before, launcher_after, bench.launcher.smallest_child_kib)
        if bench.launcher.smallest_child_kib <= bench.launcher.largest_anon_kib:
            print "WARNING: a child's peak RSS is not above the launcher's size; " \
                  "the peak RSS figures may show the launcher, not the child"
    except Mismatch as failure:
        return report_failure(failure)
    finally:
        close_run(bench, work, options.keep)

    rows = []
    for name, result in (("A", result_a), ("B", result_b)):
        rows.append(("set %s wall ratio module/baseline" % name,
                     "%.3f" % result["wall_ratio"], "<= %.2f" % WALL_RATIO_MAX,
                     result["wall_ratio"] <= WALL_RATIO_MAX))
    if result_c:
        rows.append(("set C Ir ratio module/baseline", "%.3f" % result_c["ir_ratio"],
                     "<= %.2f" % IR_RATIO_MAX, result_c["ir_ratio"] <= IR_RATIO_MAX))
        rows.append(("set C share of Ir inside velquist.so", "%.3f%%" % (100 * result_c["share"]),
                     "<= %g%%" % (100 * SHARE_MAX), result_c["share"] <= SHARE_MAX))
    else:
        rows.append(("set C Ir ratio module/baseline", "-", "<= %.2f" % IR_RATIO_MAX, None))
        rows.append(("set C share of Ir inside velquist.so", "-", "<= %g%%" % (100 * SHARE_MAX),
                     None))
    for name, result in (("A", result_a), ("B", result_b)):
        rows.append(("set %s peak RSS module - baseline" % name,
                     "%+d KiB (%d vs %d)" % (result["rss_diff"], result["rss"]["module"],
                                             result["rss"]["baseline"]),
                     "<= +%d KiB" % RSS_EXTRA_MAX_KIB,
                     result["rss_diff"] <= RSS_EXTRA_MAX_KIB))
    rows.append(("RSS growth, calls %d..%d" % (MEMORY_FIRST_MARK, MEMORY_CALLS),
                 "%+d KiB" % growth, "< %d KiB" % GROWTH_MAX_KIB, growth < GROWTH_MAX_KIB))
    print_table(rows, options.quick)
    print
    for key, value in machine():
        print "%-7s %s" % (key + ":", value)
    return 0


if __name__ == "__main__":
    sys.exit(main())

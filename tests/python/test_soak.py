"""Many calls of velquist.md5_filter_dir in one interpreter: memory must not grow.

The child imports the module over an empty dataset, sends standard output to
/dev/null, turns the cyclic collector off (and collects before every reading,
so that each reading sees the same state) and reads VmRSS from
/proc/self/status after a warm-up and after the last call of each loop.

Each call gets a fresh digest index. A reference kept on the index, on a key
or a stem it records, on the listing or on the file data then keeps that
call's objects alive and memory grows with the number of calls. With one index
reused by every call, only the first call would record anything and later
calls would only see duplicates: a leak on the recording path would not show.
The directory holds a pair of equal files and one other, so every call takes
both the recording path and the duplicate path.

The failing calls run 20,000 times each: what a failure leaks per call is small
(one traceback entry the scan keeps by mistake is some 700 bytes), and a
thousand of them would stay under the limit.
"""

import os
import unittest

from support import SCAN, TreeTestCase, host_error, md5, run_job, write_tree

PAIR, OTHER = b"same bytes in two files", b"bytes of the third file"
# Largest VmRSS growth allowed between the warm-up reading and the last one, in KiB.
GROWTH_LIMIT = 1024

CHILD = r'''
import gc, os, sys, time, traceback

def rss_kib():
    gc.collect()
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def describe(exc_type, exc, tb):
    return (exc_type.__name__, str(exc),
            tuple((name, line) for (path, line, name, text) in traceback.extract_tb(tb)
                  if path != __file__))

class WriteRefused(Exception):
    pass

class Refusing(object):
    """An output stream that refuses any text holding refuse."""
    def __init__(self, stream, refuse):
        self.stream, self.refuse = stream, refuse
    def write(self, text):
        if self.refuse in text:
            raise WriteRefused("write refused")
        self.stream.write(text)

def soak(calls, warm_up, directory, stream):
    """Call the scan calls times with a fresh index; distinct outcomes and VmRSS readings."""
    sys.stdout = stream
    outcomes = set()
    start = time.time()
    warm = None
    for number in range(1, calls + 1):
        index = {}
        try:
            outcome = ("returned", repr(velquist.md5_filter_dir(index, directory)))
        except Exception:
            outcome = describe(*sys.exc_info())
            sys.exc_clear()
        outcomes.add((outcome, tuple(sorted(index.items()))))
        if number == warm_up:
            warm = rss_kib()
    end = rss_kib()
    sys.stdout = sys.__stdout__
    return {"outcomes": sorted(outcomes), "warm": warm, "end": end,
            "seconds": time.time() - start}

gc.disable()
devnull = open(os.devnull, "w")
_report["loops"] = {
    "returning": soak(100000, 1000, SOAK_DIR, devnull),
    "missing directory": soak(20000, 1000, MISSING_DIR, devnull),
    "failing write": soak(20000, 1000, PAIR_DIR, Refusing(devnull, "[WARN]")),
}
'''


class SoakTest(TreeTestCase):

    longMessage = True

    def ref_dir(self, name, files):
        path = self.path(name)
        os.makedirs(path)
        write_tree(path, files)
        return path

    def test_memory_stays_flat_over_many_calls(self):
        soak_dir = self.ref_dir("soak", {"alpha.jpg": PAIR, "bravo.jpg": PAIR, "charlie.jpg": OTHER})
        pair_dir = self.ref_dir("pair", {"alpha.jpg": PAIR, "bravo.jpg": PAIR})
        missing_dir = self.path("missing")

        def first_of_pair(directory):
            # The first of the equal pair in listing order is the stem recorded.
            names = [name for name in os.listdir(directory) if name in ("alpha.jpg", "bravo.jpg")]
            return os.path.splitext(names[0])[0]

        expected = {
            "returning": [(["returned", "None"], sorted(
                [[md5(PAIR), first_of_pair(soak_dir)], [md5(OTHER), "charlie"]]))],
            "missing directory": [(
                list(host_error(lambda: os.listdir(missing_dir))) + [[[SCAN, 8]]], [])],
            "failing write": [(["WriteRefused", "write refused", [[SCAN, 21]]],
                               [[md5(PAIR), first_of_pair(pair_dir)]])],
        }
        after = "SOAK_DIR, MISSING_DIR, PAIR_DIR = %r, %r, %r\n%s" % (
            soak_dir, missing_dir, pair_dir, CHILD)
        # Under AddressSanitizer freed blocks wait in a quarantine, which grows VmRSS by
        # design; without it VmRSS follows what is really kept. No effect on other builds.
        asan_options = ":".join(part for part in (
            os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
            "thread_local_quarantine_size_kb=0") if part)
        outcome = run_job(self.dataset(), after=after, env={"ASAN_OPTIONS": asan_options})
        self.assertTrue(outcome.ok, outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        self.assertEqual(outcome.after_lines, [], outcome)
        loops = outcome.report["loops"]
        self.assertEqual(sorted(loops), sorted(expected), outcome)
        for name, loop in sorted(loops.items()):
            # Every call of the loop ended the same way and left the same index.
            self.assertEqual([(list(got), index) for got, index in loop["outcomes"]],
                             expected[name], "%s: %r" % (name, loop))
            self.assertLess(loop["end"] - loop["warm"], GROWTH_LIMIT, "%s: %r" % (name, loop))


if __name__ == "__main__":
    unittest.main()

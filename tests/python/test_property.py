"""The job over a few hundred small random datasets drawn from a fixed seed.

Names come from a small alphabet with dots and spaces, contents from a small
pool, so that duplicates inside a reference directory, repeats across the two
reference directories, several source entries with one content and several
entries with one stem all happen. Only layouts the job completes are drawn:
every matched source entry has its annotation. Each run is checked against the
dataset it was given and the listings the host gave the job.
"""

import os
import random
import unittest
from multiprocessing.pool import ThreadPool

from support import (DUPLICATE, FOUND, PROCESSING, SCANNING, TreeTestCase, read_tree, run_job,
                     write_tree)

SEED = 20261222
RUNS = 300
WORKERS = 8

ALPHABET = "ab. "
POOL = [b"", b"p", b"q", b"pq", b"\x00\xff"]
UNMATCHED = b"only ever in the source"
# Reference names mostly end in ".jpg"; the others are left out by the scan.
REF_SUFFIXES = [".jpg", ".jpg", ".jpg", ".jpg", ".png", ".JPG", ""]
SOURCE_SUFFIXES = [".jpg", ".png", ""]


# Records what os.listdir gave the job, in call order.
RECORD_LISTINGS = r'''
import os
_real_listdir = os.listdir
_listings = []
def _recording_listdir(path):
    names = _real_listdir(path)
    _listings.append([path, list(names)])
    return names
os.listdir = _recording_listdir
'''

REPORT = r'''
_report["rename_count"] = velquist.rename_count
_report["listings"] = _listings
'''


def stem(name):
    return os.path.splitext(name)[0]


def random_name(rng, suffixes, taken):
    while True:
        name = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 3))) + \
            rng.choice(suffixes)
        if name not in (".", "..") and name not in taken:
            return name


def draw_case(rng):
    """{"test": {name: bytes}, "train": ..., "images": ..., "annotations": ...}."""
    layout = {}
    for directory in ("test", "train"):
        files = {}
        for _ in range(rng.randint(0, 6)):
            files[random_name(rng, REF_SUFFIXES, files)] = rng.choice(POOL)
        layout[directory] = files
    references = set(content for directory in ("test", "train")
                     for name, content in layout[directory].items() if name.endswith(".jpg"))
    images = {}
    for _ in range(rng.randint(0, 8)):
        images[random_name(rng, SOURCE_SUFFIXES, images)] = rng.choice(POOL + [UNMATCHED])
    needed = {}
    for name, content in images.items():
        needed[stem(name)] = needed.get(stem(name), False) or content in references
    # A stem none of whose entries is matched sometimes has no annotation.
    layout["images"] = images
    layout["annotations"] = dict(
        (key + ".xml", b"<" + key + b"/>") for key, matched in sorted(needed.items())
        if matched or rng.random() < 0.7)
    return layout


def run_case(root, layout):
    tree = {"source/JPEGImages": None, "source/Annotations": None, "test": None,
            "train": None}
    for directory, prefix in (("test", "test/"), ("train", "train/"),
                              ("images", "source/JPEGImages/"),
                              ("annotations", "source/Annotations/")):
        for name, content in layout[directory].items():
            tree[prefix + name] = content
    write_tree(root, tree)
    inputs = dict((name, read_tree(os.path.join(root, name)))
                  for name in ("source", "test", "train"))
    args = [os.path.join(root, name) for name in ("source", "dest", "test", "train")]
    outcome = run_job(args, before=RECORD_LISTINGS, after=REPORT)
    inputs_after = dict((name, read_tree(os.path.join(root, name)))
                        for name in ("source", "test", "train"))
    dest = read_tree(args[1]) if os.path.isdir(args[1]) else None
    return args, outcome, inputs, inputs_after, dest


class RandomDatasetTest(TreeTestCase):

    longMessage = True

    def check(self, note, layout, args, outcome, inputs, inputs_after, dest):
        source, to_dir, test, train = args
        from_jpg = os.path.join(source, "JPEGImages")
        self.assertEqual((outcome.ok, outcome.exc_type, outcome.entries, outcome.stderr,
                          outcome.after_failure), (True, None, [], "", None),
                         "%s: %r" % (note, outcome))
        self.assertEqual(inputs_after, inputs, "%s: source or references changed" % note)
        listings = outcome.report["listings"]
        self.assertEqual([path for path, _ in listings], [test, train, from_jpg], note)
        for (path, names), directory in zip(listings, ("test", "train", "images")):
            self.assertEqual(sorted(names), sorted(layout[directory]), note)
        test_names, train_names, from_names = [names for _, names in listings]

        # The reference scans: one line per ".jpg" file, a warning naming the
        # first stem seen whenever content comes again.
        first_stem = {}
        expected = []
        for directory, path, names in (("test", test, test_names),
                                       ("train", train, train_names)):
            kept = [name for name in names if name.endswith(".jpg")]
            expected.append(SCANNING + path)
            for position, name in enumerate(kept, 1):
                content = layout[directory][name]
                if content in first_stem:
                    expected.append(DUPLICATE.format(position, len(kept), first_stem[content],
                                                     stem(name)))
                else:
                    first_stem[content] = stem(name)
                    expected.append("{}/{} {}".format(position, len(kept), stem(name)))
        expected += ["total {} filter files".format(len(first_stem)), PROCESSING + from_jpg]

        # The source entries: the last entry copied under a reference stem is
        # the one whose bytes that stem's pair holds.
        copied = {}
        for position, name in enumerate(from_names, 1):
            content = layout["images"][name]
            if content in first_stem:
                target = first_stem[content]
                expected.append(FOUND.format(position, len(from_names), stem(name), target))
                copied[target] = (content, layout["annotations"][stem(name) + ".xml"])
            else:
                expected.append("{}/{} {}".format(position, len(from_names), stem(name)))
        expected.append("total rename files: {}".format(
            sum(1 for content in layout["images"].values() if content in first_stem)))

        self.assertEqual(outcome.lines, expected, note)
        self.assertEqual(len(outcome.lines),
                         sum(1 for directory in ("test", "train") for name in layout[directory]
                             if name.endswith(".jpg")) + len(layout["images"]) + 5, note)
        found = sum(1 for line in outcome.lines if " found and rename same file: " in line)
        self.assertEqual(outcome.report["rename_count"], found, note)
        pairs = {"JPEGImages": None, "Annotations": None}
        for target, (image, annotation) in copied.items():
            pairs["JPEGImages/" + target + ".jpg"] = image
            pairs["Annotations/" + target + ".xml"] = annotation
        self.assertEqual(dest, pairs, note)
        # Whatever the positions, every pair holds one matched entry and its annotation.
        matched = [(content, layout["annotations"].get(stem(name) + ".xml"))
                   for name, content in layout["images"].items() if content in first_stem]
        for target in copied:
            self.assertIn((dest["JPEGImages/" + target + ".jpg"],
                           dest["Annotations/" + target + ".xml"]), matched,
                          "%s: pair %r" % (note, target))

    def test_random_datasets(self):
        rng = random.Random(SEED)
        layouts = [draw_case(rng) for _ in range(RUNS)]
        pool = ThreadPool(WORKERS)
        try:
            results = pool.map(lambda item: run_case(self.path("case%03d" % item[0]), item[1]),
                               list(enumerate(layouts)))
        finally:
            pool.close()
            pool.join()
        for number, (layout, result) in enumerate(zip(layouts, results)):
            note = "seed %d, case %d: %r" % (SEED, number, layout)
            self.check(note, layout, *result)


if __name__ == "__main__":
    unittest.main()

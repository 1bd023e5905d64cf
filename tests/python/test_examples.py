"""The sample dataset under examples/ that the README runs the job on.

The job is run on the committed sample with the README's relative arguments
(from the repository root), the destination being a temporary directory; the
job never prints the destination, so its output must be the committed
examples/expected-output.txt. Directory listings come in the file system's
order, so every listing section is compared as a set of lines whose positions
run 1..n. The copies are checked against what the sample's own files imply,
and examples/make-sample must rebuild the committed files byte for byte.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from distutils.spawn import find_executable

from support import REPO_ROOT, md5, read_tree, run_job, write_tree

EXAMPLES = os.path.join(REPO_ROOT, "examples")
SAMPLE = os.path.join(EXAMPLES, "sample")
MAKE_SAMPLE = os.path.join(EXAMPLES, "make-sample")
EXPECTED = os.path.join(EXAMPLES, "expected-output.txt")

# The README's command line, less the destination.
SOURCE_ARG = "examples/sample/source"
TEST_ARG = "examples/sample/test"
TRAIN_ARG = "examples/sample/train"

POSITION = re.compile(r"^(\d+)/(\d+) (.*)$")
DUPLICATE = "[WARN] found duplicated files in filter dir: {}, {}"


def stem(name):
    return os.path.splitext(name)[0]


def files_in(directory, suffix=None):
    """{name: bytes} of the files directly in directory (only names ending in suffix)."""
    found = {}
    for name in os.listdir(directory):
        if suffix is None or name.endswith(suffix):
            with open(os.path.join(directory, name), "rb") as source:
                found[name] = source.read()
    return found


def sample_references():
    """[(directory, {digest: [stems]})] for test then train, as the sample holds them."""
    references = []
    for directory in ("test", "train"):
        by_digest = {}
        for name, data in files_in(os.path.join(SAMPLE, directory), ".jpg").items():
            by_digest.setdefault(md5(data), []).append(stem(name))
        references.append((directory, by_digest))
    return references


def sample_sources():
    """{source stem: (image bytes, annotation path)} of the sample's source dataset."""
    images = files_in(os.path.join(SAMPLE, "source", "JPEGImages"))
    return dict((stem(name), (data, os.path.join(SAMPLE, "source", "Annotations",
                                                 stem(name) + ".xml")))
                for name, data in images.items())


def duplicate_pairs():
    """The stems of identical files inside one reference directory, as sorted pairs."""
    pairs = []
    for directory, by_digest in sample_references():
        for stems in by_digest.values():
            if len(stems) > 1:
                if len(stems) != 2:
                    raise AssertionError("%s holds %d identical files %r; only pairs are "
                                         "understood here" % (directory, len(stems), stems))
                pairs.append(tuple(sorted(stems)))
    return pairs


def split_sections(lines):
    """The output as a list of ("line", text) and ("listing", [lines]) items.

    A listing is a run of consecutive lines that start with a position "i/n ".
    """
    items = []
    for line in lines:
        if POSITION.match(line):
            if items and items[-1][0] == "listing":
                items[-1][1].append(line)
            else:
                items.append(("listing", [line]))
        else:
            items.append(("line", line))
    return items


class SampleRunTest(unittest.TestCase):
    """One run of the job on the committed sample, checked three ways."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velquist-examples-")
        cls.dest = os.path.join(cls.work, "out")
        cls.examples_before = read_tree(EXAMPLES)
        cls.outcome = run_job([SOURCE_ARG, cls.dest, TEST_ARG, TRAIN_ARG],
                              before="import os; os.chdir(%r)" % REPO_ROOT)
        cls.examples_after = read_tree(EXAMPLES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def setUp(self):
        self.assertEqual((self.outcome.ok, self.outcome.exc_type, self.outcome.message,
                          self.outcome.entries), (True, None, None, []), self.outcome)

    def strip_positions(self, section, label):
        """The lines of a listing less their positions, which must run 1..n in order."""
        stripped = []
        for index, line in enumerate(section, 1):
            position, count, rest = POSITION.match(line).groups()
            self.assertEqual((int(position), int(count)), (index, len(section)),
                             "%s: line %r of the listing %r" % (label, line, section))
            stripped.append(rest)
        return stripped

    def without_pair_order(self, stripped, pair, label):
        """stripped with the lines of a duplicate pair made independent of which came first.

        Whichever member the listing met first, it must have its progress line and,
        later, the warning naming it first and the other member second; both lines
        are then replaced by texts that name the pair only.
        """
        plain = [rest for rest in stripped if rest in pair]
        if not plain:
            return stripped
        first = plain[0]
        second = pair[1] if first == pair[0] else pair[0]
        warning = DUPLICATE.format(first, second)
        mentions = [rest for rest in stripped if rest in pair or any(
            rest == DUPLICATE.format(a, b) for a in pair for b in pair)]
        self.assertEqual(mentions, [first, warning],
                         "%s: lines of the duplicate pair %r in %r" % (label, pair, stripped))
        canonical = {first: "<progress line of %s or %s>" % pair,
                     warning: "<duplicate warning for %s and %s>" % pair}
        return [canonical.get(rest, rest) for rest in stripped]

    def normalised(self, lines, label):
        """The output with each listing as the sorted list of its position-less lines."""
        items = []
        for kind, value in split_sections(lines):
            if kind == "listing":
                value = self.strip_positions(value, label)
                for pair in duplicate_pairs():
                    value = self.without_pair_order(value, pair, label)
                value = sorted(value)
            items.append((kind, value))
        return items

    def test_output_is_the_expected_file(self):
        with open(EXPECTED, "rb") as expected_file:
            expected = self.normalised(expected_file.read().splitlines(), "expected file")
        self.assertEqual(self.normalised(self.outcome.lines, "job output"), expected)
        self.assertEqual(self.outcome.stderr, "")

    def test_copies_are_the_matched_source_files(self):
        # The index the scans build: the first directory holding a digest names it;
        # within that directory the digest must have one stem, or the copy's name
        # would depend on the listing order.
        index = {}
        for directory, by_digest in sample_references():
            for key, stems in by_digest.items():
                index.setdefault(key, (directory, stems))
        implied = {"JPEGImages": None, "Annotations": None}
        for source_stem, (image, annotation) in sorted(sample_sources().items()):
            if md5(image) not in index:
                continue
            directory, stems = index[md5(image)]
            self.assertEqual(len(stems), 1, "source %s matches %r in %s" % (
                source_stem, stems, directory))
            target = stems[0]
            self.assertNotIn("JPEGImages/%s.jpg" % target, implied,
                             "two source images are copied to %s" % target)
            with open(annotation, "rb") as source:
                implied["Annotations/%s.xml" % target] = source.read()
            implied["JPEGImages/%s.jpg" % target] = image
        self.assertEqual(read_tree(self.dest), implied)

    def test_examples_are_unchanged(self):
        self.assertEqual(self.examples_after, self.examples_before)


class SampleContentTest(unittest.TestCase):

    def test_sample_holds_each_kind_of_entry(self):
        sources = sample_sources()
        source_digests = set(md5(image) for image, _ in sources.values())
        (_, test), (_, train) = sample_references()
        reference_digests = set(test) | set(train)
        kinds = {
            "matched source images": sorted(
                name for name, (image, _) in sources.items()
                if md5(image) in reference_digests),
            "unmatched source images": sorted(
                name for name, (image, _) in sources.items()
                if md5(image) not in reference_digests),
            "images in test and train": sorted(
                test[key] + train[key] for key in set(test) & set(train)
                if set(test[key]).isdisjoint(train[key])),
            "duplicate pairs in one directory, no source image": sorted(
                stems for by_digest in (test, train) for key, stems in by_digest.items()
                if len(stems) > 1 and key not in source_digests),
            "single reference images matching no source image": sorted(
                stems for key, stems in list(test.items()) + list(train.items())
                if len(stems) == 1 and key not in source_digests),
        }
        self.assertEqual(sorted(kind for kind, found in kinds.items() if not found), [],
                         kinds)
        # No copy may depend on which of two identical reference files is listed first.
        self.assertEqual([stems for by_digest in (test, train)
                          for key, stems in by_digest.items()
                          if len(stems) > 1 and key in source_digests], [])
        # Every source image has its annotation.
        self.assertEqual(sorted(stem(name) for name in os.listdir(
            os.path.join(SAMPLE, "source", "Annotations"))), sorted(sources))


def contents(path):
    """read_tree of a directory, the bytes of a file."""
    if os.path.isdir(path):
        return read_tree(path)
    with open(path, "rb") as source:
        return source.read()


def real_python3():
    """The path of the python3 interpreter itself (not a launcher that needs PATH), or None."""
    launcher = find_executable("python3")
    if launcher is None:
        return None
    return subprocess.check_output(
        [launcher, "-c", "import sys; sys.stdout.write(sys.executable)"]) or None


class MakeSampleTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.python3 = real_python3()
        if self.python3 is None:
            self.skipTest("python3 is not installed; examples/make-sample needs it")
        self.work = tempfile.mkdtemp(prefix="velquist-make-sample-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # Whatever the test runner preloads is for the module, not for this script.
        self.env = dict((key, value) for key, value in os.environ.items()
                        if key != "LD_PRELOAD")

    def make_sample(self, target, env):
        child = subprocess.Popen([self.python3, MAKE_SAMPLE, target], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = child.communicate()
        return child.returncode, stdout, stderr

    def test_rebuilds_the_committed_sample(self):
        if find_executable("cjpeg") is None:
            self.skipTest("cjpeg is not installed (package libjpeg-turbo-progs)")
        target = os.path.join(self.work, "sample")
        # An earlier sample in the target is replaced, not merged with.
        write_tree(target, {"source/JPEGImages/stale.jpg": b"old", "test": None})
        self.assertEqual(self.make_sample(target, self.env), (0, b"", b""))
        self.assertEqual(read_tree(target), read_tree(SAMPLE))

    def test_refuses_and_leaves_the_target(self):
        no_tools = os.path.join(self.work, "empty-path")
        os.mkdir(no_tools)
        env = dict(self.env, PATH=no_tools)
        cases = [
            ("cjpeg missing", {"source/JPEGImages/000001.jpg": b"kept", "train": None},
             "make-sample: cjpeg not found; install the package libjpeg-turbo-progs "
             "(apt-get install libjpeg-turbo-progs)\n"),
            ("target holds other files", {"source": None, "notes.txt": b"mine"},
             "make-sample: {target} is not a sample directory; not removing it\n"),
            ("target is a file", None,
             "make-sample: {target} is not a sample directory; not removing it\n"),
        ]
        for index, (case, tree, message) in enumerate(cases):
            target = os.path.join(self.work, "target%d" % index)
            if tree is None:
                with open(target, "wb") as out:
                    out.write(b"a file")
            else:
                write_tree(target, tree)
            before = contents(target)
            result = self.make_sample(target, env)
            self.assertEqual(result, (1, b"", message.format(target=target).encode()), case)
            self.assertEqual(contents(target), before, case)


if __name__ == "__main__":
    unittest.main()

"""velquist.md5_filter_dir called by host code once the import has finished.

Every test imports the module over an empty dataset (a job that copies
nothing), then calls the scan directly in the same interpreter and compares
what it printed, what it raised (type, message, traceback entries) and what it
left in the digest index.
"""

import os
import textwrap
import unittest

from support import DUPLICATE, SCAN, SCANNING, TreeTestCase, host_error, md5, run_job, write_tree

COUNT = "md5_filter_dir() takes exactly 2 positional arguments (%d given)"
MULTIPLE = "md5_filter_dir() got multiple values for keyword argument '%s'"
UNEXPECTED = "md5_filter_dir() got an unexpected keyword argument '%s'"
NOT_STRINGS = "md5_filter_dir() keywords must be strings"
PRESET = {"0" * 32: "preset"}

# Run in the child before each test's own code.
PRELUDE = r'''
import os, sys, traceback

_real_listdir = os.listdir
_real_join = os.path.join
_real_splitext = os.path.splitext

def _entries(tb):
    return [[name, line] for (path, line, name, text) in traceback.extract_tb(tb)
            if path != __file__]

def attempt(thunk):
    """Run thunk; describe its result or its failure as JSON-ready data."""
    try:
        result = thunk()
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc),
                "entries": _entries(sys.exc_info()[2])}
    return {"result": repr(result)}

def call(*args, **kwargs):
    return attempt(lambda: velquist.md5_filter_dir(*args, **kwargs))

listed = []

def set_listing(listings):
    """os.listdir gives listings[path] (as it is) for these paths, the real listing for others."""
    def listdir(path):
        listed.append(path)
        if path in listings:
            return listings[path]
        return _real_listdir(path)
    os.listdir = listdir

class WriteRefused(Exception):
    pass

class Recorder(object):
    """A stand-in for sys.stdout that keeps what is written; refuses text containing refuse."""
    def __init__(self, refuse=None):
        self.written = []
        self.refuse = refuse
    def write(self, text):
        if self.refuse is not None and self.refuse in text:
            raise WriteRefused("write refused")
        self.written.append(text)
    def text(self):
        return "".join(self.written)
'''


class ScanCase(TreeTestCase):

    job = None

    def run_after(self, code, **values):
        """Import over an empty dataset, then run PRELUDE, NAME = value lines and code."""
        assignments = "".join("%s = %r\n" % item for item in sorted(values.items()))
        after = PRELUDE + assignments + textwrap.dedent(code)
        if self.job is None:
            # The empty job copies nothing, so one dataset serves every run of a test.
            self.job = self.dataset()
        outcome = run_job(self.job, after=after)
        self.assertTrue(outcome.ok, outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        return outcome

    def ref_dir(self, name, files):
        path = self.path(name)
        os.makedirs(path)
        write_tree(path, files)
        return path

    def assertFailed(self, got, exc_type, message, line, note=None):
        self.assertEqual(
            (got.get("type"), got.get("message"),
             [tuple(entry) for entry in got.get("entries", [])]),
            (exc_type, message, [(SCAN, line)]),
            "%s: %r" % (note, got))

    def assertReturnedNone(self, got, note=None):
        self.assertEqual(got, {"result": "None"}, note)


class ScanOutputTest(ScanCase):

    def test_directory_output_index_and_filters(self):
        big = bytearray(range(256)) * 1500
        kept = {"a.jpg": ("a", bytes(big)), "a.b.jpg": ("a.b", b"beta"),
                ".jpg": (".jpg", b"dot"), "y.png.jpg": ("y.png", b"")}
        dropped = {"x.JPG": b"1", "x.jpeg": b"2", "x.png": b"3", "jpg": b"4",
                   "x.jpg.png": b"5", "x.Jpg": b"6", "notes.txt": b"7",
                   "sub": None, "dir.jpeg": None, "pics.JPG": None}
        files = dict(dropped)
        files.update((name, data) for name, (stem, data) in kept.items())
        mixed = self.ref_dir("mixed", files)
        empty = self.ref_dir("empty", {})
        other = self.ref_dir("other", {"x.JPG": b"1", "b.png": b"2", "d.JPG": None})
        outcome = self.run_after('''
            index = {}
            _report["first"] = call(index, MIXED)
            _report["index"] = index
            untouched = {"k": "v"}
            _report["empty"] = call(untouched, EMPTY + "/")
            _report["other"] = call(untouched, OTHER)
            _report["untouched"] = untouched
        ''', MIXED=mixed, EMPTY=empty, OTHER=other)
        # Positions follow the host's own listing order and count kept names only.
        order = [name for name in os.listdir(mixed) if name in kept]
        expected = [SCANNING + mixed] + [
            "%d/4 %s" % (position, kept[name][0]) for position, name in enumerate(order, 1)]
        expected += [SCANNING + empty + "/", SCANNING + other]
        self.assertEqual(outcome.after_lines, expected)
        self.assertEqual(outcome.report["index"],
                         dict((md5(data), stem) for stem, data in kept.values()))
        self.assertEqual(outcome.report["untouched"], {"k": "v"})
        for key in ("first", "empty", "other"):
            self.assertReturnedNone(outcome.report[key], key)

    def test_index_keeps_first_stem(self):
        same, empty = b"same content", b""
        test = self.ref_dir("first", {"a.jpg": same, "b.jpg": same, "e1.jpg": empty,
                                     "c.jpg": same, "x.jpg": b"x in test"})
        train = self.ref_dir("second", {"z.jpg": same, "e2.jpg": empty,
                                       "x.jpg": b"x in train", "q.jpg": b"caller's"})
        outcome = self.run_after('''
            set_listing({TEST: ["a.jpg", "b.jpg", "e1.jpg", "c.jpg", "x.jpg"],
                         TRAIN: ["z.jpg", "e2.jpg", "x.jpg", "q.jpg"]})
            index = {CALLERS: "caller"}
            _report["calls"] = [call(index, TEST), call(index, TRAIN)]
            _report["index"] = index
        ''', TEST=test, TRAIN=train, CALLERS=md5(b"caller's"))
        self.assertEqual(outcome.after_lines, [
            SCANNING + test,
            "1/5 a",
            DUPLICATE.format(2, 5, "a", "b"),
            "3/5 e1",
            DUPLICATE.format(4, 5, "a", "c"),
            "5/5 x",
            SCANNING + train,
            DUPLICATE.format(1, 4, "a", "z"),
            DUPLICATE.format(2, 4, "e1", "e2"),
            "3/4 x",
            DUPLICATE.format(4, 4, "caller", "q"),
        ])
        self.assertEqual(outcome.report["index"], {
            md5(same): "a", md5(empty): "e1", md5(b"x in test"): "x",
            md5(b"x in train"): "x", md5(b"caller's"): "caller"})
        for got in outcome.report["calls"]:
            self.assertReturnedNone(got)

    def test_index_object_with_has_key_and_items(self):
        ref = self.ref_dir("ref", {"a.jpg": b"one", "b.jpg": b"one", "c.jpg": b"two"})
        outcome = self.run_after('''
            set_listing({REF: ["a.jpg", "b.jpg", "c.jpg"]})
            class Index(object):
                def __init__(self):
                    self.stems = {}
                    self.log = []
                def has_key(self, key):
                    self.log.append(["has_key", key])
                    return [key] if key in self.stems else []
                def __getitem__(self, key):
                    self.log.append(["getitem", key])
                    return self.stems[key]
                def __setitem__(self, key, value):
                    self.log.append(["setitem", key, value])
                    self.stems[key] = value
            index = Index()
            _report["call"] = call(index, REF)
            _report["log"] = index.log
        ''', REF=ref)
        one, two = md5(b"one"), md5(b"two")
        self.assertEqual(outcome.after_lines, [
            SCANNING + ref, "1/3 a", DUPLICATE.format(2, 3, "a", "b"), "3/3 c"])
        self.assertEqual(outcome.report["log"], [
            ["has_key", one], ["setitem", one, "a"],
            ["has_key", one], ["getitem", one],
            ["has_key", two], ["setitem", two, "c"]])
        self.assertReturnedNone(outcome.report["call"])


class ScanBindingTest(ScanCase):

    # (call as written in the child, exception message); f is the scan, d an index
    # holding PRESET, D a directory with a.jpg.
    FAILING = [
        ("f(d, D, D)", COUNT % 3),
        ("f(d, D, D, D, filter_dir=D)", COUNT % 4),
        ("f()", COUNT % 0),
        ("f(filter_dir=D)", COUNT % 0),
        ("f(foo=1)", COUNT % 0),
        ("apply(f, (), {1: 2})", COUNT % 0),
        ("apply(f, (), {u'filter_dir': D})", COUNT % 0),
        ("f(d)", COUNT % 1),
        ("f(d, filter_md5=d)", COUNT % 1),
        ("f(filter_md5=d)", COUNT % 1),
        ("f(filter_md5=d, foo=1)", COUNT % 1),
        ("apply(f, (d,), {1: 2})", COUNT % 1),
        ("apply(f, (d,), {u'filter_md5': d})", COUNT % 1),
        ("f(d, D, filter_dir=D)", MULTIPLE % "filter_dir"),
        ("f(d, D, filter_md5=d)", MULTIPLE % "filter_md5"),
        ("f(d, filter_md5=d, filter_dir=D)", MULTIPLE % "filter_md5"),
        ("apply(f, (d, D), {u'filter_dir': D})", MULTIPLE % "filter_dir"),
        ("f(d, D, foo=1)", UNEXPECTED % "foo"),
        ("f(d, D, FILTER_DIR=D)", UNEXPECTED % "FILTER_DIR"),
        ("f(d, filter_dir=D, foo=1)", UNEXPECTED % "foo"),
        ("f(filter_md5=d, filter_dir=D, foo=1)", UNEXPECTED % "foo"),
        ("apply(f, (d, D), {u'foo': 1})", UNEXPECTED % "foo"),
        ("apply(f, (d, D), {1: 2})", NOT_STRINGS),
        ("apply(f, (d, D), {None: D})", NOT_STRINGS),
        ("apply(f, (d,), {'filter_dir': D, 1: 2})", NOT_STRINGS),
        ("apply(f, (), {'filter_md5': d, 'filter_dir': D, (1,): 2})", NOT_STRINGS),
    ]

    BINDING = [
        "f(d, D)",
        "f(d, filter_dir=D)",
        "f(filter_md5=d, filter_dir=D)",
        "f(filter_dir=D, filter_md5=d)",
        "f(*[d, D], **{})",
        "apply(f, (d,), {u'filter_dir': D})",
        "apply(f, (), {u'filter_md5': d, u'filter_dir': D})",
    ]

    CALL_EACH = '''
        outcomes = []
        for expression in CASES:
            d = dict(PRESET)
            ns = {"f": velquist.md5_filter_dir, "d": d, "D": D, "apply": apply}
            code = compile(expression, __file__, "eval")
            got = attempt(lambda: eval(code, ns))
            got["index"] = d
            outcomes.append(got)
        _report["outcomes"] = outcomes
    '''

    def test_binding_errors(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after(self.CALL_EACH, CASES=[c for c, _ in self.FAILING],
                                 D=ref, PRESET=PRESET)
        # No step ran: nothing printed and every index as it was.
        self.assertEqual(outcome.after_lines, [])
        self.assertEqual(len(outcome.report["outcomes"]), len(self.FAILING))
        for (expression, message), got in zip(self.FAILING, outcome.report["outcomes"]):
            self.assertEqual(got.pop("index"), PRESET, expression)
            self.assertFailed(got, "TypeError", message, 6, expression)

    def test_bindings_that_run_the_scan(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after(self.CALL_EACH, CASES=self.BINDING, D=ref, PRESET=PRESET)
        self.assertEqual(outcome.after_lines, [SCANNING + ref, "1/1 a"] * len(self.BINDING))
        self.assertEqual(len(outcome.report["outcomes"]), len(self.BINDING))
        for expression, got in zip(self.BINDING, outcome.report["outcomes"]):
            self.assertEqual(got.pop("index"), dict(PRESET, **{md5(b"a"): "a"}), expression)
            self.assertReturnedNone(got, expression)

    def test_first_bad_keyword_in_dictionary_order(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after('''
            d = {}
            keywords = [{0: 1, "filter_dir": D}, {7: 1, "filter_dir": D},
                        {0: 1, "zzz": 1}, {7: 1, "zzz": 1},
                        {"zzz": 1, "filter_md5": d, "filter_dir": D, 3: 4}]
            _report["orders"] = [[repr(key) for key in kw] for kw in keywords]
            _report["outcomes"] = [
                attempt(lambda: apply(velquist.md5_filter_dir, (d, D), kw)) for kw in keywords]
        ''', D=ref)
        messages = {"'filter_dir'": MULTIPLE % "filter_dir", "'filter_md5'": MULTIPLE % "filter_md5",
                    "'zzz'": UNEXPECTED % "zzz", "0": NOT_STRINGS, "7": NOT_STRINGS,
                    "3": NOT_STRINGS}
        self.assertEqual(len(outcome.report["outcomes"]), 5)
        expected = [messages[order[0]] for order in outcome.report["orders"]]
        self.assertGreater(len(set(expected)), 1, "the fixture's orders must lead with different kinds")
        self.assertEqual(outcome.after_lines, [])
        for order, message, got in zip(outcome.report["orders"], expected,
                                       outcome.report["outcomes"]):
            self.assertFailed(got, "TypeError", message, 6, order)


    def test_keyword_names_compared_by_content_alone(self):
        # Keys of str and unicode subclasses whose __eq__ would decide the comparison
        # if binding called it: one empties the keyword dictionary (freeing itself
        # while in use), one says yes to everything, one raises.
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after('''
            class Clearing(str):
                __hash__ = str.__hash__
                def __eq__(self, other):
                    keywords.clear()
                    return False
            class Agreeing(str):
                __hash__ = str.__hash__
                def __eq__(self, other):
                    return True
            class Raising(unicode):
                __hash__ = unicode.__hash__
                def __eq__(self, other):
                    raise KeyError("compared")
            d = {}
            CASES = [((d, D), Clearing("b" * 300000)), ((d, D), Agreeing("zz")),
                     ((d, D), Raising(u"yy")), ((d, D), Agreeing("filter_md5")),
                     ((d,), Clearing("filter_dir")), ((), Raising(u"filter_md5"))]
            outcomes = []
            for args, key in CASES:
                keywords = {key: D}
                outcomes.append(attempt(lambda: apply(velquist.md5_filter_dir, args, keywords)))
            _report["outcomes"] = outcomes
        ''', D=ref)
        self.assertEqual(outcome.after_lines, [SCANNING + ref, "1/1 a"])
        self.assertFailed(outcome.report["outcomes"][0], "TypeError", UNEXPECTED % ("b" * 200), 6)
        for got, name in zip(outcome.report["outcomes"][1:3], ["zz", "yy"]):
            self.assertFailed(got, "TypeError", UNEXPECTED % name, 6, name)
        self.assertFailed(outcome.report["outcomes"][3], "TypeError", MULTIPLE % "filter_md5", 6)
        self.assertReturnedNone(outcome.report["outcomes"][4])
        self.assertFailed(outcome.report["outcomes"][5], "TypeError", COUNT % 1, 6)


class ScanFailureTest(ScanCase):

    def test_missing_directory(self):
        missing = self.path("missing")
        outcome = self.run_after('''
            index = dict(PRESET)
            _report["call"] = call(index, MISSING)
            _report["index"] = index
        ''', MISSING=missing, PRESET=PRESET)
        self.assertEqual(outcome.after_lines, [SCANNING + missing])
        self.assertFailed(outcome.report["call"], *host_error(lambda: os.listdir(missing)) + (8,))
        self.assertEqual(outcome.report["index"], PRESET)

    def test_jpg_directory_keeps_earlier_entries(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a", "d.jpg": None, "c.jpg": b"c"})
        outcome = self.run_after('''
            set_listing({REF: ["a.jpg", "d.jpg", "c.jpg"]})
            index = {}
            _report["call"] = call(index, REF)
            _report["index"] = index
        ''', REF=ref)
        self.assertEqual(outcome.after_lines, [SCANNING + ref, "1/3 a"])
        opened = os.path.join(ref, "d.jpg")
        self.assertFailed(outcome.report["call"], *host_error(lambda: open(opened, "rb")) + (15,))
        self.assertEqual(outcome.report["index"], {md5(b"a"): "a"})

    def test_directory_that_is_not_a_string(self):
        for value in (5, None, ["ref"]):
            outcome = self.run_after('''
                index = dict(PRESET)
                _report["call"] = call(index, VALUE)
                _report["index"] = index
            ''', VALUE=value, PRESET=PRESET)
            self.assertEqual(outcome.after_lines, [], value)
            self.assertFailed(outcome.report["call"],
                              *host_error(lambda: SCANNING + value) + (7, value))
            self.assertEqual(outcome.report["index"], PRESET, value)

    # (what the patched os.path.splitext returns for name, failure or None when it binds)
    SPLITS = [
        ("(name,)", ("ValueError", "need more than 1 value to unpack")),
        ("[name]", ("ValueError", "need more than 1 value to unpack")),
        ("()", ("ValueError", "need more than 0 values to unpack")),
        ("iter([name])", ("ValueError", "need more than 1 value to unpack")),
        ("('s', '.jpg', 'x')", ("ValueError", "too many values to unpack (expected 2)")),
        ("['s', '.jpg', 'x']", ("ValueError", "too many values to unpack (expected 2)")),
        ("iter('abc')", ("ValueError", "too many values to unpack (expected 2)")),
        ("broken()", ("KeyError", "'from the iteration'")),
        ("5", host_error(lambda: iter(5))),
        ("['list', '.jpg']", None),
        ("(part for part in ('gen', '.jpg'))", None),
        ("'xy'", None),
    ]

    def test_split_results(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        for split, failure in self.SPLITS:
            outcome = self.run_after('''
                def broken():
                    yield "only"
                    raise KeyError("from the iteration")
                os.path.splitext = lambda name: SPLIT_RESULT
                index = dict(PRESET)
                _report["call"] = call(index, REF)
                os.path.splitext = _real_splitext
                _report["index"] = index
            '''.replace("SPLIT_RESULT", split), REF=ref, PRESET=PRESET)
            if failure is None:
                stem = eval(split, {"name": "a.jpg"})
                stem = list(stem)[0]
                self.assertEqual(outcome.after_lines, [SCANNING + ref, "1/1 " + stem], split)
                self.assertReturnedNone(outcome.report["call"], split)
                self.assertEqual(outcome.report["index"], dict(PRESET, **{md5(b"a"): stem}), split)
            else:
                self.assertEqual(outcome.after_lines, [SCANNING + ref], split)
                self.assertFailed(outcome.report["call"], *failure + (14, split))
                self.assertEqual(outcome.report["index"], PRESET, split)

    # Listings that fail while the ".jpg" names are picked out: the code building
    # the listing, and the host failure.
    BAD_LISTINGS = [
        ("5", host_error(lambda: iter(5))),
        ("['a.jpg', 3]", host_error(lambda: (3).endswith)),
        ("['a.jpg', Name('b.jpg', refuse)]", ("LookupError", "no suffix test")),
        ("['a.jpg', Name('b.jpg', Untruthful())]", ("ZeroDivisionError", "no truth value")),
        ("cut_short()", ("KeyError", "'listing cut short'")),
    ]

    NAMES = '''
        class Name(str):
            """A listed name whose endswith answers with a given object (or callable)."""
            def __new__(cls, text, answer):
                self = str.__new__(cls, text)
                self.answer = answer
                return self
            def endswith(self, *args):
                asked.append([str(self), list(args)])
                return self.answer(*args) if callable(self.answer) else self.answer
        def refuse(suffix):
            raise LookupError("no suffix test")
        class Untruthful(object):
            def __nonzero__(self):
                raise ZeroDivisionError("no truth value")
        def cut_short():
            yield "a.jpg"
            raise KeyError("listing cut short")
        asked = []
    '''

    def test_listing_that_cannot_be_filtered(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a", "b.jpg": b"b"})
        for listing, (exc_type, message) in self.BAD_LISTINGS:
            outcome = self.run_after(textwrap.dedent(self.NAMES) + textwrap.dedent('''
                set_listing({REF: LISTING})
                index = dict(PRESET)
                _report["call"] = call(index, REF)
                _report["index"] = index
            '''.replace("LISTING", listing)), REF=ref, PRESET=PRESET)
            # The whole listing is filtered before any file is read.
            self.assertEqual(outcome.after_lines, [SCANNING + ref], listing)
            self.assertFailed(outcome.report["call"], exc_type, message, 9, listing)
            self.assertEqual(outcome.report["index"], PRESET, listing)

    def test_listed_objects_reach_split_and_join_unchanged(self):
        ref = self.ref_dir("ref", {"k1.jpg": b"1", "k2.png": b"2", "k3": b"3"})
        outcome = self.run_after(textwrap.dedent(self.NAMES) + textwrap.dedent('''
            names = [Name("d1.jpg", []), Name("k1.jpg", [0]), Name("d2.jpg", 0),
                     Name("k2.png", "yes"), Name("k3", 1)]
            class OldSequence:
                def __getitem__(self, position):
                    return names[position]
            seen = []
            def splitext(name):
                seen.append(["splitext", type(name).__name__, any(name is n for n in names)])
                return _real_splitext(name)
            def join(directory, name):
                seen.append(["join", type(name).__name__, any(name is n for n in names)])
                return _real_join(directory, name)
            os.path.splitext, os.path.join = splitext, join
            calls = []
            for listing in (list(names), tuple(names), (n for n in names), OldSequence()):
                set_listing({REF: listing})
                calls.append(call({}, REF))
            os.path.splitext, os.path.join = _real_splitext, _real_join
            _report.update(calls=calls, seen=seen, asked=asked)
        '''), REF=ref)
        block = [SCANNING + ref, "1/3 k1", "2/3 k2", "3/3 k3"]
        self.assertEqual(outcome.after_lines, block * 4)
        per_file = [["splitext", "Name", True], ["join", "Name", True]]
        self.assertEqual(outcome.report["seen"], per_file * 3 * 4)
        asked = [[name, [".jpg"]] for name in ("d1.jpg", "k1.jpg", "d2.jpg", "k2.png", "k3")]
        self.assertEqual(outcome.report["asked"], asked * 4)
        for got in outcome.report["calls"]:
            self.assertReturnedNone(got)

    # Index objects that fail: their methods, the failing line, the host failure.
    BAD_INDEXES = [
        (["def __getitem__(self, key): return 's'",
          "def __setitem__(self, key, value): pass"],
         20, ("AttributeError", "'Index' object has no attribute 'has_key'")),
        (["def has_key(self, key): raise LookupError('has_key refused')"],
         20, ("LookupError", "has_key refused")),
        (["def has_key(self, key): return Untruthful()"],
         20, ("ZeroDivisionError", "no truth value")),
        (["def has_key(self, key): return True",
          "def __getitem__(self, key): raise KeyError('no stem')"],
         22, ("KeyError", "'no stem'")),
        (["def has_key(self, key): return True"],
         22, ("TypeError", "'Index' object is not subscriptable")),
        (["def has_key(self, key): return False",
          "def __setitem__(self, key, value): raise IndexError('full')"],
         25, ("IndexError", "full")),
        (["def has_key(self, key): return False"],
         25, ("TypeError", "'Index' object does not support item assignment")),
    ]

    def test_index_object_failures(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        for methods, line, (exc_type, message) in self.BAD_INDEXES:
            index_class = "class Index(object):\n" + "".join("    %s\n" % m for m in methods)
            outcome = self.run_after(textwrap.dedent(self.NAMES) + index_class + textwrap.dedent('''
                _report["call"] = call(Index(), REF)
            '''), REF=ref)
            self.assertEqual(outcome.after_lines, [SCANNING + ref], methods)
            self.assertFailed(outcome.report["call"], exc_type, message, line, methods)


class ScanPrintTest(ScanCase):

    # How standard output goes away: code run before the call, the lines still
    # printed ("SCANNING" is the directory's header), the failing line, and the
    # index left behind as {file content: stem}.
    LOST = [
        ("del sys.stdout", [], 7, {}),
        # Gone once the directory has been listed: the progress line of a new digest.
        (textwrap.dedent('''
            _listing = os.listdir
            def listdir(path):
                del sys.stdout
                return _listing(path)
            os.listdir = listdir
        '''), ["SCANNING"], 26, {b"a": "a"}),
        # Gone while the second file, a duplicate, is being opened: its warning.
        (textwrap.dedent('''
            def join(directory, name):
                if name == "b.jpg":
                    del sys.stdout
                return _real_join(directory, name)
            os.path.join = join
        '''), ["SCANNING", "1/2 a"], 21, {b"a": "a"}),
    ]

    def test_lost_stdout(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a", "b.jpg": b"a"})
        for setup, printed, line, index in self.LOST:
            outcome = self.run_after(
                "set_listing({REF: ['a.jpg', 'b.jpg']})\n" + setup + textwrap.dedent('''
                index = {}
                _report["call"] = call(index, REF)
                sys.stdout = sys.__stdout__
                os.path.join = _real_join
                _report.update(index=index, listed=listed)
            '''), REF=ref)
            expected = [SCANNING + ref if text == "SCANNING" else text for text in printed]
            self.assertEqual(outcome.after_lines, expected, setup)
            self.assertFailed(outcome.report["call"], "RuntimeError", "lost sys.stdout", line, setup)
            self.assertEqual(outcome.report["index"],
                             dict((md5(data), stem) for data, stem in index.items()), setup)
            # Nothing runs after the failing step: a lost header means no listing.
            self.assertEqual(outcome.report["listed"], [ref] if printed else [], setup)

    def test_failing_write(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a", "b.jpg": b"a"})
        # (text whose write fails, text written before it, failing line, index left behind)
        cases = [
            ("Scaning", "", 7, {}),
            ("1/2 a", SCANNING + ref + "\n", 26, {md5(b"a"): "a"}),
            ("[WARN]", SCANNING + ref + "\n1/2 a\n", 21, {md5(b"a"): "a"}),
        ]
        for refuse, written, line, index in cases:
            outcome = self.run_after('''
                set_listing({REF: ["a.jpg", "b.jpg"]})
                sys.stdout = out = Recorder(REFUSE)
                index = {}
                _report["call"] = call(index, REF)
                sys.stdout = sys.__stdout__
                _report.update(index=index, written=out.text())
            ''', REF=ref, REFUSE=refuse)
            self.assertEqual(outcome.after_lines, [], refuse)
            self.assertEqual(outcome.report["written"], written, refuse)
            self.assertFailed(outcome.report["call"], "WriteRefused", "write refused", line, refuse)
            self.assertEqual(outcome.report["index"], index, refuse)

    def test_soft_space_of_a_print_statement(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after('''
            print "x",
            _report["call"] = call({}, REF)
            print "y"
        ''', REF=ref)
        # The pending space comes before the header, and the flag is cleared after it.
        self.assertEqual(outcome.after_lines, ["x " + SCANNING + ref, "1/1 a", "y"])
        self.assertReturnedNone(outcome.report["call"])

    def test_soft_space_of_a_stream_object(self):
        ref = self.ref_dir("ref", {"a.jpg": b"a"})
        outcome = self.run_after('''
            out = Recorder()
            out.softspace = 1
            sys.stdout = out
            _report["call"] = call({}, REF)
            sys.stdout = sys.__stdout__
            _report.update(written=out.text(), softspace=out.softspace)
        ''', REF=ref)
        self.assertEqual((outcome.report["written"], outcome.report["softspace"]),
                         (" " + SCANNING + ref + "\n1/1 a\n", 0))
        self.assertReturnedNone(outcome.report["call"])


if __name__ == "__main__":
    unittest.main()

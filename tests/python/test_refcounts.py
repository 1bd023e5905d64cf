"""Reference counts around velquist.md5_filter_dir, on every way out of a call.

The module is imported over an empty dataset; then, in the same interpreter,
each case builds its own argument objects, notes sys.getrefcount of every one
of them, calls the scan, drops the exception if there was one, and notes the
counts again. A reference kept or dropped too many by the scan shows as a
count that moved.

The new entries of the index are made by the scan itself: the key by hexdigest
and the value by os.path.splitext, which slices the stem out of the listed
name. Neither is interned, and a slice of two characters or more is a string of
its own (one-character and empty slices are the host's shared strings, so every
stem here is longer). Such an entry must then be held by the index alone, just
like a control entry that the child puts into a dict of its own from two
temporary strings; their counts are compared as measured by the same code.
"""

import os
import unittest

from support import SCAN, TreeTestCase, host_error, md5, run_job, write_tree

COUNT = "md5_filter_dir() takes exactly 2 positional arguments (%d given)"
MULTIPLE = "md5_filter_dir() got multiple values for keyword argument '%s'"
UNEXPECTED = "md5_filter_dir() got an unexpected keyword argument '%s'"
NOT_STRINGS = "md5_filter_dir() keywords must be strings"

ALPHA, BRAVO, CHARLIE = b"alpha image bytes", b"bravo image bytes", b"charlie image bytes"

# Run in the child after the import; CASES is set before it.
CHILD = r'''
import os, sys, traceback

def fresh(text):
    """A string object of its own with this text: neither interned nor a constant."""
    return "".join([text[:1], text[1:]])

def make_key(form):
    kind, value = form
    if kind == "str":
        return fresh(value)
    if kind == "unicode":
        return u"".join([unicode(value[:1]), unicode(value[1:])])
    return int(str(value))  # beyond the host's cache of small integers

class WriteRefused(Exception):
    pass

class Stream(object):
    """sys.stdout stand-in: refuses a text containing refuse; drops sys.stdout after lose_after."""
    def __init__(self, refuse=None, lose_after=None):
        self.refuse, self.lose_after, self.parts = refuse, lose_after, []
    def write(self, text):
        if self.refuse is not None and self.refuse in text:
            raise WriteRefused("write refused")
        # A copy, so that the stream holds nothing the module handed over.
        self.parts.append(str(bytearray(text)))
        if self.lose_after is not None and self.lose_after in text:
            del sys.stdout

def attempt(function, args, keywords):
    try:
        result = function(*args, **keywords)
    except Exception:
        exc_type, exc, tb = sys.exc_info()
        got = {"type": exc_type.__name__, "message": str(exc),
               "entries": [[name, line] for (path, line, name, text)
                           in traceback.extract_tb(tb) if path != __file__]}
        del exc_type, exc, tb
        return got
    return {"result": repr(result)}

def refcounts(objects):
    return dict((name, sys.getrefcount(obj)) for name, obj in objects.items())

def entry_counts(table, old_keys):
    """[key count, value count] of each entry of table whose key is not among old_keys."""
    keys = list(k for k in table if k not in old_keys)
    return sorted([sys.getrefcount(key), sys.getrefcount(table[key])] for key in keys)

def run_case(case):
    index = {}
    preset = []
    for digest, stem in case["preset"]:
        key, value = fresh(digest), fresh(stem)
        index[key] = value
        preset.append((key, value))
    tokens = {"index": index, "dir": fresh(case["dir"]),
              "other dir": fresh(case["dir"] + "-other"), "extra": [fresh("extra value")]}
    args = tuple(tokens[token] for token in case["positional"])
    keywords = {}
    for form, token in case["keywords"]:
        keywords[make_key(form)] = tokens[token]
    keyword_items = list(keywords.items())
    watched = dict(tokens)
    watched["keyword dict"] = keywords
    for number, (key, value) in enumerate(keyword_items):
        watched["keyword key %d" % number] = key
    for number, (key, value) in enumerate(preset):
        watched["preset key %d" % number] = key
        watched["preset value %d" % number] = value
    # Let go of the last loop values: no count is to include a stray local.
    key = value = number = None

    before = refcounts(watched)
    stream = Stream(case.get("refuse"), case.get("lose_after"))
    real_stdout = sys.stdout
    sys.stdout = stream
    if case.get("lost"):
        del sys.stdout
    try:
        got = attempt(velquist.md5_filter_dir, args, keywords)
    finally:
        sys.stdout = real_stdout
    sys.exc_clear()
    after = refcounts(watched)

    control = {}
    control[fresh("0123456789abcdef" * 2)] = fresh("control stem")
    old_keys = [key for key, value in preset]
    return {
        "got": got,
        "before": before,
        "after": after,
        "index": index,
        "preset kept": [any(k is key for k in index) and index.get(key) is value
                        for key, value in preset],
        "keywords kept": len(keywords) == len(keyword_items) and all(
            keywords.get(key, stream) is value for key, value in keyword_items),
        "new entry counts": entry_counts(index, old_keys),
        "control counts": entry_counts(control, []),
    }

_report["cases"] = [run_case(case) for case in CASES]
'''


def failure(exc_type, message, line):
    return {"type": exc_type, "message": message, "entries": [[SCAN, line]]}


class ScanRefcountTest(TreeTestCase):

    longMessage = True

    def ref_dir(self, name, files):
        path = self.path("refs", name)
        if files is not None:
            os.makedirs(path)
            write_tree(path, files)
        return path

    def cases(self):
        """(name, case fields with the directory, expected call outcome, expected index).

        Table rows: name, reference files (None: the directory is missing), case fields,
        outcome and index, the last two possibly a function of the directory.
        """
        # alpha's content is among the preset entries below, charlie's is not.
        mixed = {"alpha.jpg": ALPHA, "charlie.jpg": CHARLIE, "notes.txt": BRAVO}
        distinct = {"alpha.jpg": ALPHA, "bravo.jpg": BRAVO}
        holding = [(md5(ALPHA), "preset alpha"), ("f" * 32, "preset other")]
        unrelated = [("e" * 32, "preset else"), ("f" * 32, "preset other")]
        by_position = {"positional": ["index", "dir"], "keywords": []}
        none = {"result": "None"}

        def binding(positional, keywords, message):
            return (mixed, dict(preset=holding, positional=positional, keywords=keywords),
                    failure("TypeError", message, 6), dict(holding))

        def duplicate_pair(directory):
            # The first of the two names in listing order is the one recorded.
            first = [name for name in os.listdir(directory) if name.endswith(".jpg")][0]
            return {md5(ALPHA): os.path.splitext(first)[0]}

        table = [
            ("new digests", dict(distinct, **{"notes.txt": CHARLIE}),
             dict(by_position, preset=[]), none,
             {md5(ALPHA): "alpha", md5(BRAVO): "bravo"}),
            ("a duplicate", {"alpha.jpg": ALPHA, "bravo.jpg": ALPHA},
             dict(by_position, preset=[]), none, duplicate_pair),
            ("an index already holding entries", mixed, dict(by_position, preset=holding),
             none, dict(holding, **{md5(CHARLIE): "charlie"})),
            ("both as keywords", mixed,
             dict(preset=holding, positional=[],
                  keywords=[(("str", "filter_dir"), "dir"), (("str", "filter_md5"), "index")]),
             none, dict(holding, **{md5(CHARLIE): "charlie"})),
            ("index alone by position",) + binding(["index"], [], COUNT % 1),
            ("no argument",) + binding([], [], COUNT % 0),
            ("index alone as keyword",) + binding([], [(("str", "filter_md5"), "index")], COUNT % 1),
            ("index by position and as keyword",) + binding(
                ["index"], [(("str", "filter_md5"), "index")], COUNT % 1),
            ("too many positional",) + binding(["index", "dir", "extra"], [], COUNT % 3),
            ("multiple values for filter_dir",) + binding(
                ["index", "dir"], [(("str", "filter_dir"), "other dir")], MULTIPLE % "filter_dir"),
            ("multiple values for filter_md5",) + binding(
                ["index", "dir"], [(("str", "filter_md5"), "extra")], MULTIPLE % "filter_md5"),
            ("unexpected keyword",) + binding(
                ["index", "dir"], [(("str", "bogus_name"), "extra")], UNEXPECTED % "bogus_name"),
            ("unexpected unicode keyword",) + binding(
                ["index", "dir"], [(("unicode", "bogus_name"), "extra")], UNEXPECTED % "bogus_name"),
            ("keyword that is not a string",) + binding(
                ["index", "dir"], [(("int", 123456789), "extra")], NOT_STRINGS),
            ("missing directory", None, dict(by_position, preset=holding),
             lambda directory: failure(*host_error(lambda: os.listdir(directory)) + (8,)),
             dict(holding)),
            ("jpg name that is a directory", {"delta.jpg": None}, dict(by_position, preset=holding),
             lambda directory: failure(*host_error(
                 lambda: open(os.path.join(directory, "delta.jpg"), "rb")) + (15,)),
             dict(holding)),
            ("no sys.stdout", mixed, dict(by_position, preset=holding, lost=True),
             failure("RuntimeError", "lost sys.stdout", 7), dict(holding)),
            ("sys.stdout gone after the first progress line", distinct,
             dict(by_position, preset=unrelated, lose_after="1/2 "),
             failure("RuntimeError", "lost sys.stdout", 26),
             dict(unrelated, **{md5(ALPHA): "alpha", md5(BRAVO): "bravo"})),
            ("write raising on a progress line", distinct,
             dict(by_position, preset=unrelated, refuse="2/2 "),
             failure("WriteRefused", "write refused", 26),
             dict(unrelated, **{md5(ALPHA): "alpha", md5(BRAVO): "bravo"})),
            ("write raising on the duplicate warning", {"alpha.jpg": ALPHA},
             dict(by_position, preset=holding, refuse="[WARN]"),
             failure("WriteRefused", "write refused", 21), dict(holding)),
        ]
        for number, (name, files, fields, got, index) in enumerate(table):
            directory = self.ref_dir("case%d" % number, files)
            yield (name, dict(fields, dir=directory),
                   got(directory) if callable(got) else got,
                   index(directory) if callable(index) else index)

    def test_references_after_each_way_out(self):
        cases = list(self.cases())
        outcome = run_job(self.dataset(),
                          after="CASES = %r\n%s" % ([fields for _, fields, _, _ in cases], CHILD))
        self.assertTrue(outcome.ok, outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        self.assertEqual(len(outcome.report["cases"]), len(cases), outcome)
        for (name, fields, got, index), result in zip(cases, outcome.report["cases"]):
            self.assertEqual(result["got"], got, name)
            self.assertEqual(result["index"], index, name)
            # Every argument, keyword value and key, and old entry has the count it had.
            self.assertEqual(result["after"], result["before"], name)
            self.assertEqual(result["preset kept"], [True] * len(fields["preset"]), name)
            self.assertTrue(result["keywords kept"], name)
            # Every new entry is held by the index alone, like the control entry.
            new = len(index) - len(fields["preset"])
            self.assertEqual(result["new entry counts"], result["control counts"] * new,
                             "%s: %r" % (name, result))


if __name__ == "__main__":
    unittest.main()

"""The md5_filter_dir function object: its attributes, how it binds as a class
attribute, pickling and copying, its printed form and repeated calls."""

import os
import textwrap
import unittest

import support
from support import md5, scan_lines

FIRST = b"\xff\xd8first\xff\xd9"
SECOND = b"\xff\xd8second\xff\xd9"

VARNAMES = ["filter_md5", "filter_dir", "filter_names", "num", "i", "name",
            "basename", "ext", "f", "data", "m", "n"]

# Runs a function and gives its result, or a text naming what it raised, so
# that one missing attribute does not hide the others.
PROBE = r'''
def _probe(fn):
    try:
        return fn()
    except Exception as exc:
        return "raised %s: %s" % (type(exc).__name__, exc)
f = velquist.md5_filter_dir
'''


def code(*pieces):
    """Joins pieces of child code, each dedented on its own."""
    return "".join(textwrap.dedent(piece).strip("\n") + "\n" for piece in pieces)


class FunctionObjectTestCase(support.TreeTestCase):

    longMessage = True

    def import_and_run(self, after):
        """Imports velquist over an empty dataset, then runs `after`."""
        source, dest, test, train = self.dataset()
        outcome = support.run_job([source, dest, test, train], after=code(PROBE, after))
        self.assertTrue(outcome.ok, outcome)
        self.assertEqual(outcome.lines, scan_lines(test, []) + scan_lines(train, []) + [
            "total 0 filter files",
            "Processing files in from dir: " + os.path.join(source, "JPEGImages"),
            "total rename files: 0",
        ])
        self.assertIsNone(outcome.after_failure, outcome)
        return outcome

    def reference_dir(self):
        """A directory of two reference images; returns it and the index a scan makes of it."""
        directory = self.path("reference")
        support.write_tree(directory, {"one.jpg": FIRST, "two.jpg": SECOND})
        index = {md5(FIRST): "one",
                 md5(SECOND): "two"}
        return directory, index


class AttributesTest(FunctionObjectTestCase):

    def test_identity_and_code(self):
        outcome = self.import_and_run(r'''
            _report["seen"] = {
                "__name__": _probe(lambda: f.__name__),
                "__qualname__": _probe(lambda: f.__qualname__),
                "__module__": _probe(lambda: f.__module__),
                "__globals__": _probe(lambda: f.__globals__ is velquist.__dict__),
                "__code__": _probe(lambda: [
                    f.__code__.co_name, f.__code__.co_argcount,
                    list(f.__code__.co_varnames), f.__code__.co_nlocals,
                    f.__code__.co_firstlineno]),
                "none": _probe(lambda: [
                    [name, getattr(f, name) is None] for name in (
                        "__doc__", "__defaults__", "__kwdefaults__", "__closure__",
                        "__self__")]),
            }
        ''')
        self.assertEqual(outcome.report["seen"], {
            "__name__": "md5_filter_dir",
            "__qualname__": "md5_filter_dir",
            "__module__": "velquist",
            "__globals__": True,
            "__code__": ["md5_filter_dir", 2, VARNAMES, 12, 6],
            "none": [["__doc__", True], ["__defaults__", True], ["__kwdefaults__", True],
                     ["__closure__", True], ["__self__", True]],
        })

    def test_dict_annotations_and_set_attributes(self):
        outcome = self.import_and_run(r'''
            def _dictionaries():
                seen = {}
                for name in ("__dict__", "__annotations__"):
                    first = getattr(f, name)
                    seen[name] = [type(first).__name__, first == {}, getattr(f, name) is first]
                return seen
            def _set_and_delete():
                first = f.__dict__
                f.tag = "marked"
                f.count = 3
                seen = [f.tag, f.count, f.__dict__ is first,
                        sorted(f.__dict__.items())]
                del f.tag
                seen += [hasattr(f, "tag"), sorted(f.__dict__.items())]
                return seen
            _report["dictionaries"] = _probe(_dictionaries)
            _report["set"] = _probe(_set_and_delete)
        ''')
        self.assertEqual(outcome.report["dictionaries"], {
            "__dict__": ["dict", True, True],
            "__annotations__": ["dict", True, True],
        })
        self.assertEqual(outcome.report["set"], [
            "marked", 3, True, [["count", 3], ["tag", "marked"]],
            False, [["count", 3]]])

    def test_func_aliases(self):
        outcome = self.import_and_run(r'''
            _report["aliases"] = [
                ["func_name", _probe(lambda: f.func_name)],
                ["func_doc", _probe(lambda: f.func_doc is None)],
                ["func_dict", _probe(lambda: f.func_dict is f.__dict__)],
                ["func_globals", _probe(lambda: f.func_globals is velquist.__dict__)],
                ["func_closure", _probe(lambda: f.func_closure is None)],
                ["func_code", _probe(lambda: f.func_code is f.__code__)],
                ["func_defaults", _probe(lambda: f.func_defaults is None)],
            ]
        ''')
        self.assertEqual(outcome.report["aliases"], [
            ["func_name", "md5_filter_dir"], ["func_doc", True], ["func_dict", True],
            ["func_globals", True], ["func_closure", True], ["func_code", True],
            ["func_defaults", True]])

    def test_repr(self):
        outcome = self.import_and_run(r'''
            _report["repr"] = repr(f)
        ''')
        self.assertRegexpMatches(outcome.report["repr"],
                                 r"^<function md5_filter_dir at 0x[0-9a-fA-F]+>$")


class BindingTest(FunctionObjectTestCase):

    def test_class_attribute_binds_the_instance_as_index(self):
        directory, index = self.reference_dir()
        outcome = self.import_and_run(r'''
            import types
            class NewIndex(dict):
                scan = f
            class OldIndex:
                scan = f
                def __init__(self):
                    self.store = {}
                def has_key(self, key):
                    return key in self.store
                def __getitem__(self, key):
                    return self.store[key]
                def __setitem__(self, key, value):
                    self.store[key] = value
            def _bind(cls, contents):
                instance = cls()
                method = instance.scan
                unbound = cls.scan
                seen = [type(method) is types.MethodType, method.im_self is instance,
                        method.im_func is f, unbound.im_self is None,
                        unbound.im_class is cls, unbound.im_func is f]
                sys.stdout.write("-- %%s\n" %% cls.__name__)
                seen.append(method(%r) is None)
                seen.append(contents(instance))
                return seen
            _report["new-style"] = _probe(lambda: _bind(NewIndex, dict))
            _report["old-style"] = _probe(lambda: _bind(OldIndex, lambda o: o.store))
        ''' % directory)
        # Positions follow the listing order the host gives.
        stems = [os.path.splitext(name)[0] for name in os.listdir(directory)]
        lines = scan_lines(directory, stems)
        self.assertEqual(outcome.after_lines, ["-- NewIndex"] + lines + ["-- OldIndex"] + lines)
        for style in ("new-style", "old-style"):
            self.assertEqual(outcome.report[style], [True] * 7 + [index], style)


class PickleAndCopyTest(FunctionObjectTestCase):

    def test_pickle_and_copy_give_the_same_object(self):
        outcome = self.import_and_run(r'''
            import copy, cPickle, pickle
            _report["pickle"] = [
                [module.__name__, protocol,
                 _probe(lambda: module.loads(module.dumps(f, protocol)) is f)]
                for module in (pickle, cPickle)
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
            _report["copy"] = [
                ["copy", _probe(lambda: copy.copy(f) is f)],
                ["deepcopy", _probe(lambda: copy.deepcopy(f) is f)],
                ["deepcopy in a list", _probe(lambda: copy.deepcopy([f])[0] is f)],
            ]
        ''')
        self.assertEqual(outcome.report["pickle"], [
            [module, protocol, True]
            for module in ("pickle", "cPickle") for protocol in (0, 1, 2)])
        self.assertEqual(outcome.report["copy"], [
            ["copy", True], ["deepcopy", True], ["deepcopy in a list", True]])


class RepeatedCallTest(FunctionObjectTestCase):

    def test_callable_repeatedly_after_import(self):
        directory, index = self.reference_dir()
        outcome = self.import_and_run(r'''
            _report["calls"] = []
            for _ in range(3):
                _index = {}
                _report["calls"].append([f(_index, %r) is None, _index])
        ''' % directory)
        stems = [os.path.splitext(name)[0] for name in os.listdir(directory)]
        self.assertEqual(outcome.after_lines, scan_lines(directory, stems) * 3)
        self.assertEqual(outcome.report["calls"], [[True, index]] * 3)


if __name__ == "__main__":
    unittest.main()

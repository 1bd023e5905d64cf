"""Start-up of the module: what importing velquist binds, in which order, how
the host's __import__ and built-ins are used, the version warning, failures
of start-up itself, importing again, and how module-level names are found."""

import os
import textwrap
import unittest

import support
from support import md5, scan_lines

IMAGE = b"\xff\xd8reference image bytes\xff\xd9"
OTHER_IMAGE = b"\xff\xd8another image\xff\xd9"
ANNOTATION = b"<annotation>s</annotation>"

# What the host's module creation puts into a new module's namespace.
HOST_NAMES = ["__builtins__", "__doc__", "__name__", "__package__"]
START_UP_NAMES = ["md5", "md5_filter_dir", "os", "shutil", "sys"]
# Run variables written before the first reference scan.
BODY_NAMES_BEFORE_SCAN = [
    "from_dir", "to_dir", "test_dir", "train_dir", "from_jpg_dir",
    "from_xml_dir", "to_jpg_dir", "to_xml_dir", "filter_md5"]

# Records every __import__ call made while velquist's start-up is under way
# (the module is in sys.modules from its creation on); the driver's own
# `import velquist` passes through unrecorded.
RECORD_IMPORTS = r'''
import __builtin__, sys, os, md5, shutil
_real_import = __builtin__.__import__
_calls = []
def _recording_import(*args, **kwargs):
    module = sys.modules.get("velquist")
    if module is not None:
        namespace = module.__dict__
        given = args[1] if len(args) > 1 else None
        _calls.append({
            "name": args[0],
            "nargs": len(args),
            "kwargs": sorted(kwargs),
            "globals_is_namespace": given is namespace,
            "globals_name": given.get("__name__") if isinstance(given, dict) else repr(given),
            "rest": [type(a).__name__ + ":" + repr(a) for a in args[2:]],
            "namespace": sorted(namespace),
            "builtins_bound": namespace.get("__builtins__") is __builtin__,
        })
    return _real_import(*args, **kwargs)
__builtin__.__import__ = _recording_import
'''

RESTORE_IMPORT = r'''
__builtin__.__import__ = _real_import
_report["calls"] = _calls
'''

# After a failed import, the names the partly filled namespace holds.
REPORT_NAMESPACE = r'''
_failed = sys.modules.get("velquist")
_report["namespace"] = sorted(_failed.__dict__) if _failed is not None else None
'''


def code(*pieces):
    """Joins pieces of child code, each dedented on its own."""
    return "".join(textwrap.dedent(piece).strip("\n") + "\n" for piece in pieces)


def call(name, namespace):
    """One recorded __import__ call as the module must make it."""
    return {
        "name": name,
        "nargs": 5,
        "kwargs": [],
        "globals_is_namespace": True,
        "globals_name": "velquist",
        "rest": ["dict:{}", "list:[]", "int:-1"],
        "namespace": sorted(HOST_NAMES + namespace),
        "builtins_bound": True,
    }


EXPECTED_IMPORTS = [
    call("sys", []),
    call("os", ["sys"]),
    call("md5", ["sys", "os"]),
    call("shutil", ["sys", "os", "md5"]),
]


class StartupTestCase(support.TreeTestCase):

    # Show the differences as well as the case label.
    longMessage = True

    def matching_job(self):
        """A dataset with one source image matching one reference image.

        Returns the job arguments and the lines the job prints.
        """
        args = self.dataset(
            source={"JPEGImages/s.jpg": IMAGE, "Annotations/s.xml": ANNOTATION},
            test={"a.jpg": IMAGE})
        source, dest, test, train = args
        lines = scan_lines(test, ["a"]) + scan_lines(train, []) + [
            "total 1 filter files",
            "Processing files in from dir: " + os.path.join(source, "JPEGImages"),
            "1/1 found and rename same file: s -> a",
            "total rename files: 1",
        ]
        return args, lines

    def assertImported(self, outcome, lines):
        self.assertTrue(outcome.ok, outcome)
        self.assertEqual(outcome.lines, lines, outcome)
        self.assertIsNone(outcome.after_failure, outcome)


class ImportedModuleTest(StartupTestCase):

    def test_attributes_after_import(self):
        args, lines = self.matching_job()
        other = self.path("other")
        support.write_tree(other, {"b.jpg": OTHER_IMAGE})
        outcome = support.run_job(args, after=r'''
            import __builtin__, md5, os, shutil
            _report["seen"] = {
                "__builtins__": velquist.__builtins__ is __builtin__,
                "sys": velquist.sys is sys,
                "os": velquist.os is os,
                "md5": velquist.md5 is md5,
                "shutil": velquist.shutil is shutil,
                "in sys.modules": sys.modules.get("velquist") is velquist,
                "__test__": [type(velquist.__test__).__name__, velquist.__test__],
                "md5_filter_dir": callable(velquist.md5_filter_dir),
            }
            _index = {}
            _report["call"] = [velquist.md5_filter_dir(_index, %r) is None, _index]
        ''' % other)
        self.assertImported(outcome, lines)
        self.assertEqual(outcome.report["seen"], {
            "__builtins__": True, "sys": True, "os": True, "md5": True,
            "shutil": True, "in sys.modules": True,
            "__test__": ["dict", {}], "md5_filter_dir": True,
        })
        # Called again from host code: only the scan runs, not the body.
        self.assertEqual(outcome.after_lines, scan_lines(other, ["b"]))
        self.assertEqual(outcome.report["call"],
                         [True, {md5(OTHER_IMAGE): "b"}])
        self.assertEqual(support.read_tree(self.path("dest")), {
            "JPEGImages": None, "Annotations": None,
            os.path.join("JPEGImages", "a.jpg"): IMAGE,
            os.path.join("Annotations", "a.xml"): ANNOTATION,
        })

    def test_binding_order(self):
        # The imports see the namespace grow one module at a time; the body
        # (seen from its first listing) finds every start-up name but __test__.
        args, lines = self.matching_job()
        outcome = support.run_job(args, before=RECORD_IMPORTS + r'''
_real_listdir = os.listdir
_listings = []
def _listdir(path):
    _listings.append(sorted(sys.modules["velquist"].__dict__))
    return _real_listdir(path)
os.listdir = _listdir
''', after=code(RESTORE_IMPORT, r'''
            os.listdir = _real_listdir
            _report["first_listing"] = _listings[0]
            _report["final"] = sorted(velquist.__dict__)
        '''))
        self.assertImported(outcome, lines)
        self.assertEqual(outcome.report["calls"], EXPECTED_IMPORTS)
        self.assertEqual(outcome.report["first_listing"],
                         sorted(HOST_NAMES + START_UP_NAMES + BODY_NAMES_BEFORE_SCAN))
        self.assertIn("__test__", outcome.report["final"])

    def test_import_is_fetched_afresh_for_each_module(self):
        args, lines = self.matching_job()
        outcome = support.run_job(args, before=r'''
import __builtin__, sys, os, md5, shutil
_real_import = __builtin__.__import__
_seen = []
def _second(*args, **kwargs):
    _seen.append(["second", args[0]])
    return _real_import(*args, **kwargs)
def _first(*args, **kwargs):
    if "velquist" in sys.modules:
        _seen.append(["first", args[0]])
        __builtin__.__import__ = _second
    return _real_import(*args, **kwargs)
__builtin__.__import__ = _first
''', after=r'''
            __builtin__.__import__ = _real_import
            _report["seen"] = _seen
        ''')
        self.assertImported(outcome, lines)
        self.assertEqual(outcome.report["seen"], [
            ["first", "sys"], ["second", "os"], ["second", "md5"], ["second", "shutil"]])


class StartupFailureTest(StartupTestCase):

    def test_short_argument_vector(self):
        source, dest, test = self.path("source"), self.path("dest"), self.path("test")
        cases = [
            # (label, arguments, code run before, line, run variables bound)
            ("empty vector", [], "del sys.argv[:]\n", 29, []),
            ("no argument", [], "", 29, []),
            ("one argument", [source], "", 30, ["from_dir"]),
            ("two arguments", [source, dest], "", 32, ["from_dir", "to_dir"]),
            ("three arguments", [source, dest, test], "", 33,
             ["from_dir", "to_dir", "test_dir"]),
        ]
        for label, args, before, line, bound in cases:
            outcome = support.run_job(args, before=before, after=code(REPORT_NAMESPACE, r'''
                import md5, os, shutil
                _ns = _failed.__dict__
                _report["modules"] = [_ns["sys"] is sys, _ns["os"] is os,
                                      _ns["md5"] is md5, _ns["shutil"] is shutil]
            '''))
            self.assertEqual(
                [outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines],
                [False, "IndexError", "list index out of range", [("init velquist", line)], []],
                "%s: %r" % (label, outcome))
            self.assertIsNone(outcome.after_failure, "%s: %r" % (label, outcome))
            self.assertEqual(outcome.report["namespace"],
                             sorted(HOST_NAMES + START_UP_NAMES + bound), label)
            self.assertEqual(outcome.report["modules"], [True] * 4, label)
            self.assertFalse(os.path.exists(dest), label)

    def test_missing_builtin(self):
        cases = [
            # (built-ins deleted, name reported, line)
            (["open"], "open", 60),
            (["range"], "range", 56),
            (["range", "open"], "range", 56),
        ]
        args, _ = self.matching_job()
        for deleted, name, line in cases:
            # The driver's frames are read from its source file when the
            # traceback is extracted, which needs `open`: cache them first.
            before = RECORD_IMPORTS + r'''
import linecache
linecache.getlines(__file__)
_deleted = %r
_saved = dict((name, getattr(__builtin__, name)) for name in _deleted)
for name in _deleted:
    delattr(__builtin__, name)
''' % deleted
            outcome = support.run_job(args, before=before, after=code(r'''
                for name, value in _saved.items():
                    setattr(__builtin__, name, value)
            ''', RESTORE_IMPORT, REPORT_NAMESPACE))
            self.assertEqual(
                [outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines],
                [False, "NameError", "name '%s' is not defined" % name,
                 [("init velquist", line)], []],
                "%s: %r" % (deleted, outcome))
            self.assertIsNone(outcome.after_failure, "%s: %r" % (deleted, outcome))
            self.assertEqual(outcome.report["calls"], [], deleted)
            self.assertEqual(outcome.report["namespace"], HOST_NAMES, deleted)
            self.assertFalse(os.path.exists(self.path("dest")), deleted)

    def test_import_that_fails(self):
        cases = [
            # (module refused, line, modules bound before it)
            ("sys", 1, []),
            ("os", 2, ["sys"]),
            ("md5", 3, ["sys", "os"]),
            ("shutil", 4, ["sys", "os", "md5"]),
        ]
        args, _ = self.matching_job()
        for refused, line, bound in cases:
            before = r'''
import __builtin__, sys, os, md5, shutil
_real_import = __builtin__.__import__
class _Refused(Exception):
    pass
def _refusing_import(*args, **kwargs):
    if args[0] == %r and "velquist" in sys.modules:
        raise _Refused("no %%s here" %% args[0])
    return _real_import(*args, **kwargs)
__builtin__.__import__ = _refusing_import
''' % refused
            outcome = support.run_job(args, before=before, after=code("__builtin__.__import__ = _real_import", REPORT_NAMESPACE))
            self.assertEqual(
                [outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines],
                [False, "_Refused", "no %s here" % refused, [("init velquist", line)], []],
                "%s: %r" % (refused, outcome))
            self.assertIsNone(outcome.after_failure, "%s: %r" % (refused, outcome))
            self.assertEqual(outcome.report["namespace"], sorted(HOST_NAMES + bound), refused)
            self.assertFalse(os.path.exists(self.path("dest")), refused)


class ImportAgainTest(StartupTestCase):

    def test_start_up_runs_again_after_a_failed_import(self):
        args, lines = self.matching_job()
        outcome = support.run_job([], after=r'''
            sys.modules.pop("velquist", None)
            sys.argv[1:] = %r
            import velquist
            _report["__test__"] = velquist.__test__
            _report["rename_count"] = velquist.rename_count
        ''' % args)
        self.assertEqual([outcome.ok, outcome.exc_type, outcome.entries, outcome.lines],
                         [False, "IndexError", [("init velquist", 29)], []], outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        self.assertEqual(outcome.after_lines, lines)
        self.assertEqual([outcome.report["__test__"], outcome.report["rename_count"]], [{}, 1])

    def test_body_does_not_run_again_after_a_successful_import(self):
        args, lines = self.matching_job()
        other = self.path("other")
        support.write_tree(other, {"b.jpg": OTHER_IMAGE})
        outcome = support.run_job(args, after=r'''
            _first = velquist
            del sys.modules["velquist"]
            import velquist
            sys.stdout.write("-- imported again\n")
            _index = {}
            _report["call"] = [velquist.md5_filter_dir(_index, %r) is None, _index]
            _report["__test__"] = velquist.__test__
        ''' % other)
        self.assertImported(outcome, lines)
        self.assertEqual(outcome.after_lines,
                         ["-- imported again"] + scan_lines(other, ["b"]))
        self.assertEqual(outcome.report["call"],
                         [True, {md5(OTHER_IMAGE): "b"}])
        self.assertEqual(outcome.report["__test__"], {})


class StartUpDuringACallTest(StartupTestCase):
    """The initialiser runs again while a scan is still running; the scan must
    finish on what it began with (a freed string or namespace crashes here, and
    the sanitizer build reports it)."""

    # After a failed import, load the extension again from its file: the host
    # then calls the initialiser anew, with the job of AGAIN_ARGS.
    LOAD_AGAIN = r'''
        import imp, os
        # Held, since a module that is freed empties its namespace.
        _failed_module = sys.modules.pop("velquist")
        _scan = _failed_module.md5_filter_dir
        def _start_up_again():
            sys.argv[1:] = AGAIN_ARGS
            imp.load_dynamic("velquist", os.path.join(os.environ["PYTHONPATH"], "velquist.so"))
            sys.modules.pop("velquist")
    '''

    def two_jobs(self):
        """A reference directory to scan, and the arguments of an empty second job."""
        refs = self.path("refs")
        support.write_tree(refs, {"a.jpg": IMAGE, "b.jpg": OTHER_IMAGE})
        again = self.dataset()
        return refs, again

    def expected_lines(self, refs, again):
        """What the interrupted scan prints, and what the second job prints."""
        stems = [os.path.splitext(name)[0] for name in os.listdir(refs)]
        source, _, test, train = again
        restart = scan_lines(test, []) + scan_lines(train, []) + [
            "total 0 filter files", "Processing files in from dir: " +
            os.path.join(source, "JPEGImages"), "total rename files: 0"]
        return scan_lines(refs, stems), restart

    def assertScanFinished(self, outcome, refs):
        self.assertEqual(outcome.exc_type, "IndexError", outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        self.assertEqual(outcome.report["index"], {md5(IMAGE): "a", md5(OTHER_IMAGE): "b"})
        self.assertEqual(outcome.report["restarted"], 1, outcome)

    def test_start_up_from_a_write_of_the_scan(self):
        refs, again = self.two_jobs()
        outcome = support.run_job([], after=code(self.LOAD_AGAIN, r'''
            class _RestartingOut(object):
                def __init__(self, real):
                    self.real, self.writes, self.restarted = real, 0, 0
                def write(self, text):
                    self.writes += 1
                    if self.writes == 3:  # the start of the scan's second line
                        sys.stdout = self.real
                        _start_up_again()
                        self.restarted += 1
                        sys.stdout = self
                    self.real.write(text)
            sys.stdout = _out = _RestartingOut(sys.stdout)
            _index = {}
            _scan(_index, REFS)
            sys.stdout = _out.real
            _report["index"] = _index
            _report["restarted"] = _out.restarted
        ''').replace("AGAIN_ARGS", repr(again)).replace("REFS", repr(refs)))
        self.assertScanFinished(outcome, refs)
        scan, restart = self.expected_lines(refs, again)
        self.assertEqual(outcome.after_lines, scan[:1] + restart + scan[1:])

    def test_start_up_from_another_thread_while_the_scan_opens_a_file(self):
        # The other thread waits for the scan's first line, then starts the module
        # up while the scan has let go of the interpreter lock: to list the
        # directory, to read a file, or blocked opening the named pipe among the
        # references, which the other thread writes only after its start-up.
        refs, again = self.two_jobs()
        os.remove(os.path.join(refs, "b.jpg"))
        os.mkfifo(os.path.join(refs, "b.jpg"))
        outcome = support.run_job([], after=code(self.LOAD_AGAIN, r'''
            import threading
            _scan_began = threading.Event()
            class _SignallingOut(object):
                """Keeps each thread's writes apart: the two threads print at once."""
                def __init__(self, real):
                    self.real, self.written = real, {}
                def write(self, text):
                    self.written.setdefault(threading.current_thread().name, []).append(text)
                    _scan_began.set()
            _restarted = []
            def _other_thread():
                _scan_began.wait()
                _start_up_again()
                _restarted.append(1)
                with open(os.path.join(REFS, "b.jpg"), "wb") as pipe:
                    pipe.write(OTHER)
            _thread = threading.Thread(target=_other_thread, name="other")
            _thread.start()
            sys.stdout = _out = _SignallingOut(sys.stdout)
            _index = {}
            _scan(_index, REFS)
            _thread.join()
            sys.stdout = _out.real
            _report["index"] = _index
            _report["restarted"] = len(_restarted)
            _report["written"] = dict((name, "".join(texts))
                                      for name, texts in _out.written.items())
        ''').replace("AGAIN_ARGS", repr(again)).replace("REFS", repr(refs))
            .replace("OTHER", repr(OTHER_IMAGE)))
        self.assertScanFinished(outcome, refs)
        scan, restart = self.expected_lines(refs, again)
        self.assertEqual(outcome.report["written"], {
            "MainThread": "".join(line + "\n" for line in scan),
            "other": "".join(line + "\n" for line in restart)})


VERSION_WARNING = ("compiletime version 2.7 of module 'velquist' does not match "
                   "runtime version 2.6")

# md5 warns of its own deprecation when first imported: import it beforehand
# so that only the module's warnings are recorded.
CATCH_WARNINGS = r'''
import md5, warnings
_catcher = warnings.catch_warnings(record=True)
_warned = _catcher.__enter__()
warnings.simplefilter("always")
'''

REPORT_WARNINGS = r'''
_report["warnings"] = [[w.category.__name__, str(w.message), w.filename == __file__]
                       for w in _warned]
'''


@unittest.skipUnless(support.FAKE_VERSION_LIB, "VELQUIST_FAKE_VERSION_LIB is not set")
class VersionWarningTest(StartupTestCase):

    def test_one_warning_per_initialiser_call(self):
        args, lines = self.matching_job()
        # Stack level 1 puts the warning on the frame running the import: the driver's.
        warning = ["RuntimeWarning", VERSION_WARNING, True]
        cases = [
            # (label, arguments, code run after, import succeeds, lines, lines after, warnings)
            ("one import", args, "", True, lines, [], [warning]),
            ("failed import, then again", [], r'''
                sys.modules.pop("velquist", None)
                sys.argv[1:] = %r
                import velquist
            ''' % args, False, [], lines, [warning, warning]),
            ("successful import, then again", args, r'''
                del sys.modules["velquist"]
                import velquist
            ''', True, lines, [], [warning]),
        ]
        for label, job_args, after, ok, job_lines, after_lines, warnings in cases:
            outcome = support.run_job(job_args, before=CATCH_WARNINGS,
                                      after=code(after, REPORT_WARNINGS),
                                      preload=support.FAKE_VERSION_LIB)
            self.assertEqual(
                [outcome.ok, outcome.lines, outcome.after_lines, outcome.after_failure],
                [ok, job_lines, after_lines, None], "%s: %r" % (label, outcome))
            self.assertEqual(outcome.report["warnings"], warnings, label)

    def test_warning_as_error_fails_before_the_module_exists(self):
        args, _ = self.matching_job()
        outcome = support.run_job(args, after=r'''
            _report["created"] = "velquist" in sys.modules
        ''', preload=support.FAKE_VERSION_LIB, python_flags=("-W", "error"))
        self.assertEqual(
            [outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines],
            [False, "RuntimeWarning", VERSION_WARNING, [], []], outcome)
        self.assertIsNone(outcome.after_failure, outcome)
        self.assertFalse(outcome.report["created"])
        self.assertFalse(os.path.exists(self.path("dest")))


# Deletes velquist's `md5` global each time the job lists a directory.
DELETE_MD5_ON_LISTING = r'''
import __builtin__, sys, os, md5
_real_listdir = os.listdir
def _listdir(path):
    sys.modules["velquist"].__dict__.pop("md5", None)
    return _real_listdir(path)
'''

# Puts a recording stand-in for the md5 module into the built-ins.
PLANT_MD5 = r'''
_hashed = []
class _PlantedMd5(object):
    @staticmethod
    def new(data):
        _hashed.append(data.encode("hex"))
        return md5.new(data)
__builtin__.md5 = _PlantedMd5
'''


class NameLookupTest(StartupTestCase):

    def test_md5_missing_from_the_namespace(self):
        cases = [
            # (label, reference images, source images, entries, lines printed)
            ("hashed in the scan", {"a.jpg": IMAGE}, {"JPEGImages/s.jpg": IMAGE},
             [("init velquist", 46), ("velquist.md5_filter_dir", 17)], lambda a: [
                 "Scaning files in filter dir: " + a[2]]),
            ("hashed in the run", {}, {"JPEGImages/s.jpg": IMAGE},
             [("init velquist", 62)], lambda a: [
                 "Scaning files in filter dir: " + a[2],
                 "Scaning files in filter dir: " + a[3],
                 "total 0 filter files",
                 "Processing files in from dir: " + os.path.join(a[0], "JPEGImages")]),
        ]
        for label, test, source, entries, lines in cases:
            case_root = self.path(label.replace(" ", "_"))
            args = [os.path.join(case_root, name) for name in ("source", "dest", "test", "train")]
            for directory in (args[0], args[2], args[3]):
                os.makedirs(directory)
            support.write_tree(args[0], dict(source, Annotations=None))
            support.write_tree(args[2], test)
            outcome = support.run_job(args, before=DELETE_MD5_ON_LISTING + "os.listdir = _listdir\n",
                                      after="os.listdir = _real_listdir\n" + REPORT_NAMESPACE)
            self.assertEqual(
                [outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines],
                [False, "NameError", "name 'md5' is not defined", entries, lines(args)],
                "%s: %r" % (label, outcome))
            self.assertNotIn("md5", outcome.report["namespace"], label)

    def test_md5_from_the_builtins(self):
        args, lines = self.matching_job()
        cases = [
            # (label, delete the global, data hashed by the planted md5)
            ("global deleted", True, [IMAGE.encode("hex")] * 2),
            ("global present: the namespace comes first", False, []),
        ]
        for label, delete, hashed in cases:
            before = DELETE_MD5_ON_LISTING + PLANT_MD5
            if delete:
                before += "os.listdir = _listdir\n"
            outcome = support.run_job(args, before=before, after=r'''
                os.listdir = _real_listdir
                del __builtin__.md5
                _report["hashed"] = _hashed
                _report["global"] = "md5" in velquist.__dict__
            ''')
            self.assertImported(outcome, lines)
            self.assertEqual([outcome.report["hashed"], outcome.report["global"]],
                             [hashed, not delete], label)


if __name__ == "__main__":
    unittest.main()

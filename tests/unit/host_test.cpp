// The host layer against a real interpreter: ownership, the operations' error
// texts, the print step and traceback entries.
#include "host/ops.hpp"
#include "host/ref.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velquist::host::Handle;
using velquist::host::Python_error;
using velquist::host::Ref;
namespace host = velquist::host;

// Evaluates a Python expression in a scratch namespace that the test can prepare with exec_().
class Host : public testing::Test {
protected:
    void SetUp() override {
        globals_ = Ref::steal(PyDict_New());
        // Without this entry Python 2 would run the code with a builtins namespace holding little
        // more than None, and names such as len would not be found. The dictionary takes its own
        // reference to the borrowed object.
        host::check(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()));
    }
    void TearDown() override {
        // An exception left pending would surface in some later, unrelated call, so it is reported
        // against this test and then cleared.
        EXPECT_EQ(PyErr_Occurred(), nullptr) << "a test left an exception set";
        PyErr_Clear();
    }

    void exec_(const char* code) {
        // Statements evaluate to None, which the temporary drops at once; a null result makes
        // steal throw. One dictionary serves as globals and locals, so functions defined here can
        // see the names defined beside them.
        Ref::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
    }
    Ref eval(const char* expression) {
        return Ref::steal(PyRun_String(expression, Py_eval_input, globals_.get(), globals_.get()));
    }
    static Ref str(const char* text) { return Ref::steal(PyString_FromString(text)); }

    // Runs f, which must throw Python_error; returns "Type: message" and clears the exception.
    template <class F>
    std::string failure(F&& f) {
        try {
            f();
        } catch (const Python_error&) {
            PyObject *type, *value, *trace;
            // Fetching clears the exception and hands over three references. Normalizing may
            // replace the pointers, as Python 2 can hold a bare value in place of an instance, so
            // the Refs take them only afterwards. The trace may be null.
            PyErr_Fetch(&type, &value, &trace);
            PyErr_NormalizeException(&type, &value, &trace);
            Ref type_ref = Ref::steal_or_null(type);
            Ref value_ref = Ref::steal_or_null(value);
            Ref trace_ref = Ref::steal_or_null(trace);
            Ref text = Ref::steal(PyObject_Str(value));
            // For built-in exceptions of Python 2 tp_name includes the module, which is why the
            // expected texts begin with "exceptions.".
            return std::string{reinterpret_cast<PyTypeObject*>(type)->tp_name} + ": " +
                   PyString_AsString(text.get());
        }
        ADD_FAILURE() << "no exception";
        return {};
    }

    Ref globals_;
};

TEST_F(Host, RefReleasesOnScopeExitAndCopiesTakeTheirOwnReference) {
    Ref list = eval("[]");
    // Counts are compared with this starting value, so the test does not depend on what the
    // interpreter itself may hold.
    Py_ssize_t before = Py_REFCNT(list.get());
    {
        Ref copy = list;
        EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
        // A move hands the reference over, so the count stays; the copy before it and the borrow
        // below each add one.
        Ref moved = std::move(copy);
        EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
        EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from Ref is empty
        Ref borrowed = Ref::borrow(list.get());
        EXPECT_EQ(Py_REFCNT(list.get()), before + 2);
    }
    EXPECT_EQ(Py_REFCNT(list.get()), before);
    Ref other = eval("[]");
    // Assigning over a Ref that already holds an object drops that one and takes a reference to
    // the new one.
    other = list;
    EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
}

TEST_F(Host, FailedCallsThrowWithTheExceptionSet) {
    EXPECT_EQ(failure([&] { eval("1/0"); }), "exceptions.ZeroDivisionError: integer division or modulo by zero");
    // A negative result alone makes check throw; no exception is set here, so TearDown still finds
    // none.
    EXPECT_THROW(host::check(-1), Python_error);
    EXPECT_EQ(host::check(3), 3);
}

TEST_F(Host, CallEvaluatesArgumentsLeftToRight) {
    exec_("seen = []\ndef note(x):\n    seen.append(x)\n    return x\n");
    Ref note = eval("note");
    // Items in a braced list are evaluated left to right, which C++ does not promise for ordinary
    // function arguments. Each note call records its turn in seen.
    Ref result = eval("lambda *a: a").call({note.call({str("a")}), note.call({str("b")}), note.call({str("c")})});
    EXPECT_EQ(PyObject_Compare(eval("seen").get(), eval("['a', 'b', 'c']").get()), 0);
    EXPECT_EQ(PyObject_Compare(result.get(), eval("('a', 'b', 'c')").get()), 0);
}

// call() takes the eval loop's shortcuts for built-ins and Python functions; each
// must give what the interpreter's general call gives, result or exception.
TEST_F(Host, CallAgreesWithTheGeneralCall) {
    // Makes outer(10) a closure, whose frame needs the cell for x besides its argument: called
    // with 5 it must return 15.
    exec_("def outer(x):\n    def inner(y):\n        return x + y\n    return inner\n");
    struct Case {
        const char* callable;
        std::vector<const char*> args;
    };
    const Case cases[] = {
        {"len", {"'abc'"}},                          // one argument, called directly
        {"len", {}},                                 // ... given none
        {"len", {"1", "2"}},                         // ... given two
        {"{1: 2}.keys", {}},                         // no argument, called directly
        {"{1: 2}.keys", {"1"}},                      // ... given one
        {"'a,b'.split", {"','"}},                    // an argument tuple
        {"'{}-{}'.format", {"1", "'x'"}},            // an argument tuple and keywords
        {"lambda a, b: (a, b)", {"1", "2"}},         // a frame of its own
        {"lambda a, b: (a, b)", {"1"}},              // ... missing an argument
        {"lambda a, b=5: (a, b)", {"1"}},            // defaults
        {"lambda a, *rest: (a, rest)", {"1", "2", "3"}},  // extra positional arguments
        {"outer(10)", {"5"}},                        // a closure
        {"lambda: 1 / 0", {}},                       // a failure inside
        {"dict", {"[(1, 2)]"}},                      // a type: the general path
        {"lambda *a: a", {"1", "2", "3", "4", "5"}}, // more arguments than the shortcuts take
    };
    // Reduces a result to its repr and a failure to its type and message, so that the two ways of
    // calling can be compared as strings.
    auto outcome = [&](auto&& call) -> std::string {
        try {
            Ref result = call();
            return PyString_AsString(Ref::steal(PyObject_Repr(result.get())).get());
        } catch (const Python_error&) {
            // The exception is still pending in the interpreter; the new throw only routes it
            // through failure, which fetches and clears it. Left pending, it would disturb the
            // next call.
            return failure([] { throw Python_error{}; });
        }
    };
    for (const Case& c : cases) {
        Ref callable = eval(c.callable);
        std::vector<Ref> values;
        for (const char* arg : c.args) {
            values.push_back(eval(arg));
        }
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
        for (std::size_t k = 0; k < values.size(); ++k) {
            // PyTuple_SET_ITEM takes over a reference. Releasing a fresh copy gives it one of its
            // own, so values still owns its items for the second call.
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), Ref{values[k]}.release());
        }
        std::string expected = outcome([&] { return callable.call_with(tuple); });
        std::string actual = outcome([&]() -> Ref {
            // The number of arguments in a braced call is fixed at compile time, hence one branch
            // for each length. The default branch reads five values, so a row with four or with
            // more than five arguments needs a branch of its own.
            switch (values.size()) {
                case 0: return callable.call();
                case 1: return callable.call({values[0]});
                case 2: return callable.call({values[0], values[1]});
                case 3: return callable.call({values[0], values[1], values[2]});
                default: return callable.call({values[0], values[1], values[2], values[3], values[4]});
            }
        });
        EXPECT_EQ(actual, expected) << c.callable << " with " << values.size() << " arguments";
    }
}

// A type with a mapping subscript gets the key as it is; a type with only a sequence item needs an
// index that fits Py_ssize_t, and negative ones have the length added. So -1 in xrange(10, 15) is
// position 4, value 14.
TEST_F(Host, ItemUsesMappingThenSequenceWithTheHostsTexts) {
    Ref two = eval("2"), minus_one = eval("-1"), huge = eval("2 ** 70");
    EXPECT_EQ(PyInt_AsLong(eval("{2: 7}").item(two).get()), 7);
    EXPECT_EQ(PyInt_AsLong(eval("[5, 6, 7]").item(minus_one).get()), 7);
    // xrange has a sequence item but no mapping subscript.
    EXPECT_EQ(PyInt_AsLong(eval("xrange(10, 15)").item(minus_one).get()), 14);
    EXPECT_EQ(PyInt_AsLong(eval("xrange(10, 15)").item(two).get()), 12);
    // -4 + 3 is -1, still out of range: the length is added only once.
    EXPECT_EQ(failure([&] { eval("xrange(3)").item(eval("-4")); }), "exceptions.IndexError: xrange object index out of range");
    EXPECT_EQ(failure([&] { eval("xrange(3)").item(huge); }),
              "exceptions.IndexError: cannot fit 'long' into an index-sized integer");
    EXPECT_EQ(failure([&] { eval("7").item(two); }), "exceptions.TypeError: 'int' object is not subscriptable");
    // A dictionary's failed lookup is final: the key 2 is not tried again as a position.
    EXPECT_EQ(failure([&] { eval("{}").item(two); }), "exceptions.KeyError: 2");
}

TEST_F(Host, ItemAtReadsFixedPositions) {
    Ref argv = eval("['-c', 'a', 'b']");
    EXPECT_STREQ(PyString_AsString(argv.item_at(2).get()), "b");
    EXPECT_EQ(failure([&] { argv.item_at(3); }), "exceptions.IndexError: list index out of range");
    // On a dictionary the number is a key and not a position: the only entry is found under 1.
    EXPECT_STREQ(PyString_AsString(eval("{1: 'one'}").item_at(1).get()), "one");
}

TEST_F(Host, UnpackTwoTakesExactlyTwoItems) {
    struct Case {
        const char* value;
        const char* error;  // nullptr: unpacks to 'a', 'b'
    };
    // Any iterable will do, so a string yields its characters. Telling two items from more takes a
    // third fetch: in the last row that fetch computes 1 / 0, and its error must win over "too
    // many values". The message says "value" for one and "values" otherwise.
    const Case cases[] = {
        {"('a', 'b')", nullptr},
        {"['a', 'b']", nullptr},
        {"iter('ab')", nullptr},
        {"'ab'", nullptr},
        {"()", "exceptions.ValueError: need more than 0 values to unpack"},
        {"['a']", "exceptions.ValueError: need more than 1 value to unpack"},
        {"iter('a')", "exceptions.ValueError: need more than 1 value to unpack"},
        {"('a', 'b', 'c')", "exceptions.ValueError: too many values to unpack (expected 2)"},
        {"iter('abc')", "exceptions.ValueError: too many values to unpack (expected 2)"},
        {"7", "exceptions.TypeError: 'int' object is not iterable"},
        // An error raised by the iteration itself passes on unchanged.
        {"(1 / x for x in (1, 0))", "exceptions.ZeroDivisionError: integer division or modulo by zero"},
        {"(1 / x for x in (1, 1, 0))", "exceptions.ZeroDivisionError: integer division or modulo by zero"},
    };
    for (const Case& c : cases) {
        Ref value = eval(c.value);
        if (c.error == nullptr) {
            auto [first, second] = host::unpack_two(value);
            EXPECT_STREQ(PyString_AsString(first.get()), "a") << c.value;
            EXPECT_STREQ(PyString_AsString(second.get()), "b") << c.value;
        } else {
            EXPECT_EQ(failure([&] { host::unpack_two(value); }), c.error) << c.value;
        }
    }
}

TEST_F(Host, OsErrorsRaisedAgainAsTheFileOperationKeepErrnoAndTextAndNameTheFile) {
    struct Case {
        const char* raise;  // a statement that raises the pending exception
        const char* error;  // what reraise_environment_error(IOError, 'tmp') leaves
    };
    // The new exception takes errno and text from the old one but the file name from the call, so
    // 'other' becomes 'tmp'. An IOError is no OSError in Python 2, which is why errno 5 passes
    // without gaining a name.
    const Case cases[] = {
        {"import os; os.open('/no/such/dir/f', os.O_WRONLY | os.O_CREAT | os.O_EXCL)",
         "exceptions.IOError: [Errno 2] No such file or directory: 'tmp'"},
        {"raise OSError(17, 'File exists', 'other')", "exceptions.IOError: [Errno 17] File exists: 'tmp'"},
        // Only OSErrors that carry an errno and a text are turned; the rest pass unchanged.
        {"raise OSError('plain')", "exceptions.OSError: plain"},
        {"raise IOError(5, 'Input/output error')", "exceptions.IOError: [Errno 5] Input/output error"},
        {"raise ValueError('other')", "exceptions.ValueError: other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&] {
                      try {
                          exec_(c.raise);
                      } catch (const Python_error&) {
                          // Called while the exception is still pending, since it reads it from
                          // the interpreter. It must throw in both cases, changed or not, or
                          // failure would report that nothing was raised.
                          host::reraise_environment_error(PyExc_IOError, str("tmp"));
                      }
                  }),
                  c.error)
            << c.raise;
    }
}

TEST_F(Host, NamespaceReadsGlobalsThenBuiltins) {
    // PyImport_AddModule returns a borrowed reference, so borrow adds one for this Ref to give
    // back.
    Ref builtins = Ref::borrow(PyImport_AddModule("__builtin__"));
    host::Namespace ns{globals_, builtins};
    Ref name = str("len");
    EXPECT_EQ(ns.get(name).get(), builtins.attr(name).get());
    // The write goes to the globals, where lookup starts, so it hides the built-in len without
    // changing the module that the whole process shares.
    ns.set(name, str("shadowed"));
    EXPECT_STREQ(PyString_AsString(ns.get(name).get()), "shadowed");
    EXPECT_EQ(failure([&] { ns.get(str("no_such_name")); }),
              "exceptions.NameError: name 'no_such_name' is not defined");
    EXPECT_EQ(failure([&] { host::get_builtin(builtins, str("no_such_builtin")); }),
              "exceptions.NameError: name 'no_such_builtin' is not defined");
}

// Puts a recording stream in place of sys.stdout and puts the real one back afterwards, also for
// the test that deletes the attribute.
class Print : public Host {
protected:
    void SetUp() override {
        Host::SetUp();
        // The pointer is borrowed from sys, which lets go of it when a test installs another
        // stream; a reference of our own keeps it alive until TearDown. It is null if sys has no
        // stdout.
        saved_stdout_ = Ref::borrow_or_null(PySys_GetObject(const_cast<char*>("stdout")));
        // Each write is kept as a separate part, and fail_after counts writes and not characters.
        // None means that no write fails.
        exec_("class Stream(object):\n"
              "    def __init__(self, fail_after=None):\n"
              "        self.parts, self.fail_after = [], fail_after\n"
              "    def write(self, text):\n"
              "        if self.fail_after is not None and len(self.parts) >= self.fail_after:\n"
              "            raise IOError('disk full')\n"
              "        self.parts.append(text)\n");
    }
    void TearDown() override {
        // Done before the base TearDown, so that later output does not go to a test's stream.
        PySys_SetObject(const_cast<char*>("stdout"), saved_stdout_.get());
        Host::TearDown();
    }
    Ref stream(const char* make) {
        Ref made = eval(make);
        host::check(PySys_SetObject(const_cast<char*>("stdout"), made.get()));
        // The caller's reference keeps the stream readable after another has taken its place in
        // sys.
        return made;
    }
    std::string written(Handle stream) {
        Ref joined = str("").attr(str("join")).call({stream.attr(str("parts"))});
        return PyString_AsString(joined.get());
    }

    Ref saved_stdout_;
};

TEST_F(Print, WritesTextAndNewlineToTheCurrentStdout) {
    host::Printer printer;
    Ref first = stream("Stream()");
    printer.line(str("one"));
    Ref second = stream("Stream()");  // looked up at each print
    printer.line(str("two"));
    EXPECT_EQ(written(first), "one\n");
    EXPECT_EQ(written(second), "two\n");
}

TEST_F(Print, HonoursAndClearsSoftSpace) {
    host::Printer printer;
    Ref out = stream("Stream()");
    // A set softspace means that an earlier print still owes a space. The first line pays it with
    // " a" and resets the flag, so "b" starts without one.
    host::check(PyObject_SetAttr(out.get(), str("softspace").get(), eval("1").get()));
    printer.line(str("a"));
    printer.line(str("b"));
    EXPECT_EQ(written(out), " a\nb\n");
    EXPECT_EQ(PyInt_AsLong(out.attr(str("softspace")).get()), 0);
}

TEST_F(Print, FailuresAreTheHostsExceptions) {
    host::Printer printer;
    // The first write, the text, is accepted; the second, the newline, finds one part stored and
    // fails. The text therefore stays in the stream.
    Ref out = stream("Stream(fail_after=1)");
    EXPECT_EQ(failure([&] { printer.line(str("text")); }), "exceptions.IOError: disk full");
    EXPECT_EQ(written(out), "text");
    PyObject* sys_dict = PyImport_GetModuleDict();
    Ref sys = Ref::borrow(PyDict_GetItemString(sys_dict, "sys"));
    // With the attribute gone there is nowhere to print, and the printer must raise an error
    // instead of using a null stream.
    host::check(PyObject_DelAttrString(sys.get(), "stdout"));
    EXPECT_EQ(failure([&] { printer.line(str("text")); }), "exceptions.RuntimeError: lost sys.stdout");
}

TEST_F(Host, RunAsAddsOneTracebackEntryAndKeepsTheException) {
    host::Step step;
    // The step holds the line number that run_as puts in its traceback entry if the body throws.
    step.at(42);
    // run_as turns the C++ exception into false and leaves the Python one pending, as a function
    // called by the interpreter has to.
    bool done = host::run_as("outer", step, globals_, [&] { eval("{}['missing']"); });
    EXPECT_FALSE(done);
    ASSERT_NE(PyErr_Occurred(), nullptr);
    PyObject *type, *value, *trace;
    // Takes the exception away before traceback is imported, because running Python code with one
    // pending would confuse its error checks. It also leaves TearDown nothing to report.
    PyErr_Fetch(&type, &value, &trace);
    Ref type_ref = Ref::steal_or_null(type), value_ref = Ref::steal_or_null(value),
        trace_ref = Ref::steal_or_null(trace);
    EXPECT_EQ(type, PyExc_KeyError);
    // extract_tb yields one tuple for each entry: file name, line, function name and source text,
    // outermost first.
    Ref entries = Ref::steal(PyImport_ImportModule("traceback")).attr(str("extract_tb")).call({trace_ref});
    // The entry of our boundary comes first, then the frames of the evaluated code.
    Ref first = entries.item_at(0);
    EXPECT_STREQ(PyString_AsString(first.item_at(0).get()), "<velquist>");
    EXPECT_EQ(PyInt_AsLong(first.item_at(1).get()), 42);
    EXPECT_STREQ(PyString_AsString(first.item_at(2).get()), "outer");
    EXPECT_TRUE(host::run_as("outer", step, globals_, [] {}));
}

}  // namespace

/*
 * Carries out Python 2 operations such as global lookup, iteration, unpacking, print and raise
 * through the interpreter's C API. Where a function here finds a failure, it leaves the Python
 * exception set and throws Python_error, so C++ unwinding releases the Ref objects on the way out.
 * The exception stays with the interpreter, and the C++ one only signals that it is there. Like
 * the API beneath it, this code must run with the GIL held.
 */
#include "host/ops.hpp"

#include <frameobject.h>

namespace velquist::host {

namespace {

// Reached with 0 or 1. The suffix gives "need more than 0 values" but "need more than 1 value".
[[noreturn]] void fail_unpack_count(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    throw Python_error{};
}

[[noreturn]] void fail_unpack_too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    throw Python_error{};
}

}  // namespace

Ref Namespace::get(Handle name) const {
    PyObject* key = name.get();
    // The interpreter's own global lookup: a string's cached hash goes straight to
    // the dictionary's probe, without PyDict_GetItem's hashing and error stashing.
    if (PyString_CheckExact(key) && PyDict_CheckExact(globals_.get())) {
        long hash = reinterpret_cast<PyStringObject*>(key)->ob_shash;
        // A hash of -1 means the string has not been hashed yet; the slower PyDict_GetItem below
        // then computes it.
        if (hash != -1) {
            auto* globals = reinterpret_cast<PyDictObject*>(globals_.get());
            PyDictEntry* entry = globals->ma_lookup(globals, key, hash);
            // A missing key still yields an entry, one whose me_value is null. A null entry means
            // that comparing keys raised.
            if (entry == nullptr) {
                throw Python_error{};
            }
            if (entry->me_value != nullptr) {
                return Ref::borrow(entry->me_value);
            }
            return get_builtin(builtins_, name);
        }
    }
    if (PyObject* value = PyDict_GetItem(globals_.get(), key)) {
        return Ref::borrow(value);
    }
    return get_builtin(builtins_, name);
}

// PyDict_SetItem takes references of its own to both, so the caller keeps those it holds.
void Namespace::set(Handle name, Handle value) const {
    check(PyDict_SetItem(globals_.get(), name.get(), value.get()));
}

Ref get_builtin(Handle builtins, Handle name) {
    PyObject* builtin = PyObject_GetAttr(builtins.get(), name.get());
    // A missing attribute turns into the NameError Python code expects for an undefined name;
    // other errors stay as they were raised.
    if (builtin == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AsString(name.get()));
    }
    return Ref::steal(builtin);
}

Iteration::Iteration(Handle iterable) : iterator_{Ref::steal(PyObject_GetIter(iterable.get()))} {}

Ref Iteration::next() {
    Ref item = Ref::steal_or_null(PyIter_Next(iterator_.get()));
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart. An empty Ref therefore means the end.
    if (!item && PyErr_Occurred() != nullptr) {
        throw Python_error{};
    }
    return item;
}

Ref length(Handle value) {
    Py_ssize_t size = PyObject_Size(value.get());
    if (size < 0) {
        throw Python_error{};
    }
    return Ref::steal(PyInt_FromSsize_t(size));
}

long to_long(Handle value) {
    const long result = PyInt_AsLong(value.get());
    // -1 is also a valid value, so the pending exception decides. None may be pending on entry, or
    // a real -1 would look like a failure.
    if (result == -1 && PyErr_Occurred() != nullptr) {
        throw Python_error{};
    }
    return result;
}

Ref new_dict() {
    return Ref::steal(PyDict_New());
}

Ref new_list() {
    return Ref::steal(PyList_New(0));
}

void raise(PyObject* type, Handle message) {
    PyErr_SetObject(type, message.get());
    throw Python_error{};
}

// Needs a pending exception, and does not return. With type IOError and filename "a.jpg", a
// pending OSError(2, "No such file or directory") becomes IOError(2, "No such file or directory",
// "a.jpg").
void reraise_environment_error(PyObject* type, Handle filename) {
    if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
        throw Python_error{};
    }
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_trace = nullptr;
    // Fetching clears the error and passes its references to this function. The value may still be
    // a bare tuple or string; normalizing makes it an instance whose fields can be read.
    PyErr_Fetch(&raw_type, &raw_value, &raw_trace);
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_trace);
    // The OSError is dropped with all three parts once it has been read.
    struct {
        Ref type;
        Ref value;
        Ref trace;
    } pending{Ref::steal_or_null(raw_type), Ref::steal_or_null(raw_value),
              Ref::steal_or_null(raw_trace)};
    // Normalizing can itself fail and put another exception in place, so the type is checked
    // before the cast.
    const bool has_fields =
        pending.value && PyObject_TypeCheck(pending.value.get(), reinterpret_cast<PyTypeObject*>(
                                                                     PyExc_EnvironmentError));
    const auto* failed =
        has_fields ? reinterpret_cast<PyEnvironmentErrorObject*>(pending.value.get()) : nullptr;
    if (failed == nullptr || failed->myerrno == nullptr || failed->strerror == nullptr) {
        // One raised without an errno and a text passes on as it is.
        PyErr_Restore(pending.type.release(), pending.value.release(), pending.trace.release());
        throw Python_error{};
    }
    // Built while pending is alive, since failed points into the exception it holds.
    const Ref again = Ref::steal(PyObject_CallFunctionObjArgs(
        type, failed->myerrno, failed->strerror, filename.get(), nullptr));
    PyErr_SetObject(type, again.get());
    throw Python_error{};
}

std::pair<Ref, Ref> unpack_two(Handle value) {
    PyObject* object = value.get();
    // Only exact tuples and lists take the shortcut: a subclass may define its own __iter__, which
    // has to be honoured.
    if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
        Py_ssize_t size = Py_SIZE(object);
        if (size > 2) {
            fail_unpack_too_many();
        }
        if (size < 2) {
            fail_unpack_count(size);
        }
        Ref first = Ref::borrow(PySequence_Fast_GET_ITEM(object, 0));
        Ref second = Ref::borrow(PySequence_Fast_GET_ITEM(object, 1));
        return {std::move(first), std::move(second)};
    }
    Iteration items{value};
    Ref first = items.next();
    if (!first) {
        fail_unpack_count(0);
    }
    Ref second = items.next();
    if (!second) {
        fail_unpack_count(1);
    }
    // Asking for a third item tells two from more. The iterator advances three times at most, so
    // an endless one still ends here.
    if (items.next()) {
        fail_unpack_too_many();
    }
    return {std::move(first), std::move(second)};
}

Printer::Printer()
    : stdout_name_{Ref::steal(PyString_InternFromString("stdout"))},
      space_{Ref::steal(PyString_FromString(" "))},
      newline_{Ref::steal(PyString_FromString("\n"))} {}

void Printer::line(Handle text) const {
    // Looked up for each line, so a sys.stdout replaced between two calls takes effect.
    PyObject* sys_dict = PyThreadState_GET()->interp->sysdict;
    PyObject* stream = sys_dict != nullptr ? PyDict_GetItem(sys_dict, stdout_name_.get()) : nullptr;
    if (stream == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw Python_error{};
    }
    // The stream must outlive a write that replaces sys.stdout.
    Ref out = Ref::borrow(stream);
    // Clears the softspace flag and returns its old value. After print "a", with its trailing
    // comma, the flag is set, and a line "b" comes out as "a b".
    if (PyFile_SoftSpace(out.get(), 0) != 0) {
        check(PyFile_WriteObject(space_.get(), out.get(), Py_PRINT_RAW));
    }
    check(PyFile_WriteObject(text.get(), out.get(), Py_PRINT_RAW));
    check(PyFile_WriteObject(newline_.get(), out.get(), Py_PRINT_RAW));
}

void add_traceback(const char* function, int line, Handle globals) {
    // Declared outside the block because PyTraceBack_Here extends the traceback of the current
    // exception, which must be back in place first.
    Ref frame;
    {
        // The entry is best effort: the pending exception must survive whatever happens here.
        const Pending_exception pending;
        Ref code = Ref::steal_or_null(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(traceback_file, function, line)));
        // Without a code object or globals no frame can be made, and the exception goes on without
        // this entry.
        if (code && globals) {
            frame = Ref::steal_or_null(reinterpret_cast<PyObject*>(PyFrame_New(
                PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(),
                nullptr)));
        }
    }
    if (frame) {
        reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace velquist::host

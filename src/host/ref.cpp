/*
 * Carries out the operations that a Handle offers on an interpreter object and turns each failed
 * C-API result into a thrown Python_error. New results pass through Ref::steal, which throws on
 * NULL, and status codes pass through check, which throws on a negative value, so callers never
 * test for failure themselves. A call picks the cheapest route the callee allows: straight into a
 * built-in, into a frame made for a Python function, or through an argument tuple and the general
 * call. Arguments are borrowed throughout, so the caller must keep them alive until the call
 * returns.
 */
#include "host/ref.hpp"

#include <frameobject.h>

namespace velquist::host {

// The message is fixed because the real type and text stay in the interpreter's error indicator.
const char* Python_error::what() const noexcept {
    return "a Python exception is set";
}

Ref Handle::attr(Handle name) const {
    return Ref::steal(PyObject_GetAttr(object_, name.get()));
}

namespace {

// The most arguments a step passes; calls with more take the general path.
constexpr std::size_t most_args = 4;

// The interpreter's own way of calling a Python function from its eval loop: the
// arguments go straight into the new frame, with no argument tuple.
PyObject* call_function(PyObject* function, std::initializer_list<Handle> args) {
    // Code, globals and defaults are borrowed from the function object.
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    PyObject* globals = PyFunction_GET_GLOBALS(function);
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    const int count = static_cast<int>(args.size());
    // The exact flag match rules out *args, **kwargs, generators and closures, so the frame's
    // first slots are precisely the positional parameters. Any other function, or a wrong argument
    // count, goes to PyEval_EvalCodeEx below, which fills in defaults or raises the TypeError.
    if (defaults == nullptr && code->co_argcount == count &&
        code->co_flags == (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE)) {
        PyThreadState* thread = PyThreadState_GET();
        PyFrameObject* frame = PyFrame_New(thread, code, globals, nullptr);
        if (frame == nullptr) {
            return nullptr;
        }
        PyObject** local = frame->f_localsplus;
        // The frame releases its locals when it is freed, so each slot needs a reference of its
        // own.
        for (Handle arg : args) {
            Py_INCREF(arg.get());
            *local++ = arg.get();
        }
        PyObject* result = PyEval_EvalFrameEx(frame, 0);
        // Freeing the frame can release locals whose destructors run more Python code; the raised
        // depth makes that nesting count towards the recursion limit.
        ++thread->recursion_depth;
        Py_DECREF(frame);
        --thread->recursion_depth;
        return result;
    }
    // The fixed size is enough only because Handle::call checks args.size() against most_args
    // first.
    PyObject* argv[most_args];
    PyObject** next = argv;
    for (Handle arg : args) {
        *next++ = arg.get();
    }
    PyObject** first_default = nullptr;
    int default_count = 0;
    if (defaults != nullptr) {
        first_default = &PyTuple_GET_ITEM(defaults, 0);
        default_count = static_cast<int>(Py_SIZE(defaults));
    }
    return PyEval_EvalCodeEx(code, globals, nullptr, argv, count, nullptr, 0, first_default,
                             default_count, PyFunction_GET_CLOSURE(function));
}

// (args...) as a new tuple
Ref pack(std::initializer_list<Handle> args) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t position = 0;
    for (Handle arg : args) {
        // PyTuple_SET_ITEM takes over a reference, and the handles only lend theirs.
        Py_INCREF(arg.get());
        PyTuple_SET_ITEM(tuple.get(), position++, arg.get());
    }
    return tuple;
}

}  // namespace

Ref Handle::call(std::initializer_list<Handle> args) const {
    const int count = static_cast<int>(args.size());
    if (args.size() <= most_args) {
        // The eval loop's shortcuts: a built-in taking no argument or exactly one is
        // called directly, a Python function through a frame made for it.
        if (PyCFunction_Check(object_)) {
            const int flags = PyCFunction_GET_FLAGS(object_);
            PyCFunction function = PyCFunction_GET_FUNCTION(object_);
            // A built-in called with the wrong number of arguments matches neither shortcut and
            // ends in call_with, where the interpreter raises its usual TypeError.
            if ((flags & METH_NOARGS) != 0 && count == 0) {
                return Ref::steal(function(PyCFunction_GET_SELF(object_), nullptr));
            }
            if ((flags & METH_O) != 0 && count == 1) {
                return Ref::steal(function(PyCFunction_GET_SELF(object_), args.begin()->get()));
            }
            // What PyCFunction_Call does for a built-in that takes an argument tuple.
            const int calling = flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
            if (calling == METH_VARARGS || calling == (METH_VARARGS | METH_KEYWORDS)) {
                Ref tuple = pack(args);
                PyObject* self = PyCFunction_GET_SELF(object_);
                return Ref::steal(calling == METH_VARARGS
                                      ? function(self, tuple.get())
                                      : reinterpret_cast<PyCFunctionWithKeywords>(
                                            reinterpret_cast<void (*)()>(function))(
                                            self, tuple.get(), nullptr));
            }
        } else if (PyFunction_Check(object_)) {
            return Ref::steal(call_function(object_, args));
        }
    }
    return call_with(pack(args));
}

Ref Handle::call_with(Handle args) const {
    return Ref::steal(PyObject_Call(object_, args.get(), nullptr));
}

Ref Handle::item(Handle key) const {
    PyTypeObject* type = Py_TYPE(object_);
    if (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_subscript != nullptr) {
        return Ref::steal(type->tp_as_mapping->mp_subscript(object_, key.get()));
    }
    if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
        Py_ssize_t index = PyNumber_AsSsize_t(key.get(), PyExc_IndexError);
        // -1 is also a valid index, so only a pending exception marks a failed conversion.
        if (index == -1 && PyErr_Occurred() != nullptr) {
            throw Python_error{};
        }
        // With length 5, key -1 becomes 4, while key -7 becomes -2 and is left for sq_item to
        // judge.
        if (index < 0 && type->tp_as_sequence->sq_length != nullptr) {
            Py_ssize_t length = type->tp_as_sequence->sq_length(object_);
            if (length < 0) {
                throw Python_error{};
            }
            index += length;
        }
        return Ref::steal(type->tp_as_sequence->sq_item(object_, index));
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", type->tp_name);
    throw Python_error{};
}

Ref Handle::item_at(Py_ssize_t position) const {
    PySequenceMethods* methods = Py_TYPE(object_)->tp_as_sequence;
    // A dict has sequence methods but no sq_item, so position 0 on a dict becomes a look-up of the
    // key 0.
    if (methods != nullptr && methods->sq_item != nullptr) {
        return Ref::steal(PySequence_GetItem(object_, position));
    }
    Ref key = Ref::steal(PyInt_FromSsize_t(position));
    return Ref::steal(PyObject_GetItem(object_, key.get()));
}

void Handle::set_item(Handle key, Handle value) const {
    check(PyObject_SetItem(object_, key.get(), value.get()));
}

Ref Handle::add(Handle other) const {
    return Ref::steal(PyNumber_Add(object_, other.get()));
}

bool Handle::truthy() const {
    // The truth test can run Python code and fail with -1, which must not be read as true.
    return check(PyObject_IsTrue(object_)) != 0;
}

}  // namespace velquist::host

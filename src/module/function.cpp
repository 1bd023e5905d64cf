// The type of the md5_filter_dir function object. It carries what a plain Python
// function shows (name, module, globals, code record, an attribute dictionary),
// binds as a method when stored on a class, pickles by module and name, and calls
// the scan with its own globals.
#include "module/function.hpp"

#include "scan/md5_filter_dir.hpp"

#include <array>
#include <new>
#include <utility>

namespace velquist {

using host::Handle;
using host::Ref;

namespace {

// Instances come from PyObject_GC_New, which runs no C++ constructors: make_scan_function
// constructs the Ref fields in place and dealloc destroys them. The object header must stay first,
// since as_function casts between the two pointer types.
struct Function_object {
    PyObject_HEAD
    Ref name;
    Ref qualname;
    Ref module;
    Ref globals;
    Ref code;
    Ref doc;
    // Empty until first read or set; get_annotations then makes the dictionary.
    Ref annotations;
    // Managed by the interpreter through tp_dictoffset and tp_weaklistoffset.
    PyObject* dict;
    // Head of the interpreter's list of weak references to this object. It owns nothing, so
    // traverse and clear leave it out.
    PyObject* weakrefs;
};

Function_object* as_function(PyObject* self) {
    return reinterpret_cast<Function_object*>(self);
}

// The owned fields, for construction, the collector's walk and clearing.
std::array<Ref*, 7> owned_fields(Function_object* function) {
    // A new Ref field must be added here and the array size raised with it; otherwise it would be
    // used unconstructed and stay hidden from the collector. A size larger than the list would
    // leave null pointers that the loops dereference.
    return {&function->name, &function->qualname, &function->module, &function->globals,
            &function->code, &function->doc, &function->annotations};
}

PyObject* none() {
    return Ref::borrow(Py_None).release();
}

// Returns a new reference in both cases, as a getter must.
PyObject* value_or_none(const Ref& value) {
    return value ? Ref::borrow(value.get()).release() : none();
}

// Runs a slot body, turning a failure back into the interpreter's convention.
template <class Body>
auto guarded(Body&& body, decltype(body()) failed) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const host::Python_error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // Reached only after a catch, with the Python exception set, so the caller may return this
    // value straight to the interpreter.
    return failed;
}

// --- attributes ---

PyObject* get_name(PyObject* self, void*) {
    return value_or_none(as_function(self)->name);
}

PyObject* get_qualname(PyObject* self, void*) {
    return value_or_none(as_function(self)->qualname);
}

int set_string(Ref& field, PyObject* value, const char* attribute) {
    // A null value means the attribute is being deleted, which is refused like a value of the
    // wrong type. This keeps name a string, as repr relies on.
    if (value == nullptr || !PyString_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    // The assignment swaps, so the old string is released only after the field holds the new one.
    field = Ref::borrow(value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(as_function(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_module(PyObject* self, void*) {
    return value_or_none(as_function(self)->module);
}

int set_module(PyObject* self, PyObject* value, void*) {
    // Any object is accepted; deletion empties the field, which then reads as None.
    as_function(self)->module = Ref::borrow_or_null(value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    return value_or_none(as_function(self)->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    as_function(self)->doc = Ref::borrow_or_null(value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    return value_or_none(as_function(self)->globals);
}

PyObject* get_code(PyObject* self, void*) {
    return value_or_none(as_function(self)->code);
}

PyObject* get_none(PyObject*, void*) {
    return none();
}

// __dict__ and __annotations__ exist from their first read on.
PyObject* get_dict(PyObject* self, void*) {
    return guarded(
        [self]() -> PyObject* {
            Function_object* function = as_function(self);
            // Generic attribute setting may already have created the dictionary through
            // tp_dictoffset, so the field itself is tested.
            if (function->dict == nullptr) {
                function->dict = host::new_dict().release();
            }
            // The field keeps its reference and the caller gets another.
            return Ref::borrow(function->dict).release();
        },
        nullptr);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    Function_object* function = as_function(self);
    // The old dictionary, possibly absent, is released at the end of the scope. Code run by that
    // release already finds the new one in place.
    Ref old = Ref::steal_or_null(std::exchange(function->dict, Ref::borrow(value).release()));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    return guarded(
        [self]() -> PyObject* {
            Ref& annotations = as_function(self)->annotations;
            if (!annotations) {
                annotations = host::new_dict();
            }
            return Ref::borrow(annotations.get()).release();
        },
        nullptr);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // None and deletion both empty the field, so the next read returns a new empty dictionary
    // rather than None.
    as_function(self)->annotations = Ref::borrow_or_null(value == Py_None ? nullptr : value);
    return 0;
}

// The interpreter's tables take char*; the strings are never written through.
char* text(const char* literal) {
    return const_cast<char*>(literal);
}

// Both spellings of an attribute share one accessor pair and so one value: setting func_name also
// changes __name__. Entries without a setter are read-only, and the row of nulls ends the table.
PyGetSetDef getset[] = {
    {text("__name__"), get_name, set_name, nullptr, nullptr},
    {text("func_name"), get_name, set_name, nullptr, nullptr},
    {text("__qualname__"), get_qualname, set_qualname, nullptr, nullptr},
    {text("__module__"), get_module, set_module, nullptr, nullptr},
    {text("__doc__"), get_doc, set_doc, nullptr, nullptr},
    {text("func_doc"), get_doc, set_doc, nullptr, nullptr},
    {text("__globals__"), get_globals, nullptr, nullptr, nullptr},
    {text("func_globals"), get_globals, nullptr, nullptr, nullptr},
    {text("__code__"), get_code, nullptr, nullptr, nullptr},
    {text("func_code"), get_code, nullptr, nullptr, nullptr},
    {text("__dict__"), get_dict, set_dict, nullptr, nullptr},
    {text("func_dict"), get_dict, set_dict, nullptr, nullptr},
    {text("__annotations__"), get_annotations, set_annotations, nullptr, nullptr},
    {text("__defaults__"), get_none, nullptr, nullptr, nullptr},
    {text("func_defaults"), get_none, nullptr, nullptr, nullptr},
    {text("__kwdefaults__"), get_none, nullptr, nullptr, nullptr},
    {text("__closure__"), get_none, nullptr, nullptr, nullptr},
    {text("func_closure"), get_none, nullptr, nullptr, nullptr},
    {text("__self__"), get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickle and copy look the object up again by __module__ and this name.
PyObject* reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ stands for a global name, so assigning __name__ also
    // changes what a later pickle refers to.
    return value_or_none(as_function(self)->name);
}

PyMethodDef methods[] = {
    {text("__reduce__"), reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- slots ---

PyObject* call(PyObject* self, PyObject* args, PyObject* kwds) {
    // The scan runs with the globals stored at creation, whichever module the caller is in.
    return scan::call(as_function(self)->globals, args, kwds);
}

// Read through an instance, the function binds to it as an ordinary function does.
PyObject* bind(PyObject* self, PyObject* instance, PyObject* owner) {
    // Without an instance, as when read from the class itself, PyMethod_New gets null and makes an
    // unbound method.
    return PyMethod_New(self, instance == Py_None ? nullptr : instance, owner);
}

PyObject* repr(PyObject* self) {
    Function_object* function = as_function(self);
    // The name is empty only once clear has run, which the placeholder covers.
    const char* name = function->name ? PyString_AsString(function->name.get()) : "?";
    return PyString_FromFormat("<function %s at %p>", name, static_cast<void*>(self));
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Function_object* function = as_function(self);
    for (Ref* field : owned_fields(function)) {
        // Py_VISIT skips null and returns from traverse at once when the visitor gives a nonzero
        // result.
        Py_VISIT(field->get());
    }
    Py_VISIT(function->dict);
    return 0;
}

int clear(PyObject* self) {
    Function_object* function = as_function(self);
    // Moved out first, so that code run by a release sees the field already empty.
    for (Ref* field : owned_fields(function)) {
        Ref released = std::move(*field);
    }
    // Taken out of the field before its release, for the same reason as above. A second clear,
    // such as the one in dealloc after the collector's, finds nothing left to release.
    Ref dict = Ref::steal_or_null(std::exchange(function->dict, nullptr));
    return 0;
}

void dealloc(PyObject* self) {
    // Untracking comes first, because the releases below can start a collection that must not walk
    // a half-emptied object.
    PyObject_GC_UnTrack(self);
    Function_object* function = as_function(self);
    if (function->weakrefs != nullptr) {
        // Weak references are cleared while the fields are still intact, since their callbacks can
        // run Python code.
        PyObject_ClearWeakRefs(self);
    }
    clear(self);
    // The Refs are already empty here, so this only ends their C++ lifetime before the memory
    // goes.
    function->~Function_object();
    PyObject_GC_Del(self);
}

PyTypeObject make_type() {
    PyTypeObject type{};
    type.ob_refcnt = 1;  // a static type is never released
    type.tp_name = "velquist.function";
    type.tp_basicsize = sizeof(Function_object);
    type.tp_dealloc = dealloc;
    type.tp_repr = repr;
    type.tp_call = call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    // The interpreter's flag macros share bits, which the check takes for a repeated operand.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;  // NOLINT(misc-redundant-expression)
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_weaklistoffset = offsetof(Function_object, weakrefs);
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_descr_get = bind;
    // Lets the generic attribute functions store arbitrary attributes in dict.
    type.tp_dictoffset = offsetof(Function_object, dict);
    return type;
}

PyTypeObject function_type = make_type();

}  // namespace

Ref make_scan_function(Handle code, Handle globals, const Fixed& fixed) {
    // Fills in the inherited slots and must come before the first allocation; on a type that is
    // already prepared it returns at once.
    host::check(PyType_Ready(&function_type));
    Function_object* function = PyObject_GC_New(Function_object, &function_type);
    if (function == nullptr) {
        throw host::Python_error{};
    }
    // The memory is raw, so the Refs are constructed before anything can assign to them or run
    // dealloc.
    for (Ref* field : owned_fields(function)) {
        new (field) Ref{};
    }
    function->dict = nullptr;
    function->weakrefs = nullptr;
    // From here a thrown error releases the object through dealloc, which needs dict and weakrefs
    // set as well.
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(function));
    function->name = fixed.md5_filter_dir;
    function->qualname = fixed.md5_filter_dir;
    function->module = fixed.velquist;
    function->globals = Ref::borrow(globals.get());
    function->code = Ref::borrow(code.get());
    // Tracking starts last, so the collector only meets an object whose fields are all in place.
    PyObject_GC_Track(object.get());
    return object;
}

}  // namespace velquist

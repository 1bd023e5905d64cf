#include "host/ref.hpp"

namespace velquist::host {

const char* Python_error::what() const noexcept {
    return "a Python exception is set";
}

Ref Handle::attr(Handle name) const {
    return Ref::steal(PyObject_GetAttr(object_, name.get()));
}

Ref Handle::call(std::initializer_list<Handle> args) const {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t position = 0;
    for (Handle arg : args) {
        PyTuple_SET_ITEM(tuple.get(), position++, Ref::borrow(arg.get()).release());
    }
    return call_with(tuple);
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
        if (index == -1 && PyErr_Occurred() != nullptr) {
            throw Python_error{};
        }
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
    return check(PyObject_IsTrue(object_)) != 0;
}

}  // namespace velquist::host

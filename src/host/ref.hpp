// References to interpreter objects.
//
// Handle is a borrowed view: it never touches the reference count. Ref owns one
// reference and releases it when it goes out of scope. A Ref is made either by
// stealing a new reference that a C-API call returned or by borrowing one (which
// takes a reference of its own); both throw Python_error when the call failed.
// Nothing outside this file calls Py_INCREF or Py_DECREF.
#pragma once

#include <Python.h>

#include <exception>
#include <initializer_list>

namespace velquist::host {

// Thrown when a C-API call failed: the Python exception is already set and
// travels unchanged until a boundary turns it back into a NULL return.
class Python_error : public std::exception {
public:
    const char* what() const noexcept override;
};

// Throws Python_error for the C-API convention "negative means failure".
inline int check(int status) {
    if (status < 0) {
        throw Python_error{};
    }
    return status;
}

class Ref;

class Handle {
public:
    Handle() = default;
    // Implicit, so that borrowed pointers from the C API pass where a view is enough;
    // a Ref passes as its Handle base.
    Handle(PyObject* object) : object_{object} {}  // NOLINT(google-explicit-constructor)

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // obj.name
    Ref attr(Handle name) const;
    // obj(args...): the arguments are evaluated left to right, as a braced list is,
    // and after obj itself, so obj.attr(name).call({...}) keeps Python's order.
    Ref call(std::initializer_list<Handle> args = {}) const;
    // obj(*args) with a tuple made beforehand.
    Ref call_with(Handle args) const;
    // obj[key] for a key computed at run time: the mapping subscript when the type
    // has one, else the sequence item at the key taken as an index.
    Ref item(Handle key) const;
    // obj[position] for a position fixed in the code.
    Ref item_at(Py_ssize_t position) const;
    // obj[key] = value
    void set_item(Handle key, Handle value) const;
    // obj + other, the interpreter's +
    Ref add(Handle other) const;
    // The interpreter's truth test.
    bool truthy() const;

protected:
    PyObject* object_ = nullptr;
};

class Ref : public Handle {
public:
    Ref() = default;
    ~Ref() { Py_XDECREF(object_); }

    Ref(const Ref& other) : Handle{other.object_} { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : Handle{other.object_} { other.object_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = old;
        return *this;
    }

    // Takes over a new reference; NULL means the call that made it failed.
    static Ref steal(PyObject* object) {
        if (object == nullptr) {
            throw Python_error{};
        }
        return Ref{object};
    }
    // Takes a reference of its own to a borrowed object; NULL means failure.
    static Ref borrow(PyObject* object) {
        if (object == nullptr) {
            throw Python_error{};
        }
        Py_INCREF(object);
        return Ref{object};
    }
    // Takes over a new reference from a call whose NULL result is not a failure.
    static Ref steal_or_null(PyObject* object) { return Ref{object}; }
    // Takes a reference of its own to a borrowed object that may be absent.
    static Ref borrow_or_null(PyObject* object) {
        Py_XINCREF(object);
        return Ref{object};
    }

    // Gives the reference to the caller, e.g. as a C-API return value.
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    explicit Ref(PyObject* object) : Handle{object} {}
};

}  // namespace velquist::host

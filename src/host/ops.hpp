// The interpreter operations that the scan and the run are written in, each with
// the exact behaviour and error texts that users see.
#pragma once

#include "host/ref.hpp"

#include <new>
#include <utility>

namespace velquist::host {

// Module-level names: read from the module namespace first, then from the
// built-ins module, at every use.
class Namespace {
public:
    Namespace(Handle globals, Handle builtins) : globals_{globals}, builtins_{builtins} {}

    // NameError "name '...' is not defined" when neither has it.
    Ref get(Handle name) const;
    void set(Handle name, Handle value) const;

private:
    Handle globals_;
    Handle builtins_;
};

// Looks name up as an attribute of the built-ins module; NameError when it is missing.
Ref get_builtin(Handle builtins, Handle name);

// Walks an iterable: next() gives each item, then an empty Ref.
class Iteration {
public:
    explicit Iteration(Handle iterable);
    Ref next();

private:
    Ref iterator_;
};

// len(value) as an interpreter integer.
Ref length(Handle value);

// An interpreter integer as a C long.
long to_long(Handle value);

Ref new_dict();
Ref new_list();

// Raises type(message).
[[noreturn]] void raise(PyObject* type, Handle message);

// The pending OSError of an os call raised again as type, with the same errno and
// text and naming filename: the failure reported as the file operation the call
// stands for. Any other pending exception passes on unchanged.
[[noreturn]] void reraise_environment_error(PyObject* type, Handle filename);

// a, b = value
std::pair<Ref, Ref> unpack_two(Handle value);

// The one way output is written: a whole line on the host's sys.stdout, honouring
// and clearing the stream's soft-space flag as the print statement does.
class Printer {
public:
    Printer();
    void line(Handle text) const;

private:
    Ref stdout_name_;
    Ref space_;
    Ref newline_;
};

// The line of the step being executed, which a failure reports.
class Step {
public:
    void at(int line) { line_ = line; }
    int line() const { return line_; }

private:
    int line_ = 1;
};

// The file name of traceback entries and code records: no real file, and
// linecache skips names in angle brackets.
inline constexpr const char* traceback_file = "<velquist>";

// Holds the pending exception aside for best-effort work that may call into the
// interpreter, and sets it again, unchanged, when it goes out of scope: whatever
// that work raised is dropped.
class Pending_exception {
public:
    Pending_exception() { PyErr_Fetch(&type_, &value_, &trace_); }
    ~Pending_exception() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, trace_);
    }
    Pending_exception(const Pending_exception&) = delete;
    Pending_exception& operator=(const Pending_exception&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// Adds a traceback entry "function" at "line" to the pending exception.
void add_traceback(const char* function, int line, Handle globals);

// Runs body; a failure inside it leaves the Python exception set with one
// traceback entry for function at the step's line, and returns false.
template <class Body>
bool run_as(const char* function, const Step& step, Handle globals, Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const Python_error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "velquist: unexpected C++ exception");
    }
    add_traceback(function, step.line(), globals);
    return false;
}

}  // namespace velquist::host

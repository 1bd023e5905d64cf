#include "scan/md5_filter_dir.hpp"

#include "host/ops.hpp"
#include "module/state.hpp"

#include <cstring>
#include <tuple>

namespace velquist::scan {

using host::Handle;
using host::Ref;

namespace {

constexpr const char* function_name = "md5_filter_dir";
constexpr const char* traceback_name = "velquist.md5_filter_dir";
constexpr int first_line = 6;

// Owned, so that the arguments outlive any change the scan's callees make to the keyword dictionary.
struct Arguments {
    Ref filter_md5;
    Ref filter_dir;
};

[[noreturn]] void fail_count(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", Py_ssize_t{2}, "s", given);
    throw host::Python_error{};
}

// The text of a keyword name for a message; unicode names are shown as UTF-8.
Ref keyword_text(Handle key) {
    if (PyUnicode_Check(key.get())) {
        return Ref::steal(PyUnicode_AsUTF8String(key.get()));
    }
    return Ref::borrow(key.get());
}

// Compares a keyword's content with an argument's name (a byte string): a byte
// string by its bytes, a unicode string by its code points. The key's own __eq__
// and __hash__ never run, so binding runs no caller code.
bool same_name(Handle key, Handle name) {
    const char* expected = PyString_AS_STRING(name.get());
    const Py_ssize_t length = PyString_GET_SIZE(name.get());
    if (PyString_Check(key.get())) {
        return PyString_GET_SIZE(key.get()) == length &&
               std::memcmp(PyString_AS_STRING(key.get()), expected,
                           static_cast<std::size_t>(length)) == 0;
    }
    if (PyUnicode_Check(key.get())) {
        if (PyUnicode_GET_SIZE(key.get()) != length) {
            return false;
        }
        const Py_UNICODE* points = PyUnicode_AS_UNICODE(key.get());
        for (Py_ssize_t k = 0; k < length; ++k) {
            if (points[k] != static_cast<unsigned char>(expected[k])) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// The value of the keyword named name, or an empty Ref.
Ref find_keyword(PyObject* kwds, Handle name) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        if (same_name(key, name)) {
            return Ref::borrow(value);
        }
    }
    return Ref{};
}

// Every keyword left after the named look-ups must name an argument not given by position.
void check_keywords(PyObject* kwds, Py_ssize_t given, const Fixed& s) {
    const Handle names[] = {s.filter_md5, s.filter_dir};
    Py_ssize_t position = 0;
    PyObject* next_key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwds, &position, &next_key, &value)) {
        // Owned while it is examined, as every object held across interpreter calls is.
        Ref key = Ref::borrow(next_key);
        if (!PyString_Check(key.get()) && !PyUnicode_Check(key.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            throw host::Python_error{};
        }
        Py_ssize_t index = 0;
        while (index < 2 && !same_name(key, names[index])) {
            ++index;
        }
        if (index < given) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'",
                         function_name, PyString_AS_STRING(keyword_text(key).get()));
            throw host::Python_error{};
        }
        if (index == 2) {
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'",
                         function_name, PyString_AS_STRING(keyword_text(key).get()));
            throw host::Python_error{};
        }
    }
}

Arguments bind(PyObject* args, PyObject* kwds, const Fixed& s) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 2) {
        fail_count(given);
    }
    Arguments bound{Ref::borrow_or_null(given > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr),
                    Ref::borrow_or_null(given > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr)};
    Py_ssize_t keywords_left = kwds != nullptr ? PyDict_Size(kwds) : 0;
    auto take = [&](Handle name) {
        Ref value = keywords_left > 0 ? find_keyword(kwds, name) : Ref{};
        if (value) {
            --keywords_left;
        }
        return value;
    };
    if (given < 1 && !(bound.filter_md5 = take(s.filter_md5))) {
        fail_count(0);
    }
    if (given < 2 && !(bound.filter_dir = take(s.filter_dir))) {
        fail_count(1);
    }
    if (keywords_left > 0) {
        check_keywords(kwds, given, s);
    }
    return bound;
}

// [n for n in names if n.endswith(".jpg")]
Ref jpg_names(Handle names, Ref& n, const Fixed& s) {
    Ref kept = host::new_list();
    host::Iteration listing{names};
    while (Ref name = listing.next()) {
        n = std::move(name);
        if (n.attr(s.endswith).call_with(s.jpg_args).truthy()) {
            host::check(PyList_Append(kept.get(), n.get()));
        }
    }
    return kept;
}

// clang-format off: one step a line, after the line number it reports.
void scan(const host::Namespace& ns, const Module_state& state, Handle filter_md5,
          Handle filter_dir, host::Step& step) {
    const Fixed& s = *state.fixed;
    auto at = [&step](int line) { step.at(line); };
    Ref filter_names, num, i, name, basename, ext, f, data, m, n;

    at(7);  s.printer.line(s.scan_header.add(filter_dir));
    at(8);  filter_names = ns.get(s.os).attr(s.listdir).call({filter_dir});
    at(9);  filter_names = jpg_names(filter_names, n, s);
    at(10); num = host::length(filter_names);

    at(12); host::Iteration positions{state.range.call({num})};
    for (; (i = positions.next()); at(12)) {
        at(13); name = filter_names.item(i);
        at(14); std::tie(basename, ext) =
                    host::unpack_two(ns.get(s.os).attr(s.path).attr(s.splitext).call({name}));
        at(15); f = state.open.call(
                    {ns.get(s.os).attr(s.path).attr(s.join).call({filter_dir, name}), s.mode_rb});
        at(16); data = f.attr(s.read).call();
        at(17); m = ns.get(s.md5).attr(s.new_).call({data}).attr(s.hexdigest).call();
        at(18); f.attr(s.close).call();

        at(20); if (filter_md5.attr(s.has_key).call({m}).truthy()) {
        at(21);     Ref warning = s.duplicate_line.attr(s.format);
        at(22);     Ref position = i.add(s.one);
                    Ref first_stem = filter_md5.item(m);
        at(21);     s.printer.line(warning.call({position, num, first_stem, basename}));
                    continue;
                }
        at(25); filter_md5.set_item(m, basename);
        at(26); s.printer.line(s.progress_line.attr(s.format).call({i.add(s.one), num, basename}));
    }
}
// clang-format on

}  // namespace

Ref make_code(const Fixed& s) {
    Ref empty_code = Ref::steal(PyString_FromString(""));
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref locals = Ref::steal(PyTuple_Pack(12, s.filter_md5.get(), s.filter_dir.get(),
                                         s.filter_names.get(), s.num.get(), s.i.get(),
                                         s.name.get(), s.basename.get(), s.ext.get(), s.f.get(),
                                         s.data.get(), s.m.get(), s.n.get()));
    Ref file = Ref::steal(PyString_FromString(host::traceback_file));
    return Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_New(2, 12, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_code.get(), empty.get(),
                   empty.get(), locals.get(), empty.get(), empty.get(), file.get(),
                   s.md5_filter_dir.get(), first_line, empty_code.get())));
}

PyObject* call(Handle globals, PyObject* args, PyObject* kwds) {
    // This call's own share and references: a start-up or a caller's code run by
    // the scan may replace the module-wide state and drop the function's globals.
    const State_share state = current_state();
    const Ref own_globals = Ref::borrow(globals.get());
    host::Namespace ns{own_globals, state->builtins};
    host::Step step;
    step.at(first_line);
    bool done = host::run_as(traceback_name, step, own_globals, [&] {
        // Binding errors report the first line, where step already stands.
        Arguments bound = bind(args, kwds, *state->fixed);
        scan(ns, *state, bound.filter_md5, bound.filter_dir, step);
    });
    return done ? Ref::borrow(Py_None).release() : nullptr;
}

}  // namespace velquist::scan

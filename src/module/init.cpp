// The module's entry point: the interpreter calls initvelquist on the first
// `import velquist`. Start-up prepares the module-wide state, binds the host
// modules and md5_filter_dir, then runs the job as the module body.
#include "host/ops.hpp"
#include "module/function.hpp"
#include "module/state.hpp"
#include "module/version_check.hpp"
#include "run/body.hpp"
#include "scan/md5_filter_dir.hpp"

#include <memory>
#include <utility>

namespace velquist {

using host::Handle;
using host::Ref;

namespace {

constexpr const char* module_name = "velquist";
constexpr const char* traceback_name = "init velquist";
// The C-API level the module is written against.
constexpr int api_level = 1013;
static_assert(api_level == PYTHON_API_VERSION, "built against another C-API level");

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Before the module exists there is no namespace for a traceback entry.
void fail_without_module() {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_ImportError, traceback_name);
    }
}

void import_host_module(const host::Namespace& ns, const Module_state& state, Handle name) {
    Ref import = state.builtins.attr(state.fixed->dunder_import);
    Ref module = import.call({name, state.globals, host::new_dict(), host::new_list(),
                              state.fixed->minus_one});
    ns.set(name, module);
}

// Steps 3 to 10 of start-up, once the module and its namespace exist. The new
// state is handed to calls only when it is whole, before the first step that can
// run code of the host's (the imports).
void start(Handle module, Handle globals, host::Step& step) {
    auto state = std::make_shared<Module_state>();
    state->globals = Ref::borrow(globals.get());
    state->builtins = Ref::borrow(PyImport_AddModule("__builtin__"));
    host::check(PyObject_SetAttrString(module.get(), "__builtins__", state->builtins.get()));

    state->fixed = std::make_unique<Fixed>();
    const Fixed& s = *state->fixed;

    step.at(56);
    state->range = host::get_builtin(state->builtins, s.range);
    step.at(60);
    state->open = host::get_builtin(state->builtins, s.open);

    step.at(6);
    state->scan_code = scan::make_code(s);
    publish_state(state);

    host::Namespace ns{state->globals, state->builtins};
    const std::pair<Handle, int> host_modules[] = {{s.sys, 1}, {s.os, 2}, {s.md5, 3}, {s.shutil, 4}};
    for (auto [name, line] : host_modules) {
        step.at(line);
        import_host_module(ns, *state, name);
    }

    step.at(6);
    ns.set(s.md5_filter_dir, make_scan_function(state->scan_code, state->globals, s));

    run::body(ns, *state, step);

    step.at(1);
    ns.set(s.dunder_test, host::new_dict());
}

// The initialiser's own reference to the module it made last.
Ref& initialiser_module() {
    static Ref& module = *new Ref;
    return module;
}

void start_up() {
    if (auto warning = version_mismatch_warning(PY_MAJOR_VERSION, PY_MINOR_VERSION,
                                                Py_GetVersion(), module_name)) {
        if (PyErr_WarnEx(nullptr, warning->c_str(), 1) < 0) {
            fail_without_module();
            return;
        }
    }

    PyObject* module = Py_InitModule4(module_name, no_methods, nullptr, nullptr, api_level);
    if (module == nullptr) {
        fail_without_module();
        return;
    }
    // Owned for the whole start-up: the body may run code that drops the module
    // from sys.modules.
    Ref& own = initialiser_module();
    own = Ref::borrow(module);
    Ref held = own;
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        own = Ref{};
        return;
    }
    Ref globals = Ref::borrow(namespace_dict);

    host::Step step;
    if (!host::run_as(traceback_name, step, globals, [&] { start(held, globals, step); }) &&
        own.get() == held.get()) {
        own = Ref{};
    }
}

// Never destroyed: the interpreter may be gone at process exit.
State_share& current() {
    static State_share& state = *new State_share;
    return state;
}

}  // namespace

State_share current_state() {
    return current();
}

void publish_state(State_share state) {
    // The share replaced here may be the last one: its objects are released now,
    // under the interpreter lock, after the new state is in place.
    State_share old = std::exchange(current(), std::move(state));
}

}  // namespace velquist

extern "C" __attribute__((visibility("default"))) void initvelquist() {
    velquist::start_up();
}

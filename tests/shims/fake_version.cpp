// Preloaded into an interpreter, this answers the module's version query with a
// 2.6 version string, as an older host would.
extern "C" const char* Py_GetVersion() {
    return "2.6.9 (fake host for tests)";
}

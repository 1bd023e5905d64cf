// Runs the unit tests inside one embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

#ifdef VELQUIST_LSAN_SUPPRESSIONS
// The interpreter keeps objects past Py_Finalize; the sanitizer build of this binary
// reads the same list of the interpreter's known leaks as the Python tests.
extern "C" const char* __lsan_default_options() {
    // Only a real report is printed: the list of suppressed leaks, printed alone at
    // every run, reads like a failure.
    return "print_suppressions=0:suppressions=" VELQUIST_LSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    static char home[] = VELQUIST_PYTHON_HOME;
    Py_SetPythonHome(home);
    Py_InitializeEx(0);
    int status = RUN_ALL_TESTS();
    Py_Finalize();
    return status;
}

// Runs the unit tests inside one embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    static char home[] = VELQUIST_PYTHON_HOME;
    Py_SetPythonHome(home);
    Py_InitializeEx(0);
    int status = RUN_ALL_TESTS();
    Py_Finalize();
    return status;
}

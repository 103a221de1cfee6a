// The quorcore module: CPython 3.11 only, multi-phase initialisation.
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "frontdoor/quorvex.h"
#include "frontdoor/shutdown.h"

namespace py = pybind11;

namespace {

// Bytes that are not UTF-8 (a stored text, an echoed name) must survive the trip to str and
// back, so both directions use surrogateescape.
std::string commandText(const py::object& sql) {
    if (PyBytes_Check(sql.ptr())) return std::string(PyBytes_AS_STRING(sql.ptr()), PyBytes_GET_SIZE(sql.ptr()));
    if (!PyUnicode_Check(sql.ptr())) throw py::type_error("execute() takes a str or bytes");
    auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(sql.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
}

py::str resultText(const std::string& text) {
    auto s = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    if (!s) throw py::error_already_set();
    return s;
}

PyObject* quorcoreCreate(PyObject* spec, PyModuleDef*) {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

int quorcoreExec(PyObject* module) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        py::class_<Quorvex>(m, "Quorvex")
            .def(py::init<>())
            .def("init",
                 [](Quorvex& self) {
                     // pybind11's own translation decodes the message strictly, and a folder's
                     // name need not be UTF-8: raised as execute() would answer it.
                     try {
                         self.init();
                     } catch (const std::runtime_error& e) {
                         PyErr_SetObject(PyExc_RuntimeError, resultText(e.what()).ptr());
                         throw py::error_already_set();
                     }
                 })
            .def("execute", [](Quorvex& self, const py::object& sql) { return resultText(self.execute(commandText(sql))); })
            .def("enter_shell", &Quorvex::enter_shell);
        // Runs before static destruction, so no engine thread outlives what it uses.
        if (Py_AtExit(shutdownEngine) != 0) throw std::runtime_error("cannot register the engine's exit step");
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot quorcoreSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(quorcoreCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(quorcoreExec)},
    {0, nullptr},
};

PyModuleDef quorcoreDef = {
    PyModuleDef_HEAD_INIT, "quorcore", nullptr, 0, nullptr, quorcoreSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quorcore() {
    const char* running = Py_GetVersion();
    if (std::strncmp(running, "3.11", 4) != 0 || (running[4] >= '0' && running[4] <= '9')) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     "3.11", running);
        return nullptr;
    }
    return PyModuleDef_Init(&quorcoreDef);
}

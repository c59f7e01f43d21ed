// Project header: pybind11, the `py` alias and the shared helpers every source includes first.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace lorvane {

// Turns a NULL (or -1) from the C API into a thrown error; steals the new reference it is given.
inline py::object require(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline void require(int status) {
    if (status < 0) throw py::error_already_set();
}
// Truth of an object as the interpreter's `if` sees it.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    require(r);
    return r != 0;
}
inline bool is_instance(py::handle value, py::handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    require(r);
    return r != 0;
}
// `a == b` with the interpreter's full protocol (reflected operand, identity fallback).
inline py::object equals(py::handle a, py::handle b) {
    return require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

// The namespace of a module, read the way a name in its functions is: the module first, then the builtins.
class NameCache;
class Globals {
  public:
    explicit Globals(py::handle dict, NameCache *names = nullptr) : dict_(dict), names_(names) {}
    py::object operator[](const char *name) const;
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }
    void bind(const char *name, py::handle value) const;

  private:
    py::handle dict_;    // borrowed: the module keeps its dict alive while its code runs
    NameCache *names_;   // the calling function's interned names, when called from one
};

// While alive, the given exception is the one "being handled", as inside an `except` block:
// exceptions raised meanwhile get it as their `__context__`.
class Handling {
  public:
    explicit Handling(const py::error_already_set &error);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_tb_ = nullptr;
};

// `a, b = pair`: any iterable of two, with the interpreter's errors for another length.
std::pair<py::object, py::object> unpack2(py::handle pair);

// Raises `type(message)` as Python code would at this point, and throws it on to the caller.
[[noreturn]] void raise(py::handle type, py::handle message);

// Module statements -------------------------------------------------------------------------

// `import name` (absolute): binds the top-level module under its own name.
void import_module(Globals g, const char *name);
// `from module import a, b` (level 0 absolute, 1 relative to the package).
void from_import(Globals g, const char *module, std::initializer_list<const char *> names, int level = 0);

// A class statement: `types.prepare_class` picks the metaclass and the namespace, `fill` writes the
// body into the namespace (after `__module__` and `__qualname__`), then the metaclass makes the class.
template <typename Fill>
py::object make_class(Globals g, const char *name, py::tuple bases, py::dict keywords, Fill fill);
py::tuple prepare_class(const char *name, py::tuple bases, py::dict keywords);

// A new empty cell for `__classcell__`: the class machinery fills it, and zero-argument `super`
// in the functions that share it reads the class from it.
py::object new_cell();

// Docstrings are written in the stored layout, so they reach `__doc__` unchanged.

}  // namespace lorvane

#include "function.hpp"

namespace lorvane {
template <typename Fill>
py::object make_class(Globals g, const char *name, py::tuple bases, py::dict keywords, Fill fill) {
    py::tuple prepared = prepare_class(name, bases, keywords);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::dict kwds = prepared[2];
    ns["__module__"] = g["__name__"];
    ns["__qualname__"] = py::str(name);
    fill(ns);
    return meta(py::str(name), bases, ns, **kwds);
}
}  // namespace lorvane

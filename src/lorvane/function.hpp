// The maker of function objects: real interpreter functions whose bodies are C++.
#pragma once

#include "lorvane.hpp"

namespace lorvane {

// What a native body receives: its captured values first (in `capture` order), then its parameters
// in declaration order; `*args` arrives as a tuple and `**kwargs` as a dict.
class Args {
  public:
    Args(PyObject *const *items, Py_ssize_t count) : items_(items), count_(count) {}
    py::handle operator[](size_t i) const { return items_[i]; }
    size_t size() const { return static_cast<size_t>(count_); }

  private:
    PyObject *const *items_;  // borrowed: the calling frame, or the direct entry, holds them for the call
    Py_ssize_t count_;
};

using NativeBody = py::object (*)(Globals g, Args a);

// Declares one function: name, parameters, annotations, defaults, docstring and C++ body side by side.
//
// The interpreter object is a stub compiled from generated source whose only statement hands its
// arguments to a native callable held in a closure cell, so pydantic, FastAPI and `inspect` see an
// ordinary function with a real signature, and the garbage collector sees everything it holds.
class Function {
  public:
    Function(Globals g, const char *name, NativeBody body);

    Function &qualname(std::string qualname);
    Function &pos(const char *name);      // positional or keyword
    Function &var_pos(const char *name);  // *name
    Function &kw_only(const char *name);  // keyword-only
    Function &var_kw(const char *name);   // **name
    Function &ann(py::object annotation); // annotates the parameter declared last
    Function &def(py::object value);      // default of the parameter declared last
    Function &returns(py::object annotation);
    Function &doc(const char *doc);
    Function &capture(const char *name, py::object value);  // a closure cell holding `value`
    Function &class_cell(py::object cell);                  // the `__class__` cell of its class
    // The body calls code that reads its caller's frame: every call runs through the stub, whose
    // frame that code then finds, named and placed as the function is.
    Function &keeps_frame();

    py::object make() const;

  private:
    enum class Kind { positional, var_positional, keyword_only, var_keyword };
    struct Param {
        std::string name;
        Kind kind;
        std::optional<py::object> annotation, default_value;
    };
    struct Capture {
        std::string name;
        py::object value;
        bool is_cell;
    };
    std::string source() const;
    Param &last();

    Globals g_;
    std::string name_, qualname_;
    NativeBody body_;
    std::vector<Param> params_;
    std::vector<Capture> captures_;
    std::optional<py::object> returns_;
    std::optional<std::string> doc_;
    bool keeps_frame_ = false;
};

// A nested `def` run again, as the interpreter runs it each time its enclosing function runs: a new
// function object of `made`'s code, globals, defaults, docstring and native body, whose captures
// are new cells holding `values` (one per capture, in `capture` order), with `annotations` (a dict
// the caller has just evaluated) as its annotations. `made` is a function from `Function::make`,
// kept by the enclosing function as a template (in a capture). This costs about what the
// interpreter's own `def` does; `make` costs several times more even with its stub's code kept.
py::object redefine(py::handle made, std::initializer_list<py::handle> values, py::handle annotations);

// Inside a catch block: makes the exception being caught the pending Python error, a Python error
// unchanged. The trampoline and the entry point are the only places C++ errors cross into Python.
void set_python_error();

// Runs a module's statements in a frame of the module's own code (named `<module>`, with the
// module's namespace as its globals), as the interpreter runs a module body: code that reads its
// caller's frame while they run (pydantic's namespace of the defining frame, warnings) sees the module.
void run_module_body(py::handle module, void (*statements)(py::handle module));

}  // namespace lorvane

// Project header: pybind11, the `py` alias and the shared helpers every source includes first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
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

// Fast-call idioms: how every function body is written.
//
// - Names: an attribute name, a global name or a fixed text is declared once, at namespace scope of
//   its source file, as `const Name n_model_config{"model_config"};`. Each function keeps the interned
//   string it makes of it on first use (`g.str(n)`), so later lookups hash nothing, allocate nothing
//   and hit the interpreter's per-type attribute cache, which keys on the name object's identity.
//   Never write `obj.attr("name")` or `py::str("text")` in a body.
// - Module bindings: `g[n_yaml]` reads the module's binding (then the builtins) at call time; where
//   it was found is remembered for as long as neither dictionary changes, so a repeated read costs
//   two version checks, and rebinding a name is seen by the next read.
// - Attributes: `g.attr(obj, n_name)`, `g.set_attr(obj, n_name, value)`.
// - Calls: `call(f, a, b)` (positional vectorcall, arguments on the stack), `g.method(obj, n_name, a)`
//   (PyObject_VectorcallMethod: no bound method is made), and with keywords
//   `call_kw(f, {a, kw1, kw2}, g.keywords(kw_names))` where `const Keywords kw_names{"kw1", "kw2"};`
//   names the keyword arguments, which come last in the list (`g.method_kw` likewise). Never use pybind11's `operator()` or
//   `attr(...)(...)` in a body: it builds a tuple for every call.
// - Order: C++ evaluates the arguments of one call in no fixed order; where Python's left-to-right
//   order shows (two reads or calls that may run user code), evaluate into locals first.
// - Constants: fixed strings and keyword tuples are Names and Keywords (made once per function);
//   nothing Python lives in a C++ static.
// - Calls into the package's own functions need nothing special: their vectorcall entry runs the
//   C++ body directly for calls that bind plainly, without the forwarding stub's frame.
// - Frames: a body that calls code which reads its caller's frame (loguru's records, `create_model`'s
//   module, `warnings` with a stack level, pydantic's namespace of the defining frame, `open`'s
//   encoding warning) declares its function with `keeps_frame()`, so that code finds the function's
//   own frame on every road, as it would find a Python function's.

// Numbers every Name and Keywords on first use, under the interpreter lock (no Python object).
int next_slot();

// A string the bodies use over and over; see above. `slot` numbers it in every function's cache.
class Name {
  public:
    constexpr explicit Name(const char *text) : text_(text) {}
    const char *text() const { return text_; }
    int slot() const { return slot_ >= 0 ? slot_ : (slot_ = next_slot()); }

  private:
    const char *text_;
    mutable int slot_ = -1;  // given on first use, under the interpreter lock
};

// The names of the keyword arguments of one call, as the kwnames tuple of a vectorcall.
class Keywords {
  public:
    template <typename... T>
    constexpr explicit Keywords(T... names) : names_{names...}, count_(sizeof...(T)) {}
    int slot() const { return slot_ >= 0 ? slot_ : (slot_ = next_slot()); }
    size_t size() const { return count_; }
    const char *operator[](size_t i) const { return names_[i]; }

  private:
    const char *names_[12];
    size_t count_;
    mutable int slot_ = -1;
};

// The interned names and constants one function has used, and where its global names were last
// found; owned by the function.
class NameCache {
  public:
    NameCache() = default;
    NameCache(const NameCache &) = delete;
    NameCache &operator=(const NameCache &) = delete;
    ~NameCache();
    PyObject *get(const Name &name) {  // borrowed from the cache
        size_t at = static_cast<size_t>(name.slot());
        if (at < slots_.size() && slots_[at].text != nullptr) return slots_[at].text;
        return slot(name.slot(), name).text;
    }
    PyObject *get(const Keywords &keywords);                                  // borrowed from the cache
    // `name` as a global of `dict`, then of `builtins`: borrowed, and remembered for as long as
    // neither dictionary changes (their version tags say so).
    PyObject *global(const Name &name, PyObject *dict, PyObject *builtins);
    // The compiled code of a function this one makes in its body, by its stub's source: borrowed;
    // null until `keep_code` has kept one.
    PyObject *code(const std::string &source) const;
    void keep_code(std::string source, py::object code);

  private:
    struct Slot {
        PyObject *text = nullptr;   // owned
        PyObject *found = nullptr;  // borrowed from `dict` or `builtins`, valid while their versions hold
        PyObject *dict = nullptr, *builtins = nullptr;
        uint64_t dict_version = 0, builtins_version = 0;
    };
    Slot &slot(int index, const Name &name);
    std::vector<Slot> slots_;
    std::vector<std::pair<std::string, py::object>> codes_;
};

// The namespace of a module, read the way a name in its functions is: the module first, then the
// builtins; and the cache of the function that runs (module statements get one of their own).
class Globals {
  public:
    explicit Globals(py::handle dict);  // module statements
    Globals(py::handle dict, NameCache *names, PyObject *builtins) : dict_(dict), names_(names), builtins_(builtins) {}

    py::object operator[](const Name &name) const;
    py::object operator[](const char *name) const;  // import time only
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }
    void bind(const char *name, py::handle value) const;
    NameCache &names() const { return *names_; }

    py::handle str(const Name &name) const { return names_->get(name); }  // borrowed from the cache
    py::handle keywords(const Keywords &keywords) const { return names_->get(keywords); }
    py::object attr(py::handle obj, const Name &name) const {
        PyObject *key = names_->get(name);
        if (PyType_Check(obj.ptr()))
            if (PyObject *found = class_attribute(obj.ptr(), key)) return py::reinterpret_steal<py::object>(found);
        return require(PyObject_GetAttr(obj.ptr(), key));
    }
    void set_attr(py::handle obj, const Name &name, py::handle value) const {
        require(PyObject_SetAttr(obj.ptr(), names_->get(name), value.ptr()));
    }
    template <typename... A>
    py::object method(py::handle self, const Name &name, A &&...args) const {
        PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
        PyObject *key = names_->get(name);
        if (PyType_Check(self.ptr())) {
            if (PyObject *found = class_attribute(self.ptr(), key)) {
                py::object bound = py::reinterpret_steal<py::object>(found);
                return require(PyObject_Vectorcall(bound.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   nullptr));
            }
        } else if (PyObject *function = plain_method(self.ptr(), key)) {
            py::object held = py::reinterpret_steal<py::object>(function);
            return require(PyObject_Vectorcall(held.ptr(), stack, 1 + sizeof...(A), nullptr));
        }
        return require(
            PyObject_VectorcallMethod(key, stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    // `self.name(*args[:-len(kw)], **dict(zip(kw, args[-len(kw):])))`
    py::object method_kw(py::handle self, const Name &name, std::initializer_list<py::handle> args,
                         const Keywords &kw) const;

  private:
    // `cls.name` for a class whose metaclass reads attributes as `type` does (pydantic's adds only a
    // `__getattr__` fallback, which makes the interpreter take a slow road through the Python-level
    // `__getattribute__` on every read): a new reference, or null when the name is not found that
    // way and the interpreter's own lookup must answer.
    PyObject *class_attribute(PyObject *cls, PyObject *name) const;
    // The function that `obj.name(...)` calls with `obj` first, when the name is a method of the
    // class that the instance does not shadow and the class reads attributes as `object` does (plus
    // a `__getattr__` fallback, as pydantic's models have): a new reference, or null.
    PyObject *plain_method(PyObject *obj, PyObject *name) const;

    py::handle dict_;    // borrowed: the module keeps its dict alive while its code runs
    NameCache *names_;   // the running function's, or owned_ for module statements
    PyObject *builtins_; // borrowed: the running function's builtins; null: the running frame's
    std::shared_ptr<NameCache> owned_;
};

// `f(*args)` through vectorcall, the arguments on the stack.
template <typename... A>
py::object call(py::handle f, A &&...args) {
    PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
    return require(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// `f(*positional, **keywords)`: the last `kwnames` entries of `args` are the keyword values.
py::object call_kw(py::handle f, std::initializer_list<py::handle> args, py::handle kwnames);

// The module named `name` from `sys.modules`, imported when it is not loaded yet.
py::object loaded_module(Globals g, const Name &name);

// While alive, the given exception is the one "being handled", as inside an `except` block:
// exceptions raised meanwhile get it as their `__context__`.
class Handling {
  public:
    explicit Handling(const py::error_already_set &error);
    Handling(py::handle type, py::handle value, py::handle trace);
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

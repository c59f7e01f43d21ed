// The maker of function objects and the one place where C++ errors cross into Python.
#include "function.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace lorvane {
namespace {

constexpr const char *kCapsule = "lorvane.native";

}  // namespace

void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();  // the pending error, unchanged: type, message, context, cause
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// The interned names a function's body has looked up, made on first use: a lookup by an interned
// name hashes nothing and allocates nothing. Owned by the function's native callable.
class NameCache {
  public:
    ~NameCache() {
        for (auto &entry : names_) Py_DECREF(entry.second);
    }
    PyObject *get(const char *name) {  // borrowed from the cache
        for (auto &entry : names_)
            if (entry.first == name || std::strcmp(entry.first, name) == 0) return entry.second;
        PyObject *interned = PyUnicode_InternFromString(name);
        if (interned == nullptr) throw py::error_already_set();
        names_.emplace_back(name, interned);
        return interned;
    }

  private:
    std::vector<std::pair<const char *, PyObject *>> names_;  // the names are string literals
};

namespace {

struct Native {
    NativeBody body;
    NameCache names;
};

void drop_native(PyObject *capsule) { delete static_cast<Native *>(PyCapsule_GetPointer(capsule, kCapsule)); }

// Every native callable: the capsule in `self` holds the body and its names.
PyObject *trampoline(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto native = static_cast<Native *>(PyCapsule_GetPointer(self, kCapsule));
    if (native == nullptr) return nullptr;
    try {
        return native->body(Globals(args[0], &native->names), Args(args + 1, nargs - 1)).release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

PyMethodDef native_def = {"native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                          METH_FASTCALL, nullptr};

const char *const kStubNames[] = {"__native__", "__ns__"};

}  // namespace

py::object native_callable(NativeBody body) {
    auto native = std::make_unique<Native>();
    native->body = body;
    py::object capsule = require(PyCapsule_New(native.get(), kCapsule, drop_native));
    native.release();  // the capsule owns it now
    return require(PyCFunction_NewEx(&native_def, capsule.ptr(), nullptr));
}

Function::Function(Globals g, const char *name, NativeBody body)
    : g_(g), name_(name), qualname_(name), body_(body) {}

Function &Function::qualname(std::string qualname) {
    qualname_ = std::move(qualname);
    return *this;
}
Function &Function::pos(const char *name) {
    params_.push_back({name, Kind::positional, {}, {}});
    return *this;
}
Function &Function::var_pos(const char *name) {
    params_.push_back({name, Kind::var_positional, {}, {}});
    return *this;
}
Function &Function::kw_only(const char *name) {
    params_.push_back({name, Kind::keyword_only, {}, {}});
    return *this;
}
Function &Function::var_kw(const char *name) {
    params_.push_back({name, Kind::var_keyword, {}, {}});
    return *this;
}
Function::Param &Function::last() {
    if (params_.empty()) throw std::logic_error("no parameter declared yet");
    return params_.back();
}
Function &Function::ann(py::object annotation) {
    last().annotation = std::move(annotation);
    return *this;
}
Function &Function::def(py::object value) {
    last().default_value = std::move(value);
    return *this;
}
Function &Function::returns(py::object annotation) {
    returns_ = std::move(annotation);
    return *this;
}
Function &Function::doc(const char *doc) {
    doc_ = doc;
    return *this;
}
Function &Function::capture(const char *name, py::object value) {
    captures_.push_back({name, std::move(value), false});
    return *this;
}
Function &Function::class_cell(py::object cell) {
    captures_.push_back({"__class__", std::move(cell), true});
    return *this;
}

// def __outer__():
//     __native__ = __ns__ = <captures> = None
//     def NAME(<params>):
//         return __native__(__ns__, <captures>, <params>)
//     return NAME
std::string Function::source() const {
    std::string locals, call = "__ns__", params;
    for (const char *n : kStubNames) locals += std::string(n) + " = ";
    for (const auto &c : captures_) {
        locals += c.name + " = ";
        call += ", " + c.name;
    }
    bool star = false;
    for (const auto &p : params_) {
        if (!params.empty()) params += ", ";
        switch (p.kind) {
        case Kind::positional: params += p.name; break;
        case Kind::var_positional: params += "*" + p.name; star = true; break;
        case Kind::keyword_only:
            if (!star) params += "*, ";
            star = true;
            params += p.name;
            break;
        case Kind::var_keyword: params += "**" + p.name; break;
        }
        call += ", " + p.name;
    }
    return "def __outer__():\n    " + locals + "None\n    def " + name_ + "(" + params +
           "):\n        return __native__(" + call + ")\n    return " + name_ + "\n";
}

py::object Function::make() const {
    py::module_ builtins = py::module_::import("builtins");
    py::dict globals = g_.dict();
    py::object filename = globals.contains("__file__") ? py::object(globals["__file__"]) : py::str("<lorvane>");
    if (filename.is_none()) filename = py::str("<lorvane>");

    py::dict scratch("__builtins__"_a = builtins);
    py::object code = builtins.attr("compile")(source(), filename, "exec");
    require(PyEval_EvalCode(code.ptr(), scratch.ptr(), scratch.ptr()));
    py::object stub_code = scratch["__outer__"]().attr("__code__");
    if (py::hasattr(stub_code, "co_qualname")) stub_code = stub_code.attr("replace")("co_qualname"_a = qualname_);

    py::object fn = require(PyFunction_NewWithQualName(stub_code.ptr(), globals.ptr(), py::str(qualname_).ptr()));

    py::list cells;
    // The compiler orders the free variables; each gets its cell by name.
    for (py::handle free_name : stub_code.attr("co_freevars")) {
        std::string n = py::cast<std::string>(free_name);
        if (n == "__native__") cells.append(require(PyCell_New(native_callable(body_).ptr())));
        else if (n == "__ns__") cells.append(require(PyCell_New(globals.ptr())));
        else
            for (const auto &c : captures_)
                if (c.name == n) cells.append(c.is_cell ? c.value : require(PyCell_New(c.value.ptr())));
    }
    require(PyFunction_SetClosure(fn.ptr(), py::tuple(cells).ptr()));

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const auto &p : params_) {
        if (p.default_value) {
            if (p.kind == Kind::keyword_only) kwdefaults[py::str(p.name)] = *p.default_value;
            else defaults.append(*p.default_value);
        }
        if (p.annotation) annotations[py::str(p.name)] = *p.annotation;
    }
    if (returns_) annotations["return"] = *returns_;
    if (!defaults.empty()) require(PyFunction_SetDefaults(fn.ptr(), py::tuple(defaults).ptr()));
    if (!kwdefaults.empty()) require(PyFunction_SetKwDefaults(fn.ptr(), kwdefaults.ptr()));
    require(PyFunction_SetAnnotations(fn.ptr(), annotations.ptr()));
    fn.attr("__doc__") = doc_ ? py::object(py::str(*doc_)) : py::object(py::none());
    return fn;
}

// Shared helpers ----------------------------------------------------------------------------

py::object Globals::operator[](const char *name) const {
    py::object key = names_ != nullptr ? py::reinterpret_borrow<py::object>(names_->get(name)) : py::str(name);
    PyObject *found = PyDict_GetItemWithError(dict_.ptr(), key.ptr());  // borrowed
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The builtins of the running stub's frame: those its module had when the function was made.
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    found = PyDict_GetItemWithError(builtins, key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

void Globals::bind(const char *name, py::handle value) const {
    require(PyDict_SetItemString(dict_.ptr(), name, value.ptr()));
}

Handling::Handling(const py::error_already_set &error) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(), error.trace().inc_ref().ptr());
}
Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

std::pair<py::object, py::object> unpack2(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    PyObject *iterator = PyObject_GetIter(pair.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair.ptr())->tp_iter == nullptr &&
            !PySequence_Check(pair.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

py::object new_cell() { return require(PyCell_New(nullptr)); }

py::tuple prepare_class(const char *name, py::tuple bases, py::dict keywords) {
    return py::module_::import("types").attr("prepare_class")(name, bases, keywords);
}

}  // namespace lorvane

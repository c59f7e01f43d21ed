// The maker of function objects and the one place where C++ errors cross into Python.
#include "function.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#if PY_VERSION_HEX >= 0x030D0000
extern "C" void _PyTraceback_Add(const char *, const char *, int);  // exported, declared in an internal header
#endif

namespace lorvane {
namespace {

// The capsule behind every native callable. Only this file makes callables of `native_def`, so a
// callable of it holds one of these capsules: an unnamed one spares every call a name comparison.
constexpr const char *kCapsule = nullptr;

}  // namespace

// Turns the C++ exception being handled into the pending Python error. Call it from inside a catch
// block: the bare `throw` rethrows the current exception so the handlers below can sort it by
// type, and with none active it would end the process.
void set_python_error() {
    try {
        // The handlers run from specific to general. Both pybind11 exception types and
        // std::bad_alloc derive from std::exception, so moving that handler up would turn a
        // KeyError or a MemoryError into a plain RuntimeError.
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

int next_slot() {
    static int next = 0;
    return next++;
}

NameCache::~NameCache() {
    // The text is the one reference an entry owns. `found`, `dict` and `builtins` are borrowed and
    // must not be released here.
    for (Slot &entry : slots_) Py_XDECREF(entry.text);
}

// Entries are found by index each time: a call that runs Python code (a collection's finaliser, a
// key's `__eq__`) can re-enter a function that uses this cache and grow the vector under a reference.
// It never shrinks, so an index checked once stays in range.
NameCache::Slot &NameCache::slot(int index, const Name &name) {
    size_t at = static_cast<size_t>(index);
    if (at >= slots_.size()) slots_.resize(at + 1);
    if (slots_[at].text == nullptr) {
        PyObject *text = PyUnicode_InternFromString(name.text());
        if (text == nullptr) throw py::error_already_set();
        if (slots_[at].text == nullptr) slots_[at].text = text;
        else Py_DECREF(text);
    }
    return slots_[at];
}

PyObject *NameCache::get(const Keywords &keywords) {
    size_t at = static_cast<size_t>(keywords.slot());
    if (at >= slots_.size()) slots_.resize(at + 1);
    if (slots_[at].text != nullptr) return slots_[at].text;
    py::tuple made(keywords.size());  // a tuple can set off a collection, and so any finaliser
    for (size_t i = 0; i < keywords.size(); ++i) {
        PyObject *name = PyUnicode_InternFromString(keywords[i]);
        if (name == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), name);
    }
    if (slots_[at].text == nullptr) slots_[at].text = made.release().ptr();
    return slots_[at].text;
}

// Finds a stub's code by comparing the whole key with each stored one. The result is borrowed, and
// null means not kept yet, with no Python error set.
PyObject *NameCache::code(const std::string &source) const {
    for (const auto &entry : codes_)
        if (entry.first == source) return entry.second.ptr();
    return nullptr;
}

// Does not look for duplicates; Function::make asks code() first and adds an entry when that
// returns null.
void NameCache::keep_code(std::string source, py::object code) { codes_.emplace_back(std::move(source), std::move(code)); }

namespace {
// Every change to a dictionary gives it a new version tag, unique in the process; 0: not known.
uint64_t version_of(PyObject *dict) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A dict subclass yields 0, the same as a version without tags. global() takes 0 as a reason
    // to look the name up in full.
    return PyDict_CheckExact(dict) ? reinterpret_cast<PyDictObject *>(dict)->ma_version_tag : 0;
#pragma GCC diagnostic pop
#else
    (void)dict;
    return 0;
#endif
}
}  // namespace

PyObject *NameCache::global(const Name &name, PyObject *dict, PyObject *builtins) {
    int index = name.slot();
    size_t at = static_cast<size_t>(index);
    uint64_t dict_version = version_of(dict), builtins_version = version_of(builtins);
    if (at < slots_.size()) {
        const Slot &entry = slots_[at];
        if (entry.found != nullptr && dict_version != 0 && builtins_version != 0 && entry.dict == dict &&
            entry.builtins == builtins && entry.dict_version == dict_version &&
            entry.builtins_version == builtins_version)
            return entry.found;
    }
    PyObject *text = slot(index, name).text;  // owned by the cache, which the call holds
    slots_[at].found = nullptr;
    // Either lookup can run a key's `__eq__`, and with it this very function.
    PyObject *found = PyDict_GetItemWithError(dict, text);  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        found = PyDict_GetItemWithError(builtins, text);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", text);
            throw py::error_already_set();
        }
    }
    // The versions read before the lookup: a change it made lets the next read look again.
    slots_[at] = Slot{text, found, dict, builtins, dict_version, builtins_version};
    return found;
}

namespace {

// What a function's native callable holds: the body, its names and how the direct entry binds.
struct Native {
    enum Kind : char { plain, star_args, keyword_only, star_kwargs };
    NativeBody body;
    NameCache names;
    std::vector<Kind> kinds;                  // the parameters, in declaration order
    std::vector<py::object> parameter_names;  // interned, in declaration order
    Py_ssize_t positional = 0;                // positional-or-keyword parameters: always the first ones
    bool var_positional = false, var_keyword = false;
    std::vector<Py_ssize_t> capture_cells;    // closure index of each capture, in capture order
    py::object code;                          // the stub's: only a function of this code runs the body directly
    std::string name, filename;               // the stub's, for the traceback entry
};

// The capsule's destructor: frees the Native when the last reference to the capsule goes, which
// ends its name cache and its parameter names as well.
void drop_native(PyObject *capsule) { delete static_cast<Native *>(PyCapsule_GetPointer(capsule, kCapsule)); }

// The stub passes the namespace, the captures and the parameters, `*args` as a tuple and `**kwargs`
// as a dict. Anyone may call the native callable itself, with anything: what does not fit is
// refused before the body reads an argument.
bool arguments_fit(const Native &native, PyObject *const *args, Py_ssize_t nargs) {
    Py_ssize_t captures = static_cast<Py_ssize_t>(native.capture_cells.size());
    Py_ssize_t expected = 1 + captures + static_cast<Py_ssize_t>(native.kinds.size());
    if (nargs != expected) {
        PyErr_Format(PyExc_TypeError, "native() takes exactly %zd arguments (%zd given)", expected, nargs);
        return false;
    }
    if (!PyDict_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "native() argument 1 must be dict, not %.200s", Py_TYPE(args[0])->tp_name);
        return false;
    }
    for (size_t j = 0; j < native.kinds.size(); ++j) {
        Py_ssize_t at = 1 + captures + static_cast<Py_ssize_t>(j);
        bool fits = native.kinds[j] == Native::star_args    ? PyTuple_Check(args[at])
                    : native.kinds[j] == Native::star_kwargs ? PyDict_Check(args[at])
                                                             : true;
        if (!fits) {
            PyErr_Format(PyExc_TypeError, "native() argument %zd must be %s, not %.200s", at + 1,
                         native.kinds[j] == Native::star_args ? "tuple" : "dict", Py_TYPE(args[at])->tp_name);
            return false;
        }
    }
    return true;
}

// Every native callable: the capsule in `self` holds the body and its names. Its caller (the stub's
// frame) holds the callable and the arguments for the call.
PyObject *trampoline(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto native = static_cast<Native *>(PyCapsule_GetPointer(self, kCapsule));
    if (native == nullptr || !arguments_fit(*native, args, nargs)) return nullptr;
    try {
        return native->body(Globals(args[0], &native->names, nullptr), Args(args + 1, nargs - 1)).release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

// METH_FASTCALL hands over the arguments as a C array without keywords, which suits the stub,
// since it passes everything by position. native_of() recognises our callables by this function
// pointer.
PyMethodDef native_def = {"native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                          METH_FASTCALL, nullptr};

// Locals of the stub's outer function and so free variables of the stub. make() fills their cells,
// and a capture must not reuse either name.
const char *const kStubNames[] = {"__Native__", "__ns__"};
constexpr int kStubCallLine = 4;  // the line of the stub's `return __Native__(...)`

// The interpreter's own entry of function objects (a C function, not a Python object), taken from
// the first function made: calls the direct entry does not bind itself go to the stub through it.
vectorcallfunc stub_entry = nullptr;

// The native of a function whose first cell holds one, with `callable` then holding that callable.
Native *native_of(PyFunctionObject *fn, py::object &callable) {
    PyObject *closure = fn->func_closure;
    if (closure == nullptr || PyTuple_GET_SIZE(closure) == 0) return nullptr;
    PyObject *found = PyCell_GET(PyTuple_GET_ITEM(closure, 0));  // borrowed
    if (found == nullptr || !PyCFunction_Check(found) || PyCFunction_GET_FUNCTION(found) != native_def.ml_meth)
        return nullptr;
    auto native = static_cast<Native *>(PyCapsule_GetPointer(PyCFunction_GET_SELF(found), kCapsule));
    if (native == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    callable = py::reinterpret_borrow<py::object>(found);
    return native;
}

// The parameter a keyword names: its declaration index, or -1.
Py_ssize_t parameter_named(const Native &native, PyObject *keyword) {
    size_t n = native.kinds.size();
    // Names at call sites are usually interned, as the stored ones are, so comparing pointers
    // settles the common case. The second loop compares text, for keywords built at run time and
    // passed with `**`.
    for (size_t j = 0; j < n; ++j)
        if (native.parameter_names[j].ptr() == keyword) return static_cast<Py_ssize_t>(j);
    for (size_t j = 0; j < n; ++j) {
        PyObject *name = native.parameter_names[j].ptr();
        if (name != nullptr && PyUnicode_Check(keyword) && PyUnicode_Compare(name, keyword) == 0)
            return static_cast<Py_ssize_t>(j);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return -1;
}

constexpr size_t kSmall = 16;

#if PY_VERSION_HEX < 0x030A0000
const Name n_builtins{"__builtins__"};

// The builtins a frame of the function would have: those of its globals (a module stands for its
// dict), else (null) the running frame's. Borrowed from the globals.
PyObject *builtins_of(PyObject *globals, NameCache &names) {
    PyObject *found = PyDict_GetItemWithError(globals, names.get(n_builtins));
    if (found != nullptr && PyModule_Check(found)) found = PyModule_GetDict(found);
    if (found != nullptr && PyDict_Check(found)) return found;
    PyErr_Clear();
    return nullptr;
}
#endif

// The recursion the stub's frame would count: a chain of direct calls ends in the interpreter's
// RecursionError at the depth a chain of Python calls would, long before the C stack runs out. Up to
// 3.11 the C count is the Python one; from 3.12 on a Python frame counts on a tally of its own.
class PythonDepth {
  public:
    PythonDepth() {
#if PY_VERSION_HEX >= 0x030C0000
        tstate_ = PyThreadState_Get();
        if (tstate_->py_recursion_remaining-- <= 0 && !allowed()) {
            ++tstate_->py_recursion_remaining;
            return;
        }
#endif
        if (Py_EnterRecursiveCall(" while calling a Python object")) {
#if PY_VERSION_HEX >= 0x030C0000
            ++tstate_->py_recursion_remaining;
#endif
            return;
        }
        entered_ = true;
    }
    ~PythonDepth() {
        if (!entered_) return;
        Py_LeaveRecursiveCall();
#if PY_VERSION_HEX >= 0x030C0000
        ++tstate_->py_recursion_remaining;
#endif
    }
    PythonDepth(const PythonDepth &) = delete;
    PythonDepth &operator=(const PythonDepth &) = delete;
    bool entered() const { return entered_; }

  private:
#if PY_VERSION_HEX >= 0x030C0000
    // The interpreter's own check: a limit raised since the tally was set counts, and a handler of
    // the overflow gets some room.
    bool allowed() {
        int depth = tstate_->py_recursion_limit - tstate_->py_recursion_remaining;
        int limit = Py_GetRecursionLimit();
        if (depth < limit) {
            tstate_->py_recursion_limit = limit;
            tstate_->py_recursion_remaining = limit - depth;
            return true;
        }
        if (tstate_->recursion_headroom && tstate_->py_recursion_remaining >= -50) return true;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    PyThreadState *tstate_;
#endif
    bool entered_ = false;
};

// The function object's vectorcall entry: a call whose arguments bind plainly (by position or by
// name, defaults filled in, extra ones to *args or **kwargs) runs the body at once, with the
// arguments the stub would pass; every other call (one the interpreter would refuse, or one whose
// free variable the stub would find empty) goes to the stub, so the interpreter's binding and its
// error messages stay the contract.
PyObject *direct_entry(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *fn = reinterpret_cast<PyFunctionObject *>(func);
    // Held for the call, as the stub's frame would hold it: clearing the cell while the body runs
    // would free the native and its names under it.
    py::object callable;
    Native *native = native_of(fn, callable);
    // A function whose code was replaced runs its own code.
    if (native == nullptr || fn->func_code != native->code.ptr()) return stub_entry(func, args, nargsf, kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf), nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    size_t n = native->kinds.size(), captures = native->capture_cells.size();
    if (n > kSmall || captures > kSmall || (nargs > native->positional && !native->var_positional))
        return stub_entry(func, args, nargsf, kwnames);

    // Held for the call too: the body may rebind any of them, or change the cells and the keyword
    // defaults, which belong to the function.
    py::object closure = py::reinterpret_borrow<py::object>(fn->func_closure);
    py::object defaults = py::reinterpret_borrow<py::object>(fn->func_defaults);
    py::object kwdefaults = py::reinterpret_borrow<py::object>(fn->func_kwdefaults);

    // What the body receives: the captures, then the parameters. Entries are borrowed from the
    // call's arguments (which the caller holds) or from the defaults tuple, or owned by `Owned`.
    PyObject *stack[2 * kSmall];
    struct Owned {
        PyObject **items;
        uint32_t mask = 0;
        ~Owned() {
            for (size_t i = 0; mask != 0; ++i, mask >>= 1)
                if (mask & 1u) Py_DECREF(items[i]);
        }
        void keep(size_t i, PyObject *value) {
            Py_INCREF(value);
            items[i] = value;
            mask |= 1u << i;
        }
    } owned{stack};
    PyObject **bound = stack + captures;
    Py_ssize_t given = std::min(nargs, native->positional);
    for (Py_ssize_t i = 0; i < given; ++i) bound[i] = args[i];
    for (size_t j = static_cast<size_t>(given); j < n; ++j) bound[j] = nullptr;
    py::object keywords;  // **kwargs, made when a keyword names no parameter
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = parameter_named(*native, keyword);
        if (j >= 0 && native->kinds[j] != Native::star_args && native->kinds[j] != Native::star_kwargs) {
            if (bound[j] != nullptr) return stub_entry(func, args, nargsf, kwnames);  // given twice
            bound[j] = args[nargs + k];
        } else if (native->var_keyword) {
            if (!keywords) keywords = py::reinterpret_steal<py::object>(PyDict_New());
            if (!keywords || PyDict_SetItem(keywords.ptr(), keyword, args[nargs + k]) < 0) return nullptr;
        } else {
            return stub_entry(func, args, nargsf, kwnames);  // an unexpected keyword
        }
    }
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    for (size_t j = 0; j < n; ++j) {
        if (bound[j] != nullptr) continue;
        Py_ssize_t i = static_cast<Py_ssize_t>(j);
        if (native->kinds[j] == Native::plain && i >= native->positional - ndefaults) {
            bound[j] = PyTuple_GET_ITEM(defaults.ptr(), i - (native->positional - ndefaults));
        } else if (native->kinds[j] == Native::keyword_only && kwdefaults) {
            PyObject *value = PyDict_GetItemWithError(kwdefaults.ptr(), native->parameter_names[j].ptr());
            if (value != nullptr) owned.keep(captures + j, value);
        }
        if (bound[j] == nullptr && (native->kinds[j] == Native::plain || native->kinds[j] == Native::keyword_only)) {
            if (PyErr_Occurred()) return nullptr;
            return stub_entry(func, args, nargsf, kwnames);  // missing: the interpreter says so
        }
    }
    for (size_t k = 0; k < captures; ++k) {
        PyObject *value = PyCell_GET(PyTuple_GET_ITEM(closure.ptr(), native->capture_cells[k]));  // borrowed
        if (value == nullptr) return stub_entry(func, args, nargsf, kwnames);  // the stub raises NameError
        owned.keep(k, value);
    }

    PythonDepth depth;
    if (!depth.entered()) return nullptr;
    py::object rest;
    PyObject *result = nullptr;
    try {
        for (size_t j = 0; j < n; ++j) {
            if (native->kinds[j] == Native::star_args) {
                rest = require(PyTuple_New(std::max<Py_ssize_t>(nargs - native->positional, 0)));
                for (Py_ssize_t i = native->positional; i < nargs; ++i) {
                    Py_INCREF(args[i]);
                    PyTuple_SET_ITEM(rest.ptr(), i - native->positional, args[i]);
                }
                bound[j] = rest.ptr();
            } else if (native->kinds[j] == Native::star_kwargs) {
                if (!keywords) keywords = require(PyDict_New());
                bound[j] = keywords.ptr();
            }
        }
#if PY_VERSION_HEX >= 0x030A0000
        PyObject *builtins = fn->func_builtins;
#else
        py::object held_builtins = py::reinterpret_borrow<py::object>(builtins_of(fn->func_globals, native->names));
        PyObject *builtins = held_builtins.ptr();
#endif
        result = native->body(Globals(fn->func_globals, &native->names, builtins),
                              Args(stack, static_cast<Py_ssize_t>(captures + n)))
                     .release()
                     .ptr();
    } catch (...) {
        set_python_error();
    }
    // The entry the stub's frame would have left in the traceback.
    if (result == nullptr) _PyTraceback_Add(native->name.c_str(), native->filename.c_str(), kStubCallLine);
    return result;
}

void remember_stub_entry(PyObject *fn) {
    if (stub_entry == nullptr) stub_entry = reinterpret_cast<PyFunctionObject *>(fn)->vectorcall;
}

void set_direct_entry(PyObject *fn) {
    auto *f = reinterpret_cast<PyFunctionObject *>(fn);
#if PY_VERSION_HEX >= 0x030C0000
    PyFunction_SetVectorcall(f, direct_entry);  // also keeps the specialising interpreter from inlining the stub
#else
    f->vectorcall = direct_entry;
#endif
}

std::unique_ptr<Native> new_native(NativeBody body) {
    auto native = std::make_unique<Native>();
    native->body = body;
    return native;
}

py::object callable_of(std::unique_ptr<Native> native) {
    py::object capsule = require(PyCapsule_New(native.get(), kCapsule, drop_native));
    // Released after the capsule exists: if PyCapsule_New fails, the unique_ptr still frees the
    // Native. From here on, a failure below frees it through the capsule's destructor.
    native.release();  // the capsule owns it now
    return require(PyCFunction_NewEx(&native_def, capsule.ptr(), nullptr));
}

}  // namespace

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
Function &Function::keeps_frame() {
    keeps_frame_ = true;
    return *this;
}

// def __outer__():
//     __Native__ = __ns__ = <captures> = None
//     def NAME(<params>):
//         return __Native__(__ns__, <captures>, <params>)
//     return NAME
std::string Function::source() const {
    std::string locals, call = "__ns__", params;
    // Assigning the names in `__outer__` is what makes them free variables of the inner function.
    // The None never reaches a call: the inner function's code is kept and gets other cells.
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
            // A keyword-only parameter needs a star before it. After `a` this writes `a, *, b`;
            // after `*args` the star is already there, and a second one would be a syntax error.
            if (!star) params += "*, ";
            star = true;
            params += p.name;
            break;
        case Kind::var_keyword: params += "**" + p.name; break;
        }
        call += ", " + p.name;
    }
    return "def __outer__():\n    " + locals + "None\n    def " + name_ + "(" + params +
           "):\n        return __Native__(" + call + ")\n    return " + name_ + "\n";
}

py::object Function::make() const {
    py::dict globals = g_.dict();
    py::object filename = globals.contains("__file__") ? py::object(globals["__file__"]) : py::str("<lorvane>");
    if (filename.is_none()) filename = py::str("<lorvane>");

    // A function that makes functions in its body (a decorator factory, the router) compiles each
    // stub once and keeps its code.
    std::string key = source() + '\n' + qualname_ + '\n' + py::cast<std::string>(filename);
    py::object stub_code = py::reinterpret_borrow<py::object>(g_.names().code(key));
    if (!stub_code) {
        py::module_ builtins = py::module_::import("builtins");
        py::dict scratch("__builtins__"_a = builtins);
        py::object code = builtins.attr("compile")(source(), filename, "exec");
        require(PyEval_EvalCode(code.ptr(), scratch.ptr(), scratch.ptr()));
        stub_code = scratch["__outer__"]().attr("__code__");
        if (py::hasattr(stub_code, "co_qualname")) stub_code = stub_code.attr("replace")("co_qualname"_a = qualname_);
        g_.names().keep_code(key, stub_code);
    }

    py::object fn = require(PyFunction_NewWithQualName(stub_code.ptr(), globals.ptr(), py::str(qualname_).ptr()));

    auto native = new_native(body_);
    native->code = stub_code;
    native->name = name_;
    native->filename = py::cast<std::string>(filename);
    for (const auto &p : params_) {
        switch (p.kind) {
        case Kind::positional: ++native->positional; native->kinds.push_back(Native::plain); break;
        case Kind::var_positional: native->var_positional = true; native->kinds.push_back(Native::star_args); break;
        case Kind::keyword_only: native->kinds.push_back(Native::keyword_only); break;
        case Kind::var_keyword: native->var_keyword = true; native->kinds.push_back(Native::star_kwargs); break;
        }
        PyObject *interned = PyUnicode_InternFromString(p.name.c_str());
        if (interned == nullptr) throw py::error_already_set();
        native->parameter_names.push_back(py::reinterpret_steal<py::object>(interned));
    }
    // The compiler orders the free variables by name; each gets its cell by name. `__Native__`
    // sorts before every lower-case capture name, so the direct entry finds it at index 0.
    py::tuple freevars = stub_code.attr("co_freevars");
    if (py::cast<std::string>(freevars[0]) != "__Native__")
        throw std::logic_error("capture names must sort after __native__: " + name_);
    std::vector<Py_ssize_t> cell_of(captures_.size(), -1);
    py::list cells;
    for (py::handle free_name : freevars) {
        std::string n = py::cast<std::string>(free_name);
        if (n == "__ns__") cells.append(require(PyCell_New(globals.ptr())));
        else if (n != "__Native__")
            for (size_t i = 0; i < captures_.size(); ++i)
                if (captures_[i].name == n) {
                    cell_of[i] = static_cast<Py_ssize_t>(cells.size()) + 1;
                    cells.append(captures_[i].is_cell ? captures_[i].value : require(PyCell_New(captures_[i].value.ptr())));
                }
    }
    native->capture_cells = cell_of;
    cells.insert(0, require(PyCell_New(callable_of(std::move(native)).ptr())));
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
    remember_stub_entry(fn.ptr());
    if (!keeps_frame_) set_direct_entry(fn.ptr());
    return fn;
}

py::object redefine(py::handle made, std::initializer_list<py::handle> values, py::handle annotations) {
    py::object callable;
    Native *native = PyFunction_Check(made.ptr()) ? native_of(reinterpret_cast<PyFunctionObject *>(made.ptr()), callable) : nullptr;
    if (native == nullptr || native->capture_cells.size() != values.size())
        throw std::logic_error("redefine: not a made function with this many captures");
    auto *f = reinterpret_cast<PyFunctionObject *>(made.ptr());
    py::object fn = require(PyFunction_NewWithQualName(f->func_code, f->func_globals, f->func_qualname));
    // The captures get new cells; the stub's own cells (native body, namespace) are never written
    // and are shared with the template.
    Py_ssize_t n = PyTuple_GET_SIZE(f->func_closure);
    py::object closure = require(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *cell = nullptr;
        size_t k = 0;
        for (py::handle value : values)
            if (native->capture_cells[k++] == i) cell = require(PyCell_New(value.ptr())).release().ptr();
        if (cell == nullptr) {
            cell = PyTuple_GET_ITEM(f->func_closure, i);
            Py_INCREF(cell);
        }
        PyTuple_SET_ITEM(closure.ptr(), i, cell);
    }
    require(PyFunction_SetClosure(fn.ptr(), closure.ptr()));
    if (f->func_defaults != nullptr) require(PyFunction_SetDefaults(fn.ptr(), f->func_defaults));
    if (f->func_kwdefaults != nullptr) require(PyFunction_SetKwDefaults(fn.ptr(), f->func_kwdefaults));
    require(PyFunction_SetAnnotations(fn.ptr(), annotations.ptr()));
    auto *made_fn = reinterpret_cast<PyFunctionObject *>(fn.ptr());
    Py_XINCREF(f->func_doc);
    Py_XSETREF(made_fn->func_doc, f->func_doc);
    if (f->vectorcall == direct_entry) set_direct_entry(fn.ptr());
    return fn;
}

// Shared helpers ----------------------------------------------------------------------------

namespace {
// The uncached lookup, for names that have no slot. It returns an owned reference, or throws
// NameError as the interpreter would.
py::object lookup(PyObject *dict, PyObject *builtins, PyObject *key) {
    PyObject *found = PyDict_GetItemWithError(dict, key);  // borrowed
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The running function's builtins: those its module had when the function was made (the stub's
    // frame has the same).
    if (builtins == nullptr) builtins = PyEval_GetBuiltins();  // borrowed
    found = PyDict_GetItemWithError(builtins, key);
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw py::error_already_set();
}
}  // namespace

// Without a cache from a native callable, this object makes its own. Copies share it through the
// shared_ptr, so the plain names_ pointer stays valid in them too.
Globals::Globals(py::handle dict)
    : dict_(dict), names_(nullptr), builtins_(nullptr), owned_(std::make_shared<NameCache>()) {
    names_ = owned_.get();
}

namespace {
const Name n_getattribute{"__getattribute__"};
}  // namespace

// The interpreter's `type.__getattribute__`, step for step: a data descriptor of the metaclass, then
// the class's own attribute (bound by its `__get__` with no instance), then the metaclass's.
PyObject *Globals::class_attribute(PyObject *cls, PyObject *name) const {
    PyTypeObject *meta = Py_TYPE(cls);
    // A metaclass that defines `__getattr__` has a different slot function but still inherits
    // type's `__getattribute__`, so the steps below hold for it. One that overrides
    // `__getattribute__` may do anything, and is left to the interpreter.
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        PyObject *key = names_->get(n_getattribute);
        PyObject *own = _PyType_Lookup(meta, key);  // borrowed
        if (own == nullptr || own != _PyType_Lookup(&PyType_Type, key)) return nullptr;
    }
    // Held while a `__get__` runs, as the interpreter holds them: it may change the classes.
    py::object meta_attribute = py::reinterpret_borrow<py::object>(_PyType_Lookup(meta, name));
    descrgetfunc meta_get = nullptr;
    if (meta_attribute) {
        meta_get = Py_TYPE(meta_attribute.ptr())->tp_descr_get;
        if (meta_get != nullptr && Py_TYPE(meta_attribute.ptr())->tp_descr_set != nullptr)
            return require(meta_get(meta_attribute.ptr(), cls, reinterpret_cast<PyObject *>(meta))).release().ptr();
    }
    py::object attribute =
        py::reinterpret_borrow<py::object>(_PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name));
    if (attribute) {
        descrgetfunc local_get = Py_TYPE(attribute.ptr())->tp_descr_get;
        if (local_get == nullptr) return attribute.release().ptr();
        // With no instance, a plain function returns itself and a classmethod is bound to cls.
        return require(local_get(attribute.ptr(), nullptr, cls)).release().ptr();
    }
    // A non-data descriptor, such as a method defined on the metaclass, ranks below the class's
    // own attributes and is therefore tried after them.
    if (meta_get != nullptr)
        return require(meta_get(meta_attribute.ptr(), cls, reinterpret_cast<PyObject *>(meta))).release().ptr();
    if (meta_attribute) return meta_attribute.release().ptr();
    return nullptr;  // not found: the metaclass's `__getattr__`, or the interpreter's error
}

PyObject *Globals::plain_method(PyObject *obj, PyObject *name) const {
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        PyObject *key = names_->get(n_getattribute);
        PyObject *own = _PyType_Lookup(type, key);  // borrowed
        if (own == nullptr || own != _PyType_Lookup(&PyBaseObject_Type, key)) return nullptr;
    }
    PyObject *descriptor = _PyType_Lookup(type, name);  // borrowed
    if (descriptor == nullptr || !PyType_HasFeature(Py_TYPE(descriptor), Py_TPFLAGS_METHOD_DESCRIPTOR)) return nullptr;
    py::object held = py::reinterpret_borrow<py::object>(descriptor);
    PyObject **dict = _PyObject_GetDictPtr(obj);
    if (dict != nullptr && *dict != nullptr) {
        // Held: a key's `__eq__` may replace the instance's dict while it is searched.
        py::object own = py::reinterpret_borrow<py::object>(*dict);
        int shadowed = PyDict_Contains(own.ptr(), name);
        require(shadowed);
        if (shadowed) return nullptr;
    }
    return held.release().ptr();
}

py::object Globals::operator[](const Name &name) const {
    PyObject *builtins = builtins_ != nullptr ? builtins_ : PyEval_GetBuiltins();
    return py::reinterpret_borrow<py::object>(names_->global(name, dict_.ptr(), builtins));
}

py::object Globals::operator[](const char *name) const {
    // Builds a new string for each call and skips the cache; the overload taking a Name avoids
    // both.
    py::str key(name);
    return lookup(dict_.ptr(), builtins_, key.ptr());
}

// Calls a method with the keyword values at the end of `args`, in the order of `kw`. Up to 16
// arguments plus self fit in the local array; more go to the heap.
py::object Globals::method_kw(py::handle self, const Name &name, std::initializer_list<py::handle> args,
                              const Keywords &kw) const {
    PyObject *small[17];
    std::unique_ptr<PyObject *[]> large;
    PyObject **stack = small;
    if (args.size() + 1 > 17) {
        large.reset(new PyObject *[args.size() + 1]);
        stack = large.get();
    }
    stack[0] = self.ptr();
    size_t at = 1;
    for (py::handle a : args) stack[at++] = a.ptr();
    PyObject *kwnames = names_->get(kw);
    // Self counts as positional, keyword values do not. For `obj.m(1, 2, k=3)`, args has 3 items
    // and kw has 1, so 3 + 1 - 1 = 3: obj, 1 and 2.
    size_t positional = args.size() + 1 - kw.size();
    return require(PyObject_VectorcallMethod(names_->get(name), stack, positional, kwnames));
}

py::object call_kw(py::handle f, std::initializer_list<py::handle> args, py::handle kwnames) {
    PyObject *small[17];
    std::unique_ptr<PyObject *[]> large;
    // Starts one place in, leaving a free slot before the first argument.
    // PY_VECTORCALL_ARGUMENTS_OFFSET tells the callee it may use that slot for a moment, so a
    // bound method can put its self there without copying the array.
    PyObject **stack = small + 1;
    if (args.size() + 1 > 17) {
        large.reset(new PyObject *[args.size() + 1]);
        stack = large.get() + 1;
    }
    size_t at = 0;
    for (py::handle a : args) stack[at++] = a.ptr();
    size_t positional = args.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return require(PyObject_Vectorcall(f.ptr(), stack, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

void Globals::bind(const char *name, py::handle value) const {
    require(PyDict_SetItemString(dict_.ptr(), name, value.ptr()));
}

Handling::Handling(const py::error_already_set &error) : Handling(error.type(), error.value(), error.trace()) {}
// Makes an exception the one being handled, as an except block does, until this object is
// destroyed. Errors raised meanwhile get it as their context. Nested objects must end in reverse
// order, since each restores what it found.
Handling::Handling(py::handle type, py::handle value, py::handle trace) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    PyErr_SetExcInfo(type.inc_ref().ptr(), value.inc_ref().ptr(), trace.inc_ref().ptr());  // steals
}

// Tries sys.modules first and runs the import machinery if the name is absent. For a dotted name
// both ways give the submodule itself, not the top package.
py::object loaded_module(Globals g, const Name &name) {
    PyObject *loaded = PyImport_GetModule(g.str(name).ptr());  // new reference or NULL
    if (loaded != nullptr) return py::reinterpret_steal<py::object>(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    return require(PyImport_Import(g.str(name).ptr()));
}
// Gives back the three references taken in the constructor; PyErr_SetExcInfo takes them over, so
// they are not released here.
Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

// Does not return. PyErr_SetObject also links the exception being handled as the new one's
// context, which works together with Handling.
void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

// Follows `a, b = pair`, including the interpreter's error messages. An exact tuple of two skips
// the iterator; a subclass does not, as it may define its own `__iter__`.
std::pair<py::object, py::object> unpack2(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    PyObject *iterator = PyObject_GetIter(pair.ptr());
    if (iterator == nullptr) {
        // Rewords the error when the type has no way to iterate at all. A TypeError raised inside
        // an object's own `__iter__` passes through unchanged.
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
        // Null means either the end or a failure, told apart by the pending error. The loop index
        // equals the number of items received, so a one-item iterable reports `got 1`.
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    // One more item is requested to detect a surplus; a longer or endless iterator is not read
    // beyond this third item.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// The cell is empty: reading it with PyCell_GET gives null until a value is stored.
py::object new_cell() { return require(PyCell_New(nullptr)); }

namespace {
constexpr const char *kStatements = "lorvane.statements";

// __body__(__ns__, __statements__, __module__), from the module's own frame.
py::object module_body(Globals, Args a) {
    void *statements = PyCapsule_GetPointer(a[0].ptr(), kStatements);
    if (statements == nullptr) throw py::error_already_set();
    reinterpret_cast<void (*)(py::handle)>(statements)(a[1]);
    return py::none();
}
}  // namespace

void run_module_body(py::handle module, void (*statements)(py::handle module)) {
    py::dict ns = module.attr("__dict__");
    py::object file = ns.contains("__file__") ? py::object(ns["__file__"]) : py::object(py::none());
    if (!PyUnicode_Check(file.ptr())) file = py::str("<lorvane>");
    py::object compile = py::module_::import("builtins").attr("compile");
    py::object code = compile("__body__(__ns__, __statements__, __module__)\n", file, "exec");
    auto native = new_native(module_body);
    native->kinds = {Native::plain, Native::plain};
    native->positional = 2;
    py::object body = callable_of(std::move(native));
    py::object capsule = require(PyCapsule_New(reinterpret_cast<void *>(statements), kStatements, nullptr));
    // The frame's own names stay out of the module: its globals are the module's, its locals these.
    py::dict locals("__body__"_a = body, "__ns__"_a = ns, "__statements__"_a = capsule, "__module__"_a = module);
    require(PyEval_EvalCode(code.ptr(), ns.ptr(), locals.ptr()));
}

// Leaves it to Python's types module to choose the metaclass and call its `__prepare__`. The
// result is the tuple of metaclass, namespace and remaining keywords.
py::tuple prepare_class(const char *name, py::tuple bases, py::dict keywords) {
    return py::module_::import("types").attr("prepare_class")(name, bases, keywords);
}

}  // namespace lorvane

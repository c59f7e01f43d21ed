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

// PyCapsule_GetPointer compares this name and fails on a mismatch, so creating, reading and
// freeing the capsule must use the same one. A capsule keeps the pointer without copying the text,
// hence a string with static lifetime.
constexpr const char *kCapsule = "lorvane.native";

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

namespace {
// Name and Keywords draw from the same counter, so an index belongs to one object of either kind.
// A cache entry therefore holds either a string or a tuple of keyword names, and the two cannot
// collide.
int next_slot = 0;  // numbers every Name and Keywords on first use; no Python object
}  // namespace

int Name::slot() const {
    // A negative slot_ means not numbered yet. The number holds for the whole process, while each
    // NameCache keeps its own vector indexed by it.
    if (slot_ < 0) slot_ = next_slot++;
    return slot_;
}
int Keywords::slot() const {
    if (slot_ < 0) slot_ = next_slot++;
    return slot_;
}

NameCache::~NameCache() {
    // The text is the one reference an entry owns. `found`, `dict` and `builtins` are borrowed and
    // must not be released here.
    for (Slot &entry : slots_) Py_XDECREF(entry.text);
}

// Returns the entry for a numbered name, with its interned text filled in on first use. The
// reference points into the vector and is good until the vector next grows.
NameCache::Slot &NameCache::slot(int index, const Name &name) {
    size_t at = static_cast<size_t>(index);
    // Numbers are handed out across all caches, so a cache whose first name has number 40 grows to
    // 41 entries at once; the entries it does not use stay empty.
    if (at >= slots_.size()) slots_.resize(at + 1);
    Slot &entry = slots_[at];
    if (entry.text == nullptr) {
        entry.text = PyUnicode_InternFromString(name.text());
        if (entry.text == nullptr) throw py::error_already_set();
    }
    return entry;
}

// Builds the tuple of keyword names that a vectorcall expects, once per cache, and returns it
// borrowed. The cache keeps the reference, so callers must not release it.
PyObject *NameCache::get(const Keywords &keywords) {
    size_t at = static_cast<size_t>(keywords.slot());
    if (at >= slots_.size()) slots_.resize(at + 1);
    Slot &entry = slots_[at];
    if (entry.text != nullptr) return entry.text;
    py::tuple made(keywords.size());
    for (size_t i = 0; i < keywords.size(); ++i) {
        PyObject *name = PyUnicode_InternFromString(keywords[i]);
        if (name == nullptr) throw py::error_already_set();
        // PyTuple_SET_ITEM takes over the reference to the name. If a later name fails to intern,
        // `made` frees the partly filled tuple and the entry stays empty, so the next call starts
        // again.
        PyTuple_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), name);
    }
    entry.text = made.release().ptr();
    return entry.text;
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

// Looks a name up in the module dictionary, then in the builtins, and remembers the answer while
// neither dictionary changes. The result is borrowed from the dictionary that holds it; a caller
// that keeps it must take its own reference.
PyObject *NameCache::global(const Name &name, PyObject *dict, PyObject *builtins) {
    Slot &entry = slot(name.slot(), name);
    // The tags are read before the lookup. If the lookup itself ran code that changed a
    // dictionary, the stored tag would already be out of date and the next call would look again,
    // instead of trusting a stale pointer.
    uint64_t dict_version = version_of(dict), builtins_version = version_of(builtins);
    // Both tags must match even for a name found in the module, and both pointers as well, since
    // one cache can be asked about other dictionaries. If the module's tag was 51 and storing any
    // global makes it 52, the entry is rejected and refilled. An unchanged tag is also what keeps
    // the borrowed `found` alive.
    if (entry.found != nullptr && dict_version != 0 && builtins_version != 0 && entry.dict == dict &&
        entry.builtins == builtins && entry.dict_version == dict_version && entry.builtins_version == builtins_version)
        return entry.found;
    // Cleared first, so that a lookup that throws leaves no old answer behind.
    entry.found = nullptr;
    PyObject *found = PyDict_GetItemWithError(dict, entry.text);  // borrowed
    if (found == nullptr) {
        // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup; the
        // pending error tells them apart. A failure must not fall through to the builtins.
        if (PyErr_Occurred()) throw py::error_already_set();
        found = PyDict_GetItemWithError(builtins, entry.text);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", entry.text);
            throw py::error_already_set();
        }
    }
    // The entry is replaced as a whole, carrying over the text it owns, so the answer and the
    // conditions under which it holds change together.
    entry = Slot{entry.text, found, dict, builtins, dict_version, builtins_version};
    return found;
}

namespace {

// What a function's native callable holds: the body, its names and how the direct entry binds.
struct Native {
    // Decides how direct_entry fills the parameter: `plain` from a position, keyword or default,
    // `keyword_only` from a keyword or default, and the star kinds from what is left over.
    enum Kind : char { plain, star_args, keyword_only, star_kwargs };
    NativeBody body;
    // Lives as long as the capsule, so functions that share the native callable, such as those
    // from redefine(), share these cached lookups too.
    NameCache names;
    std::vector<Kind> kinds;                  // the parameters, in declaration order
    std::vector<py::object> parameter_names;  // interned, in declaration order
    Py_ssize_t positional = 0;                // positional-or-keyword parameters: always the first ones
    bool var_positional = false, var_keyword = false;
    // With captures declared as b, a and the closure (__Native__, __ns__, a, b) this holds {3, 2}.
    // The body then receives b before a, whatever order the compiler chose for the cells.
    std::vector<Py_ssize_t> capture_cells;    // closure index of each capture, in capture order
    std::string name, filename;               // the stub's, for the traceback entry
};

// The capsule's destructor: frees the Native when the last reference to the capsule goes, which
// ends its name cache and its parameter names as well.
void drop_native(PyObject *capsule) { delete static_cast<Native *>(PyCapsule_GetPointer(capsule, kCapsule)); }

// Every native callable: the capsule in `self` holds the body and its names.
PyObject *trampoline(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto native = static_cast<Native *>(PyCapsule_GetPointer(self, kCapsule));
    // PyCapsule_GetPointer has already set the error, so returning null is enough.
    if (native == nullptr) return nullptr;
    try {
        // The stub passes its namespace first, then the captures, then the parameters, so `args +
        // 1` starts at the first capture. This is the layout direct_entry builds in `stack`; the
        // two must stay alike, because the body cannot tell which path called it. No builtins are
        // passed here, so lookups use those of the running frame.
        return native->body(Globals(args[0], &native->names, nullptr, true), Args(args + 1, nargs - 1)).release().ptr();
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

// Finds the Native behind a function object through the first closure cell, where make() puts the
// callable. Returns null if the cell is empty or holds something else. The pointer is borrowed and
// lives as long as that callable.
Native *native_of(PyFunctionObject *fn) {
    PyObject *closure = fn->func_closure;
    if (closure == nullptr || PyTuple_GET_SIZE(closure) == 0) return nullptr;
    PyObject *callable = PyCell_GET(PyTuple_GET_ITEM(closure, 0));  // borrowed
    if (callable == nullptr || !PyCFunction_Check(callable) ||
        PyCFunction_GET_FUNCTION(callable) != native_def.ml_meth)
        return nullptr;
    return static_cast<Native *>(PyCapsule_GetPointer(PyCFunction_GET_SELF(callable), kCapsule));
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

// Limits parameters and captures separately. With 16 of each, `stack` in direct_entry needs 32
// places, which is its size. A larger function still works, through the stub.
constexpr size_t kSmall = 16;

// The function object's vectorcall entry: a call whose arguments bind plainly (by position or by
// name, defaults filled in, extra ones to *args or **kwargs) runs the body at once, with the
// arguments the stub would pass; every other call (one the interpreter would refuse) goes to the
// stub, so the interpreter's binding and its error messages stay the contract.
PyObject *direct_entry(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *fn = reinterpret_cast<PyFunctionObject *>(func);
    Native *native = native_of(fn);
    if (native == nullptr) return stub_entry(func, args, nargsf, kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf), nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    size_t n = native->kinds.size(), captures = native->capture_cells.size();
    // Checked before `bound` is filled, as that array has room for kSmall values. Surplus
    // positional arguments are acceptable when a *args parameter can take them.
    if (n > kSmall || (nargs > native->positional && !native->var_positional))
        return stub_entry(func, args, nargsf, kwnames);

    // Bound values, borrowed from the call's arguments or from the defaults held below.
    PyObject *bound[kSmall] = {};
    // With two positional parameters and three arguments, the first two are bound here and the
    // third goes into the *args tuple further down.
    for (Py_ssize_t i = 0; i < std::min(nargs, native->positional); ++i) bound[i] = args[i];
    py::object keywords;  // **kwargs, made when a keyword names no parameter
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = parameter_named(*native, keyword);
        // A keyword spelled like the star parameters does not name them: for `def f(*args, **kw)`,
        // `f(args=1)` puts `args` into kw.
        if (j >= 0 && native->kinds[j] != Native::star_args && native->kinds[j] != Native::star_kwargs) {
            if (bound[j] != nullptr) return stub_entry(func, args, nargsf, kwnames);  // given twice
            // A vectorcall lays keyword values right after the positional ones, in the order of
            // kwnames: with two positional arguments, the value of keyword 0 is args[2].
            bound[j] = args[nargs + k];
        } else if (native->var_keyword) {
            if (!keywords) keywords = py::reinterpret_steal<py::object>(PyDict_New());
            if (!keywords || PyDict_SetItem(keywords.ptr(), keyword, args[nargs + k]) < 0) return nullptr;
        } else {
            return stub_entry(func, args, nargsf, kwnames);  // an unexpected keyword
        }
    }
    // Held for the call, as the stub's frame would hold them: the body may rebind any of them.
    py::object closure = py::reinterpret_borrow<py::object>(fn->func_closure);
    py::object defaults = py::reinterpret_borrow<py::object>(fn->func_defaults);
    py::object kwdefaults = py::reinterpret_borrow<py::object>(fn->func_kwdefaults);
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    for (size_t j = 0; j < n; ++j) {
        if (bound[j] != nullptr) continue;
        Py_ssize_t i = static_cast<Py_ssize_t>(j);
        // Defaults belong to the last positional parameters. With three parameters and one
        // default, the first index that has one is 3 - 1 = 2, and its value is item 2 - 2 = 0 of
        // the tuple.
        if (native->kinds[j] == Native::plain && i >= native->positional - ndefaults)
            bound[j] = PyTuple_GET_ITEM(defaults.ptr(), i - (native->positional - ndefaults));
        else if (native->kinds[j] == Native::keyword_only && kwdefaults)
            bound[j] = PyDict_GetItemWithError(kwdefaults.ptr(), native->parameter_names[j].ptr());
        // An empty star parameter is normal and gets its tuple or dictionary later; a missing
        // plain or keyword-only value is not. A failed lookup in the keyword defaults is reported
        // as it is rather than as a missing argument.
        if (bound[j] == nullptr && (native->kinds[j] == Native::plain || native->kinds[j] == Native::keyword_only)) {
            if (PyErr_Occurred()) return nullptr;
            return stub_entry(func, args, nargsf, kwnames);  // missing: the interpreter says so
        }
    }

    PyObject *stack[2 * kSmall];
    size_t at = 0;
    if (captures > kSmall) return stub_entry(func, args, nargsf, kwnames);
    // Captures are read from their cells at call time, so a cell filled or changed after the
    // function was made gives its present value.
    for (Py_ssize_t index : native->capture_cells) stack[at++] = PyCell_GET(PyTuple_GET_ITEM(closure.ptr(), index));
    // Declared outside the loop and the try block because `stack` holds a borrowed pointer to the
    // tuple, which must live until the body returns.
    py::object rest;
    PyObject *result = nullptr;
    // No Python frame is made on this path, so nothing else would count the call. Without this
    // check, a body that calls itself could exhaust the C stack instead of raising RecursionError.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    try {
        for (size_t j = 0; j < n; ++j) {
            if (native->kinds[j] == Native::star_args) {
                // With fewer arguments than positional parameters the difference is negative, and
                // the maximum makes an empty tuple of it. The rest came from keywords or defaults.
                rest = require(PyTuple_New(std::max<Py_ssize_t>(nargs - native->positional, 0)));
                for (Py_ssize_t i = native->positional; i < nargs; ++i) {
                    // PyTuple_SET_ITEM takes over a reference, while the caller's arguments are
                    // borrowed, so each needs one of its own.
                    Py_INCREF(args[i]);
                    PyTuple_SET_ITEM(rest.ptr(), i - native->positional, args[i]);
                }
                stack[at++] = rest.ptr();
            } else if (native->kinds[j] == Native::star_kwargs) {
                if (!keywords) keywords = require(PyDict_New());
                stack[at++] = keywords.ptr();
            } else {
                stack[at++] = bound[j];
            }
        }
#if PY_VERSION_HEX >= 0x030A0000
        PyObject *builtins = fn->func_builtins;
#else
        PyObject *builtins = nullptr;
#endif
        // Globals and builtins come from the function object, because the current frame is the
        // caller's and may belong to another module.
        result = native->body(Globals(fn->func_globals, &native->names, builtins, false),
                              Args(stack, static_cast<Py_ssize_t>(at)))
                     .release()
                     .ptr();
    } catch (...) {
        // No C++ exception may pass through the interpreter's C frames. Catching everything here
        // also ensures that the recursion count is given back below.
        set_python_error();
    }
    Py_LeaveRecursiveCall();
    // The entry the stub's frame would have left in the traceback.
    if (result == nullptr) _PyTraceback_Add(native->name.c_str(), native->filename.c_str(), kStubCallLine);
    return result;
}

void set_entry(PyObject *fn) {
    auto *f = reinterpret_cast<PyFunctionObject *>(fn);
    // Must see a function that still has the interpreter's own entry. Were direct_entry saved
    // here, each fallback to the stub would call itself without end. Both callers pass a newly
    // created function.
    if (stub_entry == nullptr) stub_entry = f->vectorcall;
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

// The bare callable, without a function object around it. Its caller must pass the namespace
// dictionary as the first argument, as the stub does.
py::object native_callable(NativeBody body) { return callable_of(new_native(body)); }

Function::Function(Globals g, const char *name, NativeBody body)
    : g_(g), name_(name), qualname_(name), body_(body) {}

Function &Function::qualname(std::string qualname) {
    qualname_ = std::move(qualname);
    return *this;
}
// Declaration order is the order of the stub's signature and of the arguments the body receives.
// Positional parameters must come first, since direct_entry takes the first `positional` indexes
// for them.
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
// ann() and def() act on the parameter declared last, so they have to follow it directly:
// `pos("a").def(x)` gives the default to a. Without a parameter there is nothing to change, hence
// the logic_error.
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
// Passes the cell itself, where capture() passes a value that gets a new cell. Whoever holds the
// same cell can fill it after the function is made, and the body sees the value at its next call.
Function &Function::class_cell(py::object cell) {
    captures_.push_back({"__class__", std::move(cell), true});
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

// Compiles or reuses the stub, creates the function over the module's globals, fills its closure,
// attaches defaults, annotations and docstring, and finally installs the direct entry.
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
        // Calling `__outer__` yields a throwaway function, of which the code is all that is kept.
        stub_code = scratch["__outer__"]().attr("__code__");
        // Otherwise the code would be named `__outer__.<locals>.NAME`. The attribute does not
        // exist in older Python versions, hence the test.
        if (py::hasattr(stub_code, "co_qualname")) stub_code = stub_code.attr("replace")("co_qualname"_a = qualname_);
        g_.names().keep_code(key, stub_code);
    }

    // The code has free variables, so the function must not be called until its closure is set
    // below.
    py::object fn = require(PyFunction_NewWithQualName(stub_code.ptr(), globals.ptr(), py::str(qualname_).ptr()));

    auto native = new_native(body_);
    native->name = name_;
    native->filename = py::cast<std::string>(filename);
    for (const auto &p : params_) {
        switch (p.kind) {
        case Kind::positional: ++native->positional; native->kinds.push_back(Native::plain); break;
        case Kind::var_positional: native->var_positional = true; native->kinds.push_back(Native::star_args); break;
        case Kind::keyword_only: native->kinds.push_back(Native::keyword_only); break;
        case Kind::var_keyword: native->var_keyword = true; native->kinds.push_back(Native::star_kwargs); break;
        }
        // Interned so that parameter_named() can match most keywords by pointer.
        PyObject *interned = PyUnicode_InternFromString(p.name.c_str());
        if (interned == nullptr) throw py::error_already_set();
        native->parameter_names.push_back(py::reinterpret_steal<py::object>(interned));
    }
    // The compiler orders the free variables by name; each gets its cell by name. `__Native__`
    // sorts before every lower-case capture name, so the direct entry finds it at index 0.
    py::tuple freevars = stub_code.attr("co_freevars");
    // native_of() and the direct entry look in cell 0 and nowhere else. Order is by character
    // code, so `__class__` is fine (N comes before c), but a capture named `A` would come first
    // and is refused here.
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
                    // `cells` does not hold the native callable's cell yet; it goes in at the
                    // front afterwards and shifts the others by one. With __ns__ already in the
                    // list, the next capture has size 1 and gets index 2.
                    cell_of[i] = static_cast<Py_ssize_t>(cells.size()) + 1;
                    cells.append(captures_[i].is_cell ? captures_[i].value : require(PyCell_New(captures_[i].value.ptr())));
                }
    }
    // Has to be stored before the next statement, which moves the Native into its capsule.
    native->capture_cells = cell_of;
    cells.insert(0, require(PyCell_New(callable_of(std::move(native)).ptr())));
    require(PyFunction_SetClosure(fn.ptr(), py::tuple(cells).ptr()));

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const auto &p : params_) {
        if (p.default_value) {
            // Keyword-only defaults are stored by name, positional ones as a tuple matched from
            // the end. With a, b and a default for b alone, the tuple has one item and it belongs
            // to b.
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
    set_entry(fn.ptr());
    return fn;
}

// Makes another function from a template with new capture values and annotations, without
// compiling anything. Code, globals, defaults and the native callable are shared with the
// template. `values` come in the order the captures were declared, and their number must match.
py::object redefine(py::handle made, std::initializer_list<py::handle> values, py::handle annotations) {
    Native *native = PyFunction_Check(made.ptr()) ? native_of(reinterpret_cast<PyFunctionObject *>(made.ptr())) : nullptr;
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
            // The tuple takes over a reference, and the template still needs its own.
            Py_INCREF(cell);
        }
        PyTuple_SET_ITEM(closure.ptr(), i, cell);
    }
    require(PyFunction_SetClosure(fn.ptr(), closure.ptr()));
    if (f->func_defaults != nullptr) require(PyFunction_SetDefaults(fn.ptr(), f->func_defaults));
    if (f->func_kwdefaults != nullptr) require(PyFunction_SetKwDefaults(fn.ptr(), f->func_kwdefaults));
    require(PyFunction_SetAnnotations(fn.ptr(), annotations.ptr()));
    auto *made_fn = reinterpret_cast<PyFunctionObject *>(fn.ptr());
    // Py_XSETREF stores the pointer without adding a reference, then drops the old docstring, so
    // the new reference must be taken first.
    Py_XINCREF(f->func_doc);
    Py_XSETREF(made_fn->func_doc, f->func_doc);
    // The copy starts with the interpreter's entry and gets the direct one if the template still
    // uses it.
    if (f->vectorcall == direct_entry) set_entry(fn.ptr());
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

// Finds a method that can be called with obj as its first argument, which saves creating a bound
// method. Returns a new reference to the unbound method, or null without an error when the
// ordinary attribute lookup is needed.
PyObject *Globals::plain_method(PyObject *obj, PyObject *name) const {
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        PyObject *key = names_->get(n_getattribute);
        PyObject *own = _PyType_Lookup(type, key);  // borrowed
        if (own == nullptr || own != _PyType_Lookup(&PyBaseObject_Type, key)) return nullptr;
    }
    PyObject *descriptor = _PyType_Lookup(type, name);  // borrowed
    // The flag marks types, such as Python functions, for which calling the unbound object with
    // obj in front equals binding and then calling. A property or staticmethod lacks it.
    if (descriptor == nullptr || !PyType_HasFeature(Py_TYPE(descriptor), Py_TPFLAGS_METHOD_DESCRIPTOR)) return nullptr;
    // Held before the instance dictionary is searched, since comparing keys there can run code
    // that removes the method from its class.
    py::object held = py::reinterpret_borrow<py::object>(descriptor);
    PyObject **dict = _PyObject_GetDictPtr(obj);
    if (dict != nullptr && *dict != nullptr) {
        // These methods are non-data descriptors, so an instance attribute of the same name wins.
        // PyDict_Contains returns -1 on failure, which has to be dealt with before the value is
        // read as true.
        int shadowed = PyDict_Contains(*dict, name);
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

// Leaves it to Python's types module to choose the metaclass and call its `__prepare__`. The
// result is the tuple of metaclass, namespace and remaining keywords.
py::tuple prepare_class(const char *name, py::tuple bases, py::dict keywords) {
    return py::module_::import("types").attr("prepare_class")(name, bases, keywords);
}

}  // namespace lorvane

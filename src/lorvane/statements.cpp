// Import statements of module bodies, done as the interpreter does them: through `__import__`.
#include "lorvane.hpp"

namespace lorvane {
namespace {

// The globals tell `__import__` which package a relative level counts from. With None as fromlist
// it returns the top-level package, and with names it returns the module at the end of the dotted
// path.
py::object call_import(Globals g, const char *module, py::object fromlist, int level) {
    return g["__import__"](module, g.dict(), py::none(), fromlist, level);
}

// The interpreter's from-import rule: the attribute, else the submodule entered in `sys.modules`.
py::object take_name(py::handle module, const char *name) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute leads to the fallback; any other error, say from a module's own
    // `__getattr__`, goes straight to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    py::object pkgname = py::getattr(module, "__name__", py::none());
    if (PyUnicode_Check(pkgname.ptr())) {
        py::str full(py::str("{}.{}").format(pkgname, name));
        // During a circular import a submodule can be in `sys.modules` before it is set on its
        // parent. For module `lorvane` and name `node` the key is `lorvane.node`.
        py::dict modules = py::module_::import("sys").attr("modules");
        if (modules.contains(full)) return modules[full];
    }
    py::object shown = PyUnicode_Check(pkgname.ptr()) ? pkgname : py::str("<unknown module name>");
    py::object path = py::getattr(module, "__file__", py::none());
    py::object message;
    if (!PyUnicode_Check(path.ptr())) {
        message = py::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown);
        path = py::none();
    } else {
        py::object spec = py::getattr(module, "__spec__", py::none());
        bool initializing = !spec.is_none() && truthy(py::getattr(spec, "_initializing", py::bool_(false)));
        const char *format = initializing ? "cannot import name {!r} from partially initialized module {!r} "
                                            "(most likely due to a circular import) ({})"
                                          : "cannot import name {!r} from {!r} ({})";
        message = py::str(format).format(name, shown, path);
    }
    // The error's `name` is the module imported from, not the name that was missing.
    PyErr_SetImportError(message.ptr(), PyUnicode_Check(pkgname.ptr()) ? pkgname.ptr() : nullptr,
                         path.is_none() ? nullptr : path.ptr());
    throw py::error_already_set();
}

}  // namespace

// Binds only the first component: `a.b` imports both but binds `a`. Without a dot, find() gives
// npos and substr() keeps the whole name.
void import_module(Globals g, const char *name) {
    std::string top(name);
    top = top.substr(0, top.find('.'));
    g.bind(top.c_str(), call_import(g, name, py::none(), 0));
}

void from_import(Globals g, const char *module, std::initializer_list<const char *> names, int level) {
    py::list fromlist;
    for (const char *n : names) fromlist.append(n);
    py::object imported = call_import(g, module, py::tuple(fromlist), level);
    // Names are bound one by one, so those before a missing one stay bound when the ImportError is
    // thrown.
    for (const char *n : names) g.bind(n, take_name(imported, n));
}

}  // namespace lorvane

// ConfigNode members: reading configuration files.
#include "node_members.hpp"

namespace lorvane {
namespace node {
namespace {

const Name n_open{"open"}, n_read_mode{"r"}, n_yaml{"yaml"}, n_safe_load{"safe_load"}, n_yaml_error{"YAMLError"},
    n_enter{"__enter__"}, n_exit{"__exit__"}, n_model_validate{"model_validate"}, n_empty{""},
    n_yaml_file{"Yaml file "}, n_failed{" failed to load: "};
// The names stand for the trailing arguments of a call, in order: the open() call names its last
// argument `encoding`, and the validation call its last two `strict` and `context`.
const Keywords kw_encoding{"encoding"}, kw_strict_context{"strict", "context"};

// `type(mgr).name` bound to `mgr`, as the `with` statement looks its methods up (on the type only).
py::object special_method(Globals g, py::handle mgr, const Name &name) {
    PyObject *found = _PyType_Lookup(Py_TYPE(mgr.ptr()), g.str(name).ptr());  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_Format(PyExc_TypeError,
                     &name == &n_exit ? "'%.200s' object does not support the context manager protocol "
                                        "(missed __exit__ method)"
                                      : "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(mgr.ptr())->tp_name);
#else
        PyErr_SetObject(PyExc_AttributeError, g.str(name).ptr());
#endif
        throw py::error_already_set();
    }
    // Held while its `__get__` runs, which may take it off the type.
    py::object method = py::reinterpret_borrow<py::object>(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return method;
    return require(bind(method.ptr(), mgr.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(mgr.ptr()))));
}

// Concatenates from left to right. At least one part is required, because the first is read
// unconditionally.
py::object joined(std::initializer_list<py::handle> parts) {
    py::object text = py::reinterpret_borrow<py::object>(*parts.begin());
    for (auto it = parts.begin() + 1; it != parts.end(); ++it) text = require(PyNumber_Add(text.ptr(), it->ptr()));
    return text;
}

}  // namespace

// model_validate_yaml(cls, yaml_path, *, encoding, strict, context)
py::object model_validate_yaml(Globals g, Args a) {
    py::handle cls = a[0], yaml_path = a[1], encoding = a[2], strict = a[3], context = a[4];

    // with open(yaml_path, "r", encoding=encoding) as f:
    py::object manager = call_kw(g[n_open], {yaml_path, g.str(n_read_mode), encoding}, g.keywords(kw_encoding));
    // Both methods are found before either is called, so a manager without `__exit__` fails before
    // it is entered.
    py::object enter = special_method(g, manager, n_enter), exit = special_method(g, manager, n_exit);
    py::object f = call(enter);
    // A null `data` means that loading did not finish. An empty document loads as None, which is a
    // non-null object and so counts as loaded.
    py::object data;
    try {
        try {
            data = call(g.attr(g[n_yaml], n_safe_load), f);
        } catch (py::error_already_set &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception. They keep their type,
            // yet still pass through the outer handler, so `exit` runs for them too.
            if (!e.matches(PyExc_Exception)) throw;
            // Raised inside the handler: the parse error becomes the context, with no cause.
            Handling handling(e);
            py::object yaml_error = g.attr(g[n_yaml], n_yaml_error);  // the callee first, as a call reads it
            // Formatting accepts any path object, not just str. The temporaries live to the end of
            // this statement, which is long enough for joined() to read them.
            py::object message = joined({g.str(n_yaml_file), require(PyObject_Format(yaml_path.ptr(), g.str(n_empty).ptr())),
                                         g.str(n_failed), require(PyObject_Format(e.value().ptr(), g.str(n_empty).ptr()))});
            raise(yaml_error, message);
        }
    } catch (...) {
        // The error_already_set constructor takes over the pending Python error, so one has to be
        // set before it runs.
        set_python_error();
        py::error_already_set error;
        bool suppressed;
        {
            Handling handling(error);
            py::handle trace = error.trace();
            if (!trace) trace = Py_None;
            suppressed = truthy(call(exit, error.type(), error.value(), trace));
        }
        if (!suppressed) throw error;
    }
    if (data) {
        // This call stands outside the try block, so an error raised by `exit` here does not lead
        // to a second `exit` call.
        call(exit, Py_None, Py_None, Py_None);
    } else {
        // Only a manager that swallowed the error gets here; the name was never bound.
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetString(PyExc_UnboundLocalError, "cannot access local variable 'data' where it is not associated with a value");
#else
        PyErr_SetString(PyExc_UnboundLocalError, "local variable 'data' referenced before assignment");
#endif
        throw py::error_already_set();
    }
    f = py::object();
    manager = py::object();
    // Validation runs after the manager has exited, so its errors are neither shown to `exit` nor
    // rewrapped as a YAML error.
    return g.method_kw(cls, n_model_validate, {data, strict, context}, kw_strict_context);
}

}  // namespace node
}  // namespace lorvane

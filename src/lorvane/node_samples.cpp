// ConfigNode members: random, default-filled and placeholder samples.
#include "node_members.hpp"

namespace lorvane {
namespace node {
namespace {

constexpr int kMaxRetryTimes = 1000;

const Name n_type{"type"}, n_factory_name{"_Factory"}, n_model_factory{"ModelFactory"}, n_model_key{"__model__"},
    n_module_attr{"__module__"}, n_module_name{"__name__"}, n_build{"build"}, n_validation_error{"ValidationError"},
    n_runtime_error{"RuntimeError"}, n_never{"After trying 1000 times, mock never succeeded"},
    n_mock{"mock"}, n_mock_with_default{"mock_with_default"}, n_mock_with_blank{"mock_with_blank"},
    n_mock_cli{"mock_cli"}, n_model_fields{"model_fields"}, n_items{"items"}, n_get_default{"get_default"},
    n_undefined_type{"PydanticUndefinedType"}, n_config_node{"ConfigNode"}, n_getattr{"getattr"},
    n_blank{"get_blank_repr_for_field"}, n_annotation{"annotation"}, n_origin{"__origin__"}, n_union{"Union"},
    n_args{"__args__"}, n_get_title{"get_title"}, n_user_select{"UserSelect"}, n_title{"title"}, n_doc{"doc"},
    n_single_select{"single_select"}, n_none_label{"None"}, n_repr{"repr"}, n_replace{"replace"},
    n_typing_prefix{"typing."}, n_empty{""};
const Keywords kw_title_desc{"title", "desc"};

static_assert(kMaxRetryTimes == 1000, "the message above spells the limit out");

// The fields of a sample, as `(name, info)` pairs: read from its class, where pydantic keeps them.
py::object field_items(Globals g, py::handle sample) {
    return g.method(g.attr(reinterpret_cast<PyObject *>(Py_TYPE(sample.ptr())), n_model_fields), n_items);
}

// A value from `get_default()` that is neither None nor pydantic's marker of a missing default.
bool real_default(Globals g, py::handle value) {
    return !value.is_none() && !is_instance(value, g[n_undefined_type]);
}

template <typename Each>
void for_each_field(Globals g, py::handle sample, Each each) {
    py::object items = field_items(g, sample);
    for (py::handle pair : items) {
        auto [name, info] = unpack2(pair);
        each(name, info);
    }
}

bool is_node_class(Globals g, py::handle member) {
    if (!PyType_Check(member.ptr())) return false;
    int r = PyObject_IsSubclass(member.ptr(), g[n_config_node].ptr());
    require(r);
    return r != 0;
}

// What a union member is offered as: a node's title (its class name when it has none), another
// class's name, "None" for the type of None, and the typing repr of anything else without "typing.".
py::object member_label(Globals g, py::handle member) {
    if (is_node_class(g, member)) {
        py::object title = g.method(member, n_get_title);
        return truthy(title) ? title : g.attr(member, n_module_name);
    }
    if (member.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(Py_None)))
        return py::reinterpret_borrow<py::object>(g.str(n_none_label));
    if (PyType_Check(member.ptr())) return g.attr(member, n_module_name);
    return g.method(call(g[n_repr], member), n_replace, g.str(n_typing_prefix), g.str(n_empty));
}

// The template value for a chosen member that is no node: what a field declared with it alone holds.
py::object member_template(Globals g, py::handle member, py::handle current) {
    if (member.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(Py_None))) return py::none();
    if (PyType_Check(member.ptr())) {
        auto type = reinterpret_cast<PyTypeObject *>(member.ptr());
        py::object sample;
        if (PyType_IsSubtype(type, &PyBool_Type)) sample = py::bool_(false);
        else if (PyType_IsSubtype(type, &PyLong_Type)) sample = py::int_(0);
        else if (PyType_IsSubtype(type, &PyFloat_Type)) sample = py::float_(0.0);
        else if (PyType_IsSubtype(type, &PyUnicode_Type)) sample = py::str("");
        if (sample) return call(g[n_blank], sample);
    }
    if (is_instance(current, g[n_config_node])) return py::none();
    return py::reinterpret_borrow<py::object>(current);
}

}  // namespace

py::object mock(Globals g, Args a) {
    py::handle cls = a[0];
    for (int attempt = 0; attempt < kMaxRetryTimes; ++attempt) {
        try {
            // type("_Factory", (ModelFactory,), {"__model__": cls})
            py::object type = g[n_type];
            py::object bases = require(PyTuple_Pack(1, g[n_model_factory].ptr()));
            py::object ns = require(PyDict_New());
            require(PyDict_SetItem(ns.ptr(), g.str(n_model_key).ptr(), cls.ptr()));
            py::object factory = call(type, g.str(n_factory_name), bases, ns);
            // The three-argument call names the module from the globals of the running frame, which
            // here is the caller's (or abc's, whose metaclass makes the class): the class belongs here.
            g.set_attr(factory, n_module_attr, g[n_module_name]);
            return g.method(call(factory), n_build);
        } catch (py::error_already_set &e) {
            py::object validation_error;
            {
                Handling handling(e);  // as an `except` clause evaluates its name
                validation_error = g[n_validation_error];
            }
            if (!e.matches(validation_error)) throw;
        }
    }
    // Raised after the last handler has ended: no validation error as its context.
    raise(g[n_runtime_error], g.str(n_never));
}

py::object mock_with_default(Globals g, Args a) {
    py::object result = g.method(a[0], n_mock);
    for_each_field(g, result, [&](py::handle name, py::handle info) {
        py::object value = g.method(info, n_get_default);
        if (real_default(g, value)) {
            require(PyObject_SetAttr(result.ptr(), name.ptr(), value.ptr()));
            return;
        }
        value = call(g[n_getattr], result, name);
        if (is_instance(value, g[n_config_node]))
            require(PyObject_SetAttr(result.ptr(), name.ptr(), g.method(value, n_mock_with_default).ptr()));
    });
    return result;
}

py::object mock_with_blank(Globals g, Args a) {
    py::object result = g.method(a[0], n_mock_with_default);
    for_each_field(g, result, [&](py::handle name, py::handle info) {
        if (real_default(g, g.method(info, n_get_default))) return;
        py::object value = call(g[n_getattr], result, name);
        py::object blank = is_instance(value, g[n_config_node]) ? g.method(value, n_mock_with_blank)
                                                                : call(g[n_blank], value);
        require(PyObject_SetAttr(result.ptr(), name.ptr(), blank.ptr()));
    });
    return result;
}

py::object mock_cli(Globals g, Args a) {
    py::object result = g.method(a[0], n_mock_with_blank);
    for_each_field(g, result, [&](py::handle name, py::handle info) {
        py::object value = call(g[n_getattr], result, name);
        py::object annotation = g.attr(info, n_annotation);
        py::object origin = call(g[n_getattr], annotation, g.str(n_origin), Py_None);
        if (truthy(equals(origin, g[n_union]))) {
            py::object members = call(g[n_getattr], annotation, g.str(n_args));
            py::list labels;
            for (py::handle member : members) labels.append(member_label(g, member));
            py::object user_select = g[n_user_select];  // read before the arguments, as a call does
            py::object select =
                call_kw(user_select, {labels, g.attr(result, n_title), g.attr(result, n_doc)}, g.keywords(kw_title_desc));
            py::object chosen = require(PyObject_GetItem(members.ptr(), g.method(select, n_single_select).ptr()));
            py::object filled = is_node_class(g, chosen) ? g.method(chosen, n_mock_cli) : member_template(g, chosen, value);
            require(PyObject_SetAttr(result.ptr(), name.ptr(), filled.ptr()));
        } else if (is_instance(value, g[n_config_node])) {
            require(PyObject_SetAttr(result.ptr(), name.ptr(), g.method(value, n_mock_cli).ptr()));
        }
    });
    return result;
}

}  // namespace node
}  // namespace lorvane

// Module lorvane.node: the node base class and its metaclass.
#include "modules.hpp"

namespace lorvane {
namespace {

// pydantic resolves string annotations in the locals of the frame two levels above its own
// `__new__`, which under a class statement is now the frame of this `__new__`: a node class defined
// in a function would miss that function's locals and see our parameters instead. So pydantic's own
// rule is applied one frame further out, and the result handed over the way its generic and
// `create_model` paths hand theirs (in the namespace, reset off). Calls that set the reset
// themselves are left alone.
py::dict with_parent_namespace(py::tuple args, py::dict kwargs) {
    if (kwargs.contains("__pydantic_reset_parent_namespace__") || args.size() != 3) return kwargs;
    py::handle bases = args[1], namespace_ = args[2];
    if (!truthy(bases) || !PyDict_Check(namespace_.ptr())) return kwargs;
    // Both helpers are pydantic internals: a release without them gets the plain call.
    py::object frame_namespace, lenient_dict;
    try {
        frame_namespace = py::module_::import("pydantic._internal._typing_extra").attr("parent_frame_namespace");
        lenient_dict = py::module_::import("pydantic._internal._model_construction").attr("build_lenient_weakvaluedict");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return kwargs;
    }
    // Called from here, depth 2 is the caller of our `__new__`: native code has no frame.
    py::object lenient = lenient_dict(frame_namespace());
    namespace_["__pydantic_parent_namespace__"] = lenient;
    py::dict passed;
    for (auto item : kwargs) passed[item.first] = item.second;
    passed["__pydantic_reset_parent_namespace__"] = false;
    return passed;
}

// ConfigNodeMeta.__new__(cls, *args, **kwargs); a[0] is the class from the `__class__` cell.
py::object meta_new(Globals g, Args a) {
    py::handle cls = a[1];
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[2]);
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object next_new = g["super"](a[0], cls).attr("__new__");
    py::object created = next_new(cls, *args, **with_parent_namespace(args, kwargs));
    py::object doc = g["getattr"](created, "__doc__", py::none());
    if (truthy(doc)) created.attr("__doc__") = g["remove_intent_of_text"](doc);
    return created;
}

py::object get_title(Globals, Args a) {
    py::object title = a[0].attr("model_config").attr("get")("title", "");
    return truthy(title) ? title : py::str("");
}

py::object get_doc(Globals, Args a) {
    py::object doc = a[0].attr("__doc__");
    return truthy(doc) ? doc : py::str("");
}

py::object get_comment(Globals, Args a) {
    py::handle cls = a[0];
    // Added as it is read: a title that is no string fails before the description is asked for.
    py::object joined = require(PyNumber_Add(cls.attr("get_title")().ptr(), py::str("\n").ptr()));
    joined = require(PyNumber_Add(joined.ptr(), cls.attr("get_doc")().ptr()));
    return joined.attr("strip")();
}

py::object doc(Globals, Args a) { return a[0].attr("get_doc")(); }

py::object title(Globals, Args a) { return a[0].attr("get_title")(); }

py::object verify_constraints(Globals, Args) { return py::none(); }

py::object node_validator(Globals, Args a) {
    a[0].attr("verify_constraints")();
    return py::reinterpret_borrow<py::object>(a[0]);
}

// A name read in a class body: the namespace being filled, then the module, then the builtins.
py::object body_name(py::handle ns, Globals g, const char *name) {
    PyObject *found = PyObject_GetItem(ns.ptr(), py::str(name).ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return g[name];
}

}  // namespace

void node_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    import_module(g, "json");
    import_module(g, "re");
    from_import(g, "pathlib", {"Path"});
    from_import(g, "typing", {"Any", "Union", "List"});
    import_module(g, "fastapi");
    import_module(g, "yaml");
    from_import(g, "pydantic", {"BaseModel", "ValidationError", "model_validator"});
    from_import(g, "polyfactory.factories.pydantic_factory", {"ModelFactory"});
    from_import(g, "pydantic_core", {"PydanticUndefinedType"});
    from_import(g, "lorvane.cli", {"UserSelect"});
    from_import(g, "lorvane.utils",
                {"_convert_text_to_comment", "ValidationResult", "remove_intent_of_text", "get_blank_repr_for_field"});

    py::object meta_cell = new_cell();
    py::tuple meta_bases = py::make_tuple(g["type"](g["BaseModel"]), g["type"]);
    g.bind("ConfigNodeMeta", make_class(g, "ConfigNodeMeta", meta_bases, py::dict(), [&](py::object ns) {
        ns["__doc__"] = "remove the intent of __doc__ for all ConfigNode";
        ns["__new__"] = Function(g, "__new__", meta_new)
                            .qualname("ConfigNodeMeta.__new__")
                            .class_cell(meta_cell)
                            .pos("cls").var_pos("args").var_kw("kwargs")
                            .make();
        ns["__classcell__"] = meta_cell;
    }));

    py::dict keywords("metaclass"_a = g["ConfigNodeMeta"]);
    g.bind("ConfigNode", make_class(g, "ConfigNode", py::make_tuple(g["BaseModel"]), keywords, [&](py::object ns) {
        auto name = [&](const char *n) { return body_name(ns, g, n); };
        ns["__doc__"] = "";
        ns["get_title"] = name("classmethod")(Function(g, "get_title", get_title)
                                                  .qualname("ConfigNode.get_title")
                                                  .pos("cls")
                                                  .returns(name("str"))
                                                  .doc("Get the title of the class from the model_config attribute.")
                                                  .make());
        ns["get_doc"] = name("classmethod")(
            Function(g, "get_doc", get_doc).qualname("ConfigNode.get_doc").pos("cls").returns(name("str")).make());
        ns["get_comment"] = name("classmethod")(Function(g, "get_comment", get_comment)
                                                    .qualname("ConfigNode.get_comment")
                                                    .pos("cls")
                                                    .returns(name("str"))
                                                    .make());
        ns["doc"] = name("property")(
            Function(g, "doc", doc).qualname("ConfigNode.doc").pos("self").doc("alias of get_doc()").make());
        ns["title"] = name("property")(
            Function(g, "title", title).qualname("ConfigNode.title").pos("self").doc("alias of get_title()").make());
        ns["verify_constraints"] = Function(g, "verify_constraints", verify_constraints)
                                       .qualname("ConfigNode.verify_constraints")
                                       .pos("self")
                                       .returns(py::none())
                                       .doc(R"(
        验证约束条件。如需定义，请覆写该方法；
        本方法会在实例化时自动调用；若验证不通过，请抛出异常；
        如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。
        )")
                                       .make();
        ns["_node_validator"] = name("model_validator")("mode"_a = "after")(
            Function(g, "_node_validator", node_validator).qualname("ConfigNode._node_validator").pos("self").make());
    }));
}

}  // namespace lorvane

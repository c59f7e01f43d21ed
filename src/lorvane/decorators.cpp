// Module lorvane.decorators: class-decorator factories for pydantic model classes.
#include "modules.hpp"

namespace lorvane {
namespace {

const Name n_type{"Type"}, n_base_model{"BaseModel"}, n_literal{"Literal"}, n_union{"Union"},
    n_config_dict{"ConfigDict"}, n_field{"Field"}, n_create_model{"create_model"},
    n_set_discriminator{"set_discriminator"}, n_model_config{"model_config"}, n_doc_attr{"__doc__"},
    n_name_attr{"__name__"}, n_qualname_attr{"__qualname__"}, n_module_attr{"__module__"}, n_builtins{"builtins"},
    n_title{"title"}, n_cls{"cls"}, n_base_kw{"__base__"}, n_read_only{"readOnly"},
    n_with_discriminator{"WithDiscriminator"}, n_union_model{"UnionModel"};
const Keywords kw_discriminator_field{"default", "title", "json_schema_extra"},
    kw_multi_type_field{"default", "title", "description", "discriminator", "readOnly"};

// `getattr(obj, name, None)` for AttributeError only; null when absent.
py::object optional_attr(Globals g, py::handle obj, const Name &name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), g.str(name).ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// How the interpreter names a callable in its call errors: `module.qualname()`, the module left
// out for builtins, `str(f)` for an object without a qualified name.
py::object function_str(Globals g, py::handle f) {
    py::object qualname = optional_attr(g, f, n_qualname_attr);
    if (!qualname) return require(PyObject_Str(f.ptr()));
    py::object module = optional_attr(g, f, n_module_attr);
    if (module && !module.is_none()) {
        int other = PyObject_RichCompareBool(module.ptr(), g.str(n_builtins).ptr(), Py_NE);
        require(other);
        if (other) return require(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
    return require(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// `f(**mapping, name=value)` with the interpreter's refusal, in f's name, of a `mapping` that is no
// mapping; a `name` the mapping already holds takes the new value in its place instead of being
// refused as given twice (a class that has a title is re-titled).
py::object call_with_entries(Globals g, py::handle f, py::handle mapping, py::handle name, py::handle value) {
    py::object keywords = require(PyDict_New());
    if (PyDict_Merge(keywords.ptr(), mapping.ptr(), 1) < 0) {
        // Merging reads `keys` of anything that is not a dict: its AttributeError means "no mapping".
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object shown = function_str(g, f);
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", shown.ptr(),
                     Py_TYPE(mapping.ptr())->tp_name);
        throw py::error_already_set();
    }
    require(PyDict_SetItem(keywords.ptr(), name.ptr(), value.ptr()));
    py::object no_positional = require(PyTuple_New(0));
    return require(PyObject_Call(f.ptr(), no_positional.ptr(), keywords.ptr()));
}

// doc = cls.__doc__
// model = create_model(model_name, __base__=cls, **{field_name: (field_type, field_info)})
// model.__doc__ = doc
// return model
// create_model gives the new class no docstring, and a description is not inherited: without the
// copy the decorated class's description would vanish from its dumps, templates and schemas.
py::object derive_model(Globals g, py::handle model_name, py::handle cls, py::handle field_name, py::handle field_type,
                        py::handle field_info) {
    py::object doc = g.attr(cls, n_doc_attr);
    py::object create_model = g[n_create_model];
    py::object keywords = require(PyDict_New());
    require(PyDict_SetItem(keywords.ptr(), g.str(n_base_kw).ptr(), cls.ptr()));
    py::object definition = require(PyTuple_Pack(2, field_type.ptr(), field_info.ptr()));
    int taken = PyDict_Contains(keywords.ptr(), field_name.ptr());
    require(taken);
    if (taken) {
        // The interpreter's refusal of a keyword given twice, before the call.
        py::object shown = function_str(g, create_model);
        py::object key = require(PyObject_Str(field_name.ptr()));
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", shown.ptr(), key.ptr());
        throw py::error_already_set();
    }
    require(PyDict_SetItem(keywords.ptr(), field_name.ptr(), definition.ptr()));
    py::object positional = require(PyTuple_Pack(1, model_name.ptr()));
    py::object model = require(PyObject_Call(create_model.ptr(), positional.ptr(), keywords.ptr()));
    g.set_attr(model, n_doc_attr, doc);
    return model;
}

// The annotations of a new decorator, `{"cls": Type[BaseModel]}` from the bindings of this moment.
py::object decorator_annotations(Globals g) {
    py::object type = g[n_type];
    py::object base_model = g[n_base_model];
    py::object model_class = require(PyObject_GetItem(type.ptr(), base_model.ptr()));
    py::object annotations = require(PyDict_New());
    require(PyDict_SetItem(annotations.ptr(), g.str(n_cls).ptr(), model_class.ptr()));
    return annotations;
}

// def decorator(cls: Type[BaseModel]):
//     cls.model_config = ConfigDict(**cls.model_config, title=title)  # a title held is replaced
//     return cls
py::object title_decorator(Globals g, Args a) {
    py::handle title = a[0], cls = a[1];
    py::object config_dict = g[n_config_dict];
    py::object config = g.attr(cls, n_model_config);
    py::object retitled = call_with_entries(g, config_dict, config, g.str(n_title), title);
    g.set_attr(cls, n_model_config, retitled);
    return py::reinterpret_borrow<py::object>(cls);
}

// def decorator(cls: Type[BaseModel]):
//     cls.__doc__ = doc
//     return cls
py::object doc_decorator(Globals g, Args a) {
    py::handle doc = a[0], cls = a[1];
    g.set_attr(cls, n_doc_attr, doc);
    return py::reinterpret_borrow<py::object>(cls);
}

// def decorator(cls: Type[BaseModel]):
//     name = cls.__name__
//     model_name = name + "WithDiscriminator"
//     field_type = Literal[name]
//     field_info = Field(default=name, title=discriminator, json_schema_extra={"readOnly": True})
//     doc = cls.__doc__
//     model = create_model(model_name, __base__=cls, **{discriminator: (field_type, field_info)})
//     model.__doc__ = doc
//     return model
py::object discriminator_decorator(Globals g, Args a) {
    py::handle discriminator = a[0], cls = a[1];
    py::object name = g.attr(cls, n_name_attr);
    py::object model_name = require(PyNumber_Add(name.ptr(), g.str(n_with_discriminator).ptr()));
    py::object field_type = require(PyObject_GetItem(g[n_literal].ptr(), name.ptr()));
    py::object read_only = require(PyDict_New());
    require(PyDict_SetItem(read_only.ptr(), g.str(n_read_only).ptr(), Py_True));
    py::object field_info =
        call_kw(g[n_field], {name, discriminator, read_only}, g.keywords(kw_discriminator_field));
    return derive_model(g, model_name, cls, discriminator, field_type, field_info);
}

// def decorator(cls: Type[BaseModel]):
//     members = types
//     if discriminator:
//         members = [set_discriminator(discriminator)(member) for member in types]
//     field_type = Union[tuple(members)]
//     field_info = Field(default=..., title=field_title, description=field_doc,
//                        discriminator=discriminator, readOnly=False)
//     doc = cls.__doc__
//     model = create_model("UnionModel", __base__=cls, **{field_name: (field_type, field_info)})
//     model.__doc__ = doc
//     return model
py::object multi_type_decorator(Globals g, Args a) {
    py::handle field_name = a[0], types = a[1], discriminator = a[2], field_title = a[3], field_doc = a[4],
               cls = a[5];
    py::object members = py::reinterpret_borrow<py::object>(types);
    if (truthy(discriminator)) {
        py::object wrapped = require(PyList_New(0));
        py::object iterator = require(PyObject_GetIter(types.ptr()));
        while (PyObject *item = PyIter_Next(iterator.ptr())) {
            py::object member = py::reinterpret_steal<py::object>(item);
            py::object decorator = call(g[n_set_discriminator], discriminator);
            require(PyList_Append(wrapped.ptr(), call(decorator, member).ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        members = wrapped;
    }
    py::object union_ = g[n_union];
    py::object member_tuple = require(PySequence_Tuple(members.ptr()));
    py::object field_type = require(PyObject_GetItem(union_.ptr(), member_tuple.ptr()));
    py::object field_info = call_kw(g[n_field], {Py_Ellipsis, field_title, field_doc, discriminator, Py_False},
                                    g.keywords(kw_multi_type_field));
    return derive_model(g, g.str(n_union_model), cls, field_name, field_type, field_info);
}

// The factories: a[0] is the decorator's template (see `redefine`), then the parameters, which the
// new decorator holds in its cells.
py::object set_title(Globals g, Args a) { return redefine(a[0], {a[1]}, decorator_annotations(g)); }

py::object set_doc(Globals g, Args a) { return redefine(a[0], {a[1]}, decorator_annotations(g)); }

py::object set_discriminator(Globals g, Args a) { return redefine(a[0], {a[1]}, decorator_annotations(g)); }

py::object add_multi_type_field(Globals g, Args a) {
    return redefine(a[0], {a[1], a[2], a[3], a[4], a[5]}, decorator_annotations(g));
}

enum class Derives { nothing, a_class };

// `def decorator(cls: Type[BaseModel])` nested in the factory `outer`, holding `captures`. One that
// derives a class keeps its frame: `create_model` names the new class's module after its caller's,
// and `Field` attributes its warnings to its caller.
py::object decorator_of(Globals g, const char *outer, NativeBody body, std::initializer_list<const char *> captures,
                        Derives derives = Derives::nothing) {
    Function decorator(g, "decorator", body);
    decorator.qualname(std::string(outer) + ".<locals>.decorator");
    for (const char *name : captures) decorator.capture(name, py::none());
    if (derives == Derives::a_class) decorator.keeps_frame();
    return decorator.pos("cls").make();
}

}  // namespace

void decorators_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    from_import(g, "typing", {"Iterable", "Type", "Literal", "Union", "Optional"});
    from_import(g, "pydantic", {"ConfigDict", "BaseModel", "Field", "create_model"});

    g.bind("set_title", Function(g, "set_title", set_title)
                            .capture("decorator", decorator_of(g, "set_title", title_decorator, {"title"}))
                            .pos("title").ann(g["str"])
                            .doc(R"(
    Set title for a model

    :param title: The title
    )")
                            .make());

    g.bind("set_doc", Function(g, "set_doc", set_doc)
                          .capture("decorator", decorator_of(g, "set_doc", doc_decorator, {"doc"}))
                          .pos("doc").ann(g["str"])
                          .doc(R"(
    Set docstring for a model

    :param doc: The docstring
    )")
                          .make());

    g.bind("set_discriminator", Function(g, "set_discriminator", set_discriminator)
                                    .capture("decorator", decorator_of(g, "set_discriminator", discriminator_decorator,
                                                                       {"discriminator"}, Derives::a_class))
                                    .pos("discriminator").ann(g["str"])
                                    .doc(R"(
    Set discriminator for a model

    :param discriminator: The discriminator field name
    )")
                                    .make());

    // Annotations as a `def` evaluates them, left to right.
    auto subscript = [&](const char *generic, py::handle argument) {
        py::object origin = g[generic];
        return require(PyObject_GetItem(origin.ptr(), argument.ptr()));
    };
    py::object iterable = g["Iterable"];
    py::object model_classes = require(PyObject_GetItem(iterable.ptr(), subscript("Type", g["BaseModel"]).ptr()));
    g.bind("add_multi_type_field", Function(g, "add_multi_type_field", add_multi_type_field)
                                       .capture("decorator", decorator_of(g, "add_multi_type_field", multi_type_decorator,
                                                                          {"field_name", "types", "discriminator",
                                                                           "field_title", "field_doc"},
                                                                          Derives::a_class))
                                       .pos("field_name").ann(g["str"])
                                       .pos("types").ann(model_classes)
                                       .pos("discriminator").ann(subscript("Optional", g["str"])).def(py::none())
                                       .pos("field_title").def(py::str(""))
                                       .pos("field_doc").def(py::str(""))
                                       .doc(R"(
    Add a field with multiple types to a model

    :param field_name: The field name
    :param types: The types to be added
    :param discriminator: The discriminator field name
    :param field_title: The field title
    :param field_doc: The field doc
    )")
                                       .make());
}

}  // namespace lorvane

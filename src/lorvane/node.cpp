// Module lorvane.node: the node base class and its metaclass. The class body below is the member
// table of ConfigNode, in order; members with longer bodies keep them in node_*.cpp beside this file
// (declared in node_members.hpp).
#include "modules.hpp"
#include "node_members.hpp"
#include "utils.hpp"

namespace lorvane {
namespace {

// Builds the metaclass ConfigNodeMeta and then the pydantic base class ConfigNode while the module
// is imported, with C++ functions as their method bodies. node_statements first binds the imports,
// because annotations and decorators are evaluated as the class bodies are filled, and only then
// makes the metaclass and the class that names it. Creating a node class, ConfigNode included,
// runs meta_new, which prepares the namespace pydantic resolves annotations in, lets pydantic
// build the class and then rewrites its docstring. That docstring and the configured title feed
// the text accessors, which call one another through Python attribute lookup so that overrides in
// subclasses take effect. Validation follows the same road: a validator registered once on the
// base calls the overridable constraint hook.
const Name n_super{"super"}, n_new{"__new__"}, n_getattr{"getattr"}, n_doc_attr{"__doc__"},
    n_remove_intent{"remove_intent_of_text"}, n_model_config{"model_config"}, n_get{"get"}, n_title{"title"},
    n_empty{""}, n_newline{"\n"}, n_strip{"strip"}, n_get_title{"get_title"}, n_get_doc{"get_doc"},
    n_verify{"verify_constraints"}, n_reset{"__pydantic_reset_parent_namespace__"},
    n_parent_namespace{"__pydantic_parent_namespace__"}, n_typing_extra{"pydantic._internal._typing_extra"},
    n_model_construction{"pydantic._internal._model_construction"}, n_frame_namespace{"parent_frame_namespace"},
    n_lenient{"build_lenient_weakvaluedict"}, n_parent_depth{"parent_depth"};
// One keyword name, so the last argument of the call_kw that uses this tuple is taken as the value
// of parent_depth.
const Keywords kw_parent_depth{"parent_depth"};

// A module's attribute, the module imported when it is not loaded yet.
py::object module_attr(Globals g, const Name &module, const Name &name) { return g.attr(loaded_module(g, module), name); }

// pydantic resolves string annotations in the locals of the frame two levels above its own
// `__new__`, which under a class statement is now the frame of this `__new__`: a node class defined
// in a function would miss that function's locals and see our parameters instead. So pydantic's own
// rule is applied one frame further out, and the result handed over the way its generic and
// `create_model` paths hand theirs (in the namespace, reset off). Calls that set the reset
// themselves are left alone.
py::object with_parent_namespace(Globals g, py::handle args, py::handle kwargs) {
    // The early exits below return this, the caller's own kwargs object unchanged; only the full
    // path replaces it with a copy.
    py::object passed = py::reinterpret_borrow<py::object>(kwargs);
    // The length test has to come before the reads below, since PyTuple_GET_ITEM checks no bounds.
    // Three arguments are the class-statement form: name, bases, namespace.
    if (PyDict_Contains(kwargs.ptr(), g.str(n_reset).ptr()) != 0 || PyTuple_GET_SIZE(args.ptr()) != 3) return passed;
    py::handle bases = PyTuple_GET_ITEM(args.ptr(), 1), namespace_ = PyTuple_GET_ITEM(args.ptr(), 2);
    // A class without bases is not built as a model by pydantic's metaclass, so it needs no parent
    // namespace. The entry is stored with PyDict_SetItem, which accepts only a dict or a subclass
    // of it; any other mapping is passed on untouched.
    if (!truthy(bases) || !PyDict_Check(namespace_.ptr())) return passed;
    // Both helpers are pydantic internals: a release without them gets the plain call.
    py::object frame_namespace, lenient_dict;
    // Only the two lookups are guarded. An error raised later, when the helpers are called, is a
    // real failure and reaches the class statement.
    try {
        frame_namespace = module_attr(g, n_typing_extra, n_frame_namespace);
        lenient_dict = module_attr(g, n_model_construction, n_lenient);
    } catch (py::error_already_set &e) {
        // A missing module or a missing attribute means the helper does not exist in this
        // pydantic, and the class is then created with the arguments as they came. Any other
        // exception raised while importing is thrown on.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return passed;
    }
    // Counted from the helper's own frame: the next one is this function's (it keeps its frame),
    // then the class statement's.
    py::object depth = py::int_(2);
    // C++ functions add no Python frames, so the depth counts only the helper (0), the stub of
    // `__new__` (1) and the class statement (2). Without keeps_frame() on `__new__` the stub's
    // frame could be absent and 2 would land one frame too far out. The second helper wraps the
    // values weakly where it can, so the class does not keep the locals of its defining function
    // alive.
    py::object lenient = call(lenient_dict, call_kw(frame_namespace, {depth}, g.keywords(kw_parent_depth)));
    // Written into the caller's namespace itself, not into a copy: the class takes its attributes
    // from this dict, so the entry becomes a class attribute. It has to be there before pydantic's
    // `__new__` runs.
    require(PyDict_SetItem(namespace_.ptr(), g.str(n_parent_namespace).ptr(), lenient.ptr()));
    // The reset flag goes into a copy, which leaves the dict received from the stub as it was;
    // class keywords already in it are carried along.
    passed = require(PyDict_Copy(kwargs.ptr()));
    // With the reset left on, pydantic would replace the namespace just stored by one it reads
    // from its own idea of the parent frame, and the work above would be lost.
    require(PyDict_SetItem(passed.ptr(), g.str(n_reset).ptr(), Py_False));
    return passed;
}

// ConfigNodeMeta.__new__(cls, *args, **kwargs); a[0] is the class from the `__class__` cell.
py::object meta_new(Globals g, Args a) {
    // The captured class cell takes index 0, so the declared parameters start at 1: cls, then the
    // tuple of `*args`, then the dict of `**kwargs`. All three are borrowed for the length of the
    // call.
    py::handle cls = a[1], args = a[2], kwargs = a[3];
    // The two-argument form of `super(ConfigNodeMeta, cls).__new__`. The search starts after the
    // class in the cell, not after `cls`, so a metaclass derived from ConfigNodeMeta does not come
    // back to this same function and recurse.
    py::object next_new = g.attr(call(g[n_super], a[0], cls), n_new);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // `__new__` is a static method, so super does not bind `cls` and it has to be passed
    // explicitly. Arguments ("Server", bases, ns) give n = 3 and a tuple of four: (cls, "Server",
    // bases, ns).
    py::object positional = require(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(positional.ptr(), 0, py::handle(cls).inc_ref().ptr());
    // PyTuple_SET_ITEM steals the reference it is given while the items of `args` are borrowed,
    // hence the inc_ref for each; without it the objects would be released once too often when the
    // tuple dies.
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(positional.ptr(), i + 1, py::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
    // Has to come before the call below, because it may add an entry to the namespace dict that
    // `positional` also refers to.
    py::object keywords = with_parent_namespace(g, args, kwargs);
    // Takes a tuple and a dict, since the class keywords differ from one class statement to
    // another and no fixed Keywords tuple could name them.
    py::object created = require(PyObject_Call(next_new.ptr(), positional.ptr(), keywords.ptr()));
    // `getattr(created, "__doc__", None)`, read from the finished class and not from the
    // namespace, so whatever pydantic or `type` made of the docstring is what gets cleaned.
    py::object doc = call(g[n_getattr], created, g.str(n_doc_attr), Py_None);
    if (truthy(doc)) {
        // FastAPI publishes a model's description only up to a form feed, which is how its users
        // keep the rest of a docstring out of the OpenAPI document; cleaned as a line boundary, the
        // form feed would be gone and the rest published.
        py::object cleaned = holds_form_feed(doc) ? dedent_keeping_form_feeds(doc) : call(g[n_remove_intent], doc);
        // Assigned on the class after creation, so code that runs inside pydantic's `__new__`,
        // such as a subclass hook, still sees the docstring as written in the source.
        g.set_attr(created, n_doc_attr, cleaned);
    }
    // A class whose docstring is None or otherwise false arrives here with `__doc__` untouched, as
    // there is nothing to clean.
    return created;
}

// Reads `cls.model_config.get("title", ...)` and then tests the result as well: the default of
// `get` covers a missing key only, while a title stored as None is caught by the truth test and
// gives n_empty. A true value that is not a string is returned as it is, and get_comment then
// fails on adding to it.
py::object get_title(Globals g, Args a) {
    py::object title = g.method(g.attr(a[0], n_model_config), n_get, g.str(n_title), g.str(n_empty));
    return truthy(title) ? title : py::reinterpret_borrow<py::object>(g.str(n_empty));
}

// `type` does not inherit `__doc__`: a subclass that has no docstring reads None rather than its
// parent's text, and gets n_empty here. Where there is one, it is the text meta_new has already
// cleaned.
py::object get_doc(Globals g, Args a) {
    py::object doc = g.attr(a[0], n_doc_attr);
    return truthy(doc) ? doc : py::reinterpret_borrow<py::object>(g.str(n_empty));
}

// Joins title and docstring with a newline and strips the ends: title "Server" with doc "Listens
// on a port." gives two lines, and if one side is blank the strip removes the newline left over at
// that end. Both parts come from method calls on `cls`, so a subclass that overrides get_title or
// get_doc changes its comment too.
py::object get_comment(Globals g, Args a) {
    py::handle cls = a[0];
    // Added as it is read: a title that is no string fails before the description is asked for.
    py::object joined = require(PyNumber_Add(g.method(cls, n_get_title).ptr(), g.str(n_newline).ptr()));
    // A statement of its own, so that get_doc is called after the first addition has succeeded; in
    // a single C++ expression the order of the two method calls would not be fixed.
    joined = require(PyNumber_Add(joined.ptr(), g.method(cls, n_get_doc).ptr()));
    return g.method(joined, n_strip);
}

// Goes through the class method found on the instance and not straight to the C++ get_doc, which
// keeps overrides in force and passes the class, not the instance, as the first argument.
py::object doc(Globals g, Args a) { return g.method(a[0], n_get_doc); }

// As with `doc`, the lookup by name binds the class and honours an override of get_title.
py::object title(Globals g, Args a) { return g.method(a[0], n_get_title); }

// The default accepts any instance. Subclasses override it by name, and node_validator reaches
// their version through the attribute lookup.
py::object verify_constraints(Globals, Args) { return py::none(); }

// Discards what the hook returns, so returning False rejects nothing: a constraint fails only by
// raising. Pydantic turns a ValueError or AssertionError raised here into a ValidationError. The
// instance itself must be returned, since an "after" validator's result stands for the validated
// model; `a[0]` is borrowed, so a new reference is taken for it.
py::object node_validator(Globals g, Args a) {
    g.method(a[0], n_verify);
    return py::reinterpret_borrow<py::object>(a[0]);
}

// A name read in a class body: the namespace being filled, then the module, then the builtins.
py::object body_name(py::handle ns, Globals g, const char *name) {
    // PyObject_GetItem rather than a dict call, because a metaclass's `__prepare__` may supply a
    // mapping that is no plain dict.
    PyObject *found = PyObject_GetItem(ns.ptr(), py::str(name).ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    // Only KeyError means that the name is absent from the body; another error from the mapping is
    // thrown on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    // The KeyError has to be cleared before the next lookup, as Python code and C API calls must
    // not start with an exception pending.
    PyErr_Clear();
    return g[name];
}

}  // namespace

// Runs once as the module body and needs the module's `__name__` to be set already, since
// make_class copies it into both classes as `__module__`. Any error thrown part way leaves the
// names bound so far in the module.
void node_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    import_module(g, "json");
    import_module(g, "re");
    from_import(g, "pathlib", {"Path"});
    from_import(g, "typing", {"Any", "Union", "List"});
    import_module(g, "fastapi");
    import_module(g, "yaml");
    // BaseModel and model_validator are read back from the module below, the first as a base class
    // and the second as a decorator, so this import has to precede both classes.
    from_import(g, "pydantic", {"BaseModel", "ValidationError", "model_validator"});
    from_import(g, "polyfactory.factories.pydantic_factory", {"ModelFactory"});
    from_import(g, "pydantic_core", {"PydanticUndefinedType"});
    from_import(g, "lorvane.cli", {"UserSelect"});
    // These names are needed at different times: ValidationResult while the class body is filled,
    // where it serves as an annotation, and remove_intent_of_text when meta_new meets a docstring,
    // where it is read from the module anew, so rebinding it there has an effect.
    from_import(g, "lorvane.utils",
                {"_convert_text_to_comment", "ValidationResult", "remove_intent_of_text", "get_blank_repr_for_field"});

    // One cell shared by the closure of `__new__` and the class namespace. It is empty until the
    // metaclass exists, so `__new__` cannot find its class before then.
    py::object meta_cell = new_cell();
    // The metaclass is taken from BaseModel itself instead of from a pydantic internal module.
    // `type` has to come last: listed before a class derived from it, it would make the method
    // resolution order inconsistent and class creation would raise TypeError.
    py::tuple meta_bases = py::make_tuple(g["type"](g["BaseModel"]), g["type"]);
    // The lambda may capture by reference because make_class runs it before returning. No
    // metaclass keyword is passed, so the metaclass follows from the bases.
    g.bind("ConfigNodeMeta", make_class(g, "ConfigNodeMeta", meta_bases, py::dict(), [&](py::object ns) {
        ns["__doc__"] = "remove the intent of __doc__ for all ConfigNode";
        // Needs no staticmethod wrapper, as `type` converts a plain function named `__new__` by
        // itself. The order of the declarations fixes the indexes meta_new reads: cell 0, cls 1,
        // args 2, kwargs 3.
        ns["__new__"] = Function(g, "__new__", meta_new)
                            .qualname("ConfigNodeMeta.__new__")
                            .class_cell(meta_cell)
                            .pos("cls").var_pos("args").var_kw("kwargs")
                            .keeps_frame()  // pydantic reads the defining frame and warns by stack level
                            .make();
        // Has to be the same cell object given to `class_cell`: `type.__new__` takes this entry
        // out of the namespace and stores the new class in the cell, which is how meta_new gets
        // a[0].
        ns["__classcell__"] = meta_cell;
    }));

    // Read back from the module, so the metaclass must be bound by now. The keyword steers
    // prepare_class as `metaclass=` does in a class statement.
    py::dict keywords("metaclass"_a = g["ConfigNodeMeta"]);
    // The metaclass call at the end of make_class enters meta_new for ConfigNode as well. Its
    // bases are not empty, so the parent namespace is handed over here too, taken from the frame
    // of the module body.
    g.bind("ConfigNode", make_class(g, "ConfigNode", py::make_tuple(g["BaseModel"]), keywords, [&](py::object ns) {
        // Looks in the namespace at each use, so a member added earlier in this body would hide a
        // module name or builtin of the same name from the lines after it, as in a Python class
        // body.
        auto name = [&](const char *n) { return body_name(ns, g, n); };
        ns["__doc__"] = "";
        // Functions without captures see their parameters from index 0, so `cls` is a[0] in the
        // body. Reordering, adding or removing a declaration in these chains shifts the indexes
        // the C++ body reads.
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
        // The property getter receives the instance, and its body then calls the class method
        // defined above.
        ns["doc"] = name("property")(
            Function(g, "doc", doc).qualname("ConfigNode.doc").pos("self").doc("alias of get_doc()").make());
        ns["title"] = name("property")(
            Function(g, "title", title).qualname("ConfigNode.title").pos("self").doc("alias of get_title()").make());
        // The body sees cls, yaml_path, encoding, strict and context at indexes 0 to 4. `ann` and
        // `def` act on the parameter declared last, so each must follow its own `pos` or
        // `kw_only`. The class is named by a string in the annotations because it does not exist
        // until the body has been filled.
        ns["model_validate_yaml"] = name("classmethod")(
            Function(g, "model_validate_yaml", node::model_validate_yaml)
                .qualname("ConfigNode.model_validate_yaml")
                .pos("cls").ann(name("type")["ConfigNode"])
                .pos("yaml_path").ann(name("Union")[py::make_tuple(name("Path"), name("str"))])
                .kw_only("encoding").ann(name("str")).def(py::str("utf-8"))
                .kw_only("strict").ann(name("bool")).def(py::none())
                .kw_only("context").ann(name("dict")[py::make_tuple(name("str"), name("Any"))]).def(py::none())
                .returns(py::str("ConfigNode"))
                .keeps_frame()  // `open` warns about a missing encoding at its caller
                .doc(R"(
        Validate a pydantic model instance from a yaml file.

        Args:
        - yaml_path: The path of the yaml file to validate.
        - encoding: The encoding of the yaml file.
        - strict: Whether to raise an exception on invalid fields.
        - context: Additional context to pass to the validator.

        Raises:
        - YAMLError: If the yaml file could not be parsed.
        - ValidationError: If the object could not be validated.

        Returns:
        - The validated model instance.
        )")
                .make());
        ns["mock"] = name("classmethod")(Function(g, "mock", node::mock)
                                             .qualname("ConfigNode.mock")
                                             .pos("cls")
                                             .returns(py::str("ConfigNode"))
                                             .doc("Mock a model instance.")
                                             .make());
        ns["mock_with_default"] = name("classmethod")(
            Function(g, "mock_with_default", node::mock_with_default)
                .qualname("ConfigNode.mock_with_default")
                .pos("cls")
                .returns(py::str("ConfigNode"))
                .doc("Mock a model instance, fill the fields with default values if they really have.")
                .make());
        ns["mock_with_blank"] = name("classmethod")(Function(g, "mock_with_blank", node::mock_with_blank)
                                                        .qualname("ConfigNode.mock_with_blank")
                                                        .pos("cls")
                                                        .returns(py::str("ConfigNode"))
                                                        .doc(R"(
        Mock a model instance,
        if fields have default values, fill in with default values,
        or fill in a string to represent blank.

        WARNING:
            THIS RESULT IS NOT A VALID MODEL INSTANCE!
            ONLY USE IT FOR DUMPING DATA!
        )")
                                                        .make());
        ns["mock_cli"] = name("classmethod")(
            Function(g, "mock_cli", node::mock_cli)
                .qualname("ConfigNode.mock_cli")
                .pos("cls")
                .returns(py::str("ConfigNode"))
                .doc("Mock a model instance, when a field is Union type, let user select in cli.")
                .make());
        // Evaluates `List[str]` at each use, as each annotation written out in a class body would
        // be, and returns a new reference.
        auto list_of_str = [&] { return require(PyObject_GetItem(name("List").ptr(), name("str").ptr())); };
        // Left unwrapped, since a plain function binds the instance by itself. Pydantic's scan of
        // the namespace passes over real Python functions, but refuses an unannotated attribute of
        // a type it does not know. The options are keyword-only and reach the body at indexes 1
        // (comment) to 10 (warnings).
        ns["model_dump_yaml"] = Function(g, "model_dump_yaml", node::model_dump_yaml)
                                    .qualname("ConfigNode.model_dump_yaml")
                                    .pos("self")
                                    .kw_only("comment").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("indent").ann(name("int")).def(py::int_(2))
                                    .kw_only("include").ann(list_of_str()).def(py::none())
                                    .kw_only("exclude").ann(list_of_str()).def(py::none())
                                    .kw_only("by_alias").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("exclude_unset").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("exclude_defaults").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("exclude_none").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("round_trip").ann(name("bool")).def(py::bool_(false))
                                    .kw_only("warnings").ann(name("bool")).def(py::bool_(true))
                                    .returns(name("str"))
                                    .doc(R"(
        Dump the model instance to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - include: A list of fields to include in the output.
        - exclude: A list of fields to exclude from the output.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        )")
                                    .make();
        // Not the same layout as model_dump_yaml: without include and exclude, by_alias is at
        // index 3 here and at 5 there, and warnings at 8 instead of 10. The default of `comment`
        // differs as well, True here and False there.
        ns["model_dump_mock_yaml"] = name("classmethod")(
            Function(g, "model_dump_mock_yaml", node::model_dump_mock_yaml)
                .qualname("ConfigNode.model_dump_mock_yaml")
                .pos("cls")
                .kw_only("comment").ann(name("bool")).def(py::bool_(true))
                .kw_only("indent").ann(name("int")).def(py::int_(2))
                .kw_only("by_alias").ann(name("bool")).def(py::bool_(false))
                .kw_only("exclude_unset").ann(name("bool")).def(py::bool_(false))
                .kw_only("exclude_defaults").ann(name("bool")).def(py::bool_(false))
                .kw_only("exclude_none").ann(name("bool")).def(py::bool_(false))
                .kw_only("round_trip").ann(name("bool")).def(py::bool_(false))
                .kw_only("warnings").ann(name("bool")).def(py::bool_(true))
                .returns(name("str"))
                .doc(R"(
        Mock a model instance and dump it to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        )")
                .make());
        // The leading underscore does not turn this into a pydantic private attribute, because
        // functions are exempt. `base_traces` defaults to None and not to a list, since one
        // default object is shared by all calls.
        ns["_add_comment_in_yaml"] = Function(g, "_add_comment_in_yaml", node::add_comment_in_yaml)
                                         .qualname("ConfigNode._add_comment_in_yaml")
                                         .pos("self")
                                         .pos("yaml_text").ann(name("str"))
                                         .pos("intent").ann(name("int"))
                                         .pos("base_traces").ann(list_of_str()).def(py::none())
                                         .returns(name("str"))
                                         .doc(R"(
        Add comments to a YAML string based on the fields of the ConfigNode.

        This method modifies the input YAML text by adding comments for each field of the ConfigNode.
        If a field value is itself a ConfigNode, it is processed recursively. The position of the comment
        in the YAML text is determined by the path to the field in the ConfigNode hierarchy, also known
        as traces. Each field's docstring is used as the content of the comment.

        Args:
        - yaml_text (str): The YAML text to which comments are to be added.
        - intent (int): The number of spaces to use for indentation in the comments.
        - base_traces (List[str], optional): List of field names that form the path to the current
        - ConfigNode from the root. Defaults to None, which corresponds to the root of the ConfigNode.

        Returns:
        - str: The modified YAML text with added comments.
        )")
                                         .make();
        // The return annotation is the ValidationResult class itself, not a string, so it must be
        // imported before this point.
        ns["get_validate_result"] = name("classmethod")(Function(g, "get_validate_result", node::get_validate_result)
                                                            .qualname("ConfigNode.get_validate_result")
                                                            .pos("cls")
                                                            .pos("data").ann(name("dict"))
                                                            .returns(name("ValidationResult"))
                                                            .doc(R"(
        Validate the data and return the result.

        Args:
        - data: The json data to be validated.

        Returns:
        - The validation result.
        )")
                                                            .make());
        // `prefix` gets a default but no annotation. The return annotation reads
        // `fastapi.APIRouter` while the class is being made, which needs the module bound above.
        ns["get_api_router"] = name("classmethod")(Function(g, "get_api_router", node::get_api_router)
                                                       .qualname("ConfigNode.get_api_router")
                                                       .pos("cls")
                                                       .pos("prefix").def(py::str(""))
                                                       .returns(name("fastapi").attr("APIRouter"))
                                                       .make());
        // `returns(None)` records a `-> None` annotation, which differs from leaving `returns`
        // out: the function would then have no return annotation.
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
        // `model_validator(mode="after")` gives the decorator, and pydantic collects what it
        // returns from the namespace when the class is created. Subclasses inherit the validator,
        // so overriding verify_constraints is enough; a subclass that defines `_node_validator`
        // itself replaces this one and with it the call to the hook.
        ns["_node_validator"] = name("model_validator")("mode"_a = "after")(
            Function(g, "_node_validator", node_validator).qualname("ConfigNode._node_validator").pos("self").make());
    }));
}

}  // namespace lorvane

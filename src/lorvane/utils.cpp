// Module lorvane.utils: the validation result model, the text helpers and the fill-in placeholders.
#include "modules.hpp"
#include "utils.hpp"

#include <vector>

namespace lorvane {
namespace {

// The example of a failed result, built afresh for every schema so no two schemas share it.
py::dict failed_result_example() {
    py::dict recursive_model("lat"_a = 4.2, "lng"_a = "New York");
    py::list list_of_ints;
    list_of_ints.append("1");
    list_of_ints.append(2);
    list_of_ints.append("bad");
    py::dict input("list_of_ints"_a = list_of_ints, "a_float"_a = "not a float", "recursive_model"_a = recursive_model,
                   "gt_int"_a = 21);
    // A missing field has no value of its own, so `input` shows the whole enclosing dict; the
    // `gt_int` error below shows just the offending 21, which is not above 42.
    py::dict missing("type"_a = "missing", "loc"_a = py::make_tuple("is_required"), "msg"_a = "Field required",
                     "input"_a = input, "url"_a = "https://errors.pydantic.dev/2/v/missing");
    py::dict greater("type"_a = "greater_than", "loc"_a = py::make_tuple("gt_int"),
                     "msg"_a = "Input should be greater than 42", "input"_a = 21, "ctx"_a = py::dict("gt"_a = 42),
                     "url"_a = "https://errors.pydantic.dev/2/v/greater_than");
    py::list detail;
    detail.append(missing);
    detail.append(greater);
    return py::dict("result"_a = false, "detail"_a = detail);
}

const Name n_super{"super"}, n_schema_hook{"__get_pydantic_json_schema__"}, n_example{"example"},
    n_strip{"strip"}, n_empty{""}, n_max{"max"}, n_space{" "}, n_hash_space{"# "}, n_splitlines{"splitlines"},
    n_newline{"\n"}, n_join{"join"}, n_re{"re"}, n_search{"search"}, n_non_blank{"\\S"}, n_start{"start"},
    n_bool{"bool"}, n_int{"int"}, n_float{"float"}, n_str{"str"}, n_list{"list"}, n_dict{"dict"}, n_items{"items"},
    n_blank_repr{"get_blank_repr_for_field"}, n_fill_bool{"____在此填写`true`或`false`____"},
    n_fill_int{"____在此填写整数____"}, n_fill_float{"____在此填写小数____"}, n_fill_str{"____在此填写字符串____"};

// classmethod __get_pydantic_json_schema__(cls, *args, **kwargs); a[0] is the `__class__` cell's class.
py::object json_schema_hook(Globals g, Args a) {
    // The two-argument form of super() is needed because native code has no Python frame from
    // which the bare form could read `__class__`. a[1] is the class the hook was called on,
    // possibly a subclass.
    py::object base_hook = g.attr(call(g[n_super], a[0], a[1]), n_schema_hook);
    py::object json_schema = require(PyObject_Call(base_hook.ptr(), a[2].ptr(), a[3].ptr()));
    // The schema returned by the base hook is changed in place, and an `example` already in it is
    // replaced.
    require(PyObject_SetItem(json_schema.ptr(), g.str(n_example).ptr(), failed_result_example().ptr()));
    return json_schema;
}

py::object convert_text_to_comment(Globals g, Args a) {
    py::handle comment_text = a[0], indent = a[1], indent_level = a[2];
    py::object text = g.method(comment_text, n_strip);
    if (!truthy(text)) return py::reinterpret_borrow<py::object>(g.str(n_empty));
    py::object width = require(PyNumber_Multiply(call(g[n_max], py::int_(0), indent_level).ptr(), indent.ptr()));
    py::object indent_here = require(PyNumber_Multiply(g.str(n_space).ptr(), width.ptr()));
    py::object prefix = require(PyNumber_Add(indent_here.ptr(), g.str(n_hash_space).ptr()));
    // Every boundary YAML reads as a line break splits: a carriage return left inside a comment
    // line would end the comment there and turn the rest into YAML content.
    // Iterated as Python would: a str subclass may give anything for its lines, and change it meanwhile.
    py::object pieces = g.method(text, n_splitlines);
    py::object lines = require(PyList_New(0));
    for (py::handle piece : pieces) {
        py::object line = g.method(piece, n_strip);
        require(PyList_Append(lines.ptr(), require(PyNumber_Add(prefix.ptr(), line.ptr())).ptr()));
    }
    return g.method(g.str(n_newline), n_join, lines);
}

// Shifts a block left by the indentation of its first line that has text, keeping deeper lines
// relative to it: `  a` over `    b` becomes `a` over `  b`.
py::object remove_intent_of_text(Globals g, Args a) {
    py::handle text = a[0];
    py::object all = g.method(text, n_splitlines);
    py::object lines = require(PyList_New(0));
    // Drops empty lines only. A line of spaces is still truthy and stays until the cut below.
    for (py::handle line : all)
        if (truthy(line)) require(PyList_Append(lines.ptr(), line.ptr()));
    if (PyList_GET_SIZE(lines.ptr()) <= 1) return g.method(text, n_strip);
    // Measured on the first line that has text: a first line of blanks has no width to give.
    py::object search = g.attr(g[n_re], n_search);
    // Stays 0 when no line has text; the lines are then kept whole and the final strip removes
    // their whitespace.
    py::object blank = py::int_(0);
    for (py::handle line : lines) {
        py::object match = call(search, g.str(n_non_blank), line);
        if (!match.is_none()) {
            // The match position equals the number of characters before the text, so a tab counts
            // as one.
            blank = g.method(match, n_start);
            break;
        }
    }
    py::object cut_from = require(PySlice_New(blank.ptr(), nullptr, nullptr));
    py::object kept = require(PyList_New(0));
    for (py::handle line : lines) {
        py::object cut = require(PyObject_GetItem(line.ptr(), cut_from.ptr()));
        // A whitespace line no longer than the cut becomes empty and is left out of the result.
        if (truthy(cut)) require(PyList_Append(kept.ptr(), cut.ptr()));
    }
    return g.method(g.method(g.str(n_newline), n_join, kept), n_strip);
}

py::object get_blank_repr_for_field(Globals g, Args a) {
    py::handle value = a[0];
    // bool has to be tested before int, since it is a subclass of int and True would otherwise get
    // the integer placeholder.
    if (is_instance(value, g[n_bool])) return py::reinterpret_borrow<py::object>(g.str(n_fill_bool));
    if (is_instance(value, g[n_int])) return py::reinterpret_borrow<py::object>(g.str(n_fill_int));
    if (is_instance(value, g[n_float])) return py::reinterpret_borrow<py::object>(g.str(n_fill_float));
    if (is_instance(value, g[n_str])) return py::reinterpret_borrow<py::object>(g.str(n_fill_str));
    if (is_instance(value, g[n_list])) {
        py::object result = require(PyList_New(0));
        // Recursion goes through the module's global name, so nested items see whatever is bound
        // there. The result is a new list and the input is not modified: [1, "a"] gives the
        // integer placeholder, then the string one.
        for (py::handle item : value) require(PyList_Append(result.ptr(), call(g[n_blank_repr], item).ptr()));
        return result;
    }
    if (is_instance(value, g[n_dict])) {
        py::object result = require(PyDict_New());
        // Keys are kept as they are; only the values are replaced.
        for (py::handle pair : g.method(value, n_items)) {
            auto [key, item] = unpack2(pair);
            require(PyDict_SetItem(result.ptr(), key.ptr(), call(g[n_blank_repr], item).ptr()));
        }
        return result;
    }
    // Anything else, None and tuples included, comes back as the same object.
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

bool holds_form_feed(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\f', 0, PyUnicode_GetLength(text.ptr()), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

// The steps of remove_intent_of_text on the text's code points: split at the line boundaries of
// str.splitlines, keep the lines that are not empty, cut from each the width of blanks that opens
// the first line with text, drop the lines left empty, join with line feeds and strip.
py::object dedent_keeping_form_feeds(py::handle text) {
    Py_UCS4 *copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (copy == nullptr) throw py::error_already_set();
    std::vector<Py_UCS4> chars(copy, copy + PyUnicode_GetLength(text.ptr()));
    PyMem_Free(copy);
    size_t n = chars.size();

    std::vector<std::pair<size_t, size_t>> lines;  // [begin, end) of each line that is not empty
    size_t begin = 0;
    for (size_t i = 0; i <= n; ++i) {
        bool ends = i == n || (chars[i] != '\f' && Py_UNICODE_ISLINEBREAK(chars[i]));
        if (!ends) continue;
        if (i > begin) lines.emplace_back(begin, i);
        if (i < n && chars[i] == '\r' && i + 1 < n && chars[i + 1] == '\n') ++i;
        begin = i + 1;
    }

    std::vector<Py_UCS4> out;
    if (lines.size() <= 1) {
        out = chars;
    } else {
        size_t blank = 0;
        for (auto [b, e] : lines) {
            size_t i = b;
            while (i < e && Py_UNICODE_ISSPACE(chars[i])) ++i;
            if (i < e) {
                blank = i - b;
                break;
            }
        }
        for (auto [b, e] : lines) {
            if (b + blank >= e) continue;
            if (!out.empty()) out.push_back('\n');
            out.insert(out.end(), chars.begin() + static_cast<std::ptrdiff_t>(b + blank),
                       chars.begin() + static_cast<std::ptrdiff_t>(e));
        }
    }
    // Stripped as str.strip does, but a form feed that opens or closes the text stays: one that
    // opens it hides all of it.
    auto strippable = [](Py_UCS4 c) { return c != '\f' && Py_UNICODE_ISSPACE(c); };
    size_t first = 0, last = out.size();
    while (first < last && strippable(out[first])) ++first;
    while (last > first && strippable(out[last - 1])) --last;
    return require(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data() + first,
                                             static_cast<Py_ssize_t>(last - first)));
}

// The imports run first because the class body and the annotations below read `BaseModel`,
// `Field`, `JsonSchemaValue` and `Any` from the globals they fill.
void utils_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    import_module(g, "re");
    from_import(g, "typing", {"Any"});
    from_import(g, "pydantic", {"BaseModel", "Field"});
    from_import(g, "pydantic.json_schema", {"JsonSchemaValue"});

    // The cell starts empty and is shared by the hook and the class namespace. `type.__new__`
    // stores the finished class in it through `__classcell__`, which is how json_schema_hook gets
    // its class in a[0].
    py::object class_cell = new_cell();
    g.bind("ValidationResult", make_class(g, "ValidationResult", py::make_tuple(g["BaseModel"]), py::dict(), [&](py::object ns) {
        py::dict annotations;
        ns["__annotations__"] = annotations;
        ns["__doc__"] = "The result of validating a model instance.";
        annotations["result"] = g["bool"];
        annotations["detail"] = g["list"];
        // The factory gives each instance its own list and makes `detail` optional, so a
        // successful result can be built from `result` alone. `result` has no default and must be
        // given.
        ns["detail"] = g["Field"]("default_factory"_a = g["list"]);
        ns["__get_pydantic_json_schema__"] = g["classmethod"](
            Function(g, "__get_pydantic_json_schema__", json_schema_hook)
                .qualname("ValidationResult.__get_pydantic_json_schema__")
                .class_cell(class_cell)
                .pos("cls").var_pos("args").var_kw("kwargs")
                .returns(g["JsonSchemaValue"])
                .make());
        ns["__classcell__"] = class_cell;
    }));

    g.bind("_convert_text_to_comment", Function(g, "_convert_text_to_comment", convert_text_to_comment)
                                           .pos("comment_text").ann(g["str"])
                                           .pos("indent").ann(g["int"])
                                           .pos("indent_level").ann(g["int"]).def(py::int_(0))
                                           .doc("将普通文本转换为 yaml 文件中的注释")
                                           .make());

    g.bind("remove_intent_of_text",
           Function(g, "remove_intent_of_text", remove_intent_of_text)
               .pos("text").ann(g["str"])
               .returns(g["str"])
               .doc("Remove the intent of text based on first non-blank character of the first line.")
               .make());

    // The bound name has to match `n_blank_repr`, through which the function finds itself for
    // nested lists and dicts.
    g.bind("get_blank_repr_for_field", Function(g, "get_blank_repr_for_field", get_blank_repr_for_field)
                                           .pos("field_value").ann(g["Any"])
                                           .make());
}

}  // namespace lorvane

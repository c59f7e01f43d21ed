// ConfigNode members: YAML text with comments.
#include "node_dump_placement.hpp"
#include "node_members.hpp"

namespace lorvane {
namespace node {
namespace {

const Name n_model_dump_json{"model_dump_json"}, n_json{"json"}, n_loads{"loads"}, n_yaml{"yaml"},
    n_safe_dump{"safe_dump"}, n_doc{"doc"}, n_mock{"mock"}, n_model_dump_yaml{"model_dump_yaml"};
const Keywords kw_dump_json{"include", "exclude", "by_alias", "exclude_unset", "exclude_defaults", "exclude_none",
                            "round_trip", "warnings"},
    kw_safe_dump{"indent", "sort_keys", "allow_unicode", "default_flow_style"},
    kw_dump_yaml{"comment", "indent", "by_alias", "exclude_unset", "exclude_defaults", "exclude_none", "round_trip",
                 "warnings"};

// The width the YAML writer really indents by: it takes `indent` only from 2 to 9.
long writer_indent(py::handle indent) {
    if (!PyLong_Check(indent.ptr())) return 2;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(indent.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= 2 && value <= 9 ? value : 2;
}

}  // namespace

// model_dump_yaml(self, *, comment, indent, include, exclude, by_alias, exclude_unset,
//                 exclude_defaults, exclude_none, round_trip, warnings)
py::object model_dump_yaml(Globals g, Args a) {
    py::handle self = a[0], comment = a[1], indent = a[2], by_alias = a[5];
    py::object json_text =
        g.method_kw(self, n_model_dump_json, {a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]}, kw_dump_json);
    py::object data = g.method(g[n_json], n_loads, json_text);
    py::object text = g.method_kw(g[n_yaml], n_safe_dump, {data, indent, Py_False, Py_True, Py_False}, kw_safe_dump);
    if (!truthy(comment)) return text;

    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("yaml.safe_dump gave ") + Py_TYPE(text.ptr())->tp_name + ", not a str");
    py::object description = g.attr(self, n_doc);
    CommentPlan plan;
    plan_comments(g, plan, self, 0, 0, py::int_(writer_indent(indent)), truthy(by_alias));
    TextLines lines;
    // The writer's own text is YAML; should a replaced writer give something else, no block is
    // placed and every line gets its empty line.
    if (!scan_text(g, plan, text, lines)) {
        plan.blocks_.clear();
        if (lines.text == nullptr && PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) == nullptr)
            throw py::error_already_set();
    }
    return commented_text(plan, lines, description);
}

// model_dump_mock_yaml(cls, *, comment, indent, by_alias, exclude_unset, exclude_defaults,
//                      exclude_none, round_trip, warnings)
py::object model_dump_mock_yaml(Globals g, Args a) {
    py::object sample = g.method(a[0], n_mock);
    return g.method_kw(sample, n_model_dump_yaml, {a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}, kw_dump_yaml);
}

// _add_comment_in_yaml(self, yaml_text, intent, base_traces)
py::object add_comment_in_yaml(Globals g, Args a) {
    py::handle self = a[0], yaml_text = a[1], intent = a[2], base_traces = a[3];
    CommentPlan plan;
    int path = 0;
    Py_ssize_t depth = 0;
    if (!base_traces.is_none()) {
        // Read, never changed: the caller's list stays as it was.
        py::object names = require(PySequence_List(base_traces.ptr()));
        for (py::handle name : names) {
            path = plan.child(path, name);
            ++depth;
        }
    }
    plan_comments(g, plan, self, path, depth, intent, false);
    if (plan.empty()) return py::reinterpret_borrow<py::object>(yaml_text);
    if (!PyUnicode_Check(yaml_text.ptr()))
        throw py::type_error(std::string("yaml_text must be a str, not ") + Py_TYPE(yaml_text.ptr())->tp_name);
    TextLines lines;
    // Text that is not YAML has no keys to stand above: it comes back as it was.
    if (!scan_text(g, plan, yaml_text, lines)) return py::reinterpret_borrow<py::object>(yaml_text);
    py::object result = insert_blocks(plan, lines);
    return result ? result : py::reinterpret_borrow<py::object>(yaml_text);
}

}  // namespace node
}  // namespace lorvane

// Comment blocks for YAML text: the walk that makes them, the parse that finds their key lines, and
// the writing of the text around them.
#include "node_dump_placement.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lorvane {
namespace node {
namespace {

const Name n_model_fields{"model_fields"}, n_root_model{"__pydantic_root_model__"}, n_config_node{"ConfigNode"},
    n_get_comment{"get_comment"}, n_annotation{"annotation"}, n_origin{"__origin__"}, n_union{"Union"},
    n_discriminator{"discriminator"}, n_serialization_alias{"serialization_alias"},
    n_convert{"_convert_text_to_comment"}, n_items{"items"}, n_empty{""}, n_yaml{"yaml"}, n_parse{"parse"},
    n_c_safe_loader{"CSafeLoader"}, n_safe_loader{"SafeLoader"}, n_yaml_error{"YAMLError"},
    n_scalar_event{"ScalarEvent"}, n_mapping_start{"MappingStartEvent"}, n_mapping_end{"MappingEndEvent"},
    n_sequence_start{"SequenceStartEvent"}, n_sequence_end{"SequenceEndEvent"}, n_alias_event{"AliasEvent"},
    n_value{"value"}, n_start_mark{"start_mark"}, n_end_mark{"end_mark"}, n_line{"line"}, n_column{"column"},
    n_getattr{"getattr"}, n_isinstance{"isinstance"}, n_format{"format"};
const Keywords kw_convert{"comment_text", "indent", "indent_level"}, kw_loader{"Loader"};

// `obj.name`, or None when it has no such attribute.
py::object attr_or_none(py::handle obj, const Name &name, Globals g) {
    PyObject *found = PyObject_GetAttr(obj.ptr(), g.str(name).ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Text ------------------------------------------------------------------------------------------

void put_utf8(std::string &out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A character that a YAML reader refuses anywhere in a stream.
bool refused(Py_UCS4 c) {
    return !(c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
             (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF));
}

// The escape the YAML writer uses for `c` in a double-quoted scalar.
void put_escape(std::string &out, Py_UCS4 c) {
    const char *named = nullptr;
    switch (c) {
        case 0x00: named = "\\0"; break;
        case 0x07: named = "\\a"; break;
        case 0x08: named = "\\b"; break;
        case 0x0B: named = "\\v"; break;
        case 0x0C: named = "\\f"; break;
        case 0x1B: named = "\\e"; break;
        default: break;
    }
    if (named != nullptr) {
        out += named;
        return;
    }
    char buffer[12];
    if (c <= 0xFF)
        std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
    else if (c <= 0xFFFF)
        std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
    else
        std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(c));
    out += buffer;
}

struct Chars {
    int kind;
    const void *data;
    Py_ssize_t length;
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

Chars chars_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("expected a str, not ") + Py_TYPE(text.ptr())->tp_name);
#if PY_VERSION_HEX < 0x030C0000
    require(PyUnicode_READY(text.ptr()));
#endif
    return {PyUnicode_KIND(text.ptr()), PyUnicode_DATA(text.ptr()), PyUnicode_GET_LENGTH(text.ptr())};
}

void put_char(std::string &out, Py_UCS4 c) {
    if (refused(c))
        put_escape(out, c);
    else
        put_utf8(out, c);
}

// Comment text as UTF-8, a refused character written as its escape so the stream stays readable.
std::string comment_utf8(py::handle text) {
    Chars s = chars_of(text);
    std::string out;
    out.reserve(static_cast<size_t>(s.length) + 8);
    if (PyUnicode_IS_ASCII(text.ptr())) {
        const char *bytes = static_cast<const char *>(s.data);
        bool clean = std::none_of(bytes, bytes + s.length, [](char c) { return refused(static_cast<unsigned char>(c)); });
        if (clean) return std::string(bytes, static_cast<size_t>(s.length));
    }
    for (Py_ssize_t i = 0; i < s.length; ++i) put_char(out, s[i]);
    return out;
}

// The line boundaries of the interpreter's `str.splitlines`, the ones comment lines are cut at.
bool line_boundary(Py_UCS4 c) {
    return c == 0x0A || c == 0x0D || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// The lines as YAML counts them: line feed, carriage return (alone or before a line feed), next
// line, line separator and paragraph separator each end one.
std::vector<size_t> line_starts(const char *s, size_t n) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t length = 0;
        if (c == '\n')
            length = 1;
        else if (c == '\r')
            length = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85)
            length = 2;
        else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
            length = 3;
        if (length == 0) {
            ++i;
            continue;
        }
        i += length;
        starts.push_back(i);
    }
    if (starts.back() != n) starts.push_back(n);  // a last line without a break
    return starts;
}

Py_ssize_t int_attr(Globals g, py::handle obj, const Name &name) {
    py::object value = g.attr(obj, name);
    Py_ssize_t result = PyLong_AsSsize_t(value.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// The blocks that found a usable key line, as (line, block) in line order, walk order within a line.
std::vector<std::pair<size_t, size_t>> placed_blocks(const CommentPlan &plan, const TextLines &lines) {
    std::vector<std::pair<size_t, size_t>> placed;
    for (size_t b = 0; b < plan.blocks_.size(); ++b) {
        Py_ssize_t line = plan.paths_[static_cast<size_t>(plan.blocks_[b].path)].key_line;
        // A key on a line that a value goes on into (only in flow style) has no line of its own.
        if (line < 0 || static_cast<size_t>(line) >= lines.count() || lines.inside[static_cast<size_t>(line)]) continue;
        placed.emplace_back(static_cast<size_t>(line), b);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const std::pair<size_t, size_t> &a, const std::pair<size_t, size_t> &b) { return a.first < b.first; });
    return placed;
}

py::object from_utf8(const std::string &text) {
    return require(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

}  // namespace

// The plan ----------------------------------------------------------------------------------------

int CommentPlan::child(int path, py::handle name) {
    if (path == dead) return dead;
    size_t at = static_cast<size_t>(path);
    if (!paths_[at].children) paths_[at].children = py::dict();
    PyObject *found = PyDict_GetItemWithError(paths_[at].children.ptr(), name.ptr());  // borrowed
    if (found != nullptr) return static_cast<int>(PyLong_AsLong(found));
    if (PyErr_Occurred()) throw py::error_already_set();
    int index = static_cast<int>(paths_.size());
    require(PyDict_SetItem(paths_[at].children.ptr(), name.ptr(), py::int_(index).ptr()));
    paths_.emplace_back();
    return index;
}

int CommentPlan::find(int path, py::handle name) const {
    const Path &p = paths_[static_cast<size_t>(path)];
    if (!p.children) return dead;
    PyObject *found = PyDict_GetItemWithError(p.children.ptr(), name.ptr());  // borrowed
    if (found != nullptr) return static_cast<int>(PyLong_AsLong(found));
    if (PyErr_Occurred()) throw py::error_already_set();
    return dead;
}

// The walk: the fields of a node in order, each node-valued one walked before its own block is made.
void plan_comments(Globals g, CommentPlan &plan, py::handle node, int path, Py_ssize_t depth, py::handle intent,
                   bool by_alias) {
    if (Py_EnterRecursiveCall(" while placing comments") != 0) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // Read on the class: pydantic deprecates reading it on an instance, and it is the same mapping.
    py::object fields = g.attr(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), n_model_fields);
    bool root_model = truthy(g.attr(node, n_root_model));
    py::object config_node = g[n_config_node];
    for (py::handle pair : g.method(fields, n_items)) {
        auto [name, info] = unpack2(pair);
        py::object value = call(g[n_getattr], node, name);
        if (!truthy(call(g[n_isinstance], value, config_node))) continue;
        // A root model's one field adds no name: the root value's keys stand under the holder's key.
        int field_path = path;
        Py_ssize_t field_depth = depth;
        if (!root_model) {
            bool elsewhere = false;
            if (by_alias) {
                py::object alias = g.attr(info, n_serialization_alias);
                elsewhere = PyUnicode_Check(alias.ptr()) && !truthy(equals(alias, name));
            }
            field_path = elsewhere ? CommentPlan::dead : plan.child(path, name);
            ++field_depth;
        }
        plan_comments(g, plan, value, field_path, field_depth, intent, by_alias);
        py::object comment = g.method(value, n_get_comment);
        if (!truthy(comment)) continue;
        int block_path = field_path;
        Py_ssize_t block_depth = field_depth;
        py::object annotation = g.attr(info, n_annotation);
        py::object origin = call(g[n_getattr], annotation, g.str(n_origin), Py_None);
        if (truthy(equals(origin, g[n_union]))) {
            py::object discriminator = g.attr(info, n_discriminator);
            if (!discriminator.is_none()) {
                py::object last = call(g[n_format], discriminator, g.str(n_empty));
                block_path = plan.child(block_path, last);
                ++block_depth;
            }
        }
        // A root model dumped on its own has no key above which its root value's block could stand.
        if (block_depth == 0) continue;
        py::object level = py::int_(block_depth - 1);
        py::object lines = call_kw(g[n_convert], {comment, intent, level}, g.keywords(kw_convert));
        if (block_path != CommentPlan::dead) plan.blocks_.push_back({block_path, comment_utf8(lines)});
    }
}

// The parse ---------------------------------------------------------------------------------------

bool scan_text(Globals g, CommentPlan &plan, py::handle text, TextLines &lines) {
    // A text that UTF-8 cannot hold (a lone surrogate) is no YAML stream either.
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object yaml = g[n_yaml];
    py::object loader = attr_or_none(yaml, n_c_safe_loader, g);
    if (loader.is_none()) loader = g.attr(yaml, n_safe_loader);
    py::object scalar = g.attr(yaml, n_scalar_event), mapping_start = g.attr(yaml, n_mapping_start),
               mapping_end = g.attr(yaml, n_mapping_end), sequence_start = g.attr(yaml, n_sequence_start),
               sequence_end = g.attr(yaml, n_sequence_end), alias = g.attr(yaml, n_alias_event);
    auto is = [](PyObject *event, const py::object &type) {
        return PyObject_TypeCheck(event, reinterpret_cast<PyTypeObject *>(type.ptr()));
    };

    // The collections open around the current event. In a mapping, keys and values alternate; the
    // value of a key that some block's path goes through continues that path.
    struct Frame {
        bool mapping;
        bool expect_key;
        int path;        // the key path this mapping stands for, or dead
        int value_path;  // the path of the value after the last key
    };
    std::vector<Frame> open;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> inside;  // lines that continue a multi-line value
    auto node_done = [&open](int key_path) {
        if (open.empty() || !open.back().mapping) return;
        Frame &f = open.back();
        if (f.expect_key) f.value_path = key_path;
        f.expect_key = !f.expect_key;
    };

    // Consumed as they come: a list of events for a large text makes the collector rescan them.
    py::object events = call_kw(g.attr(yaml, n_parse), {text, loader}, g.keywords(kw_loader));
    py::object iterator = require(PyObject_GetIter(events.ptr()));
    bool is_yaml = true;
    for (;;) {
        PyObject *raw = PyIter_Next(iterator.ptr());
        if (raw == nullptr) {
            if (!PyErr_Occurred()) break;
            py::error_already_set error;
            if (!error.matches(g.attr(yaml, n_yaml_error))) throw error;
            is_yaml = false;
            inside.clear();
            break;
        }
        py::object event = py::reinterpret_steal<py::object>(raw);
        if (is(raw, scalar)) {
            Py_ssize_t first = int_attr(g, g.attr(event, n_start_mark), n_line);
            py::object end = g.attr(event, n_end_mark);
            Py_ssize_t last = int_attr(g, end, n_line);
            // A block scalar ends at the start of the line after its last one.
            if (last > first && int_attr(g, end, n_column) == 0) --last;
            if (last > first) inside.emplace_back(first + 1, last);
            int key_path = CommentPlan::dead;
            if (!open.empty() && open.back().mapping && open.back().expect_key && open.back().path != CommentPlan::dead) {
                key_path = plan.find(open.back().path, g.attr(event, n_value));
                // A key met twice keeps its first line: a block belongs to one key.
                if (key_path != CommentPlan::dead && plan.paths_[static_cast<size_t>(key_path)].key_line < 0)
                    plan.paths_[static_cast<size_t>(key_path)].key_line = first;
            }
            node_done(key_path);
        } else if (is(raw, mapping_start)) {
            int path = 0;  // a document's root
            if (!open.empty()) path = open.back().mapping && !open.back().expect_key ? open.back().value_path : CommentPlan::dead;
            open.push_back({true, true, path, CommentPlan::dead});
        } else if (is(raw, sequence_start)) {
            open.push_back({false, false, CommentPlan::dead, CommentPlan::dead});
        } else if (is(raw, mapping_end) || is(raw, sequence_end)) {
            if (!open.empty()) open.pop_back();
            node_done(CommentPlan::dead);
        } else if (is(raw, alias)) {
            node_done(CommentPlan::dead);
        }
    }

    lines.text = utf8;
    lines.starts = line_starts(lines.text, static_cast<size_t>(size));
    lines.inside.assign(lines.count() + 1, 0);
    for (auto [first, last] : inside)
        for (Py_ssize_t line = first; line <= last && static_cast<size_t>(line) < lines.count(); ++line)
            lines.inside[static_cast<size_t>(line)] = 1;
    return is_yaml;
}

// Writing ---------------------------------------------------------------------------------------

py::object insert_blocks(const CommentPlan &plan, const TextLines &lines) {
    std::vector<std::pair<size_t, size_t>> placed = placed_blocks(plan, lines);
    if (placed.empty()) return py::object();
    size_t total = lines.starts.back();
    std::string out;
    out.reserve(total + total / 4);
    size_t copied = 0;
    for (auto [line, b] : placed) {
        size_t at = lines.starts[line];
        // A byte order mark stays first: anywhere else it would be part of the key.
        if (line == 0 && total >= 3 && std::memcmp(lines.text, "\xEF\xBB\xBF", 3) == 0) at = 3;
        if (at > copied) out.append(lines.text + copied, at - copied);
        copied = std::max(copied, at);
        out += '\n';
        out += plan.blocks_[b].lines;
        out += '\n';
    }
    out.append(lines.text + copied, total - copied);
    return from_utf8(out);
}

py::object commented_text(const CommentPlan &plan, const TextLines &lines, py::handle description) {
    std::vector<std::pair<size_t, size_t>> placed = placed_blocks(plan, lines);
    size_t total = lines.starts.back();
    std::string out;
    out.reserve(total * 2 + total / 4);

    // The header: one comment line and one empty line for each line of the description.
    if (truthy(description)) {
        Chars doc = chars_of(description);
        out += "# ";
        for (Py_ssize_t i = 0; i < doc.length; ++i) {
            Py_UCS4 c = doc[i];
            if (!line_boundary(c)) {
                put_char(out, c);
                continue;
            }
            if (c == '\r' && i + 1 < doc.length && doc[i + 1] == '\n') ++i;
            out += "\n\n# ";
        }
        out += "\n\n";
    }

    auto next = placed.begin();
    for (size_t line = 0; line < lines.count(); ++line) {
        for (; next != placed.end() && next->first == line; ++next) {
            // One empty line before every block: the one after the line above, or a new one.
            bool after_empty = out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n';
            if (!after_empty) out += '\n';
            out += plan.blocks_[next->second].lines;
            out += '\n';
        }
        size_t begin = lines.starts[line], end = lines.starts[line + 1];
        out.append(lines.text + begin, end - begin);
        // Empty lines go between entries only: inside a value YAML would read them as line feeds.
        bool value_goes_on = line + 1 < lines.count() && lines.inside[line + 1];
        if (end > begin && lines.text[end - 1] == '\n' && !value_goes_on) out += '\n';
    }
    return from_utf8(out);
}

}  // namespace node
}  // namespace lorvane

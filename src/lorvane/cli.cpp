// Module lorvane.cli: the selection record `UserSelect` and `print_md`.
//
// Every name the functions use is read from the module namespace (then the builtins) at the point
// where the equivalent Python code would read it, so rebinding a module attribute changes what
// later calls use, and the order of side effects is that of the Python statements in the comments.
#include "modules.hpp"

namespace lorvane {
namespace {

// "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）": 32 characters, with the
// full-width comma U+FF0C and the full-width parentheses U+FF08 / U+FF09.
constexpr const char *kHint =
    "[x] \u60a8\u6ca1\u6709\u9009\u62e9\u4efb\u4f55\u9009\u9879\uff0c\u8bf7\u91cd\u8bd5"
    "\uff08\u6309\u7a7a\u683c\u9009\u62e9\u9009\u9879\uff0c\u6309\u56de\u8f66\u786e\u8ba4\uff09";

const Name n_hint{kHint},
    n_single_warning{"Single selector loading error, system made random selection. Options: "},
    n_multiple_warning{"Multiple selector loading error, system made random selection. Options: "},
    n_exception_sep{", exception: "}, n_empty{""}, n_len{"len"}, n_exception{"Exception"}, n_logger{"logger"},
    n_warning{"warning"}, n_options{"options"}, n_join{"join"}, n_console{"Console"}, n_print{"print"},
    n_markdown{"Markdown"}, n_desc{"desc"}, n_print_md{"print_md"}, n_enumerate{"enumerate"}, n_choice{"Choice"},
    n_choices{"choices"}, n_list_prompt{"ListPrompt"}, n_checkbox_prompt{"CheckboxPrompt"}, n_title{"title"},
    n_prompt{"prompt"}, n_data{"data"}, n_random{"random"}, n_randint{"randint"}, n_sample{"sample"},
    n_range{"range"}, n_required{"required"}, n_text{"Text"}, n_red{"red"};
const Keywords kw_choice{"name", "data"}, kw_style{"style"};

// `format(value, "")`, as an f-string replacement field with no format spec does it.
py::object format_empty(Globals g, py::handle value) { return require(PyObject_Format(value.ptr(), g.str(n_empty).ptr())); }

// `len(options) <= 1`, with `len` looked up like any other name of the module.
bool at_most_one(Globals g, py::handle options) {
    py::object n = call(g[n_len], options);
    py::object one = py::int_(1);
    return truthy(require(PyObject_RichCompare(n.ptr(), one.ptr(), Py_LE)));
}

// The `except Exception as e:` clause: true when the caught error is handled here. The clause's
// name is evaluated while the error is being handled, as the interpreter does.
bool is_exception(Globals g, const py::error_already_set &e) {
    Handling h(e);
    return e.matches(g[n_exception]);
}

// logger.warning(f"{prefix}{self.options}, exception: {e}")
void warn(Globals g, const Name &prefix, py::handle self, const py::error_already_set &e) {
    py::object warning = g.attr(g[n_logger], n_warning);
    py::object options = format_empty(g, g.attr(self, n_options));
    py::object caught = format_empty(g, e.value());
    py::object pieces = py::make_tuple(g.str(prefix), options, g.str(n_exception_sep), caught);
    call(warning, g.method(g.str(n_empty), n_join, pieces));
}

// def print_md(md: str):
//     """Print Markdown text to console."""
//     Console().print(Markdown(md))
py::object print_md(Globals g, Args a) {
    py::object console = call(g[n_console]);
    py::object print = g.attr(console, n_print);
    py::object markdown = call(g[n_markdown], a[0]);
    call(print, markdown);
    return py::none();
}

// def __post_init__(self):
//     if self.desc:
//         print_md(self.desc)
//     self.choices = [Choice(name=option, data=index) for index, option in enumerate(self.options)]
py::object post_init(Globals g, Args a) {
    py::handle self = a[0];
    if (truthy(g.attr(self, n_desc))) {
        py::object print_md = g[n_print_md];
        call(print_md, g.attr(self, n_desc));
    }
    py::object enumerated = call(g[n_enumerate], g.attr(self, n_options));
    py::object choices = require(PyList_New(0));
    for (py::handle pair : enumerated) {
        auto [index, option] = unpack2(pair);
        require(PyList_Append(choices.ptr(), call_kw(g[n_choice], {option, index}, g.keywords(kw_choice)).ptr()));
    }
    g.set_attr(self, n_choices, choices);
    return py::none();
}

// def single_select(self) -> int:
//     """Return the index of the selected option."""
//     if len(self.options) <= 1:
//         return 0
//     try:
//         return ListPrompt(self.title, self.choices).prompt().data
//     except Exception as e:
//         logger.warning(f"Single selector ... Options: {self.options}, exception: {e}")
//         return random.randint(0, len(self.options) - 1)
py::object single_select(Globals g, Args a) {
    py::handle self = a[0];
    if (at_most_one(g, g.attr(self, n_options))) return py::int_(0);
    try {
        py::object prompt_class = g[n_list_prompt];
        py::object title = g.attr(self, n_title);
        py::object prompt = call(prompt_class, title, g.attr(self, n_choices));
        return g.attr(g.method(prompt, n_prompt), n_data);
    } catch (py::error_already_set &e) {
        if (!is_exception(g, e)) throw;
        Handling h(e);
        warn(g, n_single_warning, self, e);
        py::object randint = g.attr(g[n_random], n_randint);
        py::object m = call(g[n_len], g.attr(self, n_options));
        py::object one = py::int_(1);
        py::object upper = require(PyNumber_Subtract(m.ptr(), one.ptr()));
        return call(randint, py::int_(0), upper);
    }
}

// def multiple_select(self) -> List[int]:
//     """Return the indexes of the selected options."""
//     if len(self.options) <= 1:
//         return [0]
//     try:
//         while True:
//             selected = [choice.data for choice in CheckboxPrompt(self.title, self.choices).prompt()]
//             if self.required and not selected:
//                 Console().print(Text("[x] ...", style="red"))
//                 continue
//             return selected
//     except Exception as e:
//         logger.warning(f"Multiple selector ... Options: {self.options}, exception: {e}")
//         m = len(self.options)
//         k = random.randint(1, m)
//         return random.sample(range(0, m), k)
py::object multiple_select(Globals g, Args a) {
    py::handle self = a[0];
    if (at_most_one(g, g.attr(self, n_options))) {
        py::list only;
        only.append(py::int_(0));
        return only;
    }
    try {
        while (true) {
            py::object prompt_class = g[n_checkbox_prompt];
            py::object title = g.attr(self, n_title);
            py::object prompt = call(prompt_class, title, g.attr(self, n_choices));
            py::object answer = g.method(prompt, n_prompt);
            py::object selected = require(PyList_New(0));
            for (py::handle choice : answer) require(PyList_Append(selected.ptr(), g.attr(choice, n_data).ptr()));
            if (truthy(g.attr(self, n_required)) && !truthy(selected)) {
                py::object print = g.attr(call(g[n_console]), n_print);
                py::object hint = call_kw(g[n_text], {g.str(n_hint), g.str(n_red)}, g.keywords(kw_style));
                call(print, hint);
                continue;
            }
            return selected;
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(g, e)) throw;
        Handling h(e);
        warn(g, n_multiple_warning, self, e);
        py::object m = call(g[n_len], g.attr(self, n_options));
        py::object k = call(g.attr(g[n_random], n_randint), py::int_(1), m);
        py::object population = call(g[n_range], py::int_(0), m);
        return call(g.attr(g[n_random], n_sample), population, k);
    }
}

}  // namespace

void cli_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    import_module(g, "random");
    from_import(g, "dataclasses", {"dataclass"});
    from_import(g, "typing", {"List"});
    from_import(g, "loguru", {"logger"});
    from_import(g, "noneprompt", {"CheckboxPrompt", "ListPrompt", "Choice"});
    from_import(g, "rich.console", {"Console"});
    from_import(g, "rich.markdown", {"Markdown"});
    from_import(g, "rich.text", {"Text"});

    g.bind("print_md", Function(g, "print_md", print_md)
                           .pos("md").ann(g["str"])
                           .doc("Print Markdown text to console.")
                           .make());

    py::object record = make_class(g, "UserSelect", py::tuple(), py::dict(), [&](py::object ns) {
        // As a class body with a docstring and annotations runs: the annotations dict first.
        py::dict annotations;
        ns["__annotations__"] = annotations;
        ns["__doc__"] = "A class to help user select from a list of options.";
        annotations["options"] = g["List"][g["str"]];
        annotations["title"] = g["str"];
        ns["title"] = py::str("");
        annotations["desc"] = g["str"];
        ns["desc"] = py::str("");
        annotations["required"] = g["bool"];
        ns["required"] = py::bool_(true);
        ns["__post_init__"] = Function(g, "__post_init__", post_init)
                                  .qualname("UserSelect.__post_init__")
                                  .pos("self")
                                  .make();
        ns["single_select"] = Function(g, "single_select", single_select)
                                  .qualname("UserSelect.single_select")
                                  .pos("self")
                                  .returns(g["int"])
                                  .keeps_frame()  // loguru names its records after the calling frame
                                  .doc("Return the index of the selected option.")
                                  .make();
        ns["multiple_select"] = Function(g, "multiple_select", multiple_select)
                                    .qualname("UserSelect.multiple_select")
                                    .pos("self")
                                    .returns(g["List"][g["int"]])
                                    .keeps_frame()  // loguru names its records after the calling frame
                                    .doc("Return the indexes of the selected options.")
                                    .make();
    });
    g.bind("UserSelect", g["dataclass"](record));
}

}  // namespace lorvane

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

constexpr const char *kSingleWarning = "Single selector loading error, system made random selection. Options: ";
constexpr const char *kMultipleWarning = "Multiple selector loading error, system made random selection. Options: ";

// `format(value, "")`, as an f-string replacement field with no format spec does it.
py::object format_empty(py::handle value) {
    return require(PyObject_Format(value.ptr(), py::str("").ptr()));
}

// `len(options) <= 1`, with `len` looked up like any other name of the module.
bool at_most_one(Globals g, py::handle options) {
    py::object n = g["len"](options);
    return truthy(require(PyObject_RichCompare(n.ptr(), py::int_(1).ptr(), Py_LE)));
}

// The `except Exception as e:` clause: true when the caught error is handled here. The clause's
// name is evaluated while the error is being handled, as the interpreter does.
bool is_exception(Globals g, const py::error_already_set &e) {
    Handling h(e);
    return e.matches(g["Exception"]);
}

// logger.warning(f"{prefix}{self.options}, exception: {e}")
void warn(Globals g, const char *prefix, py::handle self, const py::error_already_set &e) {
    py::object warning = g["logger"].attr("warning");
    py::object options = format_empty(self.attr("options"));
    py::object caught = format_empty(e.value());
    py::object message = py::str("").attr("join")(py::make_tuple(py::str(prefix), options, py::str(", exception: "), caught));
    warning(message);
}

// def print_md(md: str):
//     """Print Markdown text to console."""
//     Console().print(Markdown(md))
py::object print_md(Globals g, Args a) {
    py::object console = g["Console"]();
    py::object print = console.attr("print");
    py::object markdown = g["Markdown"](a[0]);
    print(markdown);
    return py::none();
}

// def __post_init__(self):
//     if self.desc:
//         print_md(self.desc)
//     self.choices = [Choice(name=option, data=index) for index, option in enumerate(self.options)]
py::object post_init(Globals g, Args a) {
    py::handle self = a[0];
    if (truthy(self.attr("desc"))) g["print_md"](self.attr("desc"));
    py::object enumerated = g["enumerate"](self.attr("options"));
    py::list choices;
    for (py::handle pair : enumerated) {
        auto [index, option] = unpack2(pair);
        choices.append(g["Choice"]("name"_a = option, "data"_a = index));
    }
    self.attr("choices") = choices;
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
    if (at_most_one(g, self.attr("options"))) return py::int_(0);
    try {
        py::object prompt_class = g["ListPrompt"];
        py::object prompt = prompt_class(self.attr("title"), self.attr("choices"));
        return prompt.attr("prompt")().attr("data");
    } catch (py::error_already_set &e) {
        if (!is_exception(g, e)) throw;
        Handling h(e);
        warn(g, kSingleWarning, self, e);
        py::object randint = g["random"].attr("randint");
        py::object m = g["len"](self.attr("options"));
        py::object upper = require(PyNumber_Subtract(m.ptr(), py::int_(1).ptr()));
        return randint(py::int_(0), upper);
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
    if (at_most_one(g, self.attr("options"))) {
        py::list only;
        only.append(py::int_(0));
        return only;
    }
    try {
        while (true) {
            py::object prompt_class = g["CheckboxPrompt"];
            py::object answer = prompt_class(self.attr("title"), self.attr("choices")).attr("prompt")();
            py::list selected;
            for (py::handle choice : answer) selected.append(choice.attr("data"));
            if (truthy(self.attr("required")) && !truthy(selected)) {
                py::object print = g["Console"]().attr("print");
                print(g["Text"](py::str(kHint), "style"_a = "red"));
                continue;
            }
            return selected;
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(g, e)) throw;
        Handling h(e);
        warn(g, kMultipleWarning, self, e);
        py::object m = g["len"](self.attr("options"));
        py::object k = g["random"].attr("randint")(py::int_(1), m);
        py::object population = g["range"](py::int_(0), m);
        return g["random"].attr("sample")(population, k);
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
                                  .doc("Return the index of the selected option.")
                                  .make();
        ns["multiple_select"] = Function(g, "multiple_select", multiple_select)
                                    .qualname("UserSelect.multiple_select")
                                    .pos("self")
                                    .returns(g["List"][g["int"]])
                                    .doc("Return the indexes of the selected options.")
                                    .make();
    });
    g.bind("UserSelect", g["dataclass"](record));
}

}  // namespace lorvane

"""lorvane.cli: the module body, the record `UserSelect`, `__post_init__` and `print_md`."""

import dataclasses
import inspect
import sys
import types
from typing import List

import pytest

import lorvane.cli as cli

HINT = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）"


# --- the module body ----------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [name for name in vars(cli) if not (name.startswith("__") and name.endswith("__"))]
    assert names == [
        "random",
        "dataclass",
        "List",
        "logger",
        "CheckboxPrompt",
        "ListPrompt",
        "Choice",
        "Console",
        "Markdown",
        "Text",
        "print_md",
        "UserSelect",
    ]


def test_module_bindings_are_the_library_objects():
    import random

    import loguru
    import noneprompt
    import rich.console
    import rich.markdown
    import rich.text

    assert cli.random is random
    assert cli.dataclass is dataclasses.dataclass
    assert cli.List is List
    assert cli.logger is loguru.logger
    assert cli.CheckboxPrompt is noneprompt.CheckboxPrompt
    assert cli.ListPrompt is noneprompt.ListPrompt
    assert cli.Choice is noneprompt.Choice
    assert cli.Console is rich.console.Console
    assert cli.Markdown is rich.markdown.Markdown
    assert cli.Text is rich.text.Text


def test_module_has_no_docstring_and_no_all():
    assert cli.__doc__ is None
    assert not hasattr(cli, "__all__")
    assert cli.__name__ == "lorvane.cli"
    assert sys.modules["lorvane.cli"] is cli


# --- the class and its function objects ---------------------------------------------------------


@dataclasses.dataclass
class Reference:
    """What the standard decorator makes of the same declaration."""

    options: List[str]
    title: str = ""
    desc: str = ""
    required: bool = True


def test_class_declaration():
    U = cli.UserSelect
    assert type(U) is type
    assert U.__bases__ == (object,)
    assert U.__module__ == "lorvane.cli"
    assert U.__qualname__ == "UserSelect"
    assert U.__name__ == "UserSelect"
    assert U.__doc__ == "A class to help user select from a list of options."
    assert list(U.__annotations__) == ["options", "title", "desc", "required"]
    assert U.__annotations__ == {"options": List[str], "title": str, "desc": str, "required": bool}
    assert U.title == "" and U.desc == "" and U.required is True
    assert "options" not in vars(U)
    body = [n for n in vars(U) if n in ("title", "desc", "required", "__post_init__", "single_select", "multiple_select")]
    assert body == ["title", "desc", "required", "__post_init__", "single_select", "multiple_select"]


def test_decorator_options_are_the_defaults():
    params, ref = cli.UserSelect.__dataclass_params__, Reference.__dataclass_params__
    for option in ("init", "repr", "eq", "order", "unsafe_hash", "frozen"):
        assert getattr(params, option) == getattr(ref, option), option
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cli.UserSelect)] == [
        ("options", List[str], dataclasses.MISSING),
        ("title", str, ""),
        ("desc", str, ""),
        ("required", bool, True),
    ]
    assert cli.UserSelect.__hash__ is None
    if sys.version_info >= (3, 10):
        assert cli.UserSelect.__match_args__ == ("options", "title", "desc", "required")


def test_initializer_signature_is_the_standard_one():
    sig = inspect.signature(cli.UserSelect.__init__)
    assert sig == inspect.signature(Reference.__init__)
    assert str(sig) == "(self, options: List[str], title: str = '', desc: str = '', required: bool = True) -> None"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert cli.UserSelect.__init__.__qualname__ == Reference.__init__.__qualname__.replace("Reference", "UserSelect")


@pytest.mark.parametrize(
    "name, qualname, doc, signature, annotations",
    [
        ("__post_init__", "UserSelect.__post_init__", None, "(self)", {}),
        ("single_select", "UserSelect.single_select", "Return the index of the selected option.", "(self) -> int",
         {"return": int}),
        ("multiple_select", "UserSelect.multiple_select", "Return the indexes of the selected options.",
         "(self) -> List[int]", {"return": List[int]}),
    ],
)
def test_methods_are_functions(name, qualname, doc, signature, annotations):
    fn = vars(cli.UserSelect)[name]
    assert type(fn) is types.FunctionType
    assert fn.__name__ == name
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "lorvane.cli"
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None


def test_print_md_is_a_function():
    fn = cli.print_md
    assert type(fn) is types.FunctionType
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("print_md", "print_md", "lorvane.cli")
    assert fn.__doc__ == "Print Markdown text to console."
    assert str(inspect.signature(fn)) == "(md: str)"
    assert fn.__annotations__ == {"md": str}
    assert fn.__globals__ is vars(cli)


# --- records: construction, representation, equality, hashing ----------------------------------


def test_two_options_and_nothing_else(capsys):
    record = cli.UserSelect(["first", "second"])
    assert (record.options, record.title, record.desc, record.required) == (["first", "second"], "", "", True)
    assert capsys.readouterr() == ("", "")
    assert [type(c) for c in record.choices] == [cli.Choice, cli.Choice]
    assert [(c.name, c.data) for c in record.choices] == [("first", 0), ("second", 1)]


def test_empty_options_give_empty_choices():
    record = cli.UserSelect([])
    assert record.choices == [] and type(record.choices) is list


def test_fields_positionally_in_field_order(capsys):
    record = cli.UserSelect(["a", "b"], "Question?", "some *text*", False)
    assert (record.options, record.title, record.desc, record.required) == (["a", "b"], "Question?", "some *text*", False)
    assert "some text" in capsys.readouterr().out


def test_fields_by_keyword():
    record = cli.UserSelect(required=False, desc="", title="T", options=("x",))
    assert (record.options, record.title, record.desc, record.required) == (("x",), "T", "", False)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((), {"title": "t"}), ((["a"], "t", "d", True, "extra"), {}), ((["a"],), {"choices": []})],
    ids=["nothing", "no-options", "too-many", "choices-is-no-field"],
)
def test_constructor_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        cli.UserSelect(*args, **kwargs)


def test_representation():
    record = cli.UserSelect(["a", "b'c"], title="Q", desc="", required=False)
    assert repr(record) == "UserSelect(options=['a', \"b'c\"], title='Q', desc='', required=False)"
    reference = Reference(["a", "b'c"], title="Q", desc="", required=False)
    assert repr(record) == repr(reference).replace("Reference", "UserSelect", 1)
    assert "choices" not in repr(record)


def test_equality_ignores_choices():
    a, b = cli.UserSelect(["a", "b"], "t"), cli.UserSelect(["a", "b"], "t")
    assert a.choices is not b.choices
    assert a == b
    b.choices = []
    assert a == b
    assert a != cli.UserSelect(["a", "b"], "t", required=False)
    assert a != cli.UserSelect(["a", "c"], "t")


def test_equality_with_other_classes_is_not_implemented():
    record = cli.UserSelect(["a"])

    class Sub(cli.UserSelect):
        pass

    assert record.__eq__(Sub(["a"])) is NotImplemented
    assert record != Sub(["a"])
    assert record.__eq__(("a",)) is NotImplemented
    assert record != Reference(["a"])


def test_records_cannot_be_hashed():
    record = cli.UserSelect(["a"])
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises(TypeError):
        {record}
    with pytest.raises(TypeError):
        {record: 1}


def test_fields_stay_writable_and_choices_stay_fixed():
    record = cli.UserSelect(["a", "b"])
    before = record.choices
    record.options = ["c"]
    record.title = "new"
    record.required = False
    assert record.choices is before
    assert [c.name for c in record.choices] == ["a", "b"]


# --- __post_init__ ------------------------------------------------------------------------------


class Calls:
    """Records calls; `result` is what every call returns."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize(
    "desc, printed",
    [("", []), ("# Heading", ["# Heading"]), (" ", [" "]), ("两行\n文本", ["两行\n文本"])],
    ids=["empty", "markdown", "blank-is-true", "chinese"],
)
def test_desc_goes_through_print_md_once(monkeypatch, desc, printed):
    recorder = Calls()
    monkeypatch.setattr(cli, "print_md", recorder)
    record = cli.UserSelect(["only"], desc=desc)
    assert recorder.calls == [((d,), {}) for d in printed]
    record.single_select()
    record.multiple_select()
    assert len(recorder.calls) == len(printed)


def test_desc_printed_before_choices_exist(monkeypatch):
    seen = []
    monkeypatch.setattr(cli, "print_md", lambda md: seen.append(hasattr(record_holder[0], "choices")))
    record_holder = []

    class Spy(cli.UserSelect):
        def __post_init__(self):
            record_holder.append(self)
            super().__post_init__()

    record = Spy(["a"], desc="text")
    assert seen == [False]
    assert hasattr(record, "choices")


@pytest.mark.parametrize("desc, reads", [("", 1), ("text", 2)])
def test_desc_is_read_once_or_twice(monkeypatch, desc, reads):
    monkeypatch.setattr(cli, "print_md", Calls())
    count = []

    class Counting(cli.UserSelect):
        def __getattribute__(self, name):
            if name == "desc":
                count.append(name)
            return object.__getattribute__(self, name)

    Counting(["a"], desc=desc)
    assert len(count) == reads


def test_choices_are_made_by_keyword(monkeypatch):
    recorder = Calls()
    made = []

    def choice(*args, **kwargs):
        recorder(*args, **kwargs)
        made.append(object())
        return made[-1]

    monkeypatch.setattr(cli, "Choice", choice)
    record = cli.UserSelect(["x", "y", "z"])
    assert recorder.calls == [((), {"name": "x", "data": 0}), ((), {"name": "y", "data": 1}), ((), {"name": "z", "data": 2})]
    assert all(list(kwargs) == ["name", "data"] for _, kwargs in recorder.calls)
    assert record.choices == made


@pytest.mark.parametrize(
    "options, names",
    [
        (("a", "b"), ["a", "b"]),
        (iter(["p", "q"]), ["p", "q"]),
        ({"k1": 1, "k2": 2}, ["k1", "k2"]),
        ("ab", ["a", "b"]),
        ([1, None], [1, None]),
    ],
    ids=["tuple", "iterator", "dict", "string", "non-strings"],
)
def test_any_iterable_gives_entries(options, names):
    record = cli.UserSelect(options)
    assert [(c.name, c.data) for c in record.choices] == [(n, i) for i, n in enumerate(names)]


@pytest.mark.parametrize("options", [None, 5, object()], ids=["none", "int", "object"])
def test_options_that_cannot_be_iterated(options):
    with pytest.raises(TypeError, match="not iterable"):
        cli.UserSelect(options)


def test_choice_failure_propagates(monkeypatch):
    def broken(**kwargs):
        raise ValueError("no choice")

    monkeypatch.setattr(cli, "Choice", broken)
    with pytest.raises(ValueError, match="no choice"):
        cli.UserSelect(["a"])
    assert cli.UserSelect([]).choices == []  # no entry, no `Choice` call


def test_choice_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(cli, "Choice")
    with pytest.raises(NameError, match="Choice"):
        cli.UserSelect(["a"])


def test_print_md_failure_propagates(monkeypatch):
    def broken(md):
        raise RuntimeError("cannot print")

    monkeypatch.setattr(cli, "print_md", broken)
    with pytest.raises(RuntimeError, match="cannot print"):
        cli.UserSelect(["a"], desc="x")


# --- print_md -----------------------------------------------------------------------------------


class FakeConsole:
    instances = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.printed = args, kwargs, []
        FakeConsole.instances.append(self)
        FakeConsole.events.append("Console")

    def print(self, *args, **kwargs):
        self.printed.append((args, kwargs))
        FakeConsole.events.append("print")
        return "ignored"


@pytest.fixture
def fake_console(monkeypatch):
    FakeConsole.instances = []
    FakeConsole.events = []
    monkeypatch.setattr(cli, "Console", FakeConsole)
    return FakeConsole


def test_print_md_calls(monkeypatch, fake_console):
    markdowns = []

    def markdown(*args, **kwargs):
        fake_console.events.append("Markdown")
        markdowns.append((args, kwargs, object()))
        return markdowns[-1][2]

    monkeypatch.setattr(cli, "Markdown", markdown)
    assert cli.print_md("# hi") is None
    assert cli.print_md(md="two") is None
    assert fake_console.events == ["Console", "Markdown", "print"] * 2
    assert [(a, k) for a, k, _ in markdowns] == [(("# hi",), {}), (("two",), {})]
    first, second = fake_console.instances
    assert first is not second
    assert (first.args, first.kwargs) == ((), {})
    assert first.printed == [((markdowns[0][2],), {})]
    assert second.printed == [((markdowns[1][2],), {})]


def test_print_md_renders_markdown(capsys):
    cli.print_md("# Title\n\nSome *emphasis* and `code`.")
    out = capsys.readouterr().out
    assert "Title" in out
    assert "Some emphasis and code." in out
    assert "*" not in out and "#" not in out


def test_print_md_errors_propagate(monkeypatch):
    def broken(*args):
        raise OSError("no terminal")

    monkeypatch.setattr(cli, "Markdown", broken)
    with pytest.raises(OSError, match="no terminal"):
        cli.print_md("x")


def test_print_md_needs_md():
    with pytest.raises(TypeError):
        cli.print_md()


def test_hint_text():
    assert len(HINT) == 32
    assert HINT.startswith("[x] ")
    assert [hex(ord(c)) for c in HINT if ord(c) > 0xFF00] == ["0xff0c", "0xff08", "0xff0c", "0xff09"]

"""ConfigNode.mock_with_blank and mock_cli: placeholder templates, and choosing union members at the terminal."""

import io
import json
import os
import sys
import textwrap
from typing import Dict, List, Literal, Optional, Union

import pexpect
import pydantic
import pytest
from pydantic import ConfigDict

import lorvane.cli as cli
import lorvane.node as node
from lorvane import ConfigLeaf, ConfigNode
from test_cli_select import FakePrompts, FakeRandom, Recorder, no_real_prompt  # noqa: F401  (autouse fixture)

BOOL, INT, FLOAT, STR = (
    "____在此填写`true`或`false`____",
    "____在此填写整数____",
    "____在此填写小数____",
    "____在此填写字符串____",
)


def drawn(cls, **values):
    """A node class whose `mock` gives these values instead of random ones."""

    def mock(klass):
        return klass.model_construct(**values)

    cls.mock = classmethod(mock)
    return cls


class Child(ConfigNode):
    a: int
    b: str = "child default"


drawn(Child, a=1, b="drawn")


class Blank(ConfigNode):
    number: int
    text: str = "declared"
    maybe: Optional[int] = None
    maybe_drawn: Optional[int] = None
    numbers: List[int]
    mapping: Dict[str, float]
    flag: bool
    ratio: float
    child: Child
    child_default: Child = Child(a=9)


drawn(
    Blank,
    number=5,
    text="drawn",
    maybe=None,
    maybe_drawn=3,
    numbers=[1, 2, 3],
    mapping={"k": 0.5},
    flag=True,
    ratio=0.25,
    child=Child.model_construct(a=2, b="x"),
    child_default=Child.model_construct(a=2, b="x"),
)


@pytest.mark.parametrize(
    "field, expected",
    [
        ("number", INT),
        ("text", "declared"),  # a real default stays
        ("maybe", None),  # the placeholder follows the drawn value: None stays None
        ("maybe_drawn", INT),
        ("numbers", [INT, INT, INT]),
        ("mapping", {"k": FLOAT}),
        ("flag", BOOL),
        ("ratio", FLOAT),
        ("child", Child.model_construct(a=INT, b="child default")),  # a template of its own
        ("child_default", Child(a=9)),  # a real default, not entered
    ],
)
def test_mock_with_blank(field, expected):
    template = Blank.mock_with_blank()
    assert type(template) is Blank
    assert getattr(template, field) == expected


def test_mock_with_blank_templates_the_values_own_class():
    class Plus(Child):
        c: float

    drawn(Plus, a=1, b="x", c=1.5)

    class Holder(ConfigNode):
        child: Child

    drawn(Holder, child=Plus.model_construct(a=1, b="x", c=1.5))
    template = Holder.mock_with_blank()
    assert type(template.child) is Plus
    assert template.child.model_dump(warnings=False) == {"a": INT, "b": "child default", "c": FLOAT}


def test_mock_with_blank_under_assignment_validation_fails_at_the_first_placeholder():
    class Checked(ConfigNode):
        model_config = ConfigDict(validate_assignment=True)
        n: int

    drawn(Checked, n=1)
    with pytest.raises(pydantic.ValidationError) as info:
        Checked.mock_with_blank()
    assert info.value.errors()[0]["input"] == INT


def test_mock_with_blank_with_the_real_factory():
    class RealChild(ConfigNode):
        a: int
        b: str = "child default"

    class Real(ConfigNode):
        count: int
        name: str = "n"
        inner: RealChild

    template = Real.mock_with_blank()
    assert template.model_dump(warnings=False) == {"count": INT, "name": "n", "inner": {"a": INT, "b": "child default"}}


# mock_cli.  The real UserSelect runs; its prompt and console are stand-ins that record.


class Questions:
    """Installs FakePrompts as the list prompt and records every question and printed description."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.events = []
        self.records = []
        real = cli.UserSelect

        def recording(*args, **kwargs):
            self.records.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(node, "UserSelect", recording)
        monkeypatch.setattr(cli, "print_md", lambda md: self.events.append(("md", md)))

    def answer(self, *indexes):
        def pick(i):
            return lambda entries: entries[i]

        self.prompts = FakePrompts(*(pick(i) if isinstance(i, int) else i for i in indexes))
        self.prompts.events = self.events
        self.monkeypatch.setattr(cli, "ListPrompt", self.prompts)

    def titles(self):
        return [args[0] for args, kwargs in self.prompts.made]

    def labels(self):
        return [args[0] for args, kwargs in self.records]


@pytest.fixture
def questions(monkeypatch):
    return Questions(monkeypatch)


class Titled(ConfigNode):
    model_config = ConfigDict(title="Titled member")
    t: int


class Untitled(ConfigNode):
    u: str


class Parent(ConfigNode):
    """Pick **one**."""

    model_config = ConfigDict(title="Parent question")
    first: Union[Titled, Untitled]
    after: int


@pytest.mark.parametrize("choice, cls, dumped", [(0, Titled, {"t": INT}), (1, Untitled, {"u": STR})])
def test_union_field_asks_with_the_nodes_title_and_description(questions, choice, cls, dumped):
    questions.answer(choice)
    template = Parent.mock_cli()
    assert questions.records == [
        ((["Titled member", "Untitled"],), {"title": "Parent question", "desc": "Pick **one**."})
    ]
    assert questions.events == [("md", "Pick **one**."), ("prompt-made",)]
    assert type(template.first) is cls and template.first.model_dump(warnings=False) == dumped
    assert template.after == INT


class Deep(ConfigNode):
    model_config = ConfigDict(title="Deep question")
    inner: Union[Titled, Untitled]


class Nested(ConfigNode):
    model_config = ConfigDict(title="Nested question")
    first: Union[Titled, Deep]
    node: Deep
    second: Union[Untitled, Titled]


def test_questions_come_depth_first_in_declaration_order(questions):
    questions.answer(1, 0, 1, 0)  # Deep, its Titled; the node field's Untitled; then Untitled
    template = Nested.mock_cli()
    assert questions.titles() == ["Nested question", "Deep question", "Deep question", "Nested question"]
    assert type(template.first) is Deep and type(template.first.inner) is Titled
    assert type(template.node) is Deep and type(template.node.inner) is Untitled
    assert type(template.second) is Untitled


def test_two_union_fields_both_carry_the_nodes_title_and_print_its_description(questions):
    class Two(ConfigNode):
        """Both."""

        model_config = ConfigDict(title="Two")
        x: Union[Titled, Untitled]
        y: Union[Untitled, Titled]

    questions.answer(0, 0)
    Two.mock_cli()
    assert [kwargs for args, kwargs in questions.records] == [{"title": "Two", "desc": "Both."}] * 2
    assert questions.events == [("md", "Both."), ("prompt-made",)] * 2


def test_union_question_comes_first_even_over_a_real_default(questions):
    class Defaulted(ConfigNode):
        pick: Union[Titled, Untitled] = Titled(t=4)

    questions.answer(1)
    template = Defaulted.mock_cli()
    assert questions.records[0][1] == {"title": "", "desc": ""}
    assert type(template.pick) is Untitled


def test_failing_prompt_chooses_at_random_and_completes(questions, monkeypatch):
    log = Recorder()
    monkeypatch.setattr(cli, "logger", log)
    monkeypatch.setattr(cli, "random", FakeRandom([], randint=1))
    questions.answer(RuntimeError("no terminal"))
    template = Parent.mock_cli()
    assert type(template.first) is Untitled and template.after == INT
    assert len(log.calls) == 1


def test_errors_pass_unchanged(questions, monkeypatch):
    class Refusing(ConfigNode):
        x: Union[Titled, Untitled]

        def verify_constraints(self):
            raise ValueError("never")

    with pytest.raises(RuntimeError, match="^After trying 1000 times, mock never succeeded$"):
        Refusing.mock_cli()


# Members that are no node classes.


class Mixed(ConfigNode):
    model_config = ConfigDict(title="Mixed")
    value: Union[int, bool, float, str, None, List[int], Literal["x", "y"], Dict[str, int], Titled]


MIXED_LABELS = ["int", "bool", "float", "str", "None", "List[int]", "Literal['x', 'y']", "Dict[str, int]", "Titled member"]


@pytest.mark.parametrize(
    "choice, drawn_value, expected",
    [
        (0, 3, INT),
        (1, 3, BOOL),
        (2, 3, FLOAT),
        (3, 3, STR),
        (4, 3, None),
        (5, [1, 2], [INT, INT]),  # the template value as it was
        (6, "x", STR),
        (7, {"k": 1}, {"k": INT}),
        (5, Titled.model_construct(t=1), None),  # the template held a node: nothing of it is kept
    ],
)
def test_non_node_members(questions, choice, drawn_value, expected):
    drawn(Mixed, value=drawn_value)
    questions.answer(choice)
    template = Mixed.mock_cli()
    assert questions.labels() == [MIXED_LABELS]
    assert template.value == expected


def test_non_node_member_classes_follow_their_builtin_base(questions):
    import enum

    class Level(enum.IntEnum):
        low = 1

    class Kind(str, enum.Enum):
        a = "a"

    class Enums(ConfigNode):
        value: Union[Level, Kind]

    for choice, expected in [(0, INT), (1, STR)]:
        questions.answer(choice)
        assert Enums.mock_cli().value == expected
    assert questions.labels() == [["Level", "Kind"]] * 2


def test_optional_node(questions):
    class Maybe(ConfigNode):
        child: Optional[Titled] = None

    questions.answer(0, 1)
    assert type(Maybe.mock_cli().child) is Titled
    assert Maybe.mock_cli().child is None
    assert questions.labels() == [["Titled member", "None"]] * 2


def test_node_valued_fields_and_leaves_get_their_own_interactive_template(questions):
    class Mode(ConfigLeaf):
        root: int = 1

    class Holder(ConfigNode):
        deep: Deep
        mode: Mode

    questions.answer(1)
    template = Holder.mock_cli()
    assert type(template.deep.inner) is Untitled and template.mode == Mode(1)


# At a real terminal.

PROGRAM = textwrap.dedent(
    """
    from typing import Union

    from pydantic import ConfigDict

    from lorvane import ConfigNode


    class Disk(ConfigNode):
        model_config = ConfigDict(title="Disk storage")
        path: str
        size: int


    class Memory(ConfigNode):
        ratio: float
        enabled: bool


    class Storage(ConfigNode):
        \"\"\"Where the **cache** lives.\"\"\"

        model_config = ConfigDict(title="Choose the storage")
        backend: Union[Disk, Memory]


    print("RESULT=" + Storage.mock_cli().model_dump_json(warnings=False), flush=True)
    """
)


def test_mock_cli_at_a_terminal(tmp_path):
    from test_cli_terminal import DOWN, ENTER, environment

    program = tmp_path / "template.py"
    program.write_text(PROGRAM, encoding="utf-8")
    screen = io.StringIO()
    child = pexpect.spawn(sys.executable, [str(program)], cwd=str(tmp_path), env=environment(), encoding="utf-8",
                          dimensions=(24, 100), timeout=60)
    child.logfile_read = screen
    try:
        child.expect_exact("cache")
        child.expect_exact("Choose the storage")
        child.expect_exact("Memory")
        child.send(DOWN)
        child.send(ENTER)
        child.expect(r"RESULT=(.*?)\r\n")
        result = json.loads(child.match.group(1))
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0
    output = screen.getvalue()
    # The description went through Markdown before the question: no asterisks left, the words first.
    assert "**" not in output and output.index("Where the") < output.index("Choose the storage")
    assert output.index("Disk storage") < output.index("Memory")
    assert "selector loading error" not in output
    assert result == {"backend": {"ratio": FLOAT, "enabled": BOOL}}

"""The package's functions run their C++ bodies by two roads: straight from their vectorcall entry
(calls from C, and from Python code on interpreters that do not inline the call), and through the
forwarding stub (calls with keywords or defaults to bind, and calls the interpreter inlines). Both
roads must look the same from Python."""

import builtins
import functools
import os
import sys
import traceback

import pytest

import lorvane.utils as utils
from lorvane import ConfigNode


def direct(fn, *args):
    # functools.partial calls through the function's vectorcall entry, with no frame of its own.
    return functools.partial(fn, *args)()


def entries(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - any error of the body
        frames = [f for f in traceback.extract_tb(error.__traceback__) if f.filename != __file__]
        return type(error), str(error), [(f.name, f.lineno, os.path.basename(f.filename)) for f in frames]
    raise AssertionError("no error")


class Titled(ConfigNode):
    """A description."""


@pytest.mark.parametrize(
    ("through_entry", "through_stub"),
    [
        (lambda: direct(utils.remove_intent_of_text, "\n  a\n  b"), lambda: utils.remove_intent_of_text(text="\n  a\n  b")),
        (lambda: direct(utils._convert_text_to_comment, "a\nb", 2, 1), lambda: utils._convert_text_to_comment("a\nb", 2, indent_level=1)),
        (lambda: direct(utils.get_blank_repr_for_field, [1, {"k": 2.5}]), lambda: utils.get_blank_repr_for_field(field_value=[1, {"k": 2.5}])),
        (lambda: direct(Titled.get_comment), lambda: Titled.get_comment()),
        (lambda: direct(Titled().verify_constraints), lambda: Titled().verify_constraints()),
    ],
)
def test_both_roads_give_the_same_result(through_entry, through_stub):
    assert through_entry() == through_stub()


def test_an_error_of_the_body_has_the_same_traceback_on_both_roads():
    via_entry = entries(lambda: direct(utils.remove_intent_of_text, 3))
    via_stub = entries(lambda: utils.remove_intent_of_text(text=3))
    assert via_entry == via_stub == (
        AttributeError,
        "'int' object has no attribute 'splitlines'",
        [("remove_intent_of_text", via_stub[2][0][1], "utils.py")],
    )


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: direct(utils.remove_intent_of_text), "missing 1 required positional argument: 'text'"),
        (lambda: direct(utils.remove_intent_of_text, "a", "b"), "takes 1 positional argument but 2 were given"),
        (lambda: direct(utils._convert_text_to_comment, "a"), "missing 1 required positional argument: 'indent'"),
        (lambda: functools.partial(utils.remove_intent_of_text, "a", text="b")(), "got multiple values for argument 'text'"),
        (lambda: functools.partial(utils.remove_intent_of_text, txt="a")(), "got an unexpected keyword argument 'txt'"),
        (lambda: functools.partial(Titled().model_dump_yaml, 1)(), "takes 1 positional argument but 2 were given"),
    ],
)
def test_calls_the_entry_cannot_bind_get_the_interpreters_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_keywords_bind_by_name_on_the_entry():
    assert direct(functools.partial(utils._convert_text_to_comment, indent_level=1, indent=2), "x") == "  # x"
    node = Titled()
    # Keyword-only options with their defaults, some given by name.
    assert direct(functools.partial(node.model_dump_yaml, comment=True)) == node.model_dump_yaml(comment=True)
    assert direct(node.model_dump_yaml) == node.model_dump_yaml()


def test_defaults_are_bound_by_the_interpreter():
    assert direct(utils._convert_text_to_comment, "x", 2) == "# x"
    assert list(map(utils._convert_text_to_comment, ["x"], [2], [2])) == ["    # x"]


def test_deep_recursion_is_a_recursion_error():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        direct(utils.get_blank_repr_for_field, value)
    assert utils.get_blank_repr_for_field([[1]]) == [["____在此填写整数____"]]


def test_recursion_on_the_entry_counts_against_the_interpreters_limit():
    # As a chain of Python calls would: the limit set by sys.setrecursionlimit holds, raised or lowered.
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    limit = sys.getrecursionlimit()

    def nested(levels):
        value = []
        for _ in range(levels):
            value = [value]
        return value

    try:
        sys.setrecursionlimit(depth + 100)
        assert direct(utils.get_blank_repr_for_field, nested(50)) == nested(50)
        with pytest.raises(RecursionError):
            direct(utils.get_blank_repr_for_field, nested(150))
        sys.setrecursionlimit(depth + 1000)
        assert direct(utils.get_blank_repr_for_field, nested(900)) == nested(900)
    finally:
        sys.setrecursionlimit(limit)


def test_the_builtins_are_the_functions_not_the_callers():
    caller = {"__builtins__": {"str": bytes}, "call": functools.partial(utils.get_blank_repr_for_field, "s")}
    exec("result = call()", caller)
    assert caller["result"] == "____在此填写字符串____"


def test_rebinding_module_and_builtin_names_is_seen_by_the_next_call(monkeypatch):
    # The bodies remember where a name was found only while neither namespace changes.
    assert direct(utils.get_blank_repr_for_field, "s") == "____在此填写字符串____"
    monkeypatch.setattr(utils, "str", bytes, raising=False)
    assert direct(utils.get_blank_repr_for_field, "s") == "s"
    monkeypatch.delattr(utils, "str")
    assert direct(utils.get_blank_repr_for_field, "s") == "____在此填写字符串____"

    assert direct(utils._convert_text_to_comment, "x", 2, 1) == "  # x"
    monkeypatch.setattr(builtins, "max", lambda *args: 3)
    assert direct(utils._convert_text_to_comment, "x", 2, 1) == "      # x"


def test_the_metaclass_finds_the_class_statements_locals_on_both_roads():
    def define():
        class Inner(ConfigNode):
            value: int = 1

        class Outer(ConfigNode):
            inner: "Inner"

        return Outer

    assert define().model_validate({"inner": {}}).inner.value == 1
    # A keyword named like the metaclass's first parameter makes the call take the stub's road.
    with pytest.raises(TypeError):
        type(ConfigNode)("Bad", (ConfigNode,), {}, cls=1)


def test_calls_on_the_entry_do_not_leak(growth):
    fns = [
        functools.partial(utils.remove_intent_of_text, "\n    a\n      b\n"),
        functools.partial(utils.get_blank_repr_for_field, {"k": [1, 2.5, "s"]}),
        functools.partial(Titled.get_comment),
        functools.partial(utils.remove_intent_of_text, 3),
        functools.partial(utils._convert_text_to_comment, "x", None),
    ]

    def work():
        for _ in range(2000):
            for fn in fns:
                try:
                    fn()
                except (TypeError, AttributeError):
                    pass

    objects, memory = growth(work)
    assert objects < 100
    assert memory < 32 * 1024


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the entry is set through PyFunction_SetVectorcall from 3.12 on")
def test_python_callers_take_the_entry_from_312_on():
    # The interpreter inlines only functions whose entry is its own; a traceback of an error raised
    # by the body still shows the function once.
    frames = entries(lambda: utils.remove_intent_of_text(3))[2]
    assert [name for name, _, _ in frames] == ["remove_intent_of_text"]


# Attribute reads that the bodies make on classes and instances take a short road where the class
# reads attributes as `type` or `object` do; what they find must be what the interpreter finds.


def test_an_instance_attribute_shadows_the_method_it_names():
    calls = []
    node = Titled()
    object.__setattr__(node, "verify_constraints", lambda: calls.append("own"))
    assert node._node_validator() is node
    assert calls == ["own"]


def test_a_metaclass_that_reads_attributes_its_own_way_is_asked():
    class Meta(type(ConfigNode)):
        def __getattribute__(cls, name):
            if name == "model_config":
                return {"title": "from the metaclass"}
            return super().__getattribute__(name)

    class Odd(ConfigNode, metaclass=Meta):
        pass

    assert Odd.get_title() == "from the metaclass"
    assert direct(Odd.get_comment) == "from the metaclass"


def test_class_reads_follow_descriptors_as_the_interpreter_does():
    class Meta(type(ConfigNode)):
        @property
        def get_doc(cls):  # a data descriptor of the metaclass wins over the class's own method
            return lambda: "from the metaclass property"

    class WithMeta(ConfigNode, metaclass=Meta):
        """Own doc."""

    class Plain(ConfigNode):
        """Own doc."""

        model_config = {"title": "T"}

    assert WithMeta.get_comment() == "from the metaclass property"
    assert Plain.get_comment() == "T\nOwn doc."
    Plain.get_doc = classmethod(lambda cls: "replaced")
    assert Plain.get_comment() == "T\nreplaced"

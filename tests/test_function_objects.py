import inspect
import re
import types
import typing

import pytest
from pydantic.json_schema import JsonSchemaValue

import lorvane.utils as utils

P = inspect.Parameter
EMPTY = inspect.Signature.empty

FUNCTIONS = [
    pytest.param(
        "_convert_text_to_comment",
        "将普通文本转换为 yaml 文件中的注释",
        [
            P("comment_text", P.POSITIONAL_OR_KEYWORD, annotation=str),
            P("indent", P.POSITIONAL_OR_KEYWORD, annotation=int),
            P("indent_level", P.POSITIONAL_OR_KEYWORD, default=0, annotation=int),
        ],
        EMPTY,
        id="convert_text_to_comment",
    ),
    pytest.param(
        "remove_intent_of_text",
        "Remove the intent of text based on first non-blank character of the first line.",
        [P("text", P.POSITIONAL_OR_KEYWORD, annotation=str)],
        str,
        id="remove_intent_of_text",
    ),
    pytest.param(
        "get_blank_repr_for_field",
        None,
        [P("field_value", P.POSITIONAL_OR_KEYWORD, annotation=typing.Any)],
        EMPTY,
        id="get_blank_repr_for_field",
    ),
]


@pytest.mark.parametrize(("name", "doc", "parameters", "returns"), FUNCTIONS)
def test_module_functions(name, doc, parameters, returns):
    fn = vars(utils)[name]
    assert type(fn) is types.FunctionType
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (name, name, "lorvane.utils", doc)
    assert fn.__globals__ is vars(utils)
    assert inspect.signature(fn) == inspect.Signature(parameters, return_annotation=returns)
    # Annotations are the objects themselves, not their names.
    for param in parameters:
        assert fn.__annotations__[param.name] is param.annotation
    if returns is not EMPTY:
        assert fn.__annotations__["return"] is returns
    if hasattr(fn.__code__, "co_qualname"):
        assert fn.__code__.co_qualname == name


def test_schema_hook_is_a_classmethod_over_a_function():
    hook = vars(utils.ValidationResult)["__get_pydantic_json_schema__"]
    assert type(hook) is classmethod
    fn = hook.__func__
    assert type(fn) is types.FunctionType
    assert fn.__name__ == "__get_pydantic_json_schema__"
    assert fn.__qualname__ == "ValidationResult.__get_pydantic_json_schema__"
    assert fn.__module__ == "lorvane.utils"
    assert fn.__doc__ is None
    assert fn.__globals__ is vars(utils)
    assert inspect.signature(fn) == inspect.Signature(
        [P("cls", P.POSITIONAL_OR_KEYWORD), P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)],
        return_annotation=JsonSchemaValue,
    )
    assert fn.__annotations__ == {"return": JsonSchemaValue}
    assert fn.__annotations__["return"] is JsonSchemaValue
    if hasattr(fn.__code__, "co_qualname"):
        assert fn.__code__.co_qualname == "ValidationResult.__get_pydantic_json_schema__"


def test_module_namespace_in_order():
    names = [name for name in vars(utils) if not name.startswith("__")]
    assert names == [
        "re",
        "Any",
        "BaseModel",
        "Field",
        "JsonSchemaValue",
        "ValidationResult",
        "_convert_text_to_comment",
        "remove_intent_of_text",
        "get_blank_repr_for_field",
    ]
    assert utils.re is re and utils.Any is typing.Any and utils.JsonSchemaValue is JsonSchemaValue


def test_arguments_bind_as_in_any_function():
    assert utils._convert_text_to_comment("a", indent_level=1, indent=3) == "   # a"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'indent'"):
        utils._convert_text_to_comment("a")
    with pytest.raises(TypeError, match="unexpected keyword argument 'width'"):
        utils.remove_intent_of_text(text="a", width=2)


def test_native_error_is_the_interpreters_own():
    with pytest.raises(TypeError) as caught:
        utils._convert_text_to_comment("x", None)
    assert type(caught.value) is TypeError
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'splitlines'"):
        utils.remove_intent_of_text(None)


def test_functions_read_module_names_at_call_time(monkeypatch):
    seen = []

    class Recording:
        @staticmethod
        def search(pattern, string):
            seen.append(string)
            return re.search(pattern, string)

    monkeypatch.setattr(utils, "re", Recording)
    assert utils.remove_intent_of_text("\n  a\n  b") == "a\nb"
    assert seen == ["  a"]

    original = utils.get_blank_repr_for_field
    monkeypatch.setattr(utils, "get_blank_repr_for_field", lambda value: ("inner", value))
    assert original([1, {"k": 2}]) == [("inner", 1), ("inner", {"k": 2})]


def test_missing_module_name_is_a_name_error(monkeypatch):
    monkeypatch.delattr(utils, "re")
    with pytest.raises(NameError, match="^name 're' is not defined$"):
        utils.remove_intent_of_text("a\nb")


def test_repeated_calls_do_not_leak(growth):
    def work():
        for _ in range(2000):
            utils.remove_intent_of_text("\n    a\n      b\n")
            utils._convert_text_to_comment("a\nb", 2, 1)
            utils.get_blank_repr_for_field({"k": [1, 2.5, "s", (1,)]})
            utils.ValidationResult.__get_pydantic_json_schema__(None, lambda _: {})
            for bad in (lambda: utils._convert_text_to_comment("x", None), lambda: utils.remove_intent_of_text(3)):
                try:
                    bad()
                except (TypeError, AttributeError):
                    pass

    objects, memory = growth(work, warmups=2)
    # 4000 calls of each function: one object kept per call would add thousands of objects and
    # well over a hundred kilobytes.
    assert objects < 100
    assert memory < 32 * 1024

import inspect
import json
import pathlib
import re
import sys
import types
import typing

import fastapi
import pydantic
import pydantic_core
import pytest
import yaml
from polyfactory.factories.pydantic_factory import ModelFactory
from pydantic import BaseModel

import lorvane.cli
import lorvane.node as node
import lorvane.utils
from lorvane.node import ConfigNode, ConfigNodeMeta

def validate_yaml_twin(
    cls: type["ConfigNode"],
    yaml_path: typing.Union[pathlib.Path, str],
    *,
    encoding: str = "utf-8",
    strict: bool = None,
    context: dict[str, typing.Any] = None,
) -> "ConfigNode":
    """The declaration as Python writes it; its signature prints as the member's should (where Path
    lives differs between interpreters)."""


VALIDATE_YAML_DOC = """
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
        """
MOCK_WITH_BLANK_DOC = """
        Mock a model instance,
        if fields have default values, fill in with default values,
        or fill in a string to represent blank.

        WARNING:
            THIS RESULT IS NOT A VALID MODEL INSTANCE!
            ONLY USE IT FOR DUMPING DATA!
        """
VALIDATE_DOC = (
    "\n"
    "        Validate the data and return the result.\n"
    "\n"
    "        Args:\n"
    "        - data: The json data to be validated.\n"
    "\n"
    "        Returns:\n"
    "        - The validation result.\n"
    "        "
)
VERIFY_DOC = (
    "\n"
    "        验证约束条件。如需定义，请覆写该方法；\n"
    "        本方法会在实例化时自动调用；若验证不通过，请抛出异常；\n"
    "        如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。\n"
    "        "
)


def test_module_binds_the_imported_names_then_the_two_classes_in_order():
    expected = {
        "json": json,
        "re": re,
        "Path": pathlib.Path,
        "Any": typing.Any,
        "Union": typing.Union,
        "List": typing.List,
        "fastapi": fastapi,
        "yaml": yaml,
        "BaseModel": BaseModel,
        "ValidationError": pydantic.ValidationError,
        "model_validator": pydantic.model_validator,
        "ModelFactory": ModelFactory,
        "PydanticUndefinedType": pydantic_core.PydanticUndefinedType,
        "UserSelect": lorvane.cli.UserSelect,
        "_convert_text_to_comment": lorvane.utils._convert_text_to_comment,
        "ValidationResult": lorvane.utils.ValidationResult,
        "remove_intent_of_text": lorvane.utils.remove_intent_of_text,
        "get_blank_repr_for_field": lorvane.utils.get_blank_repr_for_field,
        "ConfigNodeMeta": ConfigNodeMeta,
        "ConfigNode": ConfigNode,
    }
    own = [name for name in vars(node) if not (name.startswith("__") and name.endswith("__"))]
    assert own == list(expected)
    for name, value in expected.items():
        assert getattr(node, name) is value, name


def test_class_declarations():
    assert type(ConfigNode) is ConfigNodeMeta
    assert type(ConfigNodeMeta) is type
    assert ConfigNode.__bases__ == (BaseModel,)
    assert ConfigNodeMeta.__bases__ == (type(BaseModel), type)
    assert (ConfigNode.__module__, ConfigNode.__qualname__) == ("lorvane.node", "ConfigNode")
    assert (ConfigNodeMeta.__module__, ConfigNodeMeta.__qualname__) == ("lorvane.node", "ConfigNodeMeta")
    assert ConfigNode.__doc__ == ""
    assert ConfigNodeMeta.__doc__ == "remove the intent of __doc__ for all ConfigNode"
    assert list(vars(ConfigNodeMeta)) == ["__module__", "__doc__", "__new__"]
    assert list(vars(ConfigNode))[:19] == [
        "__module__",
        "__doc__",
        "get_title",
        "get_doc",
        "get_comment",
        "doc",
        "title",
        "model_validate_yaml",
        "mock",
        "mock_with_default",
        "mock_with_blank",
        "mock_cli",
        "model_dump_yaml",
        "model_dump_mock_yaml",
        "_add_comment_in_yaml",
        "get_validate_result",
        "get_api_router",
        "verify_constraints",
        "_node_validator",
    ]
    assert ConfigNode.model_fields == {}
    assert ConfigNode.model_config == {}
    assert ConfigNode().model_dump() == {}


@pytest.mark.parametrize(
    "name, kind",
    [
        ("get_title", classmethod),
        ("get_doc", classmethod),
        ("get_comment", classmethod),
        ("doc", property),
        ("title", property),
        ("model_validate_yaml", classmethod),
        ("mock", classmethod),
        ("mock_with_default", classmethod),
        ("mock_with_blank", classmethod),
        ("mock_cli", classmethod),
        ("model_dump_yaml", types.FunctionType),
        ("model_dump_mock_yaml", classmethod),
        ("_add_comment_in_yaml", types.FunctionType),
        ("get_validate_result", classmethod),
        ("get_api_router", classmethod),
        ("verify_constraints", types.FunctionType),
    ],
)
def test_class_dictionary_kinds(name, kind):
    member = vars(ConfigNode)[name]
    assert type(member) is kind
    if kind is property:
        assert (member.fset, member.fdel) == (None, None)
        assert member.__doc__ == member.fget.__doc__


def test_node_validator_is_registered_as_an_after_model_validator():
    decorator = ConfigNode.__pydantic_decorators__.model_validators["_node_validator"]
    assert decorator.info.mode == "after"
    assert decorator.func.__qualname__ == "ConfigNode._node_validator"


def unwrap(member):
    if isinstance(member, (classmethod, staticmethod)):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    return member


@pytest.mark.parametrize(
    "owner, name, signature, annotations, doc",
    [
        (ConfigNodeMeta, "__new__", "(cls, *args, **kwargs)", {}, None),
        (ConfigNode, "get_title", "(cls) -> str", {"return": str}, "Get the title of the class from the model_config attribute."),
        (ConfigNode, "get_doc", "(cls) -> str", {"return": str}, None),
        (ConfigNode, "get_comment", "(cls) -> str", {"return": str}, None),
        (ConfigNode, "doc", "(self)", {}, "alias of get_doc()"),
        (ConfigNode, "title", "(self)", {}, "alias of get_title()"),
        (
            ConfigNode,
            "model_validate_yaml",
            str(inspect.signature(validate_yaml_twin)),
            {
                "cls": type["ConfigNode"],
                "yaml_path": typing.Union[pathlib.Path, str],
                "encoding": str,
                "strict": bool,
                "context": dict[str, typing.Any],
                "return": "ConfigNode",
            },
            VALIDATE_YAML_DOC,
        ),
        (ConfigNode, "mock", "(cls) -> 'ConfigNode'", {"return": "ConfigNode"}, "Mock a model instance."),
        (
            ConfigNode,
            "mock_with_default",
            "(cls) -> 'ConfigNode'",
            {"return": "ConfigNode"},
            "Mock a model instance, fill the fields with default values if they really have.",
        ),
        (ConfigNode, "mock_with_blank", "(cls) -> 'ConfigNode'", {"return": "ConfigNode"}, MOCK_WITH_BLANK_DOC),
        (
            ConfigNode,
            "mock_cli",
            "(cls) -> 'ConfigNode'",
            {"return": "ConfigNode"},
            "Mock a model instance, when a field is Union type, let user select in cli.",
        ),
        (
            ConfigNode,
            "get_validate_result",
            "(cls, data: dict) -> lorvane.utils.ValidationResult",
            {"data": dict, "return": lorvane.utils.ValidationResult},
            VALIDATE_DOC,
        ),
        (ConfigNode, "get_api_router", "(cls, prefix='') -> fastapi.routing.APIRouter", {"return": fastapi.APIRouter}, None),
        (ConfigNode, "verify_constraints", "(self) -> None", {"return": None}, VERIFY_DOC),
        (ConfigNode, "_node_validator", "(self)", {}, None),
    ],
)
def test_member_functions(owner, name, signature, annotations, doc):
    fn = unwrap(vars(owner)[name])
    assert type(fn) is types.FunctionType
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"{owner.__name__}.{name}", "lorvane.node")
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    assert fn.__doc__ == doc


def test_metaclass_new_is_a_static_method_by_the_interpreters_rule():
    assert type(vars(ConfigNodeMeta)["__new__"]) is staticmethod
    assert ConfigNodeMeta.__new__ is unwrap(vars(ConfigNodeMeta)["__new__"])


def test_metaclass_new_reaches_the_next_new_in_the_mro_of_the_metaclass_called():
    calls = []

    class Recording(type(BaseModel)):
        def __new__(mcs, name, bases, namespace, **kwargs):
            calls.append((mcs, name, kwargs.get("frozen")))
            return super().__new__(mcs, name, bases, namespace, **kwargs)

    class Meta(ConfigNodeMeta, Recording):
        pass

    class Node(ConfigNode, metaclass=Meta, frozen=True):
        """   padded   """

    assert calls == [(Meta, "Node", True)]
    assert type(Node) is Meta
    assert Node.model_config["frozen"] is True
    assert Node.__doc__ == "padded"


def test_metaclass_called_directly():
    made = ConfigNodeMeta("Made", (ConfigNode,), {"__module__": __name__, "__doc__": "\n    Made\n    directly\n"})
    assert type(made) is ConfigNodeMeta
    assert made.__doc__ == "Made\ndirectly"
    assert isinstance(made(), ConfigNode)


def test_docstring_cleaner_is_looked_up_in_the_module_when_a_class_is_made(monkeypatch):
    seen = []
    monkeypatch.setattr(node, "remove_intent_of_text", lambda text: seen.append(text) or "cleaned")

    class Documented(ConfigNode):
        """ raw """

    class Undocumented(ConfigNode):
        pass

    assert Documented.__doc__ == "cleaned"
    assert Undocumented.__doc__ is None
    # 3.13's compiler already strips the docstring's indentation (here: the first line's leading blank)
    # before the class body runs, so the metaclass is handed the stripped text there.
    assert seen == (["raw "] if sys.version_info >= (3, 13) else [" raw "])


def test_failure_while_cleaning_propagates_unchanged(monkeypatch):
    boom = RuntimeError("boom")

    def fail(text):
        raise boom

    monkeypatch.setattr(node, "remove_intent_of_text", fail)
    with pytest.raises(RuntimeError) as info:

        class Node(ConfigNode):
            """doc"""

    assert info.value is boom
    assert "Node" not in locals()


def test_failure_inside_pydantic_propagates_unchanged():
    def declare(base):
        class Node(base):
            _hidden: int = pydantic.Field(default=1)

    with pytest.raises(Exception) as plain:
        declare(BaseModel)
    with pytest.raises(type(plain.value)) as info:
        declare(ConfigNode)
    assert str(info.value) == str(plain.value)

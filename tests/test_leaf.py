import enum
import inspect
import types
from typing import Any

import pytest
from pydantic import BaseModel, RootModel

import lorvane.leaf as leaf_module
from lorvane.leaf import ConfigLeaf
from lorvane.node import ConfigNode, ConfigNodeMeta


class Speed(enum.Enum):
    fast = "fast"
    slow = "slow"


class Mode(str, enum.Enum):
    fast = "fast"


class Level(enum.IntEnum):
    one = 1


class AnyLeaf(ConfigLeaf):
    root: Any


class Text(ConfigLeaf):
    root: str


class Number(ConfigLeaf):
    root: int


def test_leaf_class():
    assert type(ConfigLeaf) is ConfigNodeMeta
    assert ConfigLeaf.__bases__ == (RootModel, ConfigNode)
    assert ConfigLeaf.__mro__[:4] == (ConfigLeaf, RootModel, ConfigNode, BaseModel)
    assert (ConfigLeaf.__module__, ConfigLeaf.__qualname__) == ("lorvane.leaf", "ConfigLeaf")
    assert ConfigLeaf.__doc__ is None
    assert ConfigLeaf.get_doc() == ""
    assert list(ConfigLeaf.model_fields) == ["root"]
    assert [name for name in vars(leaf_module) if not name.startswith("__")] == [
        "Enum",
        "RootModel",
        "ConfigNode",
        "ConfigLeaf",
    ]
    assert leaf_module.Enum is enum.Enum and leaf_module.RootModel is RootModel


def test_eq_function():
    eq = vars(ConfigLeaf)["__eq__"]
    assert type(eq) is types.FunctionType
    assert (eq.__name__, eq.__qualname__, eq.__module__) == ("__eq__", "ConfigLeaf.__eq__", "lorvane.leaf")
    assert str(inspect.signature(eq)) == "(self, other)"
    assert (eq.__annotations__, eq.__doc__, eq.__defaults__) == ({}, None, None)


@pytest.mark.parametrize(
    "leaf, other, expected",
    [
        (Text("fast"), Speed.fast, True),
        (Text("fast"), Speed.slow, False),
        (AnyLeaf(Speed.fast), Speed.fast, True),
        (AnyLeaf(Speed.slow), Speed.fast, False),
        (Text("fast"), Mode.fast, True),
        (Number(1), Level.one, True),
        (Number(2), Level.one, False),
        (Number(5), 5, False),
        (Text("fast"), "fast", False),
        (Text("fast"), Speed, False),
        (Text("fast"), Text("fast"), True),
        (Text("fast"), Text("slow"), False),
        (Text("1"), AnyLeaf("1"), False),
    ],
)
def test_equality(leaf, other, expected):
    assert (leaf == other) is expected
    assert (other == leaf) is expected
    assert (leaf != other) is not expected


def test_comparison_results_are_returned_unchanged():
    class Loose:
        def __eq__(self, other):
            return "by value" if other == "v" else ""

    member = enum.Enum("Choice", {"v": "v"}).v
    assert (AnyLeaf(Loose()) == member) == "by value"


def test_enumeration_test_reads_the_module_binding(monkeypatch):
    monkeypatch.setattr(leaf_module, "Enum", str)
    assert Text("fast") == "fast"


def test_leaves_are_unhashable():
    assert ConfigLeaf.__hash__ is None
    with pytest.raises(TypeError, match="^unhashable type: 'Text'$"):
        hash(Text("x"))
    with pytest.raises(TypeError):
        {Text("x")}


def test_subclass_docstring_is_cleaned():
    class Port(ConfigLeaf):
        """
        Port to listen on.
        """

        root: int

    assert Port.get_doc() == "Port to listen on."
    assert Port(80).root == 80

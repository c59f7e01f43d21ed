"""Node classes declared by applications behave as pydantic users expect."""

import copy
import pickle
from typing import Dict, Generic, List, Optional, TypeVar

import pytest
from pydantic import BaseModel, ConfigDict, Field, ValidationError, create_model

from lorvane import ConfigLeaf, ConfigNode
from lorvane.node import ConfigNodeMeta

T = TypeVar("T")


class Port(ConfigLeaf):
    root: int = Field(ge=0, le=65535)


class Endpoint(ConfigNode):
    """
    Where to listen.
    """

    host: str = "localhost"
    port: Port = Port(80)


class Service(ConfigNode):
    model_config = ConfigDict(title="Service")

    name: str
    endpoints: List[Endpoint] = []
    labels: Dict[str, str] = {}
    backup: Optional[Endpoint] = None


class Tree(ConfigNode):
    label: str
    children: List["Tree"] = []


class Holder(ConfigNode):
    item: "Later"


class Later(ConfigNode):
    value: int


class Box(ConfigNode, Generic[T]):
    content: T


def test_subclasses_with_fields_and_nested_nodes():
    service = Service.model_validate(
        {"name": "api", "endpoints": [{"port": "8080"}, {"host": "example.org"}], "backup": {"port": 81}}
    )
    assert type(Service) is ConfigNodeMeta
    assert service.endpoints[0].port == Port(8080)
    assert service.endpoints[1] == Endpoint(host="example.org")
    assert service.model_dump() == {
        "name": "api",
        "endpoints": [{"host": "localhost", "port": 8080}, {"host": "example.org", "port": 80}],
        "labels": {},
        "backup": {"host": "localhost", "port": 81},
    }
    assert Service.model_validate_json(service.model_dump_json()) == service
    with pytest.raises(ValidationError) as info:
        Service(name="api", endpoints=[{"port": 70000}])
    assert [error["loc"] for error in info.value.errors()] == [("endpoints", 0, "port")]


@pytest.mark.parametrize(
    "config, data, check",
    [
        (ConfigDict(extra="forbid"), {"x": 1, "y": 2}, ValidationError),
        (ConfigDict(str_strip_whitespace=True), {"x": 1, "s": "  a  "}, lambda node: node.s == "a"),
        (ConfigDict(frozen=True), {"x": 1}, lambda node: hash(node) == hash(type(node)(x=1))),
        (ConfigDict(populate_by_name=True), {"x": 1, "alias_me": 3}, lambda node: node.aliased == 3),
    ],
)
def test_model_config_options(config, data, check):
    class Node(ConfigNode):
        model_config = config
        x: int
        s: str = ""
        aliased: int = Field(0, alias="alias_me")

    if check is ValidationError:
        with pytest.raises(ValidationError):
            Node(**data)
    else:
        assert check(Node(**data))


def test_class_keywords_configure_the_model():
    class Node(ConfigNode, frozen=True, title="Keyworded"):
        x: int = 0

    assert Node.get_title() == "Keyworded"
    with pytest.raises(ValidationError, match="frozen_instance"):
        Node().x = 1


def test_generic_nodes():
    assert Box[int](content="3").content == 3
    assert type(Box[int]) is ConfigNodeMeta
    with pytest.raises(ValidationError):
        Box[int](content="x")
    assert Box(content=[1]).content == [1]


def test_module_level_forward_references():
    tree = Tree.model_validate({"label": "root", "children": [{"label": "leaf"}]})
    assert tree.children[0].children == []
    assert Holder(item={"value": 1}).item == Later(value=1)


DEFINE_IN_A_FUNCTION = """
def define(base):
    class Inner(base):
        x: int

    {name} = Inner

    class Outer(base):
        inner: "{name}"

    return Outer
"""


@pytest.mark.parametrize("base", [BaseModel, ConfigNode], ids=["plain", "node"])
@pytest.mark.parametrize("local_name", ["Inner", "Alias", "cls", "args", "kwargs", "__class__"])
def test_forward_references_between_classes_defined_in_a_function(base, local_name):
    # Some of the names are the locals that a metaclass `__new__` has: they must not shadow the
    # locals of the function that defines the classes.
    scope = {}
    exec(DEFINE_IN_A_FUNCTION.format(name=local_name), scope)
    outer = scope["define"](base)
    assert outer.__pydantic_complete__
    assert outer(inner={"x": 1}).inner.x == 1


def test_forward_reference_to_a_later_local_class_after_model_rebuild():
    class Outer(ConfigNode):
        inner: "Inner"

    class Inner(ConfigNode):
        x: int

    assert not Outer.__pydantic_complete__
    assert Outer.model_rebuild() is True
    assert Outer(inner={"x": 2}).inner == Inner(x=2)


def test_create_model_with_a_node_base():
    made = create_model("Made", __base__=Endpoint, __doc__="\n    Made\n    here\n    ", retries=(int, 3))
    assert type(made) is ConfigNodeMeta
    assert made.get_doc() == "Made\nhere"
    assert made(retries="4").model_dump() == {"host": "localhost", "port": 80, "retries": 4}


def test_pickling_and_deep_copy():
    service = Service(name="api", endpoints=[Endpoint(port=8080)])
    assert pickle.loads(pickle.dumps(service)) == service
    copied = copy.deepcopy(service)
    assert copied == service
    assert copied.endpoints[0] is not service.endpoints[0]
    copied.endpoints[0].host = "changed"
    assert service.endpoints[0].host == "localhost"

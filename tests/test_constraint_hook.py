import pytest
from pydantic import BaseModel, ValidationError

from lorvane.leaf import ConfigLeaf
from lorvane.node import ConfigNode


@pytest.fixture
def calls():
    return []


@pytest.fixture
def tree(calls):
    """A parent holding a child; each hook records itself and rejects a negative value."""

    class Child(ConfigNode):
        value: int

        def verify_constraints(self):
            calls.append(("child", self.value))
            if self.value < 0:
                raise ValueError("child value is negative")

    class Parent(ConfigNode):
        child: Child
        limit: int = 10

        def verify_constraints(self):
            assert isinstance(self.child, Child)
            calls.append(("parent", self.child.value))
            if self.child.value > self.limit:
                raise ValueError("child value exceeds the limit")

    return Parent


def test_default_hook_changes_nothing():
    class Node(ConfigNode):
        port: int

    class Plain(BaseModel):
        port: int

    assert Node(port=1).verify_constraints() is None
    assert Node.model_validate({"port": "2"}).port == 2
    with pytest.raises(ValidationError) as node_error:
        Node.model_validate({"port": "x"})
    with pytest.raises(ValidationError) as plain_error:
        Plain.model_validate({"port": "x"})
    assert node_error.value.errors() == plain_error.value.errors()


@pytest.mark.parametrize("returned", [False, 0, "", None, "anything"])
def test_only_raising_rejects(returned):
    class Node(ConfigNode):
        def verify_constraints(self):
            return returned

    assert isinstance(Node(), Node)


@pytest.mark.parametrize(
    "raised, error_type, message",
    [
        (ValueError("too small"), "value_error", "Value error, too small"),
        (AssertionError("must be positive"), "assertion_error", "Assertion failed, must be positive"),
    ],
)
def test_rejection_becomes_a_validation_error(raised, error_type, message):
    class Node(ConfigNode):
        x: int = 0

        def verify_constraints(self):
            raise raised

    with pytest.raises(ValidationError) as info:
        Node.model_validate({"x": 1})
    [error] = info.value.errors()
    assert (error["type"], error["loc"], error["msg"]) == (error_type, (), message)


@pytest.mark.parametrize("raised", [RuntimeError("r"), TypeError("t"), KeyError("k")])
def test_other_exceptions_pass_unchanged(raised):
    class Node(ConfigNode):
        def verify_constraints(self):
            raise raised

    with pytest.raises(type(raised)) as info:
        Node()
    assert info.value is raised


def test_child_hook_runs_before_parent_hook(tree, calls):
    tree.model_validate({"child": {"value": 3}})
    assert calls == [("child", 3), ("parent", 3)]


@pytest.mark.parametrize(
    "data, expected_calls, location",
    [
        ({"child": {"value": -1}}, [("child", -1)], ("child",)),
        ({"child": {"value": 11}}, [("child", 11), ("parent", 11)], ()),
        ({"child": {"value": 1}, "limit": "x"}, [("child", 1)], ("limit",)),
        ({"child": {"value": "x"}}, [], ("child", "value")),
    ],
)
def test_failed_validation_skips_the_hooks_above_it(tree, calls, data, expected_calls, location):
    with pytest.raises(ValidationError) as info:
        tree.model_validate(data)
    assert calls == expected_calls
    assert [error["loc"] for error in info.value.errors()] == [location]


@pytest.mark.parametrize(
    "validate",
    [
        lambda cls: cls(child={"value": 1}),
        lambda cls: cls.model_validate({"child": {"value": 1}}),
        lambda cls: cls.model_validate_json('{"child": {"value": 1}}'),
        lambda cls: cls.model_validate_strings({"child": {"value": "1"}}),
    ],
    ids=["call", "model_validate", "model_validate_json", "model_validate_strings"],
)
def test_every_validating_entry_point_runs_the_hook(tree, calls, validate):
    validate(tree)
    assert calls == [("child", 1), ("parent", 1)]


def test_creation_without_validation_skips_the_hook(tree, calls):
    tree.model_construct(child=None)
    assert calls == []


def test_leaf_hook_runs_once_the_root_is_validated(calls):
    class Port(ConfigLeaf):
        root: int

        def verify_constraints(self):
            calls.append(self.root)
            if self.root > 65535:
                raise ValueError("port out of range")

    class Server(ConfigNode):
        port: Port

    assert Server(port="80").port.root == 80
    with pytest.raises(ValidationError) as info:
        Port(70000)
    assert calls == [80, 70000]
    assert info.value.errors()[0]["msg"] == "Value error, port out of range"

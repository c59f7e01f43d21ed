"""Dependencies that look at their caller (loguru's records, `create_model`'s module, warnings with a
stack level, pydantic's namespace of the defining frame) see the package function, as they would
see a Python function of the package: on every road into it, and on every interpreter."""
import subprocess
import sys
import warnings
from typing import Union

import pytest
from loguru import logger
from pydantic import BaseModel

import lorvane.cli as cli
from lorvane import ConfigNode, UserSelect, add_multi_type_field, set_discriminator
from lorvane.node import ConfigNodeMeta


def from_python(f, *args):
    return f(*args)


def from_c(f, *args):
    # map calls through the function's vectorcall entry, from C, with no frame of its own.
    return next(map(f, *([a] for a in args)))


class Cat(ConfigNode):
    lives: int = 9


class Dog(ConfigNode):
    bark: str = "woof"


class Pets(ConfigNode):
    pet: Union[Cat, Dog]


class FailingPrompt:
    def __init__(self, *args):
        pass

    def prompt(self):
        raise OSError("no terminal")


@pytest.fixture
def records(monkeypatch):
    """The (name, function) of every loguru record, with every prompt failing."""
    monkeypatch.setattr(cli, "ListPrompt", FailingPrompt)
    monkeypatch.setattr(cli, "CheckboxPrompt", FailingPrompt)
    seen = []
    sink = logger.add(lambda message: seen.append((message.record["name"], message.record["function"])), format="{message}")
    yield seen
    logger.remove(sink)


SELECTIONS = [
    pytest.param(lambda: from_python(UserSelect.single_select, UserSelect(["a", "b"])), "single_select", id="single-python"),
    pytest.param(lambda: from_c(UserSelect.single_select, UserSelect(["a", "b"])), "single_select", id="single-C"),
    pytest.param(lambda: Pets.mock_cli(), "single_select", id="single-from-mock_cli"),
    pytest.param(lambda: from_python(UserSelect.multiple_select, UserSelect(["a", "b"])), "multiple_select", id="multiple-python"),
    pytest.param(lambda: from_c(UserSelect.multiple_select, UserSelect(["a", "b"])), "multiple_select", id="multiple-C"),
]


@pytest.mark.parametrize("select, function", SELECTIONS)
def test_selector_warnings_are_records_of_the_cli_module(records, select, function):
    select()
    assert records == [("lorvane.cli", function)]


@pytest.mark.parametrize("select, function", SELECTIONS)
def test_disabling_the_package_silences_its_warnings(records, select, function):
    logger.disable("lorvane")
    try:
        select()
    finally:
        logger.enable("lorvane")
    assert records == []


def union_members(model):
    return model.model_fields["pet"].annotation.__args__


@pytest.mark.parametrize(
    "derive",
    [
        pytest.param(lambda: [from_python(set_discriminator("kind"), Cat)], id="discriminator-python"),
        pytest.param(lambda: [from_c(set_discriminator("kind"), Cat)], id="discriminator-C"),
        pytest.param(
            lambda: list(union_members(add_multi_type_field("pet", [Cat, Dog], "kind")(ConfigNode))),
            id="discriminator-from-add_multi_type_field",
        ),
        pytest.param(lambda: [from_python(add_multi_type_field("pet", [Cat, Dog]), ConfigNode)], id="multi-type-python"),
        pytest.param(lambda: [from_c(add_multi_type_field("pet", [Cat, Dog]), ConfigNode)], id="multi-type-C"),
    ],
)
def test_derived_classes_belong_to_the_decorators_module(derive):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # readOnly, below
        classes = derive()
    assert [c.__module__ for c in classes] == ["lorvane.decorators"] * len(classes)


@pytest.mark.parametrize("road", [from_python, from_c], ids=["python", "C"])
def test_the_read_only_warning_is_attributed_to_the_decorators_module(road):
    decorator = add_multi_type_field("pet", [Cat, Dog])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", module=r"lorvane\.decorators")
        road(decorator, ConfigNode)
    assert caught == []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        road(decorator, ConfigNode)
    assert [(w.filename.endswith("/lorvane/decorators.py"), "readOnly" in str(w.message)) for w in caught] == [(True, True)]


def define_in_a_function():
    class Inner(ConfigNode):
        value: int = 1

    class Outer(ConfigNode):
        inner: "Inner"
        title: str = "shadows the class title"

    return Outer


def define_by_calling_the_metaclass():
    class Inner(ConfigNode):
        value: int = 1

    return ConfigNodeMeta("Outer", (ConfigNode,), {"__annotations__": {"inner": "Inner", "title": str}, "title": "x"})


def define_from_c():
    class Inner(ConfigNode):
        value: int = 1

    namespace = {"__annotations__": {"inner": "Inner", "title": str}, "title": "x"}
    return next(map(ConfigNodeMeta, ["Outer"], [(ConfigNode,)], [namespace]))


@pytest.mark.parametrize("define", [define_in_a_function, define_by_calling_the_metaclass, define_from_c])
def test_class_creation_sees_the_defining_frame_and_warns_from_the_metaclass(define):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outer = define()
    # pydantic warns about the field that shadows an attribute of the base, from the metaclass.
    assert [(w.filename.endswith("/lorvane/node.py"), "shadows" in str(w.message)) for w in caught] == [(True, True)]
    assert outer.model_validate({"inner": {}}).inner.value == 1


def test_module_level_classes_have_no_namespace_of_a_defining_function():
    import lorvane.leaf
    import lorvane.utils

    classes = [ConfigNode, lorvane.leaf.ConfigLeaf, lorvane.utils.ValidationResult]
    assert [c.__pydantic_parent_namespace__ for c in classes] == [None, None, None]


def test_a_derived_node_class_goes_through_the_metaclass_from_the_decorator():
    class Base(ConfigNode):
        """Base."""

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        derived = set_discriminator("kind")(Base)
    assert (derived.__module__, type(derived)) == ("lorvane.decorators", ConfigNodeMeta)


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the encoding warning exists from Python 3.10 on")
@pytest.mark.parametrize("road", ["Node.model_validate_yaml(path, encoding=None)", "next(map(functools.partial(Node.model_validate_yaml, encoding=None), [path]))"])
def test_the_encoding_warning_of_open_is_attributed_to_the_node_module(tmp_path, road):
    (tmp_path / "c.yaml").write_text("x: 1\n", encoding="utf-8")
    code = f"""
import functools, warnings
from lorvane import ConfigNode
class Node(ConfigNode):
    x: int
path = "c.yaml"
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    {road}
print([(w.category.__name__, w.filename.rsplit("/", 2)[-2:]) for w in caught])
"""
    proc = subprocess.run(
        [sys.executable, "-X", "warn_default_encoding", "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[('EncodingWarning', ['lorvane', 'node.py'])]\n"

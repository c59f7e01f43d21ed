import gc
import inspect
import types
import typing
import warnings
from typing import Iterable, Literal, Optional, Type, Union

import fastapi
import pydantic
import pytest
from pydantic import BaseModel, ConfigDict, ValidationError
from pydantic.warnings import PydanticDeprecatedSince20

import lorvane.decorators as decorators
from lorvane.decorators import add_multi_type_field, set_discriminator, set_doc, set_title
from lorvane.node import ConfigNode, ConfigNodeMeta

P = inspect.Parameter
EMPTY = inspect.Signature.empty

# `readOnly=False` is passed to pydantic's `Field` as a keyword of its own, which pydantic warns about.
extra_keyword = pytest.warns(PydanticDeprecatedSince20, match=r"\(Extra keys: 'readOnly'\)")


class A(BaseModel):
    a: int = 1


class B(BaseModel):
    b: str = "b"


class Holder(BaseModel):
    name: str = "holder"


def test_module_namespace_in_order():
    expected = {
        "Iterable": typing.Iterable,
        "Type": typing.Type,
        "Literal": typing.Literal,
        "Union": typing.Union,
        "Optional": typing.Optional,
        "ConfigDict": pydantic.ConfigDict,
        "BaseModel": pydantic.BaseModel,
        "Field": pydantic.Field,
        "create_model": pydantic.create_model,
        "set_title": set_title,
        "set_doc": set_doc,
        "set_discriminator": set_discriminator,
        "add_multi_type_field": add_multi_type_field,
    }
    own = [name for name in vars(decorators) if not (name.startswith("__") and name.endswith("__"))]
    assert own == list(expected)
    for name, value in expected.items():
        assert getattr(decorators, name) is value, name
    assert decorators.__doc__ is None


def doc(*lines):
    return "\n" + "".join(f"    {line}\n" if line else "\n" for line in lines) + "    "


FACTORIES = [
    pytest.param(
        set_title,
        [P("title", P.POSITIONAL_OR_KEYWORD, annotation=str)],
        doc("Set title for a model", "", ":param title: The title"),
        id="set_title",
    ),
    pytest.param(
        set_doc,
        [P("doc", P.POSITIONAL_OR_KEYWORD, annotation=str)],
        doc("Set docstring for a model", "", ":param doc: The docstring"),
        id="set_doc",
    ),
    pytest.param(
        set_discriminator,
        [P("discriminator", P.POSITIONAL_OR_KEYWORD, annotation=str)],
        doc("Set discriminator for a model", "", ":param discriminator: The discriminator field name"),
        id="set_discriminator",
    ),
    pytest.param(
        add_multi_type_field,
        [
            P("field_name", P.POSITIONAL_OR_KEYWORD, annotation=str),
            P("types", P.POSITIONAL_OR_KEYWORD, annotation=Iterable[Type[BaseModel]]),
            P("discriminator", P.POSITIONAL_OR_KEYWORD, default=None, annotation=Optional[str]),
            P("field_title", P.POSITIONAL_OR_KEYWORD, default=""),
            P("field_doc", P.POSITIONAL_OR_KEYWORD, default=""),
        ],
        doc(
            "Add a field with multiple types to a model",
            "",
            ":param field_name: The field name",
            ":param types: The types to be added",
            ":param discriminator: The discriminator field name",
            ":param field_title: The field title",
            ":param field_doc: The field doc",
        ),
        id="add_multi_type_field",
    ),
]


@pytest.mark.parametrize(("factory", "parameters", "docstring"), FACTORIES)
def test_factories(factory, parameters, docstring):
    assert type(factory) is types.FunctionType
    name = factory.__name__
    assert (factory.__qualname__, factory.__module__, factory.__doc__) == (name, "lorvane.decorators", docstring)
    assert factory.__globals__ is vars(decorators)
    assert inspect.signature(factory) == inspect.Signature(parameters)
    assert "return" not in factory.__annotations__


# Each factory with its arguments, in parameter order.
CALLS = [
    pytest.param(set_title, ("T",), id="set_title"),
    pytest.param(set_doc, ("D",), id="set_doc"),
    pytest.param(set_discriminator, ("kind",), id="set_discriminator"),
    pytest.param(add_multi_type_field, ("field", [A, B], "kind", "Title", "Doc"), id="add_multi_type_field"),
]


@pytest.mark.parametrize(("factory", "arguments"), CALLS)
def test_decorators_are_new_nested_functions_holding_the_arguments(factory, arguments):
    decorator = factory(*arguments)
    assert type(decorator) is types.FunctionType
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == f"{factory.__name__}.<locals>.decorator"
    assert (decorator.__module__, decorator.__doc__) == ("lorvane.decorators", None)
    assert decorator.__globals__ is vars(decorators)
    assert inspect.signature(decorator) == inspect.Signature([P("cls", P.POSITIONAL_OR_KEYWORD, annotation=Type[BaseModel])])
    assert decorator.__annotations__ == {"cls": Type[BaseModel]}
    if hasattr(decorator.__code__, "co_qualname"):
        assert decorator.__code__.co_qualname == decorator.__qualname__
    # The arguments themselves, in cells of the decorator's own.
    held = inspect.getclosurevars(decorator).nonlocals
    names = list(inspect.signature(factory).parameters)
    for name, value in zip(names, arguments):
        assert held[name] is value, name

    again = factory(*arguments)
    assert again is not decorator and again.__annotations__ is not decorator.__annotations__
    cells = {id(cell) for cell in decorator.__closure__}
    for name, value in zip(names, arguments):
        cell = again.__closure__[again.__code__.co_freevars.index(name)]
        assert id(cell) not in cells and cell.cell_contents is value


def test_decorators_bind_arguments_as_any_function():
    with pytest.raises(TypeError, match=r"decorator\(\) missing 1 required positional argument: 'cls'"):
        set_title("T")()
    assert set_doc("D")(cls=A) is A
    decorator = add_multi_type_field(types=[A], field_doc="d", field_name="f")
    held = inspect.getclosurevars(decorator).nonlocals
    assert (held["discriminator"], held["field_title"], held["field_doc"]) == (None, "", "d")


def test_cls_annotation_is_made_from_the_module_bindings_when_the_factory_runs(monkeypatch):
    before = set_title("T")

    class Other(BaseModel):
        pass

    monkeypatch.setattr(decorators, "BaseModel", Other)
    after = set_title("T")
    assert after.__annotations__ == {"cls": Type[Other]}
    assert before.__annotations__ == {"cls": Type[BaseModel]}
    monkeypatch.setattr(decorators, "Type", typing.List)
    assert set_discriminator("k").__annotations__ == {"cls": typing.List[Other]}
    monkeypatch.delattr(decorators, "Type")
    with pytest.raises(NameError, match="^name 'Type' is not defined$"):
        set_doc("D")


# set_title and set_doc ---------------------------------------------------------------------


def model(name="Model", base=BaseModel, **namespace):
    return types.new_class(name, (base,), exec_body=lambda ns: ns.update(namespace))


def test_set_title_adds_the_title_after_the_other_entries():
    cls = model(model_config=ConfigDict(frozen=True, extra="forbid"))
    before = cls.model_config
    assert set_title("Server")(cls) is cls
    assert list(cls.model_config.items()) == [("frozen", True), ("extra", "forbid"), ("title", "Server")]
    assert type(cls.model_config) is dict and cls.model_config is not before
    assert before == {"frozen": True, "extra": "forbid"}


@pytest.mark.parametrize(
    "where",
    ["own", "inherited", "earlier set_title"],
)
def test_set_title_replaces_a_title_the_configuration_holds(where):
    if where == "own":
        parent = None
        cls = model(model_config=ConfigDict(title="Old", frozen=True))
    elif where == "inherited":
        parent = model("Parent", model_config=ConfigDict(title="Old", frozen=True))
        cls = model(base=parent)
    else:
        parent = None
        cls = set_title("Old")(model(model_config=ConfigDict(frozen=True)))
    entries = [(key, "New" if key == "title" else value) for key, value in cls.model_config.items()]
    assert set_title("New")(cls) is cls
    assert list(cls.model_config.items()) == entries
    assert dict(entries) == {"title": "New", "frozen": True}
    if parent is not None:
        assert parent.model_config == {"title": "Old", "frozen": True}


@pytest.mark.parametrize("title", ["Server", "", 5, None])
def test_set_title_stores_any_value_and_the_node_reports_it(title):
    node = model(base=ConfigNode)
    set_title(title)(node)
    assert node.model_config["title"] is title
    assert node.get_title() == (title or "")


def test_one_decorator_serves_many_classes():
    decorator = set_title("Shared")
    first, second = model("First"), model("Second")
    assert (decorator(first), decorator(second)) == (first, second)
    assert first.model_config["title"] == second.model_config["title"] == "Shared"


NOT_A_MAPPING = [5, [("title", "x")], "text"]


@pytest.mark.parametrize("config", NOT_A_MAPPING, ids=lambda config: type(config).__name__)
def test_set_title_on_a_configuration_that_is_no_mapping(config):
    cls = type("Plain", (), {"model_config": config})
    with pytest.raises(TypeError) as expected:
        pydantic.ConfigDict(**config, title="T")
    with pytest.raises(TypeError) as info:
        set_title("T")(cls)
    assert str(info.value) == str(expected.value)
    assert str(info.value).endswith(f"ConfigDict() argument after ** must be a mapping, not {type(config).__name__}")
    assert info.value.__context__ is None
    assert cls.model_config is config


def test_set_title_on_a_class_without_a_configuration():
    cls = type("Plain", (), {})
    with pytest.raises(AttributeError, match="^type object 'Plain' has no attribute 'model_config'$"):
        set_title("T")(cls)
    assert not hasattr(cls, "model_config")


def test_set_title_reads_the_configuration_through_the_mapping_protocol():
    class Config:
        def keys(self):
            return ["frozen"]

        def __getitem__(self, key):
            return {"frozen": True}[key]

    cls = type("Plain", (), {"model_config": Config()})
    set_title("T")(cls)
    assert cls.model_config == {"frozen": True, "title": "T"}


@pytest.mark.parametrize(
    "text",
    ["One line", "\n    First\n      indented\n\n    last\n    ", ""],
)
def test_set_doc_stores_the_text_as_given(text):
    node = model(base=ConfigNode, __doc__="\n    Old docstring\n    ")
    assert node.__doc__ == "Old docstring"
    assert set_doc(text)(node) is node
    assert node.__doc__ == text
    assert node.get_doc() == text


def test_set_doc_stores_any_value():
    cls = model()
    marker = object()
    set_doc(marker)(cls)
    assert cls.__doc__ is marker


# set_discriminator -------------------------------------------------------------------------


def test_set_discriminator_derives_a_variant_with_a_read_only_field():
    variant = set_discriminator("kind")(A)
    assert variant.__name__ == "AWithDiscriminator"
    assert variant.__bases__ == (A,)
    assert list(variant.model_fields) == ["a", "kind"]
    field = variant.model_fields["kind"]
    assert field.annotation == Literal["A"]
    assert (field.default, field.title, field.json_schema_extra) == ("A", "kind", {"readOnly": True})
    assert variant().kind == "A"
    with pytest.raises(ValidationError):
        variant(kind="B")
    assert list(A.model_fields) == ["a"]


def test_every_application_makes_a_new_class_and_a_new_extra_mapping():
    decorator = set_discriminator("kind")
    first, second = decorator(A), decorator(A)
    assert first is not second and first.__name__ == second.__name__ == "AWithDiscriminator"
    assert first.model_fields["kind"].json_schema_extra is not second.model_fields["kind"].json_schema_extra


@pytest.fixture
def recorded(monkeypatch):
    """Records the calls of the module's pydantic names, with their keywords in the order given."""
    calls = []

    def record(name):
        real = getattr(decorators, name)

        def recorder(*args, **kwargs):
            calls.append((name, args, list(kwargs.items())))
            return real(*args, **kwargs)

        monkeypatch.setattr(decorators, name, recorder)

    for name in ("ConfigDict", "Field", "create_model"):
        record(name)
    return calls


def test_call_shapes_of_set_title_and_set_discriminator(recorded):
    set_title("T")(model(model_config=ConfigDict(frozen=True)))
    variant = set_discriminator("kind")(A)
    (config_call, field_call, create_call) = recorded
    assert config_call == ("ConfigDict", (), [("frozen", True), ("title", "T")])
    assert field_call == ("Field", (), [("default", "A"), ("title", "kind"), ("json_schema_extra", {"readOnly": True})])
    name, args, keywords = create_call
    assert (name, args, [key for key, _ in keywords]) == ("create_model", ("AWithDiscriminator",), ["__base__", "kind"])
    assert keywords[0][1] is A
    field_type, field_info = keywords[1][1]
    assert field_type == Literal["A"] and variant.model_fields["kind"].json_schema_extra == {"readOnly": True}
    assert field_info.default == "A"


# add_multi_type_field ----------------------------------------------------------------------


def test_multi_type_field_without_discriminator(recorded):
    with extra_keyword:
        union = add_multi_type_field("item", [A, B], field_title="Item", field_doc="One of two")(Holder)
    assert union.__name__ == "UnionModel" and union.__bases__ == (Holder,)
    assert list(union.model_fields) == ["name", "item"]
    field = union.model_fields["item"]
    assert field.annotation == Union[A, B] and typing.get_args(field.annotation) == (A, B)
    assert field.is_required()
    assert (field.title, field.description, field.discriminator) == ("Item", "One of two", None)
    assert field.json_schema_extra == {"readOnly": False}
    assert [call[0] for call in recorded] == ["Field", "create_model"]
    assert recorded[0] == (
        "Field",
        (),
        [("default", ...), ("title", "Item"), ("description", "One of two"), ("discriminator", None), ("readOnly", False)],
    )
    _, args, keywords = recorded[1]
    assert (args, [key for key, _ in keywords]) == (("UnionModel",), ["__base__", "item"])
    assert list(Holder.model_fields) == ["name"] and list(A.model_fields) == ["a"]


@pytest.mark.parametrize(
    "discriminator, members",
    [(None, ["A", "B"]), ("kind", ["AWithDiscriminator", "BWithDiscriminator"])],
)
def test_members_by_discriminator(recorded, discriminator, members):
    with extra_keyword:
        union = add_multi_type_field("item", [A, B], discriminator)(Holder)
    field = union.model_fields["item"]
    assert [member.__name__ for member in typing.get_args(field.annotation)] == members
    assert field.discriminator == discriminator
    # Without a title and description pydantic's Field gets empty strings, not None.
    assert [keywords[1:3] for name, _, keywords in recorded if name == "Field"][-1] == [
        ("title", ""),
        ("description", ""),
    ]


def test_empty_discriminator_reaches_pydantic_unchanged(recorded):
    # No member is wrapped, and pydantic then finds no field of that name to discriminate by.
    with extra_keyword, pytest.raises(pydantic.PydanticUserError, match="needs a discriminator field for key ''"):
        add_multi_type_field("item", [A, B], "")(Holder)
    assert [name for name, _, _ in recorded] == ["Field", "create_model"]
    assert ("discriminator", "") in recorded[0][2]
    (field_type, _), = [value for key, value in recorded[1][2] if key == "item"]
    assert typing.get_args(field_type) == (A, B)


def test_every_member_is_wrapped_by_a_new_set_discriminator_decorator(monkeypatch):
    made = []
    real = decorators.set_discriminator

    def recording(discriminator):
        decorator = real(discriminator)
        made.append((discriminator, decorator))
        return decorator

    monkeypatch.setattr(decorators, "set_discriminator", recording)
    with extra_keyword:
        add_multi_type_field("item", [A, B], "kind")(Holder)
    assert [name for name, _ in made] == ["kind", "kind"]
    assert made[0][1] is not made[1][1]


def test_types_are_held_not_copied():
    members = [A]
    decorator = add_multi_type_field("item", members)
    members.append(B)
    with extra_keyword:
        union = decorator(Holder)
    assert typing.get_args(union.model_fields["item"].annotation) == (A, B)


def test_an_iterator_of_types_is_used_up_by_the_first_application():
    decorator = add_multi_type_field("item", iter([A, B]))
    with extra_keyword:
        first = decorator(Holder)
    assert typing.get_args(first.model_fields["item"].annotation) == (A, B)
    with pytest.raises(TypeError) as info:
        decorator(Holder)
    with pytest.raises(TypeError) as expected:
        Union[()]
    assert str(info.value) == str(expected.value)


def test_two_classes_both_yield_union_model():
    with extra_keyword:
        first = add_multi_type_field("item", [A])(Holder)
    with extra_keyword:
        second = add_multi_type_field("item", [A])(B)
    assert first.__name__ == second.__name__ == "UnionModel"
    assert first is not second


def interpreter_error(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "apply, expected",
    [
        pytest.param(
            lambda: set_discriminator("__base__")(A),
            lambda: pydantic.create_model("AWithDiscriminator", __base__=A, **{"__base__": (None, None)}),
            id="discriminator __base__",
        ),
        pytest.param(
            lambda: add_multi_type_field("__base__", [A])(Holder),
            lambda: pydantic.create_model("UnionModel", __base__=Holder, **{"__base__": (None, None)}),
            id="field __base__",
        ),
        pytest.param(
            lambda: add_multi_type_field("item", [])(Holder),
            lambda: Union[()],
            id="no types",
        ),
        pytest.param(
            lambda: add_multi_type_field("item", 5)(Holder),
            lambda: tuple(5),
            id="types not iterable",
        ),
        pytest.param(
            lambda: add_multi_type_field("item", [A, "B"], "kind")(Holder),
            lambda: "B".__name__,
            id="member without a name",
        ),
        pytest.param(
            lambda: set_discriminator(["kind"])(A),
            lambda: {["kind"]: None},
            id="unhashable discriminator",
        ),
        pytest.param(
            lambda: set_discriminator(5)(A),
            lambda: pydantic.create_model("AWithDiscriminator", __base__=A, **{5: (None, None)}),
            id="discriminator not a string",
        ),
    ],
)
def test_bad_input_fails_with_the_interpreters_error(apply, expected):
    # The same step in Python: the message the interpreter gives for it.
    error, message = interpreter_error(expected)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PydanticDeprecatedSince20)
        with pytest.raises(error) as info:
            apply()
    assert str(info.value) == message
    assert info.value.__context__ is None
    if "__base__" in message:
        assert message.endswith("create_model() got multiple values for keyword argument '__base__'")
    assert list(A.model_fields) == ["a"] and list(Holder.model_fields) == ["name"]


@pytest.mark.parametrize(
    "apply",
    [lambda: set_discriminator("__base__")(A), lambda: add_multi_type_field("__base__", [A])(Holder)],
    ids=["set_discriminator", "add_multi_type_field"],
)
def test_keyword_given_twice_names_the_create_model_bound_now_and_never_calls_it(recorded, apply):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PydanticDeprecatedSince20)
        with pytest.raises(TypeError) as info:
            apply()
    assert str(info.value) == (
        f"{__name__}.recorded.<locals>.record.<locals>.recorder() got multiple values for keyword argument '__base__'"
    )
    assert [name for name, _, _ in recorded] == ["Field"]


# What pydantic users expect of node classes -------------------------------------------------


@pytest.fixture
def pets():
    checked = []

    class Cat(ConfigNode):
        """
        A cat.
        """

        lives: int = 9

    class Dog(ConfigNode):
        bark: str = "woof"

    class Owner(ConfigNode):
        name: str = "owner"

        def verify_constraints(self):
            checked.append(self)

    with extra_keyword:
        owned = add_multi_type_field("pet", [Cat, Dog], discriminator="kind", field_title="Pet")(Owner)
    return owned, checked


def test_discriminated_union_validates_by_class_name_and_serialises_back(pets):
    owned, checked = pets
    data = {"name": "Ann", "pet": {"kind": "Dog", "bark": "grr"}}
    owner = owned.model_validate(data)
    assert type(owner.pet).__name__ == "DogWithDiscriminator" and owner.pet.bark == "grr"
    assert owner.model_dump() == data
    assert owned.model_validate({"pet": {"kind": "Cat"}}).pet.lives == 9
    with pytest.raises(ValidationError, match="does not match any of the expected tags"):
        owned.model_validate({"pet": {"kind": "Fish"}})
    assert checked and all(type(item) is owned for item in checked)


def test_json_schema_holds_the_discriminator_mapping(pets):
    owned, _ = pets
    schema = owned.model_json_schema()
    pet = schema["properties"]["pet"]
    assert pet["discriminator"] == {
        "propertyName": "kind",
        "mapping": {"Cat": "#/$defs/CatWithDiscriminator", "Dog": "#/$defs/DogWithDiscriminator"},
    }
    assert (pet["title"], pet["readOnly"]) == ("Pet", False)
    assert schema["required"] == ["pet"]
    kind = schema["$defs"]["DogWithDiscriminator"]["properties"]["kind"]
    assert (kind["const"], kind["default"], kind["readOnly"], kind["title"]) == ("Dog", "Dog", True, "kind")


def test_derived_classes_of_node_classes_are_node_classes(pets):
    owned, checked = pets
    cat = typing.get_args(owned.model_fields["pet"].annotation)[0]
    assert type(owned) is ConfigNodeMeta and type(cat) is ConfigNodeMeta
    assert issubclass(owned, ConfigNode) and cat.__bases__[0].__name__ == "Cat"
    # The hook runs after validation.
    owner = owned(pet={"kind": "Cat"})
    assert checked[-1] is owner
    titled = set_title("Owner title")(set_doc("\n  Kept\n  as set\n")(owned))
    assert (titled.get_title(), titled.get_doc()) == ("Owner title", "\n  Kept\n  as set\n")


# Descriptions of derived classes ------------------------------------------------------------


class DescribedNode(ConfigNode):
    """
    Cleaned by the metaclass.
    """

    a: int = 1


class DescribedModel(BaseModel):
    """
    Kept as written.
    """

    a: int = 1


class UndescribedNode(ConfigNode):
    a: int = 1


DERIVING = [
    pytest.param(set_discriminator("kind"), id="set_discriminator"),
    pytest.param(add_multi_type_field("item", [A]), id="add_multi_type_field"),
    pytest.param(add_multi_type_field("item", [A], "kind"), id="add_multi_type_field-discriminated"),
]


@pytest.mark.parametrize("derive", DERIVING)
@pytest.mark.parametrize("cls", [DescribedNode, DescribedModel, UndescribedNode], ids=lambda cls: cls.__name__)
def test_derived_class_carries_the_description_as_it_stands(derive, cls):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PydanticDeprecatedSince20)
        derived = derive(cls)
    assert derived.__doc__ is cls.__doc__
    assert derived.model_json_schema().get("description") == cls.model_json_schema().get("description")
    if issubclass(cls, ConfigNode):
        assert derived.get_doc() == cls.get_doc()


@pytest.fixture
def boat():
    class Engine(ConfigNode):
        """
        Turns the wheels.
        """

        power: int = 100

    class Sail(BaseModel):
        """Catches the wind."""

        area: int = 10

    class Boat(ConfigNode):
        """
        Floats on water.
        """

        model_config = ConfigDict(title="Boat")
        name: str = "boat"

    with extra_keyword:
        return add_multi_type_field("drive", [Engine, Sail], "kind")(Boat)


def test_descriptions_reach_the_dump_and_the_openapi_document(boat):
    assert boat.model_validate({"drive": {"kind": "Engine"}}).model_dump_yaml(comment=True) == (
        "# Floats on water.\n\nname: boat\n\ndrive:\n\n  power: 100\n\n  # Turns the wheels.\n  kind: Engine\n\n"
    )
    app = fastapi.FastAPI()

    @app.post("/boat/")
    def post(body: boat) -> boat:
        return body

    schemas = app.openapi()["components"]["schemas"]
    assert {name: schemas[name].get("description") for name in schemas if "Validation" not in name} == {
        "UnionModel": "Floats on water.",
        "EngineWithDiscriminator": "Turns the wheels.",
        "SailWithDiscriminator": "Catches the wind.",
    }


def test_set_doc_after_deriving_wins(boat):
    set_doc("Replaced")(boat)
    assert (boat.get_doc(), boat.model_json_schema()["description"]) == ("Replaced", "Replaced")


def test_repeated_use_does_not_leak():
    cls = model()
    bare = type("Plain", (), {})

    def work():
        for _ in range(2000):
            set_title("T")(cls)
            set_doc("D")(cls)
            set_discriminator("kind")
            add_multi_type_field("item", [A], "kind")
            for bad in (lambda: set_title("T")(bare), lambda: set_discriminator("__base__")(A)):
                try:
                    bad()
                except (AttributeError, TypeError):
                    pass

    work()
    gc.collect()
    before = len(gc.get_objects())
    work()
    gc.collect()
    assert len(gc.get_objects()) - before < 100

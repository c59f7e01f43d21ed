"""ConfigNode.mock and mock_with_default: random samples through the factory, default-filled samples."""

import gc
from typing import Dict, List, Literal, Optional, Union

import pydantic
import pytest
from pydantic import ConfigDict, Field
from pydantic.warnings import PydanticDeprecatedSince20
from typing_extensions import Annotated

import lorvane.node as node
from lorvane import ConfigLeaf, ConfigNode, add_multi_type_field


def validation_error():
    return pydantic.ValidationError.from_exception_data("Sample", [])


class StandInFactory:
    """Stands in for polyfactory's ModelFactory: records every factory class and plays scripted builds.

    A scripted step is a value for `build` to return, or an exception for the step named with it
    ("class", "init" or "build") to raise.
    """

    classes, events, script = [], [], []

    def __init_subclass__(cls, **kwargs):
        StandInFactory.classes.append(cls)
        StandInFactory.events.append(("class", cls.__name__, cls.__bases__, dict(vars(cls)).get("__model__"), kwargs))
        StandInFactory.step("class")

    def __init__(self, *args, **kwargs):
        StandInFactory.events.append(("init", type(self), args, kwargs))
        StandInFactory.step("init")

    def build(self, *args, **kwargs):
        StandInFactory.events.append(("build", type(self), args, kwargs))
        StandInFactory.step("build")
        return StandInFactory.script.pop(0)

    @staticmethod
    def step(name):
        head = StandInFactory.script[0]
        if isinstance(head, tuple) and head[0] == name:
            StandInFactory.script.pop(0)
            raise head[1]


@pytest.fixture
def factory(monkeypatch):
    monkeypatch.setattr(StandInFactory, "classes", [])
    monkeypatch.setattr(StandInFactory, "events", [])
    monkeypatch.setattr(StandInFactory, "script", [])
    monkeypatch.setattr(node, "ModelFactory", StandInFactory)
    return StandInFactory


class Small(ConfigNode):
    x: int = 0


class SmallerStill(Small):
    pass


@pytest.mark.parametrize("cls", [Small, SmallerStill])
def test_one_factory_class_per_attempt_named_placed_and_modelled(factory, cls):
    made = object()
    factory.script[:] = [("build", validation_error()), ("init", validation_error()), ("class", validation_error()), made]
    assert cls.mock() is made
    assert len(factory.classes) == 4 and len(set(factory.classes)) == 4
    for made_class in factory.classes:
        assert (made_class.__name__, made_class.__qualname__) == ("_Factory", "_Factory")
        assert made_class.__bases__ == (StandInFactory,) and made_class.__model__ is cls
        # Only the model goes into the namespace; the module is set on the class afterwards.
        assert set(vars(made_class)) <= {"__model__", "__module__", "__doc__", "__dict__", "__weakref__"}
    # The module is set once the class exists; the third class never came to be.
    assert [c.__module__ for i, c in enumerate(factory.classes) if i != 2] == ["lorvane.node"] * 3
    kinds = [event[0] for event in factory.events]
    assert kinds == ["class", "init", "build", "class", "init", "class", "class", "init", "build"]
    calls = [event[2:] for event in factory.events if event[0] in ("init", "build")]
    assert calls == [((), {})] * len(calls)


def test_only_validation_errors_are_retried(factory, monkeypatch):
    boom = KeyError("boom")
    factory.script[:] = [("build", boom), object()]
    with pytest.raises(KeyError) as info:
        Small.mock()
    assert info.value is boom and len(factory.classes) == 1


def test_the_retried_error_is_the_modules_binding(factory, monkeypatch):
    class Refused(Exception):
        pass

    class RefusedMore(Refused):
        pass

    monkeypatch.setattr(node, "ValidationError", Refused)
    made = object()
    factory.script[:] = [("build", RefusedMore()), made]
    assert Small.mock() is made
    factory.script[:] = [("build", validation_error())]
    with pytest.raises(pydantic.ValidationError):
        Small.mock()


def test_gives_up_after_1000_attempts_without_context(factory):
    factory.script[:] = [("build", validation_error()) for _ in range(1000)]
    with pytest.raises(RuntimeError) as info:
        Small.mock()
    assert info.value.args == ("After trying 1000 times, mock never succeeded",)
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert len(factory.classes) == 1000 and factory.script == []


# mock_with_default: which fields are replaced.  `mock` is replaced by a fixed sample, so every value
# that the default-filled sample keeps from it is known.


class Inner(ConfigNode):
    a: int = 5
    b: str


class InnerPlus(Inner):
    c: bool = True


class Fixed(ConfigNode):
    required: int
    from_factory: List[int] = Field(default_factory=lambda: [7])
    none_default: Optional[int] = None
    zero: int = 0
    empty: str = ""
    false: bool = False
    empty_list: List[int] = []
    text: str = "declared"
    nodes: List[Inner]
    child: Inner
    subclass_child: Inner
    child_with_default: Inner = Inner(a=9, b="kept")
    mapping: Dict[str, Inner]

    @classmethod
    def mock(cls):
        return cls.model_construct(
            required=11,
            from_factory=[1, 2],
            none_default=12,
            zero=13,
            empty="drawn",
            false=True,
            empty_list=[3],
            text="drawn",
            nodes=[Inner.model_construct(a=1, b="x")],
            child=Inner.model_construct(a=1, b="x"),
            subclass_child=InnerPlus.model_construct(a=1, b="x", c=False),
            child_with_default=Inner.model_construct(a=1, b="x"),
            mapping={"k": Inner.model_construct(a=1, b="x")},
        )


@pytest.fixture
def filled():
    return Fixed.mock_with_default()


@pytest.mark.parametrize(
    "field, expected",
    [
        ("required", 11),  # no default: what mock drew
        ("from_factory", [1, 2]),  # a default factory is no real default
        ("none_default", 12),  # neither is None
        ("zero", 0),  # falsy defaults are real
        ("empty", ""),
        ("false", False),
        ("empty_list", []),
        ("text", "declared"),
    ],
)
def test_real_defaults_replace_the_drawn_values(filled, field, expected):
    assert getattr(filled, field) == expected


def test_node_fields_get_a_default_filled_sample_of_their_values_own_class(filled):
    assert type(filled) is Fixed
    assert type(filled.child) is Inner and filled.child.a == 5 and isinstance(filled.child.b, str)
    assert type(filled.subclass_child) is InnerPlus and (filled.subclass_child.a, filled.subclass_child.c) == (5, True)
    assert filled.child_with_default == Inner(a=9, b="kept")
    # Nodes inside containers are not node-valued fields.
    assert filled.nodes == [Inner.model_construct(a=1, b="x")]
    assert filled.mapping == {"k": Inner.model_construct(a=1, b="x")}


def test_mock_with_default_reaches_mock_and_itself_by_attribute_lookup(monkeypatch):
    calls = []

    class Counted(Inner):
        @classmethod
        def mock(cls):
            calls.append(cls)
            return cls.model_construct(a=0, b="b")

    class Holder(ConfigNode):
        inner: Counted

        @classmethod
        def mock(cls):
            calls.append(cls)
            return cls.model_construct(inner=Counted.model_construct(a=0, b="b"))

    holder = Holder.mock_with_default()
    assert calls == [Holder, Counted]
    assert holder.inner.a == 5


def test_assignment_validation_of_a_subclass_applies():
    class Strict(ConfigNode):
        model_config = ConfigDict(validate_assignment=True)
        n: int = 3

        def verify_constraints(self):
            if self.n == 3:
                raise ValueError("three refused")

        @classmethod
        def mock(cls):
            return cls.model_construct(n=1)

    with pytest.raises(pydantic.ValidationError, match="three refused"):
        Strict.mock_with_default()


def test_errors_of_mock_pass_unchanged(factory):
    factory.script[:] = [("build", validation_error()) for _ in range(1000)]
    with pytest.raises(RuntimeError, match="^After trying 1000 times, mock never succeeded$"):
        Small.mock_with_default()


# The real polyfactory on a realistic tree.


class Level(ConfigLeaf):
    root: Literal["debug", "info", "warning"] = "info"


class Disk(ConfigNode):
    kind: Literal["disk"] = "disk"
    path: str = Field(min_length=1, max_length=20)


class Memory(ConfigNode):
    kind: Literal["memory"] = "memory"
    size_mb: int = Field(ge=1, le=4096)


class Pool(ConfigNode):
    """Connection pool."""

    model_config = ConfigDict(title="Pool")
    low: int = Field(ge=0, le=50)
    high: int = Field(ge=0, le=50)

    def verify_constraints(self):
        if self.low > self.high:  # rejects about half of the random samples
            raise ValueError("low must not exceed high")


class Database(ConfigNode):
    host: str = Field(pattern=r"^[a-z]{3,10}\.local$")
    port: int = Field(default=5432, gt=0, lt=65536)
    pool: Pool
    replicas: List[Pool] = Field(max_length=3)
    password: Optional[str] = None


class Service(ConfigNode):
    name: str = Field(min_length=1)
    ratio: float = Field(ge=0.0, le=1.0)
    debug: bool = False
    level: Level
    database: Database
    cache: Optional[Database] = None
    storage: Annotated[Union[Disk, Memory], Field(discriminator="kind")]
    labels: Dict[str, int] = {}


def test_real_factory_makes_valid_samples_of_a_realistic_tree():
    for _ in range(20):
        sample = Service.mock()
        assert type(sample) is Service
        assert Service.model_validate(sample.model_dump()) == sample
        pools = [sample.database.pool, *sample.database.replicas]
        assert all(pool.low <= pool.high for pool in pools)
        assert isinstance(sample.storage, (Disk, Memory)) and isinstance(sample.level, Level)


def test_real_factory_default_filled_tree():
    storages = set()
    for _ in range(20):
        sample = Service.mock_with_default()
        assert (sample.debug, sample.labels, sample.database.port) == (False, {}, 5432)
        assert sample.level.root == "info"  # a leaf is a node: its own default-filled sample
        assert sample.storage.kind in ("disk", "memory")
        storages.add(type(sample.storage))
        if sample.cache is not None:  # drawn as a node: filled like one
            assert sample.cache.port == 5432
    assert storages <= {Disk, Memory}


def test_constraint_hook_that_never_passes_exhausts_the_attempts():
    class Never(ConfigNode):
        x: int

        def verify_constraints(self):
            raise ValueError("never")

    with pytest.raises(RuntimeError, match="^After trying 1000 times, mock never succeeded$"):
        Never.mock()


def test_factory_classes_do_not_pile_up():
    def live_factories():
        gc.collect()
        return sum(1 for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "_Factory")

    Pool.mock()
    before = live_factories()
    for _ in range(100):
        Pool.mock()
    assert live_factories() <= before


def test_real_factory_samples_a_union_made_by_the_multi_type_decorator():
    class FileStore(ConfigNode):
        path: str = Field(min_length=1)

    class MemoryStore(ConfigNode):
        size_mb: int = Field(ge=1)

    class Holder(ConfigNode):
        name: str

    # readOnly=False is an extra keyword of Field, which pydantic deprecates.
    with pytest.warns(PydanticDeprecatedSince20):
        Stored = add_multi_type_field("store", [FileStore, MemoryStore], discriminator="kind")(Holder)
    kinds = set()
    for _ in range(20):
        sample = Stored.mock()
        kinds.add(sample.store.kind)
        assert sample.store.kind == type(sample.store).__name__.replace("WithDiscriminator", "")
        assert Stored.model_validate(sample.model_dump()) == sample
    assert kinds <= {"FileStore", "MemoryStore"}

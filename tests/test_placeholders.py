import datetime
import decimal
import enum
import math

import pytest

from lorvane.utils import ValidationResult, get_blank_repr_for_field

BOOL = "____在此填写`true`或`false`____"
INT = "____在此填写整数____"
FLOAT = "____在此填写小数____"
STR = "____在此填写字符串____"


class Level(enum.IntEnum):
    LOW = 1


class Colour(str, enum.Enum):
    RED = "red"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (True, BOOL),
        (False, BOOL),
        (0, INT),
        (1, INT),
        (-7, INT),
        (Level.LOW, INT),
        (0.0, FLOAT),
        (-2.5, FLOAT),
        (math.inf, FLOAT),
        (math.nan, FLOAT),
        ("", STR),
        ("text", STR),
        (Colour.RED, STR),
    ],
    ids=repr,
)
def test_scalars_become_placeholders(value, expected):
    assert get_blank_repr_for_field(value) == expected


@pytest.mark.parametrize(
    "value",
    [
        None,
        decimal.Decimal("1.5"),
        (1, "a"),
        {1, 2},
        b"bytes",
        datetime.date(2024, 1, 2),
        ValidationResult(result=True),
    ],
    ids=repr,
)
def test_other_values_come_back_unchanged(value):
    assert get_blank_repr_for_field(value) is value


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ([], []),
        ({}, {}),
        ([3, "s", [1.5, None]], [INT, STR, [FLOAT, None]]),
        ({"outer": {"inner": 1, 2: "x"}, 5: (1, 2)}, {"outer": {"inner": INT, 2: STR}, 5: (1, 2)}),
        ([{"a": [True]}], [{"a": [BOOL]}]),
    ],
    ids=["empty-list", "empty-dict", "nested-list", "nested-dict", "mixed"],
)
def test_containers_are_rebuilt(value, expected):
    snapshot = repr(value)
    result = get_blank_repr_for_field(value)
    assert result == expected
    assert result is not value
    assert repr(value) == snapshot, "the argument must not change"


def test_dict_keeps_key_order_and_key_objects():
    key = (1, 2)
    result = get_blank_repr_for_field({"z": 1, key: 2, "a": 3})
    assert list(result) == ["z", key, "a"]
    assert next(k for k in result if k == key) is key


def test_subclasses_of_list_and_dict_give_plain_containers():
    class Items(list):
        pass

    class Mapping(dict):
        pass

    result = get_blank_repr_for_field(Items([Mapping(a=1)]))
    assert type(result) is list and type(result[0]) is dict
    assert result == [{"a": INT}]


def test_dict_whose_items_are_not_tuples():
    class Pairs(dict):
        def items(self):
            return [[key, value] for key, value in super().items()]

    class Broken(dict):
        def items(self):
            return [("only key",)]

    assert get_blank_repr_for_field(Pairs(a=1.0)) == {"a": FLOAT}
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        get_blank_repr_for_field(Broken(a=1))


def test_models_inside_containers_stay_as_they_are():
    model = ValidationResult(result=False, detail=[{"msg": "bad"}])
    result = get_blank_repr_for_field({"items": [model], "one": model})
    assert result["items"][0] is model and result["one"] is model
    assert model.result is False and model.detail == [{"msg": "bad"}]


def test_deep_nesting_raises_recursion_error():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        get_blank_repr_for_field(value)

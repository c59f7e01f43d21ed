import datetime
import decimal
import json

import pytest
from pydantic import Field, ValidationError, field_validator
from pydantic_core import PydanticCustomError

import lorvane.node as node
from lorvane import ConfigNode
from lorvane.utils import ValidationResult


class Limits(ConfigNode):
    count: int = Field(0, gt=0)
    price: decimal.Decimal = Field(decimal.Decimal("1"), gt=decimal.Decimal("0.5"))
    since: datetime.date = Field(datetime.date(2021, 1, 1), gt=datetime.date(2020, 1, 1))
    code: str = Field("ab", pattern="^[a-z]+$")


class Nested(ConfigNode):
    limits: Limits
    tags: list = []


def errors_of(cls, data):
    with pytest.raises(ValidationError) as info:
        cls.model_validate(data)
    return info.value.errors()


@pytest.mark.parametrize(
    "cls, data",
    [
        (Limits, {}),
        (Limits, {"count": 3, "price": "2.5", "since": "2024-05-01", "code": "xyz"}),
        (Nested, {"limits": {}}),
        (Nested, Nested(limits=Limits())),  # any value goes to validation unchanged
    ],
)
def test_valid_data(cls, data):
    result = cls.get_validate_result(data)
    assert type(result) is ValidationResult
    assert result.result is True and result.detail == []


@pytest.mark.parametrize(
    "cls, data",
    [
        (Nested, {}),
        (Limits, {"count": "many"}),
        (Limits, {"count": 0, "price": "0.1", "since": "2019-12-31", "code": "A1"}),
        (Nested, {"limits": {"count": -1}, "tags": 3}),
        (Nested, [("limits", {})]),
        (Nested, "not a mapping"),
    ],
    ids=["missing", "parsing", "constraints", "nested", "list", "string"],
)
def test_invalid_data_gives_the_error_list(cls, data):
    result = cls.get_validate_result(data)
    assert result.result is False
    # Entry for entry what pydantic reports, the constraint values in `ctx` (a Decimal, a date) included.
    assert result.detail == errors_of(cls, data)
    json.loads(result.model_dump_json())


class Guarded(ConfigNode):
    low: int = 0
    high: int = 10

    def verify_constraints(self):
        if self.low < 0:
            raise AssertionError("low must not be negative")
        if self.low > self.high:
            raise ValueError("low must not exceed high")


class Holder(ConfigNode):
    inner: Guarded


class Marker:
    def __str__(self):
        return "a marker"


class Custom(ConfigNode):
    value: int = 0

    @field_validator("value")
    @classmethod
    def odd(cls, value):
        if value % 2 == 0:
            raise PydanticCustomError("odd", "{value} is even", {"value": value, "marker": Marker(), "limit": 7})
        return value


@pytest.mark.parametrize(
    "cls, data, key, text",
    [
        (Guarded, {"low": 5, "high": 1}, "error", "low must not exceed high"),
        (Guarded, {"low": -1}, "error", "low must not be negative"),
        (Holder, {"inner": {"low": 5, "high": 1}}, "error", "low must not exceed high"),
        (Custom, {"value": 2}, "marker", "a marker"),
    ],
    ids=["value-error", "assertion", "nested", "custom-context"],
)
def test_context_values_json_cannot_hold_become_their_text(cls, data, key, text):
    errors = errors_of(cls, data)
    result = cls.get_validate_result(data)
    assert result.result is False
    assert len(result.detail) == len(errors) == 1
    [got], [expected] = result.detail, errors
    raw = expected["ctx"][key]
    assert not isinstance(raw, (str, int))
    assert got["ctx"][key] == str(raw) == text
    # Everything else is as pydantic gave it, the other context values too.
    expected["ctx"][key] = str(raw)
    assert got == expected
    # So the result is JSON: what the web route sends.
    assert json.loads(result.model_dump_json())["detail"][0]["ctx"][key] == str(raw)


@pytest.mark.parametrize("raised", [RuntimeError("broken"), KeyError("k")])
def test_other_exceptions_pass_unchanged(raised):
    class Fails(ConfigNode):
        def verify_constraints(self):
            raise raised

    with pytest.raises(type(raised)) as info:
        Fails.get_validate_result({})
    assert info.value is raised


def test_names_are_read_from_the_module_at_call_time(monkeypatch):
    made = []

    def record(**kwargs):
        made.append(kwargs)
        return "made"

    monkeypatch.setattr(node, "ValidationResult", record)
    assert Limits.get_validate_result({"count": 1}) == "made"
    assert Limits.get_validate_result({"count": 0}) == "made"
    assert made[0] == {"result": True}
    assert list(made[1]) == ["result", "detail"] and made[1]["result"] is False
    assert made[1]["detail"][0]["type"] == "greater_than"

    # Only the module's ValidationError is turned into a result.
    monkeypatch.setattr(node, "ValidationError", LookupError)
    with pytest.raises(ValidationError):
        Limits.get_validate_result({"count": 0})


def test_a_failure_while_reporting_has_the_validation_error_as_context(monkeypatch):
    def refuse(**kwargs):
        if kwargs["result"]:
            raise AssertionError("not reached")
        raise OverflowError("cannot report")

    monkeypatch.setattr(node, "ValidationResult", refuse)
    with pytest.raises(OverflowError) as info:
        Limits.get_validate_result({"count": 0})
    assert type(info.value.__context__) is ValidationError


def test_repeated_results_do_not_leak(growth):
    class Unknown(ConfigNode):
        flag: bool = True

        def verify_constraints(self):
            if not self.flag:
                raise PydanticCustomError("custom", "bad", {"marker": Marker(), "error": ValueError("x")})

    def work():
        for _ in range(1000):
            Guarded.get_validate_result({"low": 5, "high": 1})
            Guarded.get_validate_result({"low": 1})
            Unknown.get_validate_result({"flag": False})
            Limits.get_validate_result({"count": 0, "price": "0.1"})
            Holder.get_validate_result({"inner": 3})

    objects, memory = growth(work)
    # 10000 results: one object kept per call would add thousands of objects.
    assert objects < 100
    assert memory < 32 * 1024

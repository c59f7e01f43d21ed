import json

import pydantic
import pytest
from pydantic.json_schema import GenerateJsonSchema

from lorvane.utils import ValidationResult

EXAMPLE = {
    "result": False,
    "detail": [
        {
            "type": "missing",
            "loc": ("is_required",),
            "msg": "Field required",
            "input": {
                "list_of_ints": ["1", 2, "bad"],
                "a_float": "not a float",
                "recursive_model": {"lat": 4.2, "lng": "New York"},
                "gt_int": 21,
            },
            "url": "https://errors.pydantic.dev/2/v/missing",
        },
        {
            "type": "greater_than",
            "loc": ("gt_int",),
            "msg": "Input should be greater than 42",
            "input": 21,
            "ctx": {"gt": 42},
            "url": "https://errors.pydantic.dev/2/v/greater_than",
        },
    ],
}

# The example as JSON text, in its own key order.
EXAMPLE_JSON = (
    '{"result": false, "detail": ['
    '{"type": "missing", "loc": ["is_required"], "msg": "Field required", '
    '"input": {"list_of_ints": ["1", 2, "bad"], "a_float": "not a float", '
    '"recursive_model": {"lat": 4.2, "lng": "New York"}, "gt_int": 21}, '
    '"url": "https://errors.pydantic.dev/2/v/missing"}, '
    '{"type": "greater_than", "loc": ["gt_int"], "msg": "Input should be greater than 42", '
    '"input": 21, "ctx": {"gt": 42}, "url": "https://errors.pydantic.dev/2/v/greater_than"}]}'
)


class UnsortedSchema(GenerateJsonSchema):
    """Leaves every mapping in the order the hooks built it."""

    def sort(self, value, parent_key=None):
        return value


def hook_with(base_schema):
    """Calls the hook directly, with a handler that gives `base_schema` as the base schema."""
    core_schema = object()

    def handler(given):
        assert given is core_schema
        return base_schema

    return ValidationResult.__get_pydantic_json_schema__(core_schema, handler)


def test_model_declaration():
    assert ValidationResult.__bases__ == (pydantic.BaseModel,)
    assert ValidationResult.__module__ == "lorvane.utils"
    assert ValidationResult.__qualname__ == "ValidationResult"
    assert ValidationResult.__doc__ == "The result of validating a model instance."
    assert ValidationResult.model_config == {}
    fields = ValidationResult.model_fields
    assert list(fields) == ["result", "detail"]
    assert fields["result"].annotation is bool and fields["result"].is_required()
    assert fields["detail"].annotation is list and fields["detail"].default_factory is list


def test_construction():
    first, second = ValidationResult(result=True), ValidationResult(result=True)
    assert first.result is True and first.detail == []
    assert first.detail is not second.detail
    errors = [{"type": "missing", "loc": ("x",)}]
    failed = ValidationResult(result=False, detail=errors)
    assert failed.result is False and failed.detail == errors


@pytest.mark.parametrize("kwargs", [{}, {"detail": []}, {"result": "maybe"}, {"result": True, "detail": 3}])
def test_invalid_construction(kwargs):
    with pytest.raises(pydantic.ValidationError):
        ValidationResult(**kwargs)


def test_schema_holds_the_example():
    schema = ValidationResult.model_json_schema()
    assert schema["example"] == EXAMPLE
    assert schema["properties"] == {
        "result": {"title": "Result", "type": "boolean"},
        "detail": {"items": {}, "title": "Detail", "type": "array"},
    }
    assert schema["required"] == ["result"]
    assert "examples" not in schema


def test_example_key_order_and_json_text():
    example = ValidationResult.model_json_schema(schema_generator=UnsortedSchema)["example"]
    assert json.dumps(example) == EXAMPLE_JSON
    # The sorted schema too shows "loc" as arrays and 4.2 as a number with a fraction.
    text = json.dumps(ValidationResult.model_json_schema())
    assert '"loc": ["is_required"]' in text and '"loc": ["gt_int"]' in text
    assert '"lat": 4.2' in text


def test_every_schema_gets_a_fresh_example():
    first = ValidationResult.model_json_schema()
    first["example"]["detail"].append({"type": "extra"})
    first["example"]["detail"][0]["input"]["list_of_ints"].clear()
    first["example"]["detail"][1]["ctx"]["gt"] = 0
    assert ValidationResult.model_json_schema()["example"] == EXAMPLE

    one, two = hook_with({}), hook_with({})
    assert one["example"] == two["example"] == EXAMPLE
    assert one["example"]["detail"][0]["input"] is not two["example"]["detail"][0]["input"]


def test_hook_returns_the_base_mapping_with_example_replaced():
    base = {"type": "object", "example": "old"}
    assert hook_with(base) is base
    assert list(base) == ["type", "example"]
    assert base["example"] == EXAMPLE


MIDDLE_CALLS = []


class Middle(pydantic.BaseModel):
    """Stands between ValidationResult and BaseModel in a subclass's method resolution order."""

    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs):
        MIDDLE_CALLS.append((cls, args, kwargs))
        if kwargs.get("fail"):
            raise kwargs["fail"]
        return {"from": "middle", "example": None}


class Sub(ValidationResult, Middle):
    pass


def test_subclass_schema_has_the_example():
    class Plain(ValidationResult):
        pass

    assert Plain.model_json_schema()["example"] == EXAMPLE


def test_hook_calls_the_next_class_after_validation_result():
    MIDDLE_CALLS.clear()
    args, kwargs = (object(), object()), {"extra": 1}
    result = Sub.__get_pydantic_json_schema__(*args, **kwargs)
    assert result == {"from": "middle", "example": EXAMPLE}
    [(cls, got_args, got_kwargs)] = MIDDLE_CALLS
    assert cls is Sub
    assert got_args == args and got_args[0] is args[0] and got_kwargs == kwargs


def test_hook_lets_the_base_hook_error_through():
    error = LookupError("base hook failed")
    with pytest.raises(LookupError) as caught:
        Sub.__get_pydantic_json_schema__(fail=error)
    assert caught.value is error


@pytest.mark.parametrize(
    "block",
    [
        "sys.modules['pydantic.json_schema'] = None",
        "import pydantic.json_schema; del pydantic.json_schema.JsonSchemaValue",
    ],
    ids=["module", "name"],
)
def test_import_fails_with_the_librarys_import_error(run_python, block):
    out = run_python(
        f"""
        import sys
        {block}

        def error_of(statement):
            try:
                exec(statement, {{}})
            except ImportError as error:
                return type(error).__name__, str(error)

        own = error_of("from pydantic.json_schema import JsonSchemaValue")
        assert error_of("import lorvane.utils") == own, error_of("import lorvane.utils")
        assert "lorvane.utils" not in sys.modules
        print("ok")
        """
    )
    assert out == "ok\n"

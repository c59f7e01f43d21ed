import inspect
import json

import fastapi
import pytest
from fastapi.testclient import TestClient
from pydantic import BaseModel

from lorvane import ConfigNode
from test_validation_result import EXAMPLE


@pytest.fixture(scope="module")
def document(service):
    app = fastapi.FastAPI()
    app.include_router(service.get_api_router("/config/"))
    return app.openapi()


def query(name, kind, default):
    return {"name": name, "kind": kind, "default": default}


def queries(operation):
    return [
        query(p["name"], p["schema"]["type"], p["schema"]["default"])
        for p in operation.get("parameters", [])
        if p["in"] == "query" and not p["required"]
    ]


def body_schema(operation):
    body = operation.get("requestBody")
    if body is None:
        return None
    assert body["required"] is True and list(body["content"]) == ["application/json"]
    return body["content"]["application/json"]["schema"]


def response_schema(operation):
    return operation["responses"]["200"]["content"]["application/json"]["schema"]


DUMP_OPTIONS = [
    query("comment", "boolean", True),
    query("indent", "integer", 2),
    query("by_alias", "boolean", False),
    query("exclude_unset", "boolean", False),
    query("exclude_defaults", "boolean", False),
    query("exclude_none", "boolean", False),
    query("round_trip", "boolean", False),
    query("warnings", "boolean", True),
]


def test_paths_and_methods(document):
    assert {path: list(ops) for path, ops in document["paths"].items()} == {
        "/config/schema/": ["get"],
        "/config/mock/": ["get"],
        "/config/yaml/": ["get", "post"],
        "/config/validate/": ["post"],
    }


@pytest.mark.parametrize(
    "path, method, summary, parameters, body, response",
    [
        ("/config/schema/", "get", "获取`json-schema`", [query("by_alias", "boolean", False)], None, {}),
        ("/config/mock/", "get", "获取模拟数据", [], None, {"$ref": "#/components/schemas/Service"}),
        ("/config/yaml/", "get", "获取示例yaml数据", DUMP_OPTIONS, None, "string"),
        ("/config/yaml/", "post", "将json转化为yaml", DUMP_OPTIONS[:3], {"$ref": "#/components/schemas/Service"}, "string"),
        (
            "/config/validate/",
            "post",
            "校验json数据",
            [],
            {"type": "object", "additionalProperties": True, "title": "Data"},
            {"$ref": "#/components/schemas/ValidationResult"},
        ),
    ],
    ids=["schema", "mock", "yaml-get", "yaml-post", "validate"],
)
def test_operations(document, path, method, summary, parameters, body, response):
    operation = document["paths"][path][method]
    assert operation["summary"] == summary
    assert "tags" not in operation
    # Every parameter there is: optional query parameters only, no cls.
    assert queries(operation) == parameters and len(operation.get("parameters", [])) == len(parameters)
    assert body_schema(operation) == body
    got = response_schema(operation)
    if response == "string":
        assert got["type"] == "string"
    else:
        assert got == response
    assert ("422" in operation["responses"]) == bool(parameters or body)


def test_descriptions_come_from_the_handlers(document, service):
    paths = document["paths"]
    assert paths["/config/schema/"]["get"]["description"] == "Get the json schema of the model."
    assert paths["/config/mock/"]["get"]["description"] == inspect.cleandoc(service.mock.__doc__)
    assert paths["/config/yaml/"]["get"]["description"] == inspect.cleandoc(service.model_dump_mock_yaml.__doc__)
    assert paths["/config/yaml/"]["post"]["description"] == (
        "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因"
    )
    assert paths["/config/validate/"]["post"]["description"] == (
        "Validate the data and return the result.\n\nArgs:\n- data: The json data to be validated.\n\n"
        "Returns:\n- The validation result."
    )
    assert paths["/config/yaml/"]["get"]["description"].startswith("Mock a model instance and dump it to yaml.")
    assert paths["/config/mock/"]["get"]["description"] == "Mock a model instance."


def test_components(document, service):
    schemas = document["components"]["schemas"]
    # The class's schema as FastAPI writes it: its own title and description, field names by alias.
    assert schemas["Service"]["title"] == "Service" and schemas["Service"]["description"] == "Service settings."
    assert set(schemas["Service"]["properties"]) == {"serviceName", "workers", "level", "database"}
    assert schemas["Service"]["properties"]["database"]["discriminator"]["propertyName"] == "kind"
    result = schemas["ValidationResult"]
    assert result["properties"] == {
        "result": {"title": "Result", "type": "boolean"},
        "detail": {"items": {}, "title": "Detail", "type": "array"},
    }
    assert result["required"] == ["result"]
    # The failed-result example, as the document's JSON shows it.
    assert result["example"] == json.loads(json.dumps(EXAMPLE))
    json.dumps(document)


def test_operation_ids_name_the_handlers(document):
    ids = [op["operationId"] for ops in document["paths"].values() for op in ops.values()]
    assert [i.split("_config_")[0] for i in ids] == [
        "_get_schema",
        "mock",
        "model_dump_mock_yaml",
        "_json_to_yaml",
        "get_validate_result",
    ]


def test_two_routers_for_one_class_share_one_component(service):
    app = fastapi.FastAPI()
    app.include_router(service.get_api_router("/a"))
    app.include_router(service.get_api_router("/b"))
    app.include_router(ConfigNode.get_api_router("/empty"))
    document = app.openapi()
    assert len(document["paths"]) == 12
    assert {"Service", "ConfigNode", "ValidationResult"} <= set(document["components"]["schemas"])


# FastAPI publishes a model's description up to a form feed; the text after it stays private.
class PlainFormFeed(BaseModel):
    """
    A model with a form feed character in the title.
    \f
    Text after form feed character.
    """

    a: int = 1


class NodeFormFeed(ConfigNode):
    """
    A model with a form feed character in the title.
    \f
    Text after form feed character.
    """

    a: int = 1


def route(app):
    @app.post("/node/")
    def node(body: NodeFormFeed) -> NodeFormFeed:
        return body


def router(app):
    app.include_router(NodeFormFeed.get_api_router("/node"))


@pytest.mark.parametrize("mount", [route, router])
def test_node_description_stops_at_a_form_feed_as_a_plain_models_does(mount):
    app = fastapi.FastAPI()

    @app.post("/plain/")
    def plain(body: PlainFormFeed) -> PlainFormFeed:
        return body

    mount(app)
    with TestClient(app) as client:
        text = client.get("/openapi.json").text
    schemas = json.loads(text)["components"]["schemas"]
    description = "A model with a form feed character in the title.\n"
    assert schemas["NodeFormFeed"]["description"] == schemas["PlainFormFeed"]["description"] == description
    assert "Text after" not in text

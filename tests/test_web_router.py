import inspect
import types

import fastapi
import fastapi.params
import pytest
import yaml
from fastapi.testclient import TestClient
from pydantic import Field

import lorvane.node as node
from lorvane import ConfigNode
from lorvane.utils import ValidationResult

P = inspect.Parameter

SUMMARIES = ["获取`json-schema`", "获取模拟数据", "获取示例yaml数据", "将json转化为yaml", "校验json数据"]
JSON_TO_YAML_DOC = "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因"


def client_for(router):
    app = fastapi.FastAPI()
    app.include_router(router)
    return TestClient(app)


@pytest.fixture(scope="module")
def client(service):
    return client_for(service.get_api_router())


class FakeRouter:
    """Records what get_api_router asks of the web framework."""

    def __init__(self, calls, **kwargs):
        self.calls = calls
        calls.append(("APIRouter", (), kwargs))

    def route(self, verb):
        def register(*args, **kwargs):
            self.calls.append((verb, args, kwargs))

            def decorator(handler):
                self.calls.append(("decorate", (handler,), {}))
                return "dropped"

            return decorator

        return register

    def __getattr__(self, verb):
        return self.route(verb)


@pytest.fixture
def fake_fastapi(monkeypatch):
    calls, markers = [], []

    def body(*args, **kwargs):
        markers.append(object())
        calls.append(("Body", args, kwargs))
        return markers[-1]

    fake = types.SimpleNamespace(Body=body, APIRouter=lambda **kw: FakeRouter(calls, **kw))
    monkeypatch.setattr(node, "fastapi", fake)
    return calls, markers


def test_calls_made_of_the_web_framework(service, fake_fastapi):
    calls, markers = fake_fastapi
    router = service.get_api_router("/svc/")
    assert isinstance(router, FakeRouter)
    handlers = [args[0] for name, args, _ in calls if name == "decorate"]
    schema, yaml_handler = handlers[0], handlers[3]
    assert calls == [
        ("Body", (...,), {}),
        ("APIRouter", (), {"prefix": "/svc"}),
        ("get", ("/schema/",), {"summary": SUMMARIES[0]}),
        ("decorate", (schema,), {}),
        ("get", ("/mock/",), {"response_model": service, "summary": SUMMARIES[1]}),
        ("decorate", (service.mock,), {}),
        ("get", ("/yaml/",), {"summary": SUMMARIES[2]}),
        ("decorate", (service.model_dump_mock_yaml,), {}),
        ("post", ("/yaml/",), {"summary": SUMMARIES[3]}),
        ("decorate", (yaml_handler,), {}),
        ("post", ("/validate/",), {"summary": SUMMARIES[4]}),
        ("decorate", (service.get_validate_result,), {}),
    ]
    # Keyword order as listed.
    assert list(calls[4][2]) == ["response_model", "summary"]
    for bound in handlers[1], handlers[2], handlers[4]:
        assert bound.__self__ is service
    assert yaml_handler.__defaults__[0] is markers[0]


def test_handlers_made_inside_are_new_functions_every_call(service, fake_fastapi):
    calls, markers = fake_fastapi
    service.get_api_router()
    service.get_api_router()
    handlers = [args[0] for name, args, _ in calls if name == "decorate"]
    first, second = handlers[:5], handlers[5:]
    assert first[0] is not second[0] and first[3] is not second[3]
    for i in 1, 2, 4:
        assert first[i] == second[i]  # the class's own methods, bound anew
    assert markers[0] is not markers[1]
    assert second[3].__defaults__[0] is markers[1]


def test_schema_handler(service):
    schema = service.get_api_router().routes[0].endpoint
    assert type(schema) is types.FunctionType
    assert (schema.__name__, schema.__qualname__, schema.__module__) == (
        "_get_schema",
        "ConfigNode.get_api_router.<locals>._get_schema",
        "lorvane.node",
    )
    assert schema.__doc__ == "Get the json schema of the model."
    assert inspect.signature(schema) == inspect.Signature(
        [P("by_alias", P.POSITIONAL_OR_KEYWORD, default=False, annotation=bool)]
    )
    assert schema.__annotations__ == {"by_alias": bool}
    # A closure over the class.
    assert service in [cell.cell_contents for cell in schema.__closure__]
    assert schema() == service.model_json_schema(by_alias=False)
    assert schema(True) == service.model_json_schema(by_alias=True) != schema()


def test_json_to_yaml_handler(service, service_data):
    handler = service.get_api_router().routes[3].endpoint
    assert type(handler) is types.FunctionType
    assert (handler.__name__, handler.__qualname__, handler.__module__) == (
        "_json_to_yaml",
        "ConfigNode.get_api_router.<locals>._json_to_yaml",
        "lorvane.node",
    )
    assert handler.__doc__ == JSON_TO_YAML_DOC
    marker = handler.__defaults__[0]
    assert type(marker) is fastapi.params.Body and marker.is_required()
    assert inspect.signature(handler) == inspect.Signature(
        [
            P("data", P.POSITIONAL_OR_KEYWORD, default=marker, annotation=service),
            P("comment", P.POSITIONAL_OR_KEYWORD, default=True, annotation=bool),
            P("indent", P.POSITIONAL_OR_KEYWORD, default=2, annotation=int),
            P("by_alias", P.POSITIONAL_OR_KEYWORD, default=False, annotation=bool),
        ],
        return_annotation=str,
    )
    assert list(handler.__annotations__.values()) == [service, bool, int, bool, str]
    # The class reaches it only through the annotation.
    assert service not in [cell.cell_contents for cell in handler.__closure__ or ()]
    config = service.model_validate(service_data)
    assert handler(config) == config.model_dump_yaml(comment=True, indent=2, by_alias=False)
    assert handler(config, False, 4, True) == config.model_dump_yaml(comment=False, indent=4, by_alias=True)


@pytest.mark.parametrize(
    "prefix, path_prefix",
    [("", ""), ("/", ""), ("///", ""), ("/config", "/config"), ("/config/", "/config"), ("/config//", "/config"),
     ("/a/b/", "/a/b")],
)
def test_routes(service, prefix, path_prefix):
    router = service.get_api_router(prefix)
    assert type(router) is fastapi.APIRouter and router.prefix == path_prefix
    shape = [(r.path, r.methods, r.name, r.summary, r.description) for r in router.routes]
    assert shape == [
        (path_prefix + "/schema/", {"GET"}, "_get_schema", SUMMARIES[0], "Get the json schema of the model."),
        (path_prefix + "/mock/", {"GET"}, "mock", SUMMARIES[1], inspect.cleandoc(service.mock.__doc__)),
        (path_prefix + "/yaml/", {"GET"}, "model_dump_mock_yaml", SUMMARIES[2],
         inspect.cleandoc(service.model_dump_mock_yaml.__doc__)),
        (path_prefix + "/yaml/", {"POST"}, "_json_to_yaml", SUMMARIES[3], JSON_TO_YAML_DOC),
        (path_prefix + "/validate/", {"POST"}, "get_validate_result", SUMMARIES[4],
         inspect.cleandoc(ConfigNode.get_validate_result.__doc__)),
    ]
    mock, dump, validate = (router.routes[i].endpoint for i in (1, 2, 4))
    assert mock == service.mock and dump == service.model_dump_mock_yaml and validate == service.get_validate_result
    assert [r.response_model for r in router.routes] == [None, service, str, str, ValidationResult]
    for r in router.routes:
        assert (r.tags, r.dependencies, r.status_code) == ([], [], None)


@pytest.mark.parametrize(
    "prefix, error",
    [("config", AssertionError), ("config/", AssertionError), (5, AttributeError), (None, AttributeError)],
)
def test_prefix_errors_propagate(service, prefix, error):
    with pytest.raises(error) as info:
        service.get_api_router(prefix)
    if error is AssertionError:
        with pytest.raises(AssertionError) as own:
            fastapi.APIRouter(prefix=prefix.rstrip("/"))
        assert str(info.value) == str(own.value)
    else:
        assert str(info.value) == f"'{type(prefix).__name__}' object has no attribute 'rstrip'"


def test_subclass_overrides_are_registered(service, service_data):
    class Custom(service):
        @classmethod
        def mock(cls):
            """A fixed sample."""
            return cls.model_validate(service_data)

        @classmethod
        def model_dump_mock_yaml(cls, *, comment: bool = True) -> str:
            """The fixed sample as YAML."""
            return cls.mock().model_dump_yaml(comment=comment)

        @classmethod
        def get_validate_result(cls, data: dict) -> ValidationResult:
            """Always fine."""
            return ValidationResult(result=True)

    client = client_for(Custom.get_api_router())
    assert client.get("/mock/").json() == Custom.model_validate(service_data).model_dump(mode="json", by_alias=True)
    assert client.get("/yaml/").json() == Custom.mock().model_dump_yaml(comment=True)
    assert client.post("/validate/", json={}).json() == {"result": True, "detail": []}
    assert client_for(service.get_api_router()).post("/validate/", json={}).json()["result"] is False


def test_schema_route(client, service):
    assert client.get("/schema/").json() == service.model_json_schema(by_alias=False)
    by_alias = client.get("/schema/", params={"by_alias": True}).json()
    assert by_alias == service.model_json_schema(by_alias=True)
    assert "serviceName" in by_alias["properties"] and "name" in client.get("/schema/").json()["properties"]


def test_sample_routes_give_a_new_valid_sample_every_time(client, service):
    samples = [client.get("/mock/") for _ in range(3)]
    assert all(r.status_code == 200 for r in samples)
    data = [r.json() for r in samples]
    for item in data:
        service.model_validate(item)
    texts = [client.get("/yaml/").json() for _ in range(3)]
    for text in texts:
        service.model_validate(yaml.safe_load(text))
    assert len({str(d) for d in data}) > 1 and len(set(texts)) > 1


def test_sample_yaml_options(client):
    plain = client.get("/yaml/", params={"comment": False, "indent": 4, "by_alias": True}).json()
    assert "#" not in plain and "serviceName:" in plain
    assert "\n    kind:" in plain  # nested keys of the database, four spaces deep
    assert "# Service settings." in client.get("/yaml/").json()


@pytest.mark.parametrize(
    "params, dump_options",
    [
        ({}, {"comment": True, "indent": 2, "by_alias": False}),
        ({"comment": False}, {"comment": False, "indent": 2, "by_alias": False}),
        ({"indent": 4, "by_alias": True}, {"comment": True, "indent": 4, "by_alias": True}),
    ],
)
def test_json_to_yaml_route(client, service, service_data, params, dump_options):
    response = client.post("/yaml/", json=service_data, params=params)
    assert response.status_code == 200
    text = response.json()
    assert text == service.model_validate(service_data).model_dump_yaml(**dump_options)
    assert ("#" in text) == dump_options["comment"]


def test_validate_route(client, service, service_data):
    assert client.post("/validate/", json=service_data).json() == {"result": True, "detail": []}
    service_data["workers"] = 0
    service_data["database"]["pool"] = {"size_min": 9, "size_max": 3}
    response = client.post("/validate/", json=service_data)
    assert response.status_code == 200
    body = response.json()
    expected = service.get_validate_result(service_data)
    assert body["result"] is False
    assert body == {"result": False, "detail": [dict(e, loc=list(e["loc"])) for e in expected.detail]}
    assert [(e["loc"], e["type"]) for e in body["detail"]] == [
        (["workers"], "greater_than_equal"),
        (["database", "postgres", "pool"], "value_error"),
    ]
    assert body["detail"][1]["ctx"] == {"error": "size_min must not exceed size_max"}


@pytest.mark.parametrize(
    "method, path, kwargs",
    [
        ("post", "/validate/", {"json": [1, 2]}),
        ("post", "/validate/", {"json": "text"}),
        ("post", "/validate/", {"content": b"{not json", "headers": {"content-type": "application/json"}}),
        ("post", "/validate/", {}),
        ("post", "/yaml/", {"json": {"serviceName": "x"}}),
        ("post", "/yaml/", {"json": {"serviceName": "x", "database": {"kind": "sqlite"}, "workers": "many"}}),
        # Rejected by a constraint hook: still the framework's own answer.
        ("post", "/yaml/", {"json": {"serviceName": "x", "database": {"kind": "postgres", "pool": {"size_min": 9, "size_max": 3}}}}),
        ("post", "/yaml/", {"json": [1]}),
        ("post", "/yaml/", {"json": {"serviceName": "x", "database": {"kind": "sqlite"}}, "params": {"indent": "wide"}}),
        ("get", "/schema/", {"params": {"by_alias": "maybe"}}),
        ("get", "/yaml/", {"params": {"indent": "2.5"}}),
        ("get", "/yaml/", {"params": {"comment": "perhaps"}}),
    ],
)
def test_bad_input_gets_the_frameworks_422(client, method, path, kwargs):
    response = getattr(client, method)(path, **kwargs)
    assert response.status_code == 422, response.text
    assert response.json()["detail"]


def test_routers_of_two_classes_keep_to_their_own_class(service, service_data):
    class Small(ConfigNode):
        size: int = Field(ge=0)

    app = fastapi.FastAPI()
    app.include_router(service.get_api_router("/service"))
    app.include_router(Small.get_api_router("/small/"))
    client = TestClient(app)
    assert client.get("/service/schema/").json() == service.model_json_schema(by_alias=False)
    assert client.get("/small/schema/").json() == Small.model_json_schema(by_alias=False)
    assert client.post("/small/validate/", json={"size": 1}).json()["result"] is True
    assert client.post("/service/validate/", json={"size": 1}).json()["result"] is False
    assert client.post("/small/yaml/", json={"size": 3}).json() == "size: 3\n\n"
    assert client.post("/small/yaml/", json=service_data).status_code == 422
    assert client.post("/service/yaml/", json=service_data).status_code == 200
    assert set(client.get("/small/mock/").json()) == {"size"}

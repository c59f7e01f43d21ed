import socket
import threading
import time

import fastapi
import httpx
import pytest
import uvicorn
import yaml


@pytest.fixture
def server(service):
    """The service's router under a prefix, served by uvicorn on a free local port; stopped afterwards."""
    app = fastapi.FastAPI()
    app.include_router(service.get_api_router("/api/service/"))
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    host, port = sock.getsockname()
    config = uvicorn.Config(app, host=host, port=port, log_level="warning", lifespan="off", ws="none")
    instance = uvicorn.Server(config)
    thread = threading.Thread(target=instance.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    while not instance.started:
        assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
        time.sleep(0.02)
    try:
        yield f"http://{host}:{port}"
    finally:
        instance.should_exit = True
        thread.join(20)
        sock.close()
    assert not thread.is_alive()


def test_all_five_routes_over_http(server, service, service_data):
    with httpx.Client(base_url=server + "/api/service", timeout=20) as http:
        schema = http.get("/schema/")
        assert schema.status_code == 200 and schema.json() == service.model_json_schema(by_alias=False)

        sample = http.get("/mock/")
        assert sample.status_code == 200
        service.model_validate(sample.json())

        text = http.get("/yaml/", params={"indent": 4})
        assert text.status_code == 200 and text.headers["content-type"] == "application/json"
        service.model_validate(yaml.safe_load(text.json()))

        converted = http.post("/yaml/", json=service_data, params={"comment": "false"})
        assert converted.json() == service.model_validate(service_data).model_dump_yaml()

        assert http.post("/validate/", json=service_data).json() == {"result": True, "detail": []}
        service_data["database"]["pool"]["size_max"] = 1
        failed = http.post("/validate/", json=service_data).json()
        assert failed["result"] is False
        assert failed["detail"][0]["ctx"] == {"error": "size_min must not exceed size_max"}

        assert http.post("/yaml/", json=service_data).status_code == 422
        assert http.post("/validate/", json=[service_data]).status_code == 422
        assert len(http.get(server + "/openapi.json").json()["paths"]) == 4

"""Requests per second of the router's schema and validation routes against the same handlers in plain Python."""
import statistics
import time
import timeit
from typing import Literal, Union

import fastapi
import pydantic_core
from fastapi.testclient import TestClient
from pydantic import ConfigDict, Field, ValidationError

from lorvane import ConfigNode
from lorvane.utils import ValidationResult


class Pool(ConfigNode):
    """Connections kept open."""

    model_config = ConfigDict(title="Pool")
    size_min: int = Field(1, ge=1)
    size_max: int = Field(10, ge=1)

    def verify_constraints(self):
        if self.size_min > self.size_max:
            raise ValueError("size_min must not exceed size_max")


class Postgres(ConfigNode):
    kind: Literal["postgres"] = "postgres"
    host: str = "localhost"
    port: int = Field(5432, gt=0, lt=65536)
    pool: Pool = Pool()


class Sqlite(ConfigNode):
    kind: Literal["sqlite"] = "sqlite"
    path: str = "service.db"


class Service(ConfigNode):
    """Service settings."""

    name: str
    workers: int = Field(4, ge=1, le=64)
    database: Union[Postgres, Sqlite] = Field(discriminator="kind")


VALID = {"name": "billing", "workers": 8, "database": {"kind": "postgres", "host": "db", "pool": {"size_max": 20}}}
INVALID = {"name": "billing", "workers": 0, "database": {"kind": "postgres", "pool": {"size_min": 9, "size_max": 2}}}


def plain_router(cls, prefix=""):
    """The schema and validation routes of get_api_router, written in Python."""

    def _get_schema(by_alias: bool = False):
        """Get the json schema of the model."""
        return cls.model_json_schema(by_alias=by_alias)

    def get_validate_result(data: dict) -> ValidationResult:
        """Validate the data and return the result."""
        try:
            cls.model_validate(data)
            return ValidationResult(result=True)
        except ValidationError as e:
            errors = e.errors()
            for entry in errors:
                for key, value in entry.get("ctx", {}).items():
                    if isinstance(value, BaseException):
                        entry["ctx"][key] = str(value)
                    elif not isinstance(value, (str, int, float, bool, type(None))):
                        try:
                            pydantic_core.to_json(value)
                        except Exception:
                            entry["ctx"][key] = str(value)
            return ValidationResult(result=False, detail=errors)

    router = fastapi.APIRouter(prefix=prefix.rstrip("/"))
    router.get("/schema/", summary="获取`json-schema`")(_get_schema)
    router.post("/validate/", summary="校验json数据")(get_validate_result)
    return router, get_validate_result


def client_for(router):
    app = fastapi.FastAPI()
    app.include_router(router)
    return TestClient(app)


def requests_per_second(clients, send, count=1500):
    """Each client's rate from the median time of one request. The clients take turns request by
    request, the order swapped every time, so that a busy moment of the machine hits both alike."""
    for client in clients:
        for _ in range(20):
            send(client)  # warm up
    times = [[] for _ in clients]
    order = list(range(len(clients)))
    for _ in range(count):
        for i in order:
            start = time.perf_counter()
            send(clients[i])
            times[i].append(time.perf_counter() - start)
        order.reverse()
    return [1 / statistics.median(t) for t in times]


def main():
    lorvane_client = client_for(Service.get_api_router("/config"))
    router, plain_validate = plain_router(Service, "/config")
    plain_client = client_for(router)
    for client in lorvane_client, plain_client:
        assert client.post("/config/validate/", json=VALID).json() == {"result": True, "detail": []}
        assert client.post("/config/validate/", json=INVALID).json()["result"] is False
    assert lorvane_client.get("/config/schema/").json() == plain_client.get("/config/schema/").json()

    cases = [
        ("GET /schema/", lambda c: c.get("/config/schema/")),
        ("POST /validate/ (valid data)", lambda c: c.post("/config/validate/", json=VALID)),
        ("POST /validate/ (two errors, one from the hook)", lambda c: c.post("/config/validate/", json=INVALID)),
    ]
    print("requests per second over TestClient, from the median of 1500 requests each, taking turns (higher is better)")
    for label, send in cases:
        native, plain = requests_per_second([lorvane_client, plain_client], send)
        print(f"{label:<48} router {native:8.0f}/s   plain FastAPI router {plain:8.0f}/s   ratio {native / plain:5.2f}")

    print("the validation handler alone, per call, best of 7 interleaved runs of 5000")
    native_validate = Service.get_validate_result
    for label, data in ("valid data", VALID), ("invalid data", INVALID):
        n = p = float("inf")
        for _ in range(7):
            n = min(n, timeit.timeit(lambda: native_validate(data), number=5000) / 5000 * 1e6)
            p = min(p, timeit.timeit(lambda: plain_validate(data), number=5000) / 5000 * 1e6)
        print(f"get_validate_result({label}){'':<20} C++ {n:8.2f} us   Python {p:8.2f} us")


if __name__ == "__main__":
    main()

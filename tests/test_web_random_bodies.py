import fastapi
import pytest
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

json_scalars = (
    st.none()
    | st.booleans()
    | st.integers(-(10**20), 10**20)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=12)
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=12,
)
# Objects shaped like the service's data, so that some pass and many fail deep in the tree.
pools = st.fixed_dictionaries({}, optional={"size_min": json_scalars, "size_max": st.integers(-5, 120)})
databases = st.fixed_dictionaries(
    {"kind": st.sampled_from(["postgres", "sqlite", "mysql"])},
    optional={"host": json_scalars, "port": st.integers(-1, 70000), "pool": pools | json_values, "path": json_scalars},
)
service_like = st.fixed_dictionaries(
    {"serviceName": st.text(max_size=12) | json_scalars, "database": databases},
    optional={"workers": st.integers(-3, 80) | json_scalars, "level": st.sampled_from(["debug", "info", "loud"])},
)
json_objects = st.dictionaries(st.text(max_size=10), json_values, max_size=5) | service_like


@pytest.fixture(scope="module")
def client(service):
    app = fastapi.FastAPI()
    app.include_router(service.get_api_router())
    return TestClient(app, raise_server_exceptions=False)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=json_objects)
def test_random_objects_never_get_a_500(client, service, data):
    validated = client.post("/validate/", json=data)
    assert validated.status_code == 200, validated.text
    body = validated.json()
    assert body["result"] is service.get_validate_result(data).result
    assert body["result"] is (body["detail"] == [])

    converted = client.post("/yaml/", json=data)
    assert converted.status_code == (200 if body["result"] else 422), converted.text

import copy
import enum
import gc
import subprocess
import sys
import textwrap
import tracemalloc
from typing import Literal, Union

import pytest
from pydantic import ConfigDict, Field

from lorvane import ConfigLeaf, ConfigNode


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter and return what it printed; import behaviour needs one."""

    def run(code, check=True):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc.stdout if check else proc

    return run


# A realistic configuration tree for the web tests: nested nodes, a leaf over an enumeration, a
# discriminated union, an alias and a constraint hook.


class Level(enum.Enum):
    DEBUG = "debug"
    INFO = "info"


class LogLevel(ConfigLeaf):
    """How much the service logs."""

    model_config = ConfigDict(title="Log level")
    root: Level = Level.INFO


class Pool(ConfigNode):
    """Connections kept open."""

    model_config = ConfigDict(title="Pool")
    size_min: int = Field(1, ge=1, le=50)
    size_max: int = Field(10, ge=1, le=100)

    def verify_constraints(self):
        if self.size_min > self.size_max:
            raise ValueError("size_min must not exceed size_max")


class Postgres(ConfigNode):
    """A PostgreSQL server."""

    kind: Literal["postgres"] = "postgres"
    host: str = "localhost"
    port: int = Field(5432, gt=0, lt=65536)
    pool: Pool = Pool()


class Sqlite(ConfigNode):
    """A local file."""

    kind: Literal["sqlite"] = "sqlite"
    path: str = "service.db"


class Service(ConfigNode):
    """Service settings."""

    model_config = ConfigDict(title="Service", populate_by_name=True)
    name: str = Field(alias="serviceName")
    workers: int = Field(4, ge=1, le=64)
    level: LogLevel = LogLevel()
    database: Union[Postgres, Sqlite] = Field(discriminator="kind")


SERVICE_DATA = {
    "serviceName": "billing",
    "workers": 8,
    "level": "debug",
    "database": {"kind": "postgres", "host": "db.local", "port": 6543, "pool": {"size_min": 2, "size_max": 5}},
}


@pytest.fixture(scope="session")
def service():
    return Service


@pytest.fixture
def service_data():
    return copy.deepcopy(SERVICE_DATA)


@pytest.fixture
def growth():
    """What more runs of `work` leave behind after warm-up runs: (live objects, traced bytes).

    Tracing starts before the warm-up, so that what caches and free lists keep is traced on both
    sides of the measurement.
    """

    def measure(work, warmups=1, runs=2):
        tracemalloc.start()
        try:
            for _ in range(warmups):
                work()
            gc.collect()
            objects, memory = len(gc.get_objects()), tracemalloc.get_traced_memory()[0]
            for _ in range(runs):
                work()
            gc.collect()
            return len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - memory
        finally:
            tracemalloc.stop()

    return measure

"""The example application: the configuration of a small web service, described as a lorvane tree.

    python examples/service.py           load service.yaml, print a commented template of the
                                         configuration and the validation result of a broken copy
    python examples/service.py --serve   serve the configuration's web routes on 127.0.0.1
"""
import argparse
import enum
import os
import pathlib
import sys

from pydantic import ConfigDict, Field

from lorvane import ConfigLeaf, ConfigNode, add_multi_type_field

HERE = pathlib.Path(__file__).resolve().parent
CONFIG_FILE = HERE / "service.yaml"


class Level(enum.Enum):
    DEBUG = "debug"
    INFO = "info"
    WARNING = "warning"


class LogLevel(ConfigLeaf):
    """How much the service writes to its log."""

    model_config = ConfigDict(title="Log level")
    root: Level = Level.INFO


class Listen(ConfigNode):
    """
    Where the service accepts requests.
    """

    model_config = ConfigDict(title="Listening address")
    host: str = "127.0.0.1"
    port: int = Field(8080, ge=1, le=65535)


class Pool(ConfigNode):
    """Connections kept open to the database."""

    model_config = ConfigDict(title="Connection pool")
    size_min: int = Field(1, ge=1, le=100)
    size_max: int = Field(10, ge=1, le=100)

    def verify_constraints(self):
        if self.size_min > self.size_max:
            raise ValueError("size_min must not exceed size_max")


class Postgres(ConfigNode):
    """A PostgreSQL server."""

    model_config = ConfigDict(title="PostgreSQL")
    host: str = "localhost"
    port: int = Field(5432, ge=1, le=65535)
    pool: Pool = Pool()


class Sqlite(ConfigNode):
    """A database in a local file."""

    model_config = ConfigDict(title="SQLite")
    path: str = "service.db"


@add_multi_type_field(
    "database",
    [Postgres, Sqlite],
    discriminator="kind",
    field_title="Database",
    field_doc="Where the records live; `kind` names the class.",
)
class Storage(ConfigNode):
    """Where the service keeps its records."""

    model_config = ConfigDict(title="Storage")
    retention_days: int = Field(30, ge=1)


class Service(ConfigNode):
    """
    Settings of the billing service.
    Read from service.yaml at start-up.
    """

    model_config = ConfigDict(title="Billing service")
    name: str = Field(min_length=1)
    workers: int = Field(4, ge=1, le=64)
    log_level: LogLevel = LogLevel()
    listen: Listen = Listen()
    storage: Storage


def show():
    config = Service.model_validate_yaml(CONFIG_FILE)
    database = config.storage.database
    print(f"Loaded {CONFIG_FILE.name}: service {config.name!r}, {config.workers} workers, "
          f"log level {config.log_level.root.value}, database {database.kind} at {database.host}:{database.port}")

    print("\nA template to start a configuration file from: the defaults, a made-up value only where a field")
    print("has none, and every title and description as a comment:\n")
    print(Service.mock_with_default().model_dump_yaml(comment=True))

    broken = config.model_dump(mode="json")
    broken["workers"] = 0
    broken["log_level"] = "loud"
    broken["storage"]["database"]["pool"] = {"size_min": 20, "size_max": 5}
    print("The validation result of a broken copy (workers 0, log level 'loud', pool 20..5):\n")
    print(Service.get_validate_result(broken).model_dump_json(indent=2))


def port_number(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{port} is outside 1-65535")
    return port


def serve(port):
    import fastapi
    import uvicorn

    class Server(uvicorn.Server):
        # Printed once the port is bound, so that a busy port shows only uvicorn's error.
        async def startup(self, sockets=None):
            await super().startup(sockets=sockets)
            if self.started:
                print(f"Interactive documentation: http://127.0.0.1:{port}/docs  (Ctrl-C stops the server)",
                      flush=True)

    app = fastapi.FastAPI(title="Billing service configuration")
    app.include_router(Service.get_api_router("/service"))
    # The app has no start-up or shut-down handlers; without the lifespan task an interrupt stops
    # the server without a traceback of the cancelled task.
    server = Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="info", lifespan="off"))
    try:
        server.run()
    except KeyboardInterrupt:
        pass  # uvicorn hands the interrupt on once it has shut down
    if not server.started:
        sys.exit(1)  # uvicorn has logged why


def main():
    parser = argparse.ArgumentParser(description="The lorvane example application.")
    parser.add_argument("--serve", action="store_true", help="serve the configuration's web routes on 127.0.0.1")
    parser.add_argument("--port", type=port_number, default=8000, help="the port to serve on (default 8000)")
    args = parser.parse_args()
    if args.serve:
        serve(args.port)
    else:
        show()


if __name__ == "__main__":
    try:
        main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`... | head`): stop quietly, with no flush of the rest at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)

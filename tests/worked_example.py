"""The tree of the commented dump's worked example, shared by the dump and placement tests."""
from pydantic import ConfigDict

from lorvane.node import ConfigNode


def text(shown):
    """The examples' notation: · one space, ⏎ one line feed."""
    return shown.replace("·", " ").replace("⏎", "\n")


class Pool(ConfigNode):
    model_config = ConfigDict(title="Pool")
    size: int = 5


class Db(ConfigNode):
    """Connection settings."""

    model_config = ConfigDict(title="Database")
    host: str = "localhost"
    pool: Pool = Pool()


class Service(ConfigNode):
    """Service settings."""

    name: str = "demo"
    db: Db = Db()

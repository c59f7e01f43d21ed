"""A tour of lorvane on a small service configuration."""
import enum
import json

from pydantic import ConfigDict, ValidationError

from lorvane import ConfigLeaf, ConfigNode
from lorvane.utils import ValidationResult, get_blank_repr_for_field


class Mode(enum.Enum):
    FAST = "fast"
    SAFE = "safe"


class RunMode(ConfigLeaf):
    """How workers trade speed for safety."""

    model_config = ConfigDict(title="Run mode")
    root: str = "safe"


class Database(ConfigNode):
    """
    Connection settings.
        Hosts are tried in order.
    """

    model_config = ConfigDict(title="Database")
    host: str = "localhost"
    port: int = 5432
    pool_min: int = 1
    pool_max: int = 10

    def verify_constraints(self):
        if self.pool_min > self.pool_max:
            raise ValueError("pool_min must not exceed pool_max")


class Service(ConfigNode):
    """Service settings."""

    name: str
    db: Database = Database()
    mode: RunMode = RunMode()


def main():
    print("A node's title, description and comment:")
    print(f"  title   {Database.get_title()!r}")
    print(f"  doc     {Database.get_doc()!r}")
    print(f"  comment {Database.get_comment()!r}")

    service = Service.model_validate({"name": "demo", "db": {"host": "db.local"}, "mode": "fast"})
    print("\nA validated configuration:", service)
    print("Its leaf equals the enumeration member:", service.mode == Mode.FAST)

    try:
        Service.model_validate({"name": "demo", "db": {"pool_min": 5, "pool_max": 2}})
    except ValidationError as error:
        print("\nThe constraint hook rejects data:", error.errors()[0]["msg"])

    print("\nFill-in placeholders for a sample:")
    sample = {"name": "demo", "port": 8080, "ratio": 0.5, "debug": False, "hosts": ["a", "b"]}
    print(json.dumps(get_blank_repr_for_field(sample), ensure_ascii=False, indent=2))

    print("\nA validation result, and the failed example its JSON schema carries:")
    print(ValidationResult(result=True))
    print(json.dumps(ValidationResult.model_json_schema()["example"]["detail"][1]))


if __name__ == "__main__":
    main()

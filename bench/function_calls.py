"""C++-backed operations against plain-Python twins of the same steps, on the same kinds of classes.

Each operation runs side by side with its twin, in alternating rounds; the figure is the best round
of each, and the ratio is C++ / Python (below 1.0: the C++ operation is faster).
"""
import re
import sys
import timeit
from typing import Any, List, Optional

from pydantic import BaseModel, ConfigDict, model_validator

import lorvane.utils as utils
from lorvane import ConfigNode
from lorvane.node import ConfigNodeMeta

# Plain-Python twins of the package's functions ----------------------------------------------


def py_remove_intent_of_text(text: str) -> str:
    lines = [line for line in text.splitlines() if line]
    if len(lines) <= 1:
        return text.strip()
    blank = re.search(r"\S", lines[0]).start()
    return "\n".join(line[blank:] for line in lines if line[blank:]).strip()


def py_convert_text_to_comment(comment_text: str, indent: int, indent_level: int = 0):
    comment_text = comment_text.strip()
    if not comment_text:
        return ""
    _indent_here = " " * max(0, indent_level) * indent
    return "\n".join(_indent_here + "# " + line.strip() for line in comment_text.splitlines())


def py_get_blank_repr_for_field(field_value: Any):
    if isinstance(field_value, bool):
        return "____在此填写`true`或`false`____"
    if isinstance(field_value, int):
        return "____在此填写整数____"
    if isinstance(field_value, float):
        return "____在此填写小数____"
    if isinstance(field_value, str):
        return "____在此填写字符串____"
    if isinstance(field_value, list):
        return [py_get_blank_repr_for_field(value) for value in field_value]
    if isinstance(field_value, dict):
        return {key: py_get_blank_repr_for_field(value) for key, value in field_value.items()}
    return field_value


class PyNodeMeta(type(BaseModel), type):
    def __new__(cls, *args, **kwargs):
        new_cls = super().__new__(cls, *args, **kwargs)
        doc = getattr(new_cls, "__doc__", None)
        if doc:
            new_cls.__doc__ = py_remove_intent_of_text(doc)
        return new_cls


class PyNode(BaseModel, metaclass=PyNodeMeta):
    __doc__ = ""

    @classmethod
    def get_title(cls) -> str:
        title = cls.model_config.get("title", "")
        return title if title else ""

    @classmethod
    def get_doc(cls) -> str:
        return cls.__doc__ if cls.__doc__ else ""

    @classmethod
    def get_comment(cls) -> str:
        return (cls.get_title() + "\n" + cls.get_doc()).strip()

    def verify_constraints(self) -> None:
        pass

    @model_validator(mode="after")
    def _node_validator(self):
        self.verify_constraints()
        return self


# The same tree on both bases ----------------------------------------------------------------

DOC = """
    Connection settings.
    Hosts are tried in order.
    """


def tree(base):
    class Pool(base):
        """Pool settings."""

        size: int = 5

    class Database(base):
        __doc__ = DOC
        model_config = ConfigDict(title="Database")
        host: str = "localhost"
        pool: Pool = Pool()

    class Cache(base):
        ttl: int = 60

    class Tls(base):
        cert: str = ""

    class Server(base):
        tls: Tls = Tls()
        cache: Cache = Cache()

    class Service(base):
        name: str
        db: Database
        server: Server
        tags: List[str] = []
        note: Optional[str] = None

    return Database, Service


NATIVE_DB, NATIVE_SERVICE = tree(ConfigNode)
PY_DB, PY_SERVICE = tree(PyNode)
DATA = {"name": "demo", "db": {"host": "db", "pool": {"size": 3}}, "server": {"tls": {"cert": "c"}, "cache": {}}}
BLANK_VALUE = {"hosts": ["a", "b"], "ports": [1, 2], "opts": {"ratio": 0.5, "debug": True, "none": None}}
NATIVE_INSTANCE, PY_INSTANCE = NATIVE_SERVICE.model_validate(DATA), PY_SERVICE.model_validate(DATA)


def make_class(base):
    class Made(base):
        """
        A class made in the benchmark.
        With two lines.
        """

        x: int = 1

    return Made


OPERATIONS = [
    ("get_comment() of a titled, described class", lambda: NATIVE_DB.get_comment(), lambda: PY_DB.get_comment()),
    (
        "get_blank_repr_for_field(small nested value)",
        lambda: utils.get_blank_repr_for_field(BLANK_VALUE),
        lambda: py_get_blank_repr_for_field(BLANK_VALUE),
    ),
    (
        "_convert_text_to_comment('Title\\nDescription line', 2, 1)",
        lambda: utils._convert_text_to_comment("Title\nDescription line", 2, 1),
        lambda: py_convert_text_to_comment("Title\nDescription line", 2, 1),
    ),
    (
        "model_validate of a six-node tree",
        lambda: NATIVE_SERVICE.model_validate(DATA),
        lambda: PY_SERVICE.model_validate(DATA),
    ),
    (
        "remove_intent_of_text(three-line docstring)",
        lambda: utils.remove_intent_of_text(DOC),
        lambda: py_remove_intent_of_text(DOC),
    ),
    ("creating a node class", lambda: make_class(ConfigNode), lambda: make_class(PyNode)),
    (
        "_node_validator() of one node",
        lambda: NATIVE_INSTANCE._node_validator(),
        lambda: PY_INSTANCE._node_validator(),
    ),
    ("bare classmethod call: get_doc()", lambda: NATIVE_SERVICE.get_doc(), lambda: PY_SERVICE.get_doc()),
]


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=1)) / number


def measure(native, python, rounds=7):
    # Calibrate to about 50 ms a round, then alternate so drift hits both sides alike.
    number = 10
    while per_call(python, number) * number < 0.05:
        number *= 2
    best_native = best_python = float("inf")
    for _ in range(rounds):
        best_native = min(best_native, per_call(native, number))
        best_python = min(best_python, per_call(python, number))
    return best_native, best_python


def main():
    print(f"Python {sys.version.split()[0]}: C++ operation against its plain-Python twin (best of 7 rounds)")
    worst = 0.0
    for label, native, python in OPERATIONS:
        n, p = measure(native, python)
        ratio = n / p
        worst = max(worst, ratio)
        print(f"  {label:<58} C++ {n * 1e9:10.0f} ns   Python {p * 1e9:10.0f} ns   ratio {ratio:5.2f}")
    print(f"  worst ratio {worst:.2f}")


if __name__ == "__main__":
    main()

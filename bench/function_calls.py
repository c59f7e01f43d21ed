"""Per-call cost of the package's C++-backed functions against plain Python functions of the same signature."""
import timeit
from typing import Any

import lorvane.utils as utils
from lorvane import ConfigNode


class PythonNode:
    def verify_constraints(self) -> None:
        """A method that does nothing, as the node's hook."""


def python_blank(field_value: Any):
    if isinstance(field_value, bool):
        return "b"
    if isinstance(field_value, int):
        return "i"
    if isinstance(field_value, float):
        return "f"
    if isinstance(field_value, str):
        return "s"
    if isinstance(field_value, list):
        return [python_blank(v) for v in field_value]
    if isinstance(field_value, dict):
        return {k: python_blank(v) for k, v in field_value.items()}
    return field_value


def python_comment(comment_text: str, indent: int, indent_level: int = 0):
    comment_text = comment_text.strip()
    if not comment_text:
        return ""
    here = " " * (max(0, indent_level) * indent)
    return "\n".join(here + "# " + line.strip() for line in comment_text.splitlines())


def per_call_ns(fn, *args, number=200_000):
    best = min(timeit.repeat(lambda: fn(*args), number=number, repeat=5))
    return best / number * 1e9


def report(label, native, python, *args):
    n, p = per_call_ns(native, *args), per_call_ns(python, *args)
    print(f"{label:<44} C++ {n:8.1f} ns   Python {p:8.1f} ns   difference {n - p:+8.1f} ns")


def main():
    print("per call, best of 5 runs (lambda call included in both columns)")
    # A body that does nothing: the cost of the forwarding stub and the native call alone.
    report("ConfigNode().verify_constraints()", ConfigNode().verify_constraints, PythonNode().verify_constraints)
    # Returns its argument after six type tests: mostly call overhead.
    report("get_blank_repr_for_field(None)", utils.get_blank_repr_for_field, python_blank, None)
    report("get_blank_repr_for_field([1, 'a', 2.0])", utils.get_blank_repr_for_field, python_blank, [1, "a", 2.0])
    report("_convert_text_to_comment('Title\\nDesc', 2, 1)", utils._convert_text_to_comment, python_comment,
           "Title\nDesc", 2, 1)
    report("_convert_text_to_comment('', 2)", utils._convert_text_to_comment, python_comment, "", 2)


if __name__ == "__main__":
    main()

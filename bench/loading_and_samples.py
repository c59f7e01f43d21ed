"""model_validate_yaml and mock against the same steps written out in Python."""
import os
import tempfile
import timeit
from typing import List, Optional

import yaml
from polyfactory.factories.pydantic_factory import ModelFactory
from pydantic import Field

from lorvane import ConfigNode


class Item(ConfigNode):
    name: str
    value: int
    weight: float
    enabled: bool
    tags: List[str]


class Catalogue(ConfigNode):
    label: str
    items: List[Item]


def catalogue_text(target_bytes=1_000_000):
    item = {"name": "item-0000", "value": 1, "weight": 0.5, "enabled": True, "tags": ["alpha", "beta", "gamma"]}
    count, text = 1000, ""
    for _ in range(2):  # the second pass scales the count to the size the first one gave
        items = [dict(item, name=f"item-{i:05d}", value=i) for i in range(count)]
        text = yaml.safe_dump({"label": "catalogue", "items": items})
        count = count * target_bytes // len(text) + 1
    return text


def direct_load(path):
    with open(path, "r", encoding="utf-8") as f:
        data = yaml.safe_load(f)
    return Catalogue.model_validate(data, strict=None, context=None)


# A tree of 50 fields: five nodes of nine fields under a root of five.
def leaf_fields(prefix):
    return {
        f"{prefix}_name": (str, Field(min_length=1, max_length=12)),
        f"{prefix}_count": (int, Field(ge=0, le=100)),
        f"{prefix}_ratio": (float, Field(ge=0, le=1)),
        f"{prefix}_flag": (bool, False),
        f"{prefix}_tags": (List[str], Field(max_length=3)),
        f"{prefix}_note": (Optional[str], None),
        f"{prefix}_port": (int, 8080),
        f"{prefix}_host": (str, "localhost"),
        f"{prefix}_level": (int, Field(ge=1, le=5)),
    }


def make_tree():
    from pydantic import create_model

    parts = {f"part{i}": (create_model(f"Part{i}", __base__=ConfigNode, **leaf_fields(f"p{i}")), ...) for i in range(5)}
    root = {"r_name": (str, ...), "r_size": (int, ...), "r_debug": (bool, False), "r_ratio": (float, ...),
            "r_labels": (List[str], ...)}
    return create_model("Tree", __base__=ConfigNode, **parts, **root)


def by_hand(cls):
    return type("_Factory", (ModelFactory,), {"__model__": cls})().build()


def best_pair(ours, theirs, number, repeat):
    """Best time per call of each, measured in turns so that drift of the machine hits both."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timeit.timeit(ours, number=number) / number)
        b.append(timeit.timeit(theirs, number=number) / number)
    return min(a), min(b)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "catalogue.yaml")
        text = catalogue_text()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        assert Catalogue.model_validate_yaml(path) == direct_load(path)
        ours, theirs = best_pair(lambda: Catalogue.model_validate_yaml(path), lambda: direct_load(path), 1, 5)
    print(f"model_validate_yaml, {len(text) / 1e6:.2f} MB file  {ours * 1e3:9.1f} ms   "
          f"open + safe_load + model_validate {theirs * 1e3:9.1f} ms   ratio {ours / theirs:.3f}")

    tree = make_tree()
    fields = sum(len(f.annotation.model_fields) if isinstance(f.annotation, type) and issubclass(f.annotation, ConfigNode)
                 else 1 for f in tree.model_fields.values())
    ours, theirs = best_pair(tree.mock, lambda: by_hand(tree), 20, 15)
    print(f"mock, {fields}-field tree                {ours * 1e3:9.3f} ms   "
          f"factory built by hand            {theirs * 1e3:9.3f} ms   ratio {ours / theirs:.3f}")


if __name__ == "__main__":
    main()

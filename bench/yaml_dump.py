"""Commented YAML dump against the plain-dump floor, and how its time grows with the tree.

The tree: eight children per node, filled breadth-first up to the number of node-valued fields asked
for; three scalar fields per node; every class titled and described in two lines; sibling subtrees
share their field names (child_0 ... child_7, name, port, enabled)."""
import gc
import json
import sys
import time
from typing import Union

import yaml
from pydantic import ConfigDict

from lorvane import ConfigNode

FANOUT = 8


def level_classes(depth):
    """Inner and leaf class of every level down to `depth`, the deepest first."""
    classes = {}
    for d in range(depth, -1, -1):
        scalars = {"name": str, "port": int, "enabled": bool}
        leaf = type(ConfigNode)(
            f"Leaf{d}",
            (ConfigNode,),
            {
                "__module__": __name__,
                "__doc__": f"Settings of a leaf on level {d}.\nIt holds three scalar fields.",
                "__annotations__": dict(scalars),
                "model_config": ConfigDict(title=f"Leaf {d}"),
            },
        )
        annotations = dict(scalars)
        if d < depth:
            child = Union[classes[d + 1]["inner"], classes[d + 1]["leaf"]]
            annotations.update({f"child_{i}": child for i in range(FANOUT)})
        inner = type(ConfigNode)(
            f"Inner{d}",
            (ConfigNode,),
            {
                "__module__": __name__,
                "__doc__": f"Settings of a branch on level {d}.\nIts children share their field names.",
                "__annotations__": annotations,
                "model_config": ConfigDict(title=f"Branch {d}"),
            },
        )
        classes[d] = {"inner": inner, "leaf": leaf}
    return classes


def make_tree(fields):
    """A root with `fields` node-valued fields below it, filled breadth-first."""
    depth, total, width = 0, 0, 1
    while total < fields:
        depth, width = depth + 1, width * FANOUT
        total += width
    classes = level_classes(depth)
    # How many nodes of each level get children: all but the last level's parents, which get as
    # many as the count needs.
    counts, left, width = [], fields, 1
    for d in range(depth):
        parents = min(width, -(-left // FANOUT))
        counts.append(parents)
        left -= parents * FANOUT
        width = parents * FANOUT

    serial = iter(range(10**9))

    def scalars():
        i = next(serial)
        return {"name": f"node-{i}", "port": 1000 + i, "enabled": i % 2 == 0}

    def build(d, index):
        # Node `index` of level `d` has children when it is among that level's first parents.
        if d < depth and index < counts[d]:
            children = {f"child_{i}": build(d + 1, index * FANOUT + i) for i in range(FANOUT)}
            return classes[d]["inner"](**scalars(), **children)
        return classes[d]["leaf"](**scalars())

    return build(0, 0)


def count_fields(node):
    own = [v for v in (getattr(node, n) for n in type(node).model_fields) if isinstance(v, ConfigNode)]
    return len(own) + sum(count_fields(v) for v in own)


def best(fns, rounds=9):
    """Best time of each function over `rounds` interleaved rounds (a shared machine's noise hits all
    alike), with the garbage collector on, as in real use, and collected before each call so that
    every call starts from the same heap."""
    times = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - start)
    return times


def floor(tree):
    data = json.loads(tree.model_dump_json())
    return yaml.safe_dump(data, indent=2, sort_keys=False, allow_unicode=True, default_flow_style=False)


def main():
    small, large = make_tree(1000), make_tree(4000)
    commented = small.model_dump_yaml(comment=True)
    assert yaml.safe_load(commented) == yaml.safe_load(floor(small))
    lines = commented.count("\n")
    print(f"python {sys.version.split()[0]}, libyaml {'yes' if yaml.__with_libyaml__ else 'no'}")
    print(f"tree: {count_fields(small)} node-valued fields, commented text {lines} lines")
    t_floor, t_plain, t_commented, t_large_floor, t_large = best(
        [
            lambda: floor(small),
            small.model_dump_yaml,
            lambda: small.model_dump_yaml(comment=True),
            lambda: floor(large),
            lambda: large.model_dump_yaml(comment=True),
        ]
    )
    print(f"plain-dump floor      {t_floor * 1e3:8.2f} ms")
    print(f"model_dump_yaml       {t_plain * 1e3:8.2f} ms   {t_plain / t_floor:5.2f}x the floor")
    print(f"commented             {t_commented * 1e3:8.2f} ms   {t_commented / t_floor:5.2f}x the floor (goal <= 1.3)")
    print(f"4x tree ({count_fields(large)} node-valued fields):")
    print(f"  plain-dump floor    {t_large_floor * 1e3:8.2f} ms   {t_large_floor / t_floor:5.2f}x the time")
    print(f"  commented           {t_large * 1e3:8.2f} ms   {t_large / t_commented:5.2f}x the time (goal <= 4.4)")

if __name__ == "__main__":
    main()

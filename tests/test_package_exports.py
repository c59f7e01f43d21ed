import sys

import pytest

import lorvane
import lorvane.cli
import lorvane.leaf
import lorvane.node


def test_exported_names_are_the_modules_objects():
    from lorvane import ConfigLeaf, ConfigNode, UserSelect, print_md

    assert ConfigNode is lorvane.node.ConfigNode
    assert ConfigLeaf is lorvane.leaf.ConfigLeaf
    assert UserSelect is lorvane.cli.UserSelect
    assert print_md is lorvane.cli.print_md


@pytest.mark.parametrize("name", ["cli", "leaf", "node", "utils"])
def test_submodules_are_package_attributes(name):
    assert getattr(lorvane, name) is sys.modules[f"lorvane.{name}"]


# Each import of a package module is recorded with the submodules whose bodies are running and
# those that have finished at that moment.
LOAD_ORDER = """
import sys

events = []

def state():
    running, done = [], []
    for name, module in sorted(sys.modules.items()):
        if name.startswith("lorvane."):
            spec = getattr(module, "__spec__", None)
            (running if getattr(spec, "_initializing", False) else done).append(name[len("lorvane."):])
    return running, done

class Recorder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == "lorvane" or name.startswith("lorvane."):
            events.append((name, *state()))
        return None

sys.meta_path.insert(0, Recorder)
import {target}
events.append(("end", *state()))
for event in events:
    print(event)
"""

EXPECTED_ORDER = """\
('lorvane', [], [])
('lorvane.node', [], [])
('lorvane.cli', ['node'], [])
('lorvane.utils', ['node'], ['cli'])
('lorvane.leaf', [], ['cli', 'node', 'utils'])
('end', [], ['cli', 'leaf', 'node', 'utils'])
"""


@pytest.mark.parametrize("target", ["lorvane", "lorvane.leaf", "lorvane.node"])
def test_load_order(run_python, target):
    assert run_python(LOAD_ORDER.replace("{target}", target)) == EXPECTED_ORDER


def test_missing_library_fails_the_import_and_a_later_import_succeeds(run_python):
    out = run_python(
        """
        import sys
        sys.modules["fastapi"] = None
        try:
            import fastapi
        except ImportError as error:
            expected = (type(error), str(error))
        try:
            import lorvane
        except ImportError as error:
            print((type(error), str(error)) == expected)
        print("lorvane" in sys.modules, "lorvane.node" in sys.modules)
        del sys.modules["fastapi"]
        import lorvane
        print(lorvane.ConfigNode is sys.modules["lorvane.node"].ConfigNode)
        """
    )
    assert out == "True\nFalse False\nTrue\n"

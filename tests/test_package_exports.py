import sys

import pytest

import lorvane
import lorvane.cli
import lorvane.decorators
import lorvane.leaf
import lorvane.node


def test_exported_names_are_the_modules_objects():
    from lorvane import (
        ConfigLeaf,
        ConfigNode,
        UserSelect,
        add_multi_type_field,
        print_md,
        set_discriminator,
        set_doc,
        set_title,
    )

    assert ConfigNode is lorvane.node.ConfigNode
    assert ConfigLeaf is lorvane.leaf.ConfigLeaf
    assert UserSelect is lorvane.cli.UserSelect
    assert print_md is lorvane.cli.print_md
    assert set_title is lorvane.decorators.set_title
    assert set_doc is lorvane.decorators.set_doc
    assert set_discriminator is lorvane.decorators.set_discriminator
    assert add_multi_type_field is lorvane.decorators.add_multi_type_field


def test_package_namespace_in_order():
    own = [name for name in vars(lorvane) if not (name.startswith("__") and name.endswith("__"))]
    # The modules are bound by the import system as each finishes loading.
    assert [name for name in own if name not in {"cli", "utils", "node", "leaf", "decorators"}] == [
        "ConfigNode",
        "ConfigLeaf",
        "UserSelect",
        "print_md",
        "set_title",
        "set_doc",
        "set_discriminator",
        "add_multi_type_field",
    ]
    assert not hasattr(lorvane, "__all__") and lorvane.__doc__ is None


@pytest.mark.parametrize("name", ["cli", "decorators", "leaf", "node", "utils"])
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
('lorvane.decorators', [], ['cli', 'leaf', 'node', 'utils'])
('end', [], ['cli', 'decorators', 'leaf', 'node', 'utils'])
"""


@pytest.mark.parametrize("target", ["lorvane", "lorvane.leaf", "lorvane.node", "lorvane.decorators"])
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


def test_failing_decorators_module_fails_the_package_import(run_python):
    out = run_python(
        """
        import builtins, sys
        class Boom(Exception):
            pass
        real_import = builtins.__import__
        def failing_import(name, globals=None, *args, **kwargs):
            if (globals or {}).get("__name__") == "lorvane.decorators" and name == "pydantic":
                raise Boom("no " + name)
            return real_import(name, globals, *args, **kwargs)
        builtins.__import__ = failing_import
        try:
            import lorvane
        except Boom as e:
            print("raised", e.args, e.__context__ is None)
        print("left", sorted(n for n in sys.modules if n.startswith("lorvane")))
        builtins.__import__ = real_import
        import lorvane
        print("again", lorvane.set_title is sys.modules["lorvane.decorators"].set_title)
        """
    )
    assert out.splitlines() == [
        "raised ('no pydantic',) True",
        "left ['lorvane.cli', 'lorvane.leaf', 'lorvane.node', 'lorvane.utils']",
        "again True",
    ]

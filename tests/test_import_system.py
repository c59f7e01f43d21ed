"""How the package and its modules come into being: entry point, finder, module attributes, failures."""
import json
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

SUBMODULES = ["lorvane.cli", "lorvane.decorators", "lorvane.leaf", "lorvane.node", "lorvane.utils"]

# Prints the attributes that must hold whatever import route loaded the package.
REPORT = """
import json, os, sys, types
import lorvane
spec = lorvane.__spec__
print(json.dumps({
    "file": lorvane.__file__,
    "origin": spec.origin,
    "loader_is_finder": lorvane.__loader__ is spec.loader and isinstance(lorvane.__loader__, type),
    "locations_are_path": spec.submodule_search_locations is lorvane.__path__,
    "path": lorvane.__path__,
    "dirname": os.path.dirname(lorvane.__file__),
    "has_location": spec.has_location,
    "name": spec.name,
    "plain_module": type(lorvane) is types.ModuleType,
    "doc": lorvane.__doc__,
    "package": lorvane.__package__,
    "cached": lorvane.__cached__,
    "builtins": lorvane.__dict__["__builtins__"] is vars(__import__("builtins")),
    "in_sys_modules": sys.modules["lorvane"] is lorvane,
}))
"""


def check_package_report(report):
    assert report["file"].endswith("/lorvane/__init__.py")
    assert report["origin"] == report["file"]
    assert report["path"] == [report["dirname"]]
    assert report["name"] == "lorvane"
    assert report["package"] == "lorvane"
    assert report["doc"] is None and report["cached"] is None
    for flag in ("loader_is_finder", "locations_are_path", "has_location", "plain_module", "builtins", "in_sys_modules"):
        assert report[flag] is True, flag


@pytest.mark.parametrize(
    "route",
    [
        "import lorvane",
        "import lorvane.utils",
        "import importlib; importlib.import_module('lorvane')",
        "import importlib, lorvane; importlib.reload(lorvane)",
        # Loading the extension file directly, outside the path-based finder.
        """
import importlib.util, glob, os, sysconfig
so = [p for d in __import__('site').getsitepackages() for p in glob.glob(os.path.join(d, 'lorvane.*.so'))][0]
spec = importlib.util.spec_from_file_location('lorvane', so)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
""",
    ],
    ids=["import", "submodule-first", "import_module", "reload", "spec_from_file_location"],
)
def test_package_keeps_its_own_file_and_spec(run_python, route):
    out = run_python(route + "\n" + REPORT)
    check_package_report(json.loads(out.splitlines()[-1]))


def test_second_import_returns_the_same_module(run_python):
    out = run_python(
        """
        import sys, lorvane
        first = lorvane
        mark = object()
        lorvane.marker = mark
        import lorvane
        print(lorvane is first, lorvane.marker is mark)
        """
    )
    assert out.split() == ["True", "True"]


def test_submodule_attributes(run_python):
    out = run_python(
        """
        import json, sys, lorvane, importlib
        rows = {}
        for name in %r:
            m = importlib.import_module(name)
            rows[name] = {
                "file": m.__file__, "package": m.__package__, "doc": m.__doc__, "cached": m.__cached__,
                "same_loader": m.__loader__ is lorvane.__loader__ and m.__spec__.loader is lorvane.__loader__,
                "origin": m.__spec__.origin, "has_location": m.__spec__.has_location,
                "has_path": hasattr(m, "__path__"), "spec_name": m.__spec__.name,
                "builtins": m.__dict__["__builtins__"] is vars(__import__("builtins")),
                "in_sys_modules": sys.modules[name] is m,
            }
        print(json.dumps(rows))
        """
        % SUBMODULES
    )
    rows = json.loads(out)
    for name, row in rows.items():
        last = name.rpartition(".")[2]
        assert row["file"].endswith(f"/lorvane/{last}.py")
        assert row["origin"] == row["file"]
        assert row["package"] == "lorvane" and row["spec_name"] == name
        assert row["doc"] is None and row["cached"] is None
        assert row["same_loader"] and row["has_location"] and row["builtins"] and row["in_sys_modules"]
        assert not row["has_path"]


def test_finder_is_inserted_at_index_two(run_python):
    out = run_python(
        """
        import sys
        before = list(sys.meta_path)
        import lorvane
        after = sys.meta_path
        print(len(after) - len(before), after[2] is not None and type(after[2]) is lorvane.__loader__,
              [f for i, f in enumerate(after) if i != 2] == before)
        """
    )
    assert out.split() == ["1", "True", "True"]


def test_finder_answers_on_class_and_instance(run_python):
    out = run_python(
        """
        import sys, lorvane
        finder = lorvane.__loader__
        instance = sys.meta_path[2]
        for f in (finder, instance):
            spec = f.find_spec("lorvane.node")
            print(spec.name, spec.loader is finder, spec.origin.endswith("/lorvane/node.py"),
                  spec.submodule_search_locations, f.find_spec("lorvane.missing"), f.find_spec("json"))
            package = f.find_spec("lorvane", None, None)
            print(package.submodule_search_locations == [], package.origin.endswith("/lorvane/__init__.py"))
            module = f.create_module(spec)
            print(type(module).__name__, module.__name__, vars(module).get("__file__"))
        """
    )
    lines = out.splitlines()
    assert lines[0::3] == ["lorvane.node True True None None None"] * 2
    assert lines[1::3] == ["True True"] * 2
    assert lines[2::3] == ["module lorvane.node None"] * 2


def test_unknown_submodule_fails_the_usual_way(run_python):
    out = run_python(
        """
        try:
            import lorvane.missing
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name, e)
        """
    )
    assert out.strip() == "ModuleNotFoundError lorvane.missing No module named 'lorvane.missing'"


def test_removed_submodule_is_made_afresh(run_python):
    out = run_python(
        """
        import sys, lorvane.utils as old
        del sys.modules["lorvane.utils"]
        import lorvane.utils as new
        print(new is old, new.ValidationResult is old.ValidationResult, sys.modules["lorvane.utils"] is new,
              new.__file__ == old.__file__)
        """
    )
    assert out.split() == ["False", "False", "True", "True"]


def test_removed_package_is_made_afresh_by_the_finder(run_python):
    out = run_python(
        """
        import sys, lorvane as old
        count = len(sys.meta_path)
        del sys.modules["lorvane"]
        import lorvane as new
        print(new is old, new.__file__ == old.__file__, new.__spec__.submodule_search_locations is new.__path__,
              len(sys.meta_path) == count, new.__loader__ is old.__loader__)
        """
    )
    assert out.split() == ["False", "True", "True", "True", "True"]


def test_failing_module_body_leaves_sys_modules_and_registration(run_python):
    # The utils body alone fails, with an exception of its own, while the other bodies import freely.
    out = run_python(
        """
        import builtins, sys
        class Boom(Exception):
            pass
        real_import = builtins.__import__
        def failing_import(name, globals=None, *args, **kwargs):
            if (globals or {}).get("__name__") == "lorvane.utils" and name == "pydantic.json_schema":
                raise Boom("no " + name)
            return real_import(name, globals, *args, **kwargs)
        builtins.__import__ = failing_import
        try:
            import lorvane
        except Boom as e:
            print("raised", e.args, e.__context__ is None, e.__cause__ is None)
        print("left", sorted(n for n in sys.modules if n.startswith("lorvane")))
        print("finders", sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path))
        builtins.__import__ = real_import
        import lorvane
        print("again", lorvane.node.ValidationResult is lorvane.utils.ValidationResult,
              lorvane.UserSelect is sys.modules["lorvane.cli"].UserSelect)
        """
    )
    assert out.splitlines() == [
        "raised ('no pydantic.json_schema',) True True",
        # The failure passes through node and the package; cli had finished and stays.
        "left ['lorvane.cli']",
        "finders 1",
        "again True True",
    ]


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
def test_extension_file_in_the_package_directory(run_python, tmp_path):
    source = tmp_path / "tiny.c"
    source.write_text(
        textwrap.dedent(
            """
            #include <Python.h>
            static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "tiny", NULL, -1, NULL};
            PyMODINIT_FUNC PyInit_tiny(void) {
                PyObject *m = PyModule_Create(&def);
                if (m) PyModule_AddIntConstant(m, "answer", 42);
                return m;
            }
            """
        )
    )
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = tmp_path / "pkgdir" / ("tiny" + suffix)
    target.parent.mkdir()
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(source), "-o", str(target)],
        check=True,
    )
    out = run_python(
        f"""
        import sys, lorvane
        lorvane.__path__.append({str(target.parent)!r})
        spec = lorvane.__loader__.find_spec("lorvane.tiny")
        print(spec.origin, spec.loader is lorvane.__loader__)
        import lorvane.tiny
        print(lorvane.tiny.answer, lorvane.tiny.__file__ == {str(target)!r}, sys.modules["lorvane.tiny"] is lorvane.tiny)
        """
    )
    assert out.splitlines() == ["None True", "42 True True"]

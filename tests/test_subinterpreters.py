"""Sub-interpreters are refused at import, whichever interpreter imports the package first."""
import ast
import importlib.util
import subprocess
import sys

import pytest

REFUSAL = "sub-interpreters are not supported: lorvane can only be imported in the main interpreter"
# An isolated sub-interpreter may be refused by the interpreter itself, before the entry point runs.
INTERPRETER_REFUSAL = "module lorvane does not support loading in subinterpreters"

# Runs in the sub-interpreter and reports through a file written by os: what each import raised,
# then the package modules and finders the attempts left behind.
SUB = """
import os, sys
seen = []
for name in ("lorvane", "lorvane.node"):
    try:
        __import__(name)
        seen.append(("imported", name))
    except ImportError as e:
        seen.append((type(e).__name__, str(e), e.name))
seen.append(([n for n in sys.modules if n.startswith("lorvane")],
             [type(f).__name__ for f in sys.meta_path if type(f).__name__ == "ModuleFinder"]))
fd = os.open(REPORT, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.write(fd, repr(seen).encode())
os.close(fd)
"""

# The main interpreter's own use, before and after the attempt.
MAIN = """
import lorvane
from lorvane import ConfigNode
class Pool(ConfigNode):
    size: int = 1
print(Pool.model_validate({"size": 3}).size, lorvane.node.ConfigNode is ConfigNode)
"""


def has(module, attribute=None):
    if importlib.util.find_spec(module) is None:
        return False
    return attribute is None or hasattr(importlib.import_module(module), attribute)


def mechanism(start, isolated, available, reason, id):
    return pytest.param(start, isolated, marks=pytest.mark.skipif(not available, reason=reason), id=id)


MECHANISMS = [
    mechanism(
        "import _testcapi; _testcapi.run_in_subinterp(CODE)",
        False,
        has("_testcapi"),
        "no _testcapi in this interpreter",
        "run_in_subinterp",
    ),
    # Isolated by default from 3.12 on; legacy ones before.
    mechanism(
        "import _xxsubinterpreters as s; i = s.create(); s.run_string(i, CODE); s.destroy(i)",
        sys.version_info >= (3, 12),
        has("_xxsubinterpreters"),
        "no _xxsubinterpreters in this interpreter",
        "_xxsubinterpreters",
    ),
    mechanism(
        "import _xxsubinterpreters as s; i = s.create(isolated=False); s.run_string(i, CODE); s.destroy(i)",
        False,
        has("_xxsubinterpreters"),
        "no _xxsubinterpreters in this interpreter",
        "_xxsubinterpreters-legacy",
    ),
    mechanism(
        "import _interpreters as s; i = s.create(); s.exec(i, CODE); s.destroy(i)",
        True,
        has("_interpreters"),
        "no _interpreters in this interpreter",
        "_interpreters",
    ),
    mechanism(
        "import _interpreters as s; i = s.create(s.new_config('legacy')); s.exec(i, CODE); s.destroy(i)",
        False,
        has("_interpreters", "new_config"),
        "no _interpreters with new_config in this interpreter",
        "_interpreters-legacy",
    ),
]


@pytest.mark.parametrize("order", ["sub-first", "main-first"])
@pytest.mark.parametrize("start, isolated", MECHANISMS)
def test_sub_interpreter_is_refused_and_main_unaffected(run_python, tmp_path, start, isolated, order):
    report = tmp_path / "report"
    sub = f"REPORT = {str(report)!r}\n" + SUB
    attempt = f"CODE = {sub!r}\n{start}\n"
    code = attempt + MAIN if order == "sub-first" else MAIN + attempt + MAIN
    try:
        proc = run_python(code, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung")
    # A crash at exit shows only here: a signal as return code, the allocator's complaint on stderr.
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == ["3 True"] * code.count(MAIN)

    *imports, left = ast.literal_eval(report.read_text())
    refusals = {("ImportError", REFUSAL, "lorvane")}
    if isolated:
        refusals.add(("ImportError", INTERPRETER_REFUSAL, None))
    assert len(imports) == 2 and imports[0] == imports[1] and imports[0] in refusals, imports
    assert left == ([], [])

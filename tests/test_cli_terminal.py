"""lorvane.cli through a real pseudo-terminal, with the real noneprompt, rich and loguru.

A small program asks with `UserSelect`; the test types at it as a person would (arrow keys, Space,
Enter, Ctrl-C) and reads what it prints.  prompt_toolkit (under noneprompt) asks the terminal for the
cursor position; a pty driven by pexpect does not answer, so PROMPT_TOOLKIT_NO_CPR=1 tells it not to
ask (otherwise it waits and prints a warning about it).
"""

import io
import os
import re
import subprocess
import sys
import textwrap

import pexpect
import pytest

HINT = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）"
DOWN, ENTER, SPACE, CTRL_C = "\x1b[B", "\r", " ", "\x03"
RED = "\x1b[31m"

PROGRAM = textwrap.dedent(
    """
    import sys

    from lorvane.cli import UserSelect

    mode = sys.argv[1]
    options = ["alpha", "beta", "gamma"]
    if mode == "single":
        answer = UserSelect(options, title="Pick one").single_select()
    else:
        answer = UserSelect(options, title="Pick some", required=True).multiple_select()
    print("ANSWER=" + repr(answer), flush=True)
    """
)

# Settings of the calling environment that would change colours or the screen size.
STRIPPED = ("NO_COLOR", "FORCE_COLOR", "TTY_COMPATIBLE", "TTY_INTERACTIVE", "COLUMNS", "LINES", "TERM")


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "ask.py"
    path.write_text(PROGRAM, encoding="utf-8")
    return path


def environment():
    env = {k: v for k, v in os.environ.items() if k not in STRIPPED}
    env.update(TERM="xterm-256color", PROMPT_TOOLKIT_NO_CPR="1", PYTHONIOENCODING="utf-8", LANG="C.UTF-8")
    return env


@pytest.fixture
def spawn(program):
    children = []

    def start(mode):
        screen = io.StringIO()
        child = pexpect.spawn(
            sys.executable,
            [str(program), mode],
            cwd=str(program.parent),
            env=environment(),
            encoding="utf-8",
            dimensions=(24, 100),
            timeout=60,
        )
        child.logfile_read = screen
        children.append(child)
        return child, screen

    yield start
    for child in children:
        if child.isalive():
            child.close(force=True)


def wait_for_prompt(child, title):
    """The prompt is drawn, its last entry included: the terminal is in raw mode now."""
    child.expect_exact(title)
    child.expect_exact("gamma")


def answer_of(child):
    child.expect(r"ANSWER=(.*?)\r\n")
    value = child.match.group(1)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    return value


def test_single_select_down_and_enter(spawn):
    child, screen = spawn("single")
    wait_for_prompt(child, "Pick one")
    child.send(DOWN)
    child.send(ENTER)
    assert answer_of(child) == "1"
    output = screen.getvalue()
    assert "selector loading error" not in output
    assert "beta" in output


def test_multiple_select_refuses_empty_then_returns_ticked(spawn):
    child, screen = spawn("multiple")
    wait_for_prompt(child, "Pick some")
    child.send(ENTER)  # nothing ticked
    child.expect(re.escape(RED + HINT))  # the hint, in red, shown as written ("[x]" included)
    wait_for_prompt(child, "Pick some")  # asked again
    for key in (SPACE, DOWN, DOWN, SPACE, ENTER):
        child.send(key)
    assert answer_of(child) == "[0, 2]"
    output = screen.getvalue()
    assert output.count(HINT) == 1
    assert "selector loading error" not in output


@pytest.mark.parametrize(
    "mode, title, warning",
    [
        ("single", "Pick one", "Single selector loading error, system made random selection."),
        ("multiple", "Pick some", "Multiple selector loading error, system made random selection."),
    ],
)
def test_ctrl_c_cancels_into_the_random_answer(spawn, mode, title, warning):
    """noneprompt binds Ctrl-C itself and raises its CancelledError, an `Exception`: the selectors fall back."""
    child, screen = spawn(mode)
    wait_for_prompt(child, title)
    child.send(CTRL_C)
    child.expect_exact(warning + " Options: ['alpha', 'beta', 'gamma'], exception: No answer selected!")
    value = answer_of(child)
    if mode == "single":
        assert value in ("0", "1", "2")
    else:
        drawn = eval(value)
        assert 1 <= len(drawn) <= 3 and len(set(drawn)) == len(drawn) and set(drawn) <= {0, 1, 2}
    assert "KeyboardInterrupt" not in screen.getvalue()


@pytest.mark.parametrize("mode", ["single", "multiple"])
def test_no_terminal_falls_back(program, mode):
    """Standard input at end of file and no terminal: prompt_toolkit raises EOFError, an `Exception`."""
    proc = subprocess.run(
        [sys.executable, str(program), mode],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        encoding="utf-8",
        cwd=str(program.parent),
        env=environment(),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    kind = "Single" if mode == "single" else "Multiple"
    assert f"{kind} selector loading error, system made random selection. Options: ['alpha', 'beta', 'gamma'], exception: " in proc.stderr
    (value,) = re.findall(r"ANSWER=(.*)", proc.stdout)
    if mode == "single":
        assert value in ("0", "1", "2")
    else:
        assert set(eval(value)) <= {0, 1, 2}

"""lorvane.cli: `single_select` and `multiple_select` with the prompt classes replaced."""

import random

import pytest
from loguru import logger as real_logger

import lorvane.cli as cli

HINT = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）"
SINGLE = "Single selector loading error, system made random selection. Options: "
MULTIPLE = "Multiple selector loading error, system made random selection. Options: "


class FakePrompts:
    """Stands in for `ListPrompt` / `CheckboxPrompt`: each `prompt()` plays the next scripted answer.

    An answer is an exception (instance or class) to raise, or a function of the prompt's entries that
    returns what `prompt` gives back.
    """

    def __init__(self, *answers):
        self.answers = list(answers)
        self.made = []  # (args, kwargs) of every construction
        self.prompted = []  # (args, kwargs) of every prompt() call
        self.events = None  # an optional shared log

    def __call__(self, *args, **kwargs):
        self.made.append((args, kwargs))
        if self.events is not None:
            self.events.append(("prompt-made",))
        fake = self

        class Prompt:
            def prompt(self, *pargs, **pkwargs):
                fake.prompted.append((pargs, pkwargs))
                answer = fake.answers.pop(0)
                if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
                    raise answer
                return answer(args[1])

        return Prompt()


class Recorder:
    """Stands in for loguru's `logger`."""

    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class FakeConsole:
    def __init__(self, log, *args, **kwargs):
        self.log = log
        log.append(("Console", args, kwargs, self))

    def print(self, *args, **kwargs):
        self.log.append(("print", args, kwargs, self))


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(cli, "logger", recorder)
    return recorder


class FakeRandom:
    """Records the draws of the fallback and answers with fixed values."""

    def __init__(self, calls, randint=None, sample=None):
        self.calls, self.randint_result, self.sample_result = calls, randint, sample

    def randint(self, *args, **kwargs):
        self.calls.append(("randint", args, kwargs))
        return self.randint_result

    def sample(self, *args, **kwargs):
        self.calls.append(("sample", args, kwargs))
        return self.sample_result


def prompt_installer(monkeypatch, name):
    def install(*answers):
        fake = FakePrompts(*answers)
        monkeypatch.setattr(cli, name, fake)
        return fake

    return install


@pytest.fixture
def list_prompt(monkeypatch):
    return prompt_installer(monkeypatch, "ListPrompt")


@pytest.fixture
def checkbox_prompt(monkeypatch):
    return prompt_installer(monkeypatch, "CheckboxPrompt")


@pytest.fixture
def console(monkeypatch):
    events = []
    monkeypatch.setattr(cli, "Console", lambda *a, **k: FakeConsole(events, *a, **k))
    return events


@pytest.fixture(autouse=True)
def no_real_prompt(monkeypatch):
    """A test that forgets to replace a prompt fails instead of waiting on the terminal."""

    def refuse(*args, **kwargs):
        raise AssertionError("a real prompt was made")

    monkeypatch.setattr(cli, "ListPrompt", refuse)
    monkeypatch.setattr(cli, "CheckboxPrompt", refuse)


def pick(*indexes):
    return lambda entries: tuple(entries[i] for i in indexes)


def pick_one(index):
    return lambda entries: entries[index]


# --- at most one option: the short cut -----------------------------------------------------------


@pytest.mark.parametrize("options", [[], ["only"], ("only",), "x", {"k": 1}], ids=["empty", "one", "tuple", "str", "dict"])
def test_short_cut(options, log, list_prompt, checkbox_prompt, console):
    lp, cp = list_prompt(), checkbox_prompt()
    record = cli.UserSelect(options, title="never asked")
    single = record.single_select()
    multiple = record.multiple_select()
    assert single == 0 and type(single) is int
    assert multiple == [0] and type(multiple) is list
    assert record.multiple_select() is not multiple  # a new list every time
    assert lp.made == [] and cp.made == [] and log.calls == [] and console == []


def test_short_cut_uses_current_options(log, list_prompt, checkbox_prompt):
    lp, cp = list_prompt(), checkbox_prompt()
    record = cli.UserSelect(["a", "b", "c"])
    record.options = ["z"]
    assert record.single_select() == 0
    assert record.multiple_select() == [0]
    assert lp.made == [] and cp.made == []


@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
@pytest.mark.parametrize("options", [iter(["a", "b"]), (x for x in "ab")], ids=["iterator", "generator"])
def test_options_without_length_raise_type_error(method, options, log, list_prompt, checkbox_prompt):
    list_prompt(pick_one(0))
    checkbox_prompt(pick(0))
    record = cli.UserSelect(options)
    with pytest.raises(TypeError, match="has no len"):
        getattr(record, method)()
    assert log.calls == []


# --- single_select ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, title, chosen",
    [
        (["a", "b"], "Which?", 0),
        (["a", "b"], "Which?", 1),
        (["a", "b", "c", "d"], "", 3),
        (["同", "名", "同"], "选择", 2),
    ],
    ids=["first", "second", "empty-title", "duplicates"],
)
def test_single_select_asks_the_list_prompt(options, title, chosen, log, list_prompt):
    fake = list_prompt(pick_one(chosen))
    record = cli.UserSelect(options, title=title)
    assert record.single_select() == chosen
    assert len(fake.made) == 1
    args, kwargs = fake.made[0]
    assert kwargs == {}
    assert args[0] is record.title and args[1] is record.choices
    assert fake.prompted == [((), {})]
    assert log.calls == []


def test_single_select_returns_data_as_it_is(log, list_prompt):
    token = object()

    class Answer:
        data = token

    list_prompt(lambda entries: Answer())
    assert cli.UserSelect(["a", "b"]).single_select() is token


def test_single_select_offers_the_entries_made_at_construction(log, list_prompt):
    fake = list_prompt(pick_one(1))
    record = cli.UserSelect(["a", "b"])
    entries = record.choices
    record.options = ["x", "y", "z"]
    assert record.single_select() == 1
    assert fake.made[0][0][1] is entries
    assert [c.name for c in entries] == ["a", "b"]


def test_single_select_offers_assigned_choices(log, list_prompt):
    fake = list_prompt(pick_one(0))
    record = cli.UserSelect(["a", "b"])
    record.choices = [cli.Choice(name="other", data=7)]
    assert record.single_select() == 7
    assert fake.made[0][0][1] == [cli.Choice(name="other", data=7)]


class Formatted(Exception):
    def __format__(self, spec):
        return f"formatted<{spec}>"


class Options(list):
    def __format__(self, spec):
        return f"options<{spec}>"


@pytest.mark.parametrize(
    "error, options, expected",
    [
        (RuntimeError("boom"), ["a", "b"], SINGLE + "['a', 'b'], exception: boom"),
        (ValueError, ["x", "y", "z"], SINGLE + "['x', 'y', 'z'], exception: "),
        (EOFError(), ["a", "b"], SINGLE + "['a', 'b'], exception: "),
        (KeyError("k"), ["it's", "b"], SINGLE + "[\"it's\", 'b'], exception: 'k'"),
        (Formatted("ignored"), Options(["a", "b"]), SINGLE + "options<>, exception: formatted<>"),
        (OSError(2, "gone"), ["{0}", "{x}"], SINGLE + "['{0}', '{x}'], exception: [Errno 2] gone"),
    ],
    ids=["message", "class", "eof", "keyerror", "format-protocol", "braces"],
)
def test_single_select_fallback(error, options, expected, log, list_prompt):
    list_prompt(error)
    record = cli.UserSelect(options)
    for seed in range(20):
        random.seed(seed)
        expected_index = random.randint(0, len(options) - 1)
        random.seed(seed)
        if seed:
            list_prompt(error)
        answer = record.single_select()
        assert answer == expected_index and 0 <= answer < len(options)
    assert log.calls == [((expected,), {})] * 20


def test_single_select_fallback_calls_random(monkeypatch, log, list_prompt):
    list_prompt(RuntimeError("x"))
    calls = []
    monkeypatch.setattr(cli, "random", FakeRandom(calls, randint="drawn"))
    record = cli.UserSelect(["a", "b", "c"])
    assert record.single_select() == "drawn"
    assert calls == [("randint", (0, 2), {})]


def test_single_select_fallback_uses_current_options(monkeypatch, log, list_prompt):
    list_prompt(RuntimeError("x"))
    record = cli.UserSelect(["a", "b"])
    record.options = ["a", "b", "c", "d", "e"]
    seen = []
    monkeypatch.setattr(cli.random, "randint", lambda a, b: seen.append((a, b)) or 4)
    assert record.single_select() == 4
    assert seen == [(0, 4)]
    assert log.calls == [((SINGLE + "['a', 'b', 'c', 'd', 'e'], exception: x",), {})]


@pytest.mark.parametrize(
    "break_it",
    [
        lambda mp, r: mp.delattr(cli, "ListPrompt"),
        lambda mp, r: mp.setattr(cli, "ListPrompt", lambda *a: 1 / 0),
        lambda mp, r: mp.setattr(cli, "ListPrompt", FakePrompts(lambda entries: object())),
        lambda mp, r: mp.setattr(r, "choices", []) or mp.setattr(cli, "ListPrompt", cli_list_prompt_real()),
        lambda mp, r: mp.delattr(r, "choices"),
    ],
    ids=["name-missing", "construction", "no-data", "real-prompt-no-entries", "no-choices"],
)
def test_single_select_falls_back_on_every_step(break_it, monkeypatch, log):
    record = cli.UserSelect(["a", "b"])
    break_it(monkeypatch, record)
    assert record.single_select() in (0, 1)
    assert len(log.calls) == 1
    (message,), kwargs = log.calls[0]
    assert kwargs == {} and message.startswith(SINGLE + "['a', 'b'], exception: ")


def cli_list_prompt_real():
    from noneprompt import ListPrompt

    return ListPrompt


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()], ids=["interrupt", "exit", "genexit"])
@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
def test_base_exceptions_pass_through(method, error, log, list_prompt, checkbox_prompt, console):
    list_prompt(error)
    checkbox_prompt(error)
    with pytest.raises(type(error)) as caught:
        getattr(cli.UserSelect(["a", "b"]), method)()
    assert caught.value is error
    assert caught.value.__context__ is None
    assert log.calls == [] and console == []


@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
def test_exception_rebound_in_module_changes_what_is_caught(monkeypatch, method, log, list_prompt, checkbox_prompt):
    class Narrow(Exception):
        pass

    list_prompt(RuntimeError("not narrow"))
    checkbox_prompt(RuntimeError("not narrow"))
    monkeypatch.setattr(cli, "Exception", Narrow, raising=False)
    with pytest.raises(RuntimeError, match="not narrow"):
        getattr(cli.UserSelect(["a", "b"]), method)()
    assert log.calls == []


# --- failures inside the handler ----------------------------------------------------------------


@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
def test_logging_failure_has_the_prompt_error_as_context(monkeypatch, method, list_prompt, checkbox_prompt):
    original = RuntimeError("prompt failed")
    list_prompt(original)
    checkbox_prompt(original)

    class Broken:
        def warning(self, message):
            raise ValueError("log failed")

    monkeypatch.setattr(cli, "logger", Broken())
    with pytest.raises(ValueError, match="log failed") as caught:
        getattr(cli.UserSelect(["a", "b"]), method)()
    assert caught.value.__context__ is original


@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
def test_random_failure_has_the_prompt_error_as_context(monkeypatch, method, log, list_prompt, checkbox_prompt):
    original = RuntimeError("prompt failed")
    list_prompt(original)
    checkbox_prompt(original)
    monkeypatch.delattr(cli, "random")
    with pytest.raises(NameError, match="random") as caught:
        getattr(cli.UserSelect(["a", "b"]), method)()
    assert caught.value.__context__ is original
    assert len(log.calls) == 1


@pytest.mark.parametrize("method", ["single_select", "multiple_select"])
def test_rereading_options_failure_has_context(method, log, list_prompt, checkbox_prompt):
    original = RuntimeError("prompt failed")
    list_prompt(original)
    checkbox_prompt(original)

    class Shrinking(list):
        reads = 0

        def __len__(self):
            Shrinking.reads += 1
            if Shrinking.reads > 1:
                raise LookupError("length gone")
            return 2

    record = cli.UserSelect(Shrinking(["a", "b"]))
    with pytest.raises(LookupError, match="length gone") as caught:
        getattr(record, method)()
    assert caught.value.__context__ is original
    assert log.calls == [(((SINGLE if method == "single_select" else MULTIPLE) + "['a', 'b'], exception: prompt failed",), {})]


def test_no_exception_left_behind(log, list_prompt, checkbox_prompt):
    import sys

    list_prompt(RuntimeError("x"))
    checkbox_prompt(RuntimeError("x"))
    record = cli.UserSelect(["a", "b"])
    record.single_select()
    record.multiple_select()
    assert sys.exc_info() == (None, None, None)


# --- multiple_select ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, required, answers, expected, hints",
    [
        (["a", "b", "c"], True, [pick(0, 2)], [0, 2], 0),
        (["a", "b", "c"], True, [pick(), pick(1, 2)], [1, 2], 1),
        (["a", "b", "c"], True, [pick(), pick(), pick(), pick(0)], [0], 3),
        (["a", "b", "c"], True, [pick(2, 0)], [2, 0], 0),
        (["a", "b", "c"], False, [pick()], [], 0),
        (["a", "b", "c"], False, [pick(0, 1, 2)], [0, 1, 2], 0),
        (["a", "b"], True, [lambda entries: [], lambda entries: iter([entries[1]])], [1], 1),
        (["a", "b"], True, [lambda entries: (e for e in [entries[1], entries[0]])], [1, 0], 0),
    ],
    ids=["ticked", "empty-then-two", "empty-thrice", "prompt-order", "not-required-empty", "not-required-all",
         "list-then-iterator", "generator"],
)
def test_multiple_select_passes(options, required, answers, expected, hints, log, checkbox_prompt, console):
    fake = checkbox_prompt(*answers)
    record = cli.UserSelect(options, title="Pick", required=required)
    result = record.multiple_select()
    assert result == expected and type(result) is list
    assert len(fake.made) == len(answers)
    assert all(args[0] is record.title and args[1] is record.choices and kwargs == {} for args, kwargs in fake.made)
    assert fake.prompted == [((), {})] * len(answers)
    assert [e[0] for e in console] == ["Console", "print"] * hints
    assert log.calls == []


def test_hint_is_red_text(log, checkbox_prompt, console):
    checkbox_prompt(pick(), pick(0, 1))
    assert cli.UserSelect(["a", "b"]).multiple_select() == [0, 1]
    (made, c_args, c_kwargs, first), (printed, p_args, p_kwargs, target) = console
    assert (made, c_args, c_kwargs) == ("Console", (), {})
    assert printed == "print" and target is first and p_kwargs == {}
    (text,) = p_args
    assert isinstance(text, cli.Text)
    assert text.plain == HINT and str(text.style) == "red"


def test_hint_calls(monkeypatch, log, checkbox_prompt, console):
    texts = []

    def fake_text(*args, **kwargs):
        texts.append((args, kwargs))
        console.append(("Text",))
        return "the text"

    monkeypatch.setattr(cli, "Text", fake_text)
    prompts = checkbox_prompt(pick(), pick(), pick(1))
    prompts.events = console
    assert cli.UserSelect(["a", "b"], required=True).multiple_select() == [1]
    assert texts == [((HINT,), {"style": "red"})] * 2
    assert [e[0] for e in console] == ["prompt-made", "Console", "Text", "print"] * 2 + ["prompt-made"]
    consoles = [e[3] for e in console if e[0] == "Console"]
    assert consoles[0] is not consoles[1]  # a new console for every hint
    assert [e[1] for e in console if e[0] == "print"] == [("the text",)] * 2


def test_hint_on_screen(capsys, log, checkbox_prompt):
    checkbox_prompt(pick(), pick(1))
    assert cli.UserSelect(["a", "b"]).multiple_select() == [1]
    assert capsys.readouterr().out == HINT + "\n"


@pytest.mark.parametrize("required, refused", [(True, True), (1, True), ("yes", True), (False, False), ("", False), ([], False), (0, False)])
def test_required_is_read_for_its_truth(required, refused, log, checkbox_prompt, console):
    fake = checkbox_prompt(pick(), pick(0))
    result = cli.UserSelect(["a", "b"], required=required).multiple_select()
    assert result == ([0] if refused else [])
    assert len(fake.made) == (2 if refused else 1)
    assert len(console) == (2 if refused else 0)


def test_required_changed_between_passes(log, checkbox_prompt, console):
    record = cli.UserSelect(["a", "b"], required=True)

    def first(entries):
        record.required = False
        return ()

    checkbox_prompt(first, pick(1))
    assert record.multiple_select() == []  # required is read after the prompt answered


def test_multiple_select_offers_entries_made_at_construction(log, checkbox_prompt):
    fake = checkbox_prompt(pick(0))
    record = cli.UserSelect(["a", "b"])
    entries = record.choices
    record.options = ["p", "q", "r"]
    assert record.multiple_select() == [0]
    assert fake.made[0][0][1] is entries


@pytest.mark.parametrize(
    "breaker",
    [
        RuntimeError("first pass"),
        "second-pass",
        "no-data",
        "hint-console",
        "hint-print",
        "not-iterable",
    ],
)
def test_multiple_select_fallback_on_every_step(breaker, monkeypatch, log, checkbox_prompt):
    events = []
    if breaker == "second-pass":
        checkbox_prompt(pick(), EOFError("second pass"))
        monkeypatch.setattr(cli, "Console", lambda: FakeConsole(events))
    elif breaker == "no-data":
        checkbox_prompt(lambda entries: (object(),))
    elif breaker == "hint-console":
        checkbox_prompt(pick())

        def no_console():
            raise OSError("no console")

        monkeypatch.setattr(cli, "Console", no_console)
    elif breaker == "hint-print":
        checkbox_prompt(pick())

        class Bad:
            def print(self, *a):
                raise ValueError("no print")

        monkeypatch.setattr(cli, "Console", Bad)
    elif breaker == "not-iterable":
        checkbox_prompt(lambda entries: 42)
    else:
        checkbox_prompt(breaker)
    record = cli.UserSelect(["a", "b", "c"], required=True)
    result = record.multiple_select()
    assert 1 <= len(result) <= 3 and len(set(result)) == len(result) and set(result) <= {0, 1, 2}
    assert len(log.calls) == 1
    (message,), kwargs = log.calls[0]
    assert kwargs == {} and message.startswith(MULTIPLE + "['a', 'b', 'c'], exception: ")


@pytest.mark.parametrize(
    "error, options, expected",
    [
        (RuntimeError("boom"), ["a", "b"], MULTIPLE + "['a', 'b'], exception: boom"),
        (TypeError, ["a", "b", "c"], MULTIPLE + "['a', 'b', 'c'], exception: "),
        (Formatted("x"), Options(["a", "b"]), MULTIPLE + "options<>, exception: formatted<>"),
        (ValueError("多"), ["选项一", "选项二"], MULTIPLE + "['选项一', '选项二'], exception: 多"),
    ],
    ids=["message", "class", "format-protocol", "chinese"],
)
def test_multiple_select_fallback_message_and_draw(error, options, expected, log, checkbox_prompt):
    record = cli.UserSelect(options)
    m = len(options)
    for seed in range(30):
        checkbox_prompt(error)
        random.seed(seed)
        k = random.randint(1, m)
        drawn = random.sample(range(0, m), k)
        random.seed(seed)
        result = record.multiple_select()
        assert result == drawn
        assert 1 <= len(result) <= m and len(set(result)) == len(result)
    assert log.calls == [((expected,), {})] * 30


def test_multiple_select_fallback_draws_count_before_sample(monkeypatch, log, checkbox_prompt):
    checkbox_prompt(RuntimeError("x"))
    calls = []
    monkeypatch.setattr(cli, "random", FakeRandom(calls, randint=2, sample=[3, 0]))
    record = cli.UserSelect(["a", "b", "c", "d"])
    assert record.multiple_select() == [3, 0]
    assert calls == [("randint", (1, 4), {}), ("sample", (range(0, 4), 2), {})]
    assert type(calls[1][1][0]) is range


def test_multiple_select_fallback_uses_current_options(monkeypatch, log, checkbox_prompt):
    checkbox_prompt(RuntimeError("x"))
    record = cli.UserSelect(["a", "b"])
    record.options = ["a", "b", "c"]
    seen = []
    monkeypatch.setattr(cli.random, "randint", lambda a, b: seen.append((a, b)) or 3)
    monkeypatch.setattr(cli.random, "sample", lambda population, k: seen.append((population, k)) or [2, 1, 0])
    assert record.multiple_select() == [2, 1, 0]
    assert seen == [(1, 3), (range(0, 3), 3)]


def test_fallback_results_are_unsorted_sometimes(log, checkbox_prompt):
    random.seed(1234)
    orders = set()
    for _ in range(200):
        checkbox_prompt(RuntimeError("x"))
        result = cli.UserSelect(["a", "b", "c", "d"]).multiple_select()
        orders.add(result == sorted(result))
    assert orders == {True, False}


def test_fallback_distribution_covers_all_indexes(log, list_prompt, checkbox_prompt):
    random.seed(99)
    singles, counts = set(), set()
    for _ in range(300):
        list_prompt(RuntimeError("x"))
        checkbox_prompt(RuntimeError("x"))
        record = cli.UserSelect(["a", "b", "c"])
        singles.add(record.single_select())
        counts.add(len(record.multiple_select()))
    assert singles == {0, 1, 2}
    assert counts == {1, 2, 3}


# --- the real logger ----------------------------------------------------------------------------


@pytest.fixture
def loguru_messages():
    messages = []
    sink = real_logger.add(lambda m: messages.append((m.record["level"].name, m.record["message"])), format="{message}")
    yield messages
    real_logger.remove(sink)


def test_warnings_through_loguru(loguru_messages, list_prompt, checkbox_prompt):
    list_prompt(RuntimeError("no {terminal}"))
    checkbox_prompt(RuntimeError("no {terminal}"))
    record = cli.UserSelect(["{a}", "b"])
    record.single_select()
    record.multiple_select()
    assert loguru_messages == [
        ("WARNING", SINGLE + "['{a}', 'b'], exception: no {terminal}"),
        ("WARNING", MULTIPLE + "['{a}', 'b'], exception: no {terminal}"),
    ]

"""ConfigNode.model_validate_yaml: open, parse, close, then validate."""

import io
import pathlib
from typing import List, Optional

import pydantic
import pytest
import yaml

import lorvane.node as node
from lorvane import ConfigNode

# An unclosed file warns when it is collected; every test here fails on that.
pytestmark = pytest.mark.filterwarnings("error::ResourceWarning")


class Server(ConfigNode):
    host: str
    port: int = 80
    tags: Optional[List[str]] = None


class Events:
    """The module's `open` wrapped: every file it opened, and the order of open / exit / validate."""

    def __init__(self, monkeypatch):
        self.files, self.log = [], []
        real_open = open
        events = self

        def recording_open(*args, **kwargs):
            events.log.append(("open", args, kwargs))
            f = real_open(*args, **kwargs)
            events.files.append(f)
            return f

        monkeypatch.setattr(node, "open", recording_open, raising=False)

    def all_closed(self):
        return all(f.closed for f in self.files)


@pytest.fixture
def events(monkeypatch):
    return Events(monkeypatch)


@pytest.fixture
def write(tmp_path):
    def write(data, name="config.yaml"):
        path = tmp_path / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    return write


@pytest.mark.parametrize("as_str", [False, True])
def test_valid_file_gives_an_instance_of_the_class_called_on(write, events, as_str):
    path = write("host: example.org\ntags: [a, b]\n")
    server = Server.model_validate_yaml(str(path) if as_str else path)
    assert type(server) is Server
    assert server.model_dump() == {"host": "example.org", "port": 80, "tags": ["a", "b"]}
    assert events.log == [("open", (str(path) if as_str else path, "r"), {"encoding": "utf-8"})]
    assert events.all_closed()


def test_file_is_closed_before_validation_and_arguments_reach_model_validate(write, events):
    seen = []

    class Recorded(ConfigNode):
        x: int = 0

        @classmethod
        def model_validate(cls, *args, **kwargs):
            seen.append((args, kwargs, events.all_closed()))
            return "validated"

    path = write("x: 1\n")
    assert Recorded.model_validate_yaml(path) == "validated"
    assert Recorded.model_validate_yaml(path, strict=True, context={"k": 1}) == "validated"
    assert seen == [
        (({"x": 1},), {"strict": None, "context": None}, True),
        (({"x": 1},), {"strict": True, "context": {"k": 1}}, True),
    ]


def test_strict_reaches_pydantic(write):
    path = write("host: h\nport: '8080'\n")
    assert Server.model_validate_yaml(path).port == 8080
    with pytest.raises(pydantic.ValidationError):
        Server.model_validate_yaml(path, strict=True)


@pytest.mark.parametrize(
    "content, encoding, context_type",
    [
        ("host: [unclosed\n", "utf-8", yaml.YAMLError),  # syntax error
        ("a: b: c\n", "utf-8", yaml.YAMLError),
        ("!!python/object/apply:os.system ['true']\n", "utf-8", yaml.constructor.ConstructorError),  # refused tag
        (b"host: caf\xe9\n", "utf-8", UnicodeDecodeError),  # not valid in the encoding
        ("host: caf\u00e9\n".encode("utf-16"), "ascii", UnicodeDecodeError),
    ],
)
@pytest.mark.parametrize("as_str", [False, True])
def test_parse_failures_become_yaml_errors_naming_the_file(write, events, content, encoding, context_type, as_str):
    path = write(content)
    with pytest.raises(yaml.YAMLError) as info:
        Server.model_validate_yaml(str(path) if as_str else path, encoding=encoding)
    error = info.value
    assert type(error) is yaml.YAMLError
    assert isinstance(error.__context__, context_type)
    assert error.__cause__ is None and not error.__suppress_context__
    assert error.args == (f"Yaml file {path} failed to load: {error.__context__}",)
    assert events.all_closed()


@pytest.mark.parametrize(
    "make_path, error",
    [
        (lambda tmp: tmp / "missing.yaml", FileNotFoundError),
        (lambda tmp: tmp, IsADirectoryError),
        (lambda tmp: 3.5, TypeError),  # a path type open refuses
    ],
)
def test_open_errors_pass_unchanged(tmp_path, events, make_path, error):
    with pytest.raises(error) as info:
        Server.model_validate_yaml(make_path(tmp_path))
    assert info.value.__context__ is None
    assert events.all_closed()


def test_unknown_encoding_is_opens_own_error(write, events):
    with pytest.raises(LookupError, match="unknown encoding: no-such-codec"):
        Server.model_validate_yaml(write("host: h\n"), encoding="no-such-codec")
    assert events.all_closed()


@pytest.mark.parametrize("content", ["", "# only a comment\n", "- host: h\n", "42\n"])
def test_parsed_value_goes_to_validation_unchanged(write, events, content):
    with pytest.raises(pydantic.ValidationError) as info:
        Server.model_validate_yaml(write(content))
    assert info.value.errors()[0]["input"] == yaml.safe_load(content)
    assert events.all_closed()


def test_validation_error_passes_unchanged_after_the_file_is_closed(write, events):
    class Checked(ConfigNode):
        port: int

        def verify_constraints(self):
            assert events.all_closed()
            raise ValueError("port refused")

    with pytest.raises(pydantic.ValidationError, match="port refused") as info:
        Checked.model_validate_yaml(write("port: 1\n"))
    assert info.value.__context__ is None


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)])
def test_non_exception_while_parsing_passes_unchanged_after_closing(write, events, monkeypatch, raised):
    class FakeYaml:
        YAMLError = yaml.YAMLError

        @staticmethod
        def safe_load(f):
            f.read(1)
            raise raised

    monkeypatch.setattr(node, "yaml", FakeYaml)
    with pytest.raises(BaseException) as info:
        Server.model_validate_yaml(write("host: h\n"))
    assert info.value is raised
    assert events.all_closed() and len(events.files) == 1


class Manager:
    """A context manager standing in for the file: records what the `with` protocol did."""

    def __init__(self, text, log):
        self.stream, self.log = io.StringIO(text), log

    def __enter__(self):
        self.log.append("enter")
        return self.stream

    def __exit__(self, *exc_info):
        # The traceback is the one the exception carries as it leaves the block.
        assert exc_info[2] is getattr(exc_info[1], "__traceback__", None)
        self.log.append(("exit",) + exc_info[:2])


@pytest.mark.parametrize("text, fails", [("host: h\n", False), ("host: [\n", True)])
def test_with_protocol_and_module_bindings_at_call_time(monkeypatch, text, fails):
    log = []
    monkeypatch.setattr(node, "open", lambda *a, **k: Manager(text, log), raising=False)
    parsed = []
    real_load = yaml.safe_load
    monkeypatch.setattr(yaml, "safe_load", lambda f: parsed.append(f) or real_load(f))
    if fails:
        with pytest.raises(yaml.YAMLError) as info:
            Server.model_validate_yaml("p")
        error = info.value
        assert log == ["enter", ("exit", yaml.YAMLError, error)]
        assert error.args[0].startswith("Yaml file p failed to load: ")
    else:
        assert Server.model_validate_yaml("p").host == "h"
        assert log == ["enter", ("exit", None, None)]
    assert len(parsed) == 1 and isinstance(parsed[0], io.StringIO)


def test_message_uses_the_paths_format(tmp_path, events):
    class Odd(type(tmp_path)):
        def __format__(self, spec):
            return "<odd>"

    path = Odd(tmp_path / "bad.yaml")
    path.write_text("[", encoding="utf-8")
    with pytest.raises(yaml.YAMLError, match=r"^Yaml file <odd> failed to load: "):
        Server.model_validate_yaml(path)
    assert events.all_closed()

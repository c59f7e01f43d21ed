"""model_dump_yaml and model_dump_mock_yaml: the plain text, the commented text around the blocks
(header, empty lines, indentation width), values that must read back unchanged, and errors."""
import inspect
import json
import re
import types
from typing import Dict, List, Literal, Optional, Tuple, Union

import pytest
import yaml
from pydantic import ConfigDict, Field

import lorvane.node as node
from lorvane.leaf import ConfigLeaf
from lorvane.node import ConfigNode
from worked_example import Db, Pool, Service, text

P = inspect.Parameter


def plain_dump(model, indent=2, **options):
    data = json.loads(model.model_dump_json(**options))
    return yaml.safe_dump(data, indent=indent, sort_keys=False, allow_unicode=True, default_flow_style=False)


class Bare(ConfigNode):
    name: str = "demo"
    db: Db = Db()


WORKED = text(
    "#·Service settings.⏎⏎name:·demo⏎⏎#·Database⏎#·Connection settings.⏎db:⏎⏎··host:·localhost⏎⏎"
    "··#·Pool⏎··pool:⏎⏎····size:·5⏎⏎"
)


# Interface --------------------------------------------------------------------------------------

OPTIONS = [
    ("by_alias", bool, False),
    ("exclude_unset", bool, False),
    ("exclude_defaults", bool, False),
    ("exclude_none", bool, False),
    ("round_trip", bool, False),
    ("warnings", bool, True),
]
DOC_LINES = [
    "Dump the model instance to yaml.",
    "",
    "Args:",
    "- comment: Whether to add comments to the yaml output.",
    "- indent: Indentation to use in the yaml output. If None is passed, the output will be compact.",
    "- include: A list of fields to include in the output.",
    "- exclude: A list of fields to exclude from the output.",
    "- by_alias: Whether to use the field's alias in the dictionary key if defined.",
    "- exclude_unset: Whether to exclude fields that are unset or None from the output.",
    "- exclude_defaults: Whether to exclude fields that are set to their default value from the output.",
    "- exclude_none: Whether to exclude fields that have a value of `None` from the output.",
    "- round_trip: Whether to enable serialization and deserialization round-trip support.",
    "- warnings: Whether to log warnings when invalid fields are encountered.",
    "",
    "Returns:",
    "- A yaml string representation of the model.",
]


def stored_doc(lines):
    return "\n" + "".join(("        " + line if line else "") + "\n" for line in lines) + "        "


def test_model_dump_yaml_interface():
    member = vars(ConfigNode)["model_dump_yaml"]
    assert type(member) is types.FunctionType
    assert (member.__qualname__, member.__module__) == ("ConfigNode.model_dump_yaml", "lorvane.node")
    assert member.__doc__ == stored_doc(DOC_LINES)
    expected = [
        P("self", P.POSITIONAL_OR_KEYWORD),
        P("comment", P.KEYWORD_ONLY, default=False, annotation=bool),
        P("indent", P.KEYWORD_ONLY, default=2, annotation=int),
        P("include", P.KEYWORD_ONLY, default=None, annotation=List[str]),
        P("exclude", P.KEYWORD_ONLY, default=None, annotation=List[str]),
    ] + [P(n, P.KEYWORD_ONLY, default=d, annotation=a) for n, a, d in OPTIONS]
    assert inspect.signature(member) == inspect.Signature(expected, return_annotation=str)
    names = ["comment", "indent", "include", "exclude"] + [n for n, _, _ in OPTIONS] + ["return"]
    assert list(member.__annotations__) == names
    assert member.__annotations__["include"] == node.List[str]


def test_model_dump_mock_yaml_interface():
    member = vars(ConfigNode)["model_dump_mock_yaml"]
    assert type(member) is classmethod
    function = member.__func__
    assert (function.__qualname__, function.__module__) == ("ConfigNode.model_dump_mock_yaml", "lorvane.node")
    lines = ["Mock a model instance and dump it to yaml."] + [
        line for line in DOC_LINES[1:] if not line.startswith(("- include:", "- exclude:"))
    ]
    assert function.__doc__ == stored_doc(lines)
    expected = [
        P("cls", P.POSITIONAL_OR_KEYWORD),
        P("comment", P.KEYWORD_ONLY, default=True, annotation=bool),
        P("indent", P.KEYWORD_ONLY, default=2, annotation=int),
    ] + [P(n, P.KEYWORD_ONLY, default=d, annotation=a) for n, a, d in OPTIONS]
    assert inspect.signature(function) == inspect.Signature(expected, return_annotation=str)
    assert list(function.__annotations__) == ["comment", "indent"] + [n for n, _, _ in OPTIONS] + ["return"]


# Plain text -------------------------------------------------------------------------------------


class Mixed(ConfigNode):
    """Described, titled: neither shows in the plain text."""

    model_config = ConfigDict(title="Mixed")
    zeta: str = "中文 text"
    alpha: Tuple[int, str] = (1, "a")
    maybe: Optional[int] = None
    db: Db = Db()
    table: Dict[str, int] = {"b": 2, "a": 1}


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"indent": 4},
        {"indent": None},
        {"include": {"zeta", "db"}},
        {"exclude": {"db"}},
        {"exclude_none": True},
        {"exclude_defaults": True},
        {"round_trip": True},
    ],
    ids=repr,
)
def test_plain_text_is_the_writer_output(options):
    indent = options.pop("indent", 2)
    result = Mixed().model_dump_yaml(indent=indent, **options)
    assert result == plain_dump(Mixed(), indent, **options)
    assert "#" not in result and "\n\n" not in result


def test_plain_text_keeps_field_order_and_unicode():
    assert Mixed().model_dump_yaml().startswith("zeta: 中文 text\nalpha:\n- 1\n- a\nmaybe: null\n")


def test_calls_go_through_the_module_bindings_with_keywords_in_order(monkeypatch):
    calls = []

    class FakeJson:
        @staticmethod
        def loads(s):
            calls.append(("loads", s))
            return {"k": "v"}

    class FakeYaml:
        @staticmethod
        def safe_dump(data, **kw):
            calls.append(("safe_dump", data, list(kw.items())))
            return "k: v\n"

    def model_dump_json(self, **kw):
        calls.append(("model_dump_json", list(kw)))
        return "JSON"

    monkeypatch.setattr(node, "json", FakeJson)
    monkeypatch.setattr(node, "yaml", FakeYaml)
    monkeypatch.setattr(Service, "model_dump_json", model_dump_json)
    assert Service().model_dump_yaml(indent=7, exclude_none=True) == "k: v\n"
    assert calls == [
        ("model_dump_json", ["include", "exclude", "by_alias", "exclude_unset", "exclude_defaults",
                             "exclude_none", "round_trip", "warnings"]),
        ("loads", "JSON"),
        ("safe_dump", {"k": "v"},
         [("indent", 7), ("sort_keys", False), ("allow_unicode", True), ("default_flow_style", False)]),
    ]


# Commented text ---------------------------------------------------------------------------------


def test_worked_example():
    assert Service().model_dump_yaml(comment=True) == WORKED
    assert Bare().model_dump_yaml(comment=True) == WORKED[len("# Service settings.\n\n"):]


def test_worked_example_with_indent_4():
    expected = text(
        "#·Service settings.⏎⏎name:·demo⏎⏎#·Database⏎#·Connection settings.⏎db:⏎⏎····host:·localhost⏎⏎"
        "····#·Pool⏎····pool:⏎⏎········size:·5⏎⏎"
    )
    assert Service().model_dump_yaml(comment=True, indent=4) == expected


@pytest.mark.parametrize("indent", [None, True, 0, 1, 10, -3])
def test_comment_lines_use_the_width_the_writer_used(indent):
    # The writer indents by 2 for every width outside 2..9; the blocks line up with it.
    result = Service().model_dump_yaml(comment=True, indent=indent)
    assert result == WORKED


def make_node(class_name="Node", doc=None, title=None, **fields):
    namespace = {"__annotations__": {k: type(v) for k, v in fields.items()}, **fields}
    if doc is not None:
        namespace["__doc__"] = doc
    if title is not None:
        namespace["model_config"] = ConfigDict(title=title)
    return types.new_class(class_name, (ConfigNode,), exec_body=lambda ns: ns.update(namespace))


def described(doc):
    node_class = make_node(a=1)
    node_class.__doc__ = doc  # assigned after the class is made: kept exactly
    return node_class()


@pytest.mark.parametrize(
    "doc, header",
    [
        ("", ""),
        ("One line.", "#·One line.⏎⏎"),
        ("First⏎Second⏎Third", "#·First⏎⏎#·Second⏎⏎#·Third⏎⏎"),
        ("Ends with a break⏎", "#·Ends with a break⏎⏎#·⏎⏎"),
        ("··indented⏎⏎after an empty line", "#···indented⏎⏎#·⏎⏎#·after an empty line⏎⏎"),
        # Every line boundary cuts a header line: a bare carriage return would end the comment there.
        ("crlf\r⏎cr\rvt\x0bnel\x85ls\u2028end", "#·crlf⏎⏎#·cr⏎⏎#·vt⏎⏎#·nel⏎⏎#·ls⏎⏎#·end⏎⏎"),
        # Characters a YAML reader refuses are written as the writer escapes them.
        ("bell\x07 nul\x00 del\x7f c1\x9f esc\x1b", "#·bell\\a nul\\0 del\\x7F c1\\x9F esc\\e⏎⏎"),
        ("lone\ud800 nonchar\uffff", "#·lone\\uD800 nonchar\\uFFFF⏎⏎"),
        ("tab\tstays, back\\slash too", "#·tab\tstays, back\\slash too⏎⏎"),
    ],
)
def test_header(doc, header):
    result = described(text(doc)).model_dump_yaml(comment=True)
    assert result == text(header) + "a: 1\n\n"
    assert yaml.safe_load(result) == {"a": 1}


def test_title_of_the_dumped_node_is_never_written():
    titled = make_node(title="Own title", a=1)
    assert titled().model_dump_yaml(comment=True) == "a: 1\n\n"


def test_block_above_the_first_key_begins_the_text_with_a_line_feed():
    first = make_node(db=Db(), name="x")
    assert first().model_dump_yaml(comment=True).startswith("\n# Database\n# Connection settings.\ndb:\n")


def test_no_header_and_no_nodes_gives_every_line_an_empty_line():
    assert make_node(zeta="中文 text", alpha=(1, "a"))().model_dump_yaml(comment=True) == text(
        "zeta:·中文·text⏎⏎alpha:⏎⏎-·1⏎⏎-·a⏎⏎"
    )


class Aliased(ConfigNode):
    db: Db = Field(Db(), alias="database")
    # Named like the other field's alias: the key "database" is not this field's.
    database: Db = Field(Db(), alias="other")


def test_alias_keys_and_left_out_keys_get_no_block():
    by_alias = Aliased().model_dump_yaml(comment=True, by_alias=True)
    assert "# Database" not in by_alias and "# Pool" not in by_alias
    assert yaml.safe_load(by_alias) == yaml.safe_load(plain_dump(Aliased(), by_alias=True))
    assert Service().model_dump_yaml(comment=True, exclude={"db"}) == "# Service settings.\n\nname: demo\n\n"


# Values that must read back unchanged ------------------------------------------------------------

VALUES = [
    "a\nb",
    "a\n\nb",
    "a\n\n\n\nb",
    "trailing\n",
    "\nleading",
    " ".join(["folded"] * 40),
    "x" * 200 + " " + "y" * 200,
    "holds # a hash and: a colon",
    "db:\n  pool: 5\n# Pool",
    "key: value\n\n\n- item",
    "中文\n\n文本 " * 30,
    "tab\tand\rreturn",
    "line\u2028separator\x85next",
    "  spaces  \n  kept  ",
    "'quotes' and \"doubles\"",
    "\\n is not a line feed",
]


@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_values_read_back_unchanged(value):
    holder = make_node(text=value, db=Db(), tail=[value, {"k": value}])()
    commented = holder.model_dump_yaml(comment=True)
    # The plain text's data: the writer itself does not bring back a next-line character.
    assert yaml.safe_load(commented) == yaml.safe_load(holder.model_dump_yaml())
    # Runs of empty lines come from the values alone.
    assert re.findall("\n{3,}", commented) == re.findall("\n{3,}", holder.model_dump_yaml())


class Titled(ConfigNode):
    model_config = ConfigDict(title="multi\nline: # title\x01\x7f")
    v: str = "x"


@pytest.mark.parametrize("indent", [2, 3, 4, 9])
def test_titles_and_values_read_back_at_every_width(indent):
    holder = make_node(a=Titled(), b=make_node(c=Titled(), s="a\n\nb")())()
    commented = holder.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(commented) == {"a": {"v": "x"}, "b": {"c": {"v": "x"}, "s": "a\n\nb"}}
    block = " " * indent + "# multi\n" + " " * indent + "# line: # title\\x01\\x7F\n" + " " * indent + "c:"
    assert block in commented


# Unions, leaves and root models ------------------------------------------------------------------


class FileStore(ConfigNode):
    model_config = ConfigDict(title="File store")
    kind: Literal["file"] = "file"
    path: str = "data"


class BucketStore(ConfigNode):
    model_config = ConfigDict(title="Bucket store")
    kind: Literal["bucket"] = "bucket"
    bucket: str = "b"


class Stored(ConfigNode):
    store: Union[FileStore, BucketStore] = Field(FileStore(), discriminator="kind")
    backup: Optional[BucketStore] = BucketStore()
    nothing: Optional[Db] = None
    many: List[Db] = [Db()]
    named: Dict[str, Db] = {"one": Db()}


def test_unions_with_and_without_discriminator_and_collections_of_nodes():
    assert Stored().model_dump_yaml(comment=True) == text(
        "store:⏎⏎··#·File store⏎··kind:·file⏎⏎··path:·data⏎⏎"
        "#·Bucket store⏎backup:⏎⏎··kind:·bucket⏎⏎··bucket:·b⏎⏎"
        "nothing:·null⏎⏎"
        "many:⏎⏎-·host:·localhost⏎⏎··pool:⏎⏎····size:·5⏎⏎"
        "named:⏎⏎··one:⏎⏎····host:·localhost⏎⏎····pool:⏎⏎······size:·5⏎⏎"
    )


class DbLeaf(ConfigLeaf):
    """A leaf around a database."""

    root: Db


class Leafy(ConfigNode):
    leaf: DbLeaf = DbLeaf(Db())


def test_leaf_holding_a_node():
    assert Leafy().model_dump_yaml(comment=True) == text(
        "\n#·Database⏎#·Connection settings.⏎⏎#·A leaf around a database.⏎leaf:⏎⏎··host:·localhost⏎⏎"
        "··#·Pool⏎··pool:⏎⏎····size:·5⏎⏎"
    )


def test_root_model_dumped_alone_adds_no_block_for_its_root():
    assert DbLeaf(Db()).model_dump_yaml(comment=True) == text(
        "#·A leaf around a database.⏎⏎host:·localhost⏎⏎#·Pool⏎pool:⏎⏎··size:·5⏎⏎"
    )


class StoreLeaf(ConfigLeaf):
    root: Union[FileStore, BucketStore] = Field(discriminator="kind")


def test_root_model_alone_with_a_discriminated_root():
    assert StoreLeaf(BucketStore()).model_dump_yaml(comment=True) == text(
        "\n#·Bucket store⏎kind:·bucket⏎⏎bucket:·b⏎⏎"
    )


# Samples ----------------------------------------------------------------------------------------


def test_model_dump_mock_yaml_dumps_a_sample_with_the_eight_keywords():
    seen = []

    class Sampled(Service):
        @classmethod
        def mock(cls):
            seen.append(("mock", cls))
            return cls()

        def model_dump_yaml(self, **kw):
            seen.append(("dump", list(kw.items())))
            return super().model_dump_yaml(**kw)

    result = Sampled.model_dump_mock_yaml(indent=4, by_alias=True)
    assert result == Sampled().model_dump_yaml(comment=True, indent=4)
    assert seen[0] == ("mock", Sampled)
    assert seen[1] == ("dump", [("comment", True), ("indent", 4), ("by_alias", True), ("exclude_unset", False),
                                ("exclude_defaults", False), ("exclude_none", False), ("round_trip", False),
                                ("warnings", True)])
    assert Sampled.model_dump_mock_yaml(comment=False) == Sampled().model_dump_yaml()


class AliasedSample(ConfigNode):
    db: Db = Field(alias="database")
    other: Db


def test_model_dump_mock_yaml_of_a_random_sample():
    result = Service.model_dump_mock_yaml()
    assert result.startswith("# Service settings.\n\nname: ")
    assert "\n\n# Database\n# Connection settings.\ndb:\n\n  host: " in result
    assert "\n\n  # Pool\n  pool:\n\n    size: " in result
    assert isinstance(Service.model_validate(yaml.safe_load(result)), Service)
    # Alias keys in the sample's text; the key shown under its alias gets no block.
    aliased = AliasedSample.model_dump_mock_yaml(by_alias=True)
    assert aliased.startswith("database:\n\n  host: ")
    assert aliased.count("# Database") == 1 and "# Database\n# Connection settings.\nother:" in aliased


# Errors -----------------------------------------------------------------------------------------


class Failing(Exception):
    pass


def fail(*args, **kwargs):
    raise Failing("from below")


@pytest.mark.parametrize(
    "target, name, comment",
    [
        (Service, "model_dump_json", False),
        (node.yaml, "safe_dump", False),
        (node.json, "loads", False),
        (node, "_convert_text_to_comment", True),
        (Db, "get_comment", True),
        (Service, "doc", True),
    ],
)
def test_errors_pass_unchanged_and_the_node_stays(monkeypatch, target, name, comment):
    service = Service()
    before = service.model_dump()
    monkeypatch.setattr(target, name, property(fail) if name == "doc" else fail)
    with pytest.raises(Failing, match="^from below$"):
        service.model_dump_yaml(comment=comment)
    assert service.model_dump() == before


def test_errors_of_mock_pass_unchanged():
    class Unsampled(Service):
        @classmethod
        def mock(cls):
            raise RuntimeError("no sample")

    with pytest.raises(RuntimeError, match="^no sample$"):
        Unsampled.model_dump_mock_yaml()


def test_writer_errors_pass_unchanged():
    with pytest.raises(TypeError):
        Service().model_dump_yaml(indent=2.5)

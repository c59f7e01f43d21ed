"""_add_comment_in_yaml and the placement of comment blocks: each block above the key line of its
own key path, found through the text's YAML structure; checked on tables of cases, against a plain
rendering of the text-search steps where those are sound, and by properties of random trees."""
import gc
import inspect
import itertools
import json
import re
import sys
import types
from typing import List, Literal, Optional, Union

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict, Field, create_model
from pydantic.warnings import PydanticDeprecatedSince20

import lorvane.node as node
from lorvane.decorators import add_multi_type_field
from lorvane.leaf import ConfigLeaf
from lorvane.node import ConfigNode
from worked_example import Db, Pool, Service, text
from lorvane.utils import _convert_text_to_comment

P = inspect.Parameter


def make_node(class_name="Node", title=None, doc=None, **fields):
    namespace = {"__annotations__": {k: type(v) for k, v in fields.items()}, **fields}
    if title is not None:
        namespace["model_config"] = ConfigDict(title=title)
    made = types.new_class(class_name, (ConfigNode,), exec_body=lambda ns: ns.update(namespace))
    if doc is not None:
        made.__doc__ = doc  # assigned after the class is made: kept exactly
    return made


@pytest.fixture(params=["libyaml", "pure"])
def loader(request, monkeypatch):
    """Every placement comes out the same with the C reader and with the pure one."""
    if request.param == "libyaml":
        if not hasattr(node.yaml, "CSafeLoader"):
            pytest.skip("PyYAML without libyaml")
    else:
        monkeypatch.delattr(node.yaml, "CSafeLoader", raising=False)
    return request.param


HANDED_IN = text("#·Service settings.⏎⏎name:·demo⏎⏎db:⏎⏎··host:·localhost⏎⏎··pool:⏎⏎····size:·5⏎⏎")


def test_one_parse_with_the_c_reader_when_present(monkeypatch):
    seen, parse, c_loader = [], yaml.parse, getattr(yaml, "CSafeLoader", yaml.SafeLoader)

    def recording(stream, Loader):
        seen.append(Loader)
        return parse(stream, Loader=Loader)

    monkeypatch.setattr(node.yaml, "parse", recording)
    Service().model_dump_yaml(comment=True)
    monkeypatch.delattr(node.yaml, "CSafeLoader", raising=False)
    Service().model_dump_yaml(comment=True)
    assert seen == [c_loader, yaml.SafeLoader]


def test_interface():
    member = vars(ConfigNode)["_add_comment_in_yaml"]
    assert type(member) is types.FunctionType
    assert member.__qualname__ == "ConfigNode._add_comment_in_yaml"
    assert inspect.signature(member) == inspect.Signature(
        [
            P("self", P.POSITIONAL_OR_KEYWORD),
            P("yaml_text", P.POSITIONAL_OR_KEYWORD, annotation=str),
            P("intent", P.POSITIONAL_OR_KEYWORD, annotation=int),
            P("base_traces", P.POSITIONAL_OR_KEYWORD, default=None, annotation=List[str]),
        ],
        return_annotation=str,
    )
    lines = [
        "Add comments to a YAML string based on the fields of the ConfigNode.",
        "",
        "This method modifies the input YAML text by adding comments for each field of the ConfigNode.",
        "If a field value is itself a ConfigNode, it is processed recursively. The position of the comment",
        "in the YAML text is determined by the path to the field in the ConfigNode hierarchy, also known",
        "as traces. Each field's docstring is used as the content of the comment.",
        "",
        "Args:",
        "- yaml_text (str): The YAML text to which comments are to be added.",
        "- intent (int): The number of spaces to use for indentation in the comments.",
        "- base_traces (List[str], optional): List of field names that form the path to the current",
        "- ConfigNode from the root. Defaults to None, which corresponds to the root of the ConfigNode.",
        "",
        "Returns:",
        "- str: The modified YAML text with added comments.",
    ]
    assert member.__doc__ == "\n" + "".join(("        " + l if l else "") + "\n" for l in lines) + "        "


def test_worked_example(loader):
    assert Service()._add_comment_in_yaml(yaml_text=HANDED_IN, intent=2) == text(
        "#·Service settings.⏎⏎name:·demo⏎⏎⏎#·Database⏎#·Connection settings.⏎db:⏎⏎··host:·localhost⏎⏎⏎"
        "··#·Pool⏎··pool:⏎⏎····size:·5⏎⏎"
    )


class FileStore(ConfigNode):
    model_config = ConfigDict(title="File store")
    kind: Literal["file"] = "file"
    path: str = "data"


class BucketStore(ConfigNode):
    model_config = ConfigDict(title="Bucket store")
    kind: Literal["bucket"] = "bucket"


class Stored(ConfigNode):
    store: Union[FileStore, BucketStore] = Field(FileStore(), discriminator="kind")


def test_worked_example_with_a_discriminator(loader):
    handed_in = text("store:⏎⏎··kind:·file⏎⏎··path:·data⏎⏎")
    assert Stored()._add_comment_in_yaml(handed_in, 2) == text("store:⏎⏎⏎··#·File store⏎··kind:·file⏎⏎··path:·data⏎⏎")


def test_union_made_by_the_multi_type_decorator(loader):
    with pytest.warns(PydanticDeprecatedSince20, match="readOnly"):
        App = add_multi_type_field("store", [FileStore, Db], discriminator="type")(make_node("App", name="x"))
    app = App.model_validate({"store": {"type": "Db"}})
    # The block describes the member the value is (its title and description), above its discriminator key.
    assert app.model_dump_yaml(comment=True) == text(
        "name:·x⏎⏎store:⏎⏎··host:·localhost⏎⏎··#·Pool⏎··pool:⏎⏎····size:·5⏎⏎"
        "··#·Database⏎··#·Connection settings.⏎··type:·Db⏎⏎"
    )


# Cases ------------------------------------------------------------------------------------------


class Inner(ConfigNode):
    model_config = ConfigDict(title="Inner")
    leaf: int = 1


class Middle(ConfigNode):
    """Middle part."""

    inner: Inner = Inner()


class Outer(ConfigNode):
    model_config = ConfigDict(title="Outer")
    middle: Middle = Middle()


class Chain(ConfigNode):
    outer: Outer = Outer()


@pytest.mark.parametrize("intent", [2, 4])
def test_chain_of_three(loader, intent):
    plain = Chain().model_dump_yaml(indent=intent)
    result = Chain()._add_comment_in_yaml(plain, intent)
    w = " " * intent
    assert result == f"\n# Outer\nouter:\n\n{w}# Middle part.\n{w}middle:\n\n{w * 2}# Inner\n{w * 2}inner:\n{w * 3}leaf: 1\n"


Untitled = make_node("Untitled", db=Db())


class WithOptional(ConfigNode):
    opt: Optional[Db] = Db()


Collections = make_node("Collections", none=None, many=[Db()], named={"a": Db()})


@pytest.mark.parametrize(
    "model, plain, expected",
    [
        # A node without comment adds nothing, but its fields are walked.
        (make_node(u=Untitled())(), "u:⏎··db:⏎····pool:⏎······size:·5⏎",
         "u:⏎⏎··#·Database⏎··#·Connection settings.⏎··db:⏎⏎····#·Pool⏎····pool:⏎······size:·5⏎"),
        # None, lists and mappings of nodes get nothing, and nor do the nodes inside.
        (Collections(), "none:·null⏎many:⏎-·pool:⏎····size:·5⏎named:⏎··a:⏎····pool:⏎······size:·5⏎", None),
        # A union without discriminator: above its own key.
        (WithOptional(), "opt:⏎··pool:⏎····size:·5⏎",
         "⏎#·Database⏎#·Connection settings.⏎opt:⏎⏎··#·Pool⏎··pool:⏎····size:·5⏎"),
        # Only the top-level key of that name, not a longer key or a nested one of another node.
        (make_node(db=Pool())(), "mydb:·1⏎other:⏎··db:·2⏎db:⏎··size:·5⏎", "mydb:·1⏎other:⏎··db:·2⏎⏎#·Pool⏎db:⏎··size:·5⏎"),
        # A title with backslashes keeps them.
        (make_node(p=make_node(title=r"C:\dir\n \g<0> \1")())(), "p:·{}⏎", "⏎#·C:\\dir\\n·\\g<0>·\\1⏎p:·{}⏎"),
        # A key the text does not hold gets nothing, and nothing fails.
        (Service(), "name:·demo⏎database:⏎··host:·x⏎", None),
        # Carriage returns end lines too; a byte order mark stays first.
        (make_node(db=Pool())(), "a:·1\r⏎db:\r⏎··size:·5\r⏎", "a:·1\r⏎⏎#·Pool⏎db:\r⏎··size:·5\r⏎"),
        (make_node(db=Pool())(), "\ufeffdb:⏎··size:·5⏎", "\ufeff⏎#·Pool⏎db:⏎··size:·5⏎"),
        # Flow style: the key's line.
        (make_node(db=Pool())(), "{a:·1,⏎·db:·{size:·5}}⏎", "{a:·1,⏎⏎#·Pool⏎·db:·{size:·5}}⏎"),
    ],
    ids=["uncommented", "collections", "optional", "top-level-only", "backslashes", "absent", "crlf", "bom",
         "flow"],
)
def test_cases(loader, model, plain, expected):
    plain = text(plain)
    result = model._add_comment_in_yaml(plain, 2)
    if expected is None:
        assert result is plain
    else:
        assert result == text(expected)
        assert yaml.safe_load(result) == yaml.safe_load(plain)


def test_names_with_pattern_characters_match_only_themselves(loader):
    model = create_model("Odd", __base__=ConfigNode, **{"a.b": (Pool, Pool()), "c+d": (Db, Db())})()
    plain = text("aXb:⏎··size:·1⏎a.b:⏎··size:·5⏎cccd:⏎··pool:·1⏎c+d:⏎··host:·h⏎··pool:⏎····size:·5⏎")
    assert model._add_comment_in_yaml(plain, 2) == text(
        "aXb:⏎··size:·1⏎⏎#·Pool⏎a.b:⏎··size:·5⏎cccd:⏎··pool:·1⏎"
        "⏎#·Database⏎#·Connection settings.⏎c+d:⏎··host:·h⏎⏎··#·Pool⏎··pool:⏎····size:·5⏎"
    )


def test_node_without_node_fields_returns_the_text_itself():
    handed_in = "not: [yaml"
    assert Pool()._add_comment_in_yaml(handed_in, "any intent") is handed_in


@pytest.mark.parametrize(
    "handed_in", ["db: [unclosed\n", "db:\n\tpool: 1\n", "\x00db:\n", "- a\nb: c\n", "db:\n  pool: \ud800\n"]
)
def test_text_that_is_not_yaml_comes_back_unchanged(loader, handed_in):
    assert Service()._add_comment_in_yaml(handed_in, 2) is handed_in


def test_intent_that_is_not_an_integer_fails_when_a_comment_is_formatted():
    with pytest.raises(TypeError):
        Service()._add_comment_in_yaml("db:\n  pool:\n", None)
    with pytest.raises(TypeError):
        Service()._add_comment_in_yaml("db:\n  pool:\n", 2.5)
    assert make_node(u=make_node()())()._add_comment_in_yaml("u: {}\n", None) == "u: {}\n"


def test_text_that_is_not_a_str_fails_when_blocks_are_to_be_placed():
    with pytest.raises(TypeError, match="yaml_text must be a str, not bytes"):
        Service()._add_comment_in_yaml(b"db:\n", 2)


def test_base_traces_lead_the_key_paths_and_stay_unchanged(loader):
    traces = ["outer", "inner"]
    plain = "outer:\n  inner:\n    db:\n      pool: {}\n"
    result = Service()._add_comment_in_yaml(plain, 2, traces)
    assert result == (
        "outer:\n  inner:\n\n    # Database\n    # Connection settings.\n    db:\n\n      # Pool\n      pool: {}\n"
    )
    assert traces == ["outer", "inner"]
    assert Service()._add_comment_in_yaml(plain, 2, ("outer", "inner")) == result


class Tls(ConfigNode):
    model_config = ConfigDict(title="TLS")
    cert: str = "pool: not a key"


class Server(ConfigNode):
    model_config = ConfigDict(title="Server")
    tls: Tls = Tls()
    pool: Pool = Pool()


class Backup(ConfigNode):
    server: Server = Server()


class Shared(ConfigNode):
    tls: Tls = Tls()
    backup: Backup = Backup()


def test_a_class_used_twice_and_key_like_text_get_one_block_each(loader):
    # The text search put a second TLS block inside backup.server and a Pool block above the value.
    assert Shared().model_dump_yaml(comment=True) == text(
        "⏎#·TLS⏎tls:⏎⏎··cert:·'pool:·not·a·key'⏎⏎backup:⏎⏎··#·Server⏎··server:⏎⏎····#·TLS⏎····tls:⏎⏎"
        "······cert:·'pool:·not·a·key'⏎⏎····#·Pool⏎····pool:⏎⏎······size:·5⏎⏎"
    )


def test_a_key_met_twice_gets_one_block():
    assert make_node(db=Pool())()._add_comment_in_yaml("db: 1\ndb: 2\n", 2) == "\n# Pool\ndb: 1\ndb: 2\n"


class DbLeaf(ConfigLeaf):
    """A leaf around a database."""

    root: Db


def test_leaf_holding_a_node_puts_both_blocks_above_the_key(loader):
    holder = make_node(leaf=DbLeaf(Db()))()
    assert holder._add_comment_in_yaml("leaf:\n  pool: {}\n", 2) == (
        "\n# Database\n# Connection settings.\n\n# A leaf around a database.\nleaf:\n\n  # Pool\n  pool: {}\n"
    )


def test_root_model_walked_with_an_empty_key_path(loader):
    assert DbLeaf(Db())._add_comment_in_yaml("host: h\npool: {}\n", 2) == "host: h\n\n# Pool\npool: {}\n"


# The text-search steps, as a plain oracle -----------------------------------------------------------


def oracle_add(model, yaml_text, intent, base_traces=None):
    """The steps of the text search, rendered plainly; right where every name of a key path stands in
    the text only as a key of that path and no value spans several lines."""
    base_traces = [] if base_traces is None else base_traces
    for name, info in type(model).model_fields.items():
        traces = list(base_traces) if model.__pydantic_root_model__ else [*base_traces, name]
        value, comment = getattr(model, name), ""
        if isinstance(value, ConfigNode):
            yaml_text = oracle_add(value, yaml_text, intent, traces)
            comment = value.get_comment()
        if not comment:
            continue
        if getattr(info.annotation, "__origin__", None) == Union and info.discriminator is not None:
            traces = [*traces, info.discriminator]
        level = len(traces) - 1
        lines = _convert_text_to_comment(comment_text=comment, indent=intent, indent_level=level)
        last = re.escape(format(traces[-1], ""))
        if level == 0:
            pattern = r"(?:\A|(?<=\n))" + last + ":"
            yaml_text = re.sub(pattern, lambda m: "\n" + lines + "\n" + m.group(0), yaml_text)
        else:
            separator = r":\s[\s\S]*?"
            pattern = "(" + separator.join(map(re.escape, traces[:-1])) + separator + r")([ \t\f\r]+)(" + last + ":.*)"
            yaml_text = re.sub(pattern, lambda m: m.group(1) + "\n" + lines + "\n" + m.group(2) + m.group(3), yaml_text)
    return yaml_text


def oracle_dump(model, indent):
    data = json.loads(model.model_dump_json())
    plain = yaml.safe_dump(data, indent=indent, sort_keys=False, allow_unicode=True, default_flow_style=False)
    if model.doc:
        plain = "".join("# " + piece + "\n" for piece in model.doc.split("\n")) + plain
    return re.sub("\n\n\n+", "\n\n", oracle_add(model, plain.replace("\n", "\n\n"), indent))


FEW = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Texts for the oracle's trees: no colon (a comment line holding "name:" would catch a pattern),
# no line boundary but the line feed, no character that a YAML reader refuses.
SOUND_TEXT = st.text(st.sampled_from(list("ab Z_-\\.*()[]{}'\"中\n\t")), max_size=12)


@st.composite
def sound_trees(draw, depth=0, serial=None):
    serial = itertools.count() if serial is None else serial
    annotations, values = {}, {}
    for _ in range(draw(st.integers(0, 2))):
        key = f"s{next(serial)}"
        annotations[key], values[key] = (int, draw(st.integers(-5, 5))) if draw(st.booleans()) else (str, "word")
    for _ in range(draw(st.integers(0, 3 if depth < 3 else 0))):
        key = f"n{next(serial)}"
        child = draw(sound_trees(depth + 1, serial))
        annotations[key], values[key] = type(child), child
    title, doc = draw(SOUND_TEXT), draw(SOUND_TEXT)
    made = make_node(f"Sound{next(serial)}", title=title or None, **values)
    made.__doc__ = doc or None
    return made()


@FEW
@given(tree=sound_trees(), indent=st.sampled_from([2, 3, 4]))
def test_same_bytes_as_the_text_search_where_it_is_sound(tree, indent):
    assert tree.model_dump_yaml(comment=True, indent=indent) == oracle_dump(tree, indent)
    doubled = tree.model_dump_yaml(indent=indent).replace("\n", "\n\n")
    assert tree._add_comment_in_yaml(doubled, indent) == oracle_add(tree, doubled, indent)


# Properties of random trees ---------------------------------------------------------------------

# Field names repeat across subtrees; texts hold key-like pieces, line boundaries and characters a
# YAML reader refuses.
NAMES = ["db", "pool", "child_0", "child_1", "tls", "data", "metadata", "on", "a.b"]
PIECES = st.sampled_from(
    ["db", "pool", ":", ": ", "#", " ", "\n", "\n\n", "\r", "\t", "- ", "'", '"', "\\", "中文", "\x01", "\x7f",
     "\x85", "\u2028", "x" * 30, "word "]
)
TEXTS = st.lists(PIECES, max_size=8).map("".join)


@st.composite
def random_trees(draw, depth=0):
    annotations, values = {}, {}
    names = draw(st.lists(st.sampled_from(NAMES), unique=True, max_size=4 if depth < 3 else 2))
    for key in names:
        if depth < 3 and draw(st.booleans()):
            values[key] = draw(random_trees(depth + 1))
        else:
            values[key] = draw(st.one_of(TEXTS, st.integers(), st.lists(TEXTS, max_size=2)))
    made = make_node("Random", title=draw(TEXTS) or None, doc=draw(TEXTS), **values)
    return made()


YAML_LINE = re.compile(r"\r\n|[\r\n\x85\u2028\u2029]")
REFUSED = re.compile("[^\x09\x0a\x0d\x20-\x7e\x85\xa0-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def escaped(line):
    return REFUSED.sub(lambda m: yaml.safe_dump(m.group(0)).split('"')[1], line)


def expected_blocks(model, indent, path=()):
    for name in type(model).model_fields:
        value = getattr(model, name)
        if isinstance(value, ConfigNode):
            yield from expected_blocks(value, indent, path + (name,))
            comment = value.get_comment()
            if comment:
                lines = _convert_text_to_comment(comment_text=comment, indent=indent, indent_level=len(path))
                yield path + (name,), [escaped(line) for line in lines.split("\n")]


def key_line(document, path):
    mapping = document
    for name in path:
        key, mapping = next((k, v) for k, v in mapping.value if k.value == name)
    return key.start_mark.line


@FEW
@given(tree=random_trees(), indent=st.sampled_from([2, 4]))
def test_random_trees(tree, indent):
    plain = tree.model_dump_yaml(indent=indent)
    commented = tree.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(commented) == yaml.safe_load(plain)
    # Runs of empty lines come from the values alone.
    assert re.findall("\n{3,}", commented) == re.findall("\n{3,}", plain)

    lines = YAML_LINE.split(commented)
    extra = set()
    header = [escaped(piece) for piece in re.split(r"\r\n|[\n\r\x0b\x0c\x1c-\x1e\x85\u2028\u2029]", tree.doc)]
    if tree.doc:
        assert lines[: 2 * len(header)] == [l for piece in header for l in ("# " + piece, "")]
        extra.update(range(2 * len(header)))
    # Each block stands directly above its own key, after an empty line.
    document = yaml.compose(commented)
    for path, block in expected_blocks(tree, indent):
        at = key_line(document, path)
        assert lines[at - len(block) : at] == block, path
        assert lines[at - len(block) - 1] == ""
        extra.update(range(at - len(block), at))
    # Nothing else was added but empty lines.
    plain_lines = iter(YAML_LINE.split(plain))
    want = next(plain_lines)
    for i, line in enumerate(lines):
        if i in extra:
            continue
        if line == want:
            want = next(plain_lines, None)
        else:
            assert line == "", (i, line)
    assert want is None


def test_repeated_dumps_do_not_leak():
    shared, holder = Shared(), make_node(leaf=DbLeaf(Db()), s="a\n\nb " * 10)()

    def work():
        for _ in range(100):
            shared.model_dump_yaml(comment=True, by_alias=True)
            holder.model_dump_yaml(comment=True)
            holder._add_comment_in_yaml("leaf:\n  pool: {}\n", 2, ["x"])
            Service()._add_comment_in_yaml("db: [unclosed\n", 2)
            Service()._add_comment_in_yaml("db:\n  pool: \ud800\n", 2)
            for bad in (b"db:\n", "db:\n  pool:\n"):
                try:
                    Service()._add_comment_in_yaml(bad, None)
                except TypeError:
                    pass

    # Counted after a warm-up, so that what caches keep is there on both sides.
    work()
    work()
    gc.collect()
    objects_before, blocks_before = len(gc.get_objects()), sys.getallocatedblocks()
    work()
    work()
    gc.collect()
    objects_after, blocks_after = len(gc.get_objects()), sys.getallocatedblocks()
    # 200 rounds of seven calls: one object or text kept per call would add 1,400 objects or
    # memory blocks; the allocator's own block count swings by a hundred or two between runs.
    assert objects_after - objects_before < 50, objects_after - objects_before
    assert blocks_after - blocks_before < 500, blocks_after - blocks_before

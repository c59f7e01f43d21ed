import types

import pytest
from pydantic import ConfigDict

import lorvane.node
from lorvane.node import ConfigNode

ABSENT = object()


def make_node(doc=ABSENT, title=ABSENT, base=ConfigNode, name="Node"):
    def body(ns):
        if doc is not ABSENT:
            ns["__doc__"] = doc
        if title is not ABSENT:
            ns["model_config"] = ConfigDict(title=title)

    return types.new_class(name, (base,), exec_body=body)


@pytest.mark.parametrize(
    "doc, stored, description",
    [
        (ABSENT, None, ""),
        ("", "", ""),
        ("   ", "", ""),
        ("  one line  ", "one line", "one line"),
        ("\n    Title line\n    More text\n    ", "Title line\nMore text", "Title line\nMore text"),
        ("Title line\n    More text\n    ", "Title line\n    More text", "Title line\n    More text"),
        ("\n    First\n\n      indented\n    Last\n    ", "First\n  indented\nLast", "First\n  indented\nLast"),
        ("\n\tTabbed\n\tlines\n", "Tabbed\nlines", "Tabbed\nlines"),
    ],
)
def test_docstring_cleaned_when_the_class_is_made(doc, stored, description):
    node = make_node(doc)
    assert node.__doc__ == stored
    assert node.get_doc() == description
    assert node().doc == description


# FastAPI's own docstring for its form-feed cut, as a class statement indents it.
FORM_FEED_DOC = (
    "\n    A model with a form feed character in the title.\n    \f\n    Text after form feed character.\n    "
)


@pytest.mark.parametrize(
    "doc, stored",
    [
        pytest.param(
            FORM_FEED_DOC,
            "A model with a form feed character in the title.\n\f\nText after form feed character.",
            id="own-line",
        ),
        pytest.param("\n    Summary.\fHidden\n      more\n    ", "Summary.\fHidden\n  more", id="inside-a-line"),
        pytest.param("  Summary.\fHidden  ", "Summary.\fHidden", id="one-line"),
        # At either end the form feed stays too: one that opens the text hides all of it.
        pytest.param("\n    \f\n    Hidden\n    ", "\f\nHidden", id="opens-the-text"),
        pytest.param("\n    Summary.\n    \f\n    ", "Summary.\n\f", id="closes-the-text"),
        # Every other boundary still ends a line, and empty lines still go.
        pytest.param("\r\n    a\r\n\r\n    b\v    \f\u2028    c\n", "a\nb\n\f\nc", id="other-boundaries"),
    ],
)
def test_docstring_with_a_form_feed_keeps_it(doc, stored):
    node = make_node(doc)
    assert node.__doc__ == stored == node.get_doc()


def test_only_a_docstring_with_a_form_feed_skips_the_module_helper(monkeypatch):
    seen = []
    monkeypatch.setattr(lorvane.node, "remove_intent_of_text", lambda text: seen.append(text) or "helped")
    assert make_node("\n    Plain\n    ").__doc__ == "helped"
    assert make_node("\n    Private\f\n    ").__doc__ == "Private\f"
    assert seen == ["\n    Plain\n    "]


def test_docstring_of_a_class_statement():
    class Server(ConfigNode):
        """
        The server.

        It listens on a port.
        """

    assert Server.__doc__ == "The server.\nIt listens on a port."


def test_description_is_never_inherited():
    parent = make_node("Parent text")
    assert make_node(base=parent).get_doc() == ""


def test_docstring_assigned_later_is_kept_as_assigned():
    node = make_node(title="T")
    assigned = "\n\n    Assigned later\n      kept  \n  "
    node.__doc__ = assigned
    assert node.get_doc() == assigned
    assert node.get_comment() == "T\n\n\n    Assigned later\n      kept"


@pytest.mark.parametrize(
    "title, expected",
    [(ABSENT, ""), (None, ""), ("", ""), ("Server", "Server"), (" Padded ", " Padded "), (5, 5)],
)
def test_title(title, expected):
    node = make_node(title=title)
    assert node.get_title() == expected
    assert node().title == expected
    assert type(node().title) is type(expected)


def test_title_is_inherited_through_the_model_config():
    child = make_node(base=make_node("Parent", title="Server"))
    assert (child.get_title(), child.get_doc(), child.get_comment()) == ("Server", "", "Server")


def test_texts_are_read_afresh():
    node = make_node("Old", title="Old")
    node.model_config["title"] = "New"
    node.__doc__ = "Newer"
    assert node.get_comment() == "New\nNewer"


@pytest.mark.parametrize(
    "title, doc, comment",
    [
        ("Server", ABSENT, "Server"),
        (ABSENT, "Port to listen on", "Port to listen on"),
        (ABSENT, ABSENT, ""),
        ("Server", "\n    Port\n    to listen\n    ", "Server\nPort\nto listen"),
        ("Server  ", "Port", "Server  \nPort"),
        ("\tServer", "", "Server"),
    ],
)
def test_comment(title, doc, comment):
    node = make_node(doc, title)
    assert node.get_comment() == comment
    assert node().get_comment() == comment


def test_overridden_getters_feed_the_properties_and_the_comment():
    class Node(ConfigNode):
        """Plain"""

        @classmethod
        def get_title(cls):
            return "Computed"

        @classmethod
        def get_doc(cls):
            return "Described"

    assert (Node().title, Node().doc, Node.get_comment()) == ("Computed", "Described", "Computed\nDescribed")


def test_non_string_title_fails_the_comment_with_the_interpreters_error():
    node = make_node("Text", title=5)
    with pytest.raises(TypeError) as info:
        node.get_comment()
    assert str(info.value) == "unsupported operand type(s) for +: 'int' and 'str'"


@pytest.mark.parametrize("name", ["title", "doc"])
def test_properties_are_read_only(name):
    reference = type("Node", (), {name: property(lambda self: None)})()
    with pytest.raises(AttributeError) as expected:
        setattr(reference, name, "x")
    with pytest.raises(AttributeError) as info:
        setattr(make_node()(), name, "x")
    assert str(info.value) == str(expected.value)

import pytest

from lorvane.utils import _convert_text_to_comment, remove_intent_of_text

# Every line boundary str.splitlines knows, besides the plain line feed.
BOUNDARIES = ["\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            "\n    Title line.\n    More text here.\n    ", "Title line.\nMore text here.", id="trailing-blank-line-goes"
        ),
        pytest.param(
            "Title line.\n\n    More text here.\n    ", "Title line.\n    More text here.", id="cut-width-zero"
        ),
        pytest.param(
            "\n    A config.\n\n    Second paragraph.\n      indented more\n  less\n",
            "A config.\nSecond paragraph.\n  indented more\nss",
            id="cut-by-count-eats-letters",
        ),
        pytest.param("\n    a\n  b\n", "a", id="short-line-vanishes"),
        pytest.param("   single line   \n\n", "single line", id="one-line-stripped"),
        pytest.param("   \n", "", id="one-blank-line"),
        pytest.param("\n    a\n      \n    b\n", "a\n  \nb", id="six-blanks-keep-two"),
        pytest.param("\n    a\n    \n    b\n", "a\nb", id="four-blanks-go"),
        pytest.param("\n\ta\n\tb\n", "a\nb", id="tab-is-one-character"),
        pytest.param("x\r\n  y\r\n", "x\n  y", id="crlf-one-boundary"),
        # Edge cases.
        pytest.param("", "", id="empty"),
        pytest.param("\n\r\n\r\n", "", id="line-ends-only"),
        pytest.param("\n\n  indented alone  \n\n", "indented alone", id="one-line-among-empty-lines"),
        pytest.param("\n    a\n\n\n    b\n\n    c", "a\nb\nc", id="empty-lines-never-survive"),
        # A first line of blanks alone: the width comes from the first line with text.
        pytest.param("  \n    a\n      b\n", "a\n  b", id="blank-first-line-shorter"),
        pytest.param("        \n  a\n  b", "a\nb", id="blank-first-line-longer"),
        pytest.param("  \n\t\n", "", id="blank-lines-only"),
    ],
)
def test_remove_intent_of_text(text, expected):
    assert remove_intent_of_text(text) == expected


@pytest.mark.parametrize("boundary", BOUNDARIES, ids=ascii)
def test_remove_intent_of_text_ends_lines_at_every_boundary(boundary):
    assert remove_intent_of_text(f"  a{boundary}  b{boundary}    c") == "a\nb\n  c"


@pytest.mark.parametrize(
    ("comment_text", "indent", "indent_level", "expected"),
    [
        pytest.param("  a\n\n b ", 2, 1, "  # a\n  # \n  # b", id="inner-empty-line"),
        pytest.param("Title\nDesc line", 2, 0, "# Title\n# Desc line", id="level-zero"),
        pytest.param("Title\nDesc", 2, 2, "    # Title\n    # Desc", id="level-two"),
        pytest.param("a\n  b  \n\n  c", 2, 1, "  # a\n  # b\n  # \n  # c", id="pieces-stripped"),
        pytest.param("a\r\nb", 2, 1, "  # a\n  # b", id="crlf"),
        pytest.param("x", 4, -3, "# x", id="negative-level"),
        pytest.param("   ", 2, 1, "", id="blank"),
        # Edge cases.
        pytest.param("a\nb", 0, 3, "# a\n# b", id="indent-zero"),
        pytest.param("a\nb", -2, 3, "# a\n# b", id="negative-product"),
        pytest.param("\n\n  only  \n\n", 3, 1, "   # only", id="outer-line-ends-stripped"),
    ],
)
def test_convert_text_to_comment(comment_text, indent, indent_level, expected):
    assert _convert_text_to_comment(comment_text, indent, indent_level) == expected


def test_convert_text_to_comment_keywords_and_default_level():
    assert _convert_text_to_comment(comment_text="a\nb", indent=2) == "# a\n# b"
    assert _convert_text_to_comment(indent_level=1, indent=4, comment_text="a") == "    # a"


@pytest.mark.parametrize("boundary", BOUNDARIES, ids=ascii)
def test_convert_text_to_comment_splits_at_every_boundary(boundary):
    # A boundary kept inside a comment line would end the comment for a YAML reader.
    assert _convert_text_to_comment(f"a{boundary}b", 2, 1) == "  # a\n  # b"


@pytest.mark.parametrize(
    ("indent", "indent_level"),
    [(None, 1), (2, None), (2.0, 1), (2, 1.5), (1.5, 0), ("2", 1)],
)
def test_convert_text_to_comment_needs_integers(indent, indent_level):
    with pytest.raises(TypeError):
        _convert_text_to_comment("text", indent, indent_level)


@pytest.mark.parametrize(("indent", "indent_level"), [(None, 1), (2.5, None), ("x", object())])
def test_convert_text_to_comment_of_blank_text_ignores_indent(indent, indent_level):
    assert _convert_text_to_comment(" \n\t ", indent, indent_level) == ""

"""Python code that pulls the ground from under a running body (emptied or rebound cells, replaced
defaults and dicts, re-entered lookups, the native callable called by hand) gets what pure Python
gives: an ordinary exception or an ordinary result, never a crash or a read of freed memory.

Each script runs in a child process, so that a crash fails its case instead of the test run; the
sanitizer run (`scripts/dev test --sanitize`) turns a read of freed memory into a failure too."""
import pytest

CASES = {
    # An emptied cell: the interpreter's NameError, on the direct road as on the stub's.
    "emptied capture cell": (
        """
        from pydantic import BaseModel
        from lorvane import set_title
        decorator = set_title("t")
        del decorator.__closure__[decorator.__code__.co_freevars.index("title")].cell_contents
        class M(BaseModel):
            pass
        for road in (lambda: next(map(decorator, [M])), lambda: decorator(M), lambda: decorator(cls=M)):
            try:
                road()
            except NameError as error:
                print(type(error).__name__, "'title'" in str(error))
        """,
        "NameError True\n" * 3,
    ),
    # A capture rebound while the body runs: the body keeps the value it was given.
    "capture rebound during the call": (
        """
        from pydantic import BaseModel
        from lorvane import set_title
        decorator = set_title("".join(["ti", "tle", "-", "one"]))
        cell = decorator.__closure__[decorator.__code__.co_freevars.index("title")]
        armed = []
        class Meta(type(BaseModel)):
            def __getattribute__(cls, name):
                if name == "model_config" and armed:
                    cell.cell_contents = "two"
                return super().__getattribute__(name)
        class M(BaseModel, metaclass=Meta):
            pass
        armed.append(True)
        print(next(map(decorator, [M])).model_config["title"])
        """,
        "title-one\n",
    ),
    # A keyword-only default replaced while the body still needs it.
    "keyword default replaced during the call": (
        """
        import functools
        from lorvane import ConfigNode
        defaults = ConfigNode.model_dump_yaml.__kwdefaults__
        class Truthy:
            def __bool__(self):
                return False
        defaults["by_alias"] = Truthy()
        class Inner(ConfigNode):
            '''Inner part.'''
            y: int = 2
        class N(ConfigNode):
            inner: Inner = Inner()
            def model_dump_json(self, **options):
                defaults["by_alias"] = False
                return '{"inner": {"y": 2}}'
        # A keyword call from C: the direct road binds the default itself.
        print(functools.partial(N().model_dump_yaml, comment=True)(), end="")
        """,
        "\n# Inner part.\ninner:\n\n  y: 2\n\n",
    ),
    # The cell of the native callable cleared while its body runs: the call finishes; the next one
    # is the stub's NameError.
    "native cell cleared during the call": (
        """
        from lorvane import ConfigNode
        get_title = ConfigNode.get_title.__func__
        class Config(dict):
            def get(self, *args):
                del get_title.__closure__[0].cell_contents
                return None  # no title: the body goes on to its own names
        class N(ConfigNode):
            pass
        N.model_config = Config()
        print(repr(next(map(get_title, [N]))))
        try:
            get_title(N)
        except NameError:
            print("NameError")
        """,
        "''\nNameError\n",
    ),
    # A module-namespace key whose hash is that of a name the body looks up, and whose `__eq__`
    # calls the same function again, which then uses names of its own for the first time.
    "global lookup re-entered": (
        """
        import lorvane.node as node
        from lorvane import ConfigNode
        class N(ConfigNode):
            x: int = 1
        class Key:
            busy = False
            def __hash__(self):
                return hash("type")
            def __eq__(self, other):
                if not Key.busy:
                    Key.busy = True
                    N.mock()
                return False
        vars(node)[Key()] = 1
        print(type(N.mock()).__name__, Key.busy)
        """,
        "N True\n",
    ),
    # An instance's own dict replaced while it is searched for a method the body calls.
    "instance dict replaced during a method lookup": (
        """
        from lorvane import ConfigNode
        calls = []
        class N(ConfigNode):
            x: int = 1
            def verify_constraints(self):
                calls.append("hook")
        node = N()
        class Key:
            def __hash__(self):
                return hash("verify_constraints")
            def __eq__(self, other):
                object.__setattr__(node, "__dict__", {"x": 1})
                return False
        node.__dict__[Key()] = 1
        print(next(map(N._node_validator, [node])) is node, calls)
        """,
        "True ['hook', 'hook']\n",  # once when made, once by the call
    ),
    # A str subclass whose lines are no list.
    "comment lines that are no list": (
        """
        import lorvane.utils as utils
        class Stripped:
            def __bool__(self):
                return True
            def splitlines(self):
                return ("a ", " b")
        class Text(str):
            def strip(self):
                return Stripped()
        print(repr(utils._convert_text_to_comment(Text("x"), 2, 1)))
        """,
        "'  # a\\n  # b'\n",
    ),
    # A user serializer, run while an error's context is made writable, that replaces the context.
    "error context replaced by a serializer": (
        """
        import gc
        from pydantic import BaseModel, model_serializer
        from pydantic_core import PydanticCustomError
        from lorvane import ConfigNode
        class Payload(BaseModel):
            @model_serializer
            def write(self):
                for ctx in gc.get_referrers(self):
                    if isinstance(ctx, dict) and "payload" in ctx:
                        for entry in gc.get_referrers(ctx):
                            if isinstance(entry, dict) and entry.get("ctx") is ctx:
                                entry["ctx"] = {"replaced": True}
                return {"p": 1}
        class N(ConfigNode):
            x: int = 1
            def verify_constraints(self):
                raise PydanticCustomError("custom", "bad", {"payload": Payload(), "error": ValueError("late")})
        result = N.get_validate_result({"x": 1})
        print(result.result, result.detail[0]["ctx"])
        """,
        "False {'replaced': True}\n",
    ),
}


@pytest.mark.parametrize("script, expected", list(CASES.values()), ids=list(CASES))
def test_hostile_code_gets_ordinary_behaviour(run_python, script, expected):
    proc = run_python(script, check=False)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout == expected


NATIVE_CALLS = {
    "no arguments": ("ConfigNode.get_title.__func__", "()", "native() takes exactly 2 arguments (0 given)"),
    "too few": ("ConfigNode.get_title.__func__", "(vars(lorvane.node))", "native() takes exactly 2 arguments (1 given)"),
    "too many": ("ConfigNode.get_title.__func__", "(vars(lorvane.node), ConfigNode, 1)", "native() takes exactly 2 arguments (3 given)"),
    "namespace not a dict": ("ConfigNode.get_title.__func__", "(1, ConfigNode)", "native() argument 1 must be dict, not int"),
    "*args not a tuple": (
        "type(ConfigNode).__new__",
        "(vars(lorvane.node), type(ConfigNode), type(ConfigNode), [], {})",
        "native() argument 4 must be tuple, not list",
    ),
    "**kwargs not a dict": (
        "type(ConfigNode).__new__",
        "(vars(lorvane.node), type(ConfigNode), type(ConfigNode), (), [])",
        "native() argument 5 must be dict, not list",
    ),
}


@pytest.mark.parametrize("function, arguments, message", list(NATIVE_CALLS.values()), ids=list(NATIVE_CALLS))
def test_the_native_callable_refuses_arguments_that_do_not_fit(run_python, function, arguments, message):
    out = run_python(
        f"""
        import lorvane.node
        from lorvane import ConfigNode
        native = {function}.__closure__[0].cell_contents
        try:
            native{arguments}
        except TypeError as error:
            print(error)
        """
    )
    assert out == message + "\n"

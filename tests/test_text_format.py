"""Format-spec conventions of the module's own types and of Python objects in messages."""
import pytest


@pytest.mark.parametrize("spec, form", [("", "str"), ("r", "repr"), ("l", "latex")])
def test_own_types_accept(testing, spec, form):
    assert testing.format_form(spec) == form


@pytest.mark.parametrize("spec", ["rl", "lr", "x", "s", "p"])
def test_own_types_refuse(testing, spec):
    with pytest.raises(RuntimeError, match="^invalid format$"):
        testing.format_form(spec)


@pytest.mark.parametrize(
    "fmt, obj, text",
    [
        ("{}", "abc", "abc"),
        ("{:r}", "abc", "'abc'"),
        ("{0} {0:r}", "x y", "x y 'x y'"),
        ("<{0}|{0:r}>", [1, "a"], "<[1, 'a']|[1, 'a']>"),
        ("{}", 2.5, "2.5"),
    ],
)
def test_python_object_str_and_repr(testing, fmt, obj, text):
    assert testing.format_object(fmt, obj) == text


@pytest.mark.parametrize("spec", ["l", "x", "rr", "r0"])
def test_python_object_refuses(testing, spec):
    with pytest.raises(RuntimeError, match="^invalid format$"):
        testing.format_object("{:" + spec + "}", 1)


def test_raising_str_propagates(testing):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="^no text$"):
        testing.format_object("value {}", Bad())

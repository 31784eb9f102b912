"""Rendered docstrings of functions and properties, and the annotation rewriting."""
import pytest

import zandrel

THING = "_zandrel_testing.DocThing"


def test_set_num_threads():
    assert zandrel.set_num_threads.__doc__ == (
        "set_num_threads(arg: int, /) -> None\n\nset_num_threads\n\nArgs:\n    arg (int):\n"
    )


def test_three_overloads(testing):
    assert testing.doc_overloaded.__doc__ == (
        "doc_overloaded(x: int) -> None\n"
        "doc_overloaded(x: float, y: float) -> float\n"
        f"doc_overloaded(*args) -> {THING}\n"
        "\n"
        "doc_overloaded\n"
        "\n"
        ":Overloading:\n"
        "\n"
        ".. admonition:: 1. doc_overloaded(x: int) -> None\n"
        "\n"
        "    Args:\n"
        "        * x (int):\n"
        "\n"
        ".. admonition:: 2. doc_overloaded(x: float, y: float) -> float\n"
        "\n"
        "    Args:\n"
        "        * x (float):\n"
        "        * y (float):\n"
        "\n"
        "    Returns:\n"
        "        float:\n"
        "\n"
        f".. admonition:: 3. doc_overloaded(\\*args) -> {THING}\n"
        "\n"
        "    Args:\n"
        "        * \\*args:\n"
        "\n"
        "    Returns:\n"
        f"        {THING}:\n"
    )


def test_overload_summaries_merge(testing):
    doc = testing.doc_summaries.__doc__
    assert doc.split("\n")[3:6] == ["", "First form. Second form. First form.", ""]


@pytest.mark.parametrize(
    "name, doc",
    [
        ("doc_returns_thing", f"doc_returns_thing() -> {THING}\n\ndoc_returns_thing\n\nReturns:\n    {THING}:\n"),
        ("doc_varargs", "doc_varargs(*args) -> None\n\ndoc_varargs\n\nArgs:\n    *args:\n"),
        (
            "doc_defaults",
            "doc_defaults(n: int = 0, name: str = 'a') -> None\n\nTakes defaults.\nOver two lines.\n\nArgs:\n"
            "    n (int): Defaults to ``0``.\n    name (str): Defaults to ``'a'``.\n",
        ),
        (
            "doc_annotations",
            "doc_annotations(a: Optional[zandrel.Poly], b: Union[zandrel.Poly, float], "
            "c: numpy.ndarray[Any, numpy.dtype[numpy.float64]], d: list[int]) -> Optional[zandrel.Poly]\n"
            "\ndoc_annotations\n\nArgs:\n    a (zandrel.Poly | None):\n    b (zandrel.Poly | float):\n"
            "    c (numpy.ndarray):\n    d (list[int]):\n\nReturns:\n    zandrel.Poly | None:\n",
        ),
    ],
)
def test_single_layout(testing, name, doc):
    assert getattr(testing, name).__doc__ == doc


class TestClass:
    def test_constructor_without_arguments_is_left_out(self, testing):
        assert testing.DocThing.__init__.__doc__ == (
            "__init__(self) -> None\n__init__(self, value: int) -> None\n\n__init__\n\nArgs:\n    value (int):\n"
        )

    def test_method_and_bound_method(self, testing):
        doc = "scaled(self, factor: float) -> float\n\nScales the value.\n\nArgs:\n    factor (float):\n\nReturns:\n    float:\n"
        assert testing.DocThing.scaled.__doc__ == doc
        assert testing.DocThing(2).scaled.__doc__ == doc

    def test_static_method(self, testing):
        assert testing.DocThing.make.__doc__ == f"make() -> {THING}\n\nmake\n\nReturns:\n    {THING}:\n"

    @pytest.mark.parametrize(
        "name, doc",
        [
            ("value", "value property\n\nReturns:\n    int:\n"),
            ("label", "The label of the thing.\n\nReturns:\n    str:\n"),
        ],
    )
    def test_property(self, testing, name, doc):
        prop = vars(testing.DocThing)[name]
        assert type(prop) is property
        assert prop.__doc__ == doc
        assert prop.fget.__name__ == name

    def test_static_property(self, testing):
        prop = vars(testing.DocThing)["kind"]
        # The static getter's argument (the class) is not named self, so it is listed.
        assert prop.__doc__ == "kind property\n\nArgs:\n    arg (object):\n\nReturns:\n    int:\n"
        assert testing.DocThing.kind == testing.DocThing().kind == 7

    def test_enum_method(self, testing):
        color = "_zandrel_testing.DocColor"
        assert testing.DocColor.flipped.__doc__ == f"flipped(self) -> {color}\n\nflipped\n\nReturns:\n    {color}:\n"
        assert testing.DocColor.Red.flipped() is testing.DocColor.Blue

    def test_properties_still_work(self, testing):
        thing = testing.DocThing(3)
        thing.label = "x"
        assert (thing.value, thing.label) == (3, "x")
        with pytest.raises(AttributeError):
            thing.value = 4


@pytest.mark.parametrize(
    "text, rewritten",
    [
        ("Optional[zandrel.Poly]", "zandrel.Poly | None"),
        ("Union[zandrel.Poly, float]", "zandrel.Poly | float"),
        ("Union[Optional[int], list[Union[int, str]]]", "int | None | list[Union[int, str]]"),
        ("numpy.ndarray[Any, numpy.dtype[numpy.float64]]", "numpy.ndarray"),
        ("list[int]", "list[int]"),
        ("dict[str, Optional[int]]", "dict[str, Optional[int]]"),
        ("tuple[Union[int, str], float]", "tuple[Union[int, str], float]"),
        ("  int  ", "int"),
        ("   ", ""),
        ("Optional[]", "Optional[]"),
        ("Union[]", "Union[]"),
        ("int | None", "int | None"),
    ],
)
def test_rewrite_annotation(testing, text, rewritten):
    assert testing.rewrite_annotation(text) == rewritten


class TestSections:
    LINE = "f(x: int, y: str = 'a') -> float"

    def test_every_section_single(self, testing):
        record = dict(
            summary="Sum.",
            description="Adds.",
            args=["The x.\nMore x."],
            returns="The sum.\nTwo lines.",
            returns_extra="Extra.",
            raises=[("ValueError", "bad x"), ("", "skipped"), ("TypeError", "")],
            note="N1\nN2",
            example="E1",
            extra="X1",
        )
        assert testing.render_docstring("f", [self.LINE], [record], False) == (
            f"{self.LINE}\n"
            "\nSum.\n"
            "\nAdds.\n"
            "\nArgs:\n    x (int): The x.\n        More x.\n    y (str): Defaults to ``'a'``.\n"
            "\nReturns:\n    float: The sum.\n        Two lines.\n\n    Extra.\n"
            "\nRaises:\n    ValueError: bad x\n    TypeError:\n"
            "\nNote:\n    N1\n    N2\n"
            "\nExample:\n    E1\n"
            "\nX1\n"
        )

    def test_overloaded_collects_notes_after_admonitions(self, testing):
        lines = ["g(a: int) -> None", "g(b: str) -> int"]
        records = [dict(summary="G.", note="first", description="D0"), dict(note="second", returns="R")]
        assert testing.render_docstring("g", lines, records, False) == (
            "g(a: int) -> None\ng(b: str) -> int\n"
            "\nG. g\n"
            "\nD0\n"
            "\n:Overloading:\n\n"
            ".. admonition:: 1. g(a: int) -> None\n\n    Args:\n        * a (int):\n"
            "\n.. admonition:: 2. g(b: str) -> int\n\n    Args:\n        * b (str):\n"
            "\n    Returns:\n        int: R\n"
            "\nNote:\n    first\n"
            "\nNote:\n    second\n"
        )

    def test_second_constructor_without_arguments(self, testing):
        lines = ["__init__(self, n: int) -> None", "__init__(self) -> None"]
        assert testing.render_docstring("__init__", lines, [{}, {}], False).endswith(
            "\n__init__\n\nArgs:\n    n (int):\n"
        )

    def test_returns_without_type(self, testing):
        doc = testing.render_docstring("h", ["h()"], [dict(returns="Something.")], False)
        assert doc == "h()\n\nh\n\nReturns:\n Something.\n"

    def test_property_mode(self, testing):
        assert testing.render_docstring("p", ["p(self) -> int"], [{}], True) == "p property\n\nReturns:\n    int:\n"
        assert testing.render_docstring("p", ["p(self) -> int"], [dict(summary="P.")], True) == (
            "P.\n\nReturns:\n    int:\n"
        )

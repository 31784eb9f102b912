"""PolyArray text forms: the listing, repr, LaTeX and the LaTeX rewrite."""

import random
import re

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableType


def named(testing, names, shape=None):
    a = PolyArray(testing.make_variables([(VariableType.Binary, n, None, None) for n in names]))
    if shape is not None:
        a.shape = shape
    return a


def constants(shape):
    n = int(np.prod(shape, dtype=np.int64))
    return PolyArray(np.arange(n, dtype=np.float64).reshape(shape))


TEXT_2x2 = "[[a, b],\n [c, d]]"
TEXT_2x2x2 = "[[[a, b],\n  [c, d]],\n [[e, f],\n  [g, h]]]"
LATEX_2x2 = r"\begin{aligned}&\left[\begin{matrix}a& b\\c& d\end{matrix}\right]\end{aligned}"
LATEX_2x2x2 = (
    r"\begin{aligned}&\left[\left[\begin{matrix}a& b\\c& d\end{matrix}\right]\right.\\"
    r"&\phantom{[}\left.\left[\begin{matrix}e& f\\g& h\end{matrix}\right]\right]\end{aligned}"
)


def test_worked_examples(testing):
    a = named(testing, "abcd", (2, 2))
    assert str(a) == TEXT_2x2
    assert repr(a) == "PolyArray([[a, b],\n           [c, d]])"
    assert a._repr_latex_() == f"$\\displaystyle {LATEX_2x2}$"
    b = named(testing, "abcdefgh", (2, 2, 2))
    assert str(b) == TEXT_2x2x2
    assert b._repr_latex_() == f"$\\displaystyle {LATEX_2x2x2}$"
    assert repr(b) == "PolyArray(" + TEXT_2x2x2.replace("\n", "\n" + " " * 10) + ")"


def test_zero_and_one_dimension(testing):
    (x,) = testing.make_variables([(VariableType.Binary, "x", None, None)])
    a = PolyArray(2 * x + 1)
    assert (str(a), repr(a), a._repr_latex_()) == ("2 x + 1", "PolyArray(2 x + 1)", "$\\displaystyle 2 x + 1$")
    assert str(PolyArray(Poly())) == "0"
    v = named(testing, ["a", "bb"])
    assert v._repr_latex_() == "$\\displaystyle [ a, bb]$"


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 3, 2)])
def test_empty(shape):
    a = PolyArray(np.zeros(shape))
    assert str(a) == "[]"
    assert repr(a) == "PolyArray([])"
    expected = "[]" if len(shape) == 1 else r"\begin{aligned}&\left[\begin{matrix}\end{matrix}\right]\end{aligned}"
    assert a._repr_latex_() == f"$\\displaystyle {expected}$"


def test_padding(testing):
    a = named(testing, ["abc", "abcde", "x"])
    assert str(a) == "[  abc, abcde,     x]"
    long = "v" * 21
    b = named(testing, [long, "x"])
    assert str(b) == f"[{long}, x]"


def test_line_limit(testing):
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("N") + 1)]
    a = named(testing, letters)
    first, second = str(a).split("\n")
    assert first == "[" + ", ".join(letters[:25]) + ", "
    assert second == " " + ", ".join(letters[25:]) + "]"
    # Texts longer than 20 bytes are not padded and 37 fit on a line.
    long = named(testing, [f"{'v' * 20}{k:02d}" for k in range(40)])
    lines = str(long).split("\n")
    assert len(lines) == 2 and lines[0].count(",") == 37


def test_rows_break_at_the_limit_in_each_row(testing):
    a = constants((2, 30))
    rows = str(a).split("\n")
    # Width 2: 75 // 4 = 18 per line; every row restarts its count.
    assert rows[0] == "[[" + ", ".join(f"{i:2d}" for i in range(18)) + ", "
    assert rows[1] == "  " + ", ".join(f"{i:2d}" for i in range(18, 30)) + "],"
    assert rows[2] == " [" + ", ".join(f"{i:2d}" for i in range(30, 48)) + ", "


def test_summarisation_threshold():
    assert "..." not in str(constants((1000,)))
    assert str(constants((1001,))) == "[   0,    1,    2, ...,  998,  999, 1000]"
    # An axis of exactly 6 is never elided.
    rows = str(constants((6, 167))).split("\n")
    assert len(rows) == 6 and all("..., " in r for r in rows)


def test_summarised_matrix():
    a = constants((7, 150))

    def row(r):
        cells = [r * 150 + c for c in (0, 1, 2)], [r * 150 + c for c in (147, 148, 149)]
        return "[" + ", ".join(f"{v:4d}" for v in cells[0]) + ", ..., " + ", ".join(f"{v:4d}" for v in cells[1]) + "]"

    expected = "[" + ",\n ".join(row(r) for r in (0, 1, 2)) + ",\n ..., \n " + ",\n ".join(row(r) for r in (4, 5, 6)) + "]"
    assert str(a) == expected
    latex = a._repr_latex_()
    assert latex.count(r"\\...& \\") == 1
    assert latex.count("& ...& ") == 6
    assert latex.startswith(r"$\displaystyle \begin{aligned}&\left[\begin{matrix}")
    assert latex.endswith(r"\end{matrix}\right]\end{aligned}$")


def test_summarised_three_axes():
    a = constants((7, 2, 80))
    text = str(a)
    assert text.count("..., \n") == 1
    assert text.count("..., ") == 1 + 6 * 2
    latex = a._repr_latex_()
    assert r"\right.\\&\phantom{[}\phantom{[}...& \\&\phantom{[}\left.\left[\begin{matrix}" in latex


def test_format_specs(testing):
    a = named(testing, "abcd", (2, 2))
    assert testing.format_poly_array("{}", a) == TEXT_2x2
    assert testing.format_poly_array("<{:r}>", a) == "<" + repr(a) + ">"
    assert testing.format_poly_array("{:l}", a) == LATEX_2x2
    with pytest.raises(RuntimeError, match="^invalid format$"):
        testing.format_poly_array("{:x}", a)


# The rewrite as four regular-expression passes, as a reference for the hand-written scanner.
def latex_by_regex(text):
    if not text.startswith("["):
        return text
    depth = len(text) - len(text.lstrip("["))

    def opening(m):
        k = len(m.group(1))
        if depth == 1:
            return r"&\left[\begin{matrix}"
        if k == 1:
            return ""
        return "&" + r"\phantom{[}\left." * max(depth - k, 0) + r"\left[" * (k - 1) + r"\begin{matrix}"

    def closing(m):
        k = len(m.group(1))
        if depth == 1:
            return r"\end{matrix}\right]"
        if k == 1:
            return "\\\\"
        tail = "\\\\" if m.group(2) else ""
        return r"\end{matrix}" + r"\right]" * (k - 1) + r"\right." * max(depth - k, 0) + tail

    def elision(m):
        if len(m.group(1)) + 1 == depth:
            return "..., \\\\"
        return "&" + r"\phantom{[}" * (depth - 1) + "..., \\\\"

    text = re.sub(r" *(\[+)", opening, text)
    text = re.sub(r"(\]+)(,?\n?)", closing, text)
    text = re.sub(r"( *)(\.\.\., \n)", elision, text)
    return text.replace(", ", "& ")


@pytest.mark.parametrize(
    "shape",
    [(2, 2), (2, 2, 2), (3, 1, 2, 2), (7, 150), (7, 2, 80), (8, 8, 20), (2, 0), (1, 1, 1)],
)
def test_latex_rewrite_matches_the_regex_passes(testing, shape):
    text = str(constants(shape))
    assert testing.poly_array_text_to_latex(text) == latex_by_regex(text)


def test_latex_rewrite_on_arbitrary_texts(testing):
    rng = random.Random(7)
    alphabet = ["[", "]", ",", " ", ".", "\n", "a", "..., \n", ", ", "],\n"]
    for _ in range(3000):
        text = "[" * rng.randint(0, 4) + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
        assert testing.poly_array_text_to_latex(text) == latex_by_regex(text), repr(text)


def test_latex_rewrite_rewrites_element_texts(testing):
    (x,) = testing.make_variables([(VariableType.Binary, "u[1], v", None, None)])
    a = PolyArray([x, x, x, x])
    a.shape = (2, 2)
    text = str(a)
    assert testing.poly_array_text_to_latex(text) == latex_by_regex(text)
    assert a._repr_latex_() == f"$\\displaystyle \\begin{{aligned}}{latex_by_regex(text)}\\end{{aligned}}$"


@pytest.mark.parametrize("text", ["", "abc", " [a]", "]["])
def test_latex_rewrite_leaves_other_texts(testing, text):
    assert testing.poly_array_text_to_latex(text) == text

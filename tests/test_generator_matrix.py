"""VariableGenerator.matrix: the variables it declares and the Matrix over them."""
import warnings

import pytest

import zandrel
from zandrel import Matrix, VariableType

pytestmark = pytest.mark.skipif(
    not hasattr(getattr(zandrel, "VariableGenerator", None), "matrix"), reason="VariableGenerator is not built in"
)

B, I = VariableType.Binary, VariableType.Integer


@pytest.fixture
def gen():
    return zandrel.VariableGenerator()


def names(gen):
    return [v.name for v in gen.variables]


def test_shape_three(gen):
    m = gen.matrix("Binary", 3)
    assert isinstance(m, Matrix)
    assert names(gen) == ["q_0", "q_1", "q_2"] and [v.id for v in gen.variables] == [0, 1, 2]
    assert m.quadratic.shape == (3, 3) and m.linear.shape == (3,) and m.constant == 0.0
    assert not m.quadratic.any() and not m.linear.any()
    gen.array(B, 2)
    assert names(gen)[3:] == ["q'_0", "q'_1"]


def test_two_dimensions(gen):
    m = gen.matrix(B, (2, 3))
    assert names(gen) == ["q_{0,0}", "q_{0,1}", "q_{0,2}", "q_{1,0}", "q_{1,1}", "q_{1,2}"]
    assert m.quadratic.shape == (2, 3, 2, 3)


def test_first_id_follows_existing_variables(gen):
    first = gen.scalar(B)
    m = gen.matrix(B, 2)
    m.linear[:] = 1.0
    a, b = m.variable_array
    assert m.to_poly() == a + b and a.id == 1 and b.id == 2 and first.id == 0


@pytest.mark.parametrize("name,expected", [("", "q"), ("w", "w")])
def test_empty_shape(gen, name, expected):
    m = gen.matrix(B, (), name=name)
    assert names(gen) == [expected] and m.quadratic.shape == () and m.linear.shape == ()


def test_zero_extent(gen):
    gen.scalar(B)
    m = gen.matrix(B, 0)
    assert len(gen.variables) == 1 and m.linear.shape == (0,)


def test_bounds(gen):
    gen.matrix(I, 2, (0, 3))
    assert [(v.lower_bound, v.upper_bound) for v in gen.variables] == [(0, 3), (0, 3)]
    with pytest.warns(Warning, match="^setting `bounds` will be ignored when Binary or Ising is specified.$") as record:
        gen.matrix(B, 2, (0, 1))
    assert len(record) == 1


def test_shape_arguments_form(gen):
    m = gen.matrix(B, 2, 3)
    assert m.linear.shape == (2, 3) and names(gen)[0] == "q_{0,0}"


@pytest.mark.parametrize(
    "args,message",
    [
        ((B, -1), "negative dimensions are not allowed"),
        ((B, (2, "x")), "invalid 'shape': (2, 'x')"),
        ((B, 2, (1,)), "invalid 'bounds': (1,)"),
        (("Spin", 2), "conversion from string Spin to enum type VariableType failed"),
    ],
)
def test_argument_errors(gen, args, message):
    with pytest.raises(ValueError) as info:
        gen.matrix(*args)
    assert str(info.value) == message
    assert gen.variables == []

"""QPLIB request bodies of ToshibaSQBM2Client, byte for byte."""
import logging

import numpy as np
import pytest

import zandrel as z

MAX = "1.797693134862316e+308"


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "zandrel"]


def body_of(client, *args):
    client.solve(*args, dry_run=True)
    return client.write_request_data.read_text()


@pytest.fixture
def pubo(tmp_path):
    c = z.ToshibaSQBM2Client()
    c.solver = "pubo"
    c.write_request_data = tmp_path / "request.qplib"
    return c


@pytest.fixture
def qplib(tmp_path, toshiba_service):
    c = z.ToshibaSQBM2Client(url=toshiba_service.url)
    c.solver = "qplib"
    c.write_request_data = tmp_path / "request.qplib"
    return c


def lines(*items):
    return "".join(f"{item}\n" for item in items)


def test_mixed_model_with_a_constraint(qplib, warnings_log):
    g = z.VariableGenerator()
    x0 = g.scalar("Binary")
    y1 = g.scalar("Real", bounds=(0, 10))
    assert body_of(qplib, 1.5 * x0 * y1 + 2 * y1 + 4, z.less_equal(x0 + y1, 5)) == lines(
        "QPLIB_", "QGL", "minimize", "2 # number of variables", "1 # number of constraints",
        f"-{MAX} # default left-hand-side value", f"{MAX} # default right-hand-side value",
        "0 # default value for linear coefficients in objective", "0 # default variable type",
        f"{MAX} # default variable upper bound value", f"-{MAX} # default variable lower bound value",
        "1 # number of quadratic terms in objective", "2 1 3",
        "1 # number of non-default linear coefficients in objective", "2 2",
        "2 # number of linear terms in all constraints", "1 1 1", "1 2 1",
        "1 # number of non-default left-hand-sides", f"1 -{MAX}",
        "1 # number of non-default right-hand-sides", "1 5",
        "2 # number of non-default variable upper bounds", "1 1", "2 10",
        "2 # number of non-default variable lower bounds", "1 0", "2 0",
        "1 # number of non-default variable types", "1 1")
    assert warnings_log() == []


def test_offset_is_the_constant(testing, qplib):
    g = z.VariableGenerator()
    x0 = g.scalar("Binary")
    y1 = g.scalar("Real", bounds=(0, 10))
    path, body, offset = testing.toshiba_request(qplib, 1.5 * x0 * y1 + 2 * y1 + 4, [z.less_equal(x0 + y1, 5)])
    assert path == "/solver/qplib" and offset == 4.0 and body.startswith(b"QPLIB_\nQGL\n")


def test_cubic_pubo(pubo, warnings_log):
    q = z.VariableGenerator().array("Binary", 3)
    assert body_of(pubo, 2 * q[0] * q[1] * q[2]) == lines(
        "QPLIB_", "QBB", "minimize", "3 # number of variables",
        "0 # default value for linear coefficients in objective",
        "1 # number of quadratic terms in objective", "1 1 0",
        "1 # number of pubo terms in objective", "3 2 1 12",
        "0 # number of non-default linear coefficients in objective")
    assert warnings_log() == [
        "Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary zero-coefficient quadratic "
        "term added"]


def test_quartic_pubo_and_no_pubo_term(pubo, warnings_log):
    q = z.VariableGenerator().array("Binary", 4)
    text = body_of(pubo, 0.5 * q[0] * q[1] * q[2] * q[3] + q[0] * q[3] - 0.1 * q[2])
    assert "1 # number of pubo terms in objective\n4 3 2 1 12\n" in text
    assert "1 # number of quadratic terms in objective\n4 1 2\n" in text
    assert text.endswith("1 # number of non-default linear coefficients in objective\n3 -0.1\n")
    text = body_of(pubo, q[0] * q[1])
    assert "1 # number of pubo terms in objective\n1 1 1 1 0\n" in text
    assert warnings_log()[-1] == (
        "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient quartic term added")


def test_pubo_turns_every_constraint_into_a_penalty(pubo):
    q = z.VariableGenerator().array("Binary", 3)
    text = body_of(pubo, q[0] * q[1] * q[2], z.equal_to(q[0] + q[1], 1))
    assert "constraints" not in text and text.splitlines()[1] == "QBB"


@pytest.mark.parametrize("used, error", [(0, True), (1, False)])
def test_variable_count(pubo, used, error):
    q = z.VariableGenerator().array("Binary", 2)
    poly = 2 * q[used]
    if error:
        with pytest.raises(ValueError, match=r"^The number of variables must be in \[2, 10,000,000\]$"):
            body_of(pubo, poly)
    else:
        assert body_of(pubo, poly).splitlines()[3] == "2 # number of variables"


def test_constraint_rows(qplib):
    g = z.VariableGenerator()
    x0 = g.scalar("Binary")
    y1 = g.scalar("Real", bounds=(-1, 4))
    text = body_of(qplib, x0 * y1,
                   z.ConstraintList([z.equal_to(x0 + y1 + 1, 3), z.less_equal(x0, 5), z.greater_equal(y1 - x0, -1)]))
    # The second constraint always holds: left out, but its variable still counts.
    assert "2 # number of constraints\n" in text
    assert lines("4 # number of linear terms in all constraints", "1 1 1", "1 2 1", "2 2 1", "2 1 -1") in text
    assert lines("2 # number of non-default left-hand-sides", "1 2", "2 -1") in text
    assert lines("2 # number of non-default right-hand-sides", "1 2", f"2 {MAX}") in text


def test_strict_bounds_are_shifted(testing, qplib):
    g = z.VariableGenerator()
    x0 = g.scalar("Binary")
    y1 = g.scalar("Real", bounds=(0, 1))
    greater = testing.make_constraint(x0 - y1, 4, 0, 0, 0)
    text = body_of(qplib, x0 * y1, greater)
    assert lines("1 # number of non-default left-hand-sides", "1 1e-10") in text


@pytest.mark.parametrize("constant, expected_offset", [(7.0, 7.0)])
def test_matrix(qplib, testing, constant, expected_offset):
    g = z.VariableGenerator()
    m = g.matrix("Binary", 2)
    y = g.scalar("Real", bounds=(0, 2))
    m.quadratic = np.array([[1.0, 2], [3, 4]])
    m.linear = np.array([5.0, 6])
    m.constant = constant
    path, body, offset = testing.toshiba_request(qplib, m, [z.less_equal(m.variable_array[0] + y, 1)], False)
    text = body.decode()
    assert lines("1 # number of quadratic terms in objective", "2 1 10",
                 "2 # number of non-default linear coefficients in objective", "1 6", "2 10") in text
    assert offset == expected_offset


def test_matrix_of_a_real_variable_keeps_its_square(qplib, testing):
    g = z.VariableGenerator()
    m = g.matrix("Real", 2, bounds=(0, 1))
    m.quadratic = np.array([[1.5, 0], [0, 0]])
    x = g.scalar("Binary")
    _, body, _ = testing.toshiba_request(qplib, m, [z.less_equal(x + m.variable_array[1], 1)], False)
    assert lines("1 # number of quadratic terms in objective", "1 1 3") in body.decode()


def test_large_ids_need_no_dense_table(testing, tmp_path):
    g = z.VariableGenerator()
    g.array("Binary", 200000)
    m = g.matrix("Binary", 2)
    m.quadratic = np.array([[0.0, 1], [0, 0]])
    c = z.ToshibaSQBM2Client()
    c.solver = "pubo"
    _, body, offset = testing.toshiba_request(c, m)
    assert body.decode().splitlines()[3] == "200002 # number of variables"
    assert lines("1 # number of quadratic terms in objective", "200002 200001 2") in body.decode()


def test_ising_or_integer_variables_are_refused(pubo, tmp_path):
    g = z.VariableGenerator()
    q = g.array("Binary", 2)
    n = g.scalar("Integer", bounds=(0, 3))
    with pytest.raises(ValueError, match=r"^Toshiba SQBM\+ Qplib format can handle binary and continuous"):
        body_of(pubo, q[0] * q[1], z.less_equal(q[0] + n, 5))


@pytest.mark.parametrize("solver, make, message", [
    ("pubo", lambda q: q[0] * q[1] * q[2] * q[3] * q[4],
     "the degree of the penalty polynomial is too high to solve; A quartic polynomial is required in pubo solver API"),
    ("pubo", lambda q: z.Poly(2.0), "ToshibaSQBM2Client cannot treat models with no variables"),
])
def test_refusals(tmp_path, solver, make, message):
    c = z.ToshibaSQBM2Client()
    c.solver = solver
    q = z.VariableGenerator().array("Binary", 5)
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        c.solve(make(q), dry_run=True)


def test_formatting_of_reals(testing):
    c = z.ToshibaSQBM2Client()
    c.solver = "pubo"
    q = z.VariableGenerator().array("Binary", 5)
    values = [0.1, 2.5, 1e-5, -1 / 3, 1e16]
    poly = sum((v * q[k] for k, v in enumerate(values)), z.Poly())
    _, body, _ = testing.toshiba_request(c, poly)
    tail = body.decode().split("# number of non-default linear coefficients in objective\n")[1]
    assert tail == lines(*(f"{k + 1} {'%.16g' % v}" for k, v in enumerate(values)))
    assert tail == lines("1 0.1", "2 2.5", "3 1e-05", "4 -0.3333333333333333", "5 1e+16")

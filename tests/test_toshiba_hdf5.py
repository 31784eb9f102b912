"""HDF5 request bodies of ToshibaSQBM2Client, checked for structure with h5py."""
import io
import math
import warnings

import numpy as np
import pytest

import zandrel as z

h5py = pytest.importorskip("h5py")


def read(body):
    return h5py.File(io.BytesIO(body), "r")


LT, GT = 3, 4


def csr(f, group):
    g = f[group]
    assert g["data"].attrs["format"] == "csr"
    return g["data"][:].tolist(), g["indices"][:].tolist(), g["indptr"][:].tolist()


def dense(f, group):
    assert f[group]["data"].attrs["format"] == "dense"
    assert f[group]["data"].dtype == np.float32
    return f[group]["data"][:].tolist()


@pytest.fixture
def q():
    return z.VariableGenerator().array("Binary", 4)


@pytest.fixture
def client(tmp_path):
    c = z.ToshibaSQBM2Client()
    c.write_request_data = tmp_path / "request.h5"
    return c


def dry_run(client, *args):
    client.solve(*args, dry_run=True)
    return h5py.File(client.write_request_data, "r")


def test_polynomial(testing, q):
    body, offset = testing.toshiba_hdf5_body(3 + 2 * q[0] * q[1] - q[1], converted=False)
    f = read(body)
    assert list(f) == ["qubo"]
    assert csr(f, "/qubo") == ([2.0, -1.0], [0, 1], [0, 0, 2])
    assert f["qubo/data"].dtype == np.float32 and f["qubo/indices"].dtype == np.uint32
    assert offset == 3.0


def test_polynomial_with_a_constraint_doubles_values(testing, q):
    c = z.equal_to(q[0] + q[2], 1)
    body, offset = testing.toshiba_hdf5_body(3 + 2 * q[0] * q[1] - q[1], [c], converted=False, with_constraints=True)
    f = read(body)
    assert list(f) == ["constraints", "linear", "qubo"]
    assert csr(f, "/qubo") == ([4.0, -2.0], [0, 1], [0, 0, 2, 2])
    assert dense(f, "/linear") == [0.0, 0.0, 0.0]
    assert csr(f, "/constraints/coeff") == ([1.0, 1.0], [0, 2], [0, 2])
    assert dense(f, "/constraints/lower") == [1.0] and dense(f, "/constraints/upper") == [1.0]
    assert offset == 3.0


def test_empty_objective_gets_an_auxiliary_entry(testing, q):
    body, offset = testing.toshiba_hdf5_body(z.Poly(), [z.equal_to(q[0] + q[1], 1)], converted=False,
                                             with_constraints=True)
    f = read(body)
    assert csr(f, "/qubo") == ([1.0], [2], [0, 0, 0, 1])
    assert dense(f, "/linear") == [0.0, 0.0, 0.0]
    assert csr(f, "/constraints/coeff") == ([1.0, 1.0], [0, 1], [0, 2])
    assert offset == 0.0


@pytest.mark.parametrize("make, lower, upper", [
    (lambda t, q: z.equal_to(2 * q[0] + 3, 5), 2.0, 2.0),
    (lambda t, q: z.less_equal(q[0], 4), -math.inf, 4.0),
    (lambda t, q: z.greater_equal(q[0], 4), 4.0, math.inf),
    (lambda t, q: t.make_constraint(q[0] + q[1], LT, 0, 1, 0), -math.inf, 1.0),
    (lambda t, q: t.make_constraint(q[0] - q[1], GT, 0, 0, 0), float(np.float32(1e-10)), math.inf),
    (lambda t, q: t.make_constraint(q[0] + q[1], GT, 0, 2**-10, 0), float(np.float32(2**-10) + np.float32(1e-10)),
     math.inf),
    (lambda t, q: z.clamp(q[0] + q[1] + 1, (1, 2)), 0.0, 1.0),
])
def test_constraint_bounds(testing, q, make, lower, upper):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        constraint = make(testing, q)
    body, _ = testing.toshiba_hdf5_body(q[2] * q[3], [constraint], converted=False, with_constraints=True)
    f = read(body)
    assert dense(f, "/constraints/lower") == [lower]
    assert dense(f, "/constraints/upper") == [upper]


def test_nonlinear_constraint_becomes_a_penalty(testing, q):
    c = z.equal_to(q[0] * q[1], 0)
    body, offset = testing.toshiba_hdf5_body(q[2], [c], converted=False, with_constraints=True)
    f = read(body)
    data, indices, indptr = csr(f, "/qubo")
    assert csr(f, "/constraints/coeff") == ([], [], [0])
    assert dense(f, "/constraints/lower") == []
    # Objective x2 then the penalty x0 x1, both doubled.
    assert sorted(zip(indices, data)) == [(0, 2.0), (2, 2.0)] and len(indptr) == 3 + 1


@pytest.mark.parametrize("converted, expected", [(False, [[6, 0], [5, 10]]), (True, [[6, 0], [2, 10]])])
def test_matrix(testing, converted, expected):
    m = z.VariableGenerator().matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2], [3, 4]])
    m.linear = np.array([5.0, 6])
    m.constant = 7
    body, offset = testing.toshiba_hdf5_body(m, converted=converted)
    f = read(body)
    assert dense(f, "/qubo") == expected and offset == 7.0
    assert f["qubo/data"].chunks == (2, 2) and f["qubo/data"].compression is None
    body, _ = testing.toshiba_hdf5_body(m, [z.equal_to(m.variable_array[0], 1)], converted=converted,
                                        with_constraints=True)
    f = read(body)
    assert dense(f, "/qubo") == [[2 * v for v in row] for row in expected]
    assert dense(f, "/linear") == [0.0, 0.0]


def test_matrix_with_a_later_first_id(client, q):
    gen = z.VariableGenerator()
    gen.array("Binary", 3)
    m = gen.matrix("Binary", 2)
    m.linear = np.array([1.0, 2])
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0, which may cause an inefficiency"):
        f = dry_run(client, m)
    assert np.array(dense(f, "/qubo")).shape == (5, 5)
    assert dense(f, "/qubo")[3][3] == 1.0 and dense(f, "/qubo")[4][4] == 2.0


def test_compression(testing, client, q):
    poly = 3 + 2 * q[0] * q[1] - q[1]
    client.compression = False
    f = dry_run(client, poly)
    assert f["qubo/data"].chunks is None and f["qubo/indptr"].compression is None
    client.compression = True
    f = dry_run(client, poly)
    for name in ("data", "indptr", "indices"):
        d = f["qubo"][name]
        assert d.chunks == d.shape and d.compression == "gzip" and d.compression_opts == 1 and d.shuffle
    body, _ = testing.toshiba_hdf5_body(z.Poly(3.0), converted=True, compress=True)
    f = read(body)
    assert csr(f, "/qubo") == ([], [], [0]) and f["qubo/data"].chunks is None


def test_constant_only_objective(testing, client):
    with pytest.raises(ValueError, match="^ToshibaSQBM2Client cannot treat models with no variables$"):
        testing.toshiba_hdf5_body(z.Poly(3.0), converted=False)
    body, offset = testing.toshiba_hdf5_body(z.Poly(3.0), converted=True)
    assert csr(read(body), "/qubo") == ([], [], [0]) and offset == 3.0


@pytest.mark.parametrize("make, with_constraints, message", [
    (lambda g, q: q[0] * q[1] * q[2], False, "the degree of the objective polynomial is too high to solve. A binary "
     "quadratic polynomial or binary matrix is required."),
    (lambda g, q: g.scalar("Integer", bounds=(0, 3)) + q[0], False, "the degree of the objective polynomial"),
    (lambda g, q: (q[0], [z.equal_to(q[0] * q[1] * q[2], 1)]), True, "the degree of the penalty polynomial is too "
     "high to solve"),
])
def test_refusals(testing, make, with_constraints, message):
    g = z.VariableGenerator()
    q = g.array("Binary", 3)
    made = make(g, q)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if with_constraints:
            objective, constraints = made
            with pytest.raises(ValueError, match=message.replace(".", r"\.")):
                testing.toshiba_hdf5_body(objective, constraints, converted=False, with_constraints=True)
        else:
            with pytest.raises(ValueError, match=message.replace(".", r"\.")):
                testing.toshiba_hdf5_body(made, converted=False)


def test_always_satisfied_constraints_alone_are_trivial(client, q):
    with pytest.raises(ValueError, match="^ToshibaSQBM2Client cannot treat models with no variables$"):
        client.solve(z.less_equal(q[0], 3), dry_run=True)


def test_mixed_allocators(testing):
    a = z.VariableGenerator().array("Binary", 2)
    b = z.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable"):
        testing.toshiba_hdf5_body(a[0] * a[1], [z.equal_to(b[0] + b[1], 1)], converted=False, with_constraints=True)


def test_csr_resize(testing, q):
    assert testing.toshiba_csr_resize(q[1], 4) == ([1.0], [1], [0, 0, 1, 1, 1])
    with pytest.raises(ValueError, match="^new matrix size is smaller than current one$"):
        testing.toshiba_csr_resize(q[1], 1)


def test_in_memory_bodies_leave_no_files(testing, q, tmp_path, monkeypatch):
    import os
    import tempfile

    before = set(os.listdir(tempfile.gettempdir()))
    testing.toshiba_hdf5_body(q[0] * q[1], converted=False)
    assert set(os.listdir(tempfile.gettempdir())) - before == set()
    assert not list(tmp_path.iterdir())

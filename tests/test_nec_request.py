"""NECVA2Client requests: the native constraint kinds, what falls back to penalties, the QUBO with its
offset, "solve_param", the input checks and the dry run's request file."""
import datetime
import json

import numpy as np
import pytest

import zandrel as z


class Variables(list):
    """Binary q_0, q_1, q_2 (ids 0 to 2), then integers in 0..3 and a spin of the same generator."""


@pytest.fixture
def x():
    gen = z.VariableGenerator()
    v = Variables(gen.array("Binary", 3))
    v.integers = gen.array("Integer", 2, bounds=(0, 3))
    v.spins = gen.array("Ising", 1)
    return v


def dry_request(client, path, *args):
    client.write_request_data = path
    assert client.solve(*args, dry_run=True) is None
    return path.read_text()


def is_binary_quadratic(poly):
    return all(len(ids) <= 2 and all(v.type == z.VariableType.Binary for v in ids) for ids, _ in poly)


def qubo(poly):
    """The reference "offset" and "qubo" of a polynomial, terms in its own order."""
    offset, entries = 0.0, []
    for ids, coefficient in poly:
        if ids:
            entries.append([str(ids[0].id), str(ids[-1].id), coefficient])
        else:
            offset += coefficient
    return offset, entries


def sent_polynomial(objective, constraints, carried):
    """Weighted penalties (`penalty`) of the constraints that the QUBO carries, in order, then the objective."""
    total = None
    for c, keep in zip(constraints, carried):
        if keep:
            total = c.penalty if total is None else total + c.penalty
    return objective if total is None else total + objective


def test_objective_without_constraints_byte_for_byte(x, tmp_path):
    text = dry_request(z.NECVA2Client(), tmp_path / "r.json", x[0] * x[1] + 2 * x[0] - 3)
    assert text == '{"solve_param":{},"offset":-3.0,"qubo":[["0","1",1.0],["0","0",2.0]]}'


def test_offset_zero_without_constant_and_solve_param_fields(x, tmp_path):
    client = z.NECVA2Client()
    p = client.parameters
    p.vector_mode = "Speed"
    p.timeout = 90
    text = dry_request(client, tmp_path / "r.json", x[1] - x[2])
    assert text == ('{"solve_param":{"vector_mode":"speed","timeout":90},"offset":0.0,'
                    '"qubo":[["1","1",1.0],["2","2",-1.0]]}')
    p.vector_mode = None
    p.timeout = None
    p.num_reads, p.num_results, p.num_sweeps = 5, 2, 100
    p.beta_range = (0.5, 10, 100)
    p.beta_list = [0.25, 1]
    p.dense = False
    p.ve_num = 1
    p.vector_mode = z.NECVA2Client.VectorMode.Accuracy
    p.timeout = datetime.timedelta(minutes=2)
    text = dry_request(client, tmp_path / "r.json", x[1])
    assert text.startswith(
        '{"solve_param":{"num_reads":5,"num_results":2,"num_sweeps":100,"beta_range":[0.5,10.0,100],'
        '"beta_list":[0.25,1.0],"dense":false,"vector_mode":"accuracy","timeout":120,"ve_num":1},')


def c_sum(x):
    return x[0] + x[1] + x[2]


# (name, constraint maker, switches turned off, expected native members)
CASES = [
    ("onehot", lambda x: z.equal_to(c_sum(x), 1), (), {"onehot": [["0", "1", "2"]]}),
    ("fixed one", lambda x: z.equal_to(x[0], 1), (), {"fixed": {"0": 1}}),
    ("fixed as difference", lambda x: z.equal_to(x[0] - 1, 0), (), {"fixed": {"0": 1}}),
    ("fixed zero", lambda x: z.equal_to(x[0], 0), (), {"fixed": {"0": 0}}),
    ("fixed off: onehot", lambda x: z.equal_to(x[0], 1), ("set_fixed",), {"onehot": [["0"]]}),
    ("fixed off: penalty only", lambda x: z.equal_to(x[0], 0), ("set_fixed",), {}),
    ("orone sum", lambda x: z.greater_equal(x[0] + x[1], 1), (), {"orone": [["0", "1"]]}),
    ("orone pair", lambda x: z.equal_to(x[0] * x[1] - x[0] - x[1] + 1, 0), (), {"orone": [["0", "1"]]}),
    ("orone pair scaled", lambda x: z.equal_to(3 * x[1] * x[2] - 3 * x[2] - 3 * x[1], -3), (), {"orone": [["1", "2"]]}),
    ("andzero sum", lambda x: z.less_equal(c_sum(x), 2), (), {"andzero": [["0", "1", "2"]]}),
    ("andzero pair", lambda x: z.equal_to(x[0] * x[1], 0), (), {"andzero": [["0", "1"]]}),
    ("maxone", lambda x: z.less_equal(c_sum(x), 1), (), {"maxone": [[1, ["0", "1", "2"]]]}),
    ("maxone when andzero is off", lambda x: z.less_equal(c_sum(x), 2), ("set_andzero",), {"maxone": [[2, ["0", "1", "2"]]]}),
    ("minmaxone", lambda x: z.clamp(c_sum(x), (1, 2)), (), {"minmaxone": [[1, 2, ["0", "1", "2"]]]}),
    ("minmaxone with a constant", lambda x: z.clamp(c_sum(x) + 1, (1, 3)), (), {"minmaxone": [[0, 2, ["0", "1", "2"]]]}),
    ("supplement", lambda x: z.equal_to(x[0] * x[1] - x[2], 0), (), {"supplement": [["2", "0", "1"]]}),
    ("not a unit sum", lambda x: z.equal_to(2 * x[0] + x[1], 1), (), {}),
    ("own penalty", lambda x: z.Constraint(c_sum(x), le=1, penalty=x[0] * x[1]), (), {"maxone": [[1, ["0", "1", "2"]]]}),
    ("all switches off", lambda x: z.equal_to(c_sum(x), 1),
     ("set_fixed", "set_onehot", "set_orone", "set_andzero", "set_maxone", "set_minmaxone", "set_supplement"), {}),
]


@pytest.mark.parametrize("name,make,off,members", CASES, ids=[c[0] for c in CASES])
def test_native_kinds_and_penalties(x, tmp_path, name, make, off, members):
    constraint = make(x)
    client = z.NECVA2Client()
    for switch in off:
        setattr(client, switch, False)
    objective = x[0] + 2 * x[1] * x[2]
    request = json.loads(dry_request(client, tmp_path / "r.json", objective, constraint))
    assert list(request) == ["solve_param", *members, "offset", "qubo"]
    assert {k: request[k] for k in members} == members
    # A fixed constraint is its member alone; every other one sends its penalty too, unless the QUBO
    # cannot hold it (a cubic term, a slack variable) and a native member carries it.
    carried = "fixed" not in members and (not members or is_binary_quadratic(constraint.penalty))
    offset, entries = qubo(sent_polynomial(objective, [constraint], [carried]))
    assert (request["offset"], request["qubo"]) == (pytest.approx(offset), entries)


def test_kinds_stand_in_order_of_first_use(x, tmp_path):
    constraints = z.equal_to(c_sum(x), 1) + z.equal_to(x[0], 0) + z.equal_to(x[1] + x[2], 1) + z.equal_to(x[2], 1)
    request = json.loads(dry_request(z.NECVA2Client(), tmp_path / "r.json", x[0], constraints))
    assert list(request) == ["solve_param", "onehot", "fixed", "offset", "qubo"]
    assert request["onehot"] == [["0", "1", "2"], ["1", "2"]]
    assert request["fixed"] == {"0": 0, "2": 1}


def test_repeated_fix_written_once_and_conflicting_fix_kept_as_penalty(x, tmp_path):
    same = z.equal_to(x[0], 1) + z.equal_to(x[0] - 1, 0)
    text = dry_request(z.NECVA2Client(), tmp_path / "r.json", x[1], same)
    assert text.count('"0":') == 1
    assert json.loads(text)["fixed"] == {"0": 1}
    assert json.loads(text)["qubo"] == [["1", "1", 1.0]]

    conflict = z.equal_to(x[0], 1) + z.equal_to(x[0], 0)
    request = json.loads(dry_request(z.NECVA2Client(), tmp_path / "r.json", x[1], conflict))
    assert request["fixed"] == {"0": 1}
    offset, entries = qubo(sent_polynomial(x[1], list(conflict), [False, True]))
    assert (request["offset"], request["qubo"]) == (offset, entries)


def test_weights_scale_the_penalties(x, tmp_path):
    constraint = z.equal_to(c_sum(x), 1) * 3.0
    request = json.loads(dry_request(z.NECVA2Client(), tmp_path / "r.json", x[0], constraint))
    assert constraint.weight == 3.0
    offset, entries = qubo(constraint.penalty + x[0])
    assert offset == 3.0
    assert request["offset"] == offset and request["qubo"] == entries


def test_penalty_cancelling_an_objective_term(x, tmp_path):
    constraint = z.equal_to(x[0] + x[1], 1)  # penalty 2 x0 x1 - x0 - x1 + 1
    request = json.loads(dry_request(z.NECVA2Client(), tmp_path / "r.json", x[0] + x[2], constraint))
    assert ["0", "0", 0.0] not in request["qubo"]
    assert all(entry[:2] != ["0", "0"] for entry in request["qubo"])


@pytest.mark.parametrize("make,error,text", [
    (lambda x, y: (z.Poly(5.0),), ValueError,
     "NECVA2Client cannot treat models with no variables"),
    (lambda x, y: (x[0] * x[1] * x[2],), ValueError,
     "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
     "matrix is required."),
    (lambda x, y: (x.spins[0] + x[0],), ValueError, "the degree of the objective polynomial is too high"),
    (lambda x, y: (x[0], z.equal_to(y[0] + y[1], 1)), ValueError,
     "arithmetic operation between polynomials with different variable allocator is invalid"),
    (lambda x, y: (x[0], z.equal_to(x[0] * x[1] * x[2], 0)), ValueError,
     "the degree of the penalty polynomial in constraints is too high to solve"),
])
def test_input_checks(x, tmp_path, make, error, text):
    gen = z.VariableGenerator()
    y = gen.array("Binary", 2)
    path = tmp_path / "r.json"
    client = z.NECVA2Client()
    client.write_request_data = path
    args = make(x, y)
    with pytest.raises(error, match="^" + text.replace(".", r"\.")):
        client.solve(*args, dry_run=True)
    assert not path.exists()


def test_constant_objective_with_an_open_constraint_is_not_trivial(x, tmp_path):
    text = dry_request(z.NECVA2Client(), tmp_path / "r.json", z.equal_to(x[0] + x[1], 1))
    request = json.loads(text)
    assert request["onehot"] == [["0", "1"]]
    assert request["qubo"]


def test_integer_variables_pass_no_test(testing, x):
    y = x.integers
    constraints = [z.equal_to(y[0] + y[1], 1), z.equal_to(y[0], 1), z.less_equal(y[0] + y[1], 1)]
    request = json.loads(testing.nec_request(z.NECVA2Client(), x[0], constraints))
    assert list(request) == ["solve_param", "offset", "qubo"]
    offset, entries = qubo(sent_polynomial(x[0], constraints, [True] * 3))
    assert (request["offset"], request["qubo"]) == (offset, entries)


def test_converted_model_skips_checks(testing, x):
    client = z.NECVA2Client()
    cubic = x[0] * x[1] * x[2]
    with pytest.raises(ValueError, match="^the degree of a polynomial is too high to solve$"):
        testing.nec_request(client, cubic)
    constant = x[0] - x[0] + 5
    assert testing.nec_request(client, constant) == '{"solve_param":{},"offset":5.0,"qubo":[]}'
    with pytest.raises(ValueError, match="cannot treat models with no variables"):
        testing.nec_request(client, constant, skip_check=False)


def test_matrix_objective(tmp_path):
    m = z.VariableGenerator().matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]])
    m.linear = np.array([1.0, 0.0])
    m.constant = 2.0
    text = dry_request(z.NECVA2Client(), tmp_path / "r.json", m)
    offset, entries = qubo(m.to_poly())
    assert json.loads(text) == {"solve_param": {}, "offset": offset, "qubo": entries}
    constraint = z.equal_to(m.variable_array[0] + m.variable_array[1], 1)
    request = json.loads(dry_request(z.NECVA2Client(), tmp_path / "r.json", m, constraint))
    offset, entries = qubo(constraint.penalty + m.to_poly())
    assert request == {"solve_param": {}, "onehot": [["0", "1"]], "offset": offset, "qubo": entries}


def test_dry_run_without_file_writes_nothing(x, tmp_path):
    client = z.NECVA2Client()
    assert client.solve(x[0], dry_run=True) is None
    client.write_request_data = ""
    assert client.solve(x[0], dry_run=True) is None
    assert list(tmp_path.iterdir()) == []


def test_nan_is_refused_when_written(x, tmp_path):
    client = z.NECVA2Client()
    client.write_request_data = tmp_path / "r.json"
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        client.solve(x[0] * float("nan") + x[1], dry_run=True)
    assert not (tmp_path / "r.json").exists()

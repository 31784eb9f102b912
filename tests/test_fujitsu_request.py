"""The Digital Annealer request body, written by dry runs of FujitsuDA4Client.solve: the binary and
penalty polynomials, inequalities, one-hot groups and the parameter object, byte for byte."""
import json
import math

import numpy as np
import pytest

import zandrel
from zandrel import ConstraintList, FujitsuDA3cClient, FujitsuDA4Client, equal_to, less_equal, greater_equal, clamp

EQ, LE, GE, LT, GT, BW = range(6)


@pytest.fixture
def x():
    return zandrel.VariableGenerator().array("Binary", 6)


@pytest.fixture(params=[FujitsuDA4Client, FujitsuDA3cClient])
def client(request, tmp_path):
    c = request.param()
    c.write_request_data = tmp_path / "request.json"
    return c


def body(client, *args, **flags):
    for name, value in flags.items():
        setattr(client, name, value)
    assert client.solve(*args, dry_run=True) is None
    return client.write_request_data.read_text()


def terms(poly):
    return [{"c": c, "p": list(k)} for k, c in poly.as_dict().items()]


def test_example_body(client, x):
    client.parameters.time_limit_sec = 10
    text = body(client, 2 * x[0] * x[1] - x[0] + 3, less_equal(x[0] + x[1], 1))
    assert text == ('{"fujitsuDA3":{"time_limit_sec":10},"binary_polynomial":{"terms":[{"c":2.0,"p":[0,1]},'
                    '{"c":-1.0,"p":[0]},{"c":3.0,"p":[]}]},"inequalities":[{"terms":[{"c":1.0,"p":[0]},'
                    '{"c":1.0,"p":[1]},{"c":-1.0,"p":[]}],"lambda":1}]}')


def test_empty_objective_and_no_inequalities(client, x):
    assert body(client, x[0] - x[0], set_inequalities=False) == '{"fujitsuDA3":{},"binary_polynomial":{"terms":[]}}'
    assert body(client, x[0] - x[0], set_inequalities=True).endswith(',"inequalities":[]}')


def test_matrix_objective_is_sent_as_its_polynomial(client):
    m = zandrel.VariableGenerator().matrix("Binary", 3)
    m.quadratic = np.array([[1.0, 2, 0], [0, 0, -1], [0, 0, 0]])
    m.linear = np.array([0, -3.0, 1])
    m.constant = 2
    assert json.loads(body(client, m))["binary_polynomial"]["terms"] == terms(m.to_poly())


def test_equality_goes_to_the_penalty_polynomial(client, x):
    c = equal_to(x[0] + x[1], 1)
    objective = x[2] - 3 * x[0]
    doc = json.loads(body(client, objective, c))
    assert list(doc) == ["fujitsuDA3", "binary_polynomial", "penalty_binary_polynomial", "inequalities"]
    assert doc["binary_polynomial"]["terms"] == terms(objective)
    assert doc["penalty_binary_polynomial"]["terms"] == terms(c.penalty)
    assert doc["inequalities"] == []
    # Without a penalty polynomial of its own the penalty comes first, then the objective's new terms.
    doc = json.loads(body(client, objective, c, set_penalty_binary_polynomial=False))
    assert doc["binary_polynomial"]["terms"] == terms(c.penalty + objective)
    assert [t["p"] for t in doc["binary_polynomial"]["terms"]] == [[0, 1], [0], [1], [], [2]]
    assert "penalty_binary_polynomial" not in doc


def test_constraint_only_forms(client, x):
    c1, c2 = equal_to(x[0] + x[1], 1), equal_to(x[1] + x[2], 1)
    doc = json.loads(body(client, ConstraintList([c1, c2])))
    assert doc["binary_polynomial"] == {"terms": []}
    assert doc["penalty_binary_polynomial"]["terms"] == terms(c1.penalty + c2.penalty)


def test_cancelling_penalties_leave_no_penalty_polynomial(client, x, testing):
    # Two penalties that sum to zero.
    a = testing.make_constraint(x[0], EQ, 0, 0, 0)
    b = zandrel.Constraint(x[0], eq=0, penalty=-a.penalty)
    assert "penalty_binary_polynomial" not in json.loads(body(client, x[1], ConstraintList([a, b])))


@pytest.mark.parametrize("op, lower, right, expected", [
    (LE, 0, 4, [[(2.0, [0]), (3.0, [1]), (-4.0, [])]]),
    (LT, 0, 4, [[(2.0, [0]), (3.0, [1]), (-4.0, [])]]),
    (GE, 0, 4, [[(-2.0, [0]), (-3.0, [1]), (4.0, [])]]),
    (GT, 0, 4, [[(-2.0, [0]), (-3.0, [1]), (4.0, [])]]),
    (BW, 1, 4, [[(2.0, [0]), (3.0, [1]), (-4.0, [])], [(-2.0, [0]), (-3.0, [1]), (1.0, [])]]),
    (LE, 0, 0, [[(2.0, [0]), (3.0, [1])]]),
])
def test_inequalities_by_operator(client, x, testing, op, lower, right, expected):
    c = testing.make_constraint(2 * x[0] + 3 * x[1], op, lower, right, 0)
    c.weight = 5.5
    doc = json.loads(body(client, x[2], c))
    assert doc["inequalities"] == [{"terms": [{"c": k, "p": p} for k, p in e], "lambda": 5} for e in expected]
    assert "penalty_binary_polynomial" not in doc


def test_two_sided_and_constant_left_sides(client, x):
    doc = json.loads(body(client, x[2], ConstraintList([clamp(x[0] + x[1], (1, 2)), less_equal(x[0] - x[0] + 3, 3)])))
    assert [[(t["c"], t["p"]) for t in i["terms"]] for i in doc["inequalities"]] == [
        [(1.0, [0]), (1.0, [1]), (-2.0, [])], [(-1.0, [0]), (-1.0, [1]), (1.0, [])], []]


@pytest.mark.parametrize("weight, lam", [(0.5, 1), (1.9, 1), (2.5, 2), (3e9, 1000000000), (2e9, 1000000000)])
def test_lambda_from_weight(client, x, weight, lam):
    c = less_equal(x[0] + x[1], 1)
    c.weight = weight
    assert json.loads(body(client, x[2], c))["inequalities"][0]["lambda"] == lam


def test_quadratic_inequalities_and_disabled_inequalities_take_the_penalty_route(client, x):
    quadratic = less_equal(x[0] * x[1], 0)
    doc = json.loads(body(client, x[2], quadratic))
    assert doc["inequalities"] == [] and doc["penalty_binary_polynomial"]["terms"] == terms(quadratic.penalty)
    linear = less_equal(x[0] + x[1], 1)
    doc = json.loads(body(client, x[2], linear, set_inequalities=False))
    assert "inequalities" not in doc and doc["penalty_binary_polynomial"]["terms"] == terms(linear.penalty)


# -- one-hot groups

def groups_of(client, x, constraints, **flags):
    doc = json.loads(body(client, x[5], ConstraintList(constraints), **flags))
    params = doc["fujitsuDA3"]
    found = {k: params[k]["numbers"] for k in ("one_way_one_hot_groups", "two_way_one_hot_groups") if k in params}
    penalty = doc.get("penalty_binary_polynomial", {"terms": []})["terms"]
    return found, doc["binary_polynomial"]["terms"], penalty


def test_one_way_groups_and_internal_penalty(client, x):
    rows = [equal_to(x[0] + x[1] + x[2], 1), equal_to(x[3] + x[4], 1)]
    found, binary, penalty = groups_of(client, x, rows, set_one_way_one_hot_groups=True)
    assert found == {"one_way_one_hot_groups": [3, 2]}
    # Group variables without a linear term follow as zero terms, in ascending order.
    assert binary == [{"c": 1.0, "p": [5]}] + [{"c": 0.0, "p": [i]} for i in range(5)]
    assert penalty == terms(rows[0].penalty + rows[1].penalty)
    client.parameters.internal_penalty = 1
    assert groups_of(client, x, rows)[2] == []
    client.parameters.internal_penalty = 0
    assert groups_of(client, x, rows)[2] != []


def test_groups_appear_in_the_parameter_object_at_their_place(client, x):
    client.parameters.max_penalty_coef = 9
    client.parameters.one_hot_level = 3
    text = body(client, x[5], equal_to(x[0] + x[1], 1), set_one_way_one_hot_groups=True)
    assert text.startswith('{"fujitsuDA3":{"max_penalty_coef":9,"one_way_one_hot_groups":{"numbers":[2]},'
                           '"one_hot_level":3},')


@pytest.mark.parametrize("lefts, one_way, two_way, expected", [
    ([(1, 2)], True, False, {}),                      # no run starts at variable 0
    ([(0,)], True, False, {"one_way_one_hot_groups": [1]}),
    ([(0,)], False, True, {}),                        # a block needs N >= 2
    ([(0, 2)], True, False, {}),                      # step 2
    ([(0, 1), (2, 3), (0, 2), (1, 3)], False, True, {"two_way_one_hot_groups": [4]}),
    ([(0, 1), (2, 3), (0, 2), (1, 3)], True, True, {"two_way_one_hot_groups": [4]}),
    ([(0, 1), (2, 3), (0, 2)], False, True, {}),      # a column missing
    ([(0, 1), (2, 3), (0, 2)], True, True, {"one_way_one_hot_groups": [2, 2]}),
    ([(0, 1), (1, 2)], True, False, {"one_way_one_hot_groups": [2]}),  # the chain passes over (1, 2)
    ([(0, 1), (0, 1)], True, False, {"one_way_one_hot_groups": [2]}),
])
def test_group_search(client, x, lefts, one_way, two_way, expected):
    constraints = [equal_to(sum(x[i] for i in left), 1) for left in lefts]
    found, _, _ = groups_of(client, x, constraints, set_one_way_one_hot_groups=one_way,
                            set_two_way_one_hot_groups=two_way)
    assert found == expected


@pytest.mark.parametrize("make, grouped", [
    (lambda x: equal_to(2 * x[0] + 2 * x[1], 2), False),  # coefficients other than 1
    (lambda x: equal_to(x[0] + x[1] + 1, 2), True),       # right side minus constant is 1
    (lambda x: less_equal(x[0] + x[1], 1), False),        # not an equality
    (lambda x: equal_to(x[0] + x[1], 2), False),
])
def test_group_candidates(client, x, make, grouped):
    found, _, _ = groups_of(client, x, [make(x)], set_one_way_one_hot_groups=True)
    assert bool(found) == grouped


def test_two_way_block_consumes_rows_and_columns(client, x):
    c = [equal_to(x[0] + x[1], 1), equal_to(x[2] + x[3], 1), equal_to(x[0] + x[2], 1), equal_to(x[1] + x[3], 1)]
    client.parameters.internal_penalty = 1
    found, binary, penalty = groups_of(client, x, c + [equal_to(x[4] + x[5], 1)], set_two_way_one_hot_groups=True)
    assert found == {"two_way_one_hot_groups": [4]}
    assert penalty == terms(c[0].penalty - c[0].penalty + equal_to(x[4] + x[5], 1).penalty)
    assert [t["p"] for t in binary] == [[5], [0], [1], [2], [3]]


# -- parameters in the request

def test_parameter_keys_in_request_order(client, x):
    p = client.parameters
    p.internal_penalty = 1
    p.one_hot_cutoff = 5
    p.one_hot_level = 4
    p.penalty_auto_mode = 2
    p.max_penalty_coef = 8
    p.penalty_inc_rate = 150
    p.penalty_coef = 7
    p.gs_cutoff = 6
    p.gs_level = 3
    p.num_output_solution = 9
    p.num_group = 2
    p.num_run = 16
    p.target_energy = -5
    p.time_limit_sec = 120
    text = body(client, x[0], set_inequalities=False)
    assert text == ('{"fujitsuDA3":{"time_limit_sec":120,"target_energy":-5.0,"num_run":16,"num_group":2,'
                    '"num_output_solution":9,"gs_level":3,"gs_cutoff":6,"penalty_auto_mode":2,"penalty_coef":7,'
                    '"penalty_inc_rate":150,"max_penalty_coef":8,"one_hot_level":4,"one_hot_cutoff":5,'
                    '"internal_penalty":1},"binary_polynomial":{"terms":[{"c":1.0,"p":[0]}]}}')


def test_nan_and_empty_paths(client, x, tmp_path):
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        body(client, math.nan * x[0])
    assert not client.write_request_data.exists()
    client.write_request_data = ""
    assert client.solve(x[0], dry_run=True) is None
    assert list(tmp_path.iterdir()) == []


# -- input checks

OBJECTIVE_DEGREE = ("^the degree of the objective polynomial is too high to solve. The binary quadratic "
                    "polynomial or binary matrix is required.$")


def test_objective_and_penalty_checks(client, x):
    g = zandrel.VariableGenerator()
    n = g.scalar("Integer", bounds=(0, 3))
    for objective in (x[0] * x[1] * x[2], g.scalar("Ising") + 0, n + 0):
        with pytest.raises(ValueError, match=OBJECTIVE_DEGREE):
            client.solve(objective, dry_run=True)
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        client.solve(x[0], equal_to(x[0] * x[1] + x[2], 1), dry_run=True)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable "
                                         "allocator is invalid$"):
        client.solve(x[0], equal_to(zandrel.VariableGenerator().scalar("Binary") + 0, 1), dry_run=True)
    assert not client.write_request_data.exists()


@pytest.mark.parametrize("flag", [1, 0, None])
def test_dry_run_and_flags_take_only_true_and_false(client, x, flag):
    with pytest.raises(TypeError):
        client.solve(x[0], dry_run=flag)
    with pytest.raises(TypeError):
        client.solve(x[0], dry_run=True, retry_after_delete=flag)

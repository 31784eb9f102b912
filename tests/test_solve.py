"""zandrel.solve through the maker's client against the local annealing service: the arguments,
the driver's failure counting, trivial models, dry runs, decoding and the optimum."""
import datetime
import itertools
import json
import logging

import numpy as np
import pytest

import zandrel


@pytest.fixture
def gen():
    return zandrel.VariableGenerator()


@pytest.fixture
def client(kelvorth_service):
    return zandrel.KelvorthClient(url=kelvorth_service.url)


@pytest.fixture
def assignment(gen):
    """A 3x3 assignment model: each row one-hot, cost i + 2j."""
    q = gen.array("Binary", (3, 3))
    f = sum(q[i, j] * (i + 2 * j) for i in range(3) for j in range(3))
    constraints = zandrel.one_hot(q[0, :]) + zandrel.one_hot(q[1, :]) + zandrel.one_hot(q[2, :])
    return q, f, constraints


def test_defaults_reach_the_optimum(client, assignment):
    q, f, constraints = assignment
    result = zandrel.solve(zandrel.Model(f, constraints), client)
    assert isinstance(result, zandrel.Result)
    assert result.num_solves == 1
    best = result.best
    assert best.feasible and best.objective == pytest.approx(3.0)
    assert [best.values[q[i, 0]] for i in range(3)] == [1, 1, 1]
    assert isinstance(result.client_result, zandrel.KelvorthClient.Result)
    assert result.total_time > result.response_time > datetime.timedelta(0)


@pytest.mark.parametrize("encoding", ["Unary", "Linear", "Binary", "default"])
def test_integer_models_decode_to_user_variables(client, gen, encoding):
    x = gen.scalar("Integer", bounds=(0, 5))
    y = gen.scalar("Binary")
    f = (x - 3) ** 2 + y
    result = zandrel.solve(f, client, integer_encoding_method=encoding)
    assert (result.best.values[x], result.best.values[y]) == (3, 0)
    assert result.best.objective == 0
    assert result.intermediate.num_variables >= 2


def brute_force(objective, constraints, variables):
    best = None
    for bits in itertools.product([0, 1], repeat=len(variables)):
        values = dict(zip(variables, bits))
        if all(c.is_satisfied(values) for c in constraints):
            value = float(objective.substitute(values))
            best = value if best is None else min(best, value)
    return best


@pytest.mark.parametrize("seed", range(3))
def test_random_models_reach_the_brute_force_optimum(client, gen, seed):
    rng = np.random.default_rng(seed)
    x = gen.array("Binary", 7)
    f = sum(float(rng.normal()) * x[i] * x[j] for i in range(7) for j in range(i, 7))
    c1 = zandrel.less_equal(x[0] + x[1] + x[2] + x[3], 2)
    c2 = zandrel.equal_to(x[4] + x[5] + x[6], 1)
    result = zandrel.solve(f + (c1 + c2), client)
    assert result.best.objective == pytest.approx(brute_force(f, [c1, c2], list(x)))
    assert result.best.feasible


@pytest.mark.parametrize("form", ["poly", "matrix", "constraint", "constraint_list"])
def test_objective_forms(client, gen, form):
    q = gen.array("Binary", 2)
    poly = q[0] * q[1] - q[0] - q[1]
    if form == "poly":
        result = zandrel.solve(poly, client)
        assert result.best.objective == pytest.approx(-1.0)
        assert str(poly) == "q_0 q_1 - q_0 - q_1"
    elif form == "matrix":
        m = gen.matrix("Binary", 2)
        m.quadratic[0, 1] = 1.0
        m.linear[:] = -1.0
        result = zandrel.solve(m, client)
        assert m.quadratic[0, 1] == 1.0
        assert result.best.objective == pytest.approx(-1.0)
    elif form == "constraint":
        result = zandrel.solve(zandrel.equal_to(q[0] + q[1], 1), client)
        assert result.best.feasible and result.best.objective == 0
    else:
        result = zandrel.solve(zandrel.equal_to(q[0], 1) + zandrel.equal_to(q[1], 0), client)
        assert result.best.feasible and (result.best.values[q[0]], result.best.values[q[1]]) == (1, 0)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"dry_run": 1}, TypeError, None),
    ({"sort_solution": 0}, TypeError, None),
    ({"num_solves": 2.0}, TypeError, None),
    ({"num_solves": None}, TypeError, None),
    ({"num_solves": -1}, ValueError, "num_solves must be greater than or equal to 0"),
    ({"integer_encoding_method": "Unaryy"}, ValueError,
     "conversion from string Unaryy to enum type IntegerEncodingMethod failed"),
    ({"embedding_method": "nope"}, ValueError, "conversion from string nope to enum type EmbeddingMethod failed"),
    # The order of the checks: num_solves, then the embedding method, the integer encoding and the
    # quadratization method.
    ({"num_solves": -1, "embedding_method": "nope", "integer_encoding_method": "bad"}, ValueError,
     "num_solves must be greater than or equal to 0"),
    ({"embedding_method": "nope", "integer_encoding_method": "bad", "quadratization_method": "no"}, ValueError,
     "conversion from string nope to enum type EmbeddingMethod failed"),
    ({"integer_encoding_method": "bad", "quadratization_method": "no"}, ValueError,
     "conversion from string bad to enum type IntegerEncodingMethod failed"),
    ({"quadratization_method": "no"}, ValueError, "conversion from string no to enum type QuadratizationMethod failed"),
])
def test_argument_errors(client, assignment, kwargs, error, text):
    _, f, _ = assignment
    with pytest.raises(error) as raised:
        zandrel.solve(f, client, **kwargs)
    if text:
        assert str(raised.value) == text


def test_argument_forms_accepted(client, assignment):
    _, f, _ = assignment
    result = zandrel.solve(f, client, integer_encoding_method="unary", quadratization_method="substitute",
                           embedding_timeout=datetime.timedelta(minutes=1), substitution_multiplier=2,
                           chain_strength=3, num_solves=np.int64(1))
    assert result.num_solves == 1
    with pytest.raises(TypeError):
        zandrel.solve(None, client)


def test_num_solves_zero(client, kelvorth_service, assignment):
    _, f, _ = assignment
    result = zandrel.solve(f, client, num_solves=0)
    assert result.num_solves == 0 and len(result) == 0
    with pytest.raises(RuntimeError, match="result has no solution"):
        result.best
    assert kelvorth_service.requests() == []


def test_single_failing_solve_raises_the_service_text(client, kelvorth_service, assignment, caplog):
    _, f, _ = assignment
    kelvorth_service.script({"match": "POST /solve", "status": 500, "body": "boom"})
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        with pytest.raises(RuntimeError, match="500: Internal Server Error\nboom"):
            zandrel.solve(f, client)
    assert caplog.records == []


def test_some_solves_failing_are_logged_and_dropped(client, kelvorth_service, assignment, caplog):
    _, f, _ = assignment
    kelvorth_service.script({"match": "POST /solve", "status": 500, "body": "boom", "times": 1})
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        result = zandrel.solve(f, client, num_solves=3)
    assert [r.getMessage() for r in caplog.records] == ["solve 0: RuntimeError: 500: Internal Server Error\nboom",
                                                       "1 cases out of 3 solves failed"]
    assert result.num_solves == 2 and len(result.split) == 2


def test_all_solves_failing(client, kelvorth_service, assignment):
    _, f, _ = assignment
    kelvorth_service.script({"match": "POST /solve", "status": 500, "body": "boom", "times": 3})
    with pytest.raises(RuntimeError, match="^all solves failed$"):
        zandrel.solve(f, client, num_solves=3)


def test_trivial_model_is_not_sent(client, kelvorth_service, gen, caplog):
    x = gen.array("Binary", 2)
    model = zandrel.Model(x[0] * 0 + 5)
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        result = zandrel.solve(model, client, num_solves=3)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["The given model is trivial and cannot be handled by the solver. All of the solutions "
                        "will be the default value and client_result will be None."] * 3
    assert kelvorth_service.requests() == []
    assert result.num_solves == 3 and result.client_result is None
    assert result.best.objective == 5 and result.response_time == datetime.timedelta(0)


def test_dry_run_writes_each_request(client, kelvorth_service, assignment, tmp_path):
    _, f, constraints = assignment
    client.write_request_data = tmp_path / "request.json"
    result = zandrel.solve(zandrel.Model(f, constraints), client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and len(result) == 0
    assert kelvorth_service.requests() == []
    request = json.loads((tmp_path / "request.json").read_text())
    assert "polynomial" in request


def spins_answer(spins, stamps):
    return json.dumps({"energies": [0.0] * len(spins), "spins": spins, "feasibilities": [True] * len(spins),
                       "execution_time": {"annealing_time": 1.0, "time_stamps": stamps}})


@pytest.mark.parametrize("sort, times", [(True, [40.0, 30.0, 20.0]), (False, [20.0, 30.0, 40.0])])
def test_solution_times_follow_the_answer_order(client, kelvorth_service, gen, sort, times):
    q = gen.array("Binary", 2)
    client.parameters.outputs.sort = sort
    kelvorth_service.script({"match": "POST /solve", "status": 200,
                             "body": spins_answer([[1, 0], [0, 1], [1, 1]], [0.0, 10.0, 20.0, 30.0, 40.0])})
    result = zandrel.solve(q[0] * q[1], client, sort_solution=False, filter_solution=False)
    assert [s.time for s in result] == [datetime.timedelta(milliseconds=t) for t in times]


def test_unused_variable_and_short_spins(client, kelvorth_service, gen):
    q = gen.array("Binary", 3)
    kelvorth_service.script({"match": "POST /solve", "status": 200, "body": spins_answer([[1]], [1.0])})
    with pytest.warns(Warning, match="Substituting variable q_1 with nan is out of bounds."):
        result = zandrel.solve(q[0] + q[1], client)
    values = result.best.values
    assert values[q[0]] == 1 and q[1] not in values and q[2] not in values
    assert result.best.objective == 1


def test_spins_longer_than_the_model(client, kelvorth_service, gen):
    q = gen.array("Binary", 2)
    kelvorth_service.script({"match": "POST /solve", "status": 200, "body": spins_answer([[1, 0, 1]], [1.0])})
    with pytest.raises(RuntimeError, match=r"expected length is <=2, actual 3"):
        zandrel.solve(q[0] * q[1], client)


def test_ising_variables_decode_to_spins(client, gen):
    s = gen.array("Ising", 3)
    f = s[0] * s[1] + s[1] * s[2] + s[0]
    result = zandrel.solve(f, client)
    values = [result.best.values[v] for v in s]
    assert set(values) <= {-1, 1}
    assert result.best.objective == pytest.approx(-3.0)


def test_logged_service_errors_are_escaped(client, kelvorth_service, assignment, caplog):
    _, f, _ = assignment
    kelvorth_service.script({"match": "POST /solve", "status": 500, "body": "line\nforged\x1b[31m", "times": 1})
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        zandrel.solve(f, client, num_solves=2)
    logged = caplog.records[0].getMessage()
    assert logged.startswith("solve 0: RuntimeError: 500: Internal Server Error\n")
    assert "\x1b" not in logged and logged.count("\n") == 1

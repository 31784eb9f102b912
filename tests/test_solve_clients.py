"""zandrel.solve through each client with its local stand-in: true optima of a small constrained
model, the client's own result record, dry runs and the request files they write."""
import datetime
import itertools
import pathlib

import numpy as np
import pytest

import zandrel
from conftest import FUJITSU_KEY
from isolated import run_isolated


GUROBI_STANDIN = str(pathlib.Path(zandrel.__file__).parent / "libgurobi_standin.so")


def make_client(name, request, tmp_path):
    if name == "kelvorth":
        return zandrel.KelvorthClient(url=request.getfixturevalue("kelvorth_service").url)
    if name in ("dwave", "leap_hybrid", "leap_cqm"):
        request.getfixturevalue("dwave_cloud")
        return {"dwave": zandrel.DWaveSamplerClient, "leap_hybrid": zandrel.LeapHybridSamplerClient,
                "leap_cqm": zandrel.LeapHybridCQMSamplerClient}[name]()
    if name == "gurobi":
        monkeypatch = request.getfixturevalue("monkeypatch")
        monkeypatch.setenv("GUROBI_STANDIN_LOG", str(tmp_path / "gurobi_calls.log"))
        return zandrel.GurobiClient(GUROBI_STANDIN)
    if name == "nec":
        return zandrel.NECVA2Client("", request.getfixturevalue("nec_service").url)
    if name == "fujitsu":
        client = zandrel.FujitsuDA4Client(token=FUJITSU_KEY, url=request.getfixturevalue("fujitsu_service").url.rstrip("/"))
        client.parameters.time_limit_sec = 1
        return client
    if name == "fujitsu3c":
        service = request.getfixturevalue("fujitsu_service")
        client = zandrel.FujitsuDA3cClient(token=FUJITSU_KEY, url=service.url.rstrip("/"))
        client.parameters.time_limit_sec = 1
        return client
    if name == "toshiba":
        return zandrel.ToshibaSQBM2Client(url=request.getfixturevalue("toshiba_service").url)
    if name == "das":
        request.getfixturevalue("pysoan")
        return zandrel.DASClient()
    raise ValueError(name)


CLIENTS = ["kelvorth", "dwave", "leap_hybrid", "leap_cqm", "fujitsu", "fujitsu3c", "toshiba", "gurobi", "nec", "das"]
RESULT_CLASS = {"kelvorth": "KelvorthClient", "dwave": "DWaveSamplerClient", "leap_hybrid": "LeapHybridSamplerClient",
                "leap_cqm": "LeapHybridCQMSamplerClient", "nec": "NECVA2Client", "fujitsu": "FujitsuDA4Client",
                "fujitsu3c": "FujitsuDA4Client", "toshiba": "ToshibaSQBM2Client", "gurobi": "GurobiClient",
                "das": "DASClient"}


def brute_force(objective, constraints, variables):
    best = None
    for bits in itertools.product([0, 1], repeat=len(variables)):
        values = dict(zip(variables, bits))
        if all(c.is_satisfied(values) for c in constraints):
            value = float(objective.substitute(values))
            best = value if best is None else min(best, value)
    return best


@pytest.fixture
def small_model():
    rng = np.random.default_rng(5)
    x = zandrel.VariableGenerator().array("Binary", 6)
    f = sum(float(rng.normal()) * x[i] * x[j] for i in range(6) for j in range(i, 6))
    constraints = [zandrel.one_hot(x[:3]), zandrel.less_equal(x[3] + x[4] + x[5], 1)]
    return x, f, constraints


@pytest.mark.parametrize("name", CLIENTS)
def test_solve_reaches_the_optimum(name, request, tmp_path, small_model):
    x, f, constraints = small_model
    client = make_client(name, request, tmp_path)
    model = f + (constraints[0] + constraints[1]) * 10
    result = zandrel.solve(model, client)
    assert result.best.feasible
    assert result.best.objective == pytest.approx(brute_force(f, constraints, list(x)))
    owner = getattr(zandrel, RESULT_CLASS[name])
    if name in ("dwave", "leap_hybrid", "leap_cqm"):
        assert result.client_result is not None  # the sample set of the last solve
    else:
        assert isinstance(result.client_result, owner.Result)
    assert result.num_solves == 1 and len(result.split) == 1


@pytest.mark.parametrize("name", CLIENTS)
def test_ising_and_integer_models(name, request, tmp_path):
    gen = zandrel.VariableGenerator()
    s = gen.array("Ising", 3)
    n = gen.scalar("Integer", bounds=(0, 3))
    f = s[0] * s[1] - s[1] * s[2] + s[0] + (n - 2) ** 2
    client = make_client(name, request, tmp_path)
    best = zandrel.solve(f, client).best
    assert best.objective == pytest.approx(-3.0)
    assert best.values[n] == 2 and best.values[s[0]] == -1


@pytest.mark.parametrize("name", CLIENTS)
def test_dry_run_sends_nothing_and_writes_the_request(name, request, tmp_path, small_model):
    x, f, constraints = small_model
    client = make_client(name, request, tmp_path)
    path = tmp_path / ("request.lp" if name == "gurobi" else "request.data")
    client.write_request_data = str(path) if name == "gurobi" else path
    result = zandrel.solve(f + constraints[0], client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and len(result) == 0 and result.client_result is None
    assert path.exists() and path.stat().st_size > 0


@pytest.mark.parametrize("name", CLIENTS)
def test_trivial_model(name, request, tmp_path):
    x = zandrel.VariableGenerator().array("Binary", 2)
    client = make_client(name, request, tmp_path)
    result = zandrel.solve(zandrel.Model(x[0] * 0 + 2), client, num_solves=2)
    assert result.num_solves == 2 and result.client_result is None and result.best.objective == 2


@pytest.mark.parametrize("name", CLIENTS)
def test_matrix_objective_with_constraints(name, request, tmp_path):
    m = zandrel.VariableGenerator().matrix("Binary", 6)
    rng = np.random.default_rng(7)
    m.quadratic[:] = np.triu(rng.normal(size=(6, 6)), 1)
    m.linear[:] = rng.normal(size=6)
    y = m.variable_array
    constraints = [zandrel.one_hot(y[:3]), zandrel.less_equal(y[3] + y[4] + y[5], 1)]
    optimum = brute_force(m.to_poly(), constraints, list(y))
    client = make_client(name, request, tmp_path)
    model = zandrel.Model(m, (constraints[0] + constraints[1]) * 10)
    for result in (zandrel.solve(model, client), zandrel.parallel_solve(model, client)[0]):
        assert result.best.feasible and result.best.objective == pytest.approx(optimum), name


def test_parallel_solve_mixes_every_client(request, tmp_path, small_model):
    x, f, constraints = small_model
    model = f + (constraints[0] + constraints[1]) * 10
    clients = [make_client(name, request, tmp_path) for name in CLIENTS]
    results = zandrel.parallel_solve(model, clients)
    optimum = brute_force(f, constraints, list(x))
    assert len(results) == len(CLIENTS)
    for name, client, result in zip(CLIENTS, clients, results):
        assert result.best.feasible and result.best.objective == pytest.approx(optimum), name
        if name not in ("dwave", "leap_hybrid", "leap_cqm"):
            assert isinstance(result.client_result, getattr(zandrel, RESULT_CLASS[name]).Result), name


FUJITSU_JOB = {"match": "POST /v4/async/qubo/solve", "body": '{"job_id":"j1"}'}


def fujitsu_answer(*solutions):
    return {"match": "DELETE /v4/async/jobs/result/j1",
            "body": {"status": "Deleted", "qubo_solution": {"result_status": True, "solutions": list(solutions)}}}


# Answers that carry fewer solutions than records: a record without values is no solution. Each
# decoded solution as (values, time in ms).
EMPTY_ANSWERS = [
    ("toshiba", [{"match": "POST /solver/qubo", "body": "{}"}], []),
    ("toshiba", [{"match": "POST /solver/qubo", "body": '{"time": 1, "others": [{"value": 1}]}'}], []),
    ("toshiba", [{"match": "POST /solver/qubo", "body": '{"time": 1, "result": [], "others": [{"result": [0, 1]}]}'}],
     [({"q_0": 0, "q_1": 1}, 1000)]),
    ("toshiba", [{"match": "POST /solver/qubo", "body": '{"time": 1, "result": [1, 0], "others": [{}]}'}],
     [({"q_0": 1, "q_1": 0}, 1000)]),
    ("kelvorth", [{"match": "POST /solve", "body": "{}"}], []),
    ("kelvorth", [{"match": "POST /solve", "body": '{"spins": [[]], "energies": [0]}'}], []),
    ("kelvorth", [{"match": "POST /solve", "body": '{"spins": [[], [1, 0]], "energies": [0, 4],'
                                                  ' "execution_time": {"time_stamps": [5, 7]}}'}],
     [({"q_0": 1, "q_1": 0}, 5)]),
    ("nec", [{"match": "POST /solve", "body": "{}"}], []),
    ("nec", [{"match": "POST /solve", "body": '{"result": [{}, {"spin": {}}]}'}], []),
    ("nec", [{"match": "POST /solve", "body": '{"result": [{"energy": 1}, {"spin": {"0": 1, "1": 0}}],'
                                             ' "timing": {"execution_time": 0.5}}'}],
     [({"q_0": 1, "q_1": 0}, 500)]),
    ("fujitsu", [FUJITSU_JOB, fujitsu_answer()], []),
    ("fujitsu", [FUJITSU_JOB, fujitsu_answer({"energy": -1}, {"energy": -1, "configuration": {}})], []),
    ("fujitsu", [FUJITSU_JOB, fujitsu_answer({"energy": -1}, {"energy": 4, "configuration": {"0": True, "1": False}})],
     [({"q_0": 1, "q_1": 0}, 0)]),
]


@pytest.mark.parametrize("name, scripts, expected", EMPTY_ANSWERS)
def test_answers_without_values_give_no_solution(name, request, tmp_path, scripts, expected):
    x = zandrel.VariableGenerator().array("Binary", 2)
    client = make_client(name, request, tmp_path)
    service = request.getfixturevalue(f"{'fujitsu' if name == 'fujitsu' else name}_service")
    service.script(*scripts)
    result = zandrel.solve(zandrel.Model(x[0] - x[1] + 3), client)
    assert [({str(k): v for k, v in s.values.items()}, s.time / datetime.timedelta(milliseconds=1))
            for s in result.solutions] == expected
    assert [s.objective for s in result.solutions] == [3 + values["q_0"] - values["q_1"] for values, _ in expected]
    assert isinstance(result.client_result, getattr(zandrel, RESULT_CLASS[name]).Result)


MISMATCH = "arithmetic operation between polynomials with different variable allocator is invalid"


@pytest.mark.parametrize("name, solver", [("kelvorth", None), ("leap_cqm", None), ("fujitsu", None),
                                          ("toshiba", "Qubo"), ("toshiba", "Qplib"), ("gurobi", None), ("nec", None)])
@pytest.mark.parametrize("form", ["poly", "matrix"])
@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.filterwarnings("ignore:the matrix input is converted to a polynomial")
def test_client_solve_refuses_objective_and_constraints_of_two_allocators(name, solver, form, dry_run, request,
                                                                           tmp_path):
    gen = zandrel.VariableGenerator()
    if form == "poly":
        x = gen.array("Binary", 2)
        objective = x[0] * x[1] - x[0]
    else:
        objective = gen.matrix("Binary", 2)
        objective.quadratic[0, 1] = 1.0
        objective.linear[0] = -1.0
    y = zandrel.VariableGenerator().array("Binary", 2)
    client = make_client(name, request, tmp_path)
    if solver:
        client.solver = solver
    with pytest.raises(ValueError) as raised:
        client.solve(objective, zandrel.one_hot(y), dry_run=dry_run)
    assert str(raised.value) == MISMATCH


# -- answers as untrusted input

def nested_arrays(depth):
    return "[" * depth + "]" * depth


def nested(depth):
    """A JSON object whose member nests `depth` arrays."""
    return '{"x":' + nested_arrays(depth) + "}"


# Per client: the solve in a child process, by the URL of its stand-in ({url}), and the scripted
# route of its answer.
CHILD_CLIENTS = {
    "kelvorth": ("zandrel.KelvorthClient(url={url!r})", "POST /solve"),
    "nec": ('zandrel.NECVA2Client("", {url!r})', "POST /solve"),
    "toshiba": ("zandrel.ToshibaSQBM2Client(url={url!r})", "POST /solver/qubo"),
    "fujitsu": (f"zandrel.FujitsuDA4Client(token={FUJITSU_KEY!r}, url={{url!r}})", "DELETE /v4/async/jobs/result/j1"),
}
# The start of each client's usual error for an answer it cannot read: a good answer, and an error
# answer where the client reads one.
NESTED_ERRORS = {
    "kelvorth": ("Failed to parse JSON response: {", "500: Internal Server Error|{"),
    "nec": ("failed to parse JSON response: {", "500: Internal Server Error|{"),
    "toshiba": ("Failed to parse JSON response: {", "failed to parse error message: {"),
    "fujitsu": ("Read JSON error: Nesting deeper than 512 levels. at position: ", None),
}
# The child: solve and parallel_solve of the good answer, then the client's solve of the error answer
# (Toshiba's error detail is read for its qplib solver); errors and error log records printed.
CHILD_SOLVES = """
import logging
import warnings
import zandrel

class Show(logging.Handler):
    def emit(self, record):
        print(record.getMessage()[:120].replace("\\n", "|"))

logging.getLogger("zandrel").addHandler(Show(logging.ERROR))
warnings.simplefilter("ignore")
x = zandrel.VariableGenerator().array("Binary", 2)
client = {client}
if isinstance(client, zandrel.FujitsuDA4Client):
    client.parameters.time_limit_sec = 1


def error_answer():
    if isinstance(client, zandrel.ToshibaSQBM2Client):
        client.solver = "qplib"
        client.parameters.detail_level = 1
    return client.solve(x[0] * x[1] - x[0])


calls = [lambda: zandrel.solve(x[0] * x[1] - x[0], client), lambda: zandrel.parallel_solve(x[0] * x[1] - x[0], client),
         error_answer]
for call in calls[:{calls}]:
    try:
        print("returned", call())
    except RuntimeError as e:
        print(str(e)[:120].replace("\\n", "|"))
"""


@pytest.mark.parametrize("name", list(NESTED_ERRORS))
def test_deeply_nested_answer_is_refused_without_a_crash(name, request, tmp_path):
    """Nesting 250000 levels deep overflows the stack of a reader that recurses."""
    service = request.getfixturevalue(f"{name}_service")
    client, route = CHILD_CLIENTS[name]
    body = nested(250_000)
    answer_error, error_answer_error = NESTED_ERRORS[name]
    scripts = [{"match": route, "body": body, "times": 2}]
    if name == "fujitsu":
        scripts.insert(0, {**FUJITSU_JOB, "times": 2})
    else:
        error_route = "POST /solver/qplib" if name == "toshiba" else route
        scripts.append({"match": error_route, "status": 400 if name == "toshiba" else 500, "body": body})
    service.script(*scripts)
    expected = [answer_error, "solve 0: RuntimeError: " + answer_error,
                "parallel 0: all solves failed. None will be put in the result.", "returned [None]"]
    if error_answer_error:
        expected.append(error_answer_error)
    out = run_isolated(CHILD_SOLVES.format(client=client.format(url=service.url), calls=2 + bool(error_answer_error)),
                       timeout=120).splitlines()
    assert [line[:len(e)] for line, e in zip(out, expected)] == expected and len(out) == len(expected)


# An answer nesting `levels` levels (its root the first), the deepest in a member of its own.
NESTING_ANSWERS = {
    "kelvorth": lambda levels: '{"energies": [-1], "spins": [[1, 0]], "y": %s}' % nested_arrays(levels - 1),
    "nec": lambda levels: '{"result": [{"energy": -1, "spin": {"0": 1, "1": 0}, "y": %s}]}' % nested_arrays(levels - 3),
}


@pytest.mark.parametrize("name", list(NESTING_ANSWERS))
def test_answer_nesting_limit(name, request, tmp_path):
    x = zandrel.VariableGenerator().array("Binary", 2)
    client = make_client(name, request, tmp_path)
    service = request.getfixturevalue(f"{name}_service")
    service.script({"match": "POST /solve", "body": NESTING_ANSWERS[name](512)},
                   {"match": "POST /solve", "body": NESTING_ANSWERS[name](513)})
    assert zandrel.solve(x[0] * x[1] - x[0], client).best.objective == -1
    with pytest.raises(RuntimeError, match="^(F|f)ailed to parse JSON response: "):
        zandrel.solve(x[0] * x[1] - x[0], client)


EARLY_HINTS = {"status": 103, "headers": {"Link": "</style.css>; rel=preload"}}
FUJITSU_RESULT = '{"status": "Deleted", "qubo_solution": {"result_status": true, "solutions": [{"energy": -1, ' \
                 '"configuration": {"0": true, "1": false}}]}}'
# Per client: good answers to a solve of x0 * x1 - x0 (best x0 = 1, x1 = 0), each of which the
# service sends after interim answers.
INTERIM_ANSWERS = {
    "kelvorth": [{"match": "POST /solve", "body": '{"energies": [-1], "spins": [[1, 0]]}'}],
    "nec": [{"match": "POST /solve", "body": '{"result": [{"energy": -1, "spin": {"0": 1, "1": 0}}]}'}],
    "toshiba": [{"match": "POST /solver/qubo", "body": '{"value": -1, "result": [1, 0], "time": 0.1}'}],
    "fujitsu": [{"match": "POST /v4/async/qubo/solve", "body": '{"job_id": "j1"}'},
                {"match": "DELETE /v4/async/jobs/result/j1", "body": FUJITSU_RESULT}],
    "fujitsu3c": [{"match": "POST /v3c/async/qubo/solve", "body": '{"job_id": "j1"}'},
                  {"match": "DELETE /v3c/async/jobs/result/j1", "body": FUJITSU_RESULT}],
}


@pytest.mark.parametrize("interim", [[EARLY_HINTS], [{"status": 102}, EARLY_HINTS]], ids=["103", "102-103"])
@pytest.mark.parametrize("name", list(INTERIM_ANSWERS))
def test_interim_answers_before_the_answer_are_skipped(name, interim, request, tmp_path):
    x = zandrel.VariableGenerator().array("Binary", 2)
    client = make_client(name, request, tmp_path)
    service = request.getfixturevalue(f"{'fujitsu' if name.startswith('fujitsu') else name}_service")
    service.script(*[{**answer, "interim": interim} for answer in INTERIM_ANSWERS[name]])
    result = zandrel.solve(x[0] * x[1] - x[0], client)
    assert result.best.objective == -1

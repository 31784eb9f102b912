"""NECVA2Client against the local NEC service (tests/standins/nec): true optima of small models with
every native constraint kind, the exchange on the wire, answers and error answers, retries, files,
the result classes, version and Ctrl-C."""
import datetime
import gc
import itertools
import json
import logging
import os
import random
import sys
import textwrap

import numpy as np
import pytest

import zandrel as z
from ipython_printer import Printer
from isolated import ctrl_c_script, wait_until
from net_support import back_off_seconds, scaled_retry_waits, thread_count
from standin_support import start_nec_service

TOKEN = "nec-token-0123456789"


@pytest.fixture(scope="module")
def relay_service(tmp_path_factory):
    """A service under the relay's path that requires a token."""
    service = start_nec_service(tmp_path_factory.mktemp("nec_relay"), "--base-path", "/api/nec", "--token", TOKEN)
    yield service
    service.stop()


@pytest.fixture
def client(nec_service):
    return z.NECVA2Client(TOKEN, nec_service.url)


def evaluate(poly, values):
    total = 0.0
    for ids, coefficient in poly:
        total += coefficient * np.prod([values[v.id] for v in ids]) if ids else coefficient
    return total


def satisfied(constraint, values):
    left = evaluate(constraint.conditional[0], values)
    op, right = constraint.conditional[1], constraint.conditional[2]
    if op == "BW":
        return right[0] - 1e-9 <= left <= right[1] + 1e-9
    return {"EQ": abs(left - right) < 1e-9, "LE": left <= right + 1e-9, "GE": left >= right - 1e-9}[op]


def brute_force(variables, objective, constraints):
    """The best objective value over the assignments that satisfy every constraint."""
    best = None
    for bits in itertools.product((0, 1), repeat=len(variables)):
        values = {v.id: b for v, b in zip(variables, bits)}
        if all(satisfied(c, values) for c in constraints):
            e = evaluate(objective, values)
            best = e if best is None else min(best, e)
    return best


def spins_to_values(entry):
    return {int(k): v for k, v in entry.spin.items()}


# -- true optima


def constraint_set(x, rng):
    """One constraint of every native kind (and one the service does not know), on random variables."""
    n = len(x)
    pick = lambda k: [x[i] for i in sorted(rng.sample(range(n), k))]
    a = pick(3)
    b = pick(2)
    c = pick(3)
    d = pick(2)
    e = pick(4)
    f = pick(3)
    s = pick(3)
    return [
        z.equal_to(a[0] + a[1] + a[2], 1),                       # onehot
        z.greater_equal(b[0] + b[1], 1),                          # orone
        z.less_equal(c[0] + c[1] + c[2], 2),                      # andzero (slack penalty left out)
        z.equal_to(d[0] * d[1], 0),                               # andzero, pair form
        z.less_equal(e[0] + e[1] + e[2] + e[3], 2) if rng.random() < 0.5 else z.clamp(e[0] + e[1] + e[2] + e[3], (1, 2)),
        z.equal_to(s[0] * s[1] - s[2], 0),                        # supplement
        z.equal_to(f[0], rng.choice((0, 1))),                     # fixed
    ]


@pytest.mark.parametrize("seed", range(8))
def test_true_optimum_with_native_kinds(client, seed):
    rng = random.Random(seed)
    x = z.VariableGenerator().array("Binary", 8)
    xs = [x[i] for i in range(8)]
    objective = sum((rng.uniform(-1, 1) * xs[i] * xs[j] for i in range(8) for j in range(i + 1, 8)), z.Poly(0.0))
    objective = objective + sum((rng.uniform(-1, 1) * v for v in xs), z.Poly(0.0))
    # Weights above any gain of the objective: a constraint that falls back to its penalty holds too.
    constraints = [c * 50.0 for c in constraint_set(xs, rng)]
    if seed % 2:
        client.set_andzero = False  # sums go to maxone; the pair form falls back to its penalty
    best = brute_force(xs, objective, constraints)
    result = client.solve(objective, z.ConstraintList(constraints))
    top = result.result[0]
    values = spins_to_values(top)
    assert set(values) <= {v.id for v in xs}
    values = {v.id: values.get(v.id, 0) for v in xs}  # a variable in no term may be left out
    if best is None:  # no assignment meets them all, and the answer says so
        assert top.constraint is False
        return
    assert top.constraint is True
    assert all(satisfied(c, values) for c in constraints)
    assert evaluate(objective, values) == pytest.approx(best, abs=1e-9)


def test_larger_model_by_annealing(client):
    # 30 free variables: beyond enumeration. Five one-hot rows, an objective along the columns.
    rng = random.Random(5)
    x = z.VariableGenerator().array("Binary", (5, 6))
    lin = {(i, j): rng.uniform(-1, 1) for i in range(5) for j in range(6)}
    quad = {(i, j): rng.uniform(-1, 1) for i in range(5) for j in range(6)}
    objective = sum((lin[k] * x[k] for k in lin), z.Poly(0.0))
    objective = objective + sum((quad[i, j] * x[i, j] * x[(i + 1) % 5, j] for i, j in quad), z.Poly(0.0))

    def value(choice):
        return sum(lin[i, c] for i, c in enumerate(choice)) + sum(
            quad[i, c] for i, c in enumerate(choice) if choice[(i + 1) % 5] == c)

    best = min(value(choice) for choice in itertools.product(range(6), repeat=5))
    result = client.solve(objective, z.one_hot(x, axis=1))
    values = spins_to_values(result.result[0])
    rows = [[values[x[i, j].id] for j in range(6)] for i in range(5)]
    assert all(sum(r) == 1 for r in rows) and result.result[0].constraint is True
    assert value([r.index(1) for r in rows]) == pytest.approx(best)


def test_non_native_constraint_through_its_penalty(client):
    x = z.VariableGenerator().array("Binary", 4)
    objective = -x[0] - x[1] - x[2] - x[3]
    constraint = z.equal_to(2 * x[0] + x[1] + x[2], 2) * 10.0
    result = client.solve(objective, constraint)
    values = spins_to_values(result.result[0])
    assert satisfied(constraint, values)
    assert evaluate(objective, values) == brute_force([x[i] for i in range(4)], objective, [constraint]) == -3


@pytest.mark.parametrize("make,check", [
    (lambda x: z.equal_to(x[0] + x[1] + x[2], 1), lambda v: v[0] + v[1] + v[2] == 1),
    (lambda x: z.greater_equal(x[0] + x[1], 1), lambda v: v[0] + v[1] >= 1),
    (lambda x: z.less_equal(x[0] + x[1] + x[2], 2), lambda v: v[0] + v[1] + v[2] <= 2),
    (lambda x: z.equal_to(x[0] * x[1], 0), lambda v: v[0] * v[1] == 0),
    (lambda x: z.less_equal(x[0] + x[1] + x[2], 1), lambda v: v[0] + v[1] + v[2] <= 1),
    (lambda x: z.clamp(x[0] + x[1] + x[2], (1, 2)), lambda v: 1 <= v[0] + v[1] + v[2] <= 2),
    (lambda x: z.equal_to(x[0] * x[1] - x[2], 0), lambda v: v[2] == v[0] * v[1]),
    (lambda x: z.equal_to(x[1], 0), lambda v: v[1] == 0),
])
def test_each_kind_holds_against_the_objective(client, nec_service, make, check):
    x = z.VariableGenerator().array("Binary", 3)
    # The objective pulls toward the state that breaks the constraint; the penalties (weight 1)
    # alone would not hold it.
    for sign in (-5.0, 5.0):
        objective = sign * (x[0] + x[1]) + (-sign) * x[2]
        result = client.solve(objective, make(x))
        values = spins_to_values(result.result[0])
        assert check(values) and result.result[0].constraint is True


def test_several_results_best_first(client):
    x = z.VariableGenerator().array("Binary", 3)
    client.parameters.num_results = 4
    result = client.solve(x[0] + 2 * x[1] + 4 * x[2] - 3)
    energies = [r.energy for r in result.result]
    assert energies == [-3.0, -2.0, -1.0, 0.0]
    assert len({tuple(sorted(r.spin.items())) for r in result.result}) == 4


def test_matrix_objective_with_constraint(client):
    m = z.VariableGenerator().matrix("Binary", 3)
    m.quadratic = np.array([[0.0, -2.0, 1.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    m.linear = np.array([1.0, 1.0, -1.0])
    v = m.variable_array
    constraint = z.equal_to(v[0] + v[1] + v[2], 1)
    result = client.solve(m, constraint)
    values = spins_to_values(result.result[0])
    best = brute_force([v[0], v[1], v[2]], m.to_poly(), [constraint])
    assert evaluate(m.to_poly(), values) == pytest.approx(best)


def test_constraints_only(client):
    x = z.VariableGenerator().array("Binary", 2)
    result = client.solve(z.equal_to(x[0] + x[1], 1))
    values = spins_to_values(result.result[0])
    assert values[0] + values[1] == 1


# -- the exchange


def test_the_wire(client, nec_service, tmp_path):
    x = z.VariableGenerator().array("Binary", 2)
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    client.parameters.num_reads = 4
    nec_service.mark()
    result = client.solve(x[0] * x[1] - x[0], z.equal_to(x[0] + x[1], 1))
    health, solve = nec_service.requests()
    assert (health["method"], health["path"], solve["method"], solve["path"]) == ("GET", "/health", "POST", "/solve")
    for r in (health, solve):
        headers = {k.lower(): v for k, v in r["headers"]}
        assert headers["authorization"] == "Bearer ****6789"
        assert headers["user-agent"].startswith("KelvorthZandrel/")
        assert "accept-encoding" not in headers
    headers = {k.lower(): v for k, v in solve["headers"]}
    assert headers["content-type"] == "application/json" and solve["content_encoding"] is None
    request = (tmp_path / "request.json").read_text()
    assert solve["body_text"] == request
    assert request.startswith('{"solve_param":{"num_reads":4},"onehot":[["0","1"]],"offset":')
    answer = json.loads((tmp_path / "response.json").read_text())
    assert [r["spin"] for r in answer["result"]] == [r.spin for r in result.result]


def test_empty_token_sends_no_authorization(nec_service):
    x = z.VariableGenerator().array("Binary", 1)
    nec_service.mark()
    z.NECVA2Client("", nec_service.url).solve(x[0])
    assert all("Authorization" not in dict(r["headers"]) for r in nec_service.requests())


def test_relay_path_and_token(relay_service):
    assert relay_service.url.endswith("/api/nec/")
    x = z.VariableGenerator().array("Binary", 2)
    relay_service.mark()
    result = z.NECVA2Client(TOKEN, relay_service.url).solve(x[0] - x[1])
    assert spins_to_values(result.result[0]) == {0: 0, 1: 1}
    assert [r["path"] for r in relay_service.requests()] == ["/api/nec/health", "/api/nec/solve"]
    assert z.NECVA2Client(TOKEN, relay_service.url.rstrip("/")).version == "2.1.0"
    with pytest.raises(RuntimeError, match=r'^401: Unauthorized, \{"message":"a valid bearer token is required",'):
        z.NECVA2Client("wrong-token", relay_service.url).solve(x[0])


# -- answers


def scripted(service, body, status=200, match="POST /solve", **extra):
    service.script({"match": match, "status": status, "body": body, **extra})


ANSWER = ('{"result":[{"spin":{"1":1,"0":0},"energy":-1.5,"time":1.5,"constraint":true,"memory_usage":2.0,'
          '"extra":[1]}],"timing":{"execution_time":0.25,"solve_qubo_time":0.125,"queue_time":0},"other":1}')
ANSWER_TEXT = ('{"result":[{"constraint":true,"energy":-1.5,"memory_usage":2.0,"spin":{"1":1,"0":0},"time":1.5}],'
               '"timing":{"execution_time":0.25,"solve_qubo_time":0.125,"queue_time":0.0}}')


def test_answer_decoded_into_the_result_classes(client, nec_service):
    x = z.VariableGenerator().array("Binary", 2)
    scripted(nec_service, ANSWER)
    result = client.solve(x[0])
    assert str(result) == ANSWER_TEXT
    assert repr(result) == f"NECVA2Client.Result({ANSWER_TEXT})"
    entry = result.result[0]
    assert (entry.constraint, entry.energy, entry.memory_usage) == (True, -1.5, 2.0)
    assert entry.spin == {"1": 1, "0": 0} and list(entry.spin) == ["1", "0"]
    assert entry.time == datetime.timedelta(seconds=1, microseconds=500000)
    t = result.timing
    assert (t.execution_time, t.solve_qubo_time, t.queue_time) == (
        datetime.timedelta(milliseconds=250), datetime.timedelta(milliseconds=125), datetime.timedelta(0))
    assert repr(t) == 'NECVA2Client.Result.Timing({"execution_time":0.25,"solve_qubo_time":0.125,"queue_time":0.0})'
    assert repr(entry).startswith('NECVA2Client.Result.Result({"constraint":true,')
    # Reads give new lists of views that keep the result alive; nothing is writable.
    first, second = result.result, result.result
    assert first is not second and first[0].energy == second[0].energy
    with pytest.raises(AttributeError):
        entry.energy = 1.0
    with pytest.raises(AttributeError):
        result.timing = None
    printer = Printer()
    assert t._repr_pretty_(printer, False) is None
    assert printer.calls == [
        ("group", 4, "NECVA2Client.Result.Timing({", "})"), ("breakable", ""), ("text", '"execution_time": 0.25,'),
        ("breakable",), ("text", '"solve_qubo_time": 0.125,'), ("breakable",), ("text", '"queue_time": 0.0'),
        ("breakable", ""), ("exit", None, None, None)]
    printer = Printer()
    result._repr_pretty_(printer, False)
    texts = [c[1] for c in printer.calls if c[0] == "text"]
    assert printer.calls[0] == ("group", 4, "NECVA2Client.Result({", "})")
    assert texts[:3] == ['"result": [', "    {", '        "constraint": true,'] and texts[-1] == "}"
    printer = Printer()
    entry._repr_pretty_(printer, True)
    assert printer.calls == [("text", "NECVA2Client.Result.Result(...)")]
    spins = entry.spin
    spins["0"] = 5
    assert entry.spin["0"] == 0
    del result, first, second
    gc.collect()
    assert entry.energy == -1.5 and t.execution_time == datetime.timedelta(milliseconds=250)


@pytest.mark.parametrize("seconds,expected", [
    (1.5, datetime.timedelta(seconds=1, microseconds=500000)),
    (2.0000004, datetime.timedelta(seconds=2)),
    (90061.25, datetime.timedelta(days=1, seconds=3661, microseconds=250000)),
    (-1.5, datetime.timedelta(seconds=-1.5)),
])
def test_seconds_as_timedelta(client, nec_service, seconds, expected):
    x = z.VariableGenerator().array("Binary", 1)
    scripted(nec_service, json.dumps({"result": [{"time": seconds}], "timing": {"queue_time": seconds}}))
    result = client.solve(x[0])
    assert result.result[0].time == expected and result.timing.queue_time == expected


def test_time_beyond_timedelta(client, nec_service):
    x = z.VariableGenerator().array("Binary", 1)
    scripted(nec_service, '{"result":[{"time":1e20}]}')
    entry = client.solve(x[0]).result[0]
    with pytest.raises(OverflowError, match="must have magnitude <= 999999999"):
        entry.time
    assert json.loads(str(entry))["time"] == 1e20


@pytest.mark.parametrize("body,check", [
    ("{}", lambda r: r.result == [] and str(r) == '{"result":[],"timing":{"execution_time":0.0,'
                                                  '"solve_qubo_time":0.0,"queue_time":0.0}}'),
    ('{"result":[{"energy":3}]}', lambda r: (r.result[0].spin, r.result[0].time, r.result[0].constraint,
                                             r.result[0].energy) == ({}, datetime.timedelta(0), False, 3.0)),
    ('{"result":[{"spin":{}}]}', lambda r: r.result[0].spin == {} and '"spin":{}' in str(r.result[0])),
    ('{"result":[{"energy":1}],"result":[]}', lambda r: r.result == []),
    ('{"result":[{"spin":{"0":1,"0":0}}]}', lambda r: r.result[0].spin == {"0": 0}),
])
def test_answers_with_members_left_out(client, nec_service, body, check):
    x = z.VariableGenerator().array("Binary", 1)
    scripted(nec_service, body)
    assert check(client.solve(x[0]))


@pytest.mark.parametrize("body", [
    "not json\x1b[31m", "[]", '{"result":5}', '{"result":[1]}', '{"result":[{"spin":{"0":2147483648}}]}',
    '{"result":[{"spin":{"0":1.0}}]}', '{"result":[{"energy":"1"}]}', '{"timing":[]}', '{"result":[{"constraint":1}]}',
    '{"result":[]} x', '{"result":[{"energy":1e400}]}',
])
def test_answers_that_do_not_decode(client, nec_service, tmp_path, body):
    x = z.VariableGenerator().array("Binary", 1)
    client.write_response_data = tmp_path / "response.json"
    scripted(nec_service, body)
    escaped = body.replace("\x1b", "\\x1b")
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == f"failed to parse JSON response: {escaped}"
    assert (tmp_path / "response.json").read_bytes() == body.encode()


@pytest.mark.parametrize("status,body,text", [
    (400, '{"message":"bad qubo","type":"InvalidRequest"}', "400: Bad Request, InvalidRequest: bad qubo"),
    (400, '{"message":"line\\nbreak","type":"T"}', "400: Bad Request, T: line\\nbreak"),
    (500, "", "500: Internal Server Error"),
    (503, " \r\n\t", "503: Service Unavailable"),
    (502, "<html>\n<b>bad</b>\n</html>", "502: Bad Gateway\n<html>\\n<b>bad</b>\\n</html>"),
    (400, '{"message":1,"type":"T"}', '400: Bad Request\n{"message":1,"type":"T"}'),
    (404, '{"message":"gone"}', '404: Not Found\n{"message":"gone"}'),
    # Of a repeated member the first one counts.
    (400, '{"type":"T","message":"first","message":"second"}', "400: Bad Request, T: first"),
    (400, '{"type":1,"message":"m","type":"T"}', '400: Bad Request\n{"type":1,"message":"m","type":"T"}'),
])
def test_error_answers(client, nec_service, status, body, text):
    x = z.VariableGenerator().array("Binary", 1)
    scripted(nec_service, body, status)
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == text


def test_health_error(client, nec_service):
    x = z.VariableGenerator().array("Binary", 1)
    nec_service.mark()
    scripted(nec_service, "down for\nmaintenance", 503, match="GET /health")
    with pytest.raises(RuntimeError, match=r"^503: Service Unavailable, down for\\nmaintenance$"):
        client.solve(x[0])
    assert [r["path"] for r in nec_service.requests()] == ["/health"]


def test_exchange_without_answer_is_retried(testing, client, nec_service, caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    x = z.VariableGenerator().array("Binary", 2)
    nec_service.script({"match": "POST /solve", "drop": True})
    result, ms = testing.nec_solve_timed(client, x[0] - x[1], [])
    assert spins_to_values(result.result[0]) == {0: 0, 1: 1}
    assert ms >= 1000  # the retry's sleep is part of the exchange
    warnings = [r.getMessage() for r in caplog.records if r.name == "zandrel"]
    assert len(warnings) == 1 and warnings[0].endswith("retrying after sleep 1 second (1/3)")


def test_measured_time_covers_both_calls(testing, client, nec_service):
    x = z.VariableGenerator().array("Binary", 1)
    nec_service.script({"match": "GET /health", "status": 200, "body": "{}", "delay": 0.2},
                       {"match": "POST /solve", "status": 200, "body": "{}", "delay": 0.2})
    _, ms = testing.nec_solve_timed(client, x[0], [])
    assert 400 <= ms < 5000


def test_too_many_requests(testing, client, nec_service, caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    x = z.VariableGenerator().array("Binary", 1)
    with scaled_retry_waits(testing):
        nec_service.script({"match": "POST /solve", "status": 429, "body": "", "times": 3})
        result, _ = testing.nec_solve_timed(client, x[0], [])
        assert result.result
        assert len(back_off_seconds([r.getMessage() for r in caplog.records if r.name == "zandrel"])) == 3
        nec_service.script({"match": "POST /solve", "status": 429, "body": "", "times": 4})
        with pytest.raises(RuntimeError, match="^maximum retries exceeded: 429: Too Many Requests$"):
            testing.nec_solve_timed(client, x[0], [])
    assert [r["path"] for r in nec_service.requests()] == (["/health"] + ["/solve"] * 4) * 2


# -- version


def test_version(client, nec_service):
    assert client.version == "2.1.0"
    nec_service.configure(version="3.0.1-nec")
    assert client.version == "3.0.1-nec"
    # A repeated "version": the first one counts.
    scripted(nec_service, '{"version":"1.0","version":2}', match="GET /health")
    assert client.version == "1.0"


@pytest.mark.parametrize("body,error,text", [
    ("not json", RuntimeError, r"^Read JSON error: Invalid value\. at position: \d+$"),
    ("[]", IndexError, "^JSON object key not found: version$"),
    ('{"status":"ok"}', IndexError, "^JSON object key not found: version$"),
    ('{"version":2}', RuntimeError, "^the version of the service is not a string$"),
    ('{"version":2,"version":"2.1.0"}', RuntimeError, "^the version of the service is not a string$"),
])
def test_version_failures(client, nec_service, body, error, text):
    scripted(nec_service, body, match="GET /health")
    with pytest.raises(error, match=text):
        client.version


# -- Ctrl-C

SCRIPT = textwrap.dedent("""
    import sys, time
    import zandrel as z
    client = z.NECVA2Client("token", sys.argv[1])
    x = z.VariableGenerator().array("Binary", 1)
    print("ready", len(__import__("os").listdir("/proc/self/task")), flush=True)
    start = time.monotonic()
    try:
        if sys.argv[2] == "solve":
            client.solve(x[0])
        else:
            client.version
        print("outcome returned")
    except RuntimeError as e:
        print("outcome", e)
    print("seconds", time.monotonic() - start, flush=True)
""")


@pytest.mark.parametrize("call,match", [("solve", "POST /solve"), ("version", "GET /health")])
def test_ctrl_c_ends_the_wait(nec_service, tmp_path, call, match):
    nec_service.script({"match": match, "status": 200, "body": "{}", "delay": 30})
    script = tmp_path / "call.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def ready(proc, line):
        word, baseline = line.split()
        assert word == "ready"
        # The Ctrl-C handler is installed before the worker starts: wait for the worker thread.
        wait_until(lambda: thread_count(proc.pid) > int(baseline))

    lines, _ = ctrl_c_script([script, nec_service.url, call], env, ready, settle=0.3, timeout=20)
    assert lines["outcome"] == "KeyboardInterrupt"
    assert float(lines["seconds"]) < 5  # not the 30 s of the delayed answer

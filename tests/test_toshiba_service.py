"""ToshibaSQBM2Client.solve end to end against the local SQBM+ server: true optima, request forms,
files and every form of answer."""
import base64
import hashlib
import itertools
import json
import logging
import warnings

import numpy as np
import pytest

import zandrel as z
from net_support import back_off_seconds, scaled_retry_waits

EMPTY_RESULT = ('ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of '
                '"400 Bad Request".')


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="zandrel")
    return lambda level=logging.DEBUG: [(r.levelname, r.getMessage()) for r in caplog.records
                                        if r.name == "zandrel" and r.levelno >= level]


@pytest.fixture
def client(toshiba_service):
    return z.ToshibaSQBM2Client(url=toshiba_service.url)


def posts(service):
    return [r for r in service.requests() if r["method"] == "POST"]


def random_terms(seed, n, degree=2, scale=4):
    """Integer coefficients (exact in float32) over every monomial up to `degree`."""
    rng = np.random.default_rng(seed)
    terms = {}
    for d in range(1, degree + 1):
        for ids in itertools.combinations(range(n), d):
            if rng.random() < 0.7:
                terms[ids] = float(rng.integers(-scale, scale + 1))
    return terms


def poly_of(q, terms, constant=0.0):
    p = z.Poly(constant) if constant else z.Poly()
    for ids, c in terms.items():
        m = c
        for i in ids:
            m = m * q[i]
        p = p + m
    return p


def value_of(terms, x, constant=0.0):
    return constant + sum(c * np.prod([x[i] for i in ids]) for ids, c in terms.items())


def brute_force(n, terms, constant=0.0, feasible=lambda x: True):
    return min(value_of(terms, x, constant) for x in itertools.product((0, 1), repeat=n) if feasible(x))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_qubo_optimum(client, toshiba_service, seed):
    n = 8
    q = z.VariableGenerator().array("Binary", n)
    terms = random_terms(seed, n)
    result = client.solve(poly_of(q, terms, 2.5))
    best = brute_force(n, terms, 2.5)
    assert result.value == best
    assert value_of(terms, result.result[:n], 2.5) == best
    assert result.others == [] and result.id and result.runs == 1
    (post,) = posts(toshiba_service)
    assert post["path"] == "/sqbm/solver/qubo" and post["query"] == "" and post["body_kind"] == "hdf5"


def test_qubo_with_constraints_folds_penalties(client):
    n = 6
    q = z.VariableGenerator().array("Binary", n)
    terms = random_terms(3, n, scale=1)
    constraint = z.equal_to(q[0] + q[1] + q[2], 1) * 20
    result = client.solve(poly_of(q, terms), constraint)
    feasible = lambda x: x[0] + x[1] + x[2] == 1  # noqa: E731
    assert result.value == brute_force(n, terms, feasible=feasible)
    assert feasible(result.result)


@pytest.mark.parametrize("seed", [4, 5])
def test_qplib_keeps_linear_constraints(client, toshiba_service, seed):
    n = 7
    q = z.VariableGenerator().array("Binary", n)
    terms = random_terms(seed, n)
    constraints = z.ConstraintList([z.equal_to(q[0] + q[1] + q[2], 1), z.less_equal(q[3] + q[4] + 2 * q[5], 2),
                                    z.greater_equal(q[6] + q[0], 1)])
    client.solver = "qplib"
    result = client.solve(poly_of(q, terms, -1.0), constraints)
    feasible = lambda x: x[0] + x[1] + x[2] == 1 and x[3] + x[4] + 2 * x[5] <= 2 and x[6] + x[0] >= 1  # noqa: E731
    assert result.value == brute_force(n, terms, -1.0, feasible)
    assert feasible(result.result[:n])
    assert posts(toshiba_service)[0]["body_kind"] == "hdf5"
    assert not any(r["path"].endswith("/version") for r in toshiba_service.requests())


def test_qplib_with_real_variables(client, toshiba_service):
    g = z.VariableGenerator()
    q = g.array("Binary", 2)
    y = g.scalar("Real", bounds=(0, 10))
    client.solver = "qplib"
    client.parameters.maxout = 3
    objective = (y - 3.5) ** 2 + 2 * q[0] * y - 3 * q[0] + q[1]
    result = client.solve(objective, z.less_equal(y + q[1], 4))
    grid = [k / 2 for k in range(21)]
    candidates = sorted(
        (yv - 3.5) ** 2 + 2 * a * yv - 3 * a + b for a, b, yv in itertools.product((0, 1), (0, 1), grid)
        if yv + b <= 4)
    assert result.value == pytest.approx(candidates[0])
    assert [o.value for o in result.others] == pytest.approx(candidates[1:3])
    assert posts(toshiba_service)[0]["body_kind"] == "text"
    toshiba_service.reset()
    toshiba_service.configure(version="2.0.0")
    client.url = client.url  # the version stays cached for the same url
    client.token = "t"
    with pytest.raises(ValueError, match="^the degree of the objective polynomial is too high to solve"):
        client.solve(objective, z.less_equal(y + q[1], 4))
    assert posts(toshiba_service) == []


def test_pubo_optimum(client, toshiba_service):
    n = 6
    q = z.VariableGenerator().array("Binary", n)
    terms = random_terms(7, n, degree=4, scale=3)
    client.solver = "pubo"
    result = client.solve(poly_of(q, terms, 1.0))
    assert result.value == brute_force(n, terms, 1.0)
    assert value_of(terms, result.result, 1.0) == result.value
    assert posts(toshiba_service)[0]["path"] == "/sqbm/solver/pubo"


def test_matrix_objectives(client, log):
    g = z.VariableGenerator()
    m = g.matrix("Binary", 4)
    rng = np.random.default_rng(8)
    m.quadratic = rng.integers(-3, 4, (4, 4)).astype(float)
    m.linear = rng.integers(-3, 4, 4).astype(float)
    m.constant = 0.5
    Q, p = m.quadratic, m.linear
    values = {b: np.array(b) @ Q @ np.array(b) + p @ np.array(b) + 0.5 for b in itertools.product((0, 1), repeat=4)}
    result = client.solve(m)
    assert result.value == min(values.values())
    xs = m.variable_array
    with pytest.warns(Warning, match="^the matrix input is converted to a polynomial to handle constraints"):
        result = client.solve(m, z.equal_to(xs[0] + xs[1], 1) * 50)
    assert result.value == min(v for x, v in values.items() if x[0] + x[1] == 1)


def test_request_form(toshiba_service, tmp_path):
    c = z.ToshibaSQBM2Client("my-secret-token", toshiba_service.url)
    c.parameters.steps = 100
    c.parameters.algos = "15,20"
    c.write_request_data = tmp_path / "request.h5"
    c.write_response_data = tmp_path / "response.json"
    q = z.VariableGenerator().array("Binary", 2)
    result = c.solve(q[0] * q[1] - q[0])
    health, post = toshiba_service.requests()
    assert (health["method"], health["path"]) == ("GET", "/sqbm/healthcheck")
    assert post["query"] == "steps=100&algos=15%2c20"
    headers = {k: v for k, v in post["headers"]}
    assert headers["Content-Type"] == "application/octet-stream"
    assert headers["Authorization"] == "Bearer ****oken" and "Content-Encoding" not in headers
    assert {k: v for k, v in health["headers"]}["Authorization"] == "Bearer ****oken"
    sent = (tmp_path / "request.h5").read_bytes()
    assert hashlib.sha256(sent).hexdigest() == post["body_sha256"]
    answer = json.loads((tmp_path / "response.json").read_text())
    assert answer["result"] == result.result.tolist() and answer["param"] == {"steps": 100, "algos": "15,20"}
    assert result.param.steps == 100 and result.param.algos == "15,20"


def test_no_token_no_authorization(client, toshiba_service):
    q = z.VariableGenerator().array("Binary", 2)
    client.solve(q[0] * q[1] - q[1])
    assert all(k != "Authorization" for r in toshiba_service.requests() for k, _ in r["headers"])


def test_compression_changes_only_the_datasets(client, toshiba_service):
    h5py = pytest.importorskip("h5py")
    import io

    q = z.VariableGenerator().array("Binary", 3)
    bodies = []
    for compress in (True, False):
        client.compression = compress
        client.solve(q[0] * q[1] - q[2])
        bodies.append(base64.b64decode(posts(toshiba_service)[-1]["body_b64"]))
    a, b = (h5py.File(io.BytesIO(body), "r") for body in bodies)
    assert a["qubo/data"].compression == "gzip" and b["qubo/data"].compression is None
    assert a["qubo/data"][:].tolist() == b["qubo/data"][:].tolist()


def test_infeasible_model_gives_an_empty_result(client, log):
    q = z.VariableGenerator().array("Binary", 3)
    client.solver = "qplib"
    result = client.solve(q[0] * q[1] + 2, z.ConstraintList([z.equal_to(q[0] + q[1], 1), z.equal_to(q[0] + q[1], 0)]))
    assert result.value == 2.0 and result.result.shape == (0,) and result.others == []
    assert ("WARNING", EMPTY_RESULT) in log()


@pytest.fixture
def poly():
    q = z.VariableGenerator().array("Binary", 2)
    return q[0] * q[1] - q[0] + 10


@pytest.mark.parametrize("body, value, others", [
    ('{"value": -3.5, "others": [{"value": -2.0}]}', 6.5, [8.0]),
    ("{}", 10.0, []),
])
def test_offset_is_added(client, toshiba_service, poly, body, value, others):
    toshiba_service.script({"match": "POST /solver/qubo", "body": body})
    result = client.solve(poly)
    assert result.value == value and [o.value for o in result.others] == others


def test_no_result_answers(client, toshiba_service, poly, log):
    toshiba_service.script({"match": "POST /solver/qubo", "status": 400, "body": "no result"})
    result = client.solve(poly)
    assert result.value == 10.0 and result.result.shape == (0,)
    assert log() == [("WARNING", EMPTY_RESULT)]


def test_qplib_detail_answers(client, toshiba_service, poly, log):
    client.solver = "qplib"
    client.parameters.detail_level = 1
    detail = {"message": "infeasible", "violations": [1, 2], "energy": -1.5, "nested": {"ids": [], "more": {}}}
    toshiba_service.script({"match": "POST /solver/qplib", "status": 400, "body": json.dumps(detail)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = client.solve(poly)
    assert result.value == 10.0
    assert log() == [("WARNING", EMPTY_RESULT),
                     ("INFO", "Details of the execution result are as follows:\n" + json.dumps(detail, indent=4))]
    toshiba_service.script({"match": "POST /solver/qplib", "status": 400, "body": "no result"})
    with pytest.raises(RuntimeError, match="^failed to parse error message: no result$"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        client.solve(poly)
    client.parameters.detail_level = 0
    toshiba_service.script({"match": "POST /solver/qplib", "status": 400, "body": '{"a":1}'})
    with pytest.raises(RuntimeError, match='^400: Bad Request, {"a":1}$'), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        client.solve(poly)


def test_qplib_without_constraints_warns(client, poly):
    client.solver = "qplib"
    with pytest.warns(Warning, match="^it is recommended to use the qubo solver instead of qplib for input without"):
        client.solve(poly)


@pytest.mark.parametrize("match, status, body, message", [
    ("POST /solver/qubo", 500, "boom", "^500: Internal Server Error, boom$"),
    ("POST /solver/qubo", 400, "bad\x1b[31m", r"^400: Bad Request, bad\\x1b\[31m$"),
    ("POST /solver/qubo", 200, "oops\n", r"^Failed to parse JSON response: oops\\n$"),
    ("POST /solver/qubo", 200, "", "^Failed to parse JSON response: $"),
    ("POST /solver/qubo", 200, '{"value": "x"}', r'^Failed to parse JSON response: \{"value": "x"\}$'),
    ("GET /healthcheck", 503, "", "^GET /healthcheck failed: 503: Service Unavailable$"),
])
def test_error_answers(client, toshiba_service, poly, tmp_path, match, status, body, message):
    client.write_response_data = tmp_path / "response.txt"
    toshiba_service.script({"match": match, "status": status, "body": body})
    with pytest.raises(RuntimeError, match=message):
        client.solve(poly)
    if match.startswith("GET"):
        assert posts(toshiba_service) == []
    elif status == 200:
        assert (tmp_path / "response.txt").read_bytes() == body.encode()


def test_refused_parameter_in_the_answer(client, toshiba_service, poly):
    toshiba_service.script({"match": "POST /solver/qubo", "body": '{"param": {"algo": 16}}'})
    with pytest.raises(ValueError, match="^algo must be in"):
        client.solve(poly)


def test_dry_run_sends_nothing(client, toshiba_service, poly, tmp_path):
    assert client.solve(poly, dry_run=True) is None
    client.write_request_data = tmp_path / "r.h5"
    client.solve(poly, dry_run=True)
    assert (tmp_path / "r.h5").read_bytes().startswith(b"\x89HDF")
    assert toshiba_service.requests() == []


def test_constraints_alone(client, toshiba_service):
    q = z.VariableGenerator().array("Binary", 3)
    client.solver = "qplib"
    result = client.solve(z.equal_to(q[0] + q[1] + q[2], 2))
    assert result.value == 0.0 and sum(result.result[:3]) == 2


@pytest.mark.slow
def test_busy_server_is_asked_again(testing, client, toshiba_service, poly, log):
    toshiba_service.script({"match": "POST /solver/qubo", "status": 429})
    # The module's own clients wait the back-off out in full, whatever the test extension's scale.
    with scaled_retry_waits(testing):
        result = client.solve(poly)
    assert result.value == 9.0
    first, second = posts(toshiba_service)
    (seconds,) = back_off_seconds([text for _, text in log(logging.WARNING)])
    assert second["time"] - first["time"] >= seconds - 0.1

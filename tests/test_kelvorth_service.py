"""The local annealing service (tests/standins/kelvorth): protocol, error forms and true optima."""
import gzip
import http.client
import itertools
import json
import pathlib
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

from standin_support import start_kelvorth_service

TOKEN = "token-0123456789"


def exchange(url, path, body=None, *, method=None, compress=True, headers=None):
    """One request; returns (status, reason, headers, body bytes)."""
    h = {}
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
        h["Content-Type"] = "application/json"
        if compress:
            data = gzip.compress(data)
            h["Content-Encoding"] = "gzip"
    h.update(headers or {})
    request = urllib.request.Request(url.rstrip("/") + path, data=data, headers=h,
                                     method=method or ("POST" if data is not None else "GET"))
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.reason, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.reason, e.headers, e.read()


def solve(service, request, **kwargs):
    status, _, _, body = exchange(service.url, "/solve", request, **kwargs)
    assert status == 200, body
    return json.loads(body)


# -- an independent reference: terms as {ids: coefficient}, constraints as (left, op, right, penalty)

def evaluate(terms, x):
    return sum(c * np.prod([x[i] for i in ids]) for ids, c in terms.items())


def holds(left, op, right, x):
    v = evaluate(left, x)
    return {"EQ": abs(v - right) < 1e-9, "LE": v <= right + 1e-9, "GE": v >= right - 1e-9,
            "LT": v < right - 1e-9, "GT": v > right + 1e-9}[op]


def brute_force(n, objective, constraints):
    """Every feasible assignment with its objective value, best first."""
    found = []
    for x in itertools.product((0, 1), repeat=n):
        if all(holds(left, op, right, x) for left, op, right, _ in constraints):
            found.append((evaluate(objective, x), x))
    return sorted(found)


def as_terms(terms):
    return [[*ids, float(c)] for ids, c in terms.items()]


def as_matrix(n, terms):
    rows = [[0.0] * (n - i) for i in range(n)]
    constant = 0.0
    for ids, c in terms.items():
        if not ids:
            constant += c
        else:
            rows[ids[0]][ids[-1] - ids[0]] += c
    return {"matrix": rows, "constant": constant}


def random_model(seed, n=10):
    """A binary quadratic objective with one constraint of each operator; penalties vanish exactly
    on the assignments that satisfy their condition."""
    rng = np.random.default_rng(seed)
    objective = {(i,): float(rng.integers(-5, 6)) for i in range(n)}
    for i, j in itertools.combinations(range(n), 2):
        if rng.random() < 0.5:
            objective[(i, j)] = float(rng.integers(-5, 6))
    objective[()] = 1.5
    a, b, c = map(int, rng.permutation(n)[:3])
    one_hot = {(a,): -1.0, (b,): -1.0, (c,): -1.0, (a, b): 2.0, (a, c): 2.0, (b, c): 2.0, (): 1.0}
    d, e = map(int, rng.permutation(n)[:2])
    constraints = [
        ({(a,): 1.0, (b,): 1.0, (c,): 1.0}, "EQ", 1.0, {tuple(sorted(k)): v for k, v in one_hot.items()}),
        ({(d,): 1.0, (e,): 1.0}, "LE", 1.0, {tuple(sorted((d, e))): 1.0}),
        ({(d,): 1.0, (e,): 1.0}, "GE", 1.0, {(d,): -1.0, (e,): -1.0, tuple(sorted((d, e))): 1.0, (): 1.0}),
        ({(a,): 1.0, (d,): 1.0}, "LT", 2.0, {tuple(sorted((a, d))): 1.0}),
        ({(b,): 1.0, (e,): 1.0}, "GT", 0.0, {(b,): -1.0, (e,): -1.0, tuple(sorted((b, e))): 1.0, (): 1.0}),
    ]
    return objective, constraints


def request_for(n, objective, constraints, form, multiplier=30.0, **extra):
    request = {"outputs": {}, **extra}
    request["constraints"] = [
        {"penalty": as_terms(penalty), "multiplier": multiplier,
         "condition": {"left": as_terms(left), "op": op, "right": right}}
        for left, op, right, penalty in constraints
    ]
    if form == "polynomial":
        request["polynomial"] = as_terms(objective)
    else:
        request.update(as_matrix(n, objective))
    return request


class TestOptima:
    @pytest.mark.parametrize("form", ["polynomial", "matrix"])
    @pytest.mark.parametrize("solver", ["exact", "anneal"])
    @pytest.mark.parametrize("seed", [1, 2, 3])
    def test_best_solution_is_the_true_optimum(self, kelvorth_service, solver, form, seed):
        if solver == "anneal":
            kelvorth_service.configure(exact_limit=0)
        n = 10
        objective, constraints = random_model(seed, n)
        best = brute_force(n, objective, constraints)[0][0]
        answer = solve(kelvorth_service, request_for(n, objective, constraints, form))
        x = answer["spins"][0]
        assert len(x) == n and set(x) <= {0, 1}
        assert answer["feasibilities"] == [True]
        assert answer["energies"] == [pytest.approx(best)]
        assert evaluate(objective, x) == pytest.approx(best)
        assert all(holds(left, op, right, x) for left, op, right, _ in constraints)

    def test_several_outputs_ranked_feasible_first(self, kelvorth_service):
        n = 8
        objective, constraints = random_model(4, n)
        expected = [e for e, _ in brute_force(n, objective, constraints)[:5]]
        answer = solve(kelvorth_service, request_for(n, objective, constraints, "polynomial",
                                                     outputs={"num_outputs": 5}))
        assert answer["energies"] == pytest.approx(expected)
        assert answer["feasibilities"] == [True] * 5
        assert len({tuple(s) for s in answer["spins"]}) == 5
        assert [evaluate(objective, s) for s in answer["spins"]] == pytest.approx(expected)
        assert len(answer["execution_time"]["time_stamps"]) == 5

    def test_infeasible_models_still_answer(self, kelvorth_service):
        constraints = [({(0,): 1.0, (1,): 1.0}, "GT", 2.0, {(): 1.0})]
        answer = solve(kelvorth_service, request_for(2, {(0,): 1.0}, constraints, "polynomial"))
        assert answer["feasibilities"] == [False] and answer["spins"] == [[0, 0]]

    def test_model_without_variables(self, kelvorth_service):
        answer = solve(kelvorth_service, {"outputs": {}, "polynomial": [[2.5]]})
        assert answer["spins"] == [[]] and answer["energies"] == [2.5] and answer["feasibilities"] == [True]


class TestOutputsAndParameters:
    def test_switches_leave_keys_out(self, kelvorth_service):
        outputs = {"spins": False, "energies": False, "feasibilities": False}
        answer = solve(kelvorth_service, {"outputs": outputs, "polynomial": [[0, 1.0]]})
        assert set(answer) == {"execution_time", "execution_parameters", "message"}

    def test_duplicates_only_when_asked(self, kelvorth_service):
        kelvorth_service.configure(exact_limit=0)
        request = {"outputs": {"num_outputs": 16}, "polynomial": [[0, 1, -1.0], [2, 1.0]]}
        distinct = solve(kelvorth_service, request)["spins"]
        assert len({tuple(s) for s in distinct}) == len(distinct) <= 8
        request["outputs"]["duplicate"] = True
        repeated = solve(kelvorth_service, request)["spins"]
        assert len(repeated) == 16 and len({tuple(s) for s in repeated}) < 16

    def test_unsorted_answers_come_in_the_order_found(self, kelvorth_service):
        kelvorth_service.configure(exact_limit=0, replicas=4, sweeps=5, patience=50)
        n = 30
        objective, _ = random_model(5, n)
        request = {"outputs": {"num_outputs": 20, "sort": False}, "timeout": 300, "polynomial": as_terms(objective)}
        answer = solve(kelvorth_service, request)
        stamps = answer["execution_time"]["time_stamps"]
        assert len(stamps) == len(answer["spins"]) and stamps == sorted(stamps)
        request["outputs"]["sort"] = True
        ranked = solve(kelvorth_service, request)["energies"]
        assert ranked == sorted(ranked)

    def test_execution_parameters_echo_the_request(self, kelvorth_service):
        request = {"outputs": {}, "timeout": 250, "num_gpus": 2, "penalty_calibration": False,
                   "constraints": [{"penalty": [[0, 1.0]], "multiplier": 1.5,
                                    "condition": {"left": [[0, 1.0]], "op": "LE", "right": 0.0}}],
                   "polynomial": [[0, -1.0]]}
        parameters = solve(kelvorth_service, request)["execution_parameters"]
        assert parameters == {"num_gpus": 2, "timeout": 250, "num_iterations": 0, "penalty_calibration": False,
                              "penalty_multipliers": [1.5], "version": "1.0.0"}
        defaults = solve(kelvorth_service, {"outputs": {}, "polynomial": []})["execution_parameters"]
        assert defaults["num_gpus"] == 1 and defaults["timeout"] == 1000

    def test_timeout_bounds_the_search(self, kelvorth_service):
        kelvorth_service.configure(exact_limit=0, sweeps=100000)
        rng = np.random.default_rng(0)
        n = 300
        terms = [[i, j, float(rng.normal())] for i, j in itertools.combinations(range(n), 2) if rng.random() < 0.1]
        started = time.monotonic()
        answer = solve(kelvorth_service, {"outputs": {}, "timeout": 300, "polynomial": terms})
        elapsed = (time.monotonic() - started) * 1000
        assert answer["execution_parameters"]["timeout"] == 300
        assert 300 <= answer["execution_time"]["annealing_time"] < 1000
        assert elapsed < 3000
        assert answer["execution_parameters"]["num_iterations"] > 0
        assert answer["message"]  # the first run was cut short
        quick = solve(kelvorth_service, {"outputs": {}, "timeout": 0, "polynomial": terms})
        assert quick["execution_parameters"]["num_iterations"] == 0 and len(quick["spins"][0]) == n

    def test_penalty_calibration_raises_weak_multipliers(self, kelvorth_service):
        kelvorth_service.configure(exact_limit=0)
        one_hot = {"penalty": [[0, -1.0], [1, -1.0], [2, -1.0], [0, 1, 2.0], [0, 2, 2.0], [1, 2, 2.0], [1.0]],
                   "multiplier": 0.01,
                   "condition": {"left": [[0, 1.0], [1, 1.0], [2, 1.0]], "op": "EQ", "right": 1.0}}
        request = {"outputs": {}, "constraints": [one_hot], "polynomial": [[0, -1.0], [1, -1.0], [2, -1.0]]}
        plain = solve(kelvorth_service, request)
        assert plain["feasibilities"] == [False]
        assert plain["execution_parameters"]["penalty_multipliers"] == [0.01]
        calibrated = solve(kelvorth_service, {**request, "penalty_calibration": True})
        assert calibrated["feasibilities"] == [True] and calibrated["energies"] == [-1.0]
        multiplier = calibrated["execution_parameters"]["penalty_multipliers"][0]
        assert multiplier > 0.5 and np.log2(multiplier / 0.01) == pytest.approx(round(np.log2(multiplier / 0.01)))


class TestProtocol:
    def test_health(self, kelvorth_service):
        status, _, headers, body = exchange(kelvorth_service.url, "/health")
        assert status == 200 and headers["Content-Type"] == "application/json"
        assert json.loads(body) == {"status": "ok", "version": "1.0.0"}

    def test_body_with_and_without_gzip_and_the_log(self, kelvorth_service):
        text = '{"outputs":{},"polynomial":[[0,1,-1.0],[1,0.5]]}'
        for compress in (True, False):
            status, _, _, _ = exchange(kelvorth_service.url, "/solve", text.encode(), compress=compress,
                                       headers={"Authorization": "Bearer " + TOKEN})
            assert status == 200
        records = kelvorth_service.requests()
        assert [r["body_text"] for r in records] == [text, text]
        assert [r["content_encoding"] for r in records] == ["gzip", None]
        first = records[0]
        assert first["method"] == "POST" and first["path"] == "/solve" and first["status"] == 200
        headers = dict(first["headers"])
        assert headers["Authorization"] == "Bearer ****6789"
        assert TOKEN not in json.dumps(records)

    def test_chunked_body(self, kelvorth_service):
        parts = [b'{"outputs":{},', b'"polynomial":[[0,-1.0]]}']
        request = urllib.request.Request(kelvorth_service.url + "solve", data=iter(parts), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            assert json.loads(answer.read())["spins"] == [[1]]
        assert kelvorth_service.requests()[0]["body_text"] == b"".join(parts).decode()

    def test_compressed_answer_when_accepted(self, kelvorth_service):
        status, _, headers, body = exchange(kelvorth_service.url, "/health", headers={"Accept-Encoding": "gzip"})
        assert status == 200 and headers["Content-Encoding"] == "gzip"
        assert json.loads(gzip.decompress(body))["status"] == "ok"

    def test_answer_decodes_with_the_client_reader(self, kelvorth_service, testing):
        request = {"outputs": {"num_outputs": 3}, "polynomial": [[0, 1, -2.0], [2, 1.0], [0, 0.5]]}
        status, _, _, body = exchange(kelvorth_service.url, "/solve", request)
        decoded = testing.kelvorth_answer(body)
        answer = json.loads(body)
        assert decoded["spins"] == answer["spins"] and decoded["energies"] == answer["energies"]
        assert decoded["execution_parameters"]["version"] == "1.0.0"
        assert decoded["execution_time"]["time_stamps"] == answer["execution_time"]["time_stamps"]

    @pytest.mark.parametrize(
        "body, headers, status, error",
        [
            (b"{", {}, 400, "not valid JSON"),
            (b'{"polynomial":[[0,NaN]]}', {}, 400, "not valid JSON"),
            (b"[]", {}, 400, "must be a JSON object"),
            (b'{"outputs":{}}', {}, 400, 'exactly one of "polynomial" and "matrix"'),
            (b'{"polynomial":[],"matrix":[],"constant":0.0}', {}, 400, "exactly one of"),
            (b'{"polynomial":[[0,1,2,1.0]]}', {}, 400, "degree 3"),
            (b'{"polynomial":[[1,0,1.0]]}', {}, 400, "ascending order"),
            (b'{"polynomial":[[-1,1.0]]}', {}, 400, "non-negative integers"),
            (b'{"polynomial":[[0,"1"]]}', {}, 400, "finite number"),
            (b'{"matrix":[[1.0,2.0],[3.0,4.0]],"constant":0.0}', {}, 400, "matrix row 1"),
            (b'{"outputs":{"num_outputs":-5},"polynomial":[]}', {}, 400, "num_outputs"),
            (b'{"outputs":{"sort":1},"polynomial":[]}', {}, 400, "outputs.sort"),
            (b'{"timeout":-1,"polynomial":[]}', {}, 400, "timeout"),
            (b'{"num_gpus":-1,"polynomial":[]}', {}, 400, "num_gpus"),
            (b'{"polynomial":[[5000,1.0]]}', {}, 400, "at most 4096"),
            (b'{"constraints":{},"polynomial":[]}', {}, 400, "constraints must be an array"),
            (b'{"constraints":[{"penalty":[],"multiplier":1.0,"condition":{"left":[],"op":"NE","right":0}}],'
             b'"polynomial":[]}', {}, 400, "op must be one of"),
            (b'{"constraints":[{"penalty":[],"multiplier":-1,"condition":{"left":[],"op":"EQ","right":0}}],'
             b'"polynomial":[]}', {}, 400, "multiplier"),
            (b'{"polynomial":[]}', {"Content-Type": "text/plain"}, 415, "application/json"),
        ],
    )
    def test_refused_requests(self, kelvorth_service, body, headers, status, error):
        got, _, answer_headers, answer = exchange(kelvorth_service.url, "/solve", body, headers=headers)
        assert got == status
        assert answer_headers["Content-Type"] == "application/json"
        text = json.loads(answer)["error"]
        assert isinstance(text, str) and error in text

    @pytest.mark.parametrize(
        "path, body, compress, headers, status",
        [
            ("/solve", None, True, {}, 405),
            ("/health", b"{}", False, {}, 405),
            ("/other", None, True, {}, 404),
            ("/solve", b"not gzip", False, {"Content-Encoding": "gzip"}, 400),
            ("/solve", b"{}", False, {"Content-Encoding": "br"}, 415),
        ],
    )
    def test_refused_exchanges(self, kelvorth_service, path, body, compress, headers, status):
        got, _, _, answer = exchange(kelvorth_service.url, path, body, compress=compress, headers=headers)
        assert got == status and isinstance(json.loads(answer)["error"], str)


class TestScriptedAnswers:
    @pytest.mark.parametrize(
        "entry, status, reason, body",
        [
            ({"status": 500}, 500, "Internal Server Error", b""),
            ({"status": 500, "body": "  \n"}, 500, "Internal Server Error", b"  \n"),
            ({"status": 400, "body": '{"error":"bad model"}'}, 400, "Bad Request", b'{"error":"bad model"}'),
            ({"status": 503, "body": "[1]", "reason": "Gone Fishing"}, 503, "Gone Fishing", b"[1]"),
            ({"status": 200, "body": "not json"}, 200, "OK", b"not json"),
        ],
    )
    def test_replace_the_next_answer_once(self, kelvorth_service, entry, status, reason, body):
        kelvorth_service.script({"match": "POST /solve", **entry})
        request = {"outputs": {}, "polynomial": [[0, -1.0]]}
        got, got_reason, _, got_body = exchange(kelvorth_service.url, "/solve", request)
        assert (got, got_reason, got_body) == (status, reason, body)
        got, _, _, got_body = exchange(kelvorth_service.url, "/solve", request)
        assert got == 200 and json.loads(got_body)["spins"] == [[1]]

    def test_scripts_by_endpoint_and_count(self, kelvorth_service):
        kelvorth_service.script({"match": "GET /health", "status": 502, "times": 2},
                                {"match": "POST /solve", "status": 429})
        assert [exchange(kelvorth_service.url, "/health")[0] for _ in range(3)] == [502, 502, 200]
        assert exchange(kelvorth_service.url, "/solve", {"polynomial": []})[0] == 429
        assert [r["status"] for r in kelvorth_service.requests()] == [502, 502, 200, 429]

    def test_dropped_and_delayed_answers(self, kelvorth_service):
        kelvorth_service.script({"match": "GET /health", "drop": True},
                                {"match": "GET /health", "status": 200, "body": "{}", "delay": 0.5})
        with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
            exchange(kelvorth_service.url, "/health")
        started = time.monotonic()
        assert exchange(kelvorth_service.url, "/health")[3] == b"{}"
        assert time.monotonic() - started >= 0.5


def running(pid):
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1][0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


class TestOwnProcess:
    def test_bearer_token_and_base_path(self, tmp_path):
        service = start_kelvorth_service(tmp_path, "--token", TOKEN, "--base-path", "/api/v1")
        try:
            assert service.url.endswith("/api/v1/")
            good = {"Authorization": "Bearer " + TOKEN}
            cases = [({}, 401), ({"Authorization": "Bearer wrong"}, 401), ({"Authorization": TOKEN}, 401), (good, 200)]
            for headers, status in cases:
                got, _, answer_headers, body = exchange(service.url, "/health", headers=headers)
                assert got == status
                if status == 401:
                    assert answer_headers["WWW-Authenticate"] == "Bearer" and "token" in json.loads(body)["error"]
            assert exchange(service.url, "/solve", {"outputs": {}, "polynomial": []}, headers=good)[0] == 200
            assert exchange(service.origin, "/health", headers=good)[0] == 404
            outcomes = ["missing", "invalid", "invalid", "valid", "valid", "valid"]
            assert [r["auth"] for r in service.requests()] == outcomes
        finally:
            service.stop()

    @pytest.mark.parametrize("args, idle", [((), 1), (("--max-lifetime", 1), 300)])
    def test_stops_by_itself(self, tmp_path, args, idle):
        service = start_kelvorth_service(tmp_path, *args, idle_timeout=idle)
        assert exchange(service.url, "/health")[0] == 200
        service.process.wait(timeout=10)
        assert service.process.returncode == 0
        with pytest.raises(urllib.error.URLError):
            exchange(service.url, "/health")
        service.stop()

    def test_stops_with_its_parent(self, tmp_path):
        parent = subprocess.Popen(
            [sys.executable, "-c",
             "import time; from standin_support import start_kelvorth_service;"
             f"s = start_kelvorth_service({str(tmp_path)!r}); print(s.process.pid, flush=True); time.sleep(60)"],
            stdout=subprocess.PIPE, text=True, cwd=pathlib.Path(__file__).parent)
        pid = int(parent.stdout.readline())
        parent.kill()
        parent.wait()
        parent.stdout.close()
        deadline = time.monotonic() + 10
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not running(pid)


class TestWithTheRequestWriter:
    """Requests written by the module's request writer, answers read by its reader: the answer decodes
    to a true optimum of the user's model."""

    @staticmethod
    def binary_and_integer():
        import zandrel as z

        g = z.VariableGenerator()
        x = g.array("Binary", 4)
        n = g.scalar("Integer", (0, 3))
        objective = x[0] * x[1] - 2 * x[2] + n * x[3] - n + 0.5
        return z.Model(objective, z.one_hot(x[0] + x[1] + x[2]) + z.less_equal(x[0] + 2 * x[1] + n, 3)), list(x) + [n]

    @staticmethod
    def matrix_with_constraint():
        import zandrel as z

        g = z.VariableGenerator()
        m = g.matrix("Binary", 5)
        m.quadratic[...] = np.arange(25).reshape(5, 5) % 7 - 3.0
        m.linear[...] = [1.0, -2.0, 0.5, 0.0, -1.0]
        v = m.variable_array
        # Annealing needs a penalty weight above the objective's coefficients.
        return z.Model(m, z.equal_to(v[0] + v[1] + v[2] + v[3] + v[4], 2) * 20), list(v)

    @pytest.mark.parametrize("solver", ["exact", "anneal"])
    @pytest.mark.parametrize("build", ["binary_and_integer", "matrix_with_constraint"])
    def test_converted_model(self, kelvorth_service, testing, solver, build):
        import zandrel as z
        from conversion_support import B, decode, satisfied, evaluate, user_optimum

        if solver == "anneal":
            kelvorth_service.configure(exact_limit=0)
        model, variables = getattr(self, build)()
        acceptable = z.AcceptableDegrees(objective={B: z.Degree.Quadratic})
        intermediate, mapping = model.to_intermediate_model(acceptable)
        text = testing.kelvorth_request(intermediate.objective, intermediate.constraints, converted=True)
        status, _, _, body = exchange(kelvorth_service.url, "/solve", text.encode())
        assert status == 200
        answer = testing.kelvorth_answer(body)
        assert answer["feasibilities"] == [True]
        spins = answer["spins"][0]
        solution = dict(enumerate(spins))
        solution.update({i: 0 for i in range(len(spins), 4096) if i not in solution})
        values = decode(variables, mapping, solution)
        columns = {i: np.array([v]) for i, v in values.items()}
        assert all(satisfied(c, columns, 1)[0] for c in model.constraints)
        assert evaluate(model.objective, columns, 1)[0] == pytest.approx(user_optimum(model))

    def test_user_model(self, kelvorth_service, testing):
        import zandrel as z
        from conversion_support import evaluate, satisfied, user_optimum

        x = z.VariableGenerator().array("Binary", 6)
        objective = x[0] * x[1] - x[2] * x[3] + 2 * x[4] * x[5] - x[0] - x[5]
        constraints = [z.one_hot(x[0] + x[2] + x[4]), z.clamp(x[1] + x[3] + x[5], (1, 2))]
        text = testing.kelvorth_request(objective, constraints, head={"outputs": {"sort": True, "num_outputs": 2}})
        answer = testing.kelvorth_answer(exchange(kelvorth_service.url, "/solve", text.encode())[3])
        spins = answer["spins"][0]
        columns = {i: np.array([float(s)]) for i, s in enumerate(spins)}
        model = z.Model(objective, z.ConstraintList(constraints))
        assert all(satisfied(c, columns, 1)[0] for c in constraints)
        assert evaluate(objective, columns, 1)[0] == pytest.approx(user_optimum(model))
        assert len(answer["spins"]) == 2

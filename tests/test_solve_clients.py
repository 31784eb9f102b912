"""zandrel.solve through each client with its local stand-in: true optima of a small constrained
model, the client's own result record, dry runs and the request files they write."""
import itertools
import pathlib

import numpy as np
import pytest

import zandrel
from conftest import FUJITSU_KEY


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

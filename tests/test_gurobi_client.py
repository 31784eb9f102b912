"""GurobiClient on the stand-in library (Gurobi's C names, an exact small solver, a call log and
scripted behaviour) and on the real library of the gurobipy wheel (loading, version, licence)."""
import datetime
import importlib.util
import itertools
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zandrel
from zandrel import GurobiClient, VariableGenerator, equal_to, less_equal, greater_equal

from ipython_printer import Printer
from isolated import run_isolated

BUILD = pathlib.Path(zandrel.__file__).parent
STANDIN = str(BUILD / "libgurobi_standin.so")
STANDIN_NOTUNE = str(BUILD / "libgurobi_standin_notune.so")


@pytest.fixture
def standin(tmp_path, monkeypatch):
    """A client on the stand-in; script(text) scripts it, calls() reads its call log."""
    log = tmp_path / "calls.log"
    script_file = tmp_path / "script.txt"
    script_file.write_text("")
    monkeypatch.setenv("GUROBI_STANDIN_LOG", str(log))
    monkeypatch.setenv("GUROBI_STANDIN_SCRIPT", str(script_file))

    class Standin:
        client = GurobiClient(STANDIN)

        @staticmethod
        def script(text):
            script_file.write_text(textwrap.dedent(text))

        @staticmethod
        def calls():
            return log.read_text().splitlines() if log.exists() else []

    return Standin


def test_solve_binary_quadratic_with_every_constraint_kind(standin):
    gen = VariableGenerator()
    x = gen.array("Binary", 4)
    objective = -x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2] + x[2] * x[3] + 2 * x[3]
    cl = (equal_to(x[0] + x[1] + x[2], 2) + less_equal(x[1] + x[3], 1) + greater_equal(x[0] + x[3], 1)
          + less_equal(x[0] * x[2] + x[3], 1))
    result = standin.client.solve(objective, cl)
    assert str(result.status) == "Optimal"
    expected = min(-a - 2 * b + 3 * a * b - c + c * d + 2 * d
                   for a, b, c, d in itertools.product((0, 1), repeat=4)
                   if a + b + c == 2 and b + d <= 1 and a + d >= 1 and a * c + d <= 1)
    assert result.obj_val == pytest.approx(expected)
    # Through the solve pipeline the best solution has the same optimum.
    best = zandrel.solve(objective + cl, standin.client).best
    assert best.objective == pytest.approx(expected)
    assert best.feasible


def test_parallel_solve_runs_gurobi_tasks_on_the_pool(standin):
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    models = [zandrel.Model(-x[0] + x[1] * x[2], equal_to(x[0] + x[1], 1)), zandrel.Model(x[0] - x[1] - x[2])]
    results = zandrel.parallel_solve(models, standin.client, num_solves=[1, 2])
    assert [r.num_solves for r in results] == [1, 2]
    for model, result in zip(models, results):
        alone = zandrel.solve(model, standin.client)
        assert result.best.objective == pytest.approx(alone.best.objective) and result.best.feasible


def test_solve_integer_and_real(standin):
    gen = VariableGenerator()
    n = gen.scalar("Integer", bounds=(-3, 3))
    r = gen.scalar("Real", bounds=(-2.0, 5.0))
    result = standin.client.solve((n - 1.5) ** 2 + (r - 1.25) ** 2, less_equal(n + r, 2))
    assert result.obj_val == pytest.approx(min(
        (k - 1.5) ** 2 + (min(1.25, 2 - k) - 1.25) ** 2 for k in range(-3, 4)))
    assert list(result.x)[0] in (1.0, 2.0)
    best = zandrel.solve((n - 1.5) ** 2 + (r - 1.25) ** 2 + less_equal(n + r, 2), standin.client).best
    assert best.objective == pytest.approx(result.obj_val)


def test_call_order_and_parameters(standin, tmp_path):
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    c = standin.client
    c.parameters.threads = 4
    c.parameters.method = 2
    c.parameters.time_limit = datetime.timedelta(minutes=2)
    c.parameters.mip_gap = 1
    c.parameters.log_file = b"gurobi.log"
    c.write_request_data = str(tmp_path / "model.lp")
    c.write_response_data = str(tmp_path / "solution.sol")
    c.solve(x[0] + x[0] * x[1])
    calls = standin.calls()
    params = [line for line in calls if line.startswith("GRBset") and "param" in line]
    assert params[0] == "GRBsetintparam LogToConsole 0"
    names = [p.split()[1] for p in params]
    assert names[:7] == ["LogToConsole", "LogFile", "Method", "MIPGap", "Seed", "Threads", "TimeLimit"]
    assert "GRBsetdblparam TimeLimit 120" in params
    seed = int(params[4].split()[2])
    assert 0 <= seed <= 2000000000
    order = [line.split()[0] for line in calls]
    assert order.index("GRBwrite") < order.index("GRBoptimize") < len(order) - 1 - order[::-1].index("GRBwrite")
    assert (tmp_path / "model.lp").exists() and (tmp_path / "solution.sol").exists()
    assert c.parameters.log_file == pathlib.Path("gurobi.log")



# Float parameters whose default or range in Gurobi's reference is infinite keep infinities; the others,
# and NaN everywhere, are refused when set.
FINITE_FLOATS = ["bar_conv_tol", "bar_qcp_conv_tol", "feasibility_tol", "func_piece_error", "func_piece_length",
                 "func_piece_ratio", "heuristics", "int_feas_tol", "markowitz_tol", "optimality_tol", "tune_cleanup"]
INFINITE_FLOATS = ["best_bd_stop", "best_obj_stop", "cs_queue_timeout", "cutoff", "feas_relax_big_m", "func_max_val",
                   "improve_start_gap", "improve_start_nodes", "improve_start_time", "iteration_limit", "mem_limit",
                   "mip_gap", "mip_gap_abs", "no_rel_heur_time", "no_rel_heur_work", "node_limit", "nodefile_start",
                   "obj_scale", "perturb_value", "pool_gap", "pool_gap_abs", "psd_tol", "soft_mem_limit",
                   "tune_target_mip_gap", "tune_target_time", "work_limit"]
DURATIONS = ["time_limit", "tune_time_limit"]


@pytest.mark.parametrize("name", FINITE_FLOATS + INFINITE_FLOATS + DURATIONS)
def test_nan_parameters_refused(name):
    p = GurobiClient().parameters
    setattr(p, name, 0.5)
    kept = getattr(p, name)
    message = "must be finite" if name in FINITE_FLOATS else "must not be NaN"
    for value in (math.nan, np.float64("nan")):
        with pytest.raises(ValueError, match=f"^{name} {message}$"):
            setattr(p, name, value)
        assert getattr(p, name) == kept
    assert json.loads(str(p)) == {name: 0.5}


@pytest.mark.parametrize("name", FINITE_FLOATS)
def test_infinity_refused_where_it_has_no_meaning(name):
    p = GurobiClient().parameters
    for value in (math.inf, -math.inf):
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            setattr(p, name, value)
        assert getattr(p, name) is None


def test_infinite_parameters_print_and_apply(standin):
    client = standin.client
    p = client.parameters
    for name in INFINITE_FLOATS + DURATIONS:
        setattr(p, name, math.inf)
    p.cutoff = -math.inf
    text = str(p)
    assert json.loads(text) == dict({name: math.inf for name in INFINITE_FLOATS + DURATIONS}, cutoff=-math.inf)
    assert '"cutoff":-Infinity' in text and '"time_limit":Infinity' in text
    assert repr(p) == f"GurobiClient.Parameters({text})" and repr(client).endswith(f'"parameters":{text}}})')
    printer = Printer()
    p._repr_pretty_(printer, False)
    assert ("text", '"mip_gap": Infinity,') in printer.calls
    assert p.mip_gap == math.inf
    with pytest.raises(OverflowError):
        p.time_limit
    client.solve(VariableGenerator().array("Binary", 1)[0])
    sent = [line for line in standin.calls() if line.startswith("GRBsetdblparam")]
    assert "GRBsetdblparam Cutoff -inf" in sent and "GRBsetdblparam TimeLimit inf" in sent

def test_results_and_pool(standin):
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    result = standin.client.solve(x[0] - x[1] + 3)
    assert result.sol_count == 4
    assert list(result.pool_obj_val) == [2.0, 3.0, 3.0, 4.0]
    assert len(result.xn) == 4 and list(result.x) == [0.0, 1.0]
    assert result.obj_bound == result.obj_val == 2.0 and result.mip_gap == 0.0
    assert result.runtime == datetime.timedelta(milliseconds=250)
    assert [v for v, _ in result.time_stamps] == [4.0, 3.0, 2.0]
    assert result.var_names == ["C0", "C1"]
    with pytest.raises(ValueError):
        result.x[0] = 1.0
    res = zandrel.solve(x[0] - x[1] + 3, standin.client)
    assert type(res.client_result) is GurobiClient.Result
    assert res.best.objective == 2.0


def test_unavailable_attributes_and_status(standin):
    standin.script("""\
        status 18
        unavailable X
        unavailable ObjVal
        unavailable PoolObjVal
        """)
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    result = standin.client.solve(x[0] + x[1])
    assert str(result.status) == "Unknown" and repr(result.status) == "OptimizationStatusCode.Unknown"
    assert result.x is None and result.obj_val is None and result.pool_obj_val is None
    assert len(result.xn) == 4


@pytest.mark.parametrize("script, message", [
    ("fail GRBsetintparam 10007", "failed to call Gurobi C API GRBsetintparam(env_, name.c_str(), value):10007: "
                                  "standin refused GRBsetintparam"),
    ("fail GRBoptimize 10001", "failed to call Gurobi C API GRBoptimize(model_.get()):10001: standin refused "
                               "GRBoptimize"),
    ("loadenv_fail 10009 env", "standin licence refused"),
    ("loadenv_fail 10009 null", "GRBloadenv failed with code 10009"),
    ("getenv_null", "failed to call Gurobi C API GRBgetenv(model): null pointer is returned"),
    # Gurobi's text is quoted escaped: control characters and bytes that are not UTF-8.
    ("fail GRBoptimize 10001\nmessage bad \\x1b[31mmodel\\x07 Ung\\xfcltig",
     "failed to call Gurobi C API GRBoptimize(model_.get()):10001: bad \\x1b[31mmodel\\x07 Ung\\xfcltig"),
    ("loadenv_fail 10009 env\nmessage licence\\x1b]0;x\\x07 \\xe9chou\\xe9e", "licence\\x1b]0;x\\x07 \\xe9chou\\xe9e"),
    # A secret parameter that Gurobi's text quotes is masked.
    ("fail GRBsetstrparam 10007\nmessage Invalid CloudSecretKey t\\xc3\\xb6k\\xc3\\xa9n-s\\xc3\\xa9cret-\\xe2\\x82\\xac",
     "failed to call Gurobi C API GRBsetstrparam(env_, name.c_str(), value.c_str()):10007: Invalid CloudSecretKey "
     "****et-€"),
])
def test_failures(standin, script, message):
    standin.client.parameters.cloud_secret_key = "tökén-sécret-€"
    standin.script(script)
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    with pytest.raises(RuntimeError) as error:
        standin.client.solve(x[0] + x[1])
    assert str(error.value) == message
    if "loadenv_fail" in script and "env" in script.split()[-1]:
        assert "GRBfreeenv" in standin.calls()


def test_write_failure_and_missing_symbol(standin, tmp_path):
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    standin.client.write_request_data = str(tmp_path / "missing" / "model.lp")
    with pytest.raises(RuntimeError, match=r"GRBwrite\(model_.get\(\), filename.string\(\).c_str\(\)\):10013"):
        standin.client.solve(x[0], dry_run=True)
    client = GurobiClient(STANDIN_NOTUNE)
    with pytest.raises(RuntimeError, match=f"could not find dynamic loading function GRBtunemodel in {STANDIN_NOTUNE}"):
        client.tune(x[0] + x[1])


def test_quadratic_equality_rows_by_version(standin):
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    for version, rows in [("9.1.2", ["<", ">"]), ("9.5.0", ["="])]:
        standin.script(f"version {version}\n")
        open(os.environ["GUROBI_STANDIN_LOG"], "w").close()
        standin.client.solve(x[0], equal_to(x[0] * x[1], 1), dry_run=True)
        assert [line.split()[3] for line in standin.calls() if line.startswith("GRBaddqconstr")] == rows


def test_tuning(standin):
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    standin.client.tune(x[0] + x[1])
    assert "GRBgettuneresult 0" in standin.calls()
    standin.script("tune_count 0\n")
    open(os.environ["GUROBI_STANDIN_LOG"], "w").close()
    standin.client.tune(x[0] + x[1])
    assert "GRBtunemodel" in standin.calls() and not any(c.startswith("GRBgettuneresult") for c in standin.calls())


def test_ctrl_c_stops_a_blocking_optimisation(tmp_path):
    script = tmp_path / "script.txt"
    script.write_text("block\n")
    log = tmp_path / "calls.log"
    code = textwrap.dedent(f"""
        import os, subprocess, zandrel
        gen = zandrel.VariableGenerator(); x = gen.array("Binary", 2)
        client = zandrel.GurobiClient({STANDIN!r})
        client.write_response_data = {str(tmp_path / "s.sol")!r}
        # The interpreter lock stays held during the solve: another process sends Ctrl-C.
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {{os.getpid()}}"])
        try:
            client.solve(x[0] + x[1])
        except RuntimeError as e:
            print("raised", e)
        """)
    out = run_isolated(code, env={"GUROBI_STANDIN_SCRIPT": str(script), "GUROBI_STANDIN_LOG": str(log)})
    assert "raised KeyboardInterrupt" in out
    calls = log.read_text().splitlines()
    assert calls.index("GRBterminate") < calls.index("GRBfreemodel") < calls.index("GRBfreeenv")
    assert not (tmp_path / "s.sol").exists()


def test_parallel_solve_through_gurobi_clients(standin):
    if not hasattr(zandrel, "parallel_solve"):
        pytest.skip("parallel_solve is not in the module yet")
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    results = zandrel.parallel_solve([x[0] - x[1], x[1] - x[0]], standin.client)
    assert [r.best.objective for r in results] == [-1.0, -1.0]


def test_client_surface(tmp_path):
    client = GurobiClient()
    assert str(client) == '{"parameters":{}}' and repr(client) == 'GurobiClient({"parameters":{}})'
    with pytest.raises(ValueError, match="library_path must not be empty"):
        GurobiClient("")
    with pytest.raises(TypeError):
        GurobiClient(None)
    client.write_request_data = "m.lp.gz"
    for name in ["m.LP", "m.gz", ".lp"]:
        with pytest.raises(ValueError, match="for saving the model"):
            client.write_request_data = name
    assert client.write_request_data == "m.lp.gz"
    with pytest.raises(ValueError, match=r"invalid file extension .mps for saving the solution"):
        client.write_response_data = "s.mps"
    client.write_response_data = "s.json.zip"
    p = client.parameters
    p.log_to_console = False
    p.threads = 4
    p.cloud_secret_key = "a-very-secret-key"
    assert str(p) == '{"log_to_console":false,"cloud_secret_key":"****-key","threads":4}'
    assert p.cloud_secret_key == "a-very-secret-key"
    with pytest.raises(TypeError):
        p.log_to_console = 1
    with pytest.raises(TypeError):
        p.threads = 2.0
    p.time_limit = 1.5
    assert p.time_limit == datetime.timedelta(seconds=1, microseconds=500000)
    p.time_limit = None
    assert p.time_limit is None
    degrees = client.acceptable_degrees
    assert str(degrees.objective) == str(degrees.equality_constraints)
    gen = VariableGenerator()
    s = gen.scalar("Ising")
    with pytest.raises(ValueError, match="the degree of the objective polynomial is too high to solve"):
        client.solve(s)
    with pytest.raises(TypeError):
        client.solve(s, dry_run=1)


def test_nothing_found_without_any_library():
    out = run_isolated(textwrap.dedent("""
        import sys
        sys.modules["gurobipy"] = None
        import zandrel
        client = zandrel.GurobiClient()
        gen = zandrel.VariableGenerator(); x = gen.scalar("Binary")
        for call in (lambda: client.version, lambda: client.solve(x)):
            try:
                call()
            except RuntimeError as e:
                print(e)
        """), env={"GUROBI_HOME": ""})
    assert out.splitlines() == ["library is not loaded", "could not find the Gurobi library"]


def gurobipy_library():
    spec = importlib.util.find_spec("gurobipy")
    if spec is None:
        return None
    found = sorted((pathlib.Path(spec.origin).parent / ".libs").glob("libgurobi*.so"))
    return str(found[-1]) if found else None


def test_real_library_loads_and_refuses_its_licence():
    lib = gurobipy_library()
    if lib is None:
        pytest.skip("gurobipy is not installed")
    client = GurobiClient(lib)
    assert client.version.split(".")[0] == "13"
    gen = VariableGenerator()
    x = gen.scalar("Binary")
    with pytest.raises(RuntimeError, match="PIP license can only be used from gurobipy interface"):
        client.solve(x)
    # The default search finds the package's library too.
    assert GurobiClient().version == client.version

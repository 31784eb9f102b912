"""DASClient: parameters and text forms, the model and request file, the calls into the solver
package (the local stand-in of pysoan, tests/standins/pysoan) and the result."""
import datetime
import itertools
import json
import logging
import math
import os
import pathlib

import pytest

import zandrel as z
from ipython_printer import Printer

DAS = z.DASClient
NO_VARIABLES = "DASClient cannot treat models with no variables"
DEGREE = ("the degree of the objective polynomial is too high to solve. The binary/Ising quadratic polynomial or "
          "binary/Ising matrix is required.")
MIXED = "DASClient cannot treat a polynomial with both Binary and Ising variables; convert it to one kind first"
MODEL_KEYS = ["model_type", "size", "const", "term_1", "coef_1", "term_2", "coef_2"]
SOLVE_CALLS = ["SoanSolver", "set_model", "solve", "GetQubits", "GetEnergy", "GetTime", "free"]


@pytest.fixture
def client():
    return DAS()


@pytest.fixture
def gen():
    return z.VariableGenerator()


@pytest.fixture
def b(gen):
    return gen.array("Binary", 8)


@pytest.fixture
def s(gen):
    return gen.array("Ising", 4)


def pretty(obj):
    printer = Printer()
    obj._repr_pretty_(printer, False)
    return printer.calls


def model_sent(pysoan):
    return [kwargs["model"] for name, kwargs in pysoan.calls if name == "set_model"][-1]


def params_sent(pysoan):
    return [kwargs for name, kwargs in pysoan.calls if name == "set_param"]


class TestEnumerations:
    @pytest.mark.parametrize("enum, names", [
        (DAS.Algorithm, ["ALL", "SA", "QMC", "PT"]),
        (DAS.ScheduleType, ["Linear", "Power", "Expo"]),
        (DAS.Proc, ["CPU", "GPU"]),
    ])
    def test_members_values_and_texts(self, enum, names):
        native = {DAS.Algorithm: "DASClientAlgorithm", DAS.ScheduleType: "DASClientScheduleType",
                  DAS.Proc: "DASClientProc"}[enum]
        for value, name in enumerate(names):
            member = getattr(enum, name)
            assert member.value == value
            assert str(member) == name
            assert repr(member) == f"{native}.{name}"


class TestParameters:
    def test_new_parameters_print_an_empty_schedule(self, client):
        p = client.parameters
        assert str(p) == '{"schedule":{}}'
        assert repr(p) == 'DASClient.Parameters({"schedule":{}})'
        assert str(p.schedule) == "{}"
        assert repr(p.schedule) == "DASClient.Parameters.Schedule({})"
        names = ["auto", "algorithm", "trotter", "anneal_time", "repetition", "proc", "schedule_type", "sa_temper",
                 "qmc_gamma", "qmc_temper", "decrease_factor", "pt_temper", "pt_factor"]
        assert all(getattr(p, n) is None for n in names)
        assert not hasattr(p, "is_auto")

    def test_members_in_order_with_flag_named_is_auto(self, client):
        p = client.parameters
        p.schedule.temper = [1.0, 0.5]
        p.algorithm = "qmc"
        p.auto = True
        assert str(p) == '{"is_auto":true,"algorithm":"QMC","schedule":{"temper":[1.0,0.5]}}'
        assert p.algorithm == DAS.Algorithm.QMC

    def test_every_member_set(self, client):
        p = client.parameters
        p.pt_factor, p.pt_temper, p.decrease_factor, p.qmc_temper, p.qmc_gamma, p.sa_temper = 6, 5.0, 4.0, 3.0, 2.0, 1.5
        p.schedule_type, p.proc = DAS.ScheduleType.Expo, "gpu"
        p.repetition, p.anneal_time, p.trotter = 3, 2, 1
        p.algorithm, p.auto = DAS.Algorithm.PT, False
        p.schedule.gamma, p.schedule.temper, p.schedule.anneal_time, p.schedule.algorithm = [0.5], [], 9, "sa"
        assert json.loads(str(p), object_pairs_hook=list) == [
            ("is_auto", False), ("algorithm", "PT"), ("trotter", 1), ("anneal_time", 2), ("repetition", 3),
            ("proc", "GPU"), ("schedule_type", "Expo"), ("sa_temper", 1.5), ("qmc_gamma", 2.0), ("qmc_temper", 3.0),
            ("decrease_factor", 4.0), ("pt_temper", 5.0), ("pt_factor", 6.0),
            ("schedule", [("algorithm", "SA"), ("anneal_time", 9), ("temper", []), ("gamma", [0.5])])]

    @pytest.mark.parametrize("text", ["QMC", "qmc", "qMc"])
    def test_names_ignore_ascii_case(self, client, text):
        client.parameters.algorithm = text
        client.parameters.schedule.algorithm = text
        assert client.parameters.algorithm == client.parameters.schedule.algorithm == DAS.Algorithm.QMC

    @pytest.mark.parametrize("owner, name, text, old, enum", [
        ("parameters", "algorithm", " QMC", "SA", "DASClientAlgorithm"),
        ("parameters", "algorithm", "anneal", None, "DASClientAlgorithm"),
        ("schedule", "algorithm", "QMC ", "PT", "DASClientAlgorithm"),
        ("parameters", "proc", "TPU", "GPU", "DASClientProc"),
        ("parameters", "schedule_type", "log", "Expo", "DASClientScheduleType"),
    ])
    def test_unknown_name_keeps_the_value(self, client, owner, name, text, old, enum):
        target = client.parameters if owner == "parameters" else client.parameters.schedule
        setattr(target, name, old)
        before = getattr(target, name)
        with pytest.raises(ValueError, match=f"^conversion from string {text} to enum type {enum} failed$"):
            setattr(target, name, text)
        assert getattr(target, name) == before and (old is None or str(before) == old)

    @pytest.mark.parametrize("name, good, bad", [
        ("auto", True, 1),
        ("auto", False, 0),
        ("trotter", 4, 2.5),
        ("anneal_time", 4, 2**31),
        ("repetition", 4, "x"),
        ("sa_temper", 0.5, "0.5"),
        ("algorithm", DAS.Algorithm.SA, 1),
        ("proc", DAS.Proc.CPU, DAS.Algorithm.SA),
        ("schedule_type", DAS.ScheduleType.Power, 2),
    ])
    def test_wrong_type_keeps_the_value(self, client, name, good, bad):
        p = client.parameters
        setattr(p, name, good)
        with pytest.raises(TypeError):
            setattr(p, name, bad)
        assert getattr(p, name) == good

    @pytest.mark.parametrize("name, value, stored", [
        ("sa_temper", 7, 7.0),
        ("trotter", "12", 12),
        ("repetition", -(2**31), -(2**31)),
        ("pt_factor", True, 1.0),
    ])
    def test_conversions(self, client, name, value, stored):
        setattr(client.parameters, name, value)
        got = getattr(client.parameters, name)
        assert got == stored and type(got) is type(stored)

    def test_lists_and_none(self, client):
        sch = client.parameters.schedule
        sch.gamma = []
        assert sch.gamma == [] and str(sch) == '{"gamma":[]}'
        sch.temper = (1, 2.5)
        assert sch.temper == [1.0, 2.5]
        with pytest.raises(TypeError):
            sch.temper = [1.0, "x"]
        assert sch.temper == [1.0, 2.5]
        sch.gamma = None
        sch.temper = None
        assert str(sch) == "{}"

    def test_schedule_is_a_live_read_only_view(self, client):
        sch = client.parameters.schedule
        sch.anneal_time = 5
        assert client.parameters.schedule.anneal_time == 5
        assert str(client.parameters) == '{"schedule":{"anneal_time":5}}'
        with pytest.raises(AttributeError):
            client.parameters.schedule = sch
        del client
        assert sch.anneal_time == 5

    @pytest.mark.parametrize("cls", [DAS.Parameters, DAS.Parameters.Schedule, DAS.Result])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize("owner, name, good, bad", [
        ("parameters", "pt_factor", 0.5, [math.nan, math.inf]),
        ("parameters", "sa_temper", 0.5, [-math.inf]),
        ("parameters", "qmc_gamma", 0.5, [math.nan]),
        ("schedule", "temper", [1.0, 0.5], [[1.0, math.nan], [math.inf]]),
        ("schedule", "gamma", [0.5], [[-math.inf]]),
    ])
    def test_non_finite_reals_refused(self, client, owner, name, good, bad):
        record = client.parameters if owner == "parameters" else client.parameters.schedule
        setattr(record, name, good)
        for value in bad:
            with pytest.raises(ValueError, match=f"^{name} must be finite$"):
                setattr(record, name, value)
            assert getattr(record, name) == good
        for text in (str, repr, pretty):
            text(client.parameters)
            text(client)

    def test_pretty_forms(self, client):
        assert pretty(client.parameters.schedule) == [("text", "DASClient.Parameters.Schedule({})")]
        client.parameters.trotter = 3
        client.parameters.schedule.temper = [1.0]
        assert pretty(client.parameters) == [
            ("group", 4, "DASClient.Parameters({", "})"), ("breakable", ""),
            ("text", '"trotter": 3,'), ("breakable",),
            ("text", '"schedule": {'), ("breakable",),
            ("text", '    "temper": ['), ("breakable",),
            ("text", "        1.0"), ("breakable",),
            ("text", "    ]"), ("breakable",),
            ("text", "}"), ("breakable", ""), ("exit", None, None, None)]
        printer = Printer()
        client.parameters._repr_pretty_(printer, True)
        assert printer.calls == [("text", "DASClient.Parameters(...)")]
        with pytest.raises(TypeError):
            client.parameters._repr_pretty_(Printer(), 1)


class TestClient:
    def test_new_client(self, client):
        assert str(client) == '{"parameters":{"schedule":{}}}'
        assert repr(client) == 'DASClient({"parameters":{"schedule":{}}})'
        assert pretty(client) == [("group", 4, "DASClient({", "})"), ("breakable", ""),
                                  ("text", '"parameters": {'), ("breakable",), ('text', '    "schedule": {}'),
                                  ("breakable",), ("text", "}"), ("breakable", ""), ("exit", None, None, None)]
        assert client.version == "1.0.2"
        assert client.write_request_data is None and client.write_response_data is None

    def test_acceptable_degrees(self, client):
        degrees = client.acceptable_degrees
        Q, Zero = z.Degree.Quadratic, z.Degree.Zero
        B, I, N, R = (z.VariableType.Binary, z.VariableType.Ising, z.VariableType.Integer, z.VariableType.Real)
        assert degrees.objective == {B: Q, I: Q, N: Zero, R: Zero}
        assert degrees.equality_constraints == degrees.inequality_constraints == {B: Zero, I: Zero, N: Zero, R: Zero}
        assert client.acceptable_degrees is not degrees

    def test_paths_in_the_text_forms(self, client):
        client.write_response_data = pathlib.Path("out") / "answer.json"
        client.write_request_data = "request.json"
        client.parameters.repetition = 2
        assert client.write_request_data == pathlib.Path("request.json")
        assert str(client) == ('{"write_request_data":"request.json","write_response_data":"out/answer.json",'
                               '"parameters":{"repetition":2,"schedule":{}}}')
        client.write_request_data = b"r.json"
        assert client.write_request_data == pathlib.Path("r.json")
        client.write_request_data = None
        client.write_response_data = ""
        assert client.write_response_data == pathlib.Path("")
        assert str(client) == '{"write_response_data":"","parameters":{"repetition":2,"schedule":{}}}'

    def test_path_setter_refuses_other_objects(self, client):
        client.write_request_data = "a.json"
        with pytest.raises(TypeError):
            client.write_request_data = 5
        assert client.write_request_data == pathlib.Path("a.json")

    def test_path_that_is_not_utf8_fails_in_text(self, client):
        client.write_request_data = b"\xff.json"
        with pytest.raises(RuntimeError, match=r"^WideCharToMultiByte\(\) failed: 0$"):
            str(client)

    def test_parameters_refer_to_the_client(self, client):
        p = client.parameters
        p.trotter = 8
        assert client.parameters.trotter == 8
        del client
        assert p.trotter == 8

    def test_library_path(self, client, pysoan):
        import pysoan as package

        expected = package.__file__
        assert client.library_path == expected
        assert client.library_path == expected
        assert DAS().library_path == expected

    def test_library_path_is_cached_per_client(self, client, pysoan, monkeypatch):
        first = client.library_path
        monkeypatch.setitem(__import__("sys").modules, "pysoan", None)
        assert client.library_path == first
        with pytest.raises(ModuleNotFoundError):
            DAS().library_path

    def test_library_path_without_package(self, client, no_pysoan):
        for _ in range(2):
            with pytest.raises(ModuleNotFoundError):
                client.library_path


class TestOverloads:
    @pytest.mark.parametrize("args", [(), (False,)])
    def test_real_solve(self, client, b, pysoan, args):
        assert isinstance(client.solve(b[0] - b[1], *args), DAS.Result)
        assert pysoan.names() == SOLVE_CALLS

    def test_keyword_and_dry_run(self, client, b, pysoan):
        assert isinstance(client.solve(objective=b[0], dry_run=False), DAS.Result)
        pysoan.reset()
        assert client.solve(b[0], True) is None
        assert client.solve(b[0], dry_run=True) is None
        assert pysoan.calls == []

    @pytest.mark.parametrize("args", [(0,), (1,), (None,), ("x",)])
    def test_dry_run_must_be_a_bool(self, client, b, args):
        with pytest.raises(TypeError):
            client.solve(b[0], *args)

    @pytest.mark.parametrize("objective", [1.0, None, "x"])
    def test_objective_must_be_poly_or_matrix(self, client, objective):
        with pytest.raises(TypeError):
            client.solve(objective)

    def test_array_objective_refused(self, client, b):
        with pytest.raises(TypeError):
            client.solve(b)


class TestModel:
    def test_binary_quadratic(self, client, b, pysoan):
        client.solve(3 + 2 * b[0] - b[0] * b[1])
        model = model_sent(pysoan)
        assert list(model) == MODEL_KEYS
        assert model == {"model_type": "qubo", "size": 2, "const": 3.0, "term_1": [0], "coef_1": [2.0],
                         "term_2": [(0, 1)], "coef_2": [-1.0]}
        assert type(model["const"]) is float and type(model["coef_1"][0]) is float
        assert type(model["term_2"][0]) is tuple

    def test_ising_quadratic(self, client, s, pysoan):
        client.solve(3 + 2 * s[0] - s[0] * s[1])
        assert model_sent(pysoan) == {"model_type": "ising", "size": 2, "const": 3.0, "term_1": [0],
                                      "coef_1": [2.0], "term_2": [(0, 1)], "coef_2": [-1.0]}

    def test_terms_in_term_order_and_size(self, client, b, pysoan):
        client.solve(5 * b[7] + b[5] * b[2] - b[3] + 0.5)
        assert model_sent(pysoan) == {"model_type": "qubo", "size": 8, "const": 0.5, "term_1": [7, 3],
                                      "coef_1": [5.0, -1.0], "term_2": [(2, 5)], "coef_2": [1.0]}

    @pytest.mark.parametrize("make", [
        lambda g, b, s: b[0] * 0 + 4,
        lambda g, b, s: z.Poly(),
    ])
    def test_constant_is_trivial(self, client, gen, b, s, pysoan, make):
        with pytest.raises(ValueError, match=f"^{NO_VARIABLES}$"):
            client.solve(make(gen, b, s))
        assert pysoan.calls == []

    @pytest.mark.parametrize("make", [
        lambda g, b, s: b[0] + g.scalar("Integer", bounds=(0, 3)),
        lambda g, b, s: s[0] + g.scalar("Real"),
        lambda g, b, s: b[0] * b[1] * b[2],
        lambda g, b, s: s[0] * s[1] * s[2] + s[0],
        lambda g, b, s: b[0] * s[0] * s[1],
    ])
    def test_degree_refused_before_the_package(self, client, gen, b, s, no_pysoan, make):
        with pytest.raises(ValueError, match=f"^{DEGREE}$"):
            client.solve(make(gen, b, s))

    @pytest.mark.parametrize("make", [
        lambda b, s: b[0] + s[1],
        lambda b, s: b[0] * s[0] + b[1],
        lambda b, s: s[0] + s[1] * b[2],
    ])
    def test_mixed_binary_and_ising_refused(self, client, b, s, pysoan, tmp_path, make):
        client.write_request_data = tmp_path / "r.json"
        with pytest.raises(ValueError, match=f"^{MIXED}$"):
            client.solve(make(b, s))
        with pytest.raises(ValueError, match=f"^{MIXED}$"):
            client.solve(make(b, s), True)
        assert pysoan.calls == [] and not (tmp_path / "r.json").exists()

    def test_matrix_objective(self, client, gen, pysoan):
        m = gen.matrix("Ising", 3)
        m.quadratic[0, 1] = 1.0
        m.quadratic[2, 1] = -2.0
        m.linear[1] = 0.5
        m.constant = 1.0
        client.solve(m)
        assert model_sent(pysoan) == {"model_type": "ising", "size": 3, "const": 1.0, "term_1": [1],
                                      "coef_1": [0.5], "term_2": [(0, 1), (1, 2)], "coef_2": [1.0, -2.0]}

    def test_matrix_checks(self, client, gen, pysoan):
        m = gen.matrix("Integer", 2, bounds=(0, 2))
        m.quadratic[0, 1] = 1.0
        with pytest.raises(ValueError, match=f"^{DEGREE}$"):
            client.solve(m)
        with pytest.raises(ValueError, match=f"^{NO_VARIABLES}$"):
            client.solve(gen.matrix("Binary", 2))
        assert pysoan.calls == []


class TestPipelineModel:
    """The calls the solve pipeline makes with converted models: the checks are skipped."""

    def test_constant_without_checks(self, testing, client, b):
        assert testing.das_model(b[0] * 0 + 2.5, False) == {
            "model_type": "ising", "size": 1, "const": 2.5, "term_1": [], "coef_1": [], "term_2": [], "coef_2": []}
        assert testing.das_client_model(client, b[0] * 0 + 2.5, True)["model_type"] == "ising"
        with pytest.raises(ValueError, match=f"^{NO_VARIABLES}$"):
            testing.das_client_model(client, b[0] * 0 + 2.5, False)

    def test_qubo_flag_from_binary_variables(self, testing, client, b, s):
        assert testing.das_client_model(client, b[1] - b[0] * b[3], True)["model_type"] == "qubo"
        assert testing.das_client_model(client, s[1] - s[0] * s[3], True)["model_type"] == "ising"

    def test_cubic_term_without_checks(self, testing, client, b):
        with pytest.raises(ValueError, match="^Input polynomial must be quadratic$"):
            testing.das_model(b[0] + b[0] * b[1] * b[2], True)
        with pytest.raises(ValueError, match="^Input polynomial must be quadratic$"):
            testing.das_client_model(client, b[0] * b[1] * b[2], True)

    @pytest.mark.parametrize("qubo", [True, False])
    def test_wrong_kind_without_checks(self, testing, gen, b, s, qubo):
        with pytest.raises(ValueError, match=f"^{MIXED}$"):
            testing.das_model(b[0] + s[0], qubo)
        with pytest.raises(ValueError, match=f"^{MIXED}$"):
            testing.das_model(s[0] if qubo else b[0], qubo)
        with pytest.raises(ValueError, match=f"^{DEGREE}$"):
            testing.das_model(gen.scalar("Real") + (b[0] if qubo else s[0]), qubo)

    def test_solve_model_and_measured_time(self, testing, client, s, pysoan):
        result, elapsed = testing.das_solve_model(client, s[0] * s[1] + s[1])
        assert (result.spins, result.energy) == ([1, -1], -2.0)
        assert pysoan.names() == SOLVE_CALLS
        assert elapsed >= 0.0

    def test_mixed_model_reaches_the_client_as_one_kind(self, testing, client, b, s, pysoan):
        objective = b[0] * s[0] + b[1] - s[1] + 2 * s[0] * s[1]
        converted, _ = z.Model(objective).to_intermediate_model(client.acceptable_degrees)
        result, _ = testing.das_solve_model(client, converted.objective)
        assert model_sent(pysoan)["model_type"] == "qubo"
        best = min(float(objective.substitute({b[0]: x0, b[1]: x1, s[0]: s0, s[1]: s1}))
                   for x0, x1, s0, s1 in itertools.product((0, 1), (0, 1), (-1, 1), (-1, 1)))
        assert result.energy == pytest.approx(best)

    def test_matrix_without_checks(self, testing, client, gen, pysoan):
        m = gen.matrix("Binary", 2)
        assert testing.das_solve_matrix(client, m, True).spins == [-1]
        assert model_sent(pysoan) == {"model_type": "ising", "size": 1, "const": 0.0, "term_1": [], "coef_1": [],
                                      "term_2": [], "coef_2": []}
        with pytest.raises(ValueError, match=f"^{NO_VARIABLES}$"):
            testing.das_solve_matrix(client, m, False)


class TestRequestFile:
    def test_dry_run_writes_model_then_param(self, client, b, tmp_path, pysoan):
        path = tmp_path / "request.json"
        client.write_request_data = path
        client.parameters.algorithm = "SA"
        client.parameters.auto = False
        assert client.solve(3 + 2 * b[0] - b[0] * b[1], True) is None
        assert path.read_text() == (
            '{"model":{"model_type":"qubo","const":3.0,"term_1":[0],"coef_1":[2.0],"term_2":[[0,1]],"coef_2":[-1.0]},'
            '"param":{"is_auto":false,"algorithm":"SA"}}')
        assert pysoan.calls == []

    def test_schedule_kept_when_set(self, client, s, tmp_path):
        path = tmp_path / "request.json"
        client.write_request_data = str(path)
        client.parameters.schedule.anneal_time = 10
        client.solve(s[1] - s[0], True)
        assert json.loads(path.read_text()) == {
            "model": {"model_type": "ising", "const": 0.0, "term_1": [1, 0], "coef_1": [1.0, -1.0], "term_2": [],
                      "coef_2": []},
            "param": {"schedule": {"anneal_time": 10}}}

    def test_replaces_the_file(self, client, b, tmp_path):
        path = tmp_path / "request.json"
        path.write_text("x" * 1000)
        client.write_request_data = path
        client.solve(b[0], True)
        assert path.read_text().startswith('{"model":{"model_type":"qubo"') and path.read_text().endswith("}}")

    @pytest.mark.parametrize("setting", [None, ""])
    def test_dry_run_without_path_checks_nothing(self, client, gen, b, setting):
        client.write_request_data = setting
        assert client.solve(b[0] * 0 + 1, True) is None
        assert client.solve(b[0] * b[1] * b[2], True) is None
        assert client.solve(gen.matrix("Real", 2), True) is None

    def test_dry_run_with_path_checks(self, client, gen, b, tmp_path):
        client.write_request_data = tmp_path / "r.json"
        with pytest.raises(ValueError, match=f"^{NO_VARIABLES}$"):
            client.solve(b[0] * 0 + 1, True)
        m = gen.matrix("Real", 2)
        m.linear[0] = 1.0
        with pytest.raises(ValueError, match=f"^{DEGREE}$"):
            client.solve(m, True)
        assert not (tmp_path / "r.json").exists()

    def test_matrix_dry_run(self, client, testing, gen, tmp_path):
        m = gen.matrix("Binary", 2)
        m.quadratic[0, 1] = 1.5
        path = tmp_path / "m.json"
        client.write_request_data = path
        client.solve(m, True)
        assert json.loads(path.read_text())["model"] == {"model_type": "qubo", "const": 0.0, "term_1": [],
                                                         "coef_1": [], "term_2": [[0, 1]], "coef_2": [1.5]}
        path.unlink()
        testing.das_dry_run_matrix(client, gen.matrix("Binary", 1), True)
        assert json.loads(path.read_text())["model"]["model_type"] == "ising"

    def test_nan_fails_before_the_file(self, client, b, tmp_path):
        path = tmp_path / "r.json"
        client.write_request_data = path
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            client.solve(math.inf * b[0] + b[1], True)
        assert not path.exists()

    def test_unwritable_path(self, client, b, tmp_path):
        client.write_request_data = tmp_path / "missing" / "r.json"
        with pytest.raises(RuntimeError, match="^cannot write file .*r.json"):
            client.solve(b[0], True)

    def test_request_written_before_the_package_is_reached(self, client, b, tmp_path, no_pysoan):
        client.write_request_data = tmp_path / "r.json"
        with pytest.raises(RuntimeError, match="^failed to instantiate SoanSolver object: "):
            client.solve(b[0])
        assert json.loads((tmp_path / "r.json").read_text())["model"]["term_1"] == [0]


class TestPackageCalls:
    def test_call_order_without_parameters(self, client, b, pysoan):
        client.solve(b[0] + b[1])
        assert pysoan.names() == SOLVE_CALLS
        assert pysoan.calls[0] == ("SoanSolver", {}) and pysoan.calls[2] == ("solve", {})

    @pytest.mark.parametrize("setup, expected", [
        (lambda p: setattr(p.schedule, "gamma", [0.1, 0.2]), {"schedule": {"gamma": [0.1, 0.2]}}),
        (lambda p: setattr(p, "auto", False), {"auto": False}),
        (lambda p: setattr(p, "algorithm", DAS.Algorithm.SA), {"algorithm": "SA"}),
    ])
    def test_set_param_gets_the_set_members(self, client, b, pysoan, setup, expected):
        setup(client.parameters)
        client.solve(b[0])
        assert pysoan.names() == SOLVE_CALLS[:2] + ["set_param"] + SOLVE_CALLS[2:]
        assert params_sent(pysoan) == [expected]

    def test_every_parameter_in_order(self, client, b, pysoan):
        p = client.parameters
        p.auto, p.algorithm, p.trotter, p.anneal_time, p.repetition = True, "all", 4, 100, 2
        p.proc, p.schedule_type, p.sa_temper, p.qmc_gamma, p.qmc_temper = "CPU", "power", 1.0, 2.0, 3.0
        p.decrease_factor, p.pt_temper, p.pt_factor = 0.9, 5.0, 6.0
        p.schedule.algorithm, p.schedule.anneal_time, p.schedule.temper, p.schedule.gamma = "pt", 7, [1.0], []
        client.solve(b[0])
        (sent,) = params_sent(pysoan)
        assert list(sent.items()) == [
            ("auto", True), ("algorithm", "ALL"), ("trotter", 4), ("anneal_time", 100), ("repetition", 2),
            ("proc", "CPU"), ("schedule_type", "Power"), ("sa_temper", 1.0), ("qmc_gamma", 2.0), ("qmc_temper", 3.0),
            ("decrease_factor", 0.9), ("pt_temper", 5.0), ("pt_factor", 6.0),
            ("schedule", {"algorithm": "PT", "anneal_time": 7, "temper": [1.0], "gamma": []})]
        assert list(sent["schedule"]) == ["algorithm", "anneal_time", "temper", "gamma"]

    def test_without_package(self, client, b, no_pysoan):
        with pytest.raises(RuntimeError, match="^failed to instantiate SoanSolver object: ModuleNotFoundError: "):
            client.solve(b[0])

    def test_constructor_fails(self, client, b, pysoan):
        pysoan.failures["SoanSolver"] = OSError("no device")
        with pytest.raises(RuntimeError, match="^failed to instantiate SoanSolver object: OSError: no device$"):
            client.solve(b[0])
        assert pysoan.names() == ["SoanSolver"]

    @pytest.mark.parametrize("method", ["set_model", "set_param", "solve"])
    def test_method_fails_and_solver_is_freed(self, client, b, pysoan, method):
        client.parameters.trotter = 2
        pysoan.failures[method] = ValueError(f"{method} refused")
        with pytest.raises(RuntimeError, match=f"^error occurred in pysoan module: ValueError: {method} refused$"):
            client.solve(b[0])
        assert pysoan.names()[-2:] == [method, "free"]

    @pytest.mark.parametrize("method", ["SoanSolver", "set_model", "solve"])
    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_are_not_wrapped(self, client, b, pysoan, method, error):
        pysoan.failures[method] = error()
        with pytest.raises(error):
            client.solve(b[0])
        assert pysoan.names()[-1] == (method if method == "SoanSolver" else "free")

    def test_package_checks_reach_the_message(self, client, b, pysoan):
        pysoan.failures["solve"] = KeyError()
        with pytest.raises(RuntimeError, match="^error occurred in pysoan module: KeyError$"):
            client.solve(b[0])

    @pytest.mark.parametrize("function", ["GetQubits", "GetEnergy", "GetTime"])
    def test_result_function_error_propagates(self, client, b, pysoan, function):
        pysoan.failures[function] = LookupError("no answer")
        with pytest.raises(LookupError, match="^no answer$"):
            client.solve(b[0])
        assert pysoan.names()[-2:] == [function, "free"]

    def test_result_module_missing(self, client, b, pysoan, monkeypatch):
        monkeypatch.setitem(__import__("sys").modules, "pysoan.util.result", None)
        with pytest.raises(ModuleNotFoundError):
            client.solve(b[0])
        assert pysoan.names() == ["SoanSolver", "set_model", "solve", "free"]

    @pytest.mark.parametrize("function, value", [
        ("GetTime", 2),
        ("GetTime", "1.0"),
        ("GetQubits", [0, 200]),
        ("GetQubits", [1, -129]),
        ("GetQubits", [0, 1.0]),
        ("GetQubits", "01"),
        ("GetQubits", b"\x00\x01"),
        ("GetQubits", 5),
        ("GetEnergy", "x"),
        ("GetEnergy", None),
    ])
    def test_refused_answers_are_bad_casts(self, client, b, pysoan, function, value):
        pysoan.answers[function] = value
        with pytest.raises(RuntimeError, match="^bad cast$"):
            client.solve(b[0])
        assert pysoan.names()[-1] == "free"

    @pytest.mark.parametrize("function, value, read", [
        ("GetQubits", (1, -1, 127, -128), [1, -1, 127, -128]),
        ("GetQubits", range(3), [0, 1, 2]),
        ("GetQubits", [True, "1"], [1, 1]),
        ("GetQubits", [], []),
        ("GetEnergy", 3, 3.0),
        ("GetEnergy", True, 1.0),
    ])
    def test_accepted_answers(self, client, b, pysoan, function, value, read):
        pysoan.answers[function] = value
        result = client.solve(b[0])
        assert (result.spins if function == "GetQubits" else result.energy) == read

    def test_numpy_answers(self, client, b, pysoan):
        np = pytest.importorskip("numpy")
        pysoan.answers["GetQubits"] = np.array([1, 0, 1], dtype=np.int8)
        pysoan.answers["GetEnergy"] = np.float32(-1.5)
        pysoan.answers["GetTime"] = np.float64(0.5)
        result = client.solve(b[0])
        assert (result.spins, result.energy, result.execution_time) == (
            [1, 0, 1], -1.5, datetime.timedelta(seconds=0.5))

    def test_free_failure_is_logged(self, client, b, pysoan, caplog):
        caplog.set_level(logging.ERROR, logger="zandrel")
        pysoan.failures["free"] = RuntimeError("device busy")
        result = client.solve(b[0] - 2 * b[1])
        assert result.spins == [0, 1]
        records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "zandrel"]
        assert records == [(logging.ERROR, "failed to free SoanSolver object: RuntimeError: device busy")]


    @pytest.mark.parametrize("call, error, raised, text", [
        ("SoanSolver", OSError("device \x1b[2J\x07gone"), RuntimeError,
         "failed to instantiate SoanSolver object: OSError: device \\x1b[2J\\x07gone"),
        ("solve", ValueError("bad\x1b[2J\x07\nmodel"), RuntimeError,
         "error occurred in pysoan module: ValueError: bad\\x1b[2J\\x07\\nmodel"),
        ("GetQubits", LookupError("no \x1b[2J\x07answer"), LookupError, "no \\x1b[2J\\x07answer"),
    ])
    def test_package_text_is_escaped(self, client, b, pysoan, call, error, raised, text):
        pysoan.failures[call] = error
        with pytest.raises(raised) as e:
            client.solve(b[0])
        assert str(e.value) == text

    def test_free_failure_text_is_escaped(self, client, b, pysoan, caplog):
        caplog.set_level(logging.ERROR, logger="zandrel")
        pysoan.failures["free"] = RuntimeError("busy\x1b[2J\x07")
        client.solve(b[0])
        assert [r.getMessage() for r in caplog.records if r.name == "zandrel"] == [
            "failed to free SoanSolver object: RuntimeError: busy\\x1b[2J\\x07"]


class TestResult:
    @pytest.mark.parametrize("seconds, expected", [
        (1.5, datetime.timedelta(seconds=1.5)),
        (0.25, datetime.timedelta(microseconds=250000)),
        (90061.0000019, datetime.timedelta(days=1, seconds=3661, microseconds=1)),
        (datetime.timedelta(days=2, seconds=5, microseconds=500000), datetime.timedelta(days=2, seconds=5.5)),
        (-1.5, datetime.timedelta(seconds=-1.5)),
    ])
    def test_execution_time(self, client, b, pysoan, seconds, expected):
        pysoan.answers["GetTime"] = seconds
        assert client.solve(b[0]).execution_time == expected

    @pytest.mark.parametrize("seconds, microseconds", [(0.9999999, 999999), (86400 * 3 + 7.25, 3 * 86400000000 + 7250000)])
    def test_microseconds_truncated(self, client, b, pysoan, seconds, microseconds):
        pysoan.answers["GetTime"] = seconds
        assert client.solve(b[0]).execution_time == datetime.timedelta(microseconds=microseconds)

    @pytest.mark.parametrize("seconds, error", [(math.nan, ValueError), (math.inf, OverflowError),
                                                (1e300, OverflowError)])
    def test_execution_time_out_of_range(self, client, b, pysoan, seconds, error):
        pysoan.answers["GetTime"] = seconds
        result = client.solve(b[0])
        with pytest.raises(error):
            result.execution_time

    def test_text_forms(self, client, b, pysoan):
        pysoan.answers.update(GetTime=0.25, GetEnergy=-3, GetQubits=[1, 0, 1])
        result = client.solve(b[0])
        assert str(result) == '{"execution_time":0.25,"energy":-3.0,"spins":[1,0,1]}'
        assert repr(result) == 'DASClient.Result({"execution_time":0.25,"energy":-3.0,"spins":[1,0,1]})'
        assert pretty(result)[:4] == [("group", 4, "DASClient.Result({", "})"), ("breakable", ""),
                                      ("text", '"execution_time": 0.25,'), ("breakable",)]
        spins = result.spins
        spins.append(5)
        assert result.spins == [1, 0, 1]
        with pytest.raises(AttributeError):
            result.energy = 1.0

    def test_nan_energy_fails_in_text_and_response(self, client, b, pysoan, tmp_path):
        pysoan.answers["GetEnergy"] = math.nan
        result = client.solve(b[0])
        assert math.isnan(result.energy)
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            str(result)
        client.write_response_data = tmp_path / "a.json"
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            client.solve(b[0])
        assert pysoan.names()[-1] == "free" and not (tmp_path / "a.json").exists()

    def test_response_file(self, client, b, pysoan, tmp_path):
        pysoan.answers["GetTime"] = 0.5
        client.write_response_data = tmp_path / "answer.json"
        result = client.solve(b[0] - b[1])
        assert (tmp_path / "answer.json").read_text() == str(result) == (
            '{"execution_time":0.5,"energy":-1.0,"spins":[0,1]}')
        client.write_response_data = tmp_path / "missing" / "answer.json"
        with pytest.raises(RuntimeError, match="^cannot write file .*answer.json"):
            client.solve(b[0])
        assert pysoan.names()[-1] == "free"

    def test_result_outlives_the_client(self, b, pysoan):
        result = DAS().solve(b[0] - b[1])
        assert result.spins == [0, 1]


def brute_force(poly, variables, values):
    best = None
    for assignment in itertools.product(values, repeat=len(variables)):
        e = float(poly.substitute({v: a for v, a in zip(variables, assignment)}))
        if best is None or e < best[0]:
            best = (e, list(assignment))
    return best


class TestOptima:
    def test_qubo_optimum(self, client, b, pysoan):
        x = b
        poly = 4 * x[0] * x[1] - 3 * x[0] - 2 * x[1] - 5 * x[2] + 6 * x[1] * x[2] + 2 * x[2] * x[3] - x[3] + 1
        result = client.solve(poly)
        energy, assignment = brute_force(poly, [x[0], x[1], x[2], x[3]], (0, 1))
        assert result.energy == pytest.approx(energy)
        assert result.spins == assignment == [1, 0, 1, 0]
        assert result.execution_time >= datetime.timedelta(0)

    def test_ising_optimum(self, client, s, pysoan):
        poly = s[0] * s[1] + s[1] * s[2] + s[2] * s[3] - 0.5 * s[0] + 0.25
        result = client.solve(poly)
        energy, assignment = brute_force(poly, list(s), (-1, 1))
        assert result.energy == pytest.approx(energy) == -3.25
        assert result.spins == assignment

    def test_matrix_optimum(self, client, gen, pysoan):
        m = gen.matrix("Binary", 3)
        m.quadratic[0, 1] = m.quadratic[1, 0] = 2.0
        m.quadratic[1, 2] = -1.0
        m.linear[0], m.linear[1], m.linear[2] = -1.0, -1.0, 0.5
        result = client.solve(m)
        energy, assignment = brute_force(m.to_poly(), list(m.variable_array), (0, 1))
        assert result.energy == pytest.approx(energy)
        assert result.spins == assignment

    def test_larger_model_by_annealing(self, client, gen, pysoan):
        x = gen.array("Ising", 16)
        poly = sum((x[i] * x[i + 1] for i in range(15)), z.Poly())
        result = client.solve(poly)
        assert result.energy == -15.0
        assert all(result.spins[i] == -result.spins[i + 1] for i in range(15))

"""The D-Wave clients against local samplers in place of the cloud (tests/standins/dwave): the client
classes and their parameters, text forms, the relay token rule, the sampler's graph, direct sampling,
and `zandrel.solve` through each client checked against brute-force optima."""
import datetime
import itertools
import json
import re
import traceback
import urllib.parse

import dimod
import dwave.cloud.exceptions
import pytest

import zandrel as z
from ipython_printer import Printer
from secret_readings import assert_no_secret

CLIENTS = [z.DWaveSamplerClient, z.LeapHybridSamplerClient, z.LeapHybridCQMSamplerClient]
DEFAULT_URL = "https://cloud.dwavesys.com/sapi"
RELAY_URL = "https://relay.zandrel.io/api/dwave"
RELAY_TOKEN = "ZRL-DW" + "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"  # 38 characters


@pytest.fixture
def gen():
    return z.VariableGenerator()


def constructions(log, name):
    return [entry[1] for entry in log if entry[0] == name]


def calls(log, name):
    return [entry for entry in log if entry[0] == name]


def pretty(obj, cycle=False):
    printer = Printer()
    obj._repr_pretty_(printer, cycle)
    return "".join(c[1] for c in printer.calls if c[0] == "text")


def brute_force(objective, constraints, variables, domains):
    """The least objective over the assignments that satisfy every constraint."""
    best = None
    for assignment in itertools.product(*domains):
        values = dict(zip(variables, assignment))
        if all(c.is_satisfied(values) for c in constraints):
            e = float(objective.substitute(values))
            best = e if best is None else min(best, e)
    return best


@pytest.mark.parametrize("cls", CLIENTS)
class TestClientClass:
    def test_defaults_and_settings(self, cls, tmp_path):
        c = cls()
        assert (c.url, c.token, c.proxy, c.write_request_data, c.write_response_data) == (DEFAULT_URL, "", None,
                                                                                         None, None)
        assert str(c.parameters) == "{}"
        assert cls(url="").url == DEFAULT_URL
        with pytest.raises(ValueError, match="^url is empty$"):
            c.url = ""
        assert c.url == DEFAULT_URL
        c.write_request_data = tmp_path / "q.txt"
        assert c.write_request_data == tmp_path / "q.txt"
        c.write_request_data = None
        assert c.write_request_data is None
        with pytest.raises(AttributeError):
            c.parameters = z.DWaveClientParameters()
        with pytest.raises(TypeError):
            c.token = None

    def test_text_forms_mask_token_and_proxy(self, cls, dwave_cloud):
        c = cls(token="secret-token-abcd", proxy="http://user:pw@127.0.0.1:3128")
        c.parameters.num_reads = 10
        text = str(c)
        assert list(json.loads(text)) == ["url", "token", "solver", "proxy", "parameters"]
        assert json.loads(text)["token"] == "****abcd"
        assert json.loads(text)["proxy"] == "http://****@127.0.0.1:3128"
        assert repr(c) == f"{cls.__name__}({text})"
        for form in (text, repr(c), pretty(c)):
            assert "secret-token" not in form and "user:pw" not in form
        assert c.token == "secret-token-abcd"
        assert '"token": ****abcd,' in pretty(c) and '"num_reads": 10' in pretty(c)
        assert pretty(c, cycle=True) == f"{cls.__name__}(...)"
        # The solver id is learnt from a sampler made once.
        assert json.loads(text)["solver"] == c.solver
        assert len(dwave_cloud) == 1

    def test_non_finite_parameters_still_print(self, cls, dwave_cloud):
        c = cls(token="secret-token-abcd")
        c.parameters.chain_strength = float("nan")
        c.parameters.time_limit = float("inf")
        assert str(c.parameters) == '{"chain_strength":NaN, "time_limit":Infinity}'
        assert json.loads(str(c))["parameters"]["time_limit"] == float("inf")
        assert "NaN" in repr(c) and '"time_limit": Infinity' in pretty(c)
        assert '"proxy": None,' in pretty(c)

    def test_relay_token_rule(self, cls, dwave_cloud):
        kind = cls.__name__.replace("Client", "")
        cls(token=RELAY_TOKEN).version
        cls(token=RELAY_TOKEN, url="https://127.0.0.1:1/sapi").version
        cls(token=RELAY_TOKEN[:-1]).version
        cls(token=RELAY_TOKEN, url=DEFAULT_URL + "/").version
        made = constructions(dwave_cloud, kind)
        assert made[0]["endpoint"] == RELAY_URL and re.fullmatch("[0-9a-f]{64}", made[0]["token"])
        assert made[1] == dict(made[0], endpoint="https://127.0.0.1:1/sapi")
        assert made[2] == {"token": RELAY_TOKEN[:-1], "endpoint": DEFAULT_URL, "proxy": None, "solver": None}
        assert made[3]["endpoint"] == DEFAULT_URL + "/" and made[3]["token"] == made[0]["token"]

    def test_sampler_is_kept_until_url_token_or_solver_change(self, cls, dwave_cloud):
        c = cls(proxy="")
        c.properties
        c.proxy = "http://127.0.0.1:3128"
        c.version
        assert len(dwave_cloud) == 1 and dwave_cloud[0][1]["proxy"] == ""
        c.solver = "other"
        assert c.solver == "other" and len(dwave_cloud) == 1
        c.properties
        assert dwave_cloud[-1][1]["solver"] == "other"
        assert c.solver_names and calls(dwave_cloud, "Client")[-1][1]["proxy"] == "http://127.0.0.1:3128"

    def test_caches_follow_the_settings(self, cls, dwave_cloud):
        kind = cls.__name__.replace("Client", "")
        c = cls()
        solver_id = c.solver
        assert len(constructions(dwave_cloud, kind)) == 1
        # The solver drops the sampler but keeps the id a sampler reported.
        c.solver = "other"
        c.solver = ""
        assert c.solver == solver_id and len(constructions(dwave_cloud, kind)) == 1
        # The url and the token drop both, even when set to the value they hold.
        for name in ("token", "url"):
            setattr(c, name, getattr(c, name))
            assert c.solver == solver_id
        assert len(constructions(dwave_cloud, kind)) == 3
        # The proxy and the file paths keep the sampler.
        c.proxy = "http://127.0.0.1:3128"
        c.write_request_data = c.write_response_data = "f.txt"
        c.properties
        assert len(constructions(dwave_cloud, kind)) == 3

    @pytest.mark.parametrize("name", ["url", "token", "proxy"])
    def test_header_settings_refuse_control_characters(self, cls, name):
        c = cls(proxy="http://127.0.0.1:3128")
        before = getattr(c, name)
        with pytest.raises(ValueError, match=f"^{name} must not contain control characters$"):
            setattr(c, name, "http://a\nb")
        assert getattr(c, name) == before
        with pytest.raises(ValueError, match=f"^{name} must not contain control characters$"):
            cls(**{name: "x\x00"})

    def test_solver_names_filter(self, cls, dwave_cloud):
        names = cls().solver_names
        filters = calls(dwave_cloud, "get_solvers")[0][1]
        expected = {z.DWaveSamplerClient: {}, z.LeapHybridSamplerClient: {"supported_problem_types__contains": "bqm"},
                    z.LeapHybridCQMSamplerClient: {"supported_problem_types__contains": "cqm"}}[cls]
        assert filters == dict(online=True, **expected)
        assert len(names) == 1 and isinstance(names[0], str)
        assert not constructions(dwave_cloud, cls.__name__.replace("Client", ""))

    def test_dry_run_flags_match_no_overload(self, cls, gen):
        x = gen.array("Binary", 2)
        for flag in (1, 0, None):
            with pytest.raises(TypeError):
                cls().solve(x[0] * x[1], dry_run=flag)


def test_parameters_object():
    p = z.DWaveClientParameters()
    p.num_reads = 10
    p.annealing_time = 20
    assert str(p) == '{"num_reads":10, "annealing_time":20}'
    assert repr(p) == 'DWaveClientParameters({"num_reads":10, "annealing_time":20})'
    assert p.num_reads == 10
    with pytest.raises(KeyError):
        p.missing
    assert pretty(z.DWaveClientParameters()) == "DWaveClientParameters({})"
    with pytest.raises(TypeError):
        p._repr_pretty_(Printer(), 1)


def test_acceptable_degrees():
    q = z.DWaveSamplerClient().acceptable_degrees
    c = z.LeapHybridCQMSamplerClient().acceptable_degrees
    B, S, I, R = (z.VariableType.Binary, z.VariableType.Ising, z.VariableType.Integer, z.VariableType.Real)
    assert q.objective == {B: z.Degree.Quadratic, S: z.Degree.Quadratic, I: z.Degree.Zero, R: z.Degree.Zero}
    assert set(q.equality_constraints.values()) == {z.Degree.Zero}
    assert c.objective == c.equality_constraints == c.inequality_constraints == {
        B: z.Degree.Quadratic, S: z.Degree.Quadratic, I: z.Degree.Quadratic, R: z.Degree.Linear}


class TestGraph:
    def test_read_once_per_solver(self, dwave_cloud):
        g = z.DWaveSamplerClient(solver="Graph_once").graph
        assert g.type == "Pegasus" and g.shape == [2]
        again = z.DWaveSamplerClient(solver="Graph_once").graph
        assert again.edges == g.edges
        assert len(constructions(dwave_cloud, "DWaveSampler")) == 1


def sampler_graph(monkeypatch, name, num_qubits, nodes=(0, 1), edges=((0, 1),), adjacency=None):
    """The graph that DWaveSamplerClient reads from a stand-in sampler with these num_qubits, nodes,
    couplers and adjacency (by default the one of the couplers)."""
    import dwave_standins

    class Sampler(dwave_standins.StandInDWaveSampler):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.nodelist, self.edgelist = list(nodes), list(edges)
            self.properties = dict(self.properties, num_qubits=num_qubits)

        @property
        def adjacency(self):
            if adjacency is not None:
                return adjacency
            table = {n: set() for n in nodes}
            for u, v in edges:
                table[u].add(v)
                table[v].add(u)
            return table

    monkeypatch.setattr("dwave.system.samplers.DWaveSampler", Sampler)
    return z.DWaveSamplerClient(solver=name).graph


class TestGraphIds:
    @pytest.mark.parametrize("bad", [-1, 2**20, 2**31, 2**32, 2**64])
    @pytest.mark.parametrize("where", ["adjacency key", "neighbour", "node", "coupler"])
    def test_out_of_range_id_is_named(self, dwave_cloud, monkeypatch, bad, where):
        parts = {
            "adjacency key": dict(adjacency={0: [1], 1: [0], bad: []}),
            "neighbour": dict(adjacency={0: [1, bad], 1: [0]}),
            "node": dict(nodes=[0, 1, bad], adjacency={0: [1], 1: [0]}),
            "coupler": dict(edges=[(0, 1), (1, bad)], adjacency={0: [1], 1: [0]}),
        }[where]
        # num_qubits as a sampler that counts ids up to the largest one would give.
        message = rf"^qubit id {bad} of the sampler's graph is out of range \[0, 1048575\]$"
        with pytest.raises(ValueError, match=message):
            sampler_graph(monkeypatch, f"Ids {where} {bad}", max(bad, 1) + 1, **parts)

    def test_largest_id_and_num_qubits(self, dwave_cloud, monkeypatch):
        top = 2**20 - 1
        graph = sampler_graph(monkeypatch, "Ids largest", 2**20, [0, top], [(0, top)])
        assert graph.nodes == [0, top] and graph.edges == [(0, top)]
        adjacency = graph.adjacency
        assert len(adjacency) == 2**20 and adjacency[top] == [0]

    @pytest.mark.parametrize("num_qubits", [-1, 2**20 + 1, 2**31, 2**64])
    def test_num_qubits_out_of_range(self, dwave_cloud, monkeypatch, num_qubits):
        with pytest.raises(ValueError, match=rf"^num_qubits {num_qubits} of the sampler's graph is out of range "
                                             r"\[0, 1048576\]$"):
            sampler_graph(monkeypatch, f"Ids num_qubits {num_qubits}", num_qubits)

    @pytest.mark.parametrize("parts", [dict(nodes=[0, 1.0]), dict(num_qubits=2.0), dict(adjacency={"0": [1]})])
    def test_values_of_another_type_are_a_cast_error(self, dwave_cloud, monkeypatch, parts):
        parts = dict(dict(num_qubits=2, adjacency={0: [1], 1: [0]}), **parts)
        with pytest.raises(RuntimeError, match="^bad cast$"):
            sampler_graph(monkeypatch, f"Ids {parts}", **parts)


class TestDirectSampling:
    def test_qubo_constant_and_files(self, gen, dwave_cloud, tmp_path):
        x, y = gen.array("Binary", 2)
        c = z.DWaveSamplerClient()
        qubits = c.graph.edges[0]
        # The indices serve as qubit labels: the polynomial is put on a coupler of the fabric.
        g2 = z.VariableGenerator()
        q = g2.array("Binary", max(qubits) + 1)
        hardware = q[qubits[0]] * q[qubits[1]] + 2 * q[qubits[1]] + 3
        c.write_request_data = tmp_path / "request.txt"
        c.write_response_data = tmp_path / "response.txt"
        c.parameters.num_reads = 4
        sample_set = c.solve(hardware)
        qubo = calls(dwave_cloud, "sample_qubo")[0]
        assert qubo[1] == {tuple(qubits): 1.0, (qubits[1], qubits[1]): 2.0} and qubo[2] == {"num_reads": 4}
        assert (tmp_path / "request.txt").read_text() == repr(qubo[1])
        assert min(sample_set.record.energy) == 3.0
        assert "energy" in (tmp_path / "response.txt").read_text()

    def test_ising_request_file(self, gen, dwave_cloud, tmp_path):
        s, t = gen.array("Ising", 2)
        c = z.LeapHybridSamplerClient()
        c.write_request_data = tmp_path / "request.txt"
        assert c.solve(s * t - s, dry_run=True) is None
        assert (tmp_path / "request.txt").read_text() == repr({"h": {0: -1.0}, "J": {(0, 1): 1.0}})
        assert not dwave_cloud
        sample_set = c.solve(s * t - s)
        assert min(sample_set.record.energy) == -2.0

    @pytest.mark.parametrize("cls, degree", [
        (z.DWaveSamplerClient, "the degree of the objective polynomial is too high to solve. A binary quadratic "
                               "polynomial is required."),
        (z.LeapHybridSamplerClient, "unsupported variable type is detected. The binary quadratic polynomial is "
                                    "required.")])
    def test_checks(self, cls, degree, gen, dwave_cloud):
        x = gen.array("Binary", 3)
        s = gen.array("Ising", 1)
        n = gen.array("Integer", 1, bounds=(0, 3))
        with pytest.raises(ValueError, match=f"^{cls.__name__} cannot treat a polynomial with no variables$"):
            cls().solve(z.Poly(3.0))
        for poly in (x[0] * x[1] * x[2], x[0] * n[0]):
            with pytest.raises(ValueError, match=re.escape(degree)):
                cls().solve(poly)
        with pytest.raises(ValueError, match="^polynomials that contain both binary and Ising variables is not "):
            cls().solve(x[0] + s[0])
        assert not dwave_cloud

    def test_leap_matrix_without_variables(self, gen):
        m = gen.matrix("Binary", 0)
        with pytest.raises(ValueError, match="^LeapHybridSamplerClient cannot treat a matrix with no variables$"):
            z.LeapHybridSamplerClient().solve(m)

    def test_cqm_constraints_and_bounds(self, gen, dwave_cloud, tmp_path):
        x = gen.array("Binary", 2)
        n = gen.array("Integer", 1, bounds=(0, 10))
        r = gen.array("Real", 1)
        y = gen.array("Binary", 1)
        c = z.LeapHybridCQMSamplerClient()
        c.write_request_data = tmp_path / "cqm.txt"
        constraints = z.equal_to(x[0] + x[1], 1) + z.clamp(n[0] + x[0], (2, 5)) + z.greater_equal(r[0], -1)
        c.solve(n[0] + 3, constraints, dry_run=True)
        assert not dwave_cloud
        text = (tmp_path / "cqm.txt").read_text()
        lines = [line.split(": ", 1)[1] for line in text.splitlines() if re.match(r"^  c[0-9a-f]+: ", line)]
        assert lines == ["Binary(0) + Binary(1) == 1.0", "Integer(2) + Binary(0) >= 2.0",
                         "Integer(2) + Binary(0) <= 5.0", "Real(3) >= -1.0"]
        assert "0.0 <= Integer(2) <= 10.0" in text and "-1e+30 <= Real(3)" in text
        # A cubic constraint is not sent: its penalty joins the objective, which must then be quadratic.
        (tmp_path / "cqm.txt").unlink()
        with pytest.raises(ValueError, match="^Input polynomial must be quadratic$"):
            c.solve(n[0] + 3, z.less_equal(x[0] * x[1] * y[0], 0), dry_run=True)
        assert not (tmp_path / "cqm.txt").exists()

    def test_cqm_objective_checks(self, gen):
        n = gen.array("Integer", 2, bounds=(0, 3))
        r = gen.array("Real", 1, bounds=(0, 3))
        b = gen.array("Binary", 1)
        c = z.LeapHybridCQMSamplerClient()
        c.solve(n[0] * n[1], dry_run=True)
        for poly in (r[0] * r[0], r[0] * b[0]):
            with pytest.raises(ValueError, match="^unsupported variable type is detected. The binary quaratic "):
                c.solve(poly, dry_run=True)
        with pytest.raises(ValueError, match="^LeapHybridCQMSamplerClient cannot treat a polynomial with no "):
            c.solve(z.Poly(2.0))


class TestSolve:
    def test_sampler_qubo_with_constraint(self, gen, dwave_cloud):
        x = gen.array("Binary", 4)
        f = 2 * x[0] * x[1] - x[0] - 3 * x[2] + x[1] * x[3] - 2 * x[3]
        con = z.equal_to(x[0] + x[1] + x[2] + x[3], 2)
        con.weight = 10.0
        client = z.DWaveSamplerClient()
        result = z.solve(f + con, client, embedding_method="minor", num_solves=2)
        best = brute_force(f, [con], list(x), [(0, 1)] * 4)
        assert result.best.feasible and result.best.objective == pytest.approx(best)
        conversion = result.embedding
        assert len(conversion.chains) == 4 and sum(len(c) for c in conversion.chains) == conversion.num_variables
        assert all(0.0 <= f <= 1.0 for f in conversion.chain_break_fractions)
        assert result.execution_time == datetime.timedelta(milliseconds=24)
        assert isinstance(result.client_result, dimod.SampleSet)
        assert result.client_result is result.client_result
        assert len(calls(dwave_cloud, "sample_qubo")) == 2

    def test_parallel_solve_runs_every_dwave_client_on_the_calling_thread(self, gen, dwave_cloud):
        x = gen.array("Binary", 4)
        f = 2 * x[0] * x[1] - x[0] - 3 * x[2] + x[1] * x[3] - 2 * x[3]
        con = z.equal_to(x[0] + x[1] + x[2] + x[3], 2)
        con.weight = 10.0
        clients = [z.DWaveSamplerClient(), z.LeapHybridSamplerClient(), z.LeapHybridCQMSamplerClient()]
        results = z.parallel_solve(f + con, clients, embedding_method="minor", num_solves=[2, 1, 1])
        best = brute_force(f, [con], list(x), [(0, 1)] * 4)
        assert [r.num_solves for r in results] == [2, 1, 1]
        assert all(r.best.feasible and r.best.objective == pytest.approx(best) for r in results)
        assert results[0].embedding is not None and results[1].embedding is None
        assert len(calls(dwave_cloud, "sample_qubo")) == 3 and len(calls(dwave_cloud, "sample_cqm")) == 1

    # Beyond 2**63 microseconds: these wrapped around in 64 bits (the second to 5 seconds).
    @pytest.mark.parametrize("timeout, negative", [
        (datetime.timedelta.max, datetime.timedelta.min),
        (datetime.timedelta(microseconds=2**64 + 5_000_000), datetime.timedelta(microseconds=-2**64 - 5_000_000)),
    ])
    def test_long_embedding_timeouts(self, gen, dwave_cloud, timeout, negative):
        x = gen.array("Binary", 3)
        f = x[0] * x[1] - x[1] * x[2] - x[0]
        best = brute_force(f, [], list(x), [(0, 1)] * 3)
        result = z.solve(f, z.DWaveSamplerClient(), embedding_method="minor", embedding_timeout=timeout)
        assert result.best.objective == pytest.approx(best)
        results = z.parallel_solve(f, [z.DWaveSamplerClient()], embedding_method="minor",
                                   embedding_timeout=[timeout])
        assert results[0].best.objective == pytest.approx(best)
        with pytest.raises(ValueError, match="^timeout must be positive$"):
            z.solve(f, z.DWaveSamplerClient(), embedding_method="minor", embedding_timeout=negative)

    def test_clique_embeddings_from_many_threads(self, dwave_cloud, monkeypatch, tmp_path):
        """minorminer's clique cache replaces its files outside its own locks: the module's searches
        run one at a time, so eight threads of ten solves each all succeed."""
        import threading

        from minorminer import busclique

        # A cache folder of this test's own, out of reach of other processes.
        monkeypatch.setattr(busclique.busgraph_cache, "cache_rootdir",
                            staticmethod(lambda version=None: str(tmp_path / "busclique")))
        errors, objectives = [], []

        def work():
            client = z.DWaveSamplerClient()
            x = z.VariableGenerator().array("Binary", 4)
            f = x[0] * x[1] + x[1] * x[2] + x[2] * x[3] + x[0] * x[3] + x[0] * x[2] - x[0] - x[3]
            for _ in range(10):
                try:
                    objectives.append(z.solve(f, client, embedding_method="clique").best.objective)
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    errors.append(f"{type(e).__name__}: {e}")

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert objectives == [-1.0] * 80
        assert (tmp_path / "busclique" / "clique" / ".lru").exists()

    def test_sampler_ising(self, gen, dwave_cloud):
        s = gen.array("Ising", 3)
        f = s[0] * s[1] + s[1] * s[2] - 0.5 * s[0]
        result = z.solve(f, z.DWaveSamplerClient(), embedding_method="minor")
        assert result.best.objective == pytest.approx(brute_force(f, [], list(s), [(-1, 1)] * 3))
        assert calls(dwave_cloud, "sample_ising")

    def test_leap_hybrid(self, gen, dwave_cloud):
        x = gen.array("Binary", 4)
        f = x[0] * x[1] - 2 * x[2] + 3 * x[1] * x[3] - x[3] + 1
        con = z.less_equal(x[0] + x[2] + x[3], 1)
        result = z.solve(f + con, z.LeapHybridSamplerClient())
        assert result.best.feasible
        assert result.best.objective == pytest.approx(brute_force(f, [con], list(x), [(0, 1)] * 4))
        assert result.execution_time == datetime.timedelta(microseconds=1500)

    def test_leap_cqm_integer_and_real(self, gen, dwave_cloud):
        n = gen.array("Integer", 2, bounds=(0, 3))
        r = gen.array("Real", 1, bounds=(1, 3))
        x = gen.array("Binary", 1)
        f = -n[0] * n[1] + 2 * x[0] + r[0]
        cons = [z.less_equal(n[0] + n[1], 4), z.greater_equal(n[0] + x[0], 1), z.equal_to(n[1] - x[0], 2)]
        model = f + cons[0] + cons[1] + cons[2]
        result = z.solve(model, z.LeapHybridCQMSamplerClient())
        best = brute_force(f, cons, [n[0], n[1], r[0], x[0]], [range(4), range(4), (1, 2, 3), (0, 1)])
        assert result.best.feasible and result.best.objective == pytest.approx(best)
        sent = calls(dwave_cloud, "sample_cqm")[0][1]
        assert "Real" in sent and "Integer" in sent

    @pytest.mark.parametrize("cls", CLIENTS)
    def test_dry_run_sends_nothing(self, cls, gen, dwave_cloud, tmp_path):
        x = gen.array("Binary", 3)
        client = cls(solver="Dry_" + cls.__name__)
        client.write_request_data = tmp_path / "request.txt"
        result = z.solve(x[0] * x[1] - x[2], client, dry_run=True, num_solves=2, embedding_method="minor")
        assert result.num_solves == 2 and result.client_result is None and len(result.solutions) == 0
        assert (tmp_path / "request.txt").exists()
        assert not [e for e in dwave_cloud if e[0].startswith("sample")]


RAW = "solver says \x1b[2J\x07no"
ESCAPED = "solver says \\x1b[2J\\x07no"


class OwnText(Exception):
    def __str__(self):
        return RAW


def raising(error):
    def call(*args, **kwargs):
        raise error
    return call


def binary(gen):
    x = gen.array("Binary", 2)
    return x[0] - x[1] + 2 * x[0] * x[1]


class TestPackageErrors:
    """The packages' errors keep their type; control characters in their text are escaped."""

    @pytest.mark.parametrize("target, method, error, act, text", [
        ("StandInDWaveSampler", "__init__", ValueError(RAW), lambda gen: z.solve(binary(gen), z.DWaveSamplerClient()),
         ESCAPED),
        ("StandInDWaveSampler", "sample_qubo", dwave.cloud.exceptions.SolverFailureError(RAW),
         lambda gen: z.DWaveSamplerClient().solve(binary(gen)), ESCAPED),
        ("StandInLeapHybridSampler", "sample_qubo", ValueError(RAW),
         lambda gen: z.solve(binary(gen), z.LeapHybridSamplerClient(), num_solves=2), ESCAPED),
        ("StandInLeapHybridCQMSampler", "sample_cqm", dwave.cloud.exceptions.SolverError(RAW),
         lambda gen: z.parallel_solve([binary(gen)], z.LeapHybridCQMSamplerClient()), ESCAPED),
        ("StandInCloudClient", "get_solvers", ValueError(RAW), lambda gen: z.LeapHybridSamplerClient().solver_names,
         ESCAPED),
        # Shown by repr already: left as it is, not escaped twice.
        ("StandInDWaveSampler", "sample_qubo", KeyError(RAW), lambda gen: z.DWaveSamplerClient().solve(binary(gen)),
         repr(RAW)),
    ])
    def test_text_is_escaped(self, gen, dwave_cloud, monkeypatch, target, method, error, act, text):
        import dwave_standins

        monkeypatch.setattr(getattr(dwave_standins, target), method, raising(error))
        with pytest.raises(type(error)) as raised:
            act(gen)
        assert raised.value is error and str(raised.value) == text

    def test_text_of_its_own_is_replaced(self, gen, dwave_cloud, monkeypatch):
        import dwave_standins

        error = OwnText()
        monkeypatch.setattr(dwave_standins.StandInDWaveSampler, "sample_qubo", raising(error))
        with pytest.raises(RuntimeError) as raised:
            z.solve(binary(gen), z.DWaveSamplerClient())
        assert str(raised.value) == f"test_dwave_client.OwnText: {ESCAPED}"
        assert raised.value.__cause__ is error


# -- the client's secrets as its packages are given them (the token as set and as sent, the passwords
# of the endpoint and the proxy), masked in their errors and in the text of what they answer; the
# endpoint shows as it is, its password aside. The HTTP clients' records: test_client_texts.py.

TOKEN = "tökén/ünï+cødé=sécret-6789"
PASSWORD = "pässwörd-€-0123"
PROXY_PASSWORD = "prøxy-sécret-4567"
URL = f"https://alice:{PASSWORD}@cloud.example/sapi"
PROXY = f"http://bob:{PROXY_PASSWORD}@127.0.0.1:3128"

# A client's (token, url, proxy): a token sent as it is; a relay-form token (sent as its digest) to
# the relay and to a url of its own; no secret at all, the control.
SETTINGS = {
    "token": (TOKEN, URL, PROXY),
    "relay": (RELAY_TOKEN, DEFAULT_URL, PROXY),
    "relay, own url": (RELAY_TOKEN, URL, PROXY),
    "no secret": ("", "https://cloud.example/sapi", None),
}


def shown(secret):
    return "****" + secret[-4:] if len(secret) > 8 else "****" if secret else ""


def shown_url(url):
    """A url or proxy as service text that quotes it shows: its password masked."""
    for password in (PASSWORD, PROXY_PASSWORD):
        url = url.replace(f":{password}@", f":{shown(password)}@")
    return url


def given_to(kind):
    """What the last package object of `kind` was made with (token, endpoint, proxy)."""
    import dwave_standins

    return [entry[1] for entry in dwave_standins.LOG if entry[0] == kind][-1]


def secrets_of(settings, given):
    token, url, proxy = settings
    return [s for s in (token, given["token"], PASSWORD * (PASSWORD in url), PROXY_PASSWORD * bool(proxy)) if s]


def refusal(given):
    return f"refused {given['token']} at {given['endpoint']}/problems via {given['proxy']}"


def shown_refusal(given):
    return refusal({"token": shown(given["token"]), "endpoint": shown_url(given["endpoint"]),
                    "proxy": shown_url(str(given["proxy"]))})


class Refusing:
    """A package call that refuses, quoting what its package object of `kind` was given."""

    def __init__(self, kind):
        self.kind = kind

    def __call__(self, *args, **kwargs):
        self.given = kwargs if "token" in kwargs else given_to(self.kind)
        self.error = ValueError(refusal(self.given))
        raise self.error


# Each kind of package object that a client makes, refusing where it is made or called.
REFUSALS = [
    ("DWaveSampler", "StandInDWaveSampler", "sample_qubo", z.DWaveSamplerClient, lambda c, gen: c.solve(binary(gen))),
    ("LeapHybridSampler", "StandInLeapHybridSampler", "__init__", z.LeapHybridSamplerClient,
     lambda c, gen: z.solve(binary(gen), c)),
    ("LeapHybridCQMSampler", "StandInLeapHybridCQMSampler", "sample_cqm", z.LeapHybridCQMSamplerClient,
     lambda c, gen: c.solve(binary(gen))),
    ("Client", "StandInCloudClient", "get_solvers", z.DWaveSamplerClient, lambda c, gen: c.solver_names),
]


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS)
@pytest.mark.parametrize("kind, target, method, cls, act", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_package_error_masks_what_the_package_was_given(kind, target, method, cls, act, settings, gen, dwave_cloud,
                                                         monkeypatch):
    import dwave_standins

    refusing = Refusing(kind)
    monkeypatch.setattr(getattr(dwave_standins, target), method, refusing)
    token, url, proxy = settings
    with pytest.raises(ValueError) as raised:
        act(cls(token=token, url=url, proxy=proxy), gen)
    assert raised.value is refusing.error
    assert str(raised.value) == shown_refusal(refusing.given)
    assert_no_secret(["".join(traceback.format_exception(raised.value)), repr(raised.value)],
                     secrets_of(settings, refusing.given))


def test_http_client_shows_its_endpoint_alike(kelvorth_service, gen):
    """The control: an HTTP client's service quoting the same."""
    url = kelvorth_service.url.replace("http://", f"http://alice:{PASSWORD}@")
    given = {"token": TOKEN, "endpoint": url, "proxy": None}
    kelvorth_service.script({"match": "POST /solve", "status": 401, "body": json.dumps({"error": refusal(given)})})
    with pytest.raises(RuntimeError) as raised:
        z.KelvorthClient(token=TOKEN, url=url).solve(binary(gen))
    assert str(raised.value) == f"401: Unauthorized, {shown_refusal(given)}"


def quoting_info(given):
    """Info of a sample set that quotes what its sampler was given, in the forms that a service's or a
    package's text may hold it."""
    token = given["token"]
    everything = f"token {token}, url {given['endpoint']}, proxy {given['proxy']}"
    return {"message": everything, "body": json.dumps({"error": everything}).replace("/", "\\/"),
            "escaped": "".join(f"\\u{ord(c):04x}" for c in token), "query": urllib.parse.quote(everything),
            "raw": everything.encode(), "nested": [{"token": (token,)}, {token: 1}], "endpoint": given["endpoint"]}


ANSWERS = [("DWaveSampler", "StandInDWaveSampler", "sample_qubo", z.DWaveSamplerClient),
           ("LeapHybridSampler", "StandInLeapHybridSampler", "sample_qubo", z.LeapHybridSamplerClient),
           ("LeapHybridCQMSampler", "StandInLeapHybridCQMSampler", "sample_cqm", z.LeapHybridCQMSamplerClient)]


@pytest.mark.parametrize("quotes", [True, False], ids=["quoting", "quoting nothing"])
@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS)
@pytest.mark.parametrize("kind, target, method, cls", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_answer_texts_mask_what_the_package_was_given(kind, target, method, cls, settings, quotes, gen, dwave_cloud,
                                                      monkeypatch, tmp_path):
    import dwave_standins

    answer = getattr(dwave_standins, target).__dict__[method]

    def sample(self, *args, **kwargs):
        sample_set = answer(self, *args, **kwargs)
        sample_set.info.update(quoting_info(given_to(kind)) if quotes else {"problem_id": "p-1"})
        return sample_set

    monkeypatch.setattr(getattr(dwave_standins, target), method, sample)
    token, url, proxy = settings
    client = cls(token=token, url=url, proxy=proxy)
    client.write_response_data = tmp_path / "response.txt"
    result = z.solve(binary(gen), client)  # no constant: the file shows the energies of client_result
    texts = {"repr": repr(result), "str": str(result), "pretty": pretty(result),
             "file": client.write_response_data.read_text()}
    given = given_to(kind)
    secrets = secrets_of(settings, given)
    assert_no_secret(texts.values(), secrets)
    vendor = repr(result.client_result)
    if quotes and secrets:
        assert vendor not in texts.values()
        for form in ("repr", "pretty", "file"):
            assert f"'endpoint': '{shown_url(given['endpoint'])}'" in texts[form]
    else:
        assert vendor in texts["repr"] and vendor in texts["pretty"] and texts["file"] == vendor
    assert str(result.client_result) in texts["str"]

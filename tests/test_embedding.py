"""Embedding of quadratic polynomials onto hardware graphs: embed, to_edges and EmbeddingMethod.

Graphs come from the test extension (topology fabrics and graphs from coupler lists); embeddings
are checked here against the graph's couplers, independently of the embedding library.
"""
import datetime
import itertools
import os
import pathlib
import random
import sys
import textwrap
import time
import types

import numpy as np
import pytest

import zandrel
from isolated import interrupt_isolated, run_isolated, sigint_script

BOTH_FAILED = ("both clique and minor embeddings failed: the problem size may be too large to embed in "
               "the target graph")
MINOR_FAILED = "minor embedding failed: the problem size may be too large to embed in the target graph"
CLIQUE_FAILED = "clique embedding failed: the problem size may be too large to embed in the target graph"
NOT_DWAVE = "graph type is not a D-Wave graph type"
CHIMERA, PEGASUS, ZEPHYR = 2, 3, 4


@pytest.fixture(scope="module")
def fabrics(testing):
    return {
        "chimera": testing.fabric("chimera", [4, 4, 4]),
        "pegasus": testing.fabric("pegasus", [6]),
        "zephyr": testing.fabric("zephyr", [3, 2]),
    }


def binary(n):
    return zandrel.VariableGenerator().array("Binary", n)


def complete_poly(n, kind="Binary", seed=0):
    rng = random.Random(seed)
    x = zandrel.VariableGenerator().array(kind, n)
    p = 0.5 * x[0]
    for i, j in itertools.combinations(range(n), 2):
        p += rng.uniform(-2, 2) * x[i] * x[j]
    return p


def sparse_poly(n, seed):
    """A connected sparse graph: a cycle plus random chords."""
    rng = random.Random(seed)
    x = binary(n)
    p = 1.0 + x[0]
    edges = {(i, (i + 1) % n) for i in range(n)} | {tuple(rng.sample(range(n), 2)) for _ in range(n // 2)}
    for i, j in edges:
        p += rng.uniform(0.5, 2) * x[i] * x[j]
    return p


def check_embedding(graph, edges, chains, n):
    """Chains disjoint, each non-empty and connected on the graph's couplers; every logical edge
    carried by at least one coupler between the two chains."""
    couplers = {frozenset(e) for e in graph.edges}
    nodes = set(graph.nodes)
    assert len(chains) == n
    owner = {}
    for i, chain in enumerate(chains):
        chain = [int(q) for q in chain]
        assert chain, f"chain {i} is empty"
        assert set(chain) <= nodes
        for q in chain:
            assert q not in owner, f"qubit {q} in chains {owner[q]} and {i}"
            owner[q] = i
        reached, todo = {chain[0]}, [chain[0]]
        while todo:
            u = todo.pop()
            for v in chain:
                if v not in reached and frozenset((u, v)) in couplers:
                    reached.add(v)
                    todo.append(v)
        assert reached == set(chain), f"chain {i} is not connected"
    for i, j in edges:
        if i != j:
            assert any(frozenset((u, v)) in couplers for u in chains[i] for v in chains[j]), (i, j)


def energy(terms, assignment):
    return sum(c * np.prod([assignment[i] for i in key]) for key, c in terms.items())


def check_spread(poly, embedded, chains, graph, spin=False):
    """With every chain intact, the embedded energy equals the logical energy (for spins, up to the
    constant that the intact chain couplers add)."""
    logical_terms, qubit_terms = poly.as_dict(), embedded.as_dict()
    couplers = {tuple(sorted(e)) for e in graph.edges}
    for key in qubit_terms:
        assert len(key) < 2 or tuple(sorted(key)) in couplers
    rng = random.Random(1)
    values = (-1, 1) if spin else (0, 1)
    offsets = set()
    for _ in range(20):
        logical = [rng.choice(values) for _ in chains]
        qubits = {}
        for i, chain in enumerate(chains):
            for q in chain:
                qubits[int(q)] = logical[i]
        offsets.add(round(energy(qubit_terms, qubits) - energy(logical_terms, logical), 9))
    assert offsets == {0.0} or (spin and len(offsets) == 1)


class TestMinorEmbedding:
    @pytest.mark.parametrize("topology", ["chimera", "pegasus", "zephyr"])
    @pytest.mark.parametrize("make, n", [(complete_poly, 6), (complete_poly, 12), (sparse_poly, 30)])
    def test_chains_cover_every_edge(self, fabrics, topology, make, n):
        graph = fabrics[topology]
        poly = make(n) if make is complete_poly else make(n, seed=n)
        embedded, chains, edges = zandrel.embed(poly, graph, "minor", 20.0)
        assert edges == zandrel.to_edges(poly)
        check_embedding(graph, edges, chains, n)
        check_spread(poly, embedded, chains, graph)

    def test_ising_polynomial(self, fabrics):
        poly = complete_poly(8, "Ising")
        embedded, chains, edges = zandrel.embed(poly, fabrics["pegasus"], zandrel.EmbeddingMethod.Minor)
        check_embedding(fabrics["pegasus"], edges, chains, 8)
        check_spread(poly, embedded, chains, fabrics["pegasus"], spin=True)
        assert all(v.type == zandrel.VariableType.Ising for v in embedded.variables)

    def test_too_large_for_the_graph(self, testing):
        small = testing.fabric("chimera", [1, 1, 4])
        with pytest.raises(RuntimeError, match=f"^{MINOR_FAILED}$"):
            zandrel.embed(complete_poly(12), small, "minor", 0.5)

    def test_time_out_ends_a_long_search(self, testing):
        # K_40 does not fit: the search would run its ten tries for far longer than the limit.
        graph = testing.fabric("chimera", [3, 3, 4])
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=f"^{MINOR_FAILED}$"):
            zandrel.embed(complete_poly(40), graph, "minor", datetime.timedelta(milliseconds=300))
        assert time.monotonic() - start < 5

    def test_graph_of_any_type(self, testing):
        triangle = testing.make_graph(0, [], [0, 1, 2], [(0, 1), (1, 2), (0, 2)], 3)
        embedded, chains, _ = zandrel.embed(complete_poly(3), triangle, "minor")
        assert sorted(int(c[0]) for c in chains) == [0, 1, 2]


class TestCliqueEmbedding:
    @pytest.mark.parametrize("topology, n", [("chimera", 10), ("pegasus", 20), ("zephyr", 12)])
    def test_chains_form_a_clique(self, fabrics, topology, n):
        graph = fabrics[topology]
        x = binary(n)
        poly = x[0] * x[n - 1] + x[1]
        embedded, chains, edges = zandrel.embed(poly, graph, "clique")
        all_pairs = [(i, j) for i, j in itertools.combinations(range(n), 2)]
        check_embedding(graph, all_pairs, chains, n)
        check_spread(poly, embedded, chains, graph)

    def test_unused_ids_below_n_get_chains(self, fabrics):
        x = binary(3)
        _, chains, edges = zandrel.embed(x[0] * x[2], fabrics["pegasus"], "clique")
        assert edges == [(0, 2)]
        assert len(chains) == 3 and all(len(c) > 0 for c in chains)

    def test_no_clique_that_large(self, fabrics):
        with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
            zandrel.embed(complete_poly(200), fabrics["zephyr"], "clique")

    def test_time_out_is_not_used(self, fabrics):
        _, chains, _ = zandrel.embed(complete_poly(4), fabrics["pegasus"], "clique", -1.0)
        assert len(chains) == 4

    def test_dwave_networkx_deprecation_notice_stays_inside(self):
        # dwave_networkx warns when it is first imported (here by the clique search); that notice is
        # not the user's, and the filter that keeps it back does not outlast the import.
        out = run_isolated("""
import sys, warnings
warnings.simplefilter("error", DeprecationWarning)
import zandrel, _zandrel_testing
x = zandrel.VariableGenerator().array("Binary", 3)
zandrel.embed(x[0] * x[2], _zandrel_testing.fabric("pegasus", [6]), "clique")
print("dwave_networkx" in sys.modules, any("dwave" in str(f[1]) for f in warnings.filters))
""")
        assert out == "True False\n"


@pytest.fixture
def fake_packages(monkeypatch):
    """Stand-ins for dwave_networkx and minorminer.busclique that record their calls and give a
    preset answer."""
    calls = []
    state = types.SimpleNamespace(answer={}, calls=calls)

    def constructor(name):
        def make(*args, **kwargs):
            calls.append((name, args, kwargs))
            return "graph"
        return make

    networkx = types.ModuleType("dwave_networkx")
    for name in ("chimera_graph", "pegasus_graph", "zephyr_graph"):
        setattr(networkx, name, constructor(name))
    busclique = types.ModuleType("minorminer.busclique")

    def find_clique_embedding(n, g):
        calls.append(("find_clique_embedding", (n, g), {}))
        return state.answer

    busclique.find_clique_embedding = find_clique_embedding
    monkeypatch.setitem(sys.modules, "dwave_networkx", networkx)
    monkeypatch.setitem(sys.modules, "minorminer.busclique", busclique)
    return state


class TestCliquePackages:
    @pytest.mark.parametrize("graph_type, shape, name", [
        (CHIMERA, [16, 16, 4], "chimera_graph"),
        (PEGASUS, [16], "pegasus_graph"),
        (ZEPHYR, [6, 4], "zephyr_graph"),
    ])
    def test_constructor_arguments(self, testing, fake_packages, graph_type, shape, name):
        graph = testing.make_graph(graph_type, shape, [30, 31, 45], [(30, 31), (30, 45)], 46)
        fake_packages.answer = {0: [30]}
        assert testing.clique_step(1, graph) == [[30]]
        assert fake_packages.calls == [
            (name, tuple(shape), {"node_list": [30, 31, 45], "edge_list": [(30, 31), (30, 45)]}),
            ("find_clique_embedding", (1, "graph"), {}),
        ]

    @pytest.mark.parametrize("answer, chains", [
        ({0: [30, 31], 2: [45]}, [[30, 31], [], [45]]),
        ({np.int64(1): np.array([7, 8], dtype=np.uint32), 0: (5,)}, [[5], [7, 8], []]),
        ({True: [1]}, [[], [1], []]),
    ])
    def test_answer_to_chains(self, testing, fake_packages, answer, chains):
        fake_packages.answer = answer
        assert testing.clique_step(3, testing.make_graph(PEGASUS, [2], [], [], 0)) == chains

    @pytest.mark.parametrize("answer, error, text", [
        ({3: [1]}, RuntimeError, "minorminer.busclique.find_clique_embedding returns invalid chain map"),
        ({}, RuntimeError, CLIQUE_FAILED),
        ([[1], [2]], RuntimeError, "bad cast"),
        ({-1: [1]}, RuntimeError, "bad cast"),
        ({"0": [1]}, RuntimeError, "bad cast"),
        ({0: [2**32]}, RuntimeError, "bad cast"),
        ({0: 5}, RuntimeError, "bad cast"),
        ({0: [1.5]}, RuntimeError, "bad cast"),
    ])
    def test_refused_answers(self, testing, fake_packages, answer, error, text):
        fake_packages.answer = answer
        with pytest.raises(error, match=f"^{text}$"):
            testing.clique_step(3, testing.make_graph(PEGASUS, [2], [], [], 0))

    @pytest.mark.parametrize("graph_type", [-1, 0, 1, 5])
    def test_other_types_call_no_package(self, testing, fake_packages, graph_type):
        with pytest.raises(RuntimeError, match=f"^{NOT_DWAVE}$"):
            testing.clique_step(2, testing.make_graph(graph_type, [16], [], [], 0))
        assert fake_packages.calls == []

    def test_package_errors_pass_unchanged(self, testing, fake_packages, monkeypatch):
        def fail(*args, **kwargs):
            raise KeyError("no such graph")
        monkeypatch.setattr(sys.modules["dwave_networkx"], "pegasus_graph", fail)
        with pytest.raises(KeyError, match="no such graph"):
            zandrel.embed(complete_poly(3), testing.make_graph(PEGASUS, [2], [], [], 0), "default")


class TestMethodChoice:
    @pytest.mark.parametrize("method", ["PARALLEL", "Parallel", "parallel", zandrel.EmbeddingMethod.Parallel])
    def test_parallel_by_name_or_entry(self, fabrics, method):
        poly = complete_poly(10)
        _, chains, edges = zandrel.embed(poly, fabrics["pegasus"], method, 5.0)
        check_embedding(fabrics["pegasus"], edges, chains, 10)

    @pytest.mark.parametrize("name", ["fast", "min", " minor", "minor ", ""])
    def test_unknown_name_fails_first(self, testing, name):
        kings = testing.make_graph(1, [], [], [], 0)
        message = f"conversion from string {name} to enum type EmbeddingMethod failed"
        with pytest.raises(ValueError) as info:
            zandrel.embed(complete_poly(3), kings, name, -1.0)
        assert str(info.value) == message

    def test_default_prefers_the_clique(self, fabrics):
        # A path of 20 variables: a clique embedding uses many more qubits than a minor one.
        x = binary(20)
        poly = sum(x[i] * x[i + 1] for i in range(19))
        _, default_chains, _ = zandrel.embed(poly, fabrics["pegasus"], "default")
        _, clique_chains, _ = zandrel.embed(poly, fabrics["pegasus"], "clique")
        _, parallel_chains, _ = zandrel.embed(poly, fabrics["pegasus"], "parallel", 5.0)
        total = lambda chains: sum(len(c) for c in chains)
        assert total(default_chains) == total(clique_chains)
        assert total(parallel_chains) < total(clique_chains)

    def test_default_falls_back_to_minor(self, fabrics):
        # 40 sparse variables have no clique embedding on Z(3, 2) but a minor one.
        poly = sparse_poly(40, seed=3)
        with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
            zandrel.embed(poly, fabrics["zephyr"], "clique")
        _, chains, edges = zandrel.embed(poly, fabrics["zephyr"], "default", 20.0)
        check_embedding(fabrics["zephyr"], edges, chains, 40)

    @pytest.mark.parametrize("method", ["default", "parallel"])
    def test_both_fail(self, testing, method):
        small = testing.fabric("chimera", [1, 1, 4])
        with pytest.raises(RuntimeError, match=f"^{BOTH_FAILED}$"):
            zandrel.embed(complete_poly(12), small, method, 0.3)

    def test_complete_graph_type(self, testing):
        triangle = testing.make_graph(0, [], [0, 1, 2], [(0, 1), (1, 2), (0, 2)], 3)
        for method in ("default", "clique", "parallel"):
            with pytest.raises(RuntimeError, match=f"^{NOT_DWAVE}$"):
                zandrel.embed(complete_poly(3), triangle, method)
        zandrel.embed(complete_poly(3), triangle, "minor")

    @pytest.mark.parametrize("method, timeout", [("minor", 0.0), ("minor", -1.0), ("parallel", 0.0)])
    def test_timeout_must_be_positive(self, fabrics, method, timeout):
        with pytest.raises(ValueError, match="^timeout must be positive$"):
            zandrel.embed(complete_poly(4), fabrics["pegasus"], method, timeout)


class TestEmbedArguments:
    def test_constant_polynomial_runs_no_search(self, testing):
        kings = testing.make_graph(1, [], [], [], 0)
        p = binary(1)[0] * 0 + 3.5
        embedded, chains, edges = zandrel.embed(p, kings)
        assert (str(embedded), chains, edges) == ("3.5", [], [])

    @pytest.mark.parametrize("timeout", [10.0, datetime.timedelta(seconds=10), np.float64(2.5),
                                         type("Seconds", (float,), {})(3.0)])
    def test_timeout_forms(self, fabrics, timeout):
        zandrel.embed(complete_poly(4), fabrics["pegasus"], "minor", timeout)

    # timedelta.max holds about 8.64e19 microseconds, beyond 64 bits; 2**64 microseconds and 5
    # seconds wrapped to 5 seconds in 64 bits.
    @pytest.mark.parametrize("timeout", [datetime.timedelta.max, datetime.timedelta(microseconds=2**63),
                                         datetime.timedelta(microseconds=2**64 + 5_000_000), float("inf")])
    def test_long_timeouts(self, fabrics, timeout):
        _, chains, edges = zandrel.embed(complete_poly(4), fabrics["pegasus"], "minor", timeout)
        check_embedding(fabrics["pegasus"], edges, chains, 4)

    @pytest.mark.parametrize("timeout", [datetime.timedelta.min, datetime.timedelta(microseconds=-2**64 + 5),
                                         float("-inf")])
    def test_long_negative_timeouts(self, fabrics, timeout):
        with pytest.raises(ValueError, match="^timeout must be positive$"):
            zandrel.embed(complete_poly(4), fabrics["pegasus"], "minor", timeout)

    def test_int_timeout_matches_no_signature(self, fabrics):
        with pytest.raises(TypeError):
            zandrel.embed(complete_poly(4), fabrics["pegasus"], "minor", 10)

    def test_chain_strength_accepts_int(self, fabrics):
        zandrel.embed(complete_poly(4), fabrics["pegasus"], "clique", 1.0, 3)

    def test_result_arrays(self, fabrics):
        _, chains, _ = zandrel.embed(complete_poly(5), fabrics["pegasus"], "clique")
        assert isinstance(chains, list)
        for chain in chains:
            assert chain.dtype == np.uint32 and chain.ndim == 1 and chain.flags.writeable
            assert chain.flags.owndata or chain.base is not None
        before = chains[1].copy()
        chains[0][:] = 0
        assert np.array_equal(chains[1], before)

    def test_chain_strength_on_internal_couplers(self, fabrics):
        # Every internal coupler ends with -4 times the strength (binary).
        poly = complete_poly(12, seed=4)
        quadratic = [c for key, c in poly.as_dict().items() if len(key) == 2]
        for chain_strength in (0.0, 3.0):
            embedded, chains, _ = zandrel.embed(poly, fabrics["pegasus"], "clique", 10.0, chain_strength)
            strength = max(1.0, chain_strength * np.sqrt(sum(c * c for c in quadratic) / len(chains)))
            terms = embedded.as_dict()
            couplers = {tuple(sorted(e)) for e in fabrics["pegasus"].edges}
            for chain in chains:
                for u, v in itertools.combinations(sorted(int(q) for q in chain), 2):
                    if (u, v) in couplers:
                        assert terms[(u, v)] == pytest.approx(-4 * strength)

    def test_embedded_poly_is_on_its_own_allocator(self, fabrics):
        poly = complete_poly(4)
        embedded, chains, _ = zandrel.embed(poly, fabrics["pegasus"], "clique")
        with pytest.raises(ValueError, match="different variable allocator"):
            poly + embedded
        assert len(embedded.variables) == len({int(q) for c in chains for q in c})

    def test_integer_polynomial_rejected_after_the_search(self, fabrics):
        x = zandrel.VariableGenerator().array("Integer", 3, bounds=(0, 3))
        with pytest.raises(ValueError, match="^poly must be a quadratic polynomial only in binary or Ising variables$"):
            zandrel.embed(x[0] * x[1] + x[2], fabrics["pegasus"], "clique")

    def test_mixed_binary_and_ising_rejected(self, fabrics):
        gen = zandrel.VariableGenerator()
        b, s = gen.scalar("Binary"), gen.scalar("Ising")
        with pytest.raises(ValueError, match="^poly must be a quadratic"):
            zandrel.embed(b * s, fabrics["pegasus"], "clique")

    def test_high_order_fails_before_the_search(self, testing):
        x = binary(3)
        kings = testing.make_graph(1, [], [], [], 0)
        with pytest.raises(ValueError, match="^high-order polynomial cannot be converted to graph edges$"):
            zandrel.embed(x[0] * x[1] * x[2] + x[0] * x[1], kings)


class TestToEdges:
    def test_term_order(self):
        x = binary(2)
        assert zandrel.to_edges(x[0] + 2 * x[0] * x[1]) == [(0, 0), (0, 1)]
        assert zandrel.to_edges(3 + 2 * x[0] + 5 * x[0] * x[1]) == [(0, 0), (0, 1)]

    def test_square_of_an_integer_variable(self):
        n = zandrel.VariableGenerator().array("Integer", 1, bounds=(0, 3))[0]
        assert zandrel.to_edges(n * n) == [(0, 0)]

    def test_cubic_fails(self):
        x = binary(3)
        with pytest.raises(ValueError, match="^high-order polynomial cannot be converted to graph edges$"):
            zandrel.to_edges(x[0] * x[1] + x[0] * x[1] * x[2])


class TestEmbeddingMethodEnum:
    def test_entries_and_text(self):
        M = zandrel.EmbeddingMethod
        assert [(m.name, int(m.value)) for m in M] == [("Default", 0), ("Minor", 1), ("Clique", 2), ("Parallel", 3)]
        assert (str(M.Minor), repr(M.Minor)) == ("Minor", "EmbeddingMethod.Minor")
        assert (str(M.Parallel), repr(M.Parallel)) == ("Parallel", "EmbeddingMethod.Parallel")


# A complete graph of 180 nodes on the Pegasus fabric of size 16: one pass of the minor search over
# every variable takes seconds there, far longer than the limits and latencies checked below.
LONG_SEARCH = """
import itertools, sys, types
import zandrel, _zandrel_testing
graph = _zandrel_testing.fabric("pegasus", [16])
x = zandrel.VariableGenerator().array("Binary", 180)
poly = 0
for i, j in itertools.combinations(range(180), 2):
    poly += x[i] * x[j]
"""

# Clique packages that find nothing at once, so that Parallel waits for the minor search alone.
NO_CLIQUE = """
busclique = types.ModuleType("minorminer.busclique")
busclique.find_clique_embedding = lambda n, g: {}
networkx = types.ModuleType("dwave_networkx")
networkx.pegasus_graph = lambda *args, **kwargs: None
sys.modules.update({"minorminer.busclique": busclique, "dwave_networkx": networkx})
"""

# The D-Wave stand-in sampler on the Pegasus fabric of size 16, read as the client's graph.
PEGASUS_SAMPLER = """
sys.path.insert(0, STANDINS)
import dwave.system.samplers, dwave_standins

class Sampler(dwave_standins.StandInDWaveSampler):
    def __init__(self, **kwargs):
        dwave_standins.MockDWaveSampler.__init__(self, topology_type="pegasus", topology_shape=[16],
                                                 parameter_warnings=False)
        self.solver = types.SimpleNamespace(id="Standin_Pegasus_P16")

dwave.system.samplers.DWaveSampler = Sampler
client = zandrel.DWaveSamplerClient()
assert len(client.graph.nodes) > 5000
"""

INTERRUPTED = """
print("ready", flush=True)
try:
    {call}
    print("ended")
except KeyboardInterrupt:
    print("interrupted")
"""


class TestLongSearchEnds:
    @pytest.mark.parametrize("method, error", [("minor", MINOR_FAILED), ("parallel", BOTH_FAILED)],
                             ids=["minor", "parallel"])
    def test_at_its_time_out(self, testing, fake_packages, method, error):
        graph = testing.fabric("pegasus", [16])
        poly = complete_poly(180)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            zandrel.embed(poly, graph, method, datetime.timedelta(seconds=1))
        assert time.monotonic() - start < 2.0

    @pytest.mark.parametrize("setup, call", [
        ("", "zandrel.embed(poly, graph, 'minor', 60.0)"),
        (NO_CLIQUE, "zandrel.embed(poly, graph, 'parallel', 60.0)"),
        (PEGASUS_SAMPLER, "zandrel.solve(poly, client, embedding_method='minor', embedding_timeout=60.0)"),
    ], ids=["embed", "parallel", "solve"])
    @pytest.mark.testing_extension
    def test_at_ctrl_c(self, setup, call):
        standins = str(pathlib.Path(__file__).parent / "standins" / "dwave")
        script = f"STANDINS = {standins!r}\n" + LONG_SEARCH + setup + INTERRUPTED.format(call=call)
        latency, out = interrupt_isolated(script, delay=1.0)
        assert out == "interrupted\n"
        assert latency < 1.0

    @pytest.mark.testing_extension
    def test_of_another_thread_lets_a_ctrl_c_reach_the_main_thread(self, tmp_path):
        # The search waits for its pool task holding the interpreter lock; during the main thread's
        # turn after a Ctrl-C its wait passes give the lock up, and the search goes on.
        script = tmp_path / "program.py"
        script.write_text(LONG_SEARCH + NO_CLIQUE + textwrap.dedent("""
            import threading, time
            def search():
                try:
                    zandrel.embed(poly, graph, "parallel", 8.0)
                except RuntimeError:
                    pass
            print("ready", flush=True)
            try:  # the searching thread holds the interpreter lock from its start on
                threading.Thread(target=search, daemon=True).start()
                time.sleep(30)
            except KeyboardInterrupt:
                print("reached", time.monotonic(), flush=True)
        """))
        env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))
        def ready(proc, line):
            assert line == "ready\n", line + proc.stdout.read()

        sent, out, status = sigint_script([script], env, ready, [1.0], timeout=20)
        assert status == 0, out
        reached = [float(line.split()[1]) for line in out.splitlines() if line.startswith("reached ")]
        assert len(reached) == 1 and reached[0] - sent[0] < 1.0, out

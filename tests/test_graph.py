"""The Python class Graph: properties, text forms, fabrics against dwave_networkx, the QPU table."""
import pytest

import zandrel
from ipython_printer import Printer

SMALL = dict(type=3, shape=[2], nodes=[0, 2], edges=[(0, 2)], num_qubits=3)
SMALL_TEXT = '{"type": Pegasus, "shape": [2], "nodes": [0, 2], "edges": [(0, 2)], "adjacency": [[2], [], [0]]}'


@pytest.fixture
def small(testing):
    return testing.make_graph(**SMALL)


def test_cannot_be_constructed():
    with pytest.raises(TypeError):
        zandrel.Graph()


def test_properties(small):
    assert small.type == "Pegasus"
    assert small.shape == [2]
    assert small.nodes == [0, 2]
    assert small.edges == [(0, 2)]
    assert small.adjacency == [[2], [], [0]]


def test_properties_are_new_objects(small):
    nodes = small.nodes
    nodes.append(7)
    assert small.nodes == [0, 2] and small.nodes is not small.nodes
    small.adjacency[0].append(9)
    assert small.adjacency[0] == [2]


def test_text_forms(small):
    assert str(small) == SMALL_TEXT
    assert repr(small) == f"Graph({SMALL_TEXT})"


def test_unnamed_type_code(testing):
    graph = testing.make_graph(7, [], [], [], 0)
    assert graph.type == ""
    assert str(graph) == '{"type": , "shape": [], "nodes": [], "edges": [], "adjacency": []}'


def test_repr_pretty_cycle(small):
    printer = Printer()
    assert small._repr_pretty_(printer, True) is None
    assert printer.calls == [("text", "Graph(...)")]


def test_repr_pretty_calls(small):
    printer = Printer()
    small._repr_pretty_(printer, False)
    block = lambda *items: [("group", 4, "[", "]"), ("breakable", "")] + list(items) + [("breakable", ""), ("exit", None, None, None)]
    sep = [("text", ","), ("breakable",)]
    expected = (
        [("group", 4, "Graph({", "})"), ("breakable", ""), ("text", '"type": Pegasus,'), ("breakable",),
         ("text", '"shape": ')] + block(("text", "2")) + sep
        + [("text", '"nodes": ')] + block(("text", "0"), *sep, ("text", "2")) + sep
        + [("text", '"edges": ')] + block(("text", "(0, 2)")) + sep
        + [("text", '"adjacency": ')]
        + block(*block(("text", "2")), *sep, *block(), *sep, *block(("text", "0")))
        + [("breakable", ""), ("exit", None, None, None)]
    )
    assert printer.calls == expected


def render(calls):
    """The one-line layout of the recorded calls: groups print their brackets, breakables their separator."""
    out, closing = [], []
    for call in calls:
        if call[0] == "text":
            out.append(call[1])
        elif call[0] == "breakable":
            out.append(call[1] if len(call) > 1 else " ")
        elif call[0] == "group":
            out.append(call[2])
            closing.append(call[3])
        else:
            out.append(closing.pop())
    return "".join(out)


def test_repr_pretty_on_one_line_equals_repr(testing):
    graph = testing.fabric("chimera", [1, 1, 2])
    printer = Printer()
    graph._repr_pretty_(printer, False)
    assert render(printer.calls) == repr(graph)


def test_repr_pretty_needs_a_bool(small):
    with pytest.raises(TypeError):
        small._repr_pretty_(Printer(), 1)


def test_printer_errors_propagate(small):
    class Failing(Printer):
        def breakable(self, *sep):
            raise ValueError("printer failed")

    printer = Failing()
    with pytest.raises(ValueError, match="printer failed"):
        small._repr_pretty_(printer, False)
    assert printer.calls == [("group", 4, "Graph({", "})")]


@pytest.mark.parametrize("kind, shape, generator", [
    ("chimera", [16, 16, 4], "chimera_graph"),
    ("chimera", [3, 5, 2], "chimera_graph"),
    ("pegasus", [2], "pegasus_graph"),
    ("pegasus", [6], "pegasus_graph"),
    ("pegasus", [16], "pegasus_graph"),
    ("zephyr", [6, 4], "zephyr_graph"),
    ("zephyr", [3, 2], "zephyr_graph"),
])
def test_fabric_matches_dwave_networkx(testing, kind, shape, generator):
    dnx = pytest.importorskip("dwave_networkx")
    reference = getattr(dnx, generator)(*shape)
    graph = testing.fabric(kind, shape)
    assert graph.type == kind.capitalize() and graph.shape == shape
    assert graph.nodes == sorted(reference.nodes)
    assert graph.edges == sorted(tuple(sorted(e)) for e in reference.edges)
    adjacency = graph.adjacency
    assert all(adjacency[q] == sorted(reference.adj[q]) for q in graph.nodes)


def test_pegasus_adjacency_has_every_id(testing):
    adjacency = testing.fabric("pegasus", [16]).adjacency
    assert len(adjacency) == 5760
    assert adjacency[:30] == [[]] * 30 and adjacency[30] == [31, 45, 2940, 2955, 2970, 2985]


@pytest.mark.parametrize("name", ["Advantage_system4.1", "Advantage_system6.4", "Advantage2_prototype2.3"])
def test_qpu_graph_data_not_included(testing, name):
    with pytest.raises(RuntimeError, match=f"graph data of the D-Wave system {name} is not included"):
        testing.qpu_graph(name)


def test_qpu_graph_keys_match_case(testing):
    assert testing.qpu_graph("advantage_system4.1") is None
    assert testing.qpu_graph("Other_system") is None

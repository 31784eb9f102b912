"""Result.ModelConversion and Result.GraphConversion: members, sharing, text forms and the chains as
read-only NumPy views."""
import gc

import numpy as np
import pytest

import zandrel as z
from zandrel import Result
from ipython_printer import Printer

B, S, I = z.VariableType.Binary, z.VariableType.Ising, z.VariableType.Integer
QUBO = z.AcceptableDegrees({B: "Quadratic"})
NAN = float("nan")


def pretty_calls(obj, cycle=False):
    p = Printer()
    assert obj._repr_pretty_(p, cycle) is None
    return p.calls


@pytest.fixture
def converted(testing):
    """x, y (Binary), n (Integer [0, 3]) and the conversion of x y + n x: x, y, q_0, q_1."""
    x, y, n = testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 3)])
    model, mapping = z.Model(x * y + n * x).to_intermediate_model(QUBO)
    return x, y, n, model, mapping


def q1(values):
    return dict((str(k), v) for k, v in values.items())["q_1"]


@pytest.fixture
def result(testing, converted):
    """Two solves of one and two solutions; the answers are tagged 10, 20 and 21 in q_1."""
    x, y, n, model, mapping = converted
    return testing.make_result(
        [[([1, 0, 2], 3.0, True, 0.0)], [([0, 0, 0], 1.0, True, 0.0), ([1, 1, 3], 2.0, False, 0.0)]],
        source=x, model=model, mapping=mapping, answers=[[[1, 0, 0, 10]], [[0, 0, 0, 20], [1, 1, 1, 21]]],
        filter_solution=False)


def test_model_conversion_members(result, converted):
    x, y, n, model, mapping = converted
    c = result.intermediate
    assert type(c) is Result.ModelConversion and c is result.intermediate
    assert type(c.model) is z.Model and repr(c.model) == repr(model)
    assert [str(v) for v in c.model.get_variables()] == [str(v) for v in model.get_variables()]
    assert type(c.mapping) is Result.ModelConversion.IntermediateMapping
    assert [(str(k), str(v)) for k, v in c.mapping.items()] == [("x", "x"), ("y", "y"), ("n", "q_0 + 2 q_1")]
    assert c.mapping[n] is not None and c.num_variables == 4
    assert type(c.values_list) is Result.ValuesList and len(c.values_list) == 3
    assert [q1(v) for v in c.values_list] == [20, 10, 21]  # in the result's order


def test_model_conversion_text(result):
    c = result.intermediate
    model, values_list = c.model, c.values_list
    mapping_r = "IntermediateMapping({x: x, y: y, n: q_0 + 2 q_1})"
    assert repr(c) == (f'ModelConversion({{"model": {model!r}, "mapping": {mapping_r}, '
                       f'"values_list": {values_list!r}, "num_variables": 4}})')
    assert str(c) == (f'ModelConversion({{"model": {model}, "mapping": {{x: x, y: y, n: q_0 + 2 q_1}}, '
                      f'"values_list": {values_list}, "num_variables": 4}})')
    assert repr(c.mapping) == "IntermediateMapping({Poly(x): Poly(x), Poly(y): Poly(y), Poly(n): Poly(q_0 + 2 q_1)})"
    assert pretty_calls(c) == [
        ("group", 4, "ModelConversion({", "})"), ("breakable", ""),
        ("text", f'"model": {model!r},'), ("breakable",),
        ("text", '"mapping": '), *pretty_calls(c.mapping), ("text", ","), ("breakable",),
        ("text", '"values_list": '), *pretty_calls(values_list), ("text", ","), ("breakable",),
        ("text", '"num_variables": 4'), ("breakable", ""), ("exit", None, None, None)]


def test_model_conversion_without_solves_or_variables(testing):
    r = testing.make_result([], model=z.Model(z.Poly(2.0)), mapping=None)
    c = r.intermediate
    assert c.num_variables == 0 and len(c.values_list) == 0 and not c.values_list
    assert repr(c) == (f'ModelConversion({{"model": {c.model!r}, "mapping": IntermediateMapping({{}}), '
                       '"values_list": ValuesList([]), "num_variables": 0})')
    assert str(c).endswith('"mapping": {}, "values_list": [], "num_variables": 0})')


def test_model_conversion_counts_one_allocator(testing):
    x, = testing.make_variables([(B, "x", None, None)])
    w, = testing.make_variables([(B, "w", None, None)])
    mixed = z.Model(x) + z.equal_to(w, 1)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable "
                                         "allocator is invalid$"):
        testing.make_result([], model=mixed)
    constant_objective = z.Model(z.Poly(1.0)) + z.equal_to(w, 1)
    assert testing.make_result([], model=constant_objective).intermediate.num_variables == 1


def test_split_shares_the_model(result):
    first, second = result.split
    for part, answers in ((first, [10]), (second, [20, 21])):
        c = part.intermediate
        assert repr(c.model) == repr(result.intermediate.model) and c.num_variables == 4
        assert [q1(v) for v in c.values_list] == answers


@pytest.fixture
def spins(testing):
    return testing.make_variables([(S, None, None, None)] * 5)


@pytest.fixture
def embedded(testing, spins):
    """A D-Wave-like result: two solves, each sample tagged by s_4's value and its fraction."""
    poly = spins[0] * spins[1] + 2 * spins[4]
    graph = dict(src_graph=[(0, 1), (1, 1)], chains=[[0, 4], [1], [2, 3, 4]], poly=poly,
                 values=[[[1, -1, 0, 0, 1]], [[-1, 1, 0, 0, 2], [1, 1, 0, 0, 3]]], fractions=[[1.0], [0.5, 0.25]])
    return testing.make_result([[([], 3.0, True, 0.0)], [([], 1.0, True, 0.0), ([], 2.0, False, 0.0)]],
                               graph=graph)


def test_graph_conversion_members(embedded, spins):
    e = embedded.embedding
    assert type(e) is Result.GraphConversion and e is embedded.embedding
    assert e.src_graph == [(0, 1), (1, 1)] and e.src_graph is not e.src_graph
    assert type(e.dst_graph) is z.Graph and e.dst_graph.type == "Pegasus" and e.dst_graph.nodes == [0, 1, 4]
    assert e.num_variables == 6  # chains of lengths 2, 1 and 3
    assert str(e.poly) == "s_0 s_1 + 2 s_4" and e.poly is e.poly
    assert type(e.chain_break_fractions) is Result.GraphConversion.ChainBreakFractions
    assert type(e.values_list) is Result.ValuesList
    # filtered and sorted like the solutions: solve 1's first sample, then solve 0's
    assert list(e.chain_break_fractions) == [0.5, 1.0] and len(embedded) == 2
    assert [v[spins[4]] for v in e.values_list] == [2.0, 1.0]
    embedded.filter_solution = False
    assert list(e.chain_break_fractions) == [0.5, 1.0, 0.25] and e.chain_break_fractions[-1] == 0.25
    assert [v[spins[4]] for v in e.values_list] == [2.0, 1.0, 3.0]
    with pytest.raises(IndexError, match="^list index out of range$"):
        e.chain_break_fractions[3]
    split = embedded.split[1].embedding
    assert list(split.chain_break_fractions) == [0.5, 0.25] and split.num_variables == 6
    assert split.src_graph == e.src_graph and [list(c) for c in split.chains] == [[0, 4], [1], [2, 3, 4]]


def test_chains_are_read_only_views(embedded):
    chains = embedded.embedding.chains
    assert [c.tolist() for c in chains] == [[0, 4], [1], [2, 3, 4]]
    assert all(c.dtype == np.uint32 and c.ndim == 1 and not c.flags.writeable for c in chains)
    with pytest.raises(ValueError, match="read-only"):
        chains[0][0] = 7
    with pytest.raises(ValueError):
        chains[0].setflags(write=True)
    again = embedded.embedding.chains
    assert again is not chains and np.shares_memory(again[2], chains[2])  # views, not copies


def test_chains_keep_the_conversion_alive(testing, spins):
    def chains_only():
        graph = dict(src_graph=[], chains=[[9, 8, 7]], poly=spins[0], values=[[[1]]], fractions=[[0.0]])
        return testing.make_result([[([], 0.0, True, 0.0)]], graph=graph).embedding.chains

    chains = chains_only()
    gc.collect()
    [bytearray(64) for _ in range(10000)]
    assert chains[0].tolist() == [9, 8, 7]


def test_chain_break_fractions_text(embedded):
    embedded.filter_solution = False
    f = embedded.embedding.chain_break_fractions
    assert repr(f) == "ChainBreakFractions([0.5, 1, 0.25])" and str(f) == "[0.5, 1, 0.25]"
    assert pretty_calls(f) == [("group", 4, "ChainBreakFractions([", "])"), ("breakable", ""), ("text", "0.5"),
                               ("text", ","), ("breakable",), ("text", "1.0"), ("text", ","), ("breakable",),
                               ("text", "0.25"), ("breakable", ""), ("exit", None, None, None)]
    assert pretty_calls(f, True) == [("text", "ChainBreakFractions(...)")]
    it = iter(f)
    assert iter(it) is it and type(it) is Result.GraphConversion.ChainBreakFractions.Iterator
    assert list(it) == [0.5, 1.0, 0.25]
    with pytest.raises(StopIteration):
        next(it)


def test_graph_conversion_text(embedded):
    e = embedded.embedding
    entries = [("src_graph", e.src_graph), ("dst_graph", e.dst_graph), ("chains", e.chains), ("poly", e.poly),
               ("values_list", e.values_list), ("chain_break_fractions", e.chain_break_fractions),
               ("num_variables", 6)]
    assert repr(e) == "GraphConversion({" + ", ".join(f'"{k}": {v!r}' for k, v in entries) + "})"
    assert str(e) == "{" + ", ".join(f'"{k}": {v}' for k, v in entries) + "}"
    assert repr(e).startswith('GraphConversion({"src_graph": [(0, 1), (1, 1)], "dst_graph": ')
    assert str(e).startswith('{"src_graph": [(0, 1), (1, 1)], "dst_graph": ')
    assert '"chains": [array([0, 4], dtype=uint32), array([1], dtype=uint32)' in repr(e)
    assert pretty_calls(e, True) == [("text", "GraphConversion(...)")]


def test_graph_conversion_pretty(embedded):
    e = embedded.embedding

    def group(open_, close, *items):
        body = [("group", 4, open_, close), ("breakable", "")]
        for k, item in enumerate(items):
            if k:
                body += [("text", ","), ("breakable",)]
            body += item
        return body + [("breakable", ""), ("exit", None, None, None)]

    chain = lambda nodes: group("[", "]", *[[("text", str(n))] for n in nodes])  # noqa: E731
    assert pretty_calls(e) == [
        ("group", 4, "GraphConversion({", "})"), ("breakable", ""),
        ("text", '"src_graph": '), *group("{", "}", [("text", "(0, 1)")], [("text", "(1, 1)")]),
        ("text", ","), ("breakable",),
        ("text", '"dst_graph": '), *pretty_calls(e.dst_graph),
        ("text", ","), ("breakable",),
        ("text", '"chains": '), *group("[", "]", chain([0, 4]), chain([1]), chain([2, 3, 4])),
        ("text", ","), ("breakable",),
        ("text", '"poly": Poly(s_0 s_1 + 2 s_4),'), ("breakable",),
        ("text", '"values_list": '), *pretty_calls(e.values_list), ("text", ","), ("breakable",),
        ("text", '"chain_break_fractions": '), *pretty_calls(e.chain_break_fractions), ("text", ","), ("breakable",),
        ("text", '"num_variables": 6'), ("breakable", ""), ("exit", None, None, None)]


def test_result_prints_its_embedding(embedded):
    e = embedded.embedding
    assert f'"embedding": {e!r}, "client_result": None' in repr(embedded)
    calls = pretty_calls(embedded)
    start = calls.index(("text", '"embedding": ')) + 1
    assert calls[start:start + len(pretty_calls(e))] == pretty_calls(e)


def test_conversion_properties_keep_the_result_alive(testing, converted, embedded):
    x, y, n, model, mapping = converted

    def members():
        r = testing.make_result([[([1, 0, 2], 3.0, True, 0.0)]], source=x, model=model, mapping=mapping,
                                answers=[[[1, 0, 0, 1]]])
        c = r.intermediate
        return c.model, c.mapping, c.values_list

    m, mp, vl = members()
    poly = embedded.embedding.poly
    fractions = embedded.embedding.chain_break_fractions
    del embedded
    gc.collect()
    [bytearray(64) for _ in range(10000)]
    assert repr(m) == repr(model) and str(mp[n]) == "q_0 + 2 q_1" and len(vl) == 1
    assert str(poly) == "s_0 s_1 + 2 s_4" and list(fractions) == [0.5, 1.0]

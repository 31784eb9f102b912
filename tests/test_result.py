"""Result, its solutions and values lists: order, feasible filter, best, per-solve split, timings,
text forms and the lifetimes of the objects they hand out."""
import gc
import math
import random
import sys
from datetime import timedelta

import pytest

import zandrel as z
from zandrel import Result
from ipython_printer import Printer

B = z.VariableType.Binary
NAN = float("nan")
MS = timedelta(milliseconds=1)


@pytest.fixture
def xy(testing):
    return testing.make_variables([(B, "x", None, None), (B, "y", None, None)])


@pytest.fixture
def build(testing, xy):
    """make_result over x and y; each solution is (objective, feasible, tag) with the tag as its time
    in ms and its values [tag, 0] unless given as a fourth item."""

    def make(solves, **kwargs):
        solutions = [
            [(s[3] if len(s) > 3 else [s[2], 0], s[0], s[1], float(s[2])) for s in solve] for solve in solves
        ]
        return testing.make_result(solutions, source=xy[0], **kwargs)

    return make


def tags(sequence):
    return [s.time // MS for s in sequence]


# (objective, feasible, tag) per solution, in two solves.
MIXED = [[(3.0, True, 0), (1.0, False, 1), (2.0, True, 2)], [(0.5, False, 3), (2.5, True, 4), (-1.0, True, 5)]]


def test_classes_are_nested_and_cannot_be_made():
    paths = {
        "Result": Result,
        "Result.Solution": Result.Solution,
        "Result.SolutionList": Result.SolutionList,
        "Result.SolutionList.Iterator": Result.SolutionList.Iterator,
        "Result.ValuesList": Result.ValuesList,
        "Result.ValuesList.Iterator": Result.ValuesList.Iterator,
        "Result.SplitView": Result.SplitView,
        "Result.ModelConversion": Result.ModelConversion,
        "Result.GraphConversion": Result.GraphConversion,
        "Result.ModelConversion.IntermediateMapping": Result.ModelConversion.IntermediateMapping,
        "Result.ModelConversion.IntermediateMapping.KeysView": Result.ModelConversion.IntermediateMapping.KeysView,
        "Result.ModelConversion.IntermediateMapping.ValuesView": Result.ModelConversion.IntermediateMapping.ValuesView,
        "Result.ModelConversion.IntermediateMapping.ItemsView": Result.ModelConversion.IntermediateMapping.ItemsView,
        "Result.GraphConversion.ChainBreakFractions": Result.GraphConversion.ChainBreakFractions,
        "Result.GraphConversion.ChainBreakFractions.Iterator": Result.GraphConversion.ChainBreakFractions.Iterator,
    }
    for path, cls in paths.items():
        assert cls.__qualname__ == path and cls.__module__ == "zandrel"
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(z, "IntermediateMapping")
    mapping = z.Model(z.Poly()).to_intermediate_model(z.AcceptableDegrees({B: "Quadratic"}))[1]
    assert type(mapping) is Result.ModelConversion.IntermediateMapping


def test_only_filter_solution_is_writable(build):
    r = build(MIXED)
    s = r.best
    for obj, name in [(r, "best"), (r, "num_solves"), (r, "solutions"), (r, "intermediate"), (r, "split"),
                      (r, "total_time"), (s, "values"), (s, "objective"), (s, "feasible"), (s, "time"),
                      (r.intermediate, "num_variables"), (r.intermediate, "values_list")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))
    r.filter_solution = False
    assert r.filter_solution is False and len(r) == 6
    for bad in (1, 0, None, "True"):
        with pytest.raises(TypeError):
            r.filter_solution = bad
    assert r.filter_solution is False
    with pytest.raises(AttributeError):
        r.anything = 1
    assert r != build(MIXED) and len({r, r}) == 1


@pytest.mark.parametrize(
    "solves, sort, order",
    [
        # feasible first by objective, infeasible after it even with a smaller objective
        (MIXED, True, [5, 2, 4, 0, 3, 1]),
        (MIXED, False, [0, 1, 2, 3, 4, 5]),
        # NaN objectives last within their feasibility; equal objectives keep their order
        ([[(NAN, True, 0), (1.0, True, 1), (NAN, True, 2)], [(1.0, True, 3), (NAN, False, 4), (0.0, False, 5)]],
         True, [1, 3, 0, 2, 5, 4]),
        # infinities order among numbers, before NaN; -0.0 equals 0.0
        ([[(math.inf, True, 0), (NAN, True, 1), (-math.inf, True, 2), (0.0, True, 3), (-0.0, True, 4)]],
         True, [2, 3, 4, 0, 1]),
        ([[(2.0, True, 0), (2.0, True, 1)], [(2.0, True, 2)]], True, [0, 1, 2]),
    ],
)
def test_order(build, solves, sort, order):
    r = build(solves, sort_solution=sort, filter_solution=False)
    assert tags(r) == order and tags(r.solutions) == order
    assert [r[k].time // MS for k in range(len(r))] == order


def test_sort_with_many_nans_is_a_stable_total_order(testing, xy):
    rng = random.Random(7)
    rows = []
    for k in range(3000):
        objective = rng.choice([NAN, NAN, rng.randint(-5, 5), rng.uniform(-1, 1), math.inf])
        rows.append((objective, rng.random() < 0.6, k))
    r = testing.make_result([[([], o, f, float(k)) for o, f, k in rows]], source=xy[0], filter_solution=False)
    expected = sorted(rows, key=lambda row: (not row[1], math.isnan(row[0]), 0 if math.isnan(row[0]) else row[0]))
    assert tags(r) == [k for _, _, k in expected]
    r.filter_solution = True
    assert tags(r) == [k for _, f, k in expected if f]


def test_filter(build):
    r = build(MIXED, sort_solution=False)
    assert r.filter_solution is True and len(r) == 4 and tags(r) == [0, 2, 4, 5]
    r.filter_solution = False
    assert len(r) == 6 and tags(r) == [0, 1, 2, 3, 4, 5]
    r.filter_solution = True
    assert tags(r.solutions) == [0, 2, 4, 5]
    assert r.num_solves == 2


def test_best(build):
    r = build(MIXED, filter_solution=False, sort_solution=False)
    assert r.best.time // MS == 5  # the feasible minimum, not the smaller infeasible 0.5
    ties = build([[(1.0, True, 0), (0.0, True, 1)], [(0.0, True, 2)]], sort_solution=False)
    assert ties.best.time // MS == 1
    r.sort()
    assert tags(r) == [5, 2, 4, 0, 3, 1] and r.best.time // MS == 5
    r.sort()
    assert tags(r) == [5, 2, 4, 0, 3, 1]
    nans = build([[(NAN, True, 0), (NAN, True, 1)]], sort_solution=False)
    assert nans.best.time // MS == 0
    assert build([[(NAN, True, 0), (4.0, True, 1)]], sort_solution=False).best.time // MS == 1


@pytest.mark.parametrize(
    "solves, filter_solution, message",
    [
        ([], True, "result has no solution"),
        ([[], []], False, "result has no solution"),
        ([[], []], True, "result has no solution"),
        ([[(1.0, False, 0)]], True, "result has no feasible solution"),
    ],
)
def test_best_without_solution(build, solves, filter_solution, message):
    r = build(solves, filter_solution=filter_solution)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        r.best
    for text_form in (repr, str, lambda obj: obj._repr_pretty_(Printer(), False)):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            text_form(r)
    assert len(r) == 0 and list(r) == [] and not r.solutions
    assert len(r.intermediate.values_list) == 0 and r.num_solves == len(solves)
    if solves == [[(1.0, False, 0)]]:
        r.filter_solution = False
        assert r.best.time // MS == 0 and repr(r).startswith('Result({"best": Solution(')


def test_indexing(build):
    r = build(MIXED, sort_solution=False, filter_solution=False)
    for seq in (r, r.solutions):
        assert seq[-1].time // MS == 5 and seq[-6].time // MS == 0 and seq[2].time // MS == 2
        for key in (6, -7, 2**62):
            with pytest.raises(IndexError, match="^list index out of range$"):
                seq[key]
        for key in (1.0, slice(0, 1), "0"):
            with pytest.raises(TypeError):
                seq[key]
        assert seq.__getitem__(key=1).time // MS == 1
    empty = build([[(1.0, False, 0)]])
    for key in (0, -1):
        with pytest.raises(IndexError, match="^list index out of range$"):
            empty[key]
        with pytest.raises(IndexError, match="^list index out of range$"):
            empty.solutions[key]
    assert bool(r.solutions) and not empty.solutions


def test_values_lists_follow_the_order(build):
    # Answer k of a solve holds the tag of solution k of that solve.
    answers = [[[s[2]] for s in solve] for solve in MIXED]
    r = build(MIXED, sort_solution=False, answers=answers, answer_source=None)
    values_list = r.intermediate.values_list

    def answer_tags():
        return [int(next(iter(v.values()))) for v in values_list]

    assert answer_tags() == tags(r) == [0, 2, 4, 5]
    r.filter_solution = False
    assert answer_tags() == tags(r) and len(values_list) == len(r) == 6
    r.sort()
    assert answer_tags() == tags(r) == [5, 2, 4, 0, 3, 1]
    r.filter_solution = True
    assert answer_tags() == tags(r) == [5, 2, 4, 0]
    assert [int(next(iter(values_list[k].values()))) for k in (0, -1)] == [5, 0]


@pytest.mark.parametrize(
    "answers, message",
    [
        ([[[0]] * 3], "number solves mismatch"),
        ([[[0]] * 3, [[0]] * 2], "solutions size mismatch"),
    ],
)
def test_values_list_out_of_step(build, answers, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        build(MIXED, answers=answers)


def test_timing_out_of_step(build):
    with pytest.raises(RuntimeError, match="^solutions and timing size mismatch$"):
        build(MIXED, timing=(1.0, [1.0, 2.0], [1.0], [1.0, 2.0]))


def test_split(build):
    solves = [[(2.0, True, 0), (1.0, False, 1), (1.0, True, 2)], [(0.0, False, 3)], [(5.0, True, 4), (4.0, True, 5)]]
    answers = [[[s[2]] for s in solve] for solve in solves]
    r = build(solves, answers=answers, timing=(100.0, [1.0, 2.0, 4.0], [0.5, 0.25, 0.125], [10.0, 20.0, 40.0]))
    view = r.split
    assert len(view) == 3 and bool(view)
    parts = list(view)
    assert [tags(p) for p in parts] == [[2, 0], [], [5, 4]]
    assert list(view) and [tags(p) for p in view] == [[2, 0], [], [5, 4]]  # a fresh view each loop
    assert [p.num_solves for p in parts] == [1, 1, 1]
    assert [p.total_time for p in parts] == [timedelta(milliseconds=t) for t in (10, 20, 40)]
    assert [p.response_time / MS for p in parts] == [1.0, 2.0, 4.0]
    assert [p.execution_time.microseconds for p in parts] == [500, 250, 125]
    assert tags(view[-1]) == [5, 4] and tags(view[0]) == [2, 0]
    for key in (3, -4):
        with pytest.raises(IndexError, match="^list index out of range$"):
            view[key]
    # The parent's order and filter, while the values list keeps answer order.
    first = view[0]
    assert first.filter_solution and [int(next(iter(v.values()))) for v in first.intermediate.values_list] == [0, 1, 2]
    first.sort()
    assert [int(next(iter(v.values()))) for v in first.intermediate.values_list] == [2, 0]
    it = iter(view)
    next(it)
    assert tags(next(iter(it))) == []  # a new view at the same position
    assert [tags(p) for p in it] == [[], [5, 4]]  # a loop walks a new view: `it` stays
    assert tags(next(it)) == [] and tags(next(it)) == [5, 4]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    empty = build([])
    assert len(empty.split) == 0 and not empty.split and list(empty.split) == []


def test_split_keeps_its_sources_alive(build):
    view = build(MIXED).split
    gc.collect()
    part = view[1]
    del view
    gc.collect()
    assert tags(part) == [5, 4]


def test_timing_sums(build):
    r = build(MIXED, timing=(1234.5, [1.0, 2.5], [0.25, 0.5], [3.0, 4.0]))
    assert r.total_time == timedelta(microseconds=1234500)
    assert r.response_time == timedelta(microseconds=3500)
    assert r.execution_time == timedelta(microseconds=750)
    empty = build([])
    assert empty.execution_time == timedelta(0) and empty.response_time == timedelta(0)
    assert type(empty.total_time) is timedelta


DAY = 86400000.0
DURATIONS = [
    (1.5, timedelta(microseconds=1500)),
    (DAY + 3661001.0, timedelta(days=1, seconds=3661, microseconds=1000)),
    (DAY + 3661001.5, timedelta(days=1, seconds=3661, microseconds=1500)),
    (0.0004, timedelta(0)),
    (1.2345678, timedelta(microseconds=1234)),
    (-1.5, timedelta(microseconds=-1500)),
    (-DAY - 0.001, timedelta(days=-1, microseconds=-1)),
    (2 * DAY, timedelta(days=2)),
    (59999.999999, timedelta(seconds=59, microseconds=999999)),
]


@pytest.mark.parametrize("ms, expected", DURATIONS)
def test_durations(build, testing, ms, expected):
    r = build([[(1.0, True, 0)]], timing=(ms, [ms], [ms], [ms]))
    assert r.total_time == r.execution_time == r.response_time == expected
    s = testing.make_result([[([], 1.0, True, ms)]])[0]
    assert s.time == expected
    days, seconds, microseconds, text_repr, text_str = testing.timedelta_texts(ms)
    assert (days, seconds, microseconds) == (expected.days, expected.seconds, expected.microseconds)
    assert (text_repr, text_str) == (repr(expected), str(expected))
    assert repr(s).endswith(f'"time": {expected!r}}})') and str(s).endswith(f'"time": {expected}}}')


def test_duration_text_matches_python(testing):
    rng = random.Random(3)
    for _ in range(2000):
        ms = rng.choice([rng.uniform(-1e10, 1e10), rng.uniform(-1e3, 1e3), rng.randint(-10**9, 10**9) * 1.0])
        days, seconds, microseconds, text_repr, text_str = testing.timedelta_texts(ms)
        t = timedelta(days=days, seconds=seconds, microseconds=microseconds)
        assert (t.days, t.seconds, t.microseconds) == (days, seconds, microseconds)
        assert (text_repr, text_str) == (repr(t), str(t))


@pytest.mark.parametrize("ms, error", [(NAN, ValueError), (math.inf, OverflowError), (1e18, OverflowError),
                                       (-1e17, OverflowError)])
def test_durations_out_of_range(build, testing, ms, error):
    s = testing.make_result([[([], 1.0, True, ms)]])[0]
    for read in (lambda: s.time, lambda: repr(s), lambda: str(s)):
        with pytest.raises(error):
            read()
    with pytest.raises(error):
        build([[(1.0, True, 0)]], timing=(ms, [0.0], [0.0], [0.0])).total_time


SOLUTION_REPR = (
    'Solution({"values": Values({Poly(x): 1, Poly(y): 2.5}), "feasible": true, "objective": -1.5, '
    '"time": datetime.timedelta(microseconds=1500)})'
)
SOLUTION_STR = '{"values": {x: 1, y: 2.5}, "feasible": true, "objective": -1.5, "time": 0:00:00.001500}'
OTHER_REPR = (
    'Solution({"values": Values({Poly(y): 1}), "feasible": false, "objective": 2, '
    '"time": datetime.timedelta(days=1, seconds=3661, microseconds=1000)})'
)
OTHER_STR = '{"values": {y: 1}, "feasible": false, "objective": 2, "time": 1 day, 1:01:01.001000}'


@pytest.fixture
def two(testing, xy):
    return testing.make_result(
        [[([1, 2.5], -1.5, True, 1.5)], [([NAN, 1], 2.0, False, DAY + 3661001.0)]],
        source=xy[0], filter_solution=False)


def test_solution_text(two):
    s, other = two
    assert (repr(s), str(s), repr(other), str(other)) == (SOLUTION_REPR, SOLUTION_STR, OTHER_REPR, OTHER_STR)
    assert repr(two.solutions) == f"SolutionList([{SOLUTION_REPR}, {OTHER_REPR}])"
    assert str(two.solutions) == f"[{SOLUTION_STR}, {OTHER_STR}]"
    two.filter_solution = True
    two.sort()
    assert repr(two.solutions) == f"SolutionList([{SOLUTION_REPR}])"
    infeasible_only = two.split[1]
    assert repr(infeasible_only.solutions) == "SolutionList([])" and str(infeasible_only.solutions) == "[]"


def test_solution_members(two, xy):
    s = two[0]
    assert s.feasible is True and s.objective == -1.5 and s.time == timedelta(microseconds=1500)
    assert dict((str(k), v) for k, v in s.values.items()) == {"x": 1.0, "y": 2.5}
    assert s.values[xy[1]] == 2.5 and xy[0] not in two[1].values
    assert s.values is s.values


def test_solution_pretty(two):
    p = Printer()
    assert two[0]._repr_pretty_(p, False) is None
    assert p.calls == [
        ("group", 4, "Solution({", "})"),
        ("breakable", ""),
        ("text", '"values": '),
        ("group", 4, "Values({", "})"),
        ("breakable", ""),
        ("text", "Poly(x): 1"),
        ("text", ","),
        ("breakable",),
        ("text", "Poly(y): 2.5"),
        ("breakable", ""),
        ("exit", None, None, None),
        ("text", ","),
        ("breakable",),
        ("text", '"feasible": true,'),
        ("breakable",),
        ("text", '"objective": -1.5,'),
        ("breakable",),
        ("text", '"time": datetime.timedelta(microseconds=1500)'),
        ("breakable", ""),
        ("exit", None, None, None),
    ]


def pretty_calls(obj, cycle=False):
    p = Printer()
    assert obj._repr_pretty_(p, cycle) is None
    return p.calls


def test_cycles_and_strict_flags(two):
    objects = {"Result": two, "Solution": two[0], "SolutionList": two.solutions, "ValuesList": two.intermediate.values_list,
               "ModelConversion": two.intermediate, "Values": two[0].values}
    for name, obj in objects.items():
        assert pretty_calls(obj, True) == [("text", f"{name}(...)")]
        for flag in (1, None, 0.0):
            with pytest.raises(TypeError):
                obj._repr_pretty_(Printer(), flag)


def test_sequence_pretty(two):
    solution_calls = pretty_calls(two[0])
    other_calls = pretty_calls(two[1])
    assert pretty_calls(two.solutions) == [
        ("group", 4, "SolutionList([", "])"), ("breakable", ""), *solution_calls, ("text", ","), ("breakable",),
        *other_calls, ("breakable", ""), ("exit", None, None, None)]
    two.filter_solution = True
    two.sort()
    assert pretty_calls(two.split[1].solutions) == [
        ("group", 4, "SolutionList([", "])"), ("breakable", ""), ("breakable", ""), ("exit", None, None, None)]


def test_values_list(testing, xy, two):
    values_list = two.intermediate.values_list
    assert repr(values_list) == "ValuesList([Values({}), Values({})])" and str(values_list) == "[{}, {}]"
    q = testing.make_variables([(B, None, None, None)] * 2)
    r = testing.make_result([[([], 1.0, True, 0.0), ([], 2.0, True, 0.0)]], source=xy[0],
                            answers=[[[1, 0], [NAN, 3]]], answer_source=q[0])
    values_list = r.intermediate.values_list
    assert repr(values_list) == "ValuesList([Values({Poly(q_0): 1, Poly(q_1): 0}), Values({Poly(q_1): 3})])"
    assert str(values_list) == "[{q_0: 1, q_1: 0}, {q_1: 3}]"
    first = pretty_calls(values_list[0])
    assert pretty_calls(values_list) == [
        ("group", 4, "ValuesList([", "])"), ("breakable", ""), *first, ("text", ","), ("breakable",),
        *pretty_calls(values_list[1]), ("breakable", ""), ("exit", None, None, None)]
    assert values_list[0][q[0]] == 1.0 and values_list[-1][q[1]] == 3.0
    with pytest.raises(KeyError):
        values_list[0][xy[0]]  # the user's variables are not the converted ones
    with pytest.raises(IndexError, match="^list index out of range$"):
        values_list[2]
    assert len(values_list) == 2 and bool(values_list) and values_list.__getitem__(key=0)[q[0]] == 1.0
    assert values_list[0] is values_list[0]


def test_iterators(build):
    r = build(MIXED, filter_solution=False, sort_solution=False)
    for seq in (r, r.solutions, r.intermediate.values_list):
        it = iter(seq)
        assert type(it) in (Result.SolutionList.Iterator, Result.ValuesList.Iterator)
        assert iter(it) is it
        assert len(list(it)) == 6
        for _ in range(2):
            with pytest.raises(StopIteration):
                next(it)
    # An iterator alive across a change of order or filter never reads past the current order.
    it = iter(r)
    next(it)
    r.filter_solution = True
    r.sort()
    assert len(list(it)) <= 4


def test_result_text(two, testing, xy):
    two.filter_solution = True
    intermediate = repr(two.intermediate)
    assert repr(two) == (
        f'Result({{"best": {SOLUTION_REPR}, "solutions": SolutionList([{SOLUTION_REPR}]), "filter_solution": True, '
        f'"num_solves": 2, "intermediate": {intermediate}, "embedding": None, "client_result": None, '
        '"total_time": datetime.timedelta(0), "execution_time": datetime.timedelta(0), '
        '"response_time": datetime.timedelta(0)})')
    assert str(two) == (
        f'{{"best": {SOLUTION_STR}, "solutions": [{SOLUTION_STR}], "filter_solution": True, "num_solves": 2, '
        f'"intermediate": {two.intermediate}, "embedding": None, "client_result": None, "total_time": 0:00:00, '
        '"execution_time": 0:00:00, "response_time": 0:00:00}')
    timed = testing.make_result([[([1], 1.0, True, 0.0)]], source=xy[0], timing=(1234.0, [1.0], [2.0], [3.0]))
    assert str(timed).endswith('"total_time": 0:00:01.234000, "execution_time": 0:00:00.002000, '
                               '"response_time": 0:00:00.001000}')


def test_result_pretty(two):
    two.filter_solution = False
    calls = pretty_calls(two)
    expected = [("group", 4, "Result({", "})"), ("breakable", ""),
                ("text", '"best": '), *pretty_calls(two.best), ("text", ","), ("breakable",),
                ("text", '"solutions": '), *pretty_calls(two.solutions), ("text", ","), ("breakable",),
                ("text", '"filter_solution": False,'), ("breakable",),
                ("text", '"num_solves": 2,'), ("breakable",),
                ("text", '"intermediate": '), *pretty_calls(two.intermediate), ("text", ","), ("breakable",),
                ("text", '"embedding": '), ("text", "None"), ("text", ","), ("breakable",),
                ("text", '"client_result": '), ("text", "None"), ("text", ","), ("breakable",),
                ("text", '"total_time": datetime.timedelta(0),'), ("breakable",),
                ("text", '"execution_time": datetime.timedelta(0),'), ("breakable",),
                ("text", '"response_time": datetime.timedelta(0),'),
                ("breakable", ""), ("exit", None, None, None)]
    assert calls == expected


def test_result_pretty_reads_best_first(build):
    r = build([[(1.0, False, 0)]])
    p = Printer()
    with pytest.raises(RuntimeError, match="^result has no feasible solution$"):
        r._repr_pretty_(p, False)
    assert p.calls == [("group", 4, "Result({", "})"), ("breakable", ""), ("text", '"best": ')]


def test_client_result_and_embedding_absent(build):
    r = build(MIXED)
    assert r.client_result is None and r.embedding is None


def churn():
    gc.collect()
    [bytearray(64) for _ in range(10000)]


def test_handed_out_objects_keep_their_owners_alive(build, xy):
    def best_values():
        r = build(MIXED)
        return r.best.values

    def element_of_iteration():
        return next(iter(build(MIXED).solutions))

    def values_element():
        return build(MIXED, answers=[[[s[2]] for s in solve] for solve in MIXED]).intermediate.values_list[1]

    values, solution, answer = best_values(), element_of_iteration(), values_element()
    iterator = iter(build(MIXED))
    churn()
    assert values[xy[0]] == 5.0 and solution.time // MS == 5 and list(answer.values()) == [2.0]
    assert tags(iterator) == [5, 2, 4, 0]
    r = build(MIXED)
    before = sys.getrefcount(r)
    kept = [r.best, r[0], r.solutions, r.intermediate, iter(r), r.split]
    assert sys.getrefcount(r) >= before + 1
    del kept

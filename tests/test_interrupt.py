"""Ctrl-C during long calls: each call ends with the signal handler's error within a second, its
inputs unchanged, whether the work runs on the calling thread or on the worker pool; a handler that
calls the module inside a computation gets what it would get alone, and the computation too."""

import os

import pytest

from isolated import interrupt_isolated, sigint_script, sigints_until_exit

PRELUDE = """
import signal, sys
import numpy as np
import zandrel
g = zandrel.VariableGenerator()
"""

# (setup, the long call, a check of the inputs printed after the call)
LONG_CALLS = {
    "einsum over a zero-stride operand": (
        "x = g.array('Binary', 4)\n"
        "big = np.lib.stride_tricks.as_strided(np.ones(1), shape=(10**6, 10**6), strides=(0, 0))",
        "zandrel.einsum('ij,k->k', big, x)",
        "print(big.shape, str(x))"),
    "einsum reduction": (
        "x = g.array('Binary', 4)\n"
        "big = np.lib.stride_tricks.as_strided(np.ones(1), shape=(10**6, 10**6), strides=(0, 0))",
        "zandrel.einsum('ij,k->', big, x)",
        "print(str(x))"),
    "power": (
        "p = g.array('Binary', 26).sum() + 1\nbefore = str(p)",
        "p ** 8",
        "print(str(p) == before)"),
    "conversion": (
        "x = g.array('Binary', 90)\nm = zandrel.Model(x.sum() ** 4)\nbefore = m.objective.as_dict()",
        "m.to_intermediate_model(zandrel.AcceptableDegrees(objective={'Binary': 'Quadratic'}))",
        "print(m.objective.as_dict() == before, len(m.constraints))"),
    "in-place element-wise product": (
        "r = g.array('Real', 1)[0]\n"
        "P = sum((r ** j for j in range(80)), zandrel.Poly())\n"
        "A = zandrel.PolyArray([P] * 3000)\nB = A.copy()\nview = A[::2]",
        "A *= B",
        "print(all(a == P for a in A), all(v == P for v in view))"),
}


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("case", list(LONG_CALLS))
def test_ctrl_c_ends_long_call(case, threads):
    setup, call, check = LONG_CALLS[case]
    script = PRELUDE + f"zandrel.set_num_threads({threads})\n" + setup + f"""
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
{check}
"""
    latency, out = interrupt_isolated(script)
    assert out.startswith("interrupted\n") and "False" not in out
    assert latency < 1.0


HANDLERS = PRELUDE + """
x = g.array('Binary', 80)
m = zandrel.Model(x.sum() ** 4)
degrees = zandrel.AcceptableDegrees(objective={'Binary': 'Quadratic'})
"""


def test_error_of_a_python_handler_comes_back():
    script = HANDLERS + """
class Stop(Exception):
    pass

def stopping(signum, frame):
    raise Stop("from the handler")

signal.signal(signal.SIGINT, stopping)
before = m.objective.as_dict()
print("ready", flush=True)
try:
    m.to_intermediate_model(degrees)
except Stop as e:
    print("interrupted", flush=True)
    print("error:", e, m.objective.as_dict() == before)
"""
    latency, out = interrupt_isolated(script)
    assert out == "interrupted\nerror: from the handler True\n"
    assert latency < 1.0


def test_call_goes_on_when_the_python_handler_returns():
    # A smaller model: this call runs to its end, twice.
    script = HANDLERS.replace("array('Binary', 80)", "array('Binary', 50)") + """
calls = []
signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
expected = m.to_intermediate_model(degrees)[0].to_unconstrained_poly()
print("ready", flush=True)
result = m.to_intermediate_model(degrees)[0].to_unconstrained_poly()
print("finished", flush=True)
print(calls, list(result.as_dict().items()) == list(expected.as_dict().items()))
"""
    _, out = interrupt_isolated(script, delay=0.1)
    assert out == "finished\n[2] True\n"


# Python code that a Ctrl-C check runs inside a computation (the program's SIGINT handler) sees the
# module as outside one: its own conversions give what they give alone, and the computation it
# interrupts gives what it gives without it. argv: the handler's model, the pool's size.
HANDLER_CONVERTS_INSIDE_A_CONVERSION = """
import collections, signal, sys
import zandrel as z

kind, threads = sys.argv[1], int(sys.argv[2])
z.set_num_threads(threads)


def handler_model():
    y = z.VariableGenerator().array("Binary", 400)
    if kind == "slack":  # a penalty with a slack variable, made on first use
        return z.Model(y[0] - y[1], z.less_equal(y[:4].sum(), 2))
    if kind == "ahead":  # penalties made ahead on the pool, some with a slack variable
        rows = y.reshape(4, 100)
        return z.Model(y[0], z.ConstraintList([z.less_equal(rows[i].sum(), 5) if i % 2 else
                                               z.equal_to(rows[i].sum(), 1) for i in range(4)]))
    return z.Model(y[0] - y[1], z.equal_to(y[:250].sum(), 2))  # the square of a long sum


def outer_model():
    x = z.VariableGenerator().array("Binary", 16 * 300)
    rows = x.reshape(16, 300)
    return z.Model(x[0], z.ConstraintList([z.less_equal(rows[i].sum(), 5) if i % 2 else
                                           z.equal_to(rows[i].sum(), 1) for i in range(16)]))


expected = str(handler_model().to_unconstrained_poly())
reference = str(outer_model().to_unconstrained_poly())
handled = collections.Counter()


def handler(signum, frame):
    try:
        handled["same" if str(handler_model().to_unconstrained_poly()) == expected else "other"] += 1
    except BaseException as e:
        handled[f"{type(e).__name__}: {e}"] += 1


signal.signal(signal.SIGINT, handler)
print("ready", flush=True)
outer = collections.Counter("same" if str(outer_model().to_unconstrained_poly()) == reference else "other"
                            for _ in range(8))
signal.signal(signal.SIGINT, signal.SIG_IGN)
print(sorted(handled), handled["same"] > 0)
print(dict(outer))
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("kind", ["slack", "ahead", "square"])
def test_a_handler_converts_inside_a_conversion_as_alone(kind, threads):
    out, status = sigints_until_exit(HANDLER_CONVERTS_INSIDE_A_CONVERSION, every=0.03, timeout=120,
                                     args=[kind, threads])
    assert status == 0, out
    assert out.splitlines() == ["['same'] True", "{'same': 8}"], out


# A handler resizes the pool while its thread's product, whose pool tasks it holds parked, waits for it.
RESIZE_IN_A_HANDLER = """
import signal, sys
import zandrel as z

z.set_num_threads(2)
a = z.VariableGenerator().array("Binary", (300, 300))
expected = str((a[:40] @ a[:, :40]).sum())


def handler(signum, frame):
    z.set_num_threads(int(sys.argv[1]))
    if sys.argv[2] == "raise":
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, handler)
print("ready", flush=True)
try:
    product = a @ a
    print("end", str(product[:40, :40].sum()) == expected, flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print((a[0, 0] + a[0, 1]) ** 2)  # the module goes on working
"""
AFTER = "2 q_{0,0} q_{0,1} + q_{0,0} + q_{0,1}"


@pytest.mark.parametrize("threads, then, ends", [(3, "return", "end True"), (1, "return", "end True"),
                                                 (3, "raise", "interrupted"), (1, "raise", "interrupted")])
def test_a_handler_resizes_the_pool_during_its_threads_product(tmp_path, threads, then, ends):
    script = tmp_path / "resize_in_handler.py"
    script.write_text(RESIZE_IN_A_HANDLER)

    def ready(proc, line):
        assert line == "ready\n", line

    _, out, status = sigint_script([script, threads, then], dict(os.environ), ready, [0.5], timeout=60)
    assert status == 0, out
    assert out.splitlines() == [ends, AFTER], out


# A handler solves on the pool while its thread's product, whose pool tasks it holds parked, waits
# for it; its call asks for fewer workers than the pool has, or more. argv: the pool's size, the
# call's concurrency, the product, the service's URL or "gurobi" (the stand-in library).
SOLVE_IN_A_HANDLER = """
import os, signal, sys
import zandrel as z

threads, concurrency, operation, where = sys.argv[1:]
z.set_num_threads(int(threads))
if where == "gurobi":
    client = z.GurobiClient(os.path.join(os.path.dirname(z.__file__), "libgurobi_standin.so"))
else:
    client = z.KelvorthClient(url=where)
q = z.VariableGenerator().array("Binary", 3)
small = z.Model(q[0] - q[1] + q[0] * q[2])
b = z.VariableGenerator().array("Binary", (200, 200))
expected = str((b[:20] @ b[:, :20]).sum())
during = None
got = []


def handler(signum, frame):
    results = z.parallel_solve([small] * 3, client, concurrency=int(concurrency))
    got.append((during, [r.best.objective for r in results]))


signal.signal(signal.SIGINT, handler)
print("ready", flush=True)
during = True
# Whether the handler ran inside the product; after `@`, none runs before the next line.
product = b @ b if operation == "matmul" else z.einsum("ij,jk->ik", b, b)
during = False
print(got, str(product[:20, :20].sum()) == expected)
"""


@pytest.mark.parametrize("threads, concurrency, operation, solver", [
    (2, 1, "matmul", "kelvorth"), (2, 3, "einsum", "kelvorth"), (4, 1, "einsum", "kelvorth"),
    (4, 3, "matmul", "kelvorth"), (2, 1, "einsum", "gurobi"), (4, 3, "matmul", "gurobi")])
def test_a_handler_solves_in_parallel_during_its_threads_product(request, tmp_path, threads, concurrency, operation,
                                                                 solver):
    script = tmp_path / "solve_in_handler.py"
    script.write_text(SOLVE_IN_A_HANDLER)
    where = request.getfixturevalue("kelvorth_service").url if solver == "kelvorth" else "gurobi"

    def ready(proc, line):
        assert line == "ready\n", line

    # The product's tasks run for some 0.3 s and more: the signal comes well inside them.
    _, out, status = sigint_script([script, threads, concurrency, operation, where], dict(os.environ), ready, [0.1],
                                   timeout=60)
    assert status == 0, out
    assert out == "[(True, [-1.0, -1.0, -1.0])] True\n"

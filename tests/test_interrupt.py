"""Ctrl-C during long calls: each call ends with the signal handler's error within a second, its
inputs unchanged, whether the work runs on the calling thread or on the worker pool."""

import pytest

from isolated import interrupt_isolated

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

"""The stand-in's test controls: the call log, injected failures and overridden answers."""
import copy

# (name, keyword arguments) of every call, oldest first: "SoanSolver", "set_model", "set_param",
# "solve", "free", "GetQubits", "GetEnergy", "GetTime".
calls = []
# name -> exception raised when that call is made (after it is logged).
failures = {}
# name of a result function -> the value it returns instead of the solver's answer.
answers = {}


def reset():
    calls.clear()
    failures.clear()
    answers.clear()


def names():
    return [name for name, _ in calls]


def record(name, **kwargs):
    calls.append((name, copy.deepcopy(kwargs)))
    if name in failures:
        raise failures[name]

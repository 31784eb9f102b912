"""SoanSolver: takes a model dictionary and parameters, and solves the model."""
import itertools
import math
import random
import time

from pysoan import control

MODEL_KEYS = ["model_type", "size", "const", "term_1", "coef_1", "term_2", "coef_2"]
PARAM_KEYS = ["auto", "algorithm", "trotter", "anneal_time", "repetition", "proc", "schedule_type", "sa_temper",
              "qmc_gamma", "qmc_temper", "decrease_factor", "pt_temper", "pt_factor", "schedule"]
EXHAUSTIVE_LIMIT = 12


class Answer:
    """What solve returns: the package's result object, read by pysoan.util.result."""

    def __init__(self, qubits, energy, seconds):
        self.qubits = qubits
        self.energy = energy
        self.seconds = seconds


def check_model(model):
    if not isinstance(model, dict) or list(model) != MODEL_KEYS:
        raise ValueError(f"model keys must be {MODEL_KEYS}, got {list(model) if isinstance(model, dict) else model!r}")
    if model["model_type"] not in ("qubo", "ising"):
        raise ValueError(f"unknown model_type {model['model_type']!r}")
    if len(model["term_1"]) != len(model["coef_1"]) or len(model["term_2"]) != len(model["coef_2"]):
        raise ValueError("terms and coefficients differ in length")
    size = model["size"]
    for i in model["term_1"]:
        if not 0 <= i < size:
            raise ValueError(f"index {i} outside size {size}")
    for pair in model["term_2"]:
        if not (isinstance(pair, tuple) and len(pair) == 2 and 0 <= pair[0] < pair[1] < size):
            raise ValueError(f"bad quadratic term {pair!r}")


def energy_of(model, x):
    e = model["const"]
    for i, c in zip(model["term_1"], model["coef_1"]):
        e += c * x[i]
    for (i, j), c in zip(model["term_2"], model["coef_2"]):
        e += c * x[i] * x[j]
    return e


def exhaustive(model, values):
    best, best_x = math.inf, None
    for x in itertools.product(values, repeat=model["size"]):
        e = energy_of(model, x)
        if e < best:
            best, best_x = e, x
    return list(best_x), best


def annealing(model, values, sweeps=2000, seed=1):
    rng = random.Random(seed)
    n = model["size"]
    neighbours = [[] for _ in range(n)]
    linear = [0.0] * n
    for i, c in zip(model["term_1"], model["coef_1"]):
        linear[i] += c
    for (i, j), c in zip(model["term_2"], model["coef_2"]):
        neighbours[i].append((j, c))
        neighbours[j].append((i, c))
    x = [rng.choice(values) for _ in range(n)]
    other = {values[0]: values[1], values[1]: values[0]}
    for sweep in range(sweeps):
        temperature = 10.0 * (0.001 ** (sweep / max(sweeps - 1, 1)))
        for i in range(n):
            new = other[x[i]]
            delta = (new - x[i]) * (linear[i] + sum(c * x[j] for j, c in neighbours[i]))
            if delta <= 0 or rng.random() < math.exp(-delta / temperature):
                x[i] = new
    return x, energy_of(model, x)


class SoanSolver:
    def __init__(self):
        control.record("SoanSolver")
        self._model = None
        self._params = {}

    def set_model(self, *, model):
        control.record("set_model", model=model)
        check_model(model)
        self._model = model

    def set_param(self, **params):
        control.record("set_param", **params)
        unknown = [key for key in params if key not in PARAM_KEYS]
        if unknown:
            raise ValueError(f"unknown parameters {unknown}")
        self._params.update(params)

    def solve(self):
        control.record("solve")
        if self._model is None:
            raise RuntimeError("no model set")
        start = time.perf_counter()
        values = (0, 1) if self._model["model_type"] == "qubo" else (-1, 1)
        if self._model["size"] <= EXHAUSTIVE_LIMIT:
            qubits, energy = exhaustive(self._model, values)
        else:
            qubits, energy = annealing(self._model, values)
        return Answer(qubits, float(energy), time.perf_counter() - start)

    def free(self):
        control.record("free")

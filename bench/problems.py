"""Problem instances of the benchmark: generation, text files, loading.

Both problems use binary variables x[a, b] with a common index a * width + b:
- tsp: x[k, i] = city i at position k of a closed tour (width n);
  objective sum_k sum_{i,j} d[i, j] x[k, i] x[(k+1) % n, j],
  one-hot rows (one city per position) and columns (one position per city),
  penalty weight A = max d.
- colouring: x[u, c] = node u has colour c (width K);
  objective sum over edges (u, v) of sum_c x[u, c] x[v, c] (conflicts),
  one-hot rows (one colour per node), penalty weight A = max degree + 1.

The instance files are plain text so that the C++ floor reads the same numbers
(distances written with 17 significant digits round-trip exactly).
"""

import os
from dataclasses import dataclass

import numpy as np

SEED = 20240614
COLOURS = 8
MEAN_DEGREE = 6


@dataclass
class Tsp:
    n: int
    d: np.ndarray  # (n, n) float64, symmetric, zero diagonal
    A: float

    @property
    def num_vars(self):
        return self.n * self.n


@dataclass
class Colouring:
    nodes: int
    colours: int
    edges: np.ndarray  # (E, 2) int64, u < v, no duplicates
    A: float

    @property
    def num_vars(self):
        return self.nodes * self.colours


def make_tsp(n):
    rng = np.random.default_rng(SEED + n)
    xy = rng.uniform(0.0, 1000.0, size=(n, 2))
    d = np.sqrt(((xy[:, None, :] - xy[None, :, :]) ** 2).sum(axis=-1))
    return Tsp(n, d, float(d.max()))


def make_colouring(nodes):
    rng = np.random.default_rng(SEED + 7 * nodes)
    target = min(nodes * MEAN_DEGREE // 2, nodes * (nodes - 1) // 2)
    seen = set()
    edges = []
    while len(edges) < target:
        u, v = (int(a) for a in rng.integers(0, nodes, size=2))
        if u == v:
            continue
        key = (min(u, v), max(u, v))
        if key not in seen:
            seen.add(key)
            edges.append(key)
    edges = np.array(sorted(edges), dtype=np.int64).reshape(-1, 2)
    degree = np.bincount(edges.ravel(), minlength=nodes)
    return Colouring(nodes, COLOURS, edges, float(degree.max() + 1))


def make(problem, size):
    return make_tsp(size) if problem == "tsp" else make_colouring(size)


def write(inst, path):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        if isinstance(inst, Tsp):
            f.write(f"tsp {inst.n} {inst.A!r}\n")
            for row in inst.d:
                f.write(" ".join(repr(float(v)) for v in row) + "\n")
        else:
            f.write(f"colouring {inst.nodes} {inst.colours} {len(inst.edges)} {inst.A!r}\n")
            for u, v in inst.edges:
                f.write(f"{u} {v}\n")
    os.replace(tmp, path)


def load(path):
    with open(path) as f:
        head = f.readline().split()
        if head[0] == "tsp":
            n = int(head[1])
            d = np.loadtxt(f, dtype=np.float64, ndmin=2).reshape(n, n)
            return Tsp(n, d, float(head[2]))
        nodes, colours, num_edges = int(head[1]), int(head[2]), int(head[3])
        edges = np.loadtxt(f, dtype=np.int64, ndmin=2).reshape(num_edges, 2)
        return Colouring(nodes, colours, edges, float(head[4]))


def instance_file(data_dir, problem, size):
    """Path of the instance file, written on first use."""
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, f"{problem}-{size}.txt")
    if not os.path.exists(path):
        write(make(problem, size), path)
    return path


def random_assignments(inst, count, seed=1):
    """0/1 rows over the common index: feasible ones, sparse ones and dense ones."""
    rng = np.random.default_rng(seed)
    nv = inst.num_vars
    rows = []
    for r in range(count):
        x = np.zeros(nv, dtype=np.float64)
        kind = r % 3
        if kind == 0:  # feasible: a tour or a colouring
            if isinstance(inst, Tsp):
                perm = rng.permutation(inst.n)
                x[np.arange(inst.n) * inst.n + perm] = 1.0
            else:
                col = rng.integers(0, inst.colours, size=inst.nodes)
                x[np.arange(inst.nodes) * inst.colours + col] = 1.0
        elif kind == 1:  # near-feasible density
            width = inst.n if isinstance(inst, Tsp) else inst.colours
            x[rng.random(nv) < 1.0 / width] = 1.0
        else:
            x[rng.random(nv) < 0.5] = 1.0
        rows.append(x)
    return np.array(rows)


def energies(inst, assignments):
    """The penalised objective of each 0/1 row, evaluated from the model's definition
    (the reference of the energy check: no QUBO involved)."""
    out = []
    for x in assignments:
        if isinstance(inst, Tsp):
            X = x.reshape(inst.n, inst.n)
            d = inst.d.copy()
            np.fill_diagonal(d, 0.0)  # the objective has i != j
            objective = float(np.sum((X @ d) * np.roll(X, -1, axis=0)))
            penalty = float(np.sum((X.sum(axis=1) - 1.0) ** 2) + np.sum((X.sum(axis=0) - 1.0) ** 2))
        else:
            X = x.reshape(inst.nodes, inst.colours)
            objective = float(np.sum(X[inst.edges[:, 0]] * X[inst.edges[:, 1]]))
            penalty = float(np.sum((X.sum(axis=1) - 1.0) ** 2))
        out.append(objective + inst.A * penalty)
    return np.array(out)

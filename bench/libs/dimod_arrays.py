"""dimod from arrays: the objective's coefficients built with NumPy and loaded with
BinaryQuadraticModel.from_numpy_vectors; the one-hot penalties added with
add_linear_equality_constraint."""

import dimod
import numpy as np

from libs.dimod_symbolic import count, export_bqm  # noqa: F401 (count is part of the interface)
from problems import Tsp


def formulate(inst):
    if isinstance(inst, Tsp):
        n = inst.n
        k, i, j = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
        off = i != j
        rows = (k * n + i)[off]                 # city i at position k
        cols = (((k + 1) % n) * n + j)[off]     # city j at position k + 1
        coefs = np.broadcast_to(inst.d, (n, n, n))[off]
        num_vars = n * n
    else:
        K = inst.colours
        u, v = inst.edges[:, 0], inst.edges[:, 1]
        rows = (u[:, None] * K + np.arange(K)).ravel()
        cols = (v[:, None] * K + np.arange(K)).ravel()
        coefs = np.ones(rows.size)
        num_vars = inst.nodes * K
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(num_vars), (rows, cols, coefs), 0.0, "BINARY")


def one_hot_groups(inst):
    if isinstance(inst, Tsp):
        grid = np.arange(inst.n * inst.n).reshape(inst.n, inst.n)
        return list(grid) + list(grid.T)
    return list(np.arange(inst.nodes * inst.colours).reshape(inst.nodes, inst.colours))


def convert(bqm, inst):
    for group in one_hot_groups(inst):
        bqm.add_linear_equality_constraint([(v, 1.0) for v in group.tolist()],
                                           lagrange_multiplier=inst.A, constant=-1.0)
    return bqm


def export(bqm, inst):
    return export_bqm(bqm, int)  # the labels are the common index

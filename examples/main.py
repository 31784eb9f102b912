"""The main job: build a travelling-salesman model, convert it to the quadratic binary form a solver
accepts, solve that form by exhaustive search and decode the best tour back to the model's variables.

The solver clients are not part of this build yet, so the search stands in for one: it works on the
intermediate model exactly as a client receives it (terms keyed by intermediate variable ids).
"""
import itertools
import os

import numpy as np

import zandrel

zandrel.set_num_threads(0)
print(f"zandrel {zandrel.__version__}, {os.cpu_count()} worker threads")

# Build: four cities, one-hot rows (one city per step) and columns (each city once).
n = 4
distances = np.array([[0, 3, 4, 2], [3, 0, 5, 6], [4, 5, 0, 1], [2, 6, 1, 0]], dtype=float)
gen = zandrel.VariableGenerator()
q = gen.array("Binary", n, n)
objective = zandrel.einsum("ij,ki,kj->", distances, q, q.roll(-1, axis=0))
constraints = zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0)
constraints *= distances.max()
model = objective + constraints
print(model)

# Convert for a solver that takes a quadratic binary polynomial.
degrees = zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"})
intermediate, mapping = model.to_intermediate_model(degrees)
qubo = intermediate.to_unconstrained_poly()
print(f"converted: {len(intermediate.get_variables())} variables, {len(qubo.as_dict())} terms")

# Solve: exhaustive search over the intermediate variables.
num_vars = len(intermediate.get_variables())
terms = list(qubo.as_dict().items())
assignments = np.array(list(itertools.product((0, 1), repeat=num_vars)), dtype=np.int8)
energy = np.zeros(len(assignments))
for key, coefficient in terms:
    energy += coefficient * (assignments[:, list(key)].prod(axis=1) if key else 1)
best = assignments[int(np.argmin(energy))]
print(f"best energy {energy.min():g}")

# Decode: each user variable is a polynomial over the intermediate variables.
def decode(poly):
    return sum(c * (np.prod(best[list(key)]) if key else 1) for key, c in poly.as_dict().items())


cells = [[q[k, i] for i in range(n)] for k in range(n)]
values = {cell: decode(mapping[cell]) for row in cells for cell in row}
tour = [int(np.argmax([values[cell] for cell in row])) for row in cells]
length = sum(distances[tour[k], tour[(k + 1) % n]] for k in range(n))
feasible = all(c.is_satisfied(values) for c in constraints)
print(f"tour {tour}, length {length:g}, feasible {feasible}")

"""The main job: a small travelling-salesman model with one-hot constraints and an integer variable,
solved end to end through the maker's client against the local annealing service, and the tour
decoded back to the model's variables.

The local service (tests/standins/kelvorth/kelvorth_service.py) runs as its own process on
127.0.0.1 and stops by itself; a real service is reached the same way with its URL and token.
"""
import os
import pathlib
import subprocess
import sys

import numpy as np

import zandrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
SERVICE = ROOT / "tests" / "standins" / "kelvorth" / "kelvorth_service.py"


def start_local_service():
    process = subprocess.Popen([sys.executable, str(SERVICE), "--idle-timeout", "60", "--parent-pid", str(os.getpid())],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening on "):
        process.kill()
        raise RuntimeError(f"the local service did not start: {line!r}")
    return process, line[len("listening on "):].strip()


zandrel.set_num_threads(0)
print(f"zandrel {zandrel.__version__}, {os.cpu_count()} worker threads")

# Build: five cities; q[k, j] = 1 when city j is visited at step k. One city per step, each city
# once; the integer `start` is the city of the first step, with a preference for city 2.
n = 5
rng = np.random.default_rng(1)
points = rng.random((n, 2))
distances = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=2)
gen = zandrel.VariableGenerator()
q = gen.array("Binary", n, n)
start = gen.scalar("Integer", bounds=(0, n - 1), name="start")
objective = zandrel.einsum("ij,ki,kj->", distances, q, q.roll(-1, axis=0)) + 0.1 * (start - 2) ** 2
constraints = zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0)
constraints += zandrel.equal_to(sum(j * q[0, j] for j in range(n)) - start, 0)
model = objective + constraints * (2 * distances.max())
print(model)

process, url = start_local_service()
try:
    client = zandrel.KelvorthClient(url=url)
    client.parameters.timeout = 2000  # milliseconds
    result = zandrel.solve(model, client, num_solves=2)
finally:
    process.terminate()
    process.wait()

best = result.best
values = best.values
tour = [int(np.argmax([values[q[k, j]] if q[k, j] in values else 0 for j in range(n)])) for k in range(n)]
length = sum(distances[tour[k], tour[(k + 1) % n]] for k in range(n))
print(f"converted: {result.intermediate.num_variables} variables; {result.num_solves} solves, "
      f"{len(result)} feasible answers in {result.total_time}")
print(f"tour {tour} (start {values[start]:g}), length {length:.3f}, energy {best.objective:.3f}, "
      f"feasible {best.feasible}")

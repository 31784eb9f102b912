"""The main job: a small travelling-salesman model with one-hot constraints and an integer variable,
solved end to end with `solve` through the maker's client and the other clients that run without
an account here (each against its local stand-in: a service process on 127.0.0.1, or the stand-in
of the `pysoan` package), the answers printed side by side and the best tour decoded back to the
model's variables.

The stand-ins live in tests/standins/ and stop by themselves. A real service is reached the same way
by giving the client its URL and token (see the README).
"""
import pathlib
import shutil
import sys
import tempfile

import numpy as np

import zandrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "standins" / "pysoan"))
import standin_support  # noqa: E402


def pool_size():
    """The worker threads that zandrel.set_num_threads(0) gives the pool (as many as the CPUs this
    process may use, within its CPU quota), counted as the threads it adds to the process beyond a
    pool of one."""
    threads = pathlib.Path("/proc/self/task")
    zandrel.set_num_threads(1)
    one = len(list(threads.iterdir()))
    zandrel.set_num_threads(0)
    return len(list(threads.iterdir())) - one + 1


workers = pool_size()
print(f"zandrel {zandrel.__version__}, {workers} worker thread{'' if workers == 1 else 's'}")

# Build: four cities; q[k, j] = 1 when city j is visited at step k. One city per step, each city
# once; the integer `start` is the city of the first step, with a preference for city 2.
n = 4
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
kinds = [v.type for v in model.variables]
print(f"model: {len(kinds)} variables ({kinds.count(zandrel.VariableType.Binary)} binary, "
      f"{kinds.count(zandrel.VariableType.Integer)} integer), an objective of {len(model.objective)} terms, "
      f"{len(model.constraints)} constraints")

KEY = "example-key-0123"
folder = pathlib.Path(tempfile.mkdtemp(prefix="zandrel-example-"))
services = {
    "KelvorthClient": standin_support.start_kelvorth_service(folder / "kelvorth"),
    "NECVA2Client": standin_support.start_nec_service(folder / "nec"),
    "FujitsuDA4Client": standin_support.start_fujitsu_service(folder / "fujitsu", "--token", KEY),
    "ToshibaSQBM2Client": standin_support.start_toshiba_service(folder / "toshiba"),
}
try:
    kelvorth = zandrel.KelvorthClient(url=services["KelvorthClient"].url)
    kelvorth.parameters.timeout = 2000  # milliseconds
    fujitsu = zandrel.FujitsuDA4Client(token=KEY, url=services["FujitsuDA4Client"].url.rstrip("/"))
    fujitsu.parameters.time_limit_sec = 1
    clients = [
        kelvorth,
        zandrel.NECVA2Client("", services["NECVA2Client"].url),
        fujitsu,
        zandrel.ToshibaSQBM2Client(url=services["ToshibaSQBM2Client"].url),
        zandrel.DASClient(),  # the pysoan stand-in is first on sys.path
    ]
    results = [(type(client).__name__, zandrel.solve(model, client)) for client in clients]
finally:
    for service in services.values():
        service.stop()
    shutil.rmtree(folder, ignore_errors=True)  # the services' request logs


def tour_of(values):
    return [int(np.argmax([values[q[k, j]] if q[k, j] in values else 0 for j in range(n)])) for k in range(n)]


print(f"{'client':<20} {'energy':>8} {'feasible':>9} {'total time':>16}  tour")
for name, result in results:
    best = result.solutions[0] if len(result) else None
    if best is None:
        print(f"{name:<20} {'-':>8} {'False':>9} {str(result.total_time):>16}  (no feasible answer)")
        continue
    print(f"{name:<20} {best.objective:8.3f} {str(best.feasible):>9} {str(result.total_time):>16}  {tour_of(best.values)}")

print("The stand-ins search at random: tours of equal length may differ from run to run.")
name, result = min(((name, r) for name, r in results if len(r)), key=lambda item: item[1].best.objective)
best = result.best
tour = tour_of(best.values)
length = sum(distances[tour[k], tour[(k + 1) % n]] for k in range(n))
print(f"best: {name}, tour {tour} (start {best.values[start]:g}), length {length:.3f}, "
      f"energy {best.objective:.3f}, feasible {best.feasible}")

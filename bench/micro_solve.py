"""Micro-benchmark of the solve pipeline's own overhead against the exchange with the service.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_solve.py [variables] [answers]
Case: `variables` binary variables (default 10000) in groups of ten with a one-hot constraint per
group and a sparse random quadratic objective (four couplings per variable). The local annealing
service (tests/standins/kelvorth) answers with `answers` random assignments (default 1000; a
scripted answer, since its own search is not made for this size). Reports the conversion, the
exchange (request, answer), the pipeline's own time (conversion, decoding of every answer with every
constraint checked: the solve call minus the exchange) and their ratio.
"""
import json
import pathlib
import random
import sys
import time

import zandrel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from standin_support import start_kelvorth_service  # noqa: E402


def build(n, seed=1):
    rng = random.Random(seed)
    x = zandrel.VariableGenerator().array("Binary", n)
    objective = zandrel.Poly()
    for i in range(n):
        for _ in range(4):
            j = rng.randrange(n)
            if j != i:
                objective += rng.uniform(-1, 1) * x[i] * x[j]
    constraints = zandrel.one_hot(x.reshape(n // 10, 10), axis=1)
    return zandrel.Model(objective, constraints)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    answers = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    model = build(n)
    service = start_kelvorth_service(pathlib.Path("/tmp/zandrel-bench-solve"), "--max-variables", str(2 * n),
                                      "--max-body", str(1 << 30))
    try:
        client = zandrel.KelvorthClient(url=service.url)
        rng = random.Random(2)
        spins = [[rng.randint(0, 1) for _ in range(n)] for _ in range(answers)]
        body = json.dumps({"energies": [0.0] * answers, "spins": spins, "feasibilities": [False] * answers,
                           "execution_time": {"annealing_time": 0.0, "time_stamps": [0.0] * answers}})
        service.script({"match": "POST /solve", "status": 200, "body": body})
        start = time.perf_counter()
        model.to_intermediate_model(client.acceptable_degrees)
        conversion = time.perf_counter() - start
        start = time.perf_counter()
        result = zandrel.solve(model, client, sort_solution=False, filter_solution=False)
        call = time.perf_counter() - start
    finally:
        service.stop()
    exchange = result.response_time.total_seconds()
    own = call - exchange
    print(f"{n} variables, {len(result)} answers")
    print(f"conversion alone      {conversion * 1e3:9.1f} ms")
    print(f"exchange with service {exchange * 1e3:9.1f} ms")
    print(f"pipeline's own time   {own * 1e3:9.1f} ms (conversion, decoding, {len(model.constraints)} "
          f"constraints checked per answer)")
    print(f"ratio own / exchange  {own / exchange:9.3f}")


if __name__ == "__main__":
    main()

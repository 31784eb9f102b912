"""Micro-benchmark of parallel_solve's per-call cost on worker pools of a few sizes.

Run after `bash scripts/build.sh`:  PYTHONPATH=build .venv/bin/python bench/micro_parallel_solve.py [--pools 1,2,8]
Builds side by side:  .venv/bin/python bench/micro_parallel_solve.py --builds old=build-old/src/build,new=build

The call: `zandrel.parallel_solve([model] * n, client)` (n from `--models`, default 2 and 4) of a tiny
binary model (x0 + x1 - x2), through the Gurobi stand-in library beside the built module (`gurobi`,
fast solves) and, with `--clients gurobi,kelvorth`, the local annealing service (tests/standins/kelvorth,
on 127.0.0.1). Each case (client, models, pool size) runs in a fresh process of its own:
`zandrel.set_num_threads(pool)`, `--warmup` calls, then `--rounds` rounds of `--calls` calls (the cyclic
garbage collector off within a round); the process reports the median over its rounds of the mean
microseconds per call and of the voluntary context switches per call of the workers (every thread but the
main one, present at both ends of the round, read from /proc/self/task/*/status: `sw`), of every thread but
the main one, those that ended within the round included (getrusage's count for the process less the main
thread's: `all sw`) and of the main thread (`main sw`).
The builds (`--builds name=path,...`, each a folder that holds a built zandrel module; without it, the
zandrel that this Python finds) take turns, `--runs` processes each per case; each figure is the median
over the processes, `x` the median of the per-turn ratios of the last build's time over the first's.
`thr+-` counts the threads present at one end of a round and not at the other (over every round of the
build's processes): a pool that starts and ends threads within the calls. `--output FILE` appends every
process's figures, a JSON line per case.
Pin the whole run with `taskset -c 2,3 ...`: the children keep the affinity.
"""
import argparse
import gc
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from package_error_chain import build_problem as module_problem

ROOT = pathlib.Path(__file__).resolve().parents[1]


def switches():
    """Voluntary context switches of each thread of this process, by thread id."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(tid)] = int(line.split()[1])
                        break
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended while listed
    return out


def make_client(name, zandrel, folder):
    """The client and what to stop afterwards (a service, or None)."""
    if name == "gurobi":
        return zandrel.GurobiClient(str(pathlib.Path(zandrel.__file__).parent / "libgurobi_standin.so")), None
    sys.path.insert(0, str(ROOT / "tests"))
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(pathlib.Path(folder) / "kelvorth")
    return zandrel.KelvorthClient(url=service.url), service


def child(args):
    import zandrel

    name, models, pool = args.child.split(":")
    zandrel.set_num_threads(int(pool))
    x = zandrel.VariableGenerator().array("Binary", 3)
    batch = [zandrel.Model(x[0] + x[1] - x[2])] * int(models)
    main = os.getpid()
    with tempfile.TemporaryDirectory(prefix="zandrel-bench-parallel-") as folder:
        client, service = make_client(name, zandrel, folder)
        try:
            for _ in range(args.warmup):
                results = zandrel.parallel_solve(batch, client)
                if any(r is None or r.best.objective != -1 for r in results):
                    raise RuntimeError(f"a warm-up call failed: {results!r}")
            us, workers, others, own, churn, failed = [], [], [], [], 0, 0
            for _ in range(args.rounds):
                gc.collect()
                gc.disable()
                before, process = switches(), resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
                start = time.perf_counter()
                for _ in range(args.calls):
                    results = zandrel.parallel_solve(batch, client)
                    failed += any(r is None for r in results)
                elapsed = time.perf_counter() - start
                after, process = switches(), resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - process
                gc.enable()
                both = before.keys() & after.keys()
                us.append(elapsed / args.calls * 1e6)
                workers.append(sum(after[t] - before[t] for t in both if t != main) / args.calls)
                own.append((after[main] - before[main]) / args.calls)
                others.append((process - (after[main] - before[main])) / args.calls)
                churn += len(before.keys() ^ after.keys())
        finally:
            if service is not None:
                service.stop()
    if failed:
        raise RuntimeError(f"{failed} timed calls had a failed solve")
    print(json.dumps({"us": statistics.median(us), "workers": statistics.median(workers),
                      "others": statistics.median(others), "main": statistics.median(own), "churn": churn,
                      "module": zandrel.__file__}))


def build_problem(build, clients):
    """What keeps the folder `build` from being a build to measure (None when it is one)."""
    problem = module_problem(build)
    if problem is None and "gurobi" in clients and not (pathlib.Path(build) / "libgurobi_standin.so").is_file():
        return "no libgurobi_standin.so in it"
    return problem


def run_child(build, case, args):
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    if build is not None:
        env["PYTHONPATH"] = str(pathlib.Path(build).resolve())
    command = [sys.executable, __file__, "--child", case, "--calls", str(args.calls), "--rounds", str(args.rounds),
               "--warmup", str(args.warmup)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{build or 'zandrel'} {case} exited with {done.returncode}\n{done.stdout}\n{done.stderr}")
    out = json.loads(done.stdout.splitlines()[-1])
    if build is not None and pathlib.Path(out["module"]).resolve().parent != pathlib.Path(build).resolve():
        raise RuntimeError(f"{build}: the child imported {out['module']}")
    return out


def counts(text, parser, option):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        values = []
    if not values or min(values) < 1:
        parser.error(f"{option} takes positive integers separated by commas; got {text!r}")
    return values


def main():
    parser = argparse.ArgumentParser(description="parallel_solve's per-call cost by pool size")
    parser.add_argument("--builds", help="name=path,... of the builds to compare (folders holding a built module)")
    parser.add_argument("--pools", default="1,2,8", help="pool sizes (set_num_threads)")
    parser.add_argument("--models", default="2,4", help="models per call")
    parser.add_argument("--clients", default="gurobi", help="gurobi, kelvorth or both")
    parser.add_argument("--calls", type=int, default=200, help="calls per round")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per process")
    parser.add_argument("--warmup", type=int, default=20, help="calls before the rounds")
    parser.add_argument("--runs", type=int, default=3, help="processes per build and case")
    parser.add_argument("--output", help="appends each case's figures of every process as a JSON line")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        return child(args)
    if min(args.calls, args.rounds, args.runs) < 1 or args.warmup < 1:
        parser.error("--calls, --rounds, --runs and --warmup take positive counts")
    pools = counts(args.pools, parser, "--pools")
    models = counts(args.models, parser, "--models")
    clients = args.clients.split(",")
    if not set(clients) <= {"gurobi", "kelvorth"}:
        parser.error(f"--clients takes gurobi and kelvorth; got {args.clients!r}")
    builds = {}
    for item in (args.builds.split(",") if args.builds else []):
        name, _, path = item.partition("=")
        if not name or not path:
            parser.error(f"--builds takes name=path,...; got {item!r}")
        problem = build_problem(path, clients)
        if problem:
            parser.error(f"--builds {item!r}: {problem}")
        builds[name] = path
    if not builds:
        builds = {"zandrel": None}
    names = list(builds)
    load = os.getloadavg()
    print(f"CPUs {sorted(os.sched_getaffinity(0))}, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"{args.runs} processes x {args.rounds} rounds x {args.calls} calls")
    for name in names:
        print(f"{name}: {builds[name] or 'as found by this Python'}")
    ratio = len(names) > 1
    header = ["client", "models", "pool"] + [f"{b} us" for b in names]
    header += [f"x {names[-1]}/{names[0]}"] if ratio else []
    header += [f"{b} {column}" for column in ("sw", "all sw", "main sw", "thr+-") for b in names]
    print("| " + " | ".join(header) + " |")
    print("|---" * len(header) + "|")
    for client in clients:
        for n in models:
            for pool in pools:
                case = f"{client}:{n}:{pool}"
                runs = {b: [] for b in names}
                for r in range(args.runs):
                    for b in (names if r % 2 == 0 else names[::-1]):
                        runs[b].append(run_child(builds[b], case, args))

                def median(b, key):
                    return statistics.median(run[key] for run in runs[b])

                row = [client, str(n), str(pool)] + [f"{median(b, 'us'):.0f}" for b in names]
                if ratio:
                    pairs = zip(runs[names[0]], runs[names[-1]])
                    row.append(f"{statistics.median(last['us'] / first['us'] for first, last in pairs):.2f}")
                row += [f"{median(b, key):.1f}" for key in ("workers", "others", "main") for b in names]
                row += [str(sum(run["churn"] for run in runs[b])) for b in names]
                if args.output:
                    with open(args.output, "a") as f:
                        f.write(json.dumps({"case": case, "runs": runs}) + "\n")
                print("| " + " | ".join(row) + " |", flush=True)
    load = os.getloadavg()
    print(f"load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()

"""Paired comparison of zandrel builds, stage by stage, in fresh processes.

    .venv/bin/python bench/compare_builds.py tsp-150 --builds old=build-old/src/build,new=build
    .venv/bin/python bench/compare_builds.py colouring-20000 --threads 2 --processes 7 --runs 2

Each process (pinned with taskset to --threads CPUs) runs the benchmark's zandrel formulation and
conversion (the steps of libs/zandrel_lib.py, written out here stage by stage) --runs times, timing
each stage: wall time, CPU time (user + system, all threads), system time, minor page faults and the
peak resident memory after it. The builds take turns, process by process; the table shows each
stage's median over --processes processes, for each run of a process (run 0 is cold, the later ones
warm). The instance files come from the benchmark's data folder (written on first use).
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(case, threads, runs):
    """One process: the stages of `runs` runs as JSON lines."""
    sys.path.insert(0, HERE)
    import zandrel
    import problems
    from child import peak_mb

    zandrel.set_num_threads(threads)
    problem, size = case.rsplit("-", 1)
    inst = problems.load(problems.instance_file(os.path.join(HERE, ".data"), problem, int(size)))

    def usage():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime, r.ru_stime, r.ru_minflt

    for run in range(runs):
        stages = {}

        def stage(name, f):
            u0, s0, f0 = usage()
            t0 = time.perf_counter()
            value = f()
            wall = time.perf_counter() - t0
            u1, s1, f1 = usage()
            stages[name] = dict(wall=wall, cpu=u1 - u0 + s1 - s0, sys=s1 - s0, faults=f1 - f0, peak=peak_mb())
            return value

        gen = zandrel.VariableGenerator()
        if isinstance(inst, problems.Tsp):
            q = stage("variables", lambda: gen.array("Binary", inst.n, inst.n))
            objective = stage("einsum", lambda: zandrel.einsum("ij,ki,kj->", inst.d, q, q.roll(-1, axis=0)))
            constraints = stage("one_hot", lambda: zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0))
        else:
            q = stage("variables", lambda: gen.array("Binary", inst.nodes, inst.colours))
            ends = stage("take", lambda: (q.take(inst.edges[:, 0].tolist(), axis=0),
                                          q.take(inst.edges[:, 1].tolist(), axis=0)))
            objective = stage("einsum", lambda: zandrel.einsum("ec,ec->", *ends))
            del ends
            constraints = stage("one_hot", lambda: zandrel.one_hot(q, axis=1))
        model = stage("model", lambda: zandrel.Model(objective, inst.A * constraints))
        degrees = zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"})
        intermediate, _ = stage("to_intermediate", lambda: model.to_intermediate_model(degrees))
        stage("to_unconstrained", lambda: intermediate.to_unconstrained_poly())
        print("@@" + json.dumps(stages), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("case", help="tsp-N or colouring-N")
    ap.add_argument("--builds", default="build", help="name=path,... (a path alone is named after itself)")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--cpus", help="CPUs to pin to (default: the last --threads CPUs)")
    ap.add_argument("--processes", type=int, default=5)
    ap.add_argument("--runs", type=int, default=1, help="runs per process")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.case, args.threads, args.runs)
        return
    builds = [b.split("=", 1) if "=" in b else (b, b) for b in args.builds.split(",")]
    cpus = args.cpus or ",".join(str(c) for c in range(os.cpu_count() - args.threads, os.cpu_count()))
    results = {name: [] for name, _ in builds}
    for p in range(args.processes):
        for name, path in builds if p % 2 == 0 else builds[::-1]:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
            out = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), args.case,
                                  "--threads", str(args.threads), "--runs", str(args.runs), "--child"],
                                 env=env, capture_output=True, text=True)
            runs = [json.loads(line[2:]) for line in out.stdout.splitlines() if line.startswith("@@")]
            if len(runs) != args.runs:
                sys.exit(f"{name}: {out.stderr.strip()}")
            results[name].append(runs)
    fields = [("wall", "wall ms", 1e3), ("cpu", "cpu ms", 1e3), ("sys", "sys ms", 1e3), ("faults", "faults", 1),
              ("peak", "peak MB", 1)]
    for run in range(args.runs):
        print(f"{args.case}, {args.threads} thread(s), run {run} ({'cold' if run == 0 else 'warm'}), "
              f"medians of {args.processes} processes")
        stages = list(results[builds[0][0]][0][run].keys())
        print(f"{'':18}" + "".join(f"{name + ' ' + label:>{max(12, len(name) + len(label) + 2)}}"
                                    for name, _ in builds for _, label, _ in fields))
        for s in stages + ["total"]:
            line = f"{s:18}"
            for name, _ in builds:
                for key, label, scale in fields:
                    if s == "total":
                        per = [sum(st[key] for st in r[run].values()) if key != "peak" else max(st[key] for st in r[run].values())
                               for r in results[name]]
                    else:
                        per = [r[run][s][key] for r in results[name]]
                    line += f"{statistics.median(per) * scale:>{max(12, len(name) + len(label) + 2)}.1f}"
            print(line)


if __name__ == "__main__":
    main()

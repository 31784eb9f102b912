"""Loop mode of the formulation benchmark: models formulated, converted and dropped one after another
in one process (a sweep over penalty weights or instances), on one thread pinned to one CPU.

Each measurement is a fresh process (child.py --loop) that times its models (median per model).
zandrel runs the loop twice: with nothing of its own alive between models, and with one polynomial
kept alive for the whole loop (which keeps its block cache); dimod-arrays runs the same loop. The
processes of one run take turns on the same CPU; each figure is the median over the runs.

    .venv/bin/python loop.py [--runs 5] [--seconds 3] [--pin 5]

Writes a table on stdout and results/loop.csv.
"""

import argparse
import csv
import datetime
import os
import platform
import statistics
import sys

import problems
from bench import HERE, LIBRARIES, SIZE_NAME, THREAD_VARIABLES, pick_cpus, run_child, versions

SIZES = {"tsp": [20, 40, 100], "colouring": [10000]}
VARIANTS = [("zandrel", False), ("zandrel", True), ("dimod-arrays", False)]  # (library, block kept)


def run_loop(lib, keep, instance, seconds, cpu, timeout):
    cmd = [sys.executable, os.path.join(HERE, "child.py"), LIBRARIES[lib], instance, "--threads", "1",
           "--loop", str(seconds)] + (["--keep"] if keep else [])
    env = {**os.environ, **{name: "1" for name in THREAD_VARIABLES}}
    return run_child(cmd, timeout, env, [cpu])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--problems", default="tsp,colouring")
    ap.add_argument("--tsp-sizes", default=",".join(map(str, SIZES["tsp"])))
    ap.add_argument("--colouring-sizes", default=",".join(map(str, SIZES["colouring"])))
    ap.add_argument("--runs", type=int, default=5, help="processes per variant (median)")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each loop")
    ap.add_argument("--pin", default="auto", help="the CPU of every loop; 'auto' (default): the least "
                    "busy one, sampled before each run")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per process")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "loop.csv"))
    args = ap.parse_args()
    SIZES["tsp"] = [int(s) for s in args.tsp_sizes.split(",") if s]
    SIZES["colouring"] = [int(s) for s in args.colouring_sizes.split(",") if s]
    data_dir = os.path.join(HERE, ".data")
    vers = versions()
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, Python {platform.python_version()}, "
          f"runs {args.runs}, {args.seconds:g} s a loop, pin {args.pin}, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for lib in dict.fromkeys(lib for lib, _ in VARIANTS):
        print(f"#   {lib:<15} {vers[lib]}")

    rows = []
    for problem in [p for p in args.problems.split(",") if p]:
        for size in SIZES[problem]:
            instance = problems.instance_file(data_dir, problem, size)
            records = {variant: [] for variant in VARIANTS}
            cpus = []
            for _ in range(args.runs):
                cpu = pick_cpus(1, "auto" if args.pin == "auto" else [int(args.pin)])[0]
                cpus.append(cpu)
                for variant in VARIANTS:
                    records[variant].append(run_loop(*variant, instance, args.seconds, cpu, args.timeout))
            here = {}
            for (lib, keep), recs in records.items():
                failed = [r for r in recs if r["status"] != "ok"]
                row = {"problem": problem, "size": size, "library": lib, "block_kept": keep,
                       "version": vers[lib], "runs": len(recs), "cpus": " ".join(map(str, cpus))}
                if failed:
                    row.update(status=failed[0]["status"], reason=failed[0].get("reason", ""))
                else:
                    row.update(status="ok", per_model_s=statistics.median(r["per_model"] for r in recs),
                               models=statistics.median(r["models"] for r in recs))
                here[lib, keep] = row
                rows.append(row)
            for row in here.values():  # ratios to zandrel's loop with and without a block kept
                for column, base in (("x_kept", here["zandrel", True]), ("x_zandrel", here["zandrel", False])):
                    ok = row["status"] == "ok" and base["status"] == "ok"
                    row[column] = row["per_model_s"] / base["per_model_s"] if ok else ""
            print(f"  {problem} {SIZE_NAME[problem]}={size}: " + ", ".join(
                f"{lib}{' (kept)' if keep else ''} {fmt(row)}" for (lib, keep), row in here.items()), flush=True)

    print()
    print("Median time per model of a loop in one process (formulate, convert, drop), one thread on one")
    print("pinned CPU; 'kept': one zandrel polynomial alive for the whole loop. 'x kept' is the time over")
    print("zandrel's with a block kept, 'x zandrel' over zandrel's with nothing kept.")
    head = f"{'problem':<10} {'size':>6} {'library':<13} {'kept':>5} {'per model':>11} {'x kept':>7} {'x zandrel':>9} {'models':>7}"
    print(head)
    print("-" * len(head))
    for row in rows:
        ratios = "".join(f" {row[c]:>{w}.2f}" if row.get(c) != "" else f" {'':>{w}}"
                         for c, w in (("x_kept", 7), ("x_zandrel", 9)))
        models = f"{row['models']:>7.0f}" if row["status"] == "ok" else ""
        print(f"{row['problem']:<10} {row['size']:>6} {row['library']:<13} {str(row['block_kept']).lower():>5} "
              f"{fmt(row):>11}{ratios} {models}")

    columns = ["problem", "size", "library", "block_kept", "version", "status", "per_model_s", "x_kept",
               "x_zandrel", "models", "runs", "cpus", "reason"]
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for row in rows:
            writer.writerow({c: (f"{row[c]:.6g}" if isinstance(row.get(c), float) else row.get(c, ""))
                             for c in columns})
    print(f"wrote {args.out}")


def fmt(row):
    if row["status"] != "ok":
        return f"{row['status']}: {row.get('reason', '')}"
    return f"{row['per_model_s'] * 1e3:.3g} ms"


if __name__ == "__main__":
    main()

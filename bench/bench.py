"""Formulation benchmark: zandrel against peer libraries and a C++ floor.

Every (library, problem, size) is measured in fresh processes, several times (median).
The first run of each also dumps its QUBO, whose energies on random assignments are
compared with the C++ floor's (equal up to a constant). Results: a table on stdout,
results/latest.csv and results/latest.png.

    .venv/bin/python bench.py [--runs 3] [--timeout 600] [--libraries zandrel,pyqubo] ...
"""

import argparse
import csv
import datetime
import importlib.metadata
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

import problems

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = "cpp-floor"
LIBRARIES = {  # name in the output -> module under libs/
    "zandrel": "zandrel_lib",
    "pyqubo": "pyqubo_lib",
    "dimod-arrays": "dimod_arrays",
    "dimod-symbolic": "dimod_symbolic",
    "pyqbpp": "pyqbpp_lib",
    "jijmodeling": "jijmodeling_lib",
}
DISTRIBUTIONS = {"zandrel": ["zandrel"], "pyqubo": ["pyqubo"], "dimod-arrays": ["dimod"],
                 "dimod-symbolic": ["dimod"], "pyqbpp": ["pyqbpp"],
                 "jijmodeling": ["jijmodeling", "ommx"]}
COLOURS = {FLOOR: "black", "zandrel": "tab:red", "pyqubo": "tab:blue", "dimod-arrays": "tab:green",
           "dimod-symbolic": "tab:olive", "pyqbpp": "tab:purple", "jijmodeling": "tab:orange"}
SIZES = {"tsp": [25, 50, 100, 150], "colouring": [2500, 5000, 10000, 20000]}
CHECK_SIZES = {"tsp": 10, "colouring": 12}  # small enough for every library
SIZE_NAME = {"tsp": "n", "colouring": "nodes"}
FAST_RUNS = 5
ASSIGNMENTS = 12
TOLERANCE = 1e-9


def versions():
    out = {}
    for lib, dists in DISTRIBUTIONS.items():
        found = []
        for dist in dists:
            try:
                found.append(f"{dist} {importlib.metadata.version(dist)}")
            except importlib.metadata.PackageNotFoundError:
                found.append(f"{dist} not installed")
        out[lib] = ", ".join(found)
    cxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
    out[FLOOR] = cxx.splitlines()[0] if cxx else "g++"
    return out


def floor_binary():
    path = os.path.join(HERE, "floor", "build", "qubo_floor")
    source = os.path.join(HERE, "floor", "qubo_floor.cpp")
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", path, source], check=True)
    return path


def run_once(lib, instance, timeout, dump=None):
    """One fresh process; returns its result record (status ok/unavailable/error/timeout)."""
    if lib == FLOOR:
        cmd = [floor_binary(), instance]
    else:
        cmd = [sys.executable, os.path.join(HERE, "child.py"), LIBRARIES[lib], instance]
    if dump:
        cmd += ["--dump", dump]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired:
        return {"status": "timeout", "reason": f"over {timeout:g} s"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("@@result "):
            return json.loads(line[len("@@result "):])
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return {"status": "error", "reason": f"exit {proc.returncode}: {tail}"}


def dump_path(dump_dir, lib):
    return os.path.join(dump_dir, lib + (".bin" if lib == FLOOR else ".npz"))


def read_dump(path):
    if path.endswith(".npz"):
        z = np.load(path)
        return z["rows"], z["cols"], z["coefs"], float(z["offset"])
    with open(path, "rb") as f:
        count = int(np.fromfile(f, dtype=np.uint64, count=1)[0])
        offset = float(np.fromfile(f, dtype=np.float64, count=1)[0])
        rows = np.fromfile(f, dtype=np.int64, count=count)
        cols = np.fromfile(f, dtype=np.int64, count=count)
        coefs = np.fromfile(f, dtype=np.float64, count=count)
    return rows, cols, coefs, offset


def energies(qubo, assignments):
    rows, cols, coefs, offset = qubo
    return np.array([offset + coefs @ (x[rows] * x[cols]) for x in assignments])


def energy_check(dump, reference, assignments):
    """Compares energy differences with the reference's; returns (ok, max relative deviation)."""
    ref = energies(reference, assignments)
    got = energies(read_dump(dump), assignments)
    scale = max(1.0, float(np.max(np.abs(ref))))
    deviation = float(np.max(np.abs((got - got[0]) - (ref - ref[0])))) / scale
    return deviation <= TOLERANCE, deviation


def measure(lib, instance, runs, timeout, reference, assignments, dump_dir):
    """Median record over the runs; the first run also dumps and checks its QUBO.
    Measurements under a second get at least FAST_RUNS runs (they are the noisiest)."""
    records = []
    check = ""
    r = 0
    while r < (runs if not records or records[0]["total"] >= 1.0 else max(runs, FAST_RUNS)):
        dump = None
        if r == 0 and reference is not None:
            dump = dump_path(dump_dir, lib)
        rec = run_once(lib, instance, timeout, dump)
        if rec["status"] != "ok":
            return {**rec, "check": check}
        if dump:
            ok, dev = energy_check(dump, reference, assignments)
            os.remove(dump)
            check = "ok" if ok else f"FAIL ({dev:.1e})"
            if not ok:
                return {**rec, "status": "wrong", "reason": f"energies deviate by {dev:.1e}",
                        "check": check, "runs": 1}
        rec["total"] = rec["formulate"] + rec["convert"]
        records.append(rec)
        r += 1
    med = {key: statistics.median(rec[key] for rec in records)
           for key in ("formulate", "convert", "total", "peak_mb", "base_mb")}
    return {"status": "ok", **med, "variables": records[0]["variables"],
            "terms": records[0]["terms"], "check": check, "runs": len(records)}


def reference_qubo(instance, dump_dir):
    path = os.path.join(dump_dir, "reference.bin")
    rec = run_once(FLOOR, instance, None, path)
    if rec["status"] != "ok":
        raise RuntimeError(f"the C++ floor failed: {rec}")
    qubo = read_dump(path)
    os.remove(path)
    return qubo


def small_checks(libs, data_dir, dump_dir, timeout):
    """Energy check of every library on a small instance of each problem."""
    out = {}
    for problem, size in CHECK_SIZES.items():
        instance = problems.instance_file(data_dir, problem, size)
        inst = problems.load(instance)
        reference = reference_qubo(instance, dump_dir)
        assignments = problems.random_assignments(inst, ASSIGNMENTS)
        for lib in libs:
            dump = dump_path(dump_dir, lib)
            rec = run_once(lib, instance, timeout, dump)
            if rec["status"] != "ok":
                out[problem, lib] = rec["status"]
                continue
            ok, dev = energy_check(dump, reference, assignments)
            os.remove(dump)
            out[problem, lib] = "ok" if ok else f"FAIL ({dev:.1e})"
    return out


def fmt_time(t):
    return f"{t:.3g}" if t < 100 else f"{t:.0f}"


def table(rows, problem):
    head = (f"{'library':<15} {SIZE_NAME[problem]:>6} {'formulate':>10} {'convert':>10} "
            f"{'total':>10} {'x zandrel':>10} {'x floor':>9} {'peak MB':>8} {'vars':>7} "
            f"{'terms':>9}  check")
    lines = [head, "-" * len(head)]
    for row in rows:
        if row["problem"] != problem:
            continue
        name, size = row["library"], row["size"]
        if row["status"] != "ok":
            lines.append(f"{name:<15} {size:>6} {row['status']}: {row['reason']}")
            continue
        xz = f"{row['x_zandrel']:.2f}" if row["x_zandrel"] != "" else "n/a"
        lines.append(
            f"{name:<15} {size:>6} {fmt_time(row['formulate_s']):>10} "
            f"{fmt_time(row['convert_s']):>10} {fmt_time(row['total_s']):>10} {xz:>10} "
            f"{row['x_floor']:>9.1f} {row['peak_mb']:>8.0f} {row['variables']:>7} "
            f"{row['terms']:>9}  {row['check']}")
    return "\n".join(lines)


def plot(rows, path, libs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    problem_list = [p for p in SIZES if any(r["problem"] == p for r in rows)]
    fig, axes = plt.subplots(1, len(problem_list), figsize=(6.5 * len(problem_list), 5),
                             squeeze=False)
    for ax, problem in zip(axes[0], problem_list):
        for lib in libs:
            pts = [(r["size"], r["total_s"]) for r in rows
                   if r["problem"] == problem and r["library"] == lib and r["status"] == "ok"]
            label = lib
            if not pts:
                states = {r["status"] for r in rows
                          if r["problem"] == problem and r["library"] == lib}
                label += f" ({'/'.join(sorted(states))})"
                ax.plot([], [], label=label, color=COLOURS.get(lib))
                continue
            ax.plot(*zip(*pts), "--" if lib == FLOOR else "-", marker="o", label=label,
                    color=COLOURS.get(lib),
                    linewidth=2.5 if lib == "zandrel" else 1.5)
        ax.set_xscale("log")
        ax.set_yscale("log")
        sizes = sorted({r["size"] for r in rows if r["problem"] == problem})
        ax.set_xticks(sizes, [str(size) for size in sizes])
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_xlabel(SIZE_NAME[problem] if problem == "tsp" else "nodes (8 colours)")
        ax.set_ylabel("formulate + convert to QUBO [s] (median)")
        ax.set_title("travelling salesman" if problem == "tsp" else "graph colouring")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--libraries", default=",".join(LIBRARIES),
                    help="comma-separated subset of: " + ", ".join(LIBRARIES))
    ap.add_argument("--problems", default="tsp,colouring")
    ap.add_argument("--tsp-sizes", default=",".join(map(str, SIZES["tsp"])))
    ap.add_argument("--colouring-sizes", default=",".join(map(str, SIZES["colouring"])))
    ap.add_argument("--runs", type=int, default=3, help="runs per measurement (median)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds per run")
    ap.add_argument("--no-check", action="store_true", help="skip the energy checks")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "latest"),
                    help="prefix of the .csv and .png written")
    args = ap.parse_args()

    libs = [FLOOR] + [lib for lib in args.libraries.split(",") if lib]
    unknown = [lib for lib in libs[1:] if lib not in LIBRARIES]
    if unknown:
        ap.error(f"unknown libraries: {', '.join(unknown)}")
    SIZES["tsp"] = [int(s) for s in args.tsp_sizes.split(",") if s]
    SIZES["colouring"] = [int(s) for s in args.colouring_sizes.split(",") if s]
    problem_list = [p for p in args.problems.split(",") if p]
    data_dir = os.path.join(HERE, ".data")
    dump_dir = os.path.join(data_dir, "dumps")
    os.makedirs(dump_dir, exist_ok=True)
    vers = versions()
    started = time.time()
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, "
          f"{os.cpu_count()} cores, Python {platform.python_version()}, runs {args.runs}, "
          f"timeout {args.timeout:g} s, load average {os.getloadavg()[0]:.1f}", flush=True)
    for lib in libs:
        print(f"#   {lib:<15} {vers[lib]}")

    checks = {} if args.no_check else small_checks(libs, data_dir, dump_dir, args.timeout)

    rows = []
    for problem in problem_list:
        stopped = {}  # library -> why it is not run at larger sizes
        for size in SIZES[problem]:
            instance = problems.instance_file(data_dir, problem, size)
            inst = problems.load(instance)
            reference = assignments = None
            if not args.no_check:
                reference = reference_qubo(instance, dump_dir)
                assignments = problems.random_assignments(inst, ASSIGNMENTS)
            for lib in libs:
                if lib in stopped:
                    rec = stopped[lib]
                else:
                    rec = measure(lib, instance, args.runs, args.timeout, reference,
                                  assignments, dump_dir)
                    if rec["status"] in ("timeout", "error", "wrong"):
                        stopped[lib] = {"status": "skipped", "check": "", "reason":
                                        f"{rec['status']} at {SIZE_NAME[problem]}={size}"}
                rows.append({"problem": problem, "size": size, "library": lib,
                             "version": vers[lib], **rec})
                state = (f"{rec['total']:.3f} s" if rec["status"] == "ok"
                         else f"{rec['status']}: {rec.get('reason', '')}")
                print(f"  {problem} {SIZE_NAME[problem]}={size} {lib}: {state}", flush=True)

    for row in rows:  # ratios to zandrel and to the floor at the same size
        same = {r["library"]: r for r in rows
                if r["problem"] == row["problem"] and r["size"] == row["size"]}
        ok = row["status"] == "ok"
        z, f = same.get("zandrel"), same.get(FLOOR)
        row["x_zandrel"] = row["total"] / z["total"] if ok and z and z["status"] == "ok" else ""
        row["x_floor"] = row["total"] / f["total"] if ok and f and f["status"] == "ok" else ""

    columns = ["problem", "size", "library", "version", "status", "formulate_s", "convert_s",
               "total_s", "x_zandrel", "x_floor", "peak_mb", "base_mb", "variables", "terms",
               "check", "runs", "reason"]
    out_rows = []
    for row in rows:
        out = {c: row.get(c, "") for c in columns}
        for key in ("formulate", "convert", "total"):
            out[f"{key}_s"] = row.get(key, "")
        out_rows.append(out)

    print()
    print("Times in seconds, median of the runs, each run a fresh process: formulate the model,")
    print("convert it to a QUBO with penalties, and their sum; 'x zandrel' and 'x floor' are the")
    print("total divided by zandrel's and by the C++ floor's; peak MB is the measuring process's")
    print("peak resident memory (interpreter and imports included; see base_mb in the CSV).")
    for problem in problem_list:
        print()
        print(table(out_rows, problem))
    if checks:
        print()
        print("Energy check on small instances (" + ", ".join(
            f"{p} {SIZE_NAME[p]}={s}" for p, s in CHECK_SIZES.items()) + "):")
        for lib in libs:
            print(f"  {lib:<15} " + ", ".join(f"{p}: {checks[p, lib]}" for p in CHECK_SIZES))
    print(f"\n# {time.time() - started:.0f} s in all, load average {os.getloadavg()[0]:.1f}")

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out + ".csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for out in out_rows:
            writer.writerow({k: (f"{v:.6g}" if isinstance(v, float) else v) for k, v in out.items()})
        for (problem, lib), state in sorted(checks.items()):
            writer.writerow({"problem": problem, "size": CHECK_SIZES[problem], "library": lib,
                             "version": vers[lib], "status": "energy-check", "check": state})
    plot(out_rows, args.out + ".png", libs)
    print(f"wrote {args.out}.csv and {args.out}.png")


if __name__ == "__main__":
    main()

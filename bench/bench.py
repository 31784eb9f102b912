"""Formulation benchmark: zandrel against peer libraries and two C++ floors.

Every (library, problem, size, threads) is measured in fresh processes, several times
(median). The first run of each also dumps its QUBO, whose energies on random assignments
are compared with the model's own (problems.energies; equal up to a constant). Results:
a table on stdout, results/latest.csv and results/latest.png.

    .venv/bin/python bench.py [--runs 3] [--threads all,1,2] [--libraries zandrel,pyqubo] ...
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

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = "floor-csr"  # the true floor: the ratios' "x floor"
FLOOR_HASH = "floor-hash"
FLOORS = {FLOOR: "floor_csr", FLOOR_HASH: "floor_hash"}  # name -> program under floor/
THREADED_FLOORS = {FLOOR}  # takes --threads; the hash floor runs on one thread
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
COLOURS = {FLOOR: "black", FLOOR_HASH: "dimgrey", "zandrel": "tab:red", "pyqubo": "tab:blue",
           "dimod-arrays": "tab:green", "dimod-symbolic": "tab:olive", "pyqbpp": "tab:purple", "jijmodeling": "tab:orange"}
SIZES = {"tsp": [25, 50, 100, 150], "colouring": [2500, 5000, 10000, 20000]}
CHECK_SIZES = {"tsp": 10, "colouring": 12}  # small enough for every library
SIZE_NAME = {"tsp": "n", "colouring": "nodes"}
FAST_RUNS = 5
ALL = "all"  # threads mode: every core, each library's default thread count
# Thread counts of the libraries' own pools and of NumPy's BLAS, set in a child's environment
# in a per-core mode (besides the affinity, which bounds them all).
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "RAYON_NUM_THREADS")
ASSIGNMENTS = 12
TOLERANCE = 1e-9


def make_parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--libraries", default=",".join(LIBRARIES),
                    help="comma-separated subset of: " + ", ".join(LIBRARIES)
                    + " (the floors always run)")
    ap.add_argument("--problems", default="tsp,colouring")
    ap.add_argument("--tsp-sizes", default=",".join(map(str, SIZES["tsp"])))
    ap.add_argument("--colouring-sizes", default=",".join(map(str, SIZES["colouring"])))
    ap.add_argument("--threads", default="all,1,2",
                    help="threads modes: 'all' (every core, each library's default threads)\n"
                    "and per-core counts k: k threads pinned to k CPUs (default all,1,2)")
    ap.add_argument("--pin", default="auto",
                    help="CPUs of the per-core modes, e.g. 6,7 (the k-thread mode takes the\n"
                    "first k); 'auto' (default): the least busy CPUs, sampled before each\n"
                    "measurement")
    ap.add_argument("--runs", type=int, default=3, help="runs per measurement (median)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds per run")
    ap.add_argument("--no-check", action="store_true", help="skip the energy checks")
    ap.add_argument("--reuse", metavar="CSV",
                    help="keep this earlier run's rows of the libraries not measured now")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "latest"),
                    help="prefix of the .csv and .png written")
    return ap


if __name__ == "__main__":
    # Parsed before NumPy is imported: --help needs no prepared environment (bash bench/run.sh --help).
    PARSER = make_parser()
    ARGS = PARSER.parse_args()

import numpy as np  # noqa: E402

import problems  # noqa: E402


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
    for floor in FLOORS:
        out[floor] = cxx.splitlines()[0] if cxx else "g++"
    return out


def floor_binary(lib):
    """The floor's program, compiled when missing or older than its sources."""
    program = FLOORS[lib]
    path = os.path.join(HERE, "floor", "build", program)
    sources = [os.path.join(HERE, "floor", name) for name in (program + ".cpp", "floor_common.hpp")]
    if not os.path.exists(path) or os.path.getmtime(path) < max(map(os.path.getmtime, sources)):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", "-o", path, sources[0]],
                       check=True)
    return path


def cpu_busy(interval=0.25):
    """Busy fraction of each CPU over the interval, from /proc/stat."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    ticks = [int(v) for v in fields[:8]]
                    out[int(name[3:])] = (sum(ticks) - ticks[3] - ticks[4], sum(ticks))
        return out
    a = sample()
    time.sleep(interval)
    b = sample()
    return {cpu: (b[cpu][0] - a[cpu][0]) / max(1, b[cpu][1] - a[cpu][1]) for cpu in b if cpu in a}


def pick_cpus(threads, pin):
    """The CPUs of a per-core mode: the first ones of --pin, or the least busy right now."""
    if pin != "auto":
        return pin[:threads]
    allowed = os.sched_getaffinity(0)
    busy = cpu_busy()
    return sorted(sorted(allowed, key=lambda cpu: (busy.get(cpu, 1.0), -cpu))[:threads])


def run_once(lib, instance, timeout, dump=None, threads=ALL, cpus=None):
    """One fresh process; returns its result record (status ok/unavailable/error/timeout).
    In a per-core mode (threads a number) the process may run on the given CPUs only."""
    env = None
    if lib in FLOORS:
        cmd = [floor_binary(lib), instance]
        if lib in THREADED_FLOORS:
            count = len(os.sched_getaffinity(0)) if threads == ALL else threads
            cmd += ["--threads", str(count)]
    else:
        cmd = [sys.executable, os.path.join(HERE, "child.py"), LIBRARIES[lib], instance]
        if threads != ALL:
            cmd += ["--threads", str(threads)]
    if threads != ALL:
        env = {**os.environ, **{name: str(threads) for name in THREAD_VARIABLES}}
    if dump:
        cmd += ["--dump", dump]
    return run_child(cmd, timeout, env, cpus if threads != ALL else None)


def run_child(cmd, timeout, env, cpus):
    """Runs a measuring process (on the given CPUs only, unless None); returns its result record."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE,
                              env=env, preexec_fn=pin)
    except subprocess.TimeoutExpired:
        return {"status": "timeout", "reason": f"over {timeout:g} s"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("@@result "):
            return json.loads(line[len("@@result "):])
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return {"status": "error", "reason": f"exit {proc.returncode}: {tail}"}


def dump_path(dump_dir, lib):
    return os.path.join(dump_dir, lib + (".bin" if lib in FLOORS else ".npz"))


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


def energy_check(dump, ref, assignments):
    """Compares energy differences with the reference energies of the assignments;
    returns (ok, max relative deviation)."""
    got = energies(read_dump(dump), assignments)
    scale = max(1.0, float(np.max(np.abs(ref))))
    deviation = float(np.max(np.abs((got - got[0]) - (ref - ref[0])))) / scale
    return deviation <= TOLERANCE, deviation


def measure(lib, instance, runs, timeout, reference, assignments, dump_dir, threads, cpus):
    """Median record over the runs; the first run also dumps and checks its QUBO.
    Measurements under a second get at least FAST_RUNS runs (they are the noisiest)."""
    records = []
    check = ""
    r = 0
    while r < (runs if not records or records[0]["total"] >= 1.0 else max(runs, FAST_RUNS)):
        dump = None
        if r == 0 and reference is not None:
            dump = dump_path(dump_dir, lib)
        rec = run_once(lib, instance, timeout, dump, threads, cpus)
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


def small_checks(libs, data_dir, dump_dir, timeout):
    """Energy check of every library on a small instance of each problem."""
    out = {}
    for problem, size in CHECK_SIZES.items():
        instance = problems.instance_file(data_dir, problem, size)
        inst = problems.load(instance)
        assignments = problems.random_assignments(inst, ASSIGNMENTS)
        reference = problems.energies(inst, assignments)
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
    head = (f"{'library':<13} {SIZE_NAME[problem]:>6} {'threads':>7} {'formulate':>10} "
            f"{'convert':>10} {'total':>10} {'x zandrel':>9} {'x floor':>8} {'peak MB':>8} "
            f"{'B/term':>7} {'vars':>7} {'terms':>9}  check")
    lines = [head, "-" * len(head)]
    for row in rows:
        if row["problem"] != problem:
            continue
        name, size, threads = row["library"], row["size"], row["threads"]
        if row["status"] != "ok":
            lines.append(f"{name:<13} {size:>6} {threads:>7} {row['status']}: {row['reason']}")
            continue
        xz = f"{row['x_zandrel']:.2f}" if row["x_zandrel"] != "" else "n/a"
        xf = f"{row['x_floor']:.1f}" if row["x_floor"] != "" else "n/a"
        lines.append(
            f"{name:<13} {size:>6} {threads:>7} {fmt_time(row['formulate_s']):>10} "
            f"{fmt_time(row['convert_s']):>10} {fmt_time(row['total_s']):>10} {xz:>9} "
            f"{xf:>8} {row['peak_mb']:>8.0f} {row['bytes_per_term']:>7.0f} "
            f"{row['variables']:>7} {row['terms']:>9}  {row['check']}")
    return "\n".join(lines)


LINESTYLES = {ALL: "-", "1": ":", "2": "--"}


def plot(rows, path, libs, modes):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    problem_list = [p for p in SIZES if any(r["problem"] == p for r in rows)]
    fig, axes = plt.subplots(1, len(problem_list), figsize=(7 * len(problem_list), 5.5),
                             squeeze=False)
    for ax, problem in zip(axes[0], problem_list):
        for lib in libs:
            for mode in modes:
                here = [r for r in rows if r["problem"] == problem and r["library"] == lib
                        and r["threads"] == mode]
                if not here:
                    continue
                pts = [(r["size"], r["total_s"]) for r in here if r["status"] == "ok"]
                label = lib + ("" if mode == ALL else f", {mode} thread" + "s" * (mode != "1"))
                style = dict(color=COLOURS.get(lib), linestyle=LINESTYLES.get(mode, "-."),
                             linewidth=2.5 if lib == "zandrel" else 1.5)
                if not pts:
                    label += f" ({'/'.join(sorted({r['status'] for r in here}))})"
                    ax.plot([], [], label=label, **style)
                    continue
                ax.plot(*zip(*pts), marker="o", markersize=3, label=label, **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        sizes = sorted({r["size"] for r in rows if r["problem"] == problem})
        ax.set_xticks(sizes, [str(size) for size in sizes])
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_xlabel(SIZE_NAME[problem] if problem == "tsp" else "nodes (8 colours)")
        ax.set_ylabel("formulate + convert to QUBO [s] (median)")
        ax.set_title("travelling salesman" if problem == "tsp" else "graph colouring")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def reused_rows(path, measured, problem_list, modes):
    """The rows of an earlier run's CSV for the libraries not measured now (the floors are
    always measured; a CSV without a threads column holds all-threads rows)."""
    numbers = {"formulate_s": "formulate", "convert_s": "convert", "total_s": "total",
               "peak_mb": "peak_mb", "base_mb": "base_mb"}
    rows = []
    with open(path, newline="") as f:
        for old in csv.DictReader(f):
            old.setdefault("threads", ALL)
            if (old["library"] in measured or old["library"] not in LIBRARIES
                    or old["problem"] not in problem_list or old["status"] == "energy-check"
                    or old["threads"] not in modes
                    or int(old["size"]) not in SIZES[old["problem"]]):
                continue
            row = {k: v for k, v in old.items() if k not in numbers}
            row["size"] = int(old["size"])
            for column, key in numbers.items():
                row[key] = float(old[column]) if old[column] else ""
            for key in ("variables", "terms"):
                row[key] = int(old[key]) if old[key] else ""
            rows.append(row)
    return rows


def parse_modes(text, ap):
    modes = []
    for mode in (m.strip() for m in text.split(",") if m.strip()):
        if mode != ALL and not (mode.isdigit() and 1 <= int(mode) <= len(os.sched_getaffinity(0))):
            ap.error(f"--threads: '{mode}' is neither 'all' nor a count of the CPUs available")
        if mode not in modes:
            modes.append(mode)
    return modes


def parse_pin(text, ap, modes):
    if text == "auto":
        return text
    try:
        cpus = [int(c) for c in text.split(",") if c.strip()]
    except ValueError:
        ap.error("--pin takes 'auto' or a comma-separated list of CPU numbers")
    allowed = os.sched_getaffinity(0)
    if len(set(cpus)) != len(cpus) or any(c not in allowed for c in cpus):
        ap.error(f"--pin: distinct CPUs of this process's set {sorted(allowed)}")
    need = max((int(m) for m in modes if m != ALL), default=0)
    if len(cpus) < need:
        ap.error(f"--pin names {len(cpus)} CPUs, the {need}-thread mode needs {need}")
    return cpus


def main():
    ap, args = PARSER, ARGS

    libs = list(FLOORS) + [lib for lib in args.libraries.split(",") if lib]
    unknown = [lib for lib in libs[len(FLOORS):] if lib not in LIBRARIES]
    if unknown:
        ap.error(f"unknown libraries: {', '.join(unknown)}")
    modes = parse_modes(args.threads, ap)
    if not modes:
        ap.error("--threads names no mode")
    pin = parse_pin(args.pin, ap, modes)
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
          f"timeout {args.timeout:g} s, threads {','.join(modes)}, pin {args.pin}, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for lib in libs:
        print(f"#   {lib:<15} {vers[lib]}")

    checks = {} if args.no_check else small_checks(libs, data_dir, dump_dir, args.timeout)

    rows = []
    for problem in problem_list:
        stopped = {}  # (library, mode) -> why it is not run at larger sizes
        for size in SIZES[problem]:
            instance = problems.instance_file(data_dir, problem, size)
            inst = problems.load(instance)
            reference = assignments = None
            if not args.no_check:
                assignments = problems.random_assignments(inst, ASSIGNMENTS)
                reference = problems.energies(inst, assignments)
            for mode in modes:
                threads = ALL if mode == ALL else int(mode)
                for lib in libs:
                    cpus = None
                    if (lib, mode) in stopped:
                        rec = stopped[lib, mode]
                    else:
                        cpus = None if mode == ALL else pick_cpus(threads, pin)
                        rec = measure(lib, instance, args.runs, args.timeout, reference,
                                      assignments, dump_dir, threads, cpus)
                        if rec["status"] in ("timeout", "error", "wrong"):
                            stopped[lib, mode] = {
                                "status": "skipped", "check": "",
                                "reason": f"{rec['status']} at {SIZE_NAME[problem]}={size}"}
                    rows.append({"problem": problem, "size": size, "threads": mode,
                                 "library": lib, "version": vers[lib],
                                 "cpus": "" if cpus is None else " ".join(map(str, cpus)), **rec})
                    state = (f"{rec['total']:.3f} s" if rec["status"] == "ok"
                             else f"{rec['status']}: {rec.get('reason', '')}")
                    print(f"  {problem} {SIZE_NAME[problem]}={size} threads={mode} {lib}: {state}"
                          + (f" (CPUs {rows[-1]['cpus']})" if cpus else ""), flush=True)

    order = {lib: i for i, lib in enumerate(list(FLOORS) + list(LIBRARIES))}
    if args.reuse:
        rows += reused_rows(args.reuse, libs, problem_list, modes)
        libs += [lib for lib in LIBRARIES if lib not in libs and any(r["library"] == lib for r in rows)]
    rows.sort(key=lambda r: (problem_list.index(r["problem"]), r["size"],
                             modes.index(r["threads"]), order[r["library"]]))

    for row in rows:  # ratios to zandrel and to the true floor in the same mode, at the same size
        same = {r["library"]: r for r in rows if r["problem"] == row["problem"]
                and r["size"] == row["size"] and r["threads"] == row["threads"]}
        ok = row["status"] == "ok"
        z, f = same.get("zandrel"), same.get(FLOOR)
        row["x_zandrel"] = row["total"] / z["total"] if ok and z and z["status"] == "ok" else ""
        row["x_floor"] = row["total"] / f["total"] if ok and f and f["status"] == "ok" else ""
        row["bytes_per_term"] = (row["peak_mb"] * 2**20 / row["terms"]
                                 if ok and row.get("terms") else "")

    columns = ["problem", "size", "threads", "library", "version", "status", "formulate_s",
               "convert_s", "total_s", "x_zandrel", "x_floor", "peak_mb", "bytes_per_term",
               "base_mb", "variables", "terms", "check", "runs", "cpus", "reason"]
    out_rows = []
    for row in rows:
        out = {c: row.get(c, "") for c in columns}
        for key in ("formulate", "convert", "total"):
            out[f"{key}_s"] = row.get(key, "")
        out_rows.append(out)

    print()
    print("Times in seconds, median of the runs, each run a fresh process: formulate the model,")
    print("convert it to a QUBO with penalties, and their sum. threads: 'all' = every core with each")
    print("library's default threads; k = k threads (zandrel's pool, NumPy's BLAS, the CSR floor's")
    print("threads) on k pinned CPUs. 'x zandrel' and 'x floor' are the total divided by zandrel's")
    print("and by the CSR floor's in the same mode; peak MB is the measuring process's peak resident")
    print("memory (interpreter and imports included; see base_mb in the CSV), B/term that peak")
    print("divided by the number of final QUBO terms.")
    for problem in problem_list:
        print()
        print(table(out_rows, problem))
    if checks:
        print()
        print("Energy check on small instances (" + ", ".join(
            f"{p} {SIZE_NAME[p]}={s}" for p, s in CHECK_SIZES.items()) + "):")
        for lib in dict.fromkeys(lib for _, lib in checks):
            print(f"  {lib:<15} " + ", ".join(f"{p}: {checks[p, lib]}" for p in CHECK_SIZES))
    print(f"\n# {time.time() - started:.0f} s in all, load average {os.getloadavg()[0]:.1f}")

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out + ".csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for out in out_rows:
            writer.writerow({k: (f"{v:.6g}" if isinstance(v, float) else v) for k, v in out.items()})
        for (problem, lib), state in sorted(checks.items()):
            writer.writerow({"problem": problem, "size": CHECK_SIZES[problem], "threads": ALL,
                             "library": lib, "version": vers[lib], "status": "energy-check",
                             "check": state})
    plot(out_rows, args.out + ".png", libs, modes)
    print(f"wrote {args.out}.csv and {args.out}.png")


if __name__ == "__main__":
    main()

"""SecretMask::Apply of two source trees side by side over large bodies (mask_bench.cpp).

    python3 bench/mask_compare.py --old main [--new .] [--mb 200] [--runs 3] [--rounds 2]

--old and --new each name a git revision or a checkout's folder ("." is the working tree). Both are
built with the Release flags of the engine (-O3 -DNDEBUG), with the same compiler. Each row runs
the two in turn, a process each, `--rounds` times (the order swapped every round), each process
taking the best of `--runs` calls on one body; the table shows the best of the rounds and marks a row
whose rounds differ by more than 5 %.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCES = ["core/runtime/secret.cpp", "core/runtime/spelling_matcher.cpp", "core/runtime/utf8.cpp"]
ORDINARY = ["json-numbers", "ascii", "base64", "json-escapes", "japanese", "token-every-100kB"]
HOSTILE = ["backslashes", "u0041", "pct5Cu0041", "token-prefix", "token-cut", "u0025", "u0025-u0034",
           "token-escaped-percent-cut"]


def source_tree(spec, workdir, name):
    """A folder holding the engine's sources of `spec` (a folder, or a git revision exported)."""
    if os.path.isdir(spec):
        return pathlib.Path(spec).resolve()
    tree = workdir / name
    tree.mkdir()
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", spec, "core/runtime"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    return tree


def build(tree, output):
    compiler = os.environ.get("CXX", "g++")
    subprocess.run([compiler, "-O3", "-DNDEBUG", "-std=gnu++20", f"-I{tree}", str(HERE / "mask_bench.cpp"),
                    *[str(tree / s) for s in SOURCES], "-o", str(output)], check=True)


def run(binary, body, secrets, args):
    line = subprocess.run([str(binary), body, secrets, "--mb", str(args.mb), "--runs", str(args.runs)],
                          check=True, capture_output=True, text=True).stdout.split()
    return float(line[2]), int(line[3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", default=".")
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--bodies", default=",".join(ORDINARY + HOSTILE))
    args = parser.parse_args()
    rows = [(b, s) for b in args.bodies.split(",") for s in (["token", "all"] if b in ORDINARY else ["all"])]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        binaries = {}
        for name, spec in (("old", args.old), ("new", args.new)):
            binaries[name] = tmp / f"mask_bench_{name}"
            build(source_tree(spec, tmp, name), binaries[name])
        print(f"| body | secrets | old s | new s | new/old |\n|---|---|---|---|---|", flush=True)
        for body, secrets in rows:
            times = {"old": [], "new": []}
            lengths = set()
            for r in range(args.rounds):
                for name in (("old", "new") if r % 2 == 0 else ("new", "old")):
                    seconds, length = run(binaries[name], body, secrets, args)
                    times[name].append(seconds)
                    lengths.add((name, length))
            old, new = min(times["old"]), min(times["new"])
            noisy = any(max(t) > 1.05 * min(t) for t in times.values())
            note = " (rounds differ > 5 %)" if noisy else ""
            print(f"| {body} | {secrets} | {old:.2f} | {new:.2f} | {new / old:.2f}{note} |", flush=True)
            if len({length for _, length in lengths}) > 1:
                print(f"|   | masked lengths differ: {sorted(lengths)} | | | |", flush=True)


if __name__ == "__main__":
    sys.exit(main())

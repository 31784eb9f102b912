"""Minor embedding of the complete graph K_n onto the Pegasus P16 fabric, for growing n: zandrel's
`embed` with the Minor method against minorminer.find_embedding called from Python on the same
graph with the same thread count. Prints the median time of a few runs and the qubits used.
minorminer's Python wrapper has defaults of its own (chainlength_patience 10, where the library and
so zandrel use 2): it is timed with its defaults and with chainlength_patience=2.

Run after `bash scripts/build.sh` (the fabric comes from the test extension):
    PYTHONPATH=build python3 bench/micro_embedding.py [--sizes 8,16,32,48,64] [--runs 3]

zandrel's time includes reading the polynomial's edges and building the embedded polynomial; the
search itself is the same library in both, seeded at random, so single runs vary.
"""

import argparse
import itertools
import os
import statistics
import tempfile
import time
import warnings

os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zandrel-bench-"))

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import dwave_networkx as dnx  # noqa: E402
import minorminer  # noqa: E402

import _zandrel_testing  # noqa: E402
import zandrel  # noqa: E402


def complete_poly(n):
    x = zandrel.VariableGenerator().array("Binary", n)
    p = x[0] * 0
    for i, j in itertools.combinations(range(n), 2):
        p += x[i] * x[j]
    return p


def run_zandrel(poly, graph, timeout):
    start = time.perf_counter()
    _, chains, _ = zandrel.embed(poly, graph, "minor", timeout)
    return time.perf_counter() - start, sum(len(c) for c in chains)


def run_minorminer(edges, target, timeout, threads, **options):
    start = time.perf_counter()
    chains = minorminer.find_embedding(edges, target, timeout=timeout, threads=threads, **options)
    return time.perf_counter() - start, sum(len(c) for c in chains.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="8,16,32,48,64")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()

    graph = _zandrel_testing.fabric("pegasus", [16])
    target = dnx.pegasus_graph(16)
    assert sorted(graph.edges) == sorted(tuple(sorted(e)) for e in target.edges())
    threads = min(os.cpu_count() or 1, 8)
    print(f"K_n on the Pegasus P16 fabric ({len(graph.nodes)} qubits), {threads} search threads, "
          f"median of {args.runs} runs")
    print(f"{'':>4} {'zandrel':>18} {'minorminer':>21} {'minorminer, patience 2':>23}")
    print(f"{'n':>4} {'s':>10} {'qubits':>7} {'s':>13} {'qubits':>7} {'s':>15} {'qubits':>7}")
    for n in (int(s) for s in args.sizes.split(",")):
        poly = complete_poly(n)
        edges = list(itertools.combinations(range(n), 2))
        ours = [run_zandrel(poly, graph, args.timeout) for _ in range(args.runs)]
        theirs = [run_minorminer(edges, target, args.timeout, threads) for _ in range(args.runs)]
        patient = [run_minorminer(edges, target, args.timeout, threads, chainlength_patience=2)
                   for _ in range(args.runs)]
        row = [f"{n:>4}"]
        for runs, width in ((ours, 10), (theirs, 13), (patient, 15)):
            row.append(f"{statistics.median(t for t, _ in runs):>{width}.3f} {statistics.median(q for _, q in runs):>7.0f}")
        print(" ".join(row))


if __name__ == "__main__":
    main()

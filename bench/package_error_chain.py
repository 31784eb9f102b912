"""What masking a package error's chain costs, builds side by side.

    .venv/bin/python bench/package_error_chain.py --builds old=build-old/src/build,new=build [--links 1,20,40,800]

Each build runs in child processes of its own (PYTHONPATH=<build>), the builds taking turns for
`--rounds` rounds; each figure is the best of the rounds. A build path must be a folder that holds
the zandrel extension module (a build tree), else the run stops with a usage error. The chains:
`context`, N exceptions linked by `__context__`, each raised (a frame of its own), the token quoted by
the one at the bottom; `no-secret`, the same without the token; `groups`, exception groups nested N
deep around a member whose own text quotes the token. For each:

- `call`: a failing D-Wave call, `LeapHybridSamplerClient.solve` whose stand-in sampler
  (tests/standins/dwave) raises the chain (the chain made anew each call);
- `mask`: the masking alone (`_zandrel_testing.call_package`, where the build has it), less the
  time the raiser takes to make and raise the chain and what the call costs without an error (its
  mask made);
- `format`: Python's own `traceback.format_exception` of the same chain, for scale.

Times per call in microseconds. A call slower than `--most-seconds` is timed once.
"""
import argparse
import gc
import importlib.machinery
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOKEN = "AbC/dEf+GhI=0123456789"
URL = "https://alice:pa55word-0123@cloud.example/sapi"
SHAPES = ["context", "no-secret", "groups"]


class OwnText(Exception):
    def __init__(self, detail):
        super().__init__()
        self.detail = detail

    def __str__(self):
        return f"refused {self.detail}"


def make_chain(shape, n):
    """The top of a new chain of n exceptions of `shape`."""
    if shape == "groups":
        error = OwnText(f"token {TOKEN}")
        for i in range(n - 1):
            error = ExceptionGroup(f"level {i}", [error])
        return error
    error = None
    for i in range(n):
        try:
            if i == 0:
                raise ConnectionError(f"refused token {TOKEN}" if shape == "context" else "refused")
            raise ValueError(f"link {i}")
        except Exception as e:  # noqa: BLE001
            e.__context__ = error if i else None
            error = e
    return error


def raiser(shape, n):
    def sample(*args, **kwargs):
        raise make_chain(shape, n)
    return sample


def per_call(f, most_seconds, budget=0.3):
    """Seconds per call of f: one call where it is slow, else the best of five batches; the cyclic
    garbage collector off while timing (each chain made leaves cycles of frames behind)."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        f()
        first = time.perf_counter() - start
        if first > most_seconds:
            return first
        count = max(1, int(budget / 5 / max(first, 1e-7)))
        best = []
        for _ in range(5):
            gc.collect()
            start = time.perf_counter()
            for _ in range(count):
                f()
            best.append((time.perf_counter() - start) / count)
        return min(best)
    finally:
        gc.enable()


def swallow(f):
    def call():
        try:
            f()
        except BaseException:  # noqa: BLE001 - the error is what is measured
            pass
    return call


def child(args):
    import traceback

    import pytest

    sys.path.insert(0, str(ROOT / "tests" / "standins" / "dwave"))
    import dwave_standins
    import zandrel as z

    try:
        import _zandrel_testing as testing
        call_package = getattr(testing, "call_package", None)
    except ImportError:
        call_package = None
    shape, n = args.child.split(":")
    n = int(n)
    out = {}
    with pytest.MonkeyPatch.context() as monkeypatch:
        dwave_standins.install(monkeypatch)
        x = z.VariableGenerator().array("Binary", 2)
        poly = x[0] - x[1] + 2 * x[0] * x[1]
        client = z.LeapHybridSamplerClient(token=TOKEN, url=URL)
        monkeypatch.setattr(dwave_standins.StandInLeapHybridSampler, "sample_qubo", raiser(shape, n))
        swallow(lambda: client.solve(poly))()  # the sampler made
        out["call"] = per_call(swallow(lambda: client.solve(poly)), args.most_seconds)
        raise_only = per_call(swallow(raiser(shape, n)), args.most_seconds)
        if call_package is not None:
            masked = per_call(swallow(lambda: call_package(raiser(shape, n), [TOKEN], [URL])), args.most_seconds)
            fixed = per_call(lambda: call_package(lambda: None, [TOKEN], [URL]), args.most_seconds)
            out["mask"] = max(masked - raise_only - fixed, 0.0)
        chain = make_chain(shape, n)
        out["format"] = per_call(lambda: traceback.format_exception(chain), args.most_seconds)
    print(json.dumps(out))


def build_problem(build):
    """What keeps the folder `build` from being a build to measure (None when it is one): a child
    whose path holds no zandrel module would measure whatever build Python finds elsewhere."""
    folder = pathlib.Path(build)
    if not folder.is_dir():
        return "no such folder"
    if not any((folder / f"zandrel{suffix}").is_file() for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        return "no zandrel extension module in it"
    return None


def run_child(build, shape, n, args):
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(build).resolve()), "OPENBLAS_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, __file__, "--builds", args.builds, "--child", f"{shape}:{n}",
                           "--most-seconds", str(args.most_seconds)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{build} {shape}:{n} exited with {done.returncode}\n{done.stdout}\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--builds", required=True, help="name=path,... of the builds to compare (build trees)")
    parser.add_argument("--links", default="1,20,40,800")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--most-seconds", type=float, default=1.0)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        return child(args)
    builds = {}
    for item in args.builds.split(","):
        name, _, path = item.partition("=")
        if not name or not path:
            parser.error(f"--builds takes name=path,...; got {item!r}")
        problem = build_problem(path)
        if problem:
            parser.error(f"--builds {item!r}: {problem}")
        builds[name] = path
    names = list(builds)
    print("| shape | links | " + " | ".join(f"{b} call us" for b in names) + f" | {names[-1]}/{names[0]} | "
          + " | ".join(f"{b} mask us" for b in names) + " | format us | mask/format |")
    print("|---" * (4 + 2 * len(names) + 1) + "|")
    for shape in args.shapes.split(","):
        for n in map(int, args.links.split(",")):
            runs = {b: [] for b in names}
            for r in range(args.rounds):
                for b in (names if r % 2 == 0 else names[::-1]):
                    runs[b].append(run_child(builds[b], shape, n, args))
            best = {b: {k: min(run[k] for run in runs[b]) for k in runs[b][0]} for b in names}
            calls = [best[b]["call"] * 1e6 for b in names]
            masks = [best[b].get("mask") for b in names]
            fmt = statistics.median(best[b]["format"] for b in names) * 1e6
            last_mask = masks[-1] * 1e6 if masks[-1] is not None else None
            print(f"| {shape} | {n} | " + " | ".join(f"{c:.0f}" for c in calls) + f" | {calls[-1] / calls[0]:.2f} | "
                  + " | ".join("-" if m is None else f"{m * 1e6:.0f}" for m in masks) + f" | {fmt:.0f} | "
                  + ("-" if last_mask is None else f"{last_mask / fmt:.2f}") + " |", flush=True)


if __name__ == "__main__":
    main()

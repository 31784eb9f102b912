"""Signals from outside the process go to Python's threads, never to the module's: every thread the
module starts (pool workers, a runner's worker, Gurobi's worker, the block cache's releaser) and every
thread those start (the threads of minorminer's parallel search) blocks them, and keeps open the
signals of a fault. So a Ctrl-C reaches a main thread that sleeps while another thread embeds."""
import concurrent.futures
import json
import os
import pathlib
import re
import signal
import subprocess
import tempfile
import time

import pytest

import zandrel

from isolated import python_command, sigint_script

TESTS = pathlib.Path(__file__).parent
STANDINS = str(TESTS / "standins" / "dwave")
GUROBI_STANDIN = str(pathlib.Path(zandrel.__file__).parent / "libgurobi_standin.so")

# The D-Wave stand-in's graph, Pegasus of size {size}, and the complete graph of 40 nodes. On size 2 it
# has neither a clique nor a minor embedding: each search runs to its time-out. On size 16 each thread
# of a parallel minor search works long enough to be seen.
DWAVE_GRAPH = """
import itertools, types
sys.path.insert(0, {standins!r})
import dwave.system.samplers, dwave_standins
class Sampler(dwave_standins.StandInDWaveSampler):
    def __init__(self, **kwargs):
        dwave_standins.MockDWaveSampler.__init__(self, topology_type="pegasus", topology_shape=[{size}],
                                                 parameter_warnings=False)
        self.solver = types.SimpleNamespace(id="Standin_Pegasus_P{size}")
dwave.system.samplers.DWaveSampler = Sampler
graph = zandrel.DWaveSamplerClient().graph
x = zandrel.VariableGenerator().array("Binary", 40)
poly = 0
for i, j in itertools.combinations(range(40), 2):
    poly += x[i] * x[j]
"""

# The optimisation of the stand-in library's script "block" runs until it is terminated.
GUROBI_MODEL = f"""
client = zandrel.GurobiClient({GUROBI_STANDIN!r})
y = zandrel.VariableGenerator().array("Binary", 2)
"""

KELVORTH_MODEL = """
x = zandrel.VariableGenerator().array("Binary", 2)
model = zandrel.Model(x[0] - x[1])
client = zandrel.KelvorthClient(url=sys.argv[1])
"""

# argv: the Kelvorth stand-in's URL. A daemon thread runs `call` over and over once the first line,
# the native ids of the process's Python threads, is out; the large sum freed before starts the block
# cache's releaser.
MASKS = """
import json, sys, threading, time
import zandrel
{setup}
zandrel.sum(zandrel.VariableGenerator().array("Binary", 200000))
go = threading.Event()
def work():
    go.wait()
    while True:
        try:
            {call}
        except Exception:
            pass
threading.Thread(target=work, daemon=True).start()
print(json.dumps([t.native_id for t in threading.enumerate()]), flush=True)
go.set()
time.sleep(60)
"""

# The module's work in the daemon: its setup, its call, and whether threads come and go during it.
PEGASUS_16 = DWAVE_GRAPH.format(standins=STANDINS, size=16)
WORK = {
    "embed parallel": (PEGASUS_16, "zandrel.embed(poly, graph, 'Parallel', 6.0)", True),
    "embed minor": (PEGASUS_16, "zandrel.embed(poly, graph, 'Minor', 6.0)", True),
    "solve": (KELVORTH_MODEL, "zandrel.solve(model, client)", True),
    "parallel_solve": (KELVORTH_MODEL, "zandrel.parallel_solve([model] * 4, client)", True),
    "gurobi": (GUROBI_MODEL, "client.solve(y[0] + y[1])", False),
}

OUTSIDE = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
           signal.SIGALRM, signal.SIGCHLD]
FAULTS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL]
# The C library blocks every signal on a thread while it starts and while it ends.
EVERY_SIGNAL = sum(1 << (s - 1) for s in range(1, 32) if s not in (signal.SIGKILL, signal.SIGSTOP))


def blocked(mask, signals):
    return {s.name for s in signals if mask >> (s - 1) & 1}


def sample_masks(script, args, env, seconds):
    """Runs script in a process group of its own; from its first line (a JSON list of its Python
    threads' native ids) on, reads the signal mask (SigBlk) of each of its threads every few
    milliseconds for `seconds`. Returns those ids, the main thread's and the samples ({thread id:
    mask} each)."""
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen(python_command(["-c", script, *args]), stdout=subprocess.PIPE, stderr=errors,
                                 text=True, env=env, start_new_session=True)
        try:
            line = child.stdout.readline()
            if not line.startswith("["):
                child.wait(10)
                errors.seek(0)
                raise AssertionError(line + errors.read())
            python = set(json.loads(line))
            tasks = pathlib.Path(f"/proc/{child.pid}/task")
            samples = []
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                sample = {}
                for task in tasks.iterdir():
                    try:
                        status = (task / "status").read_text()
                    except OSError:
                        continue  # ended meanwhile
                    if re.search(r"^SigQ:\s*\d+/0$", status, re.M):
                        continue  # ended: its signal state is gone, and its mask reads as empty
                    sample[int(task.name)] = int(re.search(r"SigBlk:\s*(\w+)", status)[1], 16)
                samples.append(sample)
                time.sleep(0.002)
            assert child.poll() is None, "the program ended early"
        finally:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            child.stdout.close()
    return python, child.pid, samples


@pytest.fixture
def answering_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.2, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


@pytest.mark.parametrize("work", list(WORK))
def test_every_thread_of_the_module_blocks_signals_from_outside(tmp_path, answering_service, work):
    setup, call, threads_come_and_go = WORK[work]
    gurobi_script = tmp_path / "script.txt"
    gurobi_script.write_text("block\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__), OPENBLAS_NUM_THREADS="1",
               GUROBI_STANDIN_LOG=str(tmp_path / "calls.log"), GUROBI_STANDIN_SCRIPT=str(gurobi_script))
    python, main, samples = sample_masks(MASKS.format(setup=setup, call=call), [answering_service.url], env, 1.5)
    masks = {}
    for sample in samples:
        for tid, mask in sample.items():
            masks.setdefault(tid, set()).add(mask)
    module = {tid: seen for tid, seen in masks.items() if tid not in python}
    outside = {s.name for s in OUTSIDE}
    assert {tid: [sorted(outside - blocked(m, OUTSIDE)) for m in seen] for tid, seen in module.items()
            if any(blocked(m, OUTSIDE) != outside for m in seen)} == {}
    settled = {tid: {m for m in seen if m & EVERY_SIGNAL != EVERY_SIGNAL} for tid, seen in module.items()}
    assert {tid: [sorted(blocked(m, FAULTS)) for m in seen] for tid, seen in settled.items()
            if any(blocked(m, FAULTS) for m in seen)} == {}
    lived_through = (samples[0].keys() & samples[-1].keys()) - python
    assert lived_through and all(settled[tid] for tid in lived_through)  # pool workers, the releaser
    assert not any(blocked(m, OUTSIDE) for m in masks[main])
    if threads_come_and_go:  # the sampling saw short-lived ones at work
        assert any(settled[tid] for tid in module.keys() - samples[-1].keys())


# The program of a user whose Ctrl-C came late: a daemon thread embeds over and over while the main
# thread sleeps, ready for a KeyboardInterrupt. argv: the embedding method. It ends at once: the exit
# would wait for the daemon's search, which holds the interpreter lock, up to its time-out.
SLEEPING_MAIN_THREAD = """
import datetime, os, sys, threading, time
import zandrel
""" + DWAVE_GRAPH.format(standins=STANDINS, size=2) + """
def embed():
    while True:
        try:
            zandrel.embed(poly, graph, sys.argv[1], datetime.timedelta(seconds=6))
        except RuntimeError:
            pass
try:  # the daemon's search waits holding the interpreter lock: it may hold the main thread up at once
    print("ready", flush=True)
    threading.Thread(target=embed, daemon=True).start()
    time.sleep(12)
    print("slept", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("method", ["Parallel", "Minor"])
def test_ctrl_c_reaches_the_main_thread_asleep_beside_an_embedding(tmp_path, method):
    script = tmp_path / "program.py"
    script.write_text(SLEEPING_MAIN_THREAD)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__), OPENBLAS_NUM_THREADS="1")

    def ready(proc, line):
        assert line == "ready\n", line + proc.stdout.read()

    def run(_):
        sent, out, status = sigint_script([script, method], env, ready, [1.5], timeout=20)
        assert status == 0, out
        how, at = out.split()
        return how, float(at) - sent[0]

    # Two at once, or more where the CPUs allow: each search keeps every CPU of its process busy, which
    # holds up no signal.
    with concurrent.futures.ThreadPoolExecutor(max(2, len(os.sched_getaffinity(0)) // 4)) as runs:
        outcomes = list(runs.map(run, range(8)))
    assert all(how == "interrupted" and latency < 1.5 for how, latency in outcomes), outcomes

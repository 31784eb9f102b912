"""Ctrl-C in a program whose other threads keep solving: it reaches the main thread, as in Python.

Two worker threads solve against the local service, which answers after a second, and go on after a
failed solve; the main thread runs Python, resizes the pool, is in parallel_solve, or waits for a
worker. The same program with urllib in the workers is the control."""

import json
import os
import subprocess
import textwrap

import pytest

import zandrel

from isolated import sigint_script

# argv: the main thread's work, the workers' way to the service ("zandrel" or "urllib"), the SIGINT
# handler ("python", or "count": a function of the program's own that notes each call), the service's
# URL. The times are the clock's that the test reads (CLOCK_MONOTONIC), taken first thing: once the
# main thread has run, the workers' waits on the service hold the interpreter lock again, and the
# rest of the program runs between them.
PROGRAM = textwrap.dedent("""
    import signal, sys, threading, time, urllib.request
    import zandrel

    main_work, workers, handler, url = sys.argv[1:]
    handled = []
    if handler == "count":
        signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] - x[1])
    client = zandrel.KelvorthClient(url=url)
    stop = threading.Event()

    def work():
        while not stop.is_set():
            try:
                if workers == "urllib":
                    request = urllib.request.Request(url.rstrip("/") + "/solve", data=b"{}", method="POST",
                                                     headers={"Content-Type": "application/json"})
                    urllib.request.urlopen(request, timeout=30).read()
                elif main_work == "set_num_threads":
                    zandrel.parallel_solve([model] * 2, client)  # keeps the pool busy
                else:
                    zandrel.solve(model, client)
            except Exception:  # a service's workers go on after a failed solve
                pass

    threads = [threading.Thread(target=work, daemon=True) for _ in range(2)]
    ended = []
    try:
        print("ready", flush=True)
        for thread in threads:
            thread.start()
        k = 0
        while len(handled) < 3:
            if main_work == "python":
                sum(range(1000))
            elif main_work in ("resize", "set_num_threads"):
                zandrel.set_num_threads(1 + k % 3)
            elif main_work == "join":
                threads[0].join()  # for good: the workers go on
            else:
                zandrel.parallel_solve([model] * 2, client)
            k += 1
        ended = [time.monotonic(), "done"]
    except KeyboardInterrupt:
        ended = [time.monotonic(), "KeyboardInterrupt"]
    except RuntimeError as e:
        ended = [time.monotonic(), "RuntimeError." + str(e)]
    stop.set()
    # One Ctrl-C is never both the call's error and Python's KeyboardInterrupt.
    try:
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            sum(range(1000))
    except KeyboardInterrupt:
        ended.append("again")
    print(*ended, flush=True)
    print(*handled, flush=True)
""")


@pytest.fixture
def slow_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 1.0, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


def run_program(tmp_path, service, main_work, workers, handler, signals):
    """Runs PROGRAM in a process group of its own and sends it SIGINT `signals` times, 0.6 s apart, from
    1.5 s after its "ready". Returns the times the signals were sent, how the main thread's work ended
    and when, the times of the handler's calls, and the exit status (None: still running 20 s later)
    with the rest of the output."""
    script = tmp_path / "program.py"
    script.write_text(PROGRAM)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))

    def ready(proc, line):
        assert line == "ready\n", line + proc.stdout.read()

    waits = [1.5] + [0.6] * (signals - 1)  # the workers are solving by the first
    sent, out, status = sigint_script([script, main_work, workers, handler, service.url], env, ready, waits,
                                      timeout=20, stderr=subprocess.STDOUT)
    if status is None:
        return sent, None, [], (None, out)
    ended, handled = out.splitlines()[-2:]
    at, how, *again = ended.split()
    return sent, (how, float(at), again), [float(t) for t in handled.split()], (status, out)


# The main thread's work, and how its first Ctrl-C ends it.
ENDINGS = {
    "python": {"KeyboardInterrupt"},
    "resize": {"KeyboardInterrupt"},
    # The call ends with the module's error; between two calls, Python's KeyboardInterrupt.
    "parallel_solve": {"RuntimeError.KeyboardInterrupt", "KeyboardInterrupt"},
    "set_num_threads": {"KeyboardInterrupt"},
    "join": {"KeyboardInterrupt"},
}


# Runs of each case: the control once.
RUNS = {"zandrel": 3, "urllib": 1}


@pytest.mark.parametrize("workers", ["zandrel", "urllib"])
@pytest.mark.parametrize("main_work", list(ENDINGS))
def test_first_ctrl_c_ends_the_main_threads_work(tmp_path, slow_service, main_work, workers):
    for _ in range(RUNS[workers]):
        sent, ended, _, (status, out) = run_program(tmp_path, slow_service, main_work, workers, "python", 1)
        assert status == 0, out  # the program stops
        how, at, again = ended
        assert how in ENDINGS[main_work], out
        assert at - sent[0] < 1.0, out
        assert again == [], out


@pytest.mark.parametrize("workers", ["zandrel", "urllib"])
@pytest.mark.parametrize("main_work", ["python", "resize"])
def test_the_programs_own_handler_is_called_once_per_ctrl_c(tmp_path, slow_service, main_work, workers):
    for _ in range(RUNS[workers]):
        sent, ended, handled, (status, out) = run_program(tmp_path, slow_service, main_work, workers, "count", 3)
        assert status == 0 and ended[0] == "done", out
        assert len(handled) == 3 and all(0 <= h - s < 1.0 for s, h in zip(sent, handled)), (sent, out)

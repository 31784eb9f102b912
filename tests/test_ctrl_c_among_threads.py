"""Ctrl-C in a program whose other threads keep solving: it reaches the main thread, as in Python.

Two worker threads solve against the local service, which answers after a second, and go on after a
failed solve; the main thread runs Python, resizes the pool, or is in parallel_solve. The same
program with urllib in the workers is the control."""

import json
import os
import queue
import signal
import subprocess
import textwrap
import threading
import time

import pytest

import zandrel

from isolated import python_command

# argv: the main thread's work, the workers' way to the service ("zandrel" or "urllib"), the SIGINT
# handler ("python" or "count": a function of the program's own), the service's URL.
PROGRAM = textwrap.dedent("""
    import signal, sys, threading, time, urllib.request
    import zandrel

    main_work, workers, handler, url = sys.argv[1:]
    handled = []
    if handler == "count":
        signal.signal(signal.SIGINT, lambda *_: (handled.append(1), print("handled", len(handled), flush=True)))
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
            except Exception as e:  # a service's workers go on after a failed solve
                pass

    for _ in range(2):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(1.5)
    try:
        print("ready", flush=True)
        k = 0
        while handler != "count" or len(handled) < 3:
            if main_work == "python":
                sum(range(1000))
            elif main_work in ("resize", "set_num_threads"):
                zandrel.set_num_threads(1 + k % 3)
            else:
                zandrel.parallel_solve([model] * 2, client)
            k += 1
        print("main done", flush=True)
    except KeyboardInterrupt:
        print("main KeyboardInterrupt", flush=True)
    except RuntimeError as e:
        print("main RuntimeError", e, flush=True)
    # One Ctrl-C is never both the call's error and Python's KeyboardInterrupt.
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            sum(range(1000))
    except KeyboardInterrupt:
        print("main KeyboardInterrupt again", flush=True)
    stop.set()
""")


@pytest.fixture
def slow_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 1.0, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


def run_program(tmp_path, service, main_work, workers, handler, signals):
    """Runs PROGRAM in a process group of its own; after its "ready", sends SIGINT `signals` times,
    each once the line it should bring has come (at most 5 s later). Returns the seconds from each
    SIGINT to the next line, the lines, the exit status (None: still running 15 s later) and standard
    error."""
    script = tmp_path / "program.py"
    script.write_text(PROGRAM)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))
    proc = subprocess.Popen(python_command([script, main_work, workers, handler, service.url]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put((time.monotonic(), line.strip())) for line in proc.stdout])
    reader.start()
    seen, latencies = [], []
    try:
        _, line = lines.get(timeout=30)
        assert line == "ready", line + proc.stderr.read()
        time.sleep(0.3)
        for _ in range(signals):
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            try:
                at, line = lines.get(timeout=5)
            except queue.Empty:
                break
            latencies.append(at - sent)
            seen.append(line)
            time.sleep(0.3)
        try:
            status = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None  # still running
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join()
        stderr = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
    while not lines.empty():
        seen.append(lines.get()[1])
    return latencies, seen, status, stderr


# The main thread's work, and how its first Ctrl-C shows.
ENDINGS = {
    "python": {"main KeyboardInterrupt"},
    "resize": {"main KeyboardInterrupt"},
    # The call ends with the module's error; between two calls Python's KeyboardInterrupt.
    "parallel_solve": {"main RuntimeError KeyboardInterrupt", "main KeyboardInterrupt"},
    "set_num_threads": {"main KeyboardInterrupt"},
}


@pytest.mark.parametrize("workers", ["zandrel", "urllib"])
@pytest.mark.parametrize("main_work", list(ENDINGS))
def test_first_ctrl_c_ends_the_main_threads_work(tmp_path, slow_service, main_work, workers):
    for _ in range(3):
        latencies, lines, status, stderr = run_program(tmp_path, slow_service, main_work, workers, "python", 1)
        assert lines and lines[0] in ENDINGS[main_work], (lines, stderr)
        assert latencies[0] < 1.0, (latencies, lines)
        assert "main KeyboardInterrupt again" not in lines
        assert status == 0, (status, lines, stderr)


@pytest.mark.parametrize("workers", ["zandrel", "urllib"])
@pytest.mark.parametrize("main_work", ["python", "resize"])
def test_the_programs_own_handler_is_called_once_per_ctrl_c(tmp_path, slow_service, main_work, workers):
    for _ in range(2):
        latencies, lines, status, stderr = run_program(tmp_path, slow_service, main_work, workers, "count", 3)
        assert lines == ["handled 1", "handled 2", "handled 3", "main done"], (lines, stderr)
        assert max(latencies) < 1.0, latencies
        assert status == 0, (status, stderr)

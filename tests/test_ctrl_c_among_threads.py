"""Ctrl-C in a program whose other threads keep solving: it reaches the main thread, as in Python.

Two worker threads solve against the local service, which answers after a second, and go on after a
failed solve; the main thread runs Python, resizes the pool, is in parallel_solve, or waits for a
worker. The same program with urllib in the workers is the control. A Ctrl-C fails no worker's call:
each solve a worker started returns its result, whether the main thread's handler asks the workers
to finish or its KeyboardInterrupt does; and the calls of daemon threads left waiting at exit end
before the process does."""

import json
import os
import signal
import subprocess
import textwrap
import time

import pytest

import zandrel

from conftest import FUJITSU_KEY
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
    print("ended", *ended, flush=True)
    print("handled", *handled, flush=True)
""")


@pytest.fixture
def slow_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 1.0, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


def expect_ready(proc, line):
    assert line == "ready\n", line + proc.stdout.read()


def program_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))


def run_program(tmp_path, service, main_work, workers, handler, signals):
    """Runs PROGRAM in a process group of its own and sends it SIGINT `signals` times, 0.6 s apart, from
    1.5 s after its "ready". Returns the times the signals were sent, how the main thread's work ended
    and when, the times of the handler's calls, and the exit status (None: still running 20 s later)
    with the rest of the output."""
    script = tmp_path / "program.py"
    script.write_text(PROGRAM)
    waits = [1.5] + [0.6] * (signals - 1)  # the workers are solving by the first
    sent, out, status = sigint_script([script, main_work, workers, handler, service.url], program_env(), expect_ready,
                                      waits, timeout=20, stderr=subprocess.STDOUT)
    if status is None:
        return sent, None, [], (None, out)
    # The program's own lines, by their names: a line of another thread (a log record written to
    # standard error) may come anywhere.
    result = {name: rest for name, _, rest in (line.partition(" ") for line in out.splitlines())
              if name in ("ended", "handled")}
    at, how, *again = result["ended"].split()
    return sent, (how, float(at), again), [float(t) for t in result["handled"].split()], (status, out)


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


# -- Ctrl-C outside the main thread's module calls fails no worker's call

# argv: the main thread's work, the workers' way to the service ("zandrel" or "urllib"), the SIGINT
# handler ("graceful": the program's own, which asks the workers to finish; "python": Python's, whose
# KeyboardInterrupt does), the service's URL. Each worker solves until asked to stop and goes on after
# a failed solve; "executor" queues many solves on a ThreadPoolExecutor instead and cancels the queued
# ones on KeyboardInterrupt. Prints when the SIGINT reached the main thread (the handler ran, or the
# KeyboardInterrupt was raised), then the solves started, returned and failed.
GRACEFUL = textwrap.dedent("""
    import atexit, concurrent.futures, signal, subprocess, sys, threading, time, urllib.request
    import zandrel

    main_work, workers, handler, url = sys.argv[1:]
    stop = threading.Event()
    reached = []
    if handler == "graceful":
        def on_sigint(*_):
            reached.append(time.monotonic())
            stop.set()
        signal.signal(signal.SIGINT, on_sigint)
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] - x[1])
    client = zandrel.KelvorthClient(url=url)
    counts = {"started": 0, "returned": 0, "failed": 0}
    errors = []
    lock = threading.Lock()

    def solve():
        with lock:
            counts["started"] += 1
        try:
            if workers == "urllib":
                request = urllib.request.Request(url.rstrip("/") + "/solve", data=b"{}", method="POST",
                                                 headers={"Content-Type": "application/json"})
                urllib.request.urlopen(request, timeout=30).read()
            else:
                assert zandrel.solve(model, client).best.objective == -1
        except BaseException as e:
            with lock:
                counts["failed"] += 1
                errors.append(repr(e))
            raise
        with lock:
            counts["returned"] += 1

    go = threading.Event()

    def work():
        go.wait()
        while not stop.is_set():
            try:
                solve()
            except Exception:  # retried at once
                pass

    def report():
        print("reached", *reached, flush=True)
        print("counts", counts["started"], counts["returned"], counts["failed"], *errors[:3], flush=True)

    # The workers solve from when the main thread goes into its work: their waits on the service hold the
    # interpreter lock, so a main thread that started them first might not get there before the SIGINT.
    threads = [threading.Thread(target=work) for _ in range(2)]
    if main_work == "executor":
        executor = concurrent.futures.ThreadPoolExecutor(2)
        futures = [executor.submit(lambda: go.wait() and solve()) for _ in range(600)]
    else:
        for thread in threads:
            thread.start()
    if main_work == "subprocess":
        child = subprocess.Popen(["sleep", "30"])
    print("ready", flush=True)
    go.set()
    try:
        if main_work == "executor":
            try:
                concurrent.futures.wait(futures)
            except KeyboardInterrupt:
                reached.append(time.monotonic())
                executor.shutdown(wait=True, cancel_futures=True)
            print("cancelled", sum(f.cancelled() for f in futures), flush=True)
        elif main_work == "wait":
            stop.wait()
        elif main_work == "sleep":
            while not stop.is_set():
                time.sleep(0.5)
        elif main_work == "python":
            while not stop.is_set():
                sum(range(1000))
        elif main_work == "join":
            threads[0].join()
        elif main_work == "shutdown":  # Python waits for the workers as it exits
            atexit.register(report)
            sys.exit()
        elif main_work == "subprocess":
            try:
                child.wait()
            finally:
                child.kill()
                child.wait()
    except KeyboardInterrupt:
        reached.append(time.monotonic())
    stop.set()
    for thread in threads:
        if thread.is_alive():
            thread.join()
    report()
""")

# The main thread's work and the handler it runs.
GRACEFUL_CASES = [("wait", "graceful"), ("sleep", "graceful"), ("python", "graceful"), ("join", "graceful"),
                  ("shutdown", "graceful"), ("subprocess", "python"), ("python", "python"), ("executor", "python")]


@pytest.fixture
def answering_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.3, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


@pytest.mark.parametrize("workers", ["zandrel", "urllib"])
@pytest.mark.parametrize("main_work, handler", GRACEFUL_CASES)
def test_ctrl_c_outside_a_call_of_the_main_thread_fails_no_workers_call(tmp_path, answering_service, main_work,
                                                                         handler, workers):
    script = tmp_path / "program.py"
    script.write_text(GRACEFUL)
    for _ in range(RUNS[workers]):
        args = [script, main_work, workers, handler, answering_service.url]
        sent, out, status = sigint_script(args, program_env(), expect_ready, [0.8], timeout=20,
                                          stderr=subprocess.STDOUT)
        assert status == 0, out
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        reached = [float(t) for t in lines["reached"].split()]
        assert len(reached) == 1 and reached[0] - sent[0] < 1.0, (sent, out)
        started, returned, failed = map(int, lines["counts"].split()[:3])
        assert failed == 0 and returned == started > 0, out
        if main_work == "executor":
            assert int(lines["cancelled"]) == 600 - started, out


# A daemon thread whose wait gave the interpreter lock up to the main thread stays where Python ends
# it; its call's worker, still waiting for an answer (the listener never accepts), is ended before the
# static destructors of the libraries it uses run.
AT_EXIT = textwrap.dedent("""
    import signal, socket, sys, threading, time
    import _zandrel_testing as t

    t.report_runner_workers_at_exit()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    url = "http://127.0.0.1:%d" % listener.getsockname()[1]
    listener.detach()  # open until the process ends: Python's shutdown does not close it
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    print("ready", flush=True)
    for _ in range(2):
        threading.Thread(target=t.interruptible_get, args=(url, "/solve"), daemon=True).start()
    time.sleep(30)
""")


@pytest.mark.testing_extension
def test_daemon_thread_giving_the_lock_up_at_exit_leaves_no_call_running(tmp_path):
    script = tmp_path / "program.py"
    script.write_text(AT_EXIT)
    for _ in range(3):
        _, out, status = sigint_script([script], program_env(), expect_ready, [1.0], timeout=10,
                                       stderr=subprocess.STDOUT)
        assert status == 0 and out == "runner workers at exit: none\n", (status, out)


# A daemon's parallel_solve of four tasks on one worker; the first waits for its answer when a Ctrl-C
# ends the program. The exit hook cuts that exchange: the queued tasks then start none, none of the
# work retries or logs, and what it would reach is not destroyed meanwhile (the process lingers at
# exit before the static destructors run).
LEFT_AT_EXIT = textwrap.dedent("""
    import os, signal, sys, threading, time
    os.dup2(1, 2)
    import zandrel, _zandrel_testing as t

    t.linger_at_exit(1.5)
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] - x[1])
    client = zandrel.KelvorthClient(url=sys.argv[1])
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    print("ready", flush=True)
    try:  # the daemon holds the interpreter lock from its start until the Ctrl-C
        threading.Thread(target=zandrel.parallel_solve, args=([model] * 4, client), kwargs={"concurrency": 1},
                         daemon=True).start()
        time.sleep(30)
    finally:
        print("main ends", flush=True)
""")


@pytest.mark.testing_extension
def test_no_work_of_a_daemons_call_goes_on_once_the_exit_began(tmp_path, slow_service):
    script = tmp_path / "program.py"
    script.write_text(LEFT_AT_EXIT)
    for _ in range(2):
        slow_service.mark()
        started = time.time()  # the service may still answer requests of an earlier program
        _, out, status = sigint_script([script, slow_service.url], program_env(), expect_ready, [0.6], timeout=10,
                                       stderr=subprocess.STDOUT)
        assert status == 0 and out == "main ends\n", (status, out)
        requests = [f"{r['method']} {r['path']}" for r in slow_service.requests() if r["time"] >= started]
        assert requests == ["GET /health", "POST /solve"]


# A daemon's call goes on after a Ctrl-C ended the main thread, against a service that drops every
# request after a second, while Python's shutdown takes its time: an object in a cycle, collected then,
# first solves on the main thread (whose calls are still waited for) and then sleeps (the daemon, taking
# the interpreter lock back, is parked for good) or spins (the daemon waits for the lock meanwhile).
# Once Python finalizes, the daemon's call sends no request, retries nothing, logs nothing and starts
# none of its parallel_solve tasks.
FINALIZING = textwrap.dedent("""
    import os, sys, threading, time
    os.dup2(1, 2)
    import zandrel

    call, finalizer, dropping_url, answering_url = sys.argv[1:]
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] - x[1])


    class SlowFinalizer:
        def __init__(self):
            self.cycle = self
            self.solve, self.clock, self.sleep, self.write = zandrel.solve, time.monotonic, time.sleep, os.write
            self.model, self.client = model, zandrel.KelvorthClient(url=answering_url)

        def __del__(self):
            objective = self.solve(self.model, self.client).best.objective
            self.write(1, b"finalizer solved %d\\n" % objective)
            if finalizer == "sleep":
                self.sleep(3.0)
            else:
                end = self.clock() + 3.0
                while self.clock() < end:
                    pass


    kept = SlowFinalizer()
    client = zandrel.KelvorthClient(url=dropping_url)
    work = (zandrel.solve, (model, client), {}) if call == "solve" else \\
        (zandrel.parallel_solve, ([model] * 60, client), {"concurrency": 1})
    print("ready", flush=True)
    threading.Thread(target=work[0], args=work[1], kwargs=work[2], daemon=True).start()
    try:
        time.sleep(30)
    except KeyboardInterrupt:
        pass
    print("main ends", time.time(), flush=True)
""")


@pytest.fixture
def second_service(tmp_path):
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tmp_path / "second_service", "--seed", 7)
    service.script({"match": "POST /solve", "status": 200, "times": 10**6,
                    "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    yield service
    service.stop()


@pytest.mark.parametrize("call", ["solve", "parallel_solve"])
def test_no_work_of_a_daemons_call_goes_on_once_python_finalizes(tmp_path, kelvorth_service, second_service, call):
    kelvorth_service.script({"match": "POST /solve", "delay": 1.0, "drop": True, "times": 10**6})
    script = tmp_path / "program.py"
    script.write_text(FINALIZING)
    for finalizer in ["sleep", "spin", "sleep"]:
        kelvorth_service.mark()
        second_service.mark()
        _, out, status = sigint_script([script, call, finalizer, kelvorth_service.url, second_service.url],
                                       program_env(), expect_ready, [1.5], timeout=20, stderr=subprocess.STDOUT)
        assert status == 0, out
        before, ending, after = out.partition("main ends ")
        ended = float(after.split("\n", 1)[0])
        assert after.split("\n", 1)[1] == "finalizer solved -1\n", out
        assert "retrying" in before, out  # the daemon's call was under way
        late = [(r["method"], r["path"]) for r in kelvorth_service.requests() if r["time"] > ended]
        assert late == [], out
        assert [(r["method"], r["path"]) for r in second_service.requests()] == [("GET", "/health"),
                                                                                 ("POST", "/solve")]


# -- A search that the main thread starts after a Ctrl-C begins at once, whatever the pool holds

# argv: the service's URL, the embedding method. A daemon keeps the pool of two workers busy: each of
# its parallel_solve calls queues eight tasks whose answers take 3 s. After a Ctrl-C the main thread
# embeds K_40 on the Chimera fabric C(8, 8, 4), which holds none (the minor search's tries take some
# 10 s; the clique search, done once before, fails at once from the cache), so the minor search runs
# to its time-out of 5 s unless another Ctrl-C ends it, and prints how the embed ended, when it began
# and when it ended.
# The daemon makes no call after the one under way at the Ctrl-C: once the main thread's turn is over,
# the main thread's Python runs only after that call's wait, which keeps the interpreter lock.
EMBED_AFTER_CTRL_C = textwrap.dedent("""
    import datetime, itertools, sys, threading, time
    import zandrel, _zandrel_testing

    zandrel.set_num_threads(2)
    graph = _zandrel_testing.fabric("chimera", [8, 8, 4])
    x = zandrel.VariableGenerator().array("Binary", 40)
    poly = 0
    for i, j in itertools.combinations(range(40), 2):
        poly += x[i] * x[j]
    y = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(y[0] - y[1])
    client = zandrel.KelvorthClient(url=sys.argv[1])
    try:
        zandrel.embed(poly, graph, "Clique")
    except RuntimeError:
        pass
    stop = threading.Event()

    def solve():
        while not stop.is_set():
            try:
                zandrel.parallel_solve([model] * 8, client, concurrency=2)
            except Exception:
                pass

    print("ready", flush=True)
    try:  # the daemon's wait holds the interpreter lock from its start until the Ctrl-C
        threading.Thread(target=solve, daemon=True).start()
        time.sleep(30)
    except KeyboardInterrupt:
        stop.set()
        began = time.monotonic()
        try:
            zandrel.embed(poly, graph, sys.argv[2], datetime.timedelta(seconds=5))
            how = "embedded"
        except RuntimeError:
            how = "failed"
        except KeyboardInterrupt:
            how = "interrupted"
        print("embed", how, began, time.monotonic(), flush=True)
""")


@pytest.fixture
def three_second_service(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 3.0, "times": 10**6,
                             "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    return kelvorth_service


# A search queued behind the pool's tasks would begin only once the six queued before it had answers,
# some 10 s after the call, and neither its time-out nor a Ctrl-C would end it before.
@pytest.mark.testing_extension
@pytest.mark.parametrize("signals", [1, 2], ids=["time-out", "second Ctrl-C"])
@pytest.mark.parametrize("method", ["Minor", "Parallel"])
def test_a_search_after_a_ctrl_c_begins_at_once_beside_a_busy_pool(tmp_path, three_second_service, method,
                                                                     signals):
    script = tmp_path / "program.py"
    script.write_text(EMBED_AFTER_CTRL_C)
    # The daemon is solving by the first Ctrl-C; the second, if any, comes 0.7 s later.
    sent, out, status = sigint_script([script, three_second_service.url, method], program_env(), expect_ready,
                                      [1.5, 0.7][:signals], timeout=30, stderr=subprocess.STDOUT)
    assert status == 0, out
    [(how, began, ended)] = [(words[1], float(words[2]), float(words[3]))
                             for words in map(str.split, out.splitlines()) if words[:1] == ["embed"]]
    assert began - sent[0] < 1.0 and (signals == 1 or began < sent[1]), out
    if signals == 1:
        assert how == "failed" and 4.5 < ended - began < 8.0, out
    else:
        assert how == "interrupted" and ended - sent[1] < 1.0, out


# argv: the clean-up. A daemon's parallel_solve holds both workers of the pool on a service that
# never answers; a Ctrl-C starts the main thread's clean-up, a computation whose pool tasks no worker
# will take: they run on the main thread itself. The times are CLOCK_MONOTONIC's.
CLEAN_UP_BESIDE_A_SILENT_SOLVE = textwrap.dedent("""
    import os, socket, sys, threading, time
    import zandrel

    clean_up = sys.argv[1]
    zandrel.set_num_threads(2)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)  # accepts, never answers
    client = zandrel.KelvorthClient(url="http://127.0.0.1:%d" % silent.getsockname()[1], token="t")
    q = zandrel.VariableGenerator().array("Binary", 3)
    if clean_up == "conversion":
        x = zandrel.VariableGenerator().array("Binary", (20, 20))
        model = zandrel.Model((x * x).sum() ** 2)
        for row in x:
            model.constraints.append(zandrel.one_hot(row))
        work = model.to_unconstrained_poly
    else:
        g = zandrel.VariableGenerator().array("Binary", (300, 300) if clean_up == "long product" else (60, 60))
        work = lambda: g @ g
    print("ready", flush=True)
    try:
        threading.Thread(target=zandrel.parallel_solve, args=([zandrel.Model(q[0] - q[1])] * 2, client),
                         kwargs={"concurrency": 2}, daemon=True).start()
        time.sleep(60)
    except KeyboardInterrupt:
        try:
            work()
            print("clean-up done", time.monotonic(), flush=True)
        except KeyboardInterrupt:
            print("clean-up interrupted", time.monotonic(), flush=True)
    os._exit(0)  # the daemon's call waits for good
""")


# The product (0.03 s alone) and the conversion (0.01 s) end within the main thread's turn, the
# second after the Ctrl-C: past it, the daemon's wait keeps the interpreter lock, and the line after
# the clean-up would wait for good. The long product (3 s alone) ends at the second Ctrl-C, 1 s after
# the first.
@pytest.mark.parametrize("clean_up, signals, outcome", [
    ("product", 1, "done"),
    ("conversion", 1, "done"),
    ("long product", 2, "interrupted"),
])
def test_a_clean_up_computes_beside_a_solve_that_holds_every_worker(tmp_path, clean_up, signals, outcome):
    script = tmp_path / "program.py"
    script.write_text(CLEAN_UP_BESIDE_A_SILENT_SOLVE)
    sent, out, status = sigint_script([script, clean_up], program_env(), expect_ready, [2.0, 1.0][:signals],
                                      timeout=20, stderr=subprocess.STDOUT)
    assert status == 0, out
    [(how, ended)] = [(words[1], float(words[2])) for words in map(str.split, out.splitlines())
                      if words[:1] == ["clean-up"]]
    assert how == outcome and ended - sent[-1] < (2.0 if outcome == "interrupted" else 10.0), out


# -- A SIGINT setting that the program makes while another thread waits takes effect at once

@pytest.fixture(scope="module")
def late_service_process(tmp_path_factory):
    """A service for answers held back past the end of the test: such an answer is logged as it goes out,
    long after, which a later test of the session's service would find in its log."""
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tmp_path_factory.mktemp("late_service"), "--seed", 7, idle_timeout=120)
    yield service
    service.stop()


@pytest.fixture
def late_service(late_service_process):
    late_service_process.reset()
    return late_service_process


# argv: the mode, the service's URL. A daemon solves against a service that answers late while the main
# thread sleeps; the program's handler `first` runs at the first Ctrl-C: "arm" sets `second`, which
# raises KeyboardInterrupt, "arm, then solve" sets it and then solves on the main thread, "ignore" and
# "default" set SIG_IGN and SIG_DFL, "control" sets nothing and raises at its second call. Prints each
# handler call and how the main thread's loop ended (CLOCK_MONOTONIC times), with the daemon's result.
SETTING_DURING_A_WAIT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import zandrel as z

    mode, url = sys.argv[1:]
    client = z.KelvorthClient(url=url)
    x = z.VariableGenerator().array("Binary", 2)
    model = z.Model(x[0] - x[1])
    calls, solved = [], []

    def second(sig, frame):
        print("handler second", time.monotonic(), flush=True)
        raise KeyboardInterrupt

    def first(sig, frame):
        calls.append(time.monotonic())
        print("handler first", calls[-1], flush=True)
        if mode == "control":
            if len(calls) == 2:
                raise KeyboardInterrupt
        elif mode == "ignore":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        elif mode == "default":
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        else:
            signal.signal(signal.SIGINT, second)
            if mode == "arm, then solve":  # a clean-up that is itself a call of the module
                z.solve(model, client)

    signal.signal(signal.SIGINT, first)
    thread = threading.Thread(target=lambda: solved.append(z.solve(model, client).best.objective), daemon=True)
    print("ready", flush=True)
    try:
        thread.start()
        while thread.is_alive():
            time.sleep(0.05)
        how = "answered"
    except KeyboardInterrupt:
        how = "KeyboardInterrupt"
    except RuntimeError as e:
        how = "RuntimeError." + str(e)
    print("ended", how, time.monotonic(), *solved, flush=True)
    os._exit(0)  # the daemon's call may still wait for its answer
""")

# The handlers that run, in order, and how the main thread's loop ends (None: the process ends by
# SIGINT). Past the main thread's turn after the first Ctrl-C, only a SIGINT the module notes gives
# the main thread the lock that the daemon's wait keeps.
SETTINGS = {
    "control": (["first", "first"], "KeyboardInterrupt"),
    "arm": (["first", "second"], "KeyboardInterrupt"),
    "arm, then solve": (["first"], "RuntimeError.KeyboardInterrupt"),  # the second Ctrl-C ends the solve
    "ignore": (["first"], "answered"),
    "default": (["first"], None),
}


@pytest.mark.parametrize("mode", list(SETTINGS))
def test_a_sigint_setting_made_during_another_threads_wait_takes_effect_at_once(tmp_path, late_service, mode):
    handlers, ending = SETTINGS[mode]
    # Ignored, the program waits for the daemon's answer; else the answer comes long after the test.
    delay = 4.0 if mode == "ignore" else 45.0
    late_service.script({"match": "POST /solve", "status": 200, "delay": delay, "times": 10**6,
                         "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
    script = tmp_path / "program.py"
    script.write_text(SETTING_DURING_A_WAIT)
    # The second Ctrl-C comes after the main thread's turn that the first gave.
    sent, out, status = sigint_script([script, mode, late_service.url], program_env(), expect_ready, [1.0, 2.0],
                                      timeout=10, stderr=subprocess.STDOUT)
    over = time.monotonic()
    lines = [line.split() for line in out.splitlines()]
    calls = [(words[1], float(words[2])) for words in lines if words[:1] == ["handler"]]
    assert [name for name, _ in calls] == handlers, out
    assert 0 <= calls[0][1] - sent[0] < 2.0, (sent, out)
    if ending is None:
        assert status == -signal.SIGINT and over - sent[1] < 2.0, (status, out)
        return
    assert status == 0, out
    [ended] = [words[1:] for words in lines if words[:1] == ["ended"]]
    assert ended[0] == ending, out
    if mode == "ignore":  # the daemon's solve returned, the second Ctrl-C gone
        assert float(ended[1]) > sent[1] and [float(v) for v in ended[2:]] == [-1.0], (sent, out)
    else:
        assert 0 <= float(ended[1]) - sent[1] < 2.0 and ended[2:] == [], (sent, out)
        if len(calls) == 2:
            assert 0 <= calls[1][1] - sent[1] < 2.0, (sent, out)


def hold_the_only_job_slot(fujitsu_service):
    """A job that never ends holds the key's only slot: every submission is refused and waits 10 s."""
    fujitsu_service.configure(max_jobs=1)
    fujitsu_service.control("jobs", {"add": [{"job_id": "held", "status": "Running", "token": FUJITSU_KEY,
                                              "start_time": "2024-05-01T09:00:00+00:00"}]})


# argv: the Fujitsu service's URL and key, the Kelvorth service's URL, and when the main thread sets its
# SIGINT handler: before or after two threads' parallel_solve began. Their tasks wait for room at the
# job limit, which gives the interpreter lock up, so the main thread runs meanwhile: it solves on the
# Kelvorth service, which answers late, and prints how that solve ended and the handler's calls.
MAIN_SOLVE_BESIDE_TASKS_AT_THE_JOB_LIMIT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import zandrel as z

    fujitsu_url, key, kelvorth_url, when = sys.argv[1:]
    q = z.VariableGenerator().array("Binary", 3)
    model = z.Model(q[0] - q[1] + q[0] * q[2])
    fujitsu = z.FujitsuDA4Client(token=key, url=fujitsu_url)
    fujitsu.parameters.time_limit_sec = 1
    handled = []

    def handler(sig, frame):
        handled.append(time.monotonic())

    if when == "before":
        signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    for _ in range(2):
        threading.Thread(target=z.parallel_solve, args=([model] * 2, fujitsu), daemon=True).start()
    time.sleep(1.0)  # their tasks back off by now
    if when == "after":
        signal.signal(signal.SIGINT, handler)
    print("solving", flush=True)
    try:
        z.solve(model, z.KelvorthClient(url=kelvorth_url))
        how = "returned"
    except RuntimeError as e:
        how = "RuntimeError." + str(e)
    print("ended", how, time.monotonic(), *handled, flush=True)
    os._exit(0)  # the daemons' tasks wait for good
""")


@pytest.mark.parametrize("when", ["before", "after"])
def test_ctrl_c_ends_the_main_threads_solve_beside_tasks_at_the_job_limit(tmp_path, late_service, fujitsu_service,
                                                                          when):
    late_service.script({"match": "POST /solve", "status": 200, "delay": 45.0,
                         "body": json.dumps({"spins": [[0, 1, 0]], "energies": [-1.0]})})
    hold_the_only_job_slot(fujitsu_service)
    script = tmp_path / "program.py"
    script.write_text(MAIN_SOLVE_BESIDE_TASKS_AT_THE_JOB_LIMIT)
    args = [script, fujitsu_service.url.rstrip("/"), FUJITSU_KEY, late_service.url, when]
    before = []

    def solving(proc, line):  # the clients' warnings come meanwhile
        expect_ready(proc, line)
        while not before or before[-1] not in ("solving\n", ""):
            before.append(proc.stdout.readline())

    sent, out, status = sigint_script(args, program_env(), solving, [0.5], timeout=10, stderr=subprocess.STDOUT)
    out = "".join(before) + out
    assert status == 0, out
    [ended] = [line.split()[1:] for line in out.splitlines() if line.startswith("ended ")]
    # The call keeps its Ctrl-C: the handler is not called for it.
    assert ended[0] == "RuntimeError.KeyboardInterrupt" and ended[2:] == [], out
    assert 0 <= float(ended[1]) - sent[0] < 2.0, (sent, out)
    # The four tasks were refused once each: their back-off outlasts the program.
    refused = [r for r in fujitsu_service.requests() if r["method"] == "POST" and r["status"] == 429]
    assert len(refused) == 4, out


# -- A handler that hands each SIGINT on to the one it replaced

# argv: the chaining handler ("faulthandler": faulthandler.register(SIGINT, chain=True), whose dumps
# are counted; "native": the library of tests/native, which counts its calls), where it is set
# ("handler": by the program's handler at its first call; "main": on the main thread once the
# daemon's work is under way), and the daemon's work: a solve on a service that never answers,
# parallel_solve tasks that back off at a Fujitsu job limit (its URL and key follow), or a sleep.
# Prints each call of the program's handler with the chaining handler's calls so far; exits at the
# third.
CHAINED_HANDLER = textwrap.dedent("""
    import ctypes, faulthandler, os, signal, socket, sys, threading, time
    import zandrel as z

    chain, where, work, *fujitsu = sys.argv[1:]
    x = z.VariableGenerator().array("Binary", 2)
    model = z.Model(x[0] - x[1])
    if work == "solve":
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # accepts, never answers
        client = z.KelvorthClient(url="http://127.0.0.1:%d" % silent.getsockname()[1], token="t")
        target = lambda: z.solve(model, client)
    elif work == "back-off":
        client = z.FujitsuDA4Client(url=fujitsu[0], token=fujitsu[1])
        client.parameters.time_limit_sec = 1
        target = lambda: z.parallel_solve([model] * 2, client)
    else:
        target = lambda: time.sleep(60)
    if chain == "faulthandler":
        dumps = open(sys.argv[0] + ".dumps", "w")
        install = lambda: faulthandler.register(signal.SIGINT, file=dumps, chain=True)
        chain_calls = lambda: open(dumps.name).read().count("Current thread")
    else:
        library = ctypes.CDLL(os.path.join(os.path.dirname(z.__file__), "libsigint_chain.so"))
        install, chain_calls = library.sigint_chain_install, library.sigint_chain_calls
    calls = 0

    def handler(sig, frame):
        global calls
        calls += 1
        print("handler", calls, chain_calls(), time.monotonic(), flush=True)
        if calls == 1 and where == "handler":
            install()
        if calls == 3:
            os._exit(0)

    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    threading.Thread(target=target, daemon=True).start()
    if where == "main":
        time.sleep(1.0)  # the daemon's tasks back off by now, which gives the interpreter lock up
        install()
    while True:
        time.sleep(0.05)
""")


# Each Ctrl-C reaches the chaining handler once and, through it, the program's handler, whether the
# module's wait was open when it was set or not (the sleep).
@pytest.mark.parametrize("chain, where, work", [
    ("faulthandler", "handler", "solve"),
    pytest.param("native", "handler", "solve", marks=pytest.mark.testing_extension),
    ("faulthandler", "main", "back-off"),
    ("faulthandler", "handler", "sleep"),
    pytest.param("native", "handler", "sleep", marks=pytest.mark.testing_extension),
])
def test_a_handler_that_hands_each_ctrl_c_on_gets_each_once(tmp_path, request, chain, where, work):
    args = [tmp_path / "program.py", chain, where, work]
    if work == "back-off":
        fujitsu_service = request.getfixturevalue("fujitsu_service")
        hold_the_only_job_slot(fujitsu_service)
        args += [fujitsu_service.url.rstrip("/"), FUJITSU_KEY]
    args[0].write_text(CHAINED_HANDLER)
    sent, out, status = sigint_script(args, program_env(), expect_ready, [1.5, 1.5, 1.5], timeout=10,
                                      stderr=subprocess.STDOUT)
    assert status == 0, (status, out)
    calls = [line.split()[1:] for line in out.splitlines() if line.startswith("handler ")]
    first = 0 if where == "handler" else 1  # the chaining handler's calls at the program's first
    assert [(int(n), int(c)) for n, c, _ in calls] == [(1, first), (2, first + 1), (3, first + 2)], out
    assert all(0 <= float(t) - at < 2.0 for (_, _, t), at in zip(calls, sent)), (sent, out)

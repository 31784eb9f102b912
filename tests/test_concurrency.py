"""The worker pool in the user's process: resizing it while other Python threads use it loses no task
and waits for none; threads that log side by side each deliver their own records, and none waits for
another's delivery; a handler that calls the module gets its call's
record at once, nested, and where the recursion limit is raised past what the thread's C stack holds a
RecursionError ends it; a forked child works as a process of its own, also when other threads held
the module's locks or its Ctrl-C handler at the fork; exit during a resize ends cleanly. Each case
runs in a process of its own with a time-out."""
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

from isolated import run_isolated

TESTS = pathlib.Path(__file__).parent

# One thread resizes the pool in a loop while the main thread runs parallel_solve against the local
# service. Every answer carries a message, so each task logs a record that the main thread delivers
# to a handler giving up the interpreter lock (as file and stream handlers do).
RESIZE_DURING_PARALLEL_SOLVE = textwrap.dedent("""
    import json, logging, sys, tempfile, threading, time
    sys.path.insert(0, {tests!r})
    import zandrel
    from standin_support import start_kelvorth_service

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.001)

    logger = logging.getLogger("zandrel")
    logger.handlers = [Slow()]
    service = start_kelvorth_service(tempfile.mkdtemp())
    answer = json.dumps({{"spins": [[1, 0, 1, 0]], "energies": [0.0], "message": "from the service"}})
    service.script({{"match": "POST /solve", "status": 200, "delay": 0.01, "body": answer, "times": 10000}})
    client = zandrel.KelvorthClient(url=service.url)
    x = zandrel.VariableGenerator().array("Binary", 4)
    model = zandrel.Model(x.sum() ** 2 - x[0])
    done = threading.Event()
    resizes = []

    def resize():
        while not done.is_set():
            zandrel.set_num_threads(1)
            zandrel.set_num_threads(8)
            resizes.append(1)

    resizer = threading.Thread(target=resize)
    resizer.start()
    try:
        for _ in range({calls}):
            results = zandrel.parallel_solve([model] * 10, client)
            assert all(r is not None and len(r.solutions) == 1 for r in results)
    finally:
        done.set()
        resizer.join()
        service.stop()
    print("resized", len(resizes) > 0)
""")


def test_resizing_while_parallel_solve_runs_never_hangs():
    script = RESIZE_DURING_PARALLEL_SOLVE.format(tests=str(TESTS), calls=20)
    assert run_isolated(script, timeout=60).split() == ["resized", "True"]


@pytest.mark.testing_extension
def test_a_resize_beside_a_pool_that_another_thread_keeps_busy_waits_for_nothing():
    # The test module's pool resizes exactly as set_num_threads does; another thread keeps it busy.
    script = textwrap.dedent("""
        import threading, time
        import _zandrel_testing as t
        t.pool_reset(1)
        tasks = []
        other = threading.Thread(target=lambda: tasks.append(t.pool_sleep_task(4000)))
        other.start()
        other.join()
        busy = tasks[0]
        start = time.monotonic()
        t.pool_reset(3)
        print(t.pool_thread_count(), time.monotonic() - start < 0.5)
        quick = t.pool_sleep_task(10)  # starts at once on a new worker
        while not quick() and time.monotonic() - start < 3:
            time.sleep(0.01)
        print(quick(), busy())
    """)
    assert run_isolated(script, timeout=30) == "3 True\nTrue False\n"


# The thread count of the module's pool, seen from Python: the threads that importing it adds, and
# the most that set_num_threads(0) leaves right after it returns. The workers a resize takes away are
# joined by then, also those just started that had not yet begun to wait for a task: two processes
# that spin on the same CPUs keep new threads from running at once. A joined thread may still be
# listed for a moment while the kernel ends it: threads that are exiting (PF_EXITING) do not count.
POOL_SIZE = textwrap.dedent("""
    import os, subprocess, sys
    import numpy
    def threads():
        live = 0
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue  # ended meanwhile
            live += not int(stat[stat.rindex(")") + 2:].split()[6]) & 0x4
        return live
    before = threads()
    import zandrel
    loaded = threads() - before
    spin = "import time\\nend = time.monotonic() + 30\\nwhile time.monotonic() < end: pass"
    spinners = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(2)]
    try:
        left = 0
        for _ in range(300):
            zandrel.set_num_threads(5)
            zandrel.set_num_threads(0)
            left = max(left, threads() - before)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    print(loaded, left)
""")


def test_default_pool_size_follows_the_cpus_the_process_may_use():
    cpus = sorted(os.sched_getaffinity(0))
    for allowed in ([cpus[0]], cpus[:2]):
        out = subprocess.run(["taskset", "-c", ",".join(map(str, allowed)), sys.executable, "-c", POOL_SIZE],
                             capture_output=True, text=True, timeout=60,
                             env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [str(len(allowed))] * 2


def test_resizing_from_another_thread_loses_no_task_of_einsum():
    # Workers start and end under every block of the products.
    script = textwrap.dedent("""
        import threading, numpy as np, zandrel as z
        q = z.VariableGenerator().array("Binary", 60, 60)
        d = np.random.default_rng(0).random((60, 60))
        stop = False
        def resize():
            k = 0
            while not stop:
                z.set_num_threads((1, 3, 2, 8)[k % 4])
                k += 1
        t = threading.Thread(target=resize)
        t.start()
        values = {len(z.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0))) for _ in range(300)}
        stop = True
        t.join()
        print(values)
    """)
    assert run_isolated(script, timeout=60).split() == ["{216000}"]


def test_parallel_solve_in_a_thread_beside_a_building_thread_finishes():
    # parallel_solve resizes the pool by itself while the main thread's einsum and conversion use it.
    script = textwrap.dedent("""
        import sys, tempfile, threading
        sys.path.insert(0, {tests!r})
        import numpy as np, zandrel
        from standin_support import start_kelvorth_service

        zandrel.set_num_threads(2)  # each parallel_solve grows the pool to its 6 tasks and back
        service = start_kelvorth_service(tempfile.mkdtemp())
        client = zandrel.KelvorthClient(url=service.url)
        x = zandrel.VariableGenerator().array("Binary", 3)
        model = zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])
        done = threading.Event()
        bests = set()

        def solve():
            while not done.is_set():
                bests.update(r.best.objective for r in zandrel.parallel_solve([model] * 6, client))

        solver = threading.Thread(target=solve)
        solver.start()
        try:
            d = np.random.default_rng(0).random((60, 60))
            for _ in range(10):
                q = zandrel.VariableGenerator().array("Binary", 60, 60)
                tsp = zandrel.Model(zandrel.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0)),
                                    zandrel.one_hot(q, axis=0) + zandrel.one_hot(q, axis=1))
                tsp.to_intermediate_model(zandrel.AcceptableDegrees(objective={{"Binary": "Quadratic"}}))
        finally:
            done.set()
            solver.join()
            service.stop()
        print(bests)
    """).format(tests=str(TESTS))
    assert run_isolated(script, timeout=120).split() == ["{-3.0}"]


# A worker thread loops a call that logs (or warns) while the main thread makes the same call once,
# or an exit handler makes it while the worker's delivery never ends. As with Python's logging, each
# thread's record goes out on its own thread: the main thread's call returns at once, its record
# delivered there once, however slow or stuck the worker's delivery. The same program through
# logging or warnings is each row's control. A watchdog ends a call that does not return within 3 s.
SIDE_BY_SIDE = textwrap.dedent("""
    import atexit, json, logging, os, sys, tempfile, threading, time, warnings
    import zandrel
    x = zandrel.VariableGenerator().array("Binary", (2, 2))
    gen = zandrel.VariableGenerator()
    logger = logging.getLogger("zandrel")
    warnings.simplefilter("always")
    {setup}
    on_main = []

    class OnMain(logging.Filter):
        def filter(self, record):
            if threading.current_thread().name == "MainThread":
                on_main.append([record.threadName, record.getMessage()])
            return True

    logger.addFilter(OnMain())
    shown = warnings.showwarning

    def counted(message, *args, **kwargs):
        if threading.current_thread().name == "MainThread":
            on_main.append(["MainThread", str(message)])
        shown(message, *args, **kwargs)

    warnings.showwarning = counted

    def call():
        {call}

    def work():
        while True:
            call()

    def watchdog():
        time.sleep(3)
        print("held", flush=True)
        os._exit(0)

    threading.Thread(target=work, name="worker", daemon=True).start()
    time.sleep(0.2)
    threading.Thread(target=watchdog, daemon=True).start()
    {main}
""")

# The main thread's one call, or an exit handler's while Python's exit waits for it.
SIDE_BY_SIDE_MAIN = {
    "main thread": """
        call()
        print("returned", json.dumps(on_main), flush=True)
        os._exit(0)""",
    "exit handler": """
        def at_exit():
            call()
            print("returned", json.dumps(on_main), flush=True)
        atexit.register(at_exit)""",
}

COPY_TEXT = "Incompatible shape for in-place modification; returning copy"
BOUNDS_TEXT = "setting `bounds` will be ignored when Binary or Ising is specified."

# The call of each channel: through the module, and the same record through Python itself.
SIDE_BY_SIDE_CALLS = {
    "log": {"zandrel": "x.T.ravel()", "control": f"logger.warning({COPY_TEXT!r})"},
    "warning": {"zandrel": "gen.array('Binary', 2, bounds=(0, 1))", "control": f"warnings.warn({BOUNDS_TEXT!r}, Warning)"},
}

WORKER_WAITS_FOR_GOOD = """
def wait_on_worker():
    if threading.current_thread().name == "worker":
        threading.Event().wait()
"""

# (channel, setup, whether the worker's delivery never ends).
SIDE_BY_SIDE_SETUPS = {
    "slow handler": ("log", """
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.001)
logger.handlers = [Slow()]""", False),
    "default handler": ("log", "", False),
    "file handler": ("log", "logger.handlers = [logging.FileHandler(tempfile.mkstemp()[1])]", False),
    "filter that waits for good": ("log", WORKER_WAITS_FOR_GOOD + """
class Waiting(logging.Filter):
    def filter(self, record):
        wait_on_worker()
        return True
logger.addFilter(Waiting())""", True),
    # The lock of a handler that takes the worker's records only, held by a thread that waits for good
    # (kept out of the handlers whose locks logging takes at exit, which would wait for it alike). The
    # holder stays alive: the handler's RLock knows its owner by thread identity, which a thread that
    # ended hands on to the next thread made.
    "handler lock of a thread that waits for good": ("log", """
held = logging.StreamHandler()
held.addFilter(lambda record: threading.current_thread().name == "worker")
logger.addHandler(held)
logging._handlerList[:] = [ref for ref in logging._handlerList if ref() is not held]
holding = threading.Event()
def hold():
    held.acquire()
    holding.set()
    threading.Event().wait()
threading.Thread(target=hold, daemon=True).start()
holding.wait()""", True),
    "slow showwarning": ("warning", """
def slow(*args, **kwargs):
    time.sleep(0.001)
warnings.showwarning = slow""", False),
    "default showwarning": ("warning", "", False),
    "showwarning that waits for good": ("warning", WORKER_WAITS_FOR_GOOD + """
warnings.showwarning = lambda *args, **kwargs: wait_on_worker()""", True),
}


def side_by_side_cases():
    for setup, (channel, _, stuck) in SIDE_BY_SIDE_SETUPS.items():
        for where in SIDE_BY_SIDE_MAIN if stuck else ["main thread"]:
            for through in ("zandrel", "control"):
                yield pytest.param(setup, where, through, id=f"{setup}-{where}-{through}")


@pytest.mark.parametrize("setup,where,through", list(side_by_side_cases()))
def test_a_call_that_logs_returns_beside_a_thread_that_delivers_slowly_or_for_good(setup, where, through):
    channel, code, _ = SIDE_BY_SIDE_SETUPS[setup]
    script = SIDE_BY_SIDE.format(setup=code.strip(), call=SIDE_BY_SIDE_CALLS[channel][through],
                                 main=textwrap.dedent(SIDE_BY_SIDE_MAIN[where]).strip())
    text = COPY_TEXT if channel == "log" else BOUNDS_TEXT
    for _ in range(3):
        out = run_isolated(script, timeout=30).splitlines()
        assert out and out[-1] == "returned " + json.dumps([["MainThread", text]]), out[-3:]


# A log handler (or a showwarning hook) calls a function of the module that logs (or warns) again. As
# with logging and warnings, the record of that call goes out at once, nested in the delivery: a
# handler guarded against re-entry by a thread-local flag sees it while guarded and returns; an
# unguarded one recurses until Python's recursion limit ends it (a warning's error is the warning
# output's own, RuntimeError), on the main thread and on another, and the process exits normally.
# The same program through logging or warnings alone is each row's control. A watchdog ends a call
# that does not return within 5 s.
NESTED = textwrap.dedent("""
    import logging, os, threading, time, warnings
    import zandrel
    x = zandrel.VariableGenerator().array("Binary", (2, 2))
    gen = zandrel.VariableGenerator()
    logger = logging.getLogger("zandrel")
    warnings.simplefilter("always")
    seen = []
    busy = threading.local()

    def call():
        {call}

    def deliver(message):
        seen.append(message)
        if {guarded} and getattr(busy, "on", False):
            return
        busy.on = True
        try:
            call()
        finally:
            busy.on = False

    class Handler(logging.Handler):
        def emit(self, record):
            deliver(record.getMessage())

    logger.handlers = [Handler()]
    warnings.showwarning = lambda message, *args, **kwargs: deliver(str(message))

    def watchdog():
        time.sleep(5)
        print("held", len(seen), flush=True)
        os._exit(1)

    def run():
        try:
            call()
            outcome = "returned"
        except Exception as e:
            outcome = type(e).__name__
        print(outcome, threading.current_thread().name, len(seen), len(set(seen)), flush=True)

    threading.Thread(target=watchdog, daemon=True).start()
    {main}
""")

NESTED_MAIN = {
    "main thread": "run()",
    "thread": "worker = threading.Thread(target=run, name='worker')\nworker.start()\nworker.join()",
}


@pytest.mark.parametrize("through", ["zandrel", "control"])
@pytest.mark.parametrize("where", sorted(NESTED_MAIN))
@pytest.mark.parametrize("guarded", [True, False], ids=["guarded", "unguarded"])
@pytest.mark.parametrize("channel", sorted(SIDE_BY_SIDE_CALLS))
def test_a_handler_that_calls_the_module_gets_its_record_nested(channel, guarded, where, through):
    script = NESTED.format(call=SIDE_BY_SIDE_CALLS[channel][through], guarded=guarded,
                           main=NESTED_MAIN[where])
    name = "MainThread" if where == "main thread" else "worker"
    for _ in range(3 if through == "zandrel" else 1):
        outcome, thread, seen, distinct = run_isolated(script, timeout=30).split()
        assert (thread, distinct) == (name, "1")
        if guarded:
            assert (outcome, seen) == ("returned", "2")
        else:
            error = "RuntimeError" if channel == "warning" and through == "zandrel" else "RecursionError"
            assert outcome == error and 20 < int(seen) < 1000, (outcome, seen)  # ended by the recursion limit


# The same unguarded handler with the recursion limit raised past what the thread's C stack holds
# (each nested delivery takes a few KiB of it): the call whose record would go deeper than the stack
# allows raises RecursionError (the warning output turns it into its RuntimeError for the calls
# around), the process lives on, and nothing of the recursion stays queued: the next call's record
# alone goes out. Stacks: the main thread under its RLIMIT_STACK (set before the interpreter starts),
# a thread with the default stack and one made after threading.stack_size(256 KiB). The control is
# the handler logging again through logging: CPython 3.11 does not check its C stack, and dies where
# logging's own levels (about 0.5 KiB each) outgrow it.
NESTED_STACK = textwrap.dedent("""
    import json, logging, sys, threading, warnings
    import zandrel
    sys.setrecursionlimit({limit})
    x = zandrel.VariableGenerator().array("Binary", (2, 2))
    gen = zandrel.VariableGenerator()
    logger = logging.getLogger("zandrel")
    warnings.simplefilter("always")
    seen = []
    innermost = []

    def call():
        {call}

    def deliver(message):
        seen.append(message)
        try:
            call()
        except BaseException as e:
            if not innermost:
                innermost.append(f"{{type(e).__name__}}: {{e}}")
            raise

    class Handler(logging.Handler):
        def emit(self, record):
            deliver(record.getMessage())

    class Recorder(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    logger.handlers = [Handler()]
    warnings.showwarning = lambda message, *args, **kwargs: deliver(str(message))

    def run():
        try:
            call()
            outcome = "returned"
        except BaseException as e:
            outcome = type(e).__name__
        levels = len(seen)
        seen.clear()
        logger.handlers = [Recorder()]
        warnings.showwarning = lambda message, *args, **kwargs: seen.append(str(message))
        call()
        print(json.dumps([outcome, innermost[0] if innermost else None, levels, len(seen)]), flush=True)

    {main}
""")

MIB = 1 << 20
RUN_ON_THREAD = "worker = threading.Thread(target=run)\nworker.start()\nworker.join()"
# The stack the handler recurses on (None: none but Python's recursion limit), its RLIMIT_STACK and
# the program's main part.
NESTED_STACKS = {
    "main thread": (8 * MIB, 8 * MIB, "run()"),
    "main thread, 1 MiB limit": (MIB, MIB, "run()"),
    "main thread, no limit": (None, resource.RLIM_INFINITY, "run()"),
    "thread": (8 * MIB, 8 * MIB, RUN_ON_THREAD),
    "thread, 256 KiB": (256 << 10, 8 * MIB, "threading.stack_size(256 << 10)\n" + RUN_ON_THREAD),
}
NESTED_STACK_CALLS = {
    "log": SIDE_BY_SIDE_CALLS["log"]["zandrel"],
    "warning": SIDE_BY_SIDE_CALLS["warning"]["zandrel"],
    "logging control": SIDE_BY_SIDE_CALLS["log"]["control"],
}


@pytest.mark.parametrize("through", list(NESTED_STACK_CALLS))
@pytest.mark.parametrize("where", list(NESTED_STACKS))
@pytest.mark.parametrize("limit", [30_000, 100_000])
def test_an_unguarded_handler_under_a_raised_recursion_limit_ends_in_recursion_error(limit, where, through):
    stack, rlimit, main = NESTED_STACKS[where]
    control = through == "logging control"
    # logging's levels take about 0.5 KiB of C stack each: at these limits they outgrow a smaller stack
    # than 8 MiB (the module's take 2-3 KiB).
    overflows = control and stack is not None and stack < 8 * MIB
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        if overflows:
            pytest.skip("AddressSanitizer reports the control's stack overflow")
        if stack is None and limit > 30_000:
            pytest.skip("AddressSanitizer's frames make this stack grow past 64 MiB, where it reports falsely")
    script = NESTED_STACK.format(limit=limit, call=NESTED_STACK_CALLS[through], main=main)
    out = run_isolated(script, timeout=120, limits={resource.RLIMIT_STACK: rlimit},
                       status=-signal.SIGSEGV if overflows else 0)
    if overflows:
        return
    outcome, innermost, levels, after = json.loads(out)
    error = "RuntimeError" if through == "warning" else "RecursionError"
    assert (outcome, after) == (error, 1), out
    if control:
        assert innermost.startswith("RecursionError: maximum recursion depth exceeded"), out
    elif stack is None:
        # The main thread's stack grows as far as the recursion limit takes it, which ends it (a warning's
        # error is then the warning output's own).
        assert innermost.startswith(error) and levels > limit // 10, out
    else:
        # Ended by the stack check: the stack is mostly used (a level takes 2-3 KiB, about 10 KiB under
        # AddressSanitizer), and it holds no more levels than it can.
        assert innermost == "RecursionError: maximum recursion depth exceeded while calling a Python object", out
        assert stack // (32 << 10) <= levels < stack // (2 << 10), out


# Four threads make calls that log and warn, some through the pool (parallel_solve against the local
# service: each task logs the answer's message on a worker). Every record goes out on the thread
# whose call made it and bears its name, none lost or doubled, each thread's warnings in order.
THREADS_RECORDS = textwrap.dedent("""
    import json, logging, sys, tempfile, threading, time, warnings
    sys.path.insert(0, {tests!r})
    import zandrel
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tempfile.mkdtemp())
    answer = json.dumps({{"spins": [[1, 0]], "energies": [0.0], "message": "from the service"}})
    service.script({{"match": "POST /solve", "status": 200, "body": answer, "times": 100000}})
    client = zandrel.KelvorthClient(url=service.url)
    x = zandrel.VariableGenerator().array("Binary", (2, 2))
    model = zandrel.Model(x[0, 0] - x[0, 1])
    n = zandrel.VariableGenerator().array("Integer", 1, bounds=(0, 1))[0]
    records = []

    class Record(logging.Handler):
        def emit(self, record):
            time.sleep(0.0002)
            records.append([record.threadName, threading.current_thread().name, record.getMessage()])

    logging.getLogger("zandrel").handlers = [Record()]
    warnings.simplefilter("always")

    def show(message, *args, **kwargs):
        time.sleep(0.0002)
        records.append([threading.current_thread().name, threading.current_thread().name, str(message)])

    warnings.showwarning = show

    def work(k):
        for i in range({rounds}):
            x.T.ravel()
            (n + 0).substitute({{n: 2 + 1000 * k + i}})
            if i % 10 == 0:
                zandrel.parallel_solve([model] * 3, client)

    threads = [threading.Thread(target=work, args=(k,), name=f"caller {{k}}") for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    service.stop()
    print(json.dumps(records))
""")


def test_each_record_goes_out_on_the_thread_whose_call_made_it():
    rounds = 100
    script = THREADS_RECORDS.format(tests=str(TESTS), rounds=rounds)
    for _ in range(3):
        records = json.loads(run_isolated(script, timeout=120))
        assert [r for r in records if r[0] != r[1]] == []
        for k in range(4):
            mine = [text for name, _, text in records if name == f"caller {k}"]
            assert mine.count(COPY_TEXT) == rounds
            assert sum("from the service" in text for text in mine) == 3 * len(range(0, rounds, 10))
            assert [text for text in mine if text.startswith("Substituting")] == [
                f"Substituting variable n_0 with {2 + 1000 * k + i} is out of bounds." for i in range(rounds)]
        assert len(records) == 4 * (2 * rounds + 3 * len(range(0, rounds, 10)))


# A child forked after the import works as a process of its own: the parent's workers, locks and
# condition variables are not there. The child builds, converts and solves (on the pool and through
# the service), and its results equal the parent's.
FORKED_CHILD = textwrap.dedent("""
    import json, multiprocessing, os, sys, tempfile
    sys.path.insert(0, {tests!r})
    import numpy as np, zandrel
    from standin_support import start_kelvorth_service

    def work(url):
        d = np.random.default_rng(0).random((30, 30))
        q = zandrel.VariableGenerator().array("Binary", 30, 30)
        tsp = zandrel.Model(zandrel.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0)),
                            zandrel.one_hot(q, axis=0) + zandrel.one_hot(q, axis=1))
        poly, _ = tsp.to_intermediate_model(zandrel.AcceptableDegrees(objective={{"Binary": "Quadratic"}}))
        x = zandrel.VariableGenerator().array("Binary", 3)
        model = zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])
        client = zandrel.KelvorthClient(url=url)
        solved = [r.best.objective for r in zandrel.parallel_solve([model] * 4, client)]
        solved.append(zandrel.solve(model, client).best.objective)
        return [len(poly.objective), solved]

    service = start_kelvorth_service(tempfile.mkdtemp())
    try:
        {setup}
        parent = work(service.url)
        {fork}
        print(json.dumps([parent, child, work(service.url)]))
    finally:
        service.stop()
""")

FORKS = {
    "os.fork": ("""
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            zandrel.set_num_threads(3)
            os.write(write, json.dumps(work(service.url)).encode())
            os._exit(0)
        os.close(write)
        child = json.loads(os.read(read, 1 << 16))
        assert os.waitpid(pid, 0)[1] == 0"""),
    "multiprocessing": ("""
        with multiprocessing.get_context("fork").Pool(2) as pool:
            child = pool.map(work, [service.url] * 2)[1]"""),
}


@pytest.mark.parametrize("setup", ["pass", "zandrel.set_num_threads(2)"])
@pytest.mark.parametrize("fork", sorted(FORKS))
def test_forked_child_builds_converts_and_solves_like_its_parent(fork, setup):
    body = textwrap.indent(textwrap.dedent(FORKS[fork]).strip(), " " * 4).lstrip()
    script = FORKED_CHILD.format(tests=str(TESTS), setup=setup, fork=body)
    parent, child, after = json.loads(run_isolated(script, timeout=120))
    assert child == parent == after
    assert parent[1] == [-3.0] * 5


# A thread runs parallel_solve over Toshiba dry runs, whose HDF5 bodies the pool's workers build, and
# DAS solves, which run Python code on the calling thread (so the interpreter lock changes hands),
# while the main thread forks every 0.25 s; each child solves a small model through Toshiba. Every
# child ends: no lock, of the module or of HDF5, is held in the child by a thread it does not have.
FORK_DURING_TOSHIBA_BODIES = textwrap.dedent("""
    import os, signal, sys, tempfile, threading, time
    sys.path[:0] = [{tests!r}, {pysoan!r}]
    import numpy as np, zandrel
    from standin_support import start_toshiba_service

    service = start_toshiba_service(tempfile.mkdtemp(), "--base-path", "/sqbm")
    toshiba, das = zandrel.ToshibaSQBM2Client(url=service.url), zandrel.DASClient()
    rng = np.random.default_rng(0)

    def dense(n):
        x = zandrel.VariableGenerator().array("Binary", n)
        return zandrel.Model(sum(float(rng.normal()) * x[i] * x[j] for i in range(n) for j in range(i, n)))

    large, medium = dense(150), dense(10)
    x = zandrel.VariableGenerator().array("Binary", 3)
    small = zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])
    done = threading.Event()

    def solve():
        while not done.is_set():
            zandrel.parallel_solve([large] * 4 + [medium] * 4, [toshiba] * 4 + [das] * 4,
                                   dry_run=[True] * 4 + [False] * 4, num_solves=[10] * 4 + [1] * 4)

    solver = threading.Thread(target=solve)
    solver.start()
    children = []
    try:
        for _ in range(26):
            time.sleep(0.25)
            pid = os.fork()
            if pid == 0:
                try:
                    os._exit(0 if zandrel.solve(small, toshiba).best.objective == -3.0 else 1)
                except BaseException:
                    os._exit(2)
            children.append(pid)
    finally:
        done.set()
        solver.join()
    deadline = time.monotonic() + 30
    outcomes = {{}}
    while len(outcomes) < len(children) and time.monotonic() < deadline:
        for pid in set(children) - set(outcomes):
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == pid:
                outcomes[pid] = "solved" if os.waitstatus_to_exitcode(status) == 0 else "failed"
        time.sleep(0.05)
    for pid in set(children) - set(outcomes):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        outcomes[pid] = "hung"
    service.stop()
    print(*(f"{{kind}}={{list(outcomes.values()).count(kind)}}" for kind in ("solved", "failed", "hung")))
""")


def test_children_forked_while_workers_build_toshiba_bodies_all_end():
    script = FORK_DURING_TOSHIBA_BODIES.format(tests=str(TESTS), pysoan=str(TESTS / "standins" / "pysoan"))
    assert run_isolated(script, timeout=180).split() == ["solved=26", "failed=0", "hung=0"]


def test_a_child_forked_during_another_threads_call_takes_ctrl_c_as_python_does():
    # The forks come while the thread's call runs its DAS tasks (Python code), its Ctrl-C handler in
    # place for its pool task (a dry run): that call is not in the child.
    script = textwrap.dedent("""
        import os, signal, sys, threading, time
        sys.path.insert(0, {pysoan!r})
        import zandrel
        x = zandrel.VariableGenerator().array("Binary", 10)
        model = zandrel.Model(sum(x[i] * x[(i * 3 + 1) % 10] for i in range(10)) - x.sum())
        clients = [zandrel.KelvorthClient(url="http://127.0.0.1:9")] + [zandrel.DASClient()] * 4
        done = threading.Event()

        def solve():
            while not done.is_set():
                zandrel.parallel_solve(model, clients, dry_run=[True] + [False] * 4)

        solver = threading.Thread(target=solve)
        solver.start()
        statuses = []
        for _ in range(10):
            time.sleep(0.1)
            pid = os.fork()
            if pid == 0:
                try:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(2)
                    os._exit(1)
                except KeyboardInterrupt:
                    os._exit(0)
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        done.set()
        solver.join()
        print(*statuses)
    """).format(pysoan=str(TESTS / "standins" / "pysoan"))
    assert run_isolated(script, timeout=120).split() == ["0"] * 10


def test_exit_during_a_resize_ends_cleanly():
    # A daemon thread resizes in a loop when the main thread ends: workers start and end as Python
    # finalizes.
    script = textwrap.dedent("""
        import threading, time, zandrel
        def loop():
            while True:
                zandrel.set_num_threads(1)
                zandrel.set_num_threads(2)
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
    """)
    for _ in range(5):
        assert run_isolated(script, timeout=30).split() == ["exiting"]

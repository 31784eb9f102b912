"""The worker pool in the user's process: resizing it while other Python threads use it loses no task
and Ctrl-C ends a resize that waits for a busy pool; a forked child works as a process of its own,
also when other threads held the module's locks or its Ctrl-C handler at the fork; exit during a
resize ends cleanly. Each case runs in a process of its own with a time-out."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from isolated import interrupt_isolated, run_isolated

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
def test_ctrl_c_ends_a_resize_that_waits_for_a_busy_pool():
    # The test module's pool resizes exactly as set_num_threads does; another thread keeps it busy.
    script = textwrap.dedent("""
        import threading
        import _zandrel_testing as t
        t.pool_reset(1)
        tasks = []
        other = threading.Thread(target=lambda: tasks.append(t.pool_sleep_task(4000)))
        other.start()
        other.join()
        done = tasks[0]
        print("ready", flush=True)
        try:
            t.pool_reset(3)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print(t.pool_thread_count(), done())
    """)
    latency, out = interrupt_isolated(script)
    assert out == "interrupted\n1 False\n"  # the pool is left as it was
    assert latency < 1.0


# The thread count of the module's pool, seen from Python: the threads that importing it adds, and
# those that set_num_threads(0) leaves.
POOL_SIZE = textwrap.dedent("""
    import os
    import numpy
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    import zandrel
    loaded = threads() - before
    zandrel.set_num_threads(5)
    zandrel.set_num_threads(0)
    print(loaded, threads() - before)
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
    # Every resize leaves a moment when the pending workers are up but not yet serving.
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
    # A daemon thread resizes in a loop when the main thread ends: it may be waiting without the
    # interpreter lock as Python finalizes.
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

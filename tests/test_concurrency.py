"""Resizing the worker pool while other Python threads use it: no interleaving hangs, and Ctrl-C
ends a resize that waits for a busy pool. Each case runs in a process of its own with a time-out."""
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

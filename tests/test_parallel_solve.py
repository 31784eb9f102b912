"""zandrel.parallel_solve against the local services (maker's and NEC's, separate processes) and the
pysoan stand-in: results like sequential solve calls, task order, broadcasting, the argument checks,
failure summaries, concurrency measured in the services' request logs, failing tasks and Ctrl-C."""
import concurrent.futures
import gc
import json
import logging
import os
import signal
import subprocess
import textwrap
import threading
import time

import numpy as np
import pytest

import zandrel
from conftest import FUJITSU_KEY
from isolated import ctrl_c_script, python_command, run_isolated, wait_until
from net_support import thread_count


@pytest.fixture
def gen():
    return zandrel.VariableGenerator()


@pytest.fixture
def kelvorth(kelvorth_service):
    return zandrel.KelvorthClient(url=kelvorth_service.url)


@pytest.fixture
def nec(nec_service):
    return zandrel.NECVA2Client(url=nec_service.url)


@pytest.fixture
def das(pysoan):
    return zandrel.DASClient()


def random_model(gen, seed, n=6):
    rng = np.random.default_rng(seed)
    x = gen.array("Binary", n)
    f = sum(float(rng.normal()) * x[i] * x[j] for i in range(n) for j in range(i, n))
    return zandrel.Model(f, zandrel.equal_to(x[0] + x[1] + x[2], 1))


def assert_threads_return_to(count):
    """The pool is back to its size: the process runs as many threads as before the call."""
    wait_until(lambda: thread_count(os.getpid()) == count, seconds=5)
    assert thread_count(os.getpid()) == count


def solve_answer(spins):
    return json.dumps({"spins": spins, "energies": [0.0] * len(spins)})


def solutions(result):
    return [(s.objective, s.feasible, {str(k): v for k, v in s.values.items()}) for s in result.solutions]


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


def test_results_equal_sequential_solves_in_task_order(gen, kelvorth, nec, das):
    models = [random_model(gen, seed) for seed in range(6)]
    clients = [kelvorth, nec, das, kelvorth, nec, das]
    results = zandrel.parallel_solve(models, clients, num_solves=[1, 2, 1, 3, 1, 2], filter_solution=False)
    assert [r.num_solves for r in results] == [1, 2, 1, 3, 1, 2]
    kinds = [zandrel.KelvorthClient.Result, zandrel.NECVA2Client.Result, zandrel.DASClient.Result]
    for i, (model, client, result) in enumerate(zip(models, clients, results)):
        assert isinstance(result.client_result, kinds[i % 3])
        alone = zandrel.solve(model, client, num_solves=result.num_solves, filter_solution=False)
        assert solutions(result) == solutions(alone)
        assert result.total_time >= result.response_time


def test_every_client_in_one_call(gen, kelvorth, nec, das, fujitsu_service, toshiba_service):
    fujitsu = zandrel.FujitsuDA4Client(token=FUJITSU_KEY, url=fujitsu_service.url.rstrip("/"))
    fujitsu.parameters.time_limit_sec = 1
    toshiba = zandrel.ToshibaSQBM2Client(url=toshiba_service.url)
    clients = [toshiba, fujitsu, kelvorth, nec, das]
    model = random_model(gen, 7, n=4)
    results = zandrel.parallel_solve(model, clients, filter_solution=False)
    for client, result in zip(clients, results):
        assert isinstance(result.client_result, type(client).Result)
        alone = zandrel.solve(model, client, filter_solution=False)
        assert solutions(result)[:1] == solutions(alone)[:1]


def test_order_does_not_follow_completion(gen, kelvorth, nec, das, kelvorth_service, nec_service, pysoan):
    x = gen.array("Binary", 2)
    # The maker's service answers its one request late; the deferred DAS task runs meanwhile.
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.8, "body": solve_answer([[1, 0]])})
    start = time.time()
    results = zandrel.parallel_solve([x[0] + x[1], x[0] - x[1], -x[0] - x[1]], [das, kelvorth, nec])
    assert [type(r.client_result) for r in results] == [
        zandrel.DASClient.Result, zandrel.KelvorthClient.Result, zandrel.NECVA2Client.Result]
    assert [r.best.objective for r in results] == [0, 1, -2]
    # The pool task of the maker's client was sent before the DAS task (listed first) was done.
    assert kelvorth_service.requests()[0]["time"] < time.time() - 0.7
    assert time.time() - start < 2.0
    assert [n for n in pysoan.names() if n == "solve"] == ["solve"]


def test_broadcasting(gen, kelvorth, nec, das):
    x = gen.array("Binary", 3)
    f = (x[0] + x[1] + x[2] - 1) ** 2
    # One model, three clients.
    results = zandrel.parallel_solve(zandrel.Model(f), (kelvorth, nec, das))
    assert [r.best.objective for r in results] == [0, 0, 0]
    # Three models and one client; options given once, as a list of one, or per task.
    results = zandrel.parallel_solve([f, f + 1, f + 2], kelvorth, num_solves=[2], dry_run=[False, False, True],
                                     embedding_method="minor", sort_solution=(True, False, True))
    assert [r.num_solves for r in results] == [2, 2, 2]
    assert [len(r.solutions) for r in results[:2]] == [2, 2] and len(results[2].solutions) == 0
    assert [r.best.objective for r in results[:2]] == [0, 1]


def test_objective_forms(gen, kelvorth):
    x = gen.array("Binary", 2)
    c1, c2 = zandrel.equal_to(x[0] + x[1], 1), zandrel.equal_to(x[0], 1)
    # A list of two constraints is two tasks; a ConstraintList holding them is one.
    first, second = zandrel.parallel_solve([c1, c2], kelvorth)
    assert first.best.feasible and first.best.values[x[0]] + first.best.values[x[1]] == 1
    assert second.best.feasible and second.best.values[x[0]] == 1
    [both] = zandrel.parallel_solve(c1 + c2, kelvorth)
    assert both.best.feasible and (both.best.values[x[0]], both.best.values[x[1]]) == (1, 0)
    m = gen.matrix("Binary", 2)
    m.linear[:] = -1.0
    results = zandrel.parallel_solve([x[0] + 1, m], kelvorth)
    assert [r.best.objective for r in results] == [1, -2]
    assert m.linear[0] == -1.0


MODEL_ERRORS = [
    ({"concurrency": -1, "model": [], "client": [], "num_solves": -3}, "concurrency must be greater than or equal to 0"),
    ({"model": [], "client": []}, "at least one of model, client must be specified"),
    ({"model": [], "client": "two"}, "model and client must have the same length"),
    ({"model": "two", "client": "three"}, "model and client must have the same length"),
    ({"model": "one", "client": []}, "model and client must have the same length"),
    ({"model": "three", "num_solves": [1, 2]}, "num_solves must have the same length as that of the model or client"),
    ({"model": "three", "chain_strength": [1.0, 2.0], "num_solves": [1, 2]},
     "chain_strength must have the same length as that of the model or client"),
    ({"model": "three", "integer_encoding_method": ["unary"] * 2},
     "integer_encoding_method must have the same length as that of the model or client"),
    ({"model": "three", "sort_solution": [True] * 4},
     "sort_solution must have the same length as that of the model or client"),
    ({"model": "three", "num_solves": [1, -1], "chain_strength": [1.0, 2.0]},
     "num_solves must be greater than or equal to 0"),
    ({"model": "three", "num_solves": -1}, "num_solves must be greater than or equal to 0"),
    ({"model": "two", "client": "three", "embedding_method": ["minor", "nope"]},
     "conversion from string nope to enum type EmbeddingMethod failed"),
    ({"model": "three", "quadratization_method": "nope", "num_solves": [1, 2]},
     "conversion from string nope to enum type QuadratizationMethod failed"),
    # Names and num_solves are checked option by option in parameter order, every entry of one option
    # before the next option.
    ({"model": "three", "integer_encoding_method": ["unary", "bad"], "quadratization_method": "nope",
      "embedding_method": "none", "num_solves": -1},
     "conversion from string bad to enum type IntegerEncodingMethod failed"),
    ({"model": "three", "quadratization_method": ["substitute", "nope"], "embedding_method": "none",
      "num_solves": -1}, "conversion from string nope to enum type QuadratizationMethod failed"),
    ({"model": "three", "embedding_method": ["minor", "none"], "num_solves": [-1, 1, 1]},
     "conversion from string none to enum type EmbeddingMethod failed"),
    ({"model": "two", "client": "three", "num_solves": [1, 1, 1, -1], "dry_run": [True]},
     "num_solves must be greater than or equal to 0"),
]


@pytest.mark.parametrize("args, message", MODEL_ERRORS)
def test_argument_errors(gen, kelvorth, kelvorth_service, args, message):
    x = gen.array("Binary", 2)
    counts = {"one": 1, "two": 2, "three": 3}
    args = dict(args)
    model = args.pop("model")
    client = args.pop("client", "one")
    models = model if isinstance(model, list) else [x[0] + x[1]] * counts[model]
    clients = client if isinstance(client, list) else [kelvorth] * counts[client]
    threads = thread_count(os.getpid())
    with pytest.raises(ValueError) as error:
        zandrel.parallel_solve(models, clients, **args)
    assert str(error.value) == message
    assert kelvorth_service.requests() == []
    assert_threads_return_to(threads)


@pytest.mark.parametrize("args", [
    {"dry_run": [True, 1]},
    {"dry_run": 1},
    {"num_solves": 1.0},
    {"num_solves": [1, 2.0]},
    {"concurrency": [1]},
    {"concurrency": 1.0},
    {"embedding_timeout": None},
    {"model": "mixed"},
])
def test_arguments_that_match_no_overload(gen, kelvorth, args):
    x = gen.array("Binary", 2)
    model = zandrel.Model(x[0] + x[1])
    if args.pop("model", None):
        model = [model, x[0]]
    with pytest.raises(TypeError):
        zandrel.parallel_solve(model, kelvorth, **args)


def test_conversions_of_arguments(gen, kelvorth):
    x = gen.array("Binary", 2)
    import datetime
    results = zandrel.parallel_solve([x[0] + x[1]] * 2, kelvorth, embedding_timeout=[datetime.timedelta(seconds=1), 2],
                                     num_solves=np.int64(1), concurrency=np.int32(1), substitution_multiplier=[2])
    assert [r.num_solves for r in results] == [1, 1]


def test_failure_summaries(gen, kelvorth, nec, kelvorth_service, caplog):
    x = gen.array("Binary", 2)
    f = x[0] + x[1]
    # Only task 1 uses the maker's service: two of its five solves fail.
    kelvorth_service.script({"match": "POST /solve", "status": 500, "body": "boom", "times": 2})
    with caplog.at_level(logging.INFO, logger="zandrel"):
        results = zandrel.parallel_solve(f, [nec, kelvorth, nec, nec], num_solves=[1, 5, 0, 3],
                                         dry_run=[False, False, False, True])
    assert [r is None for r in results] == [False, False, True, False]
    assert [results[i].num_solves for i in (0, 1, 3)] == [1, 3, 3]
    messages = errors(caplog)
    failures = [m for m in messages if m.startswith("solve ")]
    assert len(failures) == 2 and all("RuntimeError: 500: Internal Server Error" in m for m in failures)
    assert [m for m in messages if m.startswith("parallel ")] == [
        "parallel 1: 2 cases out of 5 tries failed",
        "parallel 2: all solves failed. None will be put in the result.",
    ]
    # The records of a pool task come before the summary.
    assert messages.index(failures[-1]) < messages.index("parallel 1: 2 cases out of 5 tries failed")


def test_trivial_and_dry_run_tasks(gen, kelvorth, das, kelvorth_service, pysoan, caplog):
    x = gen.array("Binary", 2)
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        results = zandrel.parallel_solve([x[0] * 0 + 3, x[0] + x[1]], [kelvorth, das], num_solves=2,
                                         dry_run=[False, True])
    trivial, dry = results
    assert trivial.num_solves == 2 and [s.objective for s in trivial.solutions] == [3, 3]
    assert trivial.client_result is None
    assert dry.num_solves == 2 and len(dry.solutions) == 0
    assert len([r for r in caplog.records if "trivial" in r.getMessage()]) == 2
    assert kelvorth_service.requests() == [] and "solve" not in pysoan.names()


def overlaps(requests, delay):
    """The largest number of requests in service at once, each held `delay` seconds from its arrival."""
    starts = sorted(r["time"] for r in requests)
    return max(sum(1 for s in starts if s <= t < s + delay - 0.05) for t in starts)


@pytest.mark.parametrize("client", ["kelvorth", "nec"])
def test_fifty_tasks_at_the_default_concurrency_all_return(gen, request, client):
    """Fifty tasks connect to the service at once (one pool thread each)."""
    x = gen.array("Binary", 3)
    model = zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])
    results = zandrel.parallel_solve([model] * 50, request.getfixturevalue(client))
    assert [r is not None and r.best.objective for r in results] == [-3] * 50


@pytest.mark.parametrize("service", ["kelvorth_service", "nec_service", "fujitsu_service", "toshiba_service", "http"])
def test_standins_take_a_burst_of_connections_and_serve_them_at_once(request, tmp_path, service):
    import select
    import socket

    if service == "http":
        from net_support import Standin

        standin = Standin(tmp_path, {})
        request.addfinalizer(standin.stop)
        port = standin.port
    else:
        port = request.getfixturevalue(service).port
    sockets = [socket.socket() for _ in range(128)]
    try:
        for s in sockets:
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
        # Within the listen backlog the kernel completes every handshake at once; a dropped one
        # would be tried again only after a second.
        pending, deadline = set(sockets), time.monotonic() + 0.8
        while pending and time.monotonic() < deadline:
            _, ready, _ = select.select([], list(pending), [], 0.05)
            pending.difference_update(ready)
        assert not pending
        # The last connection is answered while the 127 before it stay open without a request.
        for s in sockets:
            s.setblocking(True)
            s.settimeout(10)
        ask = b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        for s in [sockets[-1]] + sockets[:-1]:
            s.sendall(ask)
            assert s.recv(64).startswith(b"HTTP/1.")
    finally:
        for s in sockets:
            s.close()


@pytest.mark.parametrize("concurrency, expected", [(1, 1), (2, 2), (3, 3), (0, 5)])
def test_concurrency_is_honoured(gen, kelvorth, kelvorth_service, concurrency, expected):
    x = gen.array("Binary", 2)
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.4, "body": solve_answer([[1, 0]]),
                             "times": 5})
    threads = thread_count(os.getpid())
    results = zandrel.parallel_solve(x[0] + x[1], [kelvorth] * 5, concurrency=concurrency)
    assert [r.best.objective for r in results] == [1] * 5
    requests = [r for r in kelvorth_service.requests() if r["path"] == "/solve"]
    assert len(requests) == 5
    assert overlaps(requests, 0.4) == expected
    assert_threads_return_to(threads)


def test_pool_is_resized_for_many_tasks_and_restored(gen, kelvorth):
    x = gen.array("Binary", 2)
    threads = thread_count(os.getpid())
    n = threads + 4
    results = zandrel.parallel_solve([x[0] + x[1]] * n, kelvorth, dry_run=True)
    assert len(results) == n
    assert_threads_return_to(threads)


@pytest.mark.parametrize("workers", [3, 8])
def test_calls_from_several_threads_leave_the_pool_at_the_size_the_user_last_set(gen, kelvorth, workers):
    x = gen.array("Binary", 2)
    zandrel.set_num_threads(workers)
    expected = thread_count(os.getpid())
    zandrel.set_num_threads(2)

    def calls(tasks):
        for _ in range(20):
            assert len(zandrel.parallel_solve([x[0] + x[1]] * tasks, kelvorth)) == tasks

    try:
        with concurrent.futures.ThreadPoolExecutor(4) as executor:
            futures = [executor.submit(calls, tasks) for tasks in (1, 3, 6, 12)]
            zandrel.set_num_threads(workers)  # while the calls run
            for future in futures:
                future.result()
        assert_threads_return_to(expected)
        zandrel.parallel_solve([x[0] + x[1]] * 2, kelvorth)
        assert_threads_return_to(expected)
    finally:
        zandrel.set_num_threads(0)


def test_concurrency_above_the_task_count_starts_no_more_workers_than_tasks(gen, kelvorth):
    x = gen.array("Binary", 2)
    threads = thread_count(os.getpid())
    results = zandrel.parallel_solve([x[0] + x[1]] * 12, kelvorth, dry_run=True, concurrency=2**31 - 1)
    assert len(results) == 12
    assert_threads_return_to(threads)


# The workers' voluntary context switches per parallel_solve call, at pools 2 and 8. Each call adds a
# size request and drops it, which here leave the pool's count as it was.
IDLE_WORKERS_SWITCHES = textwrap.dedent("""
    import os, threading, zandrel
    client = zandrel.GurobiClient(os.path.join(os.path.dirname(zandrel.__file__), "libgurobi_standin.so"))
    x = zandrel.VariableGenerator().array("Binary", 3)
    model = zandrel.Model(x[0] + x[1] - x[2])
    main = threading.get_native_id()

    def switches():
        counts = {}
        for tid in os.listdir("/proc/self/task"):
            if int(tid) != main:
                with open(f"/proc/self/task/{tid}/status") as f:
                    counts[tid] = next(int(line.split()[1]) for line in f
                                       if line.startswith("voluntary_ctxt_switches"))
        return counts

    def per_call(threads, calls=500):
        zandrel.set_num_threads(threads)
        zandrel.parallel_solve([model] * 2, client)
        before = switches()
        for _ in range(calls):
            zandrel.parallel_solve([model] * 2, client)
        after = switches()
        assert after.keys() == before.keys(), (before, after)  # no worker ended or started
        return sum(after[t] - before[t] for t in after) / calls

    print(per_call(2), per_call(8))
""")


def test_idle_workers_sleep_through_parallel_solve_calls():
    at_2, at_8 = map(float, run_isolated(IDLE_WORKERS_SWITCHES, timeout=120).split())
    # About 5 at both sizes: six idle workers more add none (8 and 27 when each resize woke every idle
    # worker).
    assert at_8 < at_2 + 3, (at_2, at_8)


def test_request_files_of_parallel_tasks_never_interleave(gen, kelvorth, tmp_path):
    path = tmp_path / "request.json"
    kelvorth.write_request_data = str(path)
    models = [sum(x for x in gen.array("Binary", 50 * (i + 1))) for i in range(12)]
    zandrel.parallel_solve(models, kelvorth, dry_run=True, num_solves=3)
    request = json.loads(path.read_text())
    assert len(request["polynomial"]) in [50 * (i + 1) for i in range(12)]
    assert os.listdir(tmp_path) == ["request.json"]


@pytest.mark.parametrize("failure", ["prepare", "decode"])
def test_failing_task_in_the_middle_waits_for_the_others(gen, kelvorth_service, failure):
    """The error ends the call only once no task of it runs any more: the clients, made for the call
    only, are freed right after it (run under AddressSanitizer once)."""
    small, large = gen.array("Binary", 2), gen.array("Binary", 6)
    if failure == "prepare":
        other = zandrel.VariableGenerator().array("Binary", 2)
        middle = zandrel.Model(small[0] + small[1], zandrel.equal_to(other[0] + other[1], 1))
        error, text = ValueError, "arithmetic operation between polynomials with different variable allocator"
        concurrency = 0  # the pool keeps its size: nothing else waits for the running task
    else:
        middle = zandrel.Model(small[0] + small[1])
        error, text = RuntimeError, "the length of spin array in response too large; expected length is <=2, actual 6"
        concurrency = 2
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.6, "body": solve_answer([[1, 0, 1, 0, 1, 0]]),
                             "times": 3})
    # A dry run with a slow conversion before the failing task: the first task is running by then.
    slow = zandrel.Model(sum(gen.array("Integer", 100, bounds=(0, 20))) ** 2)
    # Converted once first: the thread that gives the block cache back starts when a large block is
    # first freed, and stays for the process.
    zandrel.parallel_solve([slow], [zandrel.KelvorthClient(url=kelvorth_service.url)], dry_run=True)
    threads = thread_count(os.getpid())
    with pytest.raises(error, match=text):
        zandrel.parallel_solve([zandrel.Model(sum(large)), slow, middle, zandrel.Model(sum(large))],
                               [zandrel.KelvorthClient(url=kelvorth_service.url) for _ in range(4)],
                               dry_run=[False, True, False, False], concurrency=concurrency)
    gc.collect()
    answered = kelvorth_service.requests()  # logged as each answer goes out
    assert len(answered) >= 1
    time.sleep(1.0)
    assert kelvorth_service.requests() == answered
    assert_threads_return_to(threads)


CTRL_C = textwrap.dedent("""
    import os, socket, sys, time
    import zandrel

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)  # never accepts: every request waits for an answer
    clients = [zandrel.KelvorthClient(url="http://127.0.0.1:%d" % listener.getsockname()[1]) for _ in range(3)]
    x = zandrel.VariableGenerator().array("Binary", 2)
    threads = len(os.listdir("/proc/self/task"))
    print("ready", flush=True)
    start = time.monotonic()
    try:
        zandrel.parallel_solve(x[0] + x[1], clients, num_solves=[1, 2, 3])
        print("outcome returned")
    except RuntimeError as e:
        print("outcome", type(e).__name__, e)
    print("seconds", time.monotonic() - start)
    deadline = time.monotonic() + 3  # abandoned exchanges end within about a second
    while len(os.listdir("/proc/self/task")) != threads and time.monotonic() < deadline:
        time.sleep(0.01)
    print("pool", len(os.listdir("/proc/self/task")) == threads)
    del clients
    try:
        import signal
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
        print("python", "no KeyboardInterrupt")
    except KeyboardInterrupt:
        print("python", "KeyboardInterrupt")
""")


def test_ctrl_c_ends_a_parallel_solve(tmp_path):
    script = tmp_path / "parallel_ctrl_c.py"
    script.write_text(CTRL_C)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))

    def ready(proc, line):
        assert line.strip() == "ready"

    lines, _ = ctrl_c_script([script], env, ready, settle=1.0)
    assert lines["outcome"] == "RuntimeError KeyboardInterrupt"
    assert float(lines["seconds"]) < 5
    assert lines["pool"] == "True"
    assert lines["python"] == "KeyboardInterrupt"


# Four parallel_solve calls against a service that accepts connections and never answers, each ended
# by Ctrl-C (sent from another process: the calling thread keeps the interpreter lock). The threads
# blocked on the abandoned exchanges end within a second or so, not at the read time-out.
ABANDONED_EXCHANGES = textwrap.dedent("""
    import os, socket, subprocess, threading, time
    import zandrel

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []
    threading.Thread(target=lambda: [held.append(listener.accept()[0]) for _ in iter(int, 1)], daemon=True).start()
    client = zandrel.KelvorthClient(url="http://127.0.0.1:%d" % listener.getsockname()[1])
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] + x[1])

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    for _ in range(4):
        ctrl_c = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
        start = time.monotonic()
        try:
            zandrel.parallel_solve([model] * 10, client)
            print("returned")
        except RuntimeError as e:
            assert str(e) == "KeyboardInterrupt", e
        ctrl_c.wait()
        assert time.monotonic() - start < 5
    deadline = time.monotonic() + 5
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    print("threads", threads() - before)
""")


def test_ctrl_c_leaves_no_thread_blocked_on_an_abandoned_exchange():
    assert run_isolated(ABANDONED_EXCHANGES, timeout=90).split() == ["threads", "0"]


# Python threads call the module in a loop against the service (answering at once) while the main
# thread sleeps. The first Ctrl-C is the main thread's KeyboardInterrupt, which ends the program; a
# call of a thread that holds the interpreter lock in a wait meanwhile ends (its thread then ends).
# Each call returns every task's result or ends with the interrupt. A line is written at once, so
# that the threads' lines do not mix.
THREADS_CTRL_C = textwrap.dedent("""
    import sys, tempfile, threading, time
    import zandrel
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tempfile.mkdtemp())
    client = zandrel.KelvorthClient(url=service.url)
    x = zandrel.VariableGenerator().array("Binary", 3)
    model = zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])
    calls = {
        "solve": lambda: [zandrel.solve(model, client)],
        "parallel_solve": lambda: zandrel.parallel_solve([model] * 6, client),
        "parallel_solve_2": lambda: zandrel.parallel_solve([model] * 2, client),
    }

    def say(line):
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()

    def loop(name):
        try:
            while all(r is not None and r.best.objective == -3.0 for r in calls[name]()):
                pass
            say("thread wrong results")
        except Exception as e:
            say(f"thread {type(e).__name__} {e}")

    for name in sys.argv[1:]:
        threading.Thread(target=loop, args=(name,), daemon=True).start()
    time.sleep(0.5)
    try:
        print("ready", flush=True)
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        say("main KeyboardInterrupt")
""")


def one_ctrl_c(args, env):
    """Runs args, whose first line is "ready", and sends it SIGINT once; returns the exit status (None
    when it has not ended 10 s later), the output lines and standard error."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.strip() for line in proc.stdout), daemon=True)
        reader.start()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return None, lines, ""
        reader.join()
        return proc.returncode, lines, proc.stderr.read()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("threads", [
    ["parallel_solve", "parallel_solve"],
    ["parallel_solve", "solve"],
    ["parallel_solve_2"] * 4,  # more threads than the two workers the calls ask for
])
def test_ctrl_c_ends_a_program_whose_threads_call_the_module(tmp_path, threads):
    script = tmp_path / "threads_ctrl_c.py"
    script.write_text(THREADS_CTRL_C)
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zandrel.__file__), tests]),
               OPENBLAS_NUM_THREADS="1")
    # On one CPU, Ctrl-C that calls missed (and lost) showed most often.
    cpu = min(os.sched_getaffinity(0))
    for _ in range(4):
        status, lines, stderr = one_ctrl_c(["taskset", "-c", str(cpu), *python_command([script, *threads])], env)
        assert status == 0 and lines.count("main KeyboardInterrupt") == 1, (status, lines, stderr)
        assert set(lines) <= {"main KeyboardInterrupt", "thread RuntimeError KeyboardInterrupt"}, lines
        assert "Traceback" not in stderr, stderr


# argv: the service's URL. Four threads solve a model each, then one parallel_solve solves the four;
# every answer takes 0.5 s. Prints the two durations.
THREADS_TAKE_TURNS = textwrap.dedent("""
    import sys, threading, time
    import zandrel

    client = zandrel.KelvorthClient(url=sys.argv[1])
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] + x[1])
    start = time.monotonic()
    threads = [threading.Thread(target=zandrel.solve, args=(model, client)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    middle = time.monotonic()
    assert len(zandrel.parallel_solve([model] * 4, client)) == 4
    print(middle - start, time.monotonic() - middle)
""")


def test_threads_that_solve_at_once_take_turns_and_parallel_solve_runs_them_at_once(kelvorth_service):
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 0.5, "body": solve_answer([[1, 0]]),
                             "times": 8})
    threaded, parallel = map(float, run_isolated(THREADS_TAKE_TURNS, timeout=60, args=[kelvorth_service.url]).split())
    assert 1.9 <= threaded < 3.0 and parallel < 1.2, (threaded, parallel)


# argv: the service's URL. Two threads each run a parallel_solve of two models, two at a time, on a
# pool of two; every answer takes 1 s and carries a message, which each task logs.
TWO_THREADS_PARALLEL_SOLVE = textwrap.dedent("""
    import sys, threading, time
    import zandrel

    zandrel.set_num_threads(2)
    client = zandrel.KelvorthClient(url=sys.argv[1])
    x = zandrel.VariableGenerator().array("Binary", 2)
    model = zandrel.Model(x[0] + x[1])
    solved = []
    threads = [threading.Thread(target=lambda: solved.extend(
        r.best.objective for r in zandrel.parallel_solve([model] * 2, client, concurrency=2))) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(solved, time.monotonic() - start)
""")


def test_two_threads_parallel_solve_calls_end_in_no_more_time_than_one_after_the_other(kelvorth_service):
    answer = json.dumps({"spins": [[0, 0]], "energies": [0.0], "message": "from the service"})
    kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 1.0, "body": answer, "times": 4})
    out = run_isolated(TWO_THREADS_PARALLEL_SOLVE, timeout=60, args=[kelvorth_service.url])
    solved, _, seconds = out.rpartition(" ")
    assert solved == "[0.0, 0.0, 0.0, 0.0]" and float(seconds) < 2.8, out

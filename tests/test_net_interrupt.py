"""The interruptible runner: results, errors and queued messages of the worker, and Ctrl-C (SIGINT
sent to a separate process) ending a blocking call."""

import json
import logging
import os
import pathlib
import signal
import textwrap
import time

import pytest

import zandrel

from net_support import thread_count
from isolated import ctrl_c_script, wait_until

# Runs one blocking call after printing the thread count, then reports how it ended, whether the
# SIGINT handler of before the call is back, and whether a later SIGINT reaches Python.
SCRIPT = textwrap.dedent("""
    import os, signal, socket, sys, threading, time
    import _zandrel_testing as t

    mode = sys.argv[1]
    before = t.sigint_handler_address()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)  # never accepts: the request waits for an answer
    url = "http://127.0.0.1:%d" % listener.getsockname()[1]
    baseline = len(os.listdir("/proc/self/task"))
    print("threads", baseline, flush=True)
    start = time.monotonic()
    try:
        if mode == "get":
            t.interruptible_get(url, "/solve", "secret-token")
            print("outcome returned")
        elif mode == "sleep":
            t.interruptible_sleep(60)
            print("outcome returned")
        else:
            print("outcome", "|".join(t.interruptible_sleeps_on_threads(2, 60)))
    except RuntimeError as e:
        print("outcome", type(e).__name__, e)
    print("seconds", time.monotonic() - start)
    print("restored", t.sigint_handler_address() == before)
    # An abandoned exchange is cut short: its thread ends soon, not at the read time-out (an
    # abandoned sleep runs on).
    deadline = time.monotonic() + (3 if mode == "get" else 0)
    while len(os.listdir("/proc/self/task")) > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    print("left", len(os.listdir("/proc/self/task")) - baseline)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
        print("python", "no KeyboardInterrupt")
    except KeyboardInterrupt:
        print("python", "KeyboardInterrupt")
""")


@pytest.mark.parametrize("mode,workers,outcome", [
    ("get", 1, "RuntimeError KeyboardInterrupt"),
    ("sleep", 1, "RuntimeError KeyboardInterrupt"),
    # Two calls on threads of their own, tasks of the main thread's call: one Ctrl-C ends the call, and
    # both with it.
    ("threads", 4, "|".join(["Interrupted: KeyboardInterrupt"] * 2 + ["KeyboardInterrupt: KeyboardInterrupt"])),
])
def test_ctrl_c_ends_the_wait_and_restores_the_handler(testing, tmp_path, mode, workers, outcome):
    script = tmp_path / "blocking_call.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(testing.__file__))

    def ready(proc, line):
        baseline = int(line.split()[1])
        # The handler is installed before each worker starts: wait for the new threads.
        wait_until(lambda: thread_count(proc.pid) >= baseline + workers)

    lines, returncode = ctrl_c_script([script, mode], env, ready, settle=0.1)
    assert lines["outcome"] == outcome
    assert float(lines["seconds"]) < 5  # not the 60 s of the call
    assert lines["restored"] == "True"
    if mode == "get":
        assert lines["left"] == "0"
    assert lines["python"] == "KeyboardInterrupt"
    assert returncode == 0


def test_value_and_queued_messages(testing, caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    before = testing.sigint_handler_address()
    assert testing.interruptible_log_then_return(["from the worker", "second"], "value") == "value"
    # Delivered by the waiting thread before the call returned, in order.
    assert [r.getMessage() for r in caplog.records if r.name == "zandrel"] == ["from the worker", "second"]
    assert testing.sigint_handler_address() == before


def test_queued_messages_that_are_not_utf8_arrive_escaped(testing, caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    texts = [b"Ung\xfcltig", b"gzip \x1f\x8b\x08", "caf\u00e9 \u20ac".encode()]
    assert testing.interruptible_log_then_return(texts, "value") == "value"
    assert [r.getMessage() for r in caplog.records if r.name == "zandrel"] == [
        "Ung\\xfcltig", "gzip \x1f\\x8b\x08", "caf\u00e9 \u20ac"]


@pytest.mark.parametrize("kind,error", [("invalid_argument", ValueError), ("out_of_range", IndexError),
                                        ("runtime_error", RuntimeError)])
def test_task_errors_keep_their_type_and_text(testing, kind, error):
    with pytest.raises(error, match="^task failed: 42$"):
        testing.interruptible_throw(kind, "task failed: 42")
    # Bytes that are not UTF-8 are escaped as Python's "backslashreplace" shows them (by the
    # translation that importing zandrel installs).
    import zandrel  # noqa: F401

    with pytest.raises(error) as raised:
        testing.interruptible_throw(kind, b"task failed: Ung\xfcltig \xe2\x82 \xe2\x82\xac")
    assert str(raised.value) == "task failed: Ung\\xfcltig \\xe2\\x82 \u20ac"


def test_calls_without_ctrl_c_finish(testing):
    t0 = time.monotonic()
    testing.interruptible_sleep(0.2)
    assert 0.19 <= time.monotonic() - t0 < 5
    assert testing.interruptible_sleeps_on_threads(3, 0.1) == ["ok"] * 4


# A client's blocking call under the SIGINT disposition set first: SIG_IGN ("ignore"), SIG_DFL
# ("default") or a handler function ("handler"); prints how the call ended.
DISPOSITION = textwrap.dedent("""
    import os, signal, sys
    import zandrel

    call, disposition, target = sys.argv[1:]
    handled = []
    signal.signal(signal.SIGINT, {"ignore": signal.SIG_IGN, "default": signal.SIG_DFL,
                                  "handler": lambda *_: handled.append(1)}[disposition])
    x = zandrel.VariableGenerator().array("Binary", 2)
    client = zandrel.GurobiClient(target) if call == "gurobi" else zandrel.KelvorthClient(url=target)
    print("threads", len(os.listdir("/proc/self/task")), flush=True)
    try:
        if call == "parallel_solve":
            result, = zandrel.parallel_solve(x[0] - x[1], client)
        else:
            result = zandrel.solve(x[0] - x[1], client)
        print("outcome", result.best.objective)
    except RuntimeError as e:
        print("outcome", type(e).__name__, e)
    print("handled", len(handled))
""")


@pytest.mark.parametrize("call", ["solve", "parallel_solve", "gurobi"])
@pytest.mark.parametrize("disposition,outcome,status", [
    ("ignore", "-1.0", 0),  # the call goes on and returns its result
    ("default", None, -signal.SIGINT),  # the process ends, as without the module
    ("handler", "RuntimeError KeyboardInterrupt", 0),  # a handler function: the call ends
])
def test_sigint_disposition_during_a_blocking_call(kelvorth_service, tmp_path, call, disposition, outcome, status):
    script = tmp_path / "disposition.py"
    script.write_text(DISPOSITION)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zandrel.__file__))
    if call == "gurobi":
        (tmp_path / "gurobi.txt").write_text("block 2\n")  # solves after 2 s unless terminated
        env["GUROBI_STANDIN_SCRIPT"] = str(tmp_path / "gurobi.txt")
        target = str(pathlib.Path(zandrel.__file__).parent / "libgurobi_standin.so")
    else:
        kelvorth_service.script({"match": "POST /solve", "status": 200, "delay": 2.0,
                                 "body": json.dumps({"spins": [[0, 1]], "energies": [-1.0]})})
        target = kelvorth_service.url

    def ready(proc, line):
        baseline = int(line.split()[1])
        wait_until(lambda: thread_count(proc.pid) > baseline)  # the blocking step's thread

    lines, returncode = ctrl_c_script([script, call, disposition, target], env, ready, settle=0.3)
    assert returncode == status, lines
    if outcome is None:
        assert "outcome" not in lines
    else:
        assert lines["outcome"] == outcome
        assert lines["handled"] == "0"

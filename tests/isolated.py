"""Running a script in a fresh interpreter, for cases that used to crash or hang the process.

A child gets Python's KeyboardInterrupt handler even when the test run was started with SIGINT
ignored: tests/conftest.py gives the run the disposition of one in a terminal. A small launcher
interpreter sets any resource limits and then execs the real command: no Python runs between fork
and exec in the test process, where the module's threads may hold locks (a preexec_fn hung there
under AddressSanitizer, on its allocator's lock)."""
import json
import os
import signal
import subprocess
import sys

_LAUNCH = ("import json, os, resource, sys\n"
           "for which, value in json.loads(sys.argv[1]):\n"
           "    resource.setrlimit(which, (value, value))\n"
           "os.execv(sys.argv[2], sys.argv[2:])\n")


def python_command(args, limits=None):
    """The command that runs `python args...` under the given resource limits ({resource.RLIMIT_*:
    bytes})."""
    return [sys.executable, "-c", _LAUNCH, json.dumps(list((limits or {}).items())), sys.executable,
            *map(str, args)]


def run_isolated(script, timeout=60, env=None, limits=None, status=0, args=()):
    """Runs script with the arguments `args` in its own process (under the resource limits
    {resource.RLIMIT_*: bytes}, if given); returns its standard output (the process must exit with
    `status`). Under AddressSanitizer (scripts/sanitize.sh) a run with an address-space limit is
    skipped: the sanitizer's shadow memory alone takes terabytes of address space."""
    if limits and "libasan" in os.environ.get("LD_PRELOAD", ""):
        import resource
        import pytest
        if resource.RLIMIT_AS in limits:
            pytest.skip("an address-space limit leaves no room for AddressSanitizer's shadow memory")

    # A session of its own: a child that hangs is killed with every process it started (a fork, a
    # multiprocessing pool), so that none of them lingers after the test.
    with subprocess.Popen(python_command(["-c", script, *args], limits), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **(env or {})}) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise
    assert child.returncode == status, f"exit {child.returncode}\n{stdout}\n{stderr}"
    return stdout


def nest(item, depth):
    """item inside depth nested one-item lists."""
    for _ in range(depth):
        item = [item]
    return item


def interrupt_isolated(script, delay=0.5, timeout=60):
    """Runs script in its own process, which prints "ready" just before its long call; sends it
    SIGINT `delay` seconds later and reads the next line, which the script prints when the call has
    ended. Returns (seconds from the signal to that line, the line and the rest of the output)."""
    import tempfile
    import threading
    import time

    # Standard error goes to a file: reading the rest of standard output through the same buffered
    # stream as the lines before keeps what that stream already holds.
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen(python_command(["-c", script]), stdout=subprocess.PIPE, stderr=errors, text=True,
                                 env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
        watchdog = threading.Timer(timeout, child.kill)
        watchdog.start()
        try:
            line = child.stdout.readline()
            if line != "ready\n":
                child.wait()
                errors.seek(0)
                raise AssertionError(line + errors.read())
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline()
            latency = time.monotonic() - sent
            rest = child.stdout.read()
            child.wait()
        finally:
            watchdog.cancel()
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        errors.seek(0)
        err = errors.read()
    assert child.returncode == 0, f"exit {child.returncode}\n{line}{rest}\n{err}"
    return latency, line + rest


def wait_until(condition, seconds=10, step=0.01):
    """Polls condition() until it holds or `seconds` have passed."""
    import time

    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(step)


def sigint_script(args, env, ready, waits, timeout=30, stderr=None):
    """Runs the script `args` (path and arguments) in its own process, which leads a process group of
    its own; hands its first output line to ready(process, line), which checks it and waits until the
    call to interrupt is under way; then, for each of `waits`, sleeps that many seconds and sends
    SIGINT. Returns the times the signals were sent (time.monotonic), the rest of the output (standard
    error with it for stderr=subprocess.STDOUT) and the exit status (negative: the signal that ended
    the process; None: still running `timeout` seconds after the last signal, when the group is
    killed)."""
    import time

    proc = subprocess.Popen(python_command(args), stdout=subprocess.PIPE, stderr=stderr, text=True, env=env,
                            start_new_session=True)
    sent = []
    try:
        ready(proc, proc.stdout.readline())
        for wait in waits:
            time.sleep(wait)
            sent.append(time.monotonic())
            proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            return sent, out, None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return sent, out, proc.returncode


def sigints_until_exit(script, every=0.03, timeout=120, args=()):
    """Runs script with the arguments `args` in its own process, which leads a process group of its
    own and prints "ready" when the signals may begin; sends it SIGINT every `every` seconds until it
    exits. Returns its output after "ready" (standard error with it) and its exit status (negative:
    the signal that ended it; None: still running after `timeout` seconds, when the group is killed).
    Under AddressSanitizer (scripts/sanitize.sh), where a handler's work takes some ten times as long,
    the signals come ten times as far apart and the time-out is three times as long: a handler that
    outlasted the interval would run again at the next check, and the call it interrupts would
    hardly go on."""
    import time

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        every, timeout = every * 10, timeout * 3

    proc = subprocess.Popen(python_command(["-c", script, *args]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    deadline = time.monotonic() + timeout
    try:
        line = proc.stdout.readline()
        if line != "ready\n":
            return line + proc.stdout.read(), proc.wait()
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(every)
            proc.send_signal(signal.SIGINT)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            return proc.communicate()[0], None
        return proc.communicate()[0], proc.returncode
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def ctrl_c_script(args, env, ready, settle, timeout=30):
    """sigint_script with one SIGINT, `settle` seconds after ready(); returns the "key value" lines of
    the output as a dict and the exit status (negative: the signal that ended the process)."""
    _, out, status = sigint_script(args, env, ready, [settle], timeout)
    assert status is not None, f"still running {timeout} s after SIGINT:\n{out}"
    return dict(line.split(" ", 1) for line in out.splitlines()), status

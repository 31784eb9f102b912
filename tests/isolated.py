"""Running a script in a fresh interpreter, for cases that used to crash or hang the process."""
import os
import subprocess
import sys


def run_isolated(script, timeout=60, env=None, limits=None):
    """Runs script in its own process (under the resource limits {resource.RLIMIT_*: bytes}, if
    given); returns its standard output (the process must exit with 0). Under AddressSanitizer
    (scripts/sanitize.sh) a run with an address-space limit is skipped: the sanitizer's shadow memory
    alone takes terabytes of address space."""
    if limits and "libasan" in os.environ.get("LD_PRELOAD", ""):
        import resource
        import pytest
        if resource.RLIMIT_AS in limits:
            pytest.skip("an address-space limit leaves no room for AddressSanitizer's shadow memory")

    def apply_limits():
        import resource
        for which, value in (limits or {}).items():
            resource.setrlimit(which, (value, value))

    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                         env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **(env or {})},
                         preexec_fn=apply_limits if limits else None)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out.stdout


def nest(item, depth):
    """item inside depth nested one-item lists."""
    for _ in range(depth):
        item = [item]
    return item


def interrupt_isolated(script, delay=0.5, timeout=60):
    """Runs script in its own process, which prints "ready" just before its long call; sends it
    SIGINT `delay` seconds later and reads the next line, which the script prints when the call has
    ended. Returns (seconds from the signal to that line, the line and the rest of the output)."""
    import signal
    import time

    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    try:
        line = child.stdout.readline()
        assert line == "ready\n", line + child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        latency = time.monotonic() - sent
        rest, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"exit {child.returncode}\n{line}{rest}\n{err}"
    return latency, line + rest


def wait_until(condition, seconds=10, step=0.01):
    """Polls condition() until it holds or `seconds` have passed."""
    import time

    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(step)


def ctrl_c_script(args, env, ready, settle, timeout=30):
    """Runs the script `args` (path and arguments) in its own process; hands its first output line to
    ready(process, line), which checks it and waits until the call to interrupt is under way; sends
    SIGINT `settle` seconds later. Returns the "key value" lines of the output as a dict and the exit
    status."""
    import signal
    import time

    proc = subprocess.Popen([sys.executable, *map(str, args)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready(proc, proc.stdout.readline())
        time.sleep(settle)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return dict(line.split(" ", 1) for line in out.splitlines()), proc.returncode

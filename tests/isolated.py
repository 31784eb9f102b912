"""Running a script in a fresh interpreter, for cases that used to crash or hang the process."""
import os
import signal
import subprocess
import sys
import time


def run_isolated(script, timeout=60, env=None, limits=None):
    """Runs script in its own process (under the resource limits {resource.RLIMIT_*: bytes}, if
    given); returns its standard output (the process must exit with 0)."""
    def apply_limits():
        import resource
        for which, value in (limits or {}).items():
            resource.setrlimit(which, (value, value))

    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                         env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **(env or {})},
                         preexec_fn=apply_limits if limits else None)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out.stdout


def interrupt_isolated(setup, call, delay=0.5, limit=1.0):
    """Runs setup then call in its own process, sends SIGINT `delay` seconds after the call started and
    returns (seconds from the signal to KeyboardInterrupt, the rest of the script's output); the call
    must end within `limit` seconds of the signal."""
    script = (f"import sys, time\n{setup}\nprint('go', flush=True)\n"
              f"try:\n    {call}\n    print('finished', flush=True)\n"
              f"except KeyboardInterrupt:\n    print('interrupted', time.monotonic(), flush=True)\n"
              f"print('after', flush=True)\n")
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "go", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=limit + 30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), f"{out}\n{err}"
    return float(lines[0].split()[1]) - sent, "\n".join(lines[1:])


def nest(item, depth):
    """item inside depth nested one-item lists."""
    for _ in range(depth):
        item = [item]
    return item

"""Running a script in a fresh interpreter, for cases that used to crash or hang the process."""
import os
import subprocess
import sys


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


def nest(item, depth):
    """item inside depth nested one-item lists."""
    for _ in range(depth):
        item = [item]
    return item

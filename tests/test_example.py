"""The main job, examples/main.py, as scripts/run-example.sh runs it."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_on(cpus, args, env=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120, cwd=ROOT, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))


@pytest.mark.slow
@pytest.mark.parametrize("num_cpus, workers", [(1, "1 worker thread"), (2, "2 worker threads")])
def test_main_job_prints_the_pool_it_uses_and_a_short_model(num_cpus, workers, tmp_path):
    # On fewer CPUs than the machine has, the pool follows the CPUs the process may use; the test
    # extension's pool, made by the same rule under the same mask, tells how many that is.
    cpus = sorted(os.sched_getaffinity(0))[:num_cpus]
    pool = run_on(cpus, ["-c", "import _zandrel_testing as t; print(t.pool_thread_count())"])
    assert pool.returncode == 0, pool.stderr
    if int(pool.stdout) != num_cpus:
        pytest.skip(f"a CPU quota gives the pool {int(pool.stdout)} workers on {num_cpus} CPUs")
    run = run_on(cpus, ["examples/main.py"], env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert run.returncode == 0, run.stdout + run.stderr
    assert list(tmp_path.iterdir()) == []  # the services' folder is gone
    lines = run.stdout.splitlines()
    assert lines[0] == f"zandrel 1.2.1, {workers}"
    assert lines[1] == "model: 17 variables (16 binary, 1 integer), an objective of 51 terms, 9 constraints"
    assert max(map(len, lines)) < 120, run.stdout
    assert "The stand-ins search at random: tours of equal length may differ from run to run." in lines
    assert re.fullmatch(r"best: \w+Client, tour \[[0-3, ]+\] \(start \d\), length [0-9.]+, energy [0-9.]+, "
                        r"feasible True", lines[-1]), run.stdout
    assert run.stderr == ""

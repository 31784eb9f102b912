"""The README's Python examples (its `>>>` lines) run as written: from the project root, with the
pysoan stand-in on the path and the Gurobi stand-in library in build/, as the README says."""
import os
import pathlib
import subprocess
import sys

import pytest

import zandrel

ROOT = pathlib.Path(__file__).resolve().parents[1]

RUN = """
import doctest, sys
failed, tried = doctest.testfile("README.md", module_relative=False, report=True)
print("tried", tried)
sys.exit(1 if failed or not tried else 0)
"""


def test_readme_examples_run_as_written():
    if not (ROOT / "build" / "libgurobi_standin.so").exists():
        pytest.skip("the README's examples use the Gurobi stand-in library build/libgurobi_standin.so")
    path = [os.path.dirname(zandrel.__file__), str(ROOT / "tests" / "standins" / "pysoan")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    run = subprocess.run([sys.executable, "-c", RUN], cwd=ROOT, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr

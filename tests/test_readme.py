"""The README's Python examples (its `>>>` lines) run as written: from the project root, with the
pysoan stand-in on the path and the Gurobi stand-in library in build/, as the README says. The build
is the one this run imports (build/, or build-sanitize/ under scripts/sanitize.sh), seen as build/
from a folder that stands for the project root."""
import os
import pathlib
import subprocess
import sys

import pytest

import zandrel

ROOT = pathlib.Path(__file__).resolve().parents[1]

RUN = """
import doctest, sys
failed, tried = doctest.testfile(sys.argv[1], module_relative=False, report=True)
print("tried", tried)
sys.exit(1 if failed or not tried else 0)
"""


def test_readme_examples_run_as_written(tmp_path):
    build = pathlib.Path(zandrel.__file__).resolve().parent
    if not (build / "libgurobi_standin.so").exists():
        pytest.skip(f"the README's examples use the Gurobi stand-in library, which {build} lacks")
    (tmp_path / "build").symlink_to(build, target_is_directory=True)
    path = [str(build), str(ROOT / "tests" / "standins" / "pysoan")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    run = subprocess.run([sys.executable, "-c", RUN, str(ROOT / "README.md")], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr

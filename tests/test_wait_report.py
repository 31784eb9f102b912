"""The suite names a test that runs long while it runs (tests/wait_report.py), whatever pytest does
with the test's output."""
import pathlib
import re
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).parent

SUITE = '''
import ctypes

def test_quick():
    pass

def test_waits():
    print("output of the test", flush=True)
    ctypes.PyDLL(None).usleep(2400000)  # holding the interpreter lock, as the module's waits do
    assert False, "ends with a failure, so that pytest shows what it captured"

def test_quick_again():
    pass
'''


@pytest.mark.parametrize("capture", ["fd", "sys", "no"])
def test_a_long_test_is_named_while_it_runs(tmp_path, capture):
    (tmp_path / "test_suite.py").write_text(SUITE)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "wait_report", "-p", "no:cacheprovider", "--report-waits", "1",
         f"--capture={capture}", "test_suite.py"],
        cwd=tmp_path, env={"PYTHONPATH": str(TESTS), "PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
        timeout=60)
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    lines = re.findall(r"^    still running after (\d+) s: (.*)$", out, re.M)
    assert lines == [("1", "test_suite.py::test_waits"), ("2", "test_suite.py::test_waits")], out
    # The lines come while the test runs: after the first test's dot, before the failure report, and
    # each on a line of its own; the captured output holds the test's own output only.
    assert re.search(r"^\.(output of the test\n)?\n    still running after 1 s: .*\n    still running after 2 s: .*\nF\.", out, re.M), out
    if capture != "no":
        captured = out.split("Captured stdout call", 1)[1].split("=====", 1)[0]
        assert "still running" not in captured and "output of the test" in captured, out


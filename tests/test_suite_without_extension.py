"""Run against a zandrel without the test-only extension (as pip installs it), the suite skips the
tests that need the extension, with one message that says how to build it."""
import os
import pathlib
import re
import subprocess
import sys

import zandrel
from testing_extension_gate import MESSAGE

TESTS = pathlib.Path(__file__).parent


def test_tests_needing_the_extension_are_skipped_with_one_message(tmp_path):
    # Only the module on the path: the extension lies beside it in the build folder.
    (tmp_path / pathlib.Path(zandrel.__file__).name).symlink_to(zandrel.__file__)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    # A file that imports the extension at the top, one whose tests take the fixture (one does
    # not), one whose tests import it in a child process, and parameters of a test that only some
    # of them need it for (the exit tests' symbol check and their call no one guarded).
    files = ["test_poly_square.py", "test_docstrings.py", "test_module.py",
             "test_exit.py::test_the_module_unwinds_its_frames_through_its_own_personality_routine",
             "test_exit.py::test_daemon_threads_in_the_module_at_exit[a call no one guarded]"]
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                          *(str(TESTS / f) for f in files)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    summary = out.stdout.splitlines()[-1]
    assert re.fullmatch(r"\d+ passed, \d+ skipped in .*", summary), summary
    # Every skip is the extension's, but for those of a sanitizer run (scripts/sanitize.sh).
    reasons = re.findall(r"^SKIPPED \[(\d+)\] [^:]+(?::\d+)?: (.*)$", out.stdout, re.M)
    assert all(reason == "needs _zandrel_testing" or "Sanitizer" in reason for _, reason in reasons), reasons
    skipped = sum(int(n) for n, reason in reasons if reason == "needs _zandrel_testing")
    assert skipped and [line for line in out.stdout.splitlines() if "_zandrel_testing" in line and
                        not line.startswith("SKIPPED")] == [f"{skipped} tests skipped: {MESSAGE}"]
    assert int(re.search(r"(\d+) skipped", summary).group(1)) == sum(int(n) for n, _ in reasons)

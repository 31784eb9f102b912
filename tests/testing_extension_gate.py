"""Skips the tests that need the test-only extension _zandrel_testing when it cannot be imported (a
zandrel installed with pip has none), with one message that says how to build it. A test needs it
when it uses the `testing` fixture or carries the `testing_extension` mark (a test that imports it
in a child process)."""
import importlib.util

import pytest

MESSAGE = ("the test-only extension _zandrel_testing is not importable (a zandrel installed with pip does not "
           "include it): build it with `bash scripts/build.sh` and run the tests with PYTHONPATH=build, "
           "or run `bash scripts/test.sh`")


class ExtensionGate:
    def __init__(self):
        self.skipped = 0

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, items):
        if importlib.util.find_spec("_zandrel_testing") is not None:
            return
        skip = pytest.mark.skip(reason="needs _zandrel_testing")
        for item in items:
            if "testing" in getattr(item, "fixturenames", ()) or item.get_closest_marker("testing_extension"):
                item.add_marker(skip)
                self.skipped += 1

    def pytest_terminal_summary(self, terminalreporter):
        if self.skipped:
            terminalreporter.write_line(f"{self.skipped} tests skipped: {MESSAGE}", yellow=True, bold=True)


def register(config):
    config.addinivalue_line("markers", "testing_extension: needs the test-only extension _zandrel_testing "
                                       "(implied by the testing fixture)")
    config.pluginmanager.register(ExtensionGate(), "zandrel-testing-extension-gate")

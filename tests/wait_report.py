"""Names a test that runs long while it runs: once it has run --report-waits seconds (15 by
default; 0 turns it off), and again at that interval, a line with the test's name and its time so far
goes to the terminal, so that a test waiting out a service back-off does not leave the run silent.

Loaded by tests/conftest.py, or with `-p wait_report` where tests/ is on the path. The lines are
written by a watcher thread to a copy of the terminal's file descriptor taken before any test runs,
so that they reach the terminal while pytest captures the test's output.
"""
import os
import threading
import time


def pytest_addoption(parser):
    parser.addoption("--report-waits", type=float, default=15.0, metavar="SECONDS",
                     help="name a test every SECONDS while it runs longer than that (0: never)")


def pytest_configure(config):
    interval = config.getoption("report_waits", 15.0)  # the default where this loads after the options
    if interval > 0:
        config.pluginmanager.register(WaitReporter(config, interval), "wait_reporter")


class WaitReporter:
    def __init__(self, config, interval):
        self.config = config
        self.interval = interval
        self.lock = threading.Lock()
        self.running = None  # [nodeid, start, time of the next line, lines written]
        self.stop = threading.Event()
        self.out = None
        self.thread = None

    def pytest_sessionfinish(self, session):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
        if self.out is not None:
            os.close(self.out)

    def pytest_runtest_logstart(self, nodeid, location):
        if self.thread is None:
            # Between tests pytest's capture is suspended: file descriptor 1 is the terminal here.
            self.out = os.dup(1)
            self.thread = threading.Thread(target=self.watch, name="wait_report", daemon=True)
            self.thread.start()
        start = time.monotonic()
        with self.lock:
            self.running = [nodeid, start, start + self.interval, 0]

    def pytest_runtest_logfinish(self, nodeid, location):
        with self.lock:
            self.running = None

    def watch(self):
        while not self.stop.wait(0.2):
            now = time.monotonic()
            with self.lock:
                if self.running is None or now < self.running[2]:
                    continue
                nodeid, start, due, written = self.running
                self.running[2:] = [due + self.interval, written + 1]
            # The first line about a test ends pytest's line of progress dots; pytest itself writes
            # nothing while the test runs.
            prefix = self.line_break() if written == 0 else ""
            try:
                os.write(self.out, f"{prefix}    still running after {int(now - start)} s: {nodeid}\n".encode())
            except OSError:
                return

    def line_break(self):
        """A newline when pytest's current terminal line is not empty."""
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        width = getattr(getattr(reporter, "_tw", None), "width_of_current_line", 1)
        return "\n" if width else ""

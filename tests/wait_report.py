"""Names a test that runs long while it runs: once it has run --report-waits seconds (15 by
default; 0 turns it off), and again at that interval, a line with the test's name and its time so far
goes to the terminal, so that a test waiting out a service back-off does not leave the run silent.

Loaded by tests/conftest.py, or with `-p wait_report` where tests/ is on the path. The lines come
from a watcher process (this file run as a script), which pytest tells through a pipe when each test
starts and ends: the module keeps the interpreter lock while it waits for a service, so no Python
thread of the test process could speak then. The watcher writes to the terminal that pytest had
before any test ran, which pytest's capture of the tests' output does not touch.
"""
import os
import select
import signal
import subprocess
import sys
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
        self.watcher = None

    def pytest_runtest_logstart(self, nodeid, location):
        if self.watcher is None:
            # Between tests pytest's capture is suspended: file descriptor 1 is the terminal here.
            self.watcher = subprocess.Popen([sys.executable, __file__, str(self.interval)], stdin=subprocess.PIPE,
                                            stdout=1, text=True)
        # The first line about a test ends pytest's line of progress dots, if it has begun one;
        # pytest itself writes nothing more to that line while the test runs.
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        width = getattr(getattr(reporter, "_tw", None), "width_of_current_line", 1)
        self.tell(f"start {1 if width else 0} {nodeid}\n")

    def pytest_runtest_logfinish(self, nodeid, location):
        self.tell("end\n")

    def pytest_sessionfinish(self, session):
        if self.watcher is not None:
            self.watcher.stdin.close()
            self.watcher.wait()

    def tell(self, line):
        try:
            self.watcher.stdin.write(line)
            self.watcher.stdin.flush()
        except OSError:
            pass  # the watcher has gone: the tests go on without it


def watch(interval):
    """The watcher: reads "start BREAK NODEID" and "end" lines from its input, and writes a line to
    its output each time the running test reaches another multiple of interval seconds."""
    pending = b""
    running = None  # [nodeid, start, time of the next line, prefix of the next line]
    while True:
        timeout = None if running is None else max(0.0, running[2] - time.monotonic())
        if select.select([0], [], [], timeout)[0]:
            data = os.read(0, 65536)
            if not data:
                return
            *lines, pending = (pending + data).split(b"\n")
            for line in lines:
                kind, _, rest = line.decode().partition(" ")
                if kind == "start":
                    line_break, _, nodeid = rest.partition(" ")
                    start = time.monotonic()
                    running = [nodeid, start, start + interval, "\n" if line_break == "1" else ""]
                else:
                    running = None
        elif running is not None:
            nodeid, start, due, prefix = running
            running[2:] = [due + interval, ""]
            os.write(1, f"{prefix}    still running after {round(due - start)} s: {nodeid}\n".encode())


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is pytest's; the watcher ends with its input
    watch(float(sys.argv[1]))

"""Micro-benchmark of the log and warning path: module calls that each make one record.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_log.py [calls] [nested]
`calls` calls that log a record (default 100000) and as many that warn, each delivered on the calling
thread to a handler (a showwarning hook) that counts it. With `nested`, the handler calls the module
once more for each record it is given outside its own call, so that half the records go out nested.
Prints the seconds of each channel and the records counted; time the whole process for comparisons.
"""
import logging
import sys
import threading
import time
import warnings

import zandrel

calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
nested = len(sys.argv) > 2 and sys.argv[2] == "nested"
x = zandrel.VariableGenerator().array("Binary", (2, 2))


def log():
    x.T.ravel()


def warn():
    zandrel.VariableGenerator().array("Binary", 2, bounds=(0, 1))  # a generator of its own: no growth


counted = [0, 0]
inside = threading.local()


def deliver(channel, again):
    counted[channel] += 1
    if nested and not getattr(inside, "on", False):
        inside.on = True
        try:
            again()
        finally:
            inside.on = False


class Counter(logging.Handler):
    def emit(self, record):
        deliver(0, log)


logging.getLogger("zandrel").handlers = [Counter()]
warnings.simplefilter("always")
warnings.showwarning = lambda *args, **kwargs: deliver(1, warn)
rounds = calls // 2 if nested else calls
start = time.perf_counter()
for _ in range(rounds):
    log()
logged = time.perf_counter()
for _ in range(rounds):
    warn()
warned = time.perf_counter()
print(f"log {logged - start:.3f} s, warning {warned - logged:.3f} s, records {counted[0]}, warnings {counted[1]}")

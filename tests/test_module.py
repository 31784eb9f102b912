import logging
import os
import re
import subprocess
import sys
import time
import types
import warnings

import pytest

import zandrel

from isolated import run_isolated


def test_version():
    assert zandrel.__version__ == "1.2.1"


def test_version_has_one_source():
    import importlib.metadata
    import pathlib
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    assert zandrel.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]
    try:
        installed = importlib.metadata.version("zandrel")
    except importlib.metadata.PackageNotFoundError:
        return
    # An installed package is the one imported only when no build tree comes first on the path.
    if pathlib.Path(zandrel.__file__).parent.name.startswith("site-packages"):
        assert installed == zandrel.__version__


def test_logger_configuration():
    logger = logging.getLogger("zandrel")
    assert logger.level == logging.INFO
    handlers = [h for h in logger.handlers if type(h) is logging.StreamHandler]
    assert len(handlers) == 1
    record = logging.LogRecord("zandrel", logging.WARNING, __file__, 1, "hello", None, None)
    text = handlers[0].formatter.format(record)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[zandrel:WARNING\] hello", text)


def test_logger_handler_writes_to_stderr():
    code = "import zandrel, logging; logging.getLogger('zandrel').warning('x y')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == ""
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[zandrel:WARNING\] x y\n", out.stderr)


@pytest.mark.parametrize("n", [0, 1, 3])
def test_set_num_threads_accepts(n):
    assert zandrel.set_num_threads(n) is None
    zandrel.set_num_threads(0)


def _thread_limits(stack_gib, memory_gib):
    """Limits under which a thread needs stack_gib of address space and memory_gib are there."""
    import resource
    return {resource.RLIMIT_STACK: stack_gib << 30, resource.RLIMIT_AS: memory_gib << 30}


def test_import_without_worker_threads_is_an_import_error():
    script = """
try:
    import zandrel
except ImportError as e:
    print("ImportError", e)
"""
    assert run_isolated(script, limits=_thread_limits(4, 3)).startswith("ImportError")


def test_failed_set_num_threads_keeps_the_workers():
    script = """
import zandrel
x = zandrel.VariableGenerator().array("Binary", 20000)
for n in (2**32 - 1, 400):  # no room for the thread list; threads that cannot all be made
    try:
        zandrel.set_num_threads(n)
    except (MemoryError, RuntimeError):
        print("refused")
    print(zandrel.einsum("i,i->", x, x + 1) == (x * (x + 1)).sum())
zandrel.set_num_threads(2)
print(zandrel.einsum("i,i->", x, x) == x.sum())
"""
    assert run_isolated(script, limits=_thread_limits(1, 24)).split() == ["refused", "True"] * 2 + ["True"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer replaces malloc")
@pytest.mark.parametrize("threshold, on_heap", [(None, False), (64 << 20, True)])
def test_import_leaves_malloc_as_the_host_set_it(threshold, on_heap):
    # A 16 MiB block is mapped by malloc's defaults and comes from the heap under the host's own
    # threshold: importing the module changes neither.
    script = f"""
import ctypes
libc = ctypes.CDLL(None)
if {threshold!r} is not None:
    libc.mallopt(-3, {threshold!r})  # M_MMAP_THRESHOLD
import zandrel
libc.malloc.restype = ctypes.c_void_p
at = libc.malloc(16 << 20)
heap = next(line for line in open("/proc/self/maps") if line.rstrip().endswith("[heap]"))
low, high = (int(x, 16) for x in heap.split()[0].split("-"))
print(low <= at < high)
"""
    assert run_isolated(script).split() == [str(on_heap)]


MEMORY_STATUS = """
import gc, resource, time
import numpy as np
import zandrel

def status(key):
    return next(int(line.split()[1]) >> 10 for line in open("/proc/self/status") if line.startswith(key + ":"))

def tsp(n, unconstrained):
    # A travelling-salesman model built, converted and dropped.
    d = np.random.default_rng(n).random((n, n))
    q = zandrel.VariableGenerator().array("Binary", n, n)
    model = zandrel.Model(zandrel.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0)),
                          zandrel.one_hot(q, axis=0) + zandrel.one_hot(q, axis=1))
    intermediate, _ = model.to_intermediate_model(zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"}))
    if unconstrained:
        intermediate.to_unconstrained_poly()
    return model, intermediate

def array_fits(mib):
    try:
        np.ones(mib << 17)
        return True
    except MemoryError:
        return False
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer replaces malloc")
def test_memory_of_a_loop_of_models_goes_back_once_the_program_stops_building_them():
    # Models built, converted and dropped one after another: two seconds after the last one, with the
    # program sleeping, the process is within 64 MiB of its size before the first, resident and mapped.
    script = MEMORY_STATUS + """
rss, size = status("VmRSS"), status("VmSize")
for n in (20, 40, 100, 150, 100, 40, 20) * 2:
    tsp(n, True)
gc.collect()
time.sleep(2)
print(status("VmRSS") - rss < 64, status("VmSize") - size < 64)
"""
    assert run_isolated(script, timeout=120).split() == ["True"] * 2


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer replaces malloc")
def test_memory_of_dropped_models_goes_back_to_the_system():
    # Rounds of building, converting and dropping a model of about 500 MB leave the process within
    # 64 MiB of its size before the first, resident and mapped, once it has been idle for two seconds;
    # under an address-space limit, an array that fitted before the models fits after them.
    script = MEMORY_STATUS + """
rss, size = status("VmRSS"), status("VmSize")
limit = (size + 700) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = array_fits(500)
for _ in range(2):
    tsp(150, False)
gc.collect()
time.sleep(2)
print(before, array_fits(500), status("VmRSS") - rss < 64, status("VmSize") - size < 64)
"""
    assert run_isolated(script, timeout=120).split() == ["True"] * 4


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer needs terabytes of address space")
@pytest.mark.parametrize("when", ["before the model", "while the model lives", "with another model alive"])
def test_memory_of_a_dropped_model_is_usable_at_once_under_an_address_space_limit(when):
    # The limit may be set at any time; an array that fitted before the model fits right after the
    # model is dropped, even while another model keeps blocks of its own in use.
    script = MEMORY_STATUS + f"""
def set_limit(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

when = {when!r}
other = zandrel.VariableGenerator().array("Binary", 20000).sum() if when == "with another model alive" else None
limit = (status("VmSize") + 700) << 20
set_limit(limit)
before = array_fits(500)
if when == "while the model lives":
    set_limit(resource.RLIM_INFINITY)
model = tsp(150, False)
set_limit(limit)
del model
print(before, array_fits(500))
"""
    assert run_isolated(script, timeout=120).split() == ["True"] * 2


@pytest.mark.parametrize("bad", [-1, 2.5, 2**32, "2"])
def test_set_num_threads_refuses(bad):
    with pytest.raises(TypeError):
        zandrel.set_num_threads(bad)


def test_failing_registrar_is_import_error(testing):
    target = types.ModuleType("target")
    with pytest.raises(ImportError, match="registrar failed"):
        testing.init_with_failing_registrar(target)
    assert target.__version__ == "1.2.1"


@pytest.mark.testing_extension
def test_failing_registrar_fails_import_statement(tmp_path):
    # A registrar that raises makes the import statement raise ImportError with its text.
    code = (
        "import types, _zandrel_testing as t\n"
        "try:\n"
        "    t.init_with_failing_registrar(types.ModuleType('m'))\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError registrar failed"


class TestPool:
    def test_counts(self, testing):
        import os

        testing.pool_reset(0)
        assert testing.pool_thread_count() == len(os.sched_getaffinity(0))
        testing.pool_reset(1)
        assert testing.pool_thread_count() == 1
        testing.pool_reset(0)

    def test_a_reset_waits_for_no_task_and_loses_none(self, testing):
        testing.pool_reset(1)
        done = [testing.pool_sleep_task(400) for _ in range(2)]  # the second waits for the worker
        start = time.monotonic()
        testing.pool_reset(2)
        assert time.monotonic() - start < 0.2
        # The new worker takes the queued task at once: both end as one would.
        while not all(d() for d in done) and time.monotonic() - start < 5:
            time.sleep(0.01)
        assert all(d() for d in done) and time.monotonic() - start < 0.7
        testing.pool_reset(0)


class TestChannels:
    LEVELS = [(0, "debug"), (1, "info"), (2, "warning"), (3, "error"), (4, "critical")]

    @pytest.mark.parametrize("level,name", LEVELS)
    def test_log_reaches_logger(self, testing, caplog, level, name):
        caplog.set_level(logging.DEBUG, logger="zandrel")
        assert testing.log_message(level, f"text {level}") is True
        records = [r for r in caplog.records if r.name == "zandrel"]
        assert [(r.levelname.lower(), r.getMessage()) for r in records] == [(name, f"text {level}")]

    def test_debug_filtered_at_info_level(self, testing, caplog):
        caplog.set_level(logging.INFO, logger="zandrel")
        assert testing.log_message(0, "hidden") is True
        assert not [r for r in caplog.records if r.name == "zandrel"]

    def test_embedded_nul_kept(self, testing, caplog):
        with caplog.at_level(logging.INFO, logger="zandrel"):
            testing.log_message(1, "a\0b")
        assert caplog.records[-1].getMessage() == "a\0b"

    @pytest.mark.parametrize(
        "category,cls", [(0, Warning), (1, DeprecationWarning), (2, FutureWarning)]
    )
    def test_warning_categories(self, testing, category, cls):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert testing.warn(category, "careful") is True
        assert [(w.category, str(w.message)) for w in caught] == [(cls, "careful")]

    def test_warning_as_error(self, testing):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
                testing.warn(1, "boom")
        assert testing.pending_counts() == (0, 0)

    def test_flush_with_empty_queues(self, testing):
        assert testing.flush_pending_messages() is True

    def test_foreign_thread_messages_delivered_in_order(self, testing, caplog):
        caplog.set_level(logging.INFO, logger="zandrel")
        msgs = [("warn", 0, "w1"), ("log", 1, "l1"), ("warn", 2, "w2"), ("log", 3, "l2")]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert testing.emit_on_thread(msgs) == [False] * 4
            assert testing.pending_counts() == (2, 2)
            assert testing.warn(0, "w3") is True
            assert [str(w.message) for w in caught] == ["w1", "w2", "w3"]
            assert [w.category for w in caught] == [Warning, FutureWarning, Warning]
            assert testing.pending_counts() == (2, 0)
            assert testing.flush_pending_messages() is True
        assert [r.getMessage() for r in caplog.records if r.name == "zandrel"] == ["l1", "l2"]
        assert testing.pending_counts() == (0, 0)

    def test_python_thread_emitting_concurrently(self, testing):
        # Emits from several Python threads while handlers release the interpreter lock.
        import threading

        logger = logging.getLogger("zandrel")

        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.001)

        handler = Slow()
        logger.addHandler(handler)
        try:
            threads = [
                threading.Thread(target=lambda: [testing.log_message(1, "x") for _ in range(50)])
                for _ in range(4)
            ]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=20)
            assert not any(t.is_alive() for t in threads)
        finally:
            logger.removeHandler(handler)


REENTRANT_SETUP = """
import logging, warnings
import zandrel as z
g = z.VariableGenerator()
x = g.array("Binary", 2)
a = g.array("Binary", (2, 3))
seen = []
"""


@pytest.mark.parametrize(
    "hook",
    [
        # A warnings hook that makes the module warn again, twice deep.
        """
def show(message, category, filename, lineno, file=None, line=None):
    seen.append(str(message)[:30])
    if len(seen) < 3:
        z.equal_to(x.sum(), 5 + len(seen))
warnings.showwarning = show
warnings.simplefilter("always")
z.equal_to(x.sum(), 5)
""",
        # A logging handler that makes the module log again.
        """
class Again(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage()[:12] + str(len(seen)))
        if len(seen) < 3:
            a.T.ravel()
            seen.append("back")
logging.getLogger("zandrel").addHandler(Again())
a.T.ravel()
""",
    ],
)
def test_hook_that_emits_again_is_answered_at_once_nested(hook):
    out = run_isolated(REENTRANT_SETUP + hook + "print(seen)\n", timeout=30)
    if "showwarning" in hook:
        assert out.strip() == str([f"infeasible constraint q_0 + q_1 == {n}"[:30] for n in (5, 6, 7)])
    else:
        # The nested record goes out inside the handler call that caused it, as logging delivers it.
        assert out.strip() == str(["Incompatible0", "Incompatible1", "Incompatible2", "back", "back"])


@pytest.mark.testing_extension
def test_console_fallbacks():
    code = (
        "import _zandrel_testing as t\n"
        "t.install_console_outputs()\n"
        "print(t.log_message(1, 'quiet'), flush=True)\n"
        "t.log_message(3, 'bad thing')\n"
        "t.log_message(2, 'hmm')\n"
        "t.log_message(4, 'fatal')\n"
        "t.warn(2, 'soon')\n"
        "t.warn(1, 'old')\n"
        "t.warn(0, 'plain')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "True\n[ERROR]: bad thing\n[WARNING]: hmm\n[CRITICAL]: fatal\n"
    assert out.stderr == "FutureWarning: soon\nDeprecationWarning: old\nWARNING: plain\n"


@pytest.mark.testing_extension
def test_console_log_rejects_unknown_level():
    code = (
        "import _zandrel_testing as t\n"
        "t.install_console_outputs()\n"
        "try:\n"
        "    t.log_message(7, 'x')\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "invalid argument\n"

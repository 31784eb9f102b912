"""Interpreter exit while other threads are busy in the module: daemon threads inside any kind of call
(ones that run Python code, ones that wait without the interpreter lock, pool resizes) neither crash
nor hang the exit, the program ends with the status it chose after the rest of Python's shutdown,
and log records emitted late in the exit still reach the logger or, once Python can no longer run
handlers, standard error. Nor does what such a thread left held when it stopped (a log delivery in a
handler that never returns, a resize begun, the clique cache's turn) hold up the module's exit hook
or a finalizer that Python's shutdown runs. Each case runs in a process of its own with a time-out."""
import importlib
import os
import pathlib
import subprocess
import textwrap

import pytest

from isolated import run_isolated

TESTS = pathlib.Path(__file__).parent

# Two daemon threads loop `body` when the main thread ends with status 3. The exit handler registered
# before the import runs after the module's own, and prints once the rest of the shutdown went on.
DAEMONS_AT_EXIT = """
import atexit, logging, os, sys, threading, time, warnings
import numpy as np
atexit.register(lambda: print("shutdown went on", flush=True))
sys.path.insert(0, {tests!r})
import zandrel
{setup}
def loop():
    while True:
        {body}
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
{late}
print("main ends", flush=True)
sys.exit(3)
"""

# Runs `finalizer` in Python's own shutdown: an object in a reference cycle, dropped as the main thread
# ends (no collection comes before the exit), is collected by the collection inside Py_FinalizeEx,
# after Python has ended the daemon threads; it prints once done.
AT_FINALIZATION = """
import gc
class AtFinalization:
    def __del__(self):
        {finalizer}
        os.write(1, b"finalizer done\\n")
"""
DROP_FOR_FINALIZATION = """
gc.set_threshold(1 << 30)
at_finalization = AtFinalization()
at_finalization.cycle = at_finalization
del at_finalization
"""

DWAVE = """
import pytest, dwave_standins
sys.path.insert(0, {standins!r})
dwave_standins.install(pytest.MonkeyPatch())
x = zandrel.VariableGenerator().array("Binary", 3)
client = zandrel.DWaveSamplerClient()
graph = client.graph
"""

KELVORTH = """
import json, tempfile
from standin_support import start_kelvorth_service
service = start_kelvorth_service(tempfile.mkdtemp())
answer = json.dumps({{"spins": [[1, 0]], "energies": [0.0]}})
service.script({{"match": "POST /solve", "status": 200, "body": answer, "times": 100000}})
client = zandrel.KelvorthClient(url=service.url)
x = zandrel.VariableGenerator().array("Binary", 2)
model = zandrel.Model(x[0] - x[1])
"""

SLOW_INDEX = """
x = zandrel.VariableGenerator().array("Binary", 4)
class Slow:
    def __index__(self):
        time.sleep(0.001)
        return 1
"""

# Arguments that the module declares as C++ numbers, read through a Python __index__ or __float__.
SLOW_NUMBERS = """
x = zandrel.VariableGenerator().array("Binary", 4)
constraints = zandrel.ConstraintList([zandrel.one_hot(x)] * 2)
class Slow:
    def __index__(self):
        time.sleep(0.0005)
        return 1
    def __float__(self):
        time.sleep(0.0005)
        return 2.0
"""

SLOW_GENERATOR = """
x = zandrel.VariableGenerator().array("Binary", 4)
def terms():
    for k in range(4):
        time.sleep(0.0005)
        yield x[k]
"""

COPYING_RAVEL = """
x = zandrel.VariableGenerator().array("Binary", (2, 2))
"""

SLOW_LOG_HANDLER = COPYING_RAVEL + """
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.001)
logging.getLogger("zandrel").handlers = [Slow()]
"""

SLOW_SHOWWARNING = """
warnings.simplefilter("always")
def show(*args, **kwargs):
    time.sleep(0.001)
warnings.showwarning = show
gen = zandrel.VariableGenerator()
"""

FUJITSU = """
import json, tempfile
from standin_support import start_fujitsu_service
service = start_fujitsu_service(tempfile.mkdtemp(), "--token", "da-key-0123456789")
service.script({{"match": "GET /v4/async/jobs", "times": 1, "body": json.dumps({{"job_status_list": [
    {{"job_id": "a", "job_status": "Running", "start_time": "2024-05-01T10:00:00+09:00"}}]}})}})
job, = zandrel.FujitsuDA4Client(token="da-key-0123456789", url=service.url.rstrip("/")).get_jobs()
"""

# A vendor exception whose text is Python code, read when the module reports the failure.
DAS_FAILING = """
import pysoan.control
class SlowText(RuntimeError):
    def __str__(self):
        time.sleep(0.0005)
        return "refused"
pysoan.control.failures["solve"] = SlowText()
x = zandrel.VariableGenerator().array("Binary", 2)
def solve():
    try:
        zandrel.solve(x[0] - x[1], zandrel.DASClient())
    except Exception:
        pass
"""

# A filter of the module's logger that waits for good without the interpreter lock: each daemon,
# delivering its own record through it, never comes back.
WAITING_FILTER = COPYING_RAVEL + """
class Waiting(logging.Filter):
    def filter(self, record):
        threading.Event().wait()
logging.getLogger("zandrel").addFilter(Waiting())
"""

# A root handler whose lock an application daemon holds (its emit takes 1 ms) when Python ends that
# daemon: the lock stays held, and a daemon delivering a zandrel record waits on it for good.
HANDLER_LOCK_OF_AN_ENDED_DAEMON = COPYING_RAVEL + """
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.001)
logging.getLogger().addHandler(Slow())
def application():
    while True:
        logging.getLogger("application").warning("a record")
threading.Thread(target=application, daemon=True).start()
"""

RESIZING = "import itertools\nk = itertools.count()"

# Clique searches through a stand-in of minorminer's search that takes a moment in Python (its answer
# found once beforehand): a daemon stops in it holding the module's turn at minorminer's clique cache.
# (minorminer's own cache lock, which an ended daemon can leave held as well, is kept out of the way:
# a program calling minorminer itself would wait on it alike.)
SLOW_CLIQUE_SEARCH = DWAVE + """
import minorminer.busclique as busclique
triangle = x[0] * x[1] + x[1] * x[2] + x[0] * x[2]
found = {{}}
def find_clique_embedding(n, graph, search=busclique.find_clique_embedding):
    if n not in found:
        found[n] = search(n, graph)
    time.sleep(0.0005)
    return found[n]
busclique.find_clique_embedding = find_clique_embedding
zandrel.embed(triangle, graph, "clique")
"""

# Python code that runs below the module's frames without the module calling it by name: the number
# protocol, attribute probes, array imports, text of user objects, finalizers of dropped references.
USER_OBJECTS = """
import fractions
x = zandrel.VariableGenerator().array("Binary", 4)
y = zandrel.VariableGenerator().array("Binary", 1)
fractions_ = [fractions.Fraction(1, 3)] * 20
class RAdd:
    def __radd__(self, other):
        time.sleep(0.0002)
        return other
radds = [RAdd()] * 4
class Int:
    def __int__(self):
        time.sleep(0.0002)
        return 1
ints = [Int()] * 4
class Probed:
    def __getattr__(self, name):
        time.sleep(0.0002)
        raise AttributeError(name)
def probe():
    try:
        x * Probed()
    except TypeError:
        pass
class DLPack:
    def __dlpack__(self, stream=None):
        time.sleep(0.0002)
        return np.ones(4).__dlpack__()
    def __dlpack_device__(self):
        return (1, 0)
big_endian = np.ones(10**6, ">f8")
class Dropped(float):
    def __del__(self):
        time.sleep(0.0002)
def dropped():
    return (Dropped(1.0) for _ in range(8))
class Raising(float):
    def __del__(self):
        raise ValueError("dropped")
sys.unraisablehook = lambda unraisable: time.sleep(0.0002)
class Cleared(Exception):
    def __del__(self):
        time.sleep(0.0002)
class BadIndex:
    def __index__(self):
        raise Cleared()
def index_error():
    try:
        x[BadIndex()]
    except TypeError:
        pass
class Text:
    def __repr__(self):
        time.sleep(0.0002)
        return "Text"
def shape_error():
    try:
        zandrel.VariableGenerator().array("Binary", Text())
    except ValueError:
        pass
"""

# (setup, body of the daemons' loop[, finalizer run in Python's shutdown]).
CASES = {
    "python __index__": (SLOW_INDEX, "x[Slow()]"),
    "python number arguments": (SLOW_NUMBERS, "constraints[Slow()], x[0] / Slow()"),
    "sum over a generator": (SLOW_GENERATOR, "zandrel.sum(terms())"),
    "default log handler": (COPYING_RAVEL, "x.T.ravel()"),
    "user log handler": (SLOW_LOG_HANDLER, "x.T.ravel()"),
    "showwarning": (SLOW_SHOWWARNING, "gen.array('Binary', 2, bounds=(0, 1))"),
    "DAS client": ("x = zandrel.VariableGenerator().array('Binary', 2)", "zandrel.solve(x[0] - x[1], zandrel.DASClient())"),
    "D-Wave client": (DWAVE, "zandrel.solve(x[0] * x[1] - x[2], client)"),
    "clique embedding": (DWAVE, "zandrel.embed(x[0] * x[1] + x[1] * x[2] + x[0] * x[2], graph, 'clique')"),
    "pool resize": (RESIZING, "zandrel.set_num_threads(1 + next(k) % 3)"),
    "parallel_solve resizing": (KELVORTH, "zandrel.parallel_solve([model] * 24, client)"),
    "sum of fractions": (USER_OBJECTS, "zandrel.sum(fractions_)"),
    "sum through __radd__": (USER_OBJECTS, "zandrel.sum(radds)"),
    "operand items with __int__": (USER_OBJECTS, "x + ints"),
    "__dlpack__ probe through __getattr__": (USER_OBJECTS, "probe()"),
    "python __dlpack__": (USER_OBJECTS, "x * DLPack()"),
    "big-endian array": (USER_OBJECTS, "y * big_endian"),
    "finalizers of dropped items": (USER_OBJECTS, "zandrel.sum(dropped())"),
    "raising finalizers": (USER_OBJECTS, "zandrel.sum(Raising(1.0) for _ in range(8))"),
    "finalizer of a cleared error": (USER_OBJECTS, "index_error()"),
    "text of a user object": (USER_OBJECTS, "shape_error()"),
    "D-Wave client text": (DWAVE, "str(client)"),
    "D-Wave result text": (DWAVE + "result = zandrel.solve(x[0] * x[1] - x[2], client)\n", "str(result)"),
    "vendor error text": (DAS_FAILING, "solve()"),
    "DAS library path": ("", "zandrel.DASClient().library_path"),
    "Fujitsu start time": (FUJITSU, "job.start_time"),
    "a call no one guarded": ("import _zandrel_testing as testing\ndef slow(): time.sleep(0.0002)",
                              "testing.call_in_noexcept(slow)"),
    "log filter that waits for good": (WAITING_FILTER, "x.T.ravel()"),
    "handler lock of an ended daemon": (HANDLER_LOCK_OF_AN_ENDED_DAEMON, "x.T.ravel()"),
    "finalizer resizing after a resize left half done": (
        RESIZING, "zandrel.set_num_threads(1 + next(k) % 3)", "zandrel.set_num_threads(4)"),
    "finalizer's parallel_solve after a resize left half done": (
        KELVORTH + RESIZING, "zandrel.set_num_threads(1 + next(k) % 3)", "zandrel.parallel_solve([model] * 4, client)"),
    "finalizer's clique embedding after a search left unfinished": (
        SLOW_CLIQUE_SEARCH, "zandrel.embed(triangle, graph, 'clique')", "zandrel.embed(triangle, graph, 'clique')"),
}

def exit_case(case):
    # A row whose script imports the test-only extension is skipped without it.
    marks = [pytest.mark.testing_extension] if any("_zandrel_testing" in part for part in CASES[case]) else []
    return pytest.param(case, marks=marks, id=case)


def daemons_at_exit_script(case):
    """The script of a row of CASES, and the lines it must end its output with."""
    setup, body, *finalizer = CASES[case]
    standins = TESTS / "standins"
    setup = setup.format(standins=str(standins / "dwave"))
    ending = ["main ends", "shutdown went on", ""]
    late = ""
    if finalizer:
        setup += AT_FINALIZATION.format(finalizer=finalizer[0])
        late = DROP_FOR_FINALIZATION
        ending.insert(2, "finalizer done")
    return DAEMONS_AT_EXIT.format(tests=str(TESTS), setup=setup, body=body, late=late), ending


def daemons_at_exit_env():
    standins = TESTS / "standins"
    return {"PYTHONPATH": os.pathsep.join([str(standins / "pysoan"), str(standins / "dwave"),
                                          os.environ.get("PYTHONPATH", "")])}


@pytest.mark.parametrize("case", [exit_case(case) for case in sorted(CASES)])
def test_daemon_threads_in_the_module_at_exit(case):
    script, ending = daemons_at_exit_script(case)
    for _ in range(3):
        out = run_isolated(script, timeout=60, env=daemons_at_exit_env(), status=3)
        assert out.split("\n")[-len(ending):] == ending, out


@pytest.mark.parametrize("module", ["zandrel", pytest.param("_zandrel_testing", marks=pytest.mark.testing_extension)])
def test_the_module_unwinds_its_frames_through_its_own_personality_routine(module):
    # That routine parks a thread that Python ends below any frame of the module. Were the C++
    # runtime's routine bound here (imported or exported), frames would be left to it.
    path = importlib.import_module(module).__file__
    symbols = subprocess.run(["nm", "-D", path], capture_output=True, text=True, check=True).stdout
    assert "__gxx_personality_v0" not in symbols


def test_late_exit_handler_runs_pooled_calls_beside_a_signal_handler_and_a_resize():
    # The user's exit handler, registered before the import, runs after the module's: its pooled
    # calls and its SIGINT handler need the interpreter lock while a daemon thread resizes the pool.
    script = textwrap.dedent("""
        import atexit, os, signal, sys, threading, time
        import numpy as np

        def late():
            signal.signal(signal.SIGINT, lambda *_: time.sleep(0.02))
            def poke():
                for _ in range(10):
                    time.sleep(0.01)
                    os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=poke, daemon=True).start()
            for _ in range(3):
                zandrel.einsum("ij,jk->ik", q, np.ones((60, 60)))
            print("late handler done", flush=True)

        atexit.register(late)
        import zandrel
        q = zandrel.VariableGenerator().array("Binary", (60, 60))

        def resize():
            k = 0
            while True:
                zandrel.set_num_threads(1 + k % 3)
                k += 1

        threading.Thread(target=resize, daemon=True).start()
        time.sleep(0.1)
    """)
    for _ in range(3):
        assert run_isolated(script, timeout=60).split() == ["late", "handler", "done"]


def test_records_emitted_late_in_the_exit_are_not_lost():
    # One record from an exit handler that runs after the module's, which reaches the logger; one from
    # a destructor during finalization, when no handler can run any more, which goes to stderr.
    script = textwrap.dedent("""
        import atexit, logging, os, sys
        os.dup2(1, 2)
        atexit.register(lambda: x.T.ravel())
        import zandrel

        class Print(logging.Handler):
            def emit(self, record):
                print("logger:", record.getMessage(), flush=True)

        logging.getLogger("zandrel").handlers = [Print()]
        x = zandrel.VariableGenerator().array("Binary", (2, 2))

        class Late:
            def __del__(self):
                self.x.T.ravel()

        late = Late()
        late.x, late.cycle = x, late
    """)
    lines = run_isolated(script, timeout=60).splitlines()
    assert lines[0].startswith("logger: ") and "copy" in lines[0]
    assert lines[1:] == [lines[0].removeprefix("logger: ")]

import os
import pathlib
import signal
import sys
import tempfile

import pytest

import testing_extension_gate
import wait_report

# minorminer.busclique keeps its clique caches under the user data folder: point it at a
# temporary one, so that tests neither read nor leave caches of their own.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zandrel-tests-")

# A run that ignores SIGINT (a background job, nohup, some CI runners) hands SIG_IGN on to every
# process it starts, and the module leaves an ignored Ctrl-C ignored: the run takes the disposition
# of one in a terminal, so that its processes get Python's KeyboardInterrupt handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def testing():
    """The test-only extension with the module's internals."""
    import _zandrel_testing

    return _zandrel_testing


# A session's service stays up however long the tests between two uses of it take (it still stops
# with the test process, which it watches).
SESSION_IDLE_TIMEOUT = 3600


@pytest.fixture(scope="session")
def kelvorth_service_process(tmp_path_factory):
    """One local annealing service for the session (a separate process on 127.0.0.1)."""
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tmp_path_factory.mktemp("kelvorth_service"), "--seed", 7,
                                     idle_timeout=SESSION_IDLE_TIMEOUT)
    yield service
    service.stop()


@pytest.fixture
def kelvorth_service(kelvorth_service_process):
    """The session's local annealing service with no scripted answers, its log read from this test on."""
    kelvorth_service_process.reset()
    return kelvorth_service_process


@pytest.fixture
def pysoan(monkeypatch):
    """The local stand-in of the solver package pysoan first on sys.path; its controls (call log,
    failures, answers), cleared before and after the test."""
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).parent / "standins" / "pysoan"))
    from pysoan import control

    control.reset()
    yield control
    control.reset()


@pytest.fixture
def no_pysoan(monkeypatch):
    """No package pysoan can be imported during the test."""
    for name in [n for n in sys.modules if n == "pysoan" or n.startswith("pysoan.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "pysoan", None)


def pytest_addoption(parser):
    wait_report.pytest_addoption(parser)


def pytest_configure(config):
    wait_report.pytest_configure(config)
    config.addinivalue_line("markers", "slow: waits out service back-offs or poll intervals (6 s to minutes); "
                                       "runs by default, -m 'not slow' leaves it out")
    testing_extension_gate.register(config)


@pytest.fixture(scope="session")
def nec_service_process(tmp_path_factory):
    """One local NEC Vector Annealing service for the session (a separate process on 127.0.0.1)."""
    from standin_support import start_nec_service

    service = start_nec_service(tmp_path_factory.mktemp("nec_service"), "--seed", 11, idle_timeout=SESSION_IDLE_TIMEOUT)
    yield service
    service.stop()


@pytest.fixture
def nec_service(nec_service_process):
    """The session's local NEC service with no scripted answers, its log read from this test on."""
    nec_service_process.reset()
    return nec_service_process


FUJITSU_KEY = "da-key-0123456789"


@pytest.fixture(scope="session")
def fujitsu_service_process(tmp_path_factory):
    """One local Digital Annealer service for the session (a separate process on 127.0.0.1)."""
    from standin_support import start_fujitsu_service

    service = start_fujitsu_service(tmp_path_factory.mktemp("fujitsu_service"), "--token", FUJITSU_KEY, "--seed", 3,
                                    idle_timeout=SESSION_IDLE_TIMEOUT)
    yield service
    service.stop()


@pytest.fixture
def fujitsu_service(fujitsu_service_process):
    """The session's local Digital Annealer service in its start state, its log read from this test on."""
    fujitsu_service_process.reset()
    return fujitsu_service_process


@pytest.fixture(scope="session")
def toshiba_service_process(tmp_path_factory):
    """One local SQBM+ server for the session (a separate process on 127.0.0.1)."""
    from standin_support import start_toshiba_service

    service = start_toshiba_service(tmp_path_factory.mktemp("toshiba_service"), "--base-path", "/sqbm",
                                    idle_timeout=SESSION_IDLE_TIMEOUT)
    yield service
    service.stop()


@pytest.fixture
def toshiba_service(toshiba_service_process):
    """The session's SQBM+ server, reset (version 2.0.1, no scripted answers), its log read from now on."""
    toshiba_service_process.reset()
    return toshiba_service_process


@pytest.fixture
def dwave_cloud(monkeypatch):
    """Local samplers and solver listing in place of D-Wave's cloud (tests/standins/dwave); returns
    the log of sampler constructions and calls."""
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).parent / "standins" / "dwave"))
    import dwave_standins

    return dwave_standins.install(monkeypatch)

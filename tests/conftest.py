import os
import tempfile

import pytest

# minorminer.busclique keeps its clique caches under the user data folder: point it at a
# temporary one, so that tests neither read nor leave caches of their own.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zandrel-tests-")


@pytest.fixture(scope="session")
def testing():
    """The test-only extension with the module's internals."""
    import _zandrel_testing

    return _zandrel_testing


@pytest.fixture(scope="session")
def kelvorth_service_process(tmp_path_factory):
    """One local annealing service for the session (a separate process on 127.0.0.1)."""
    from standin_support import start_kelvorth_service

    service = start_kelvorth_service(tmp_path_factory.mktemp("kelvorth_service"), "--seed", 7)
    yield service
    service.stop()


@pytest.fixture
def kelvorth_service(kelvorth_service_process):
    """The session's local annealing service with no scripted answers, its log read from this test on."""
    kelvorth_service_process.reset()
    return kelvorth_service_process

import pytest


@pytest.fixture(scope="session")
def testing():
    """The test-only extension with the module's internals."""
    import _zandrel_testing

    return _zandrel_testing

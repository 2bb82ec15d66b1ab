import pytest
from support import start_child

from quillframe import _native


def pytest_configure(config):
    # pytest-run-parallel's marker, known to runs without the plugin too (the GIL lanes).
    config.addinivalue_line("markers", "thread_unsafe(reason): runs on one thread under pytest-run-parallel")


@pytest.fixture
def native():
    return _native


@pytest.fixture
def spawn():
    """Starts `code` in a fresh interpreter that imports this same build (arguments in sys.argv,
    Popen's keywords as given); a child still running when the test ends is killed."""
    children = []

    def start(code, *args, **kw):
        child = start_child(code, *args, **kw)
        children.append(child)
        return child

    yield start
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait(30)

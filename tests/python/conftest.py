import os
import subprocess
import sys
import textwrap

import pytest

from quillframe import _native


@pytest.fixture
def native():
    return _native


@pytest.fixture
def spawn():
    """Starts `code` in a fresh interpreter that imports this same build (arguments in sys.argv,
    Popen's keywords as given); a child still running when the test ends is killed."""
    children = []

    def start(code, *args, **kw):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env, **kw)
        children.append(child)
        return child

    yield start
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait(30)

import pytest

from quillframe import _native


@pytest.fixture
def native():
    return _native

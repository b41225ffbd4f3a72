import pytest

from harness import Torvane


@pytest.fixture
def make_torvane(tmp_path):
    """Builds Torvane instances in folders of this test; stops them after it."""
    made = []

    def make(name="torvane", **kwargs):
        instance = Torvane(tmp_path / name, **kwargs)
        made.append(instance)
        return instance

    yield make
    for instance in made:
        instance.stop()

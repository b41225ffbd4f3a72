import pytest

from harness import Torvane


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "emulator_slow: too slow under a cross build's emulator for the default "
        "run there (its ctest entry e2e-by-hand runs these)")


@pytest.fixture
def make_torvane(tmp_path):
    """Builds Torvane instances in folders of this test; stops them after it."""
    made = []

    def make(name="torvane", **kwargs):
        instance = Torvane(tmp_path / name, **kwargs)
        made.append(instance)
        return instance

    yield make
    # Every program ends cleanly on SIGTERM: exit code 0, which under the
    # sanitizers also means no leak and no error was reported at exit.
    codes = [(instance.stop(), instance.expected_exit) for instance in made]
    assert all(code in (expected, None) for code, expected in codes), codes

import pathlib
import signal
import sys
import threading

import pytest

# Shared test helpers (fixtures made at test time) live in tests/fixtures.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture(autouse=True)
def python_sigint_handler():
    """Python's own SIGINT handler (Ctrl-C raises KeyboardInterrupt) for each test's duration, also when
    the suite was started with SIGINT ignored (a background job of a non-interactive shell)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)

"""The interpreter exits cleanly while host threads wait inside the kit or kit threads run Python."""
import pytest

from fixtures.exit_scenarios import SCRIPTS, run_case, write_recording


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("exit") / "replay.mkv")


# A race that shows about once in twenty runs gets more of them.
RUNS = {"open": 10}


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_exit_with_threads_inside_the_kit(case, recording, tmp_path):
    for _ in range(RUNS.get(case, 3)):
        done = run_case(case, recording, tmp_path)
        assert done.stdout.strip() == "ready", done.stderr
        assert done.returncode == 0, done.stderr

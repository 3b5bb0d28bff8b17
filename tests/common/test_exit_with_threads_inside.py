"""The interpreter exits cleanly while host threads wait inside the kit or kit threads run Python."""
import pytest

from fixtures.exit_scenarios import SCRIPTS, faults, prepare_engine_cases, run_case, write_recording


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit")
    prepare_engine_cases(path)
    return path


@pytest.fixture(scope="module")
def recording(workdir):
    return write_recording(workdir / "replay.mkv")


# A race that shows about once in twenty runs gets more of them.
RUNS = {"open": 10, "build": 5, "slow-decode": 6}


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_exit_with_threads_inside_the_kit(case, recording, workdir):
    for _ in range(RUNS.get(case, 3)):
        done = run_case(case, recording, workdir)
        assert done.stdout.strip() == "ready", done.stderr[-3000:]
        assert done.returncode == 0, done.stderr[-3000:]
        assert not faults(done), done.stderr[-3000:]

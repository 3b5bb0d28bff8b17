"""The interpreter exits cleanly while host threads wait inside the kit or kit threads run Python."""
import pytest

from fixtures.exit_scenarios import CAUGHT, SCRIPTS, faults, leftovers, prepare_engine_cases, run_case, write_recording


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit")
    prepare_engine_cases(path)
    return path


@pytest.fixture(scope="module")
def recording(workdir):
    return write_recording(workdir / "replay.mkv")


# A race that shows about once in twenty runs gets more of them; a case whose exit waits out the
# bound on every wait (10 s) runs once.
RUNS = {"open": 10, "build": 5, "slow-decode": 6, "record-race": 10, "first-decode": 5, "provider-no-limit": 1,
        "worker-no-limit": 1}


def assert_clean_exit(done):
    assert done.stdout.strip() == "ready", done.stderr[-3000:]
    assert done.returncode == 0, done.stderr[-3000:]
    assert not faults(done), done.stderr[-3000:]


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_exit_with_threads_inside_the_kit(case, recording, workdir):
    for _ in range(RUNS.get(case, 3)):
        assert_clean_exit(run_case(case, recording, workdir))
        assert leftovers(workdir) == []


# A thread that caught an error of a binding once crashed at exit in every run: two runs each.
@pytest.mark.parametrize("case", sorted(CAUGHT))
def test_exit_after_a_thread_caught_an_error(case, recording, workdir):
    for _ in range(2):
        assert_clean_exit(run_case(case, recording, workdir))

"""Interpreter exit while threads are inside the kit, run many times.

Each case of tests/fixtures/exit_scenarios.py (host threads in submit, wait, grab and get; host threads
building or opening and dropping replays; a fan-out callback, a camera-state provider, a Python source
and a Python filter that outlast the stop waits; Python objects whose last references the kit threads
drop; pipelines on each neural engine left at exit; host threads inside Python code the kit calls:
camera controls, a recorder class, a source property, a backend's open_controls; threads racing
start_recording and stop_recording; a daemon thread that caught each kind of error a binding raises)
runs in a fresh child interpreter N times; prints how many runs exited with status 0, printed no crash
and left no recording that cannot be read back (target: all of them).

Run it against the release build and against one with pybind11's GIL checks on:
    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_exit_with_threads_inside.py [--runs N] [--case C]
(scripts/dev-build NAME "" with -DZAVO_GIL_CHECKS=ON, or the build/gilcheck that scripts/test makes).
"""
import argparse
import collections
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fixtures.exit_scenarios import CASES, faults, leftovers, prepare_engine_cases, run_case, write_recording  # noqa: E402
from _bench import report  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="only these cases")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        recording = write_recording(workdir / "replay.mkv")
        prepare_engine_cases(workdir)
        for case in args.case or CASES:
            outcomes = collections.Counter()
            for _ in range(args.runs):
                done = run_case(case, recording, workdir)
                if done.stdout.strip() != "ready":
                    outcomes["not ready"] += 1
                elif faults(done):
                    outcomes["crash printed"] += 1
                elif leftovers(workdir):
                    outcomes["unreadable recording left"] += 1
                elif done.returncode == 0:
                    outcomes["status 0"] += 1
                else:
                    outcomes[f"status {done.returncode}"] += 1
            ok = outcomes["status 0"]
            detail = ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()) if k != "status 0")
            print(f"{case:24s} {ok}/{args.runs} exited with status 0" + (f" ({detail})" if detail else ""), flush=True)
            report(f"interpreter exit with threads inside the kit: {case}", ok, args.runs, round(ok / args.runs, 3),
                   "all runs exit 0", "runs")


if __name__ == "__main__":
    main()

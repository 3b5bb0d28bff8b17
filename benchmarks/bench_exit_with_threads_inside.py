"""Interpreter exit while threads are inside the kit, run many times.

Each case (a host thread looping on "sgbm" submit, host threads in grab(30) on a paused replay, a fan-out
callback longer than the pump join, a camera-state provider longer than the writer wait, host threads
opening and dropping realtime replays) runs in a fresh
child interpreter N times; prints how many runs exited with status 0 (target: all of them).

Run: PYTHONPATH=build/<name>/stage python3 benchmarks/bench_exit_with_threads_inside.py [--runs N]
"""
import argparse
import collections
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fixtures.exit_scenarios import SCRIPTS, run_case, write_recording  # noqa: E402
from _report import report  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        recording = write_recording(workdir / "replay.mkv")
        for case in SCRIPTS:
            outcomes = collections.Counter()
            for _ in range(args.runs):
                done = run_case(case, recording, workdir)
                if done.stdout.strip() != "ready":
                    outcomes["not ready"] += 1
                elif done.returncode == 0:
                    outcomes["status 0"] += 1
                else:
                    outcomes[f"status {done.returncode}"] += 1
            ok = outcomes["status 0"]
            detail = ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()) if k != "status 0")
            print(f"{case:9s} {ok}/{args.runs} exited with status 0" + (f" ({detail})" if detail else ""), flush=True)
            report(f"interpreter exit with threads inside the kit: {case}", ok, args.runs, round(ok / args.runs, 3),
                   "all runs exit 0", "runs")


if __name__ == "__main__":
    main()

"""Child interpreters that end while engine runs are in flight."""
import subprocess
import sys
import textwrap


ENDINGS = {"left running": "", "abandoned": "engine.shutdown(abandon=True)", "dropped": "del engine"}


def exit_with_runs_in_flight(make_engine, submits, ending, runs=2):
    """Child interpreters that submit slow runs and end while they are in flight: with the engine
    left running, after `shutdown(abandon=True)`, or with the engine dropped. Each must exit with status 0, and a
    check registered before the kit was imported (so it runs after the kit's exit hook) must find
    every future complete."""
    script = textwrap.dedent(f"""
        import atexit
        futures = []
        atexit.register(lambda: print("pending", sum(not f.done() for f in futures), flush=True))
        import numpy as np
        {make_engine}
        futures += [engine.submit(np.ones((1, 1, 384, 384), np.float32)) for _ in range({submits})]
        {ENDINGS[ending]}
        print("leaving", flush=True)
    """)
    for _ in range(runs):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n")[:2] == ["leaving", "pending 0"], result.stdout

"""One machine-readable line per benchmark figure, gathered into a table by benchmarks/run_all."""
import json

MARK = "BENCH-RESULT "


def report(workload, kit, baseline, ratio, target, unit=""):
    """`kit` and `baseline` are the two measured figures (same unit), `ratio` how the kit compares,
    `target` the goal as text such as ">= 0.9"."""
    print(MARK + json.dumps({"workload": workload, "kit": kit, "baseline": baseline, "ratio": ratio,
                             "target": target, "unit": unit}), flush=True)

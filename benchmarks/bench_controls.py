"""Control reads and writes against plain Python attribute access.

Times, within one run, reading a control through its descriptor (`owner.alpha`), `control_get`,
`control_set` with coercion and clamping, and `controls_to_dict` on a Python ControlOwner, next to
reading and writing an ordinary instance attribute, and prints nanoseconds per call and the ratio
to the plain attribute. Run it on an otherwise idle machine.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_controls.py [--calls N]
"""
import argparse
import time

from zavo_camera_sdk._controls import BoolControl, ControlOwner, FloatControl, IntControl, StrControl


class Owner(ControlOwner):
    enabled = BoolControl(default=True, label="Enabled")
    policy = StrControl(default="drop_oldest", enum_values=(("drop_oldest", "drop_oldest"), ("block", "block")))
    block_size = IntControl("number", default=5, min=1, max=51, step=2)
    alpha = FloatControl("number", default=0.5, min=0.0, max=1.0)

    def __init__(self):
        super().__init__()
        self._seed_control_defaults()
        self.plain = 0.5


def per_call_ns(fn, calls):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter_ns()
        fn(calls)
        best = min(best, (time.perf_counter_ns() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    calls = parser.parse_args().calls
    owner = Owner()

    def plain_read(n):
        for _ in range(n):
            owner.plain

    def plain_write(n):
        for _ in range(n):
            owner.plain = 0.25

    def descriptor_read(n):
        for _ in range(n):
            owner.alpha

    def control_get(n):
        for _ in range(n):
            owner.control_get("alpha")

    def control_set(n):
        for _ in range(n):
            owner.control_set("alpha", 0.25)

    def control_set_parsed(n):
        for _ in range(n):
            owner.control_set("block_size", "7.2")

    def controls_to_dict(n):
        for _ in range(n // 10):
            owner.controls_to_dict()

    base_read = per_call_ns(plain_read, calls)
    base_write = per_call_ns(plain_write, calls)
    rows = [
        ("plain attribute read", base_read, base_read),
        ("descriptor read owner.alpha", per_call_ns(descriptor_read, calls), base_read),
        ("control_get('alpha')", per_call_ns(control_get, calls), base_read),
        ("plain attribute write", base_write, base_write),
        ("control_set('alpha', 0.25)", per_call_ns(control_set, calls), base_write),
        ("control_set('block_size', '7.2')", per_call_ns(control_set_parsed, calls), base_write),
        ("controls_to_dict() (4 controls)", per_call_ns(controls_to_dict, calls) * 10, base_read),
    ]
    for label, ns, base in rows:
        print(f"{label:36s} {ns:9.1f} ns/call   x{ns / base:6.1f} of plain")


if __name__ == "__main__":
    main()

import time

import pytest

from zavo_camera_sdk.pipeline.metrics import MetricsCollector, _LatencyRing, _RollingCounter, _WINDOW_S
from zavo_camera_sdk.pipeline.types import PipelineMetrics

FIELDS = [
    "camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s", "output_drops_per_s",
    "decode_p50_us", "rectify_p50_us", "inference_p50_us", "inference_p95_us", "postprocess_p50_us",
    "worker_loop_p50_us", "worker_loop_p95_us", "inference_in_flight",
]


def _as_dict(m):
    return {f: getattr(m, f) for f in FIELDS}


def _age_window(counter, seconds):
    # Pretend the current window started `seconds` ago (long windows keep the figures exact to 1%).
    counter._last_window_t = time.monotonic() - seconds


def test_window_constant():
    assert _WINDOW_S == 1 / 3


def test_fresh_collector_reads_zero():
    m = MetricsCollector().metrics()
    assert isinstance(m, PipelineMetrics)
    d = _as_dict(m)
    assert all(v == 0 for v in d.values())
    assert isinstance(d["camera_fps"], float) and isinstance(d["decode_p50_us"], int)


def test_first_window_unblended_then_blended():
    c = _RollingCounter()
    c.tick(1000)
    _age_window(c, 50.0)
    assert c.rate() == pytest.approx(20.0, rel=0.01)
    # A read within the window rolls nothing.
    before = (c._last_window_t, c._last_window_count)
    assert c.rate() == pytest.approx(20.0, rel=0.01)
    assert (c._last_window_t, c._last_window_count) == before

    c._smoothed_rate = 10.0
    c.tick(1000)
    _age_window(c, 50.0)
    assert c.rate() == pytest.approx(0.85 * 20 + 0.15 * 10, rel=0.01)


def test_rate_decays_by_015_per_idle_window():
    c = _RollingCounter()
    c._smoothed_rate = 30.0
    expected = 30.0
    for _ in range(3):
        expected *= 0.15
        _age_window(c, 1.0)
        assert c.rate() == pytest.approx(expected)


def test_counter_reset_keeps_alpha():
    c = _RollingCounter(alpha=0.5)
    c.tick(7)
    c._smoothed_rate = 3.0
    c.reset()
    assert (c.count, c._last_window_count, c._smoothed_rate, c._alpha) == (0, 0, 0.0, 0.5)


@pytest.mark.parametrize(
    "samples, p, expected",
    [
        ([100, 300], 0.5, 100),
        ([100, 300], 0.95, 300),
        ([6, 5, 4, 3, 2, 1], 0.5, 3),  # index 2.5 rounds to 2
        ([0, -7], 0.5, 1),  # non-positive samples are stored as 1
        ([12.9], 0.5, 12),  # truncated towards zero
        ([], 0.5, 0),
        (list(range(1, 301)), 0.5, 45 + 128),  # only the newest 256 (45..300) count
        (list(range(1, 257)), 0.95, 243),
    ],
)
def test_percentiles(samples, p, expected):
    ring = _LatencyRing()
    for s in samples:
        ring.add(s)
    assert ring.percentile(p) == expected


def test_ring_sorts_only_when_dirty():
    ring = _LatencyRing(n=3)
    for s in (5, 1, 9, 2):
        ring.add(s)
    assert ring._buf == [1, 9, 2] and ring._dirty
    assert ring.percentile(0.5) == 2
    assert not ring._dirty
    ring.reset()
    assert ring._buf == [] and ring.percentile(0.5) == 0


def test_updates_reach_the_record():
    mc = MetricsCollector()
    for stage, us in [("decode", 10), ("rectify", 20), ("inference", 30), ("postprocess", 40),
                      ("worker_loop", 50), ("encode", 999)]:
        mc.add_latency(stage, us)
    mc.on_camera_drop(3)
    mc.on_output_drop()
    mc.set_inflight(3)
    m = mc.metrics()
    assert (m.decode_p50_us, m.rectify_p50_us, m.inference_p50_us, m.inference_p95_us,
            m.postprocess_p50_us, m.worker_loop_p50_us, m.worker_loop_p95_us) == (10, 20, 30, 30, 40, 50, 50)
    assert (m.camera_drops, m.output_drops, m.inference_in_flight) == (3, 1, 3)


def test_frozen_collector_returns_one_snapshot_and_ignores_updates():
    mc = MetricsCollector()
    mc.on_camera_drop(2)
    mc.add_latency("decode", 100)
    mc.set_inflight(1)
    mc.set_frozen(True)
    snap = mc.metrics()
    mc.on_camera_frame()
    mc.on_inference_done()
    mc.on_camera_drop(5)
    mc.on_output_drop(5)
    mc.add_latency("decode", 9000)
    mc.set_inflight(7)
    mc.set_frozen(True)  # no new snapshot
    assert mc.metrics() is snap
    assert (snap.camera_drops, snap.decode_p50_us, snap.inference_in_flight) == (2, 100, 1)
    # reset while frozen: readers keep the snapshot until the collector goes live
    mc.reset()
    assert mc.metrics() is snap
    mc.set_frozen(False)
    live = _as_dict(mc.metrics())
    assert live["inference_in_flight"] == 1  # the gauge is not an accumulator
    assert all(v == 0 for k, v in live.items() if k != "inference_in_flight")
    mc.on_camera_drop()
    assert mc.metrics().camera_drops == 1


def test_non_numeric_tick_raises():
    with pytest.raises(TypeError):
        _RollingCounter().tick("x")


@pytest.mark.parametrize("frozen", [False, True])
def test_negative_counts_are_refused_and_change_nothing(frozen):
    mc = MetricsCollector()
    mc.on_camera_drop(2)
    mc.on_output_drop(1)
    mc.set_inflight(3)
    mc.set_frozen(frozen)
    for call in ("on_camera_drop", "on_output_drop", "set_inflight"):
        with pytest.raises(ValueError, match=rf"^{call}: n must be a count of 0 or more, got -1$"):
            getattr(mc, call)(-1)
    mc.set_frozen(False)
    m = mc.metrics()
    assert (m.camera_drops, m.output_drops, m.inference_in_flight) == (2, 1, 3)
    mc.on_camera_drop(0)
    mc.set_inflight(0)
    assert (mc.metrics().camera_drops, mc.metrics().inference_in_flight) == (2, 0)


@pytest.mark.parametrize("us", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_latencies_are_refused(us):
    mc = MetricsCollector()
    mc.add_latency("decode", 40)
    with pytest.raises(ValueError, match=r"^add_latency: us must be a finite number of microseconds"):
        mc.add_latency("decode", us)
    with pytest.raises(ValueError, match=r"^add: us must be a finite number"):
        _LatencyRing().add(us)
    assert mc.metrics().decode_p50_us == 40


def test_huge_latencies_and_drop_counts_saturate_instead_of_wrapping():
    mc = MetricsCollector()
    for _ in range(3):
        mc.add_latency("inference", 1e300)
        mc.on_camera_drop(2**62)
        mc.on_output_drop(2**62)
    m = mc.metrics()
    assert m.inference_p50_us == m.inference_p95_us == 2**62
    assert m.camera_drops == m.output_drops == 2**63 - 1
    assert m.camera_drops_per_s >= 0 and m.output_drops_per_s >= 0

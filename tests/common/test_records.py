import numpy as np
import pytest

from zavo_camera_sdk.pipeline.types import FramePacket, PipelineMetrics, RecordingResult, RecordingStatus
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame


def test_raw_frame_is_keyword_only_and_read_only():
    frame = RawFrame(payload=b"\xff\xd8jpeg", pts_us=33_333, sequence=2)
    assert (frame.payload, frame.pts_us, frame.sequence, frame.source_frame_idx) == (b"\xff\xd8jpeg", 33_333, 2, None)
    assert RawFrame(payload=b"", pts_us=0, sequence=1, source_frame_idx=9).source_frame_idx == 9
    with pytest.raises(TypeError):
        RawFrame(b"x", 0, 1)
    with pytest.raises(AttributeError):
        frame.pts_us = 1
    with pytest.raises(TypeError, match="payload must be bytes"):
        RawFrame(payload="text", pts_us=0, sequence=1)


@pytest.mark.parametrize("fields, error, message", [
    ({"pts_us": 0.033}, TypeError, "RawFrame.pts_us must be an int, not float 0.033"),
    ({"sequence": "2"}, TypeError, "RawFrame.sequence must be an int, not str '2'"),
    ({"source_frame_idx": 1.0}, TypeError, "RawFrame.source_frame_idx must be an int, not float 1.0"),
    ({"pts_us": 2**63}, OverflowError, "RawFrame.pts_us out of range: 9223372036854775808 does not fit between "
                                       "-9223372036854775808 and 9223372036854775807"),
])
def test_raw_frame_names_the_field_that_is_not_an_int(fields, error, message):
    args = dict(payload=b"x", pts_us=0, sequence=1)
    args.update(fields)
    with pytest.raises(error) as info:
        RawFrame(**args)
    assert str(info.value) == message
    assert RawFrame(payload=b"x", pts_us=np.int64(5), sequence=True).pts_us == 5  # integer-likes still convert


def test_camera_info_fields_and_repr():
    info = CameraInfo(os_id="/dev/video2", camera_name="cam", camera_serial="SN1", width=2560, height=720, fps=30.0,
                      is_live=False, clock_domain="host_monotonic", sku="A-1")
    assert repr(info) == (
        "CameraInfo(os_id='/dev/video2', camera_name='cam', camera_serial='SN1', width=2560, height=720, fps=30.0, "
        "is_live=False, clock_domain='host_monotonic', sku='A-1')"
    )
    assert info == CameraInfo(os_id="/dev/video2", camera_name="cam", camera_serial="SN1", width=2560, height=720,
                              fps=30.0, is_live=False, clock_domain="host_monotonic", sku="A-1")


def test_recording_records():
    status = RecordingStatus(is_recording=True, path="/r.mkv", frames_written=3, bytes_written=10, dropped=1,
                             duration_s=0.1, is_paused=False, error=None)
    assert status.error is None and status.frames_written == 3
    result = RecordingResult(path="/r.mkv", frames=3, bytes=10, duration_s=0.1, dropped=1, error="OSError: x")
    assert "error='OSError: x'" in repr(result)


def test_metrics_field_order():
    fields = ["camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
              "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us", "inference_p95_us",
              "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us", "inference_in_flight"]
    m = PipelineMetrics(**{f: i for i, f in enumerate(fields)})
    assert repr(m).startswith("PipelineMetrics(camera_fps=0.0, inference_fps=1.0, camera_drops=2,")
    assert [getattr(m, f) for f in fields] == list(range(len(fields)))


def test_frame_packet_owns_and_views_its_images():
    left = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    packet = FramePacket(frame_number=1, pts_us=5, left=left, depth=np.ones((2, 4), np.float32))
    left[0, 0, 0] = 99  # the packet took its own copy
    view = packet.left
    assert view.shape == (2, 4, 3) and view[0, 0, 0] == 0
    view[0, 0, 0] = 7  # arrays handed out view the packet's pixels
    assert packet.left[0, 0, 0] == 7
    assert packet.depth.dtype == np.float32 and packet.right is None and packet.is_snapshot is False


@pytest.mark.parametrize("view", [
    lambda a: a[:, :3],         # left half of a side-by-side frame: strided rows
    lambda a: a[:, 3:],         # right half
    lambda a: a[::2],           # every other row
    lambda a: a[:, ::2],        # strided pixels: copied
    lambda a: a[..., ::-1],     # reversed channels: copied
])
def test_images_from_array_views_keep_their_values(view):
    frame = np.random.default_rng(1).integers(0, 255, (4, 6, 3), dtype=np.uint8)
    expected = view(frame).copy()
    packet = FramePacket(frame_number=0, pts_us=0, left=view(frame))
    np.testing.assert_array_equal(packet.left, expected)

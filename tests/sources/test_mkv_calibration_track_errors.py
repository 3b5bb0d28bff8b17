"""A calibration entry the replay cannot build is logged once per spell, not once per frame."""
import json
import logging

from replay_support import camera_info, drain, ffmpeg_recording
from zavo_camera_sdk.sources.mkv_source import MkvSource


def test_a_broken_calibration_entry_is_logged_once_and_the_replay_goes_on(tmp_path, caplog):
    path = ffmpeg_recording(tmp_path / "broken-entry.mkv", frames=60, info_text=json.dumps(camera_info()),
                            calibration_cues=[(100, '{"rectify_alpha":0.5}')])
    source = MkvSource(path, "every_frame")
    with caplog.at_level(logging.ERROR):
        source.open()
        try:
            frames = drain(source)
            active = source.active_calibration
        finally:
            source.close()
    assert len(frames) == 60
    assert active.to_dict()["rectify_alpha"] == source.base_calibration.to_dict()["rectify_alpha"]
    failures = [r for r in caplog.records if "from_dict failed" in r.getMessage()]
    assert len(failures) == 1, [r.getMessage() for r in failures]

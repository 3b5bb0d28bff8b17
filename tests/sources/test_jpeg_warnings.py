"""libjpeg's warnings about a damaged JPEG payload reach the kit's logger, never stderr."""
import logging

import numpy as np

from sources.replay_support import jpeg_frames, record
from zavo_camera_sdk._log_util import THROTTLE
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources.types import RawFrame


def test_corrupt_jpeg_is_decoded_and_its_warning_logged(tmp_path, capfd, caplog):
    good = jpeg_frames(1)[0]
    source = MkvSource(str(record(tmp_path / "in.mkv", [good], first_pts_us=0)), replay_mode="every_frame")
    source.open()
    try:
        # Stray bytes after the first segment, before the next marker: libjpeg skips them and warns.
        end = 4 + int.from_bytes(good[4:6], "big")
        damaged = good[:end] + b"\x00\x00\x00" + good[end:]
        THROTTLE.reset()
        caplog.set_level(logging.WARNING, "zavo_camera_sdk.jpeg")
        capfd.readouterr()
        image = source.decode_to_bgr(RawFrame(payload=damaged, pts_us=0, sequence=1))
        clean = source.decode_to_bgr(RawFrame(payload=good, pts_us=0, sequence=2))
    finally:
        source.close()
    assert np.array_equal(image, clean)
    err = capfd.readouterr().err
    assert "Corrupt JPEG" not in err and "extraneous" not in err
    [record_] = [r for r in caplog.records if r.name == "zavo_camera_sdk.jpeg"]
    assert record_.levelno == logging.WARNING
    assert "Corrupt JPEG data: 3 extraneous bytes before marker" in record_.getMessage()

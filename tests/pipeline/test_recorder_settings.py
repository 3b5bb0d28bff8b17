"""The recorder module's time settings: a missing or None setting takes its default, a wrong one is refused."""
import pytest

from pipeline.recorder_support import FRAME_US, frame, jpeg, make_recorder
from zavo_camera_sdk.pipeline import recorder as recorder_mod

SETTINGS = ["_QUEUE_WAIT_S", "_CAMERA_STATE_PERIOD_S"]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("how", ["missing", "None"])
def test_a_setting_left_out_takes_its_default(tmp_path, monkeypatch, setting, how):
    if how == "missing":
        monkeypatch.delattr(recorder_mod, setting)
    else:
        monkeypatch.setattr(recorder_mod, setting, None)
    rec = make_recorder(tmp_path / "a.mkv")
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    rec.feed(frame(jpeg(1), FRAME_US))
    assert rec.stop().frames == 2


@pytest.mark.parametrize("setting", SETTINGS)
def test_a_setting_that_is_not_a_number_is_refused_by_name(tmp_path, monkeypatch, setting):
    monkeypatch.setattr(recorder_mod, setting, "soon")
    rec = make_recorder(tmp_path / "a.mkv")
    with pytest.raises(TypeError, match=rf"recorder\.{setting} must be a number of seconds, got 'soon'"):
        rec.start()
    assert not (tmp_path / "a.mkv").exists()

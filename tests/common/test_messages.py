"""Errors that name what was wrong and what to do next: calls that need no more setup than a dict."""
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk.calibration import Calibration
import zavo_camera_sdk.calibration.opencv_basic  # noqa: F401  (registers the lens models)
import zavo_camera_sdk.calibration.opencv_fisheye  # noqa: F401


def without(make, *path):
    """A calibration dict from `make` with the key at `path` removed."""
    d = make()
    node = d
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return d


def with_translation(make, translation):
    d = make()
    d["extrinsics"]["translation"] = translation
    return d


TO_DICT = "; pass a dict made by Calibration.to_dict()"

CASES = [
    ("empty dict", lambda: Calibration.from_dict({}), KeyError,
     "has no key 'polymorphic_name' (the lens model: 'LENSMODEL_OPENCV8' or 'LENSMODEL_OPENCV_FISHEYE')" + TO_DICT),
    ("no image size", lambda: Calibration.from_dict(without(pinhole_calibration_dict, "image_size")), KeyError,
     "has no key 'image_size' (the eye size [width, height] in pixels)" + TO_DICT),
    ("no focal length",
     lambda: Calibration.from_dict(without(fisheye_calibration_dict, "cameras", 1, "intrinsics", "f")), KeyError,
     "'cameras'[1] has no key 'f' (the focal length in pixels)" + TO_DICT),
    ("no translation",
     lambda: Calibration.from_dict(without(pinhole_calibration_dict, "extrinsics", "translation")), KeyError,
     "has no key 'translation' (the translation [x, y, z] in metres)" + TO_DICT),
    ("no coefficient",
     lambda: Calibration.from_dict(without(pinhole_calibration_dict, "cameras", 0, "model", "ptr_wrapper", "data",
                                           "parameters", "k2")), KeyError,
     "has no key 'k2' (a distortion coefficient record {'val': value, 'state': 0})" + TO_DICT),
    ("huge translation", lambda: Calibration.from_dict(with_translation(pinhole_calibration_dict, [1e300, 0.0, 0.0])),
     ValueError, "'extrinsics'['translation'] [1e+300, 0.0, 0.0] is too large: its length must be at most 1000.0 "
                 "metres, got more than any float holds; give the right eye's offset from the left in metres"),
    ("long translation",
     lambda: Calibration.from_dict(with_translation(fisheye_calibration_dict, [0.0, 2000.0, 0.0])),
     ValueError, "[0.0, 2000.0, 0.0] is too large: its length must be at most 1000.0 metres, got 2000.0 metres"),
]


@pytest.mark.parametrize("call, error, fragment", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_message_names_the_fault_and_the_remedy(call, error, fragment):
    with pytest.raises(error) as raised:
        call()
    text = raised.value.args[0] if raised.value.args else ""
    assert fragment in text, text

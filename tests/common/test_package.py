import importlib
import importlib.machinery

import pytest

MODULES = [
    "zavo_camera_sdk._controls",
    "zavo_camera_sdk._log_util",
    "zavo_camera_sdk.cache_dir",
    "zavo_camera_sdk.calibration.base",
    "zavo_camera_sdk.calibration.opencv_basic",
    "zavo_camera_sdk.calibration.opencv_fisheye",
    "zavo_camera_sdk.cameras.camera_spec",
    "zavo_camera_sdk.cameras.zavo_halden",
    "zavo_camera_sdk.cameras.zavo_kestrin",
    "zavo_camera_sdk.cameras.zavo_orlin",
    "zavo_camera_sdk.cameras.zavo_pellan",
    "zavo_camera_sdk.cameras.zavo_tirso",
    "zavo_camera_sdk.engines.base",
    "zavo_camera_sdk.inference.base",
    "zavo_camera_sdk.inference.registry",
    "zavo_camera_sdk.inference.inferences.rectify_only",
    "zavo_camera_sdk.inference.inferences.sgbm",
    "zavo_camera_sdk.inference.inferences.stereo_bm",
    "zavo_camera_sdk.pipeline.recorder",
    "zavo_camera_sdk.pipeline.types",
    "zavo_camera_sdk.sources.base",
    "zavo_camera_sdk.sources.mkv_source",
    "zavo_camera_sdk.sources.types",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module.__file__


def test_package_root_reexports():
    import zavo_camera_sdk

    assert callable(zavo_camera_sdk.set_cache_dir) and callable(zavo_camera_sdk.get_cache_dir)

import pathlib
import sys

import pytest

# tiny_models sits beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture
def cache_root(tmp_path, monkeypatch):
    """A temporary cache root for both engine modules (their module globals are read at call time)."""
    from zavo_camera_sdk.engines import onnx_engine

    root = tmp_path / "cache"
    monkeypatch.setattr(onnx_engine, "get_cache_dir", lambda: root)
    try:
        from zavo_camera_sdk.engines import openvino_engine
    except ImportError:
        pass
    else:
        monkeypatch.setattr(openvino_engine, "get_cache_dir", lambda: root)
    return root


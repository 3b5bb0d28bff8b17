"""The README's Python example, run as written on a recording: it ends at the recording's last frame."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_example():
    text = (ROOT / "README.md").read_text()
    (code,) = re.findall(r"## In Python\n\n```python\n(.*?)```", text, re.S)
    return code


def test_readme_example_ends_at_the_end_of_its_recording(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    sys.path.insert(0, str(ROOT / "examples"))
    import synthetic_scene

    synthetic_scene.write_recording(tmp_path / "recording.mkv", 5)
    proc = subprocess.run([sys.executable, "-c", readme_example()], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert [line.split()[0] for line in lines[:-1]] == ["0", "1", "2", "3", "4"], proc.stdout
    assert "(360, 640)" in lines[0] and "inference_fps" in lines[-1]


def test_names_the_readme_imports_are_there():
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    code = """
import logging, sys
import zavo_camera_sdk
from zavo_camera_sdk.pipeline import DepthPipeline, MkvRecorder, FramePacket, RecordingController, MetricsCollector
from zavo_camera_sdk.sources import CameraSource, MkvSource
assert "onnxruntime" not in sys.modules and "openvino" not in sys.modules   # the engines load on first use
from zavo_camera_sdk.engines import OnnxEngine, OpenVINOEngine
print(zavo_camera_sdk.__version__)
# A host that configured no logging sees none of the kit's warnings.
logging.getLogger("zavo_camera_sdk.pipeline").warning("a warning nobody asked for")
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=ROOT / "tests")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    version = re.search(r'^version = "(.*)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert proc.stdout.strip() == version

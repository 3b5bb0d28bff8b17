"""A neural backend's submit + postprocess against the same ONNX Runtime session called directly.

Builds a small 256x512 two-input stereo model (two 3x3 convolutions per eye, one output map of the
canvas size), places it where LightStereo's default variant looks for its model, and times per
frame, alternating the two paths within one run:
  kit:    LightStereoInference.submit(canvas_l, canvas_r) (blob preparation + engine run) and
          postprocess of the result (check, float32, crop);
  direct: session.run with the blobs that the backend prepared once for the same pair.
Prints the median milliseconds per frame of each path and the ratio (target <= 1.1). The kit runs
on the package's OnnxEngine (CPU), the backend's default engine.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_neural.py [--frames N]
"""
import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import zavo_camera_sdk
from zavo_camera_sdk.calibration import CanvasLayout
from zavo_camera_sdk.inference import build_inference

from _bench import report  # noqa: E402

H, W = 256, 512


def build_model(path):
    rng = np.random.default_rng(0)
    inits, nodes = [], []
    for eye in ("left", "right"):
        inits.append(onnx.numpy_helper.from_array(rng.normal(0, 0.1, (8, 3, 3, 3)).astype(np.float32), f"w1_{eye}"))
        nodes.append(helper.make_node("Conv", [eye, f"w1_{eye}"], [f"c1_{eye}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c1_{eye}"], [f"r1_{eye}"]))
    nodes.append(helper.make_node("Sub", ["r1_left", "r1_right"], ["diff"]))
    inits.append(onnx.numpy_helper.from_array(rng.normal(0, 0.1, (1, 8, 3, 3)).astype(np.float32), "w2"))
    nodes.append(helper.make_node("Conv", ["diff", "w2"], ["disp"], pads=[1, 1, 1, 1]))
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, H, W]) for n in ("left", "right")]
    output = helper.make_tensor_value_info("disp", TensorProto.FLOAT, [1, 1, H, W])
    model = helper.make_model(helper.make_graph(nodes, "bench", inputs, [output], initializer=inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60, help="timed frames per path")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        zavo_camera_sdk.set_cache_dir(tmp)
        backend = build_inference("lightstereo", "s-sceneflow-opt-256x512")
        build_model(Path(backend._model_file_path))
        backend.warmup()
        session = ort.InferenceSession(str(backend._model_path), providers=["CPUExecutionProvider"])
        rng = np.random.default_rng(1)
        left, right = (rng.integers(0, 256, (H, W, 3), dtype=np.uint8) for _ in range(2))
        layout = CanvasLayout(scale=1.0, valid_w=W, valid_h=H - 64, pad_x=0, pad_y=32, eye_w=W, eye_h=H - 64)
        blobs = backend.preprocess(left, right)
        feed = {"left": blobs[0], "right": blobs[1]}

        def kit():
            started = time.perf_counter()
            future = backend.submit(left, right)
            future.wait(timeout=60)
            backend.postprocess(future.result(), layout)
            return time.perf_counter() - started

        def direct():
            started = time.perf_counter()
            session.run(None, feed)
            return time.perf_counter() - started

        for _ in range(3):
            kit(), direct()
        kit_times, direct_times = [], []
        for i in range(args.frames):
            if i % 2:
                direct_times.append(direct())
                kit_times.append(kit())
            else:
                kit_times.append(kit())
                direct_times.append(direct())
        backend.shutdown(abandon=False)
        zavo_camera_sdk.set_cache_dir(None)
    k, d = statistics.median(kit_times) * 1e3, statistics.median(direct_times) * 1e3
    print(f"engine: OnnxEngine (cpu); model 256x512, two inputs; {args.frames} frames per path")
    print(f"{'path':<8} {'ms/frame':>9}")
    print(f"{'kit':<8} {k:>9.2f}")
    print(f"{'direct':<8} {d:>9.2f}")
    print(f"ratio kit/direct: {k / d:.3f} (target <= 1.1)")
    report(f"lightstereo submit+postprocess vs session.run, 256x512 two-input model (time ratio)",
           round(k, 2), round(d, 2), round(k / d, 3), "<= 1.1", "ms")


if __name__ == "__main__":
    main()

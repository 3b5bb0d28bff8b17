"""A neural backend's submit + postprocess against the same work done without the kit.

Builds a small 256x512 two-input stereo model (two 3x3 convolutions per eye, one output map of the
canvas size), places it where LightStereo's default variant looks for its model, and times per
frame, the paths taking turns in blocks of frames within one run, the first frame after a switch
not timed (a host runs one path frame after frame; interleaved one by one, the kit's engine and
the direct session, two ONNX Runtime sessions with thread pools of their own, pay for each other's
threads and freed buffers):
  kit:     LightStereoInference.submit(canvas_l, canvas_r) (blob preparation + engine run) and
           postprocess of the result (check, float32, crop);
  numpy:   what a host writes without the kit: the two canvases made into the model's input blobs
           with NumPy (RGB order, mean and scale, NCHW float32), session.run, and the same
           post-processing in NumPy (squeeze, check, float32, crop into an array of its own);
  session: session.run alone, on the blobs that the backend prepared once for the same pair.
Prints the median milliseconds per frame of each path and the kit's ratio to the other two (target
<= 1.1 against numpy, the path that does the same work). The kit runs on the package's OnnxEngine
(CPU), the backend's default engine.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_neural.py [--frames N] [--block N]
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


def numpy_blob_maker(params):
    """A function making a BGR canvas into a (1, 3, H, W) float32 blob with NumPy: RGB planes,
    (value - mean) * scale, with the backend's blob parameters (in the blob's channel order)."""
    mean = np.array(params.mean[:3], np.float32)[:, None, None]
    scale = np.array(params.scalefactor[:3], np.float32)[:, None, None]

    def numpy_blob(canvas):
        chw = np.ascontiguousarray(canvas.transpose(2, 0, 1)[::-1]).astype(np.float32)
        chw -= mean
        chw *= scale
        return chw[None]
    return numpy_blob


def numpy_postprocess(output, layout):
    """The model output as the float32 map of the layout's valid region, in an array of its own."""
    disp = output.squeeze()
    if disp.shape != (H, W):
        raise RuntimeError(f"model output {output.shape} does not give a {H}x{W} map")
    crop = disp.astype(np.float32, copy=False)[layout.pad_y:layout.pad_y + layout.valid_h,
                                                layout.pad_x:layout.pad_x + layout.valid_w]
    return np.array(crop, order="C", copy=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60, help="timed frames per path")
    parser.add_argument("--block", type=int, default=5, help="frames per path before switching to the next")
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
        numpy_blob = numpy_blob_maker(backend._blob_params)
        np.testing.assert_allclose(numpy_blob(left), blobs[0], atol=1e-5)  # the same work as the kit's

        def kit():
            started = time.perf_counter()
            future = backend.submit(left, right)
            future.wait(timeout=60)
            backend.postprocess(future.result(), layout)
            return time.perf_counter() - started

        def numpy_path():
            started = time.perf_counter()
            output = session.run(None, {"left": numpy_blob(left), "right": numpy_blob(right)})[0]
            numpy_postprocess(output, layout)
            return time.perf_counter() - started

        def session_only():
            started = time.perf_counter()
            session.run(None, feed)
            return time.perf_counter() - started

        paths = {"kit": kit, "numpy": numpy_path, "session": session_only}
        times = {name: [] for name in paths}
        order = list(paths)
        for turn in range(-(-args.frames // args.block)):
            for name in order[turn % 3:] + order[:turn % 3]:  # each path takes each place in turn
                paths[name]()  # the first frame after a switch: not timed
                times[name] += [paths[name]() for _ in range(args.block)]
        backend.shutdown(abandon=False)
        zavo_camera_sdk.set_cache_dir(None)
    ms = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    print(f"engine: OnnxEngine (cpu); model 256x512, two inputs; {args.frames} frames per path")
    print(f"{'path':<8} {'ms/frame':>9}")
    for name, value in ms.items():
        print(f"{name:<8} {value:>9.2f}")
    print(f"ratio kit/numpy: {ms['kit'] / ms['numpy']:.3f} (target <= 1.1); "
          f"kit/session: {ms['kit'] / ms['session']:.3f}")
    report("lightstereo submit+postprocess vs NumPy blobs + session.run + NumPy crop, 256x512 two-input model "
           "(time ratio)", round(ms["kit"], 2), round(ms["numpy"], 2), round(ms["kit"] / ms["numpy"], 3), "<= 1.1", "ms")
    report("lightstereo submit+postprocess vs session.run on blobs prepared once, 256x512 two-input model "
           "(time ratio)", round(ms["kit"], 2), round(ms["session"], 2), round(ms["kit"] / ms["session"], 3),
           "report", "ms")


if __name__ == "__main__":
    main()

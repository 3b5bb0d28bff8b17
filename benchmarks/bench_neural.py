"""A neural backend's submit + postprocess against the same work done without the kit.

Builds a small 256x512 two-input stereo model (two 3x3 convolutions per eye, one output map of the
canvas size), places it where LightStereo's default variant looks for its model, and times per
frame three paths:
  kit:     LightStereoInference.submit(canvas_l, canvas_r) (blob preparation + engine run) and
           postprocess of the result (check, float32, crop);
  numpy:   what a host writes without the kit: the two canvases made into the model's input blobs
           with NumPy (RGB order, mean and scale, NCHW float32), session.run, and the same
           post-processing in NumPy (squeeze, check, float32, crop into an array of its own);
  session: session.run alone, on the blobs that the backend prepared once for the same pair.
Each path runs in a child process of its own, so that no path's heap or runtime threads disturb
another's; the parent has them take turns in blocks of frames (each path taking each place in
the rotation, the first frame of a block not timed), so that load on the machine falls on all
paths alike. Prints the min and median milliseconds per frame of each path, the page faults per
frame of each process (minor faults, every thread of the process), and the kit's ratios to the
other two. Targets: kit <= 1.05x numpy, <= 1.10x session, <= 50 faults per frame. --threads sets
the intra-op threads of every session (the kit's through the engine module's `ort`, which a host
may replace); 0 leaves ONNX Runtime's default (one per core).

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_neural.py [--frames N] [--block N] [--threads N]
"""
import argparse
import json
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _bench import report  # noqa: E402

H, W = 256, 512
PATHS = ("kit", "numpy", "session")
TARGETS = {"numpy": 1.05, "session": 1.10}
MAX_FAULTS = 50


def build_model(path):
    import onnx
    from onnx import TensorProto, helper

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


class OrtWithThreads:
    """onnxruntime, its session options made with `threads` intra-op threads."""

    def __init__(self, ort, threads):
        self._ort, self._threads = ort, threads

    def __getattr__(self, name):
        return getattr(self._ort, name)

    def SessionOptions(self):
        options = self._ort.SessionOptions()
        options.intra_op_num_threads = self._threads
        return options


def child(path_name, cache, threads):
    """One path in this process: answers each block request on stdin ("<frames>") with the frames'
    seconds and the block's minor page faults on stdout, until "quit"."""
    import onnxruntime as ort

    import zavo_camera_sdk
    from zavo_camera_sdk.engines import onnx_engine
    from zavo_camera_sdk.calibration import CanvasLayout
    from zavo_camera_sdk.inference import build_inference

    zavo_camera_sdk.set_cache_dir(cache)
    if threads:
        ort = onnx_engine.ort = OrtWithThreads(ort, threads)
    backend = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    rng = np.random.default_rng(1)
    left, right = (rng.integers(0, 256, (H, W, 3), dtype=np.uint8) for _ in range(2))
    layout = CanvasLayout(scale=1.0, valid_w=W, valid_h=H - 64, pad_x=0, pad_y=32, eye_w=W, eye_h=H - 64)
    blobs = backend.preprocess(left, right)
    numpy_blob = numpy_blob_maker(backend._blob_params)
    np.testing.assert_allclose(numpy_blob(left), blobs[0], atol=1e-5)  # the same work as the kit's

    if path_name == "kit":
        backend.warmup()

        def frame():
            future = backend.submit(left, right)
            future.wait(timeout=60)
            backend.postprocess(future.result(), layout)
    else:
        session = ort.InferenceSession(str(backend._model_file_path), ort.SessionOptions(),
                                       providers=["CPUExecutionProvider"])
        if path_name == "numpy":
            def frame():
                output = session.run(None, {"left": numpy_blob(left), "right": numpy_blob(right)})[0]
                numpy_postprocess(output, layout)
        else:
            feed = {"left": blobs[0], "right": blobs[1]}

            def frame():
                session.run(None, feed)

    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
        frame()  # the first frame of a block: not timed
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        times = []
        for _ in range(int(line)):
            started = time.perf_counter()
            frame()
            times.append(time.perf_counter() - started)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
        print(json.dumps({"times": times, "faults": faults}), flush=True)
    if path_name == "kit":
        backend.shutdown(abandon=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200, help="timed frames per path")
    parser.add_argument("--block", type=int, default=10, help="frames per path before switching to the next")
    parser.add_argument("--threads", type=int, default=0,
                        help="intra-op threads per session (0: the runtime's default)")
    parser.add_argument("--child", choices=PATHS, help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.cache, args.threads)
        return

    import zavo_camera_sdk
    from zavo_camera_sdk.inference import build_inference

    with tempfile.TemporaryDirectory() as tmp:
        zavo_camera_sdk.set_cache_dir(tmp)
        build_model(Path(build_inference("lightstereo", "s-sceneflow-opt-256x512")._model_file_path))
        zavo_camera_sdk.set_cache_dir(None)
        children = {name: subprocess.Popen([sys.executable, __file__, "--child", name, "--cache", tmp,
                                            "--threads", str(args.threads)],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for name in PATHS}
        for name, proc in children.items():
            if proc.stdout.readline().strip() != "ready":
                raise SystemExit(f"the {name} process did not start")
        times = {name: [] for name in PATHS}
        faults = dict.fromkeys(PATHS, 0)
        order = list(PATHS)
        for turn in range(-(-args.frames // args.block)):
            for name in order[turn % 3:] + order[:turn % 3]:  # each path takes each place in turn
                proc = children[name]
                proc.stdin.write(f"{args.block}\n")
                proc.stdin.flush()
                block = json.loads(proc.stdout.readline())
                times[name] += block["times"]
                faults[name] += block["faults"]
        for proc in children.values():
            proc.stdin.write("quit\n")
            proc.stdin.close()
        for proc in children.values():
            proc.wait()

    frames = {name: len(t) for name, t in times.items()}
    med = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    low = {name: min(t) * 1e3 for name, t in times.items()}
    per_frame = {name: faults[name] / frames[name] for name in PATHS}
    print(f"engine: OnnxEngine (cpu); model 256x512, two inputs; {frames['kit']} frames per path in blocks of "
          f"{args.block}; one process per path; intra-op threads: {args.threads or 'default'}")
    print(f"{'path':<8} {'min ms':>8} {'median ms':>10} {'faults/frame':>13}")
    for name in PATHS:
        print(f"{name:<8} {low[name]:>8.2f} {med[name]:>10.2f} {per_frame[name]:>13.1f}")
    threads_note = f", {args.threads} intra-op threads" if args.threads else ""
    for other, target in TARGETS.items():
        print(f"kit/{other}: median {med['kit'] / med[other]:.3f}, min {low['kit'] / low[other]:.3f} "
              f"(target <= {target})")
    report("lightstereo submit+postprocess vs NumPy blobs + session.run + NumPy crop, 256x512 two-input model "
           f"(median time ratio{threads_note})", round(med["kit"], 2), round(med["numpy"], 2),
           round(med["kit"] / med["numpy"], 3), f"<= {TARGETS['numpy']}", "ms")
    report("lightstereo submit+postprocess vs session.run on blobs prepared once, 256x512 two-input model "
           f"(median time ratio{threads_note})", round(med["kit"], 2), round(med["session"], 2),
           round(med["kit"] / med["session"], 3), f"<= {TARGETS['session']}", "ms")
    report("lightstereo submit+postprocess, minor page faults per frame (kit vs NumPy path)",
           round(per_frame["kit"], 1), round(per_frame["numpy"], 1), round(per_frame["kit"], 1),
           f"<= {MAX_FAULTS}", "faults/frame")


if __name__ == "__main__":
    main()

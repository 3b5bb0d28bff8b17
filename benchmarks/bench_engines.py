"""Engine overhead per run: OnnxEngine and OpenVINOEngine against their runtime called directly.

A small two-input stereo network at 256x512 (left and right stacked, three 3x3 convolutions, one
disparity output) runs on the CPU, one run at a time: submit, wait for the future, read the result;
the bare runtime runs the same model in a loop on the caller's thread. Rounds of both alternate so
that load on the machine hits both alike; the figure is the ratio of the median times per run.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_engines.py [--runs 40] [--rounds 5]
"""
import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import openvino
from onnx import TensorProto, helper, numpy_helper

import zavo_camera_sdk
from zavo_camera_sdk.engines.onnx_engine import OnnxEngine
from zavo_camera_sdk.engines.openvino_engine import OpenVINOEngine
from _bench import report  # noqa: E402

H, W = 256, 512
TARGET = 1.05


def build_model(path):
    rng = np.random.default_rng(0)

    def conv(name, cin, cout):
        weight = rng.standard_normal((cout, cin, 3, 3)).astype(np.float32) * 0.1
        return numpy_helper.from_array(weight, name)

    nodes = [
        helper.make_node("Concat", ["left", "right"], ["x"], axis=1),
        helper.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2"], ["c2"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("Conv", ["r2", "w3"], ["disparity"], pads=[1, 1, 1, 1]),
    ]
    shape = [1, 3, H, W]
    graph = helper.make_graph(
        nodes, "bench",
        [helper.make_tensor_value_info("left", TensorProto.FLOAT, shape),
         helper.make_tensor_value_info("right", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("disparity", TensorProto.FLOAT, [1, 1, H, W])],
        initializer=[conv("w1", 6, 16), conv("w2", 16, 16), conv("w3", 16, 1)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def per_run(fn, runs):
    fn()  # warm
    start = time.perf_counter()
    for _ in range(runs):
        fn()
    return (time.perf_counter() - start) / runs


def compare(name, engine_run, direct_run, runs, rounds):
    engine_times, direct_times = [], []
    for _ in range(rounds):
        direct_times.append(per_run(direct_run, runs))
        engine_times.append(per_run(engine_run, runs))
    engine_ms = statistics.median(engine_times) * 1000
    direct_ms = statistics.median(direct_times) * 1000
    ratio = engine_ms / direct_ms
    verdict = "ok" if ratio <= TARGET else "over target"
    print(f"{name:10s} engine {engine_ms:8.3f} ms/run   direct {direct_ms:8.3f} ms/run   "
          f"ratio {ratio:.3f} (target <= {TARGET}) {verdict}")
    report(f"{name} engine run vs the runtime called directly, 256x512 two-input model", round(engine_ms, 2),
           round(direct_ms, 2), round(ratio, 3), f"<= {TARGET}", "ms")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        zavo_camera_sdk.set_cache_dir(tmp)
        path = build_model(str(Path(tmp) / "bench.onnx"))
        rng = np.random.default_rng(1)
        left = rng.standard_normal((1, 3, H, W)).astype(np.float32)
        right = rng.standard_normal((1, 3, H, W)).astype(np.float32)

        engine = OnnxEngine(path)
        session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        options = onnxruntime.RunOptions()

        def onnx_engine_run():
            future = engine.submit(left, right)
            future.wait(timeout=60)
            return future.result()

        def onnx_direct_run():
            return session.run(["disparity"], {"left": left, "right": right}, options)[0]

        np.testing.assert_allclose(onnx_engine_run(), onnx_direct_run(), rtol=1e-5, atol=1e-5)
        compare("onnx", onnx_engine_run, onnx_direct_run, args.runs, args.rounds)
        engine.shutdown()

        ov_engine = OpenVINOEngine(path, nireq=2, do_models_cache=False)
        core = openvino.Core()
        compiled = core.compile_model(core.read_model(path), "CPU", {"PERFORMANCE_HINT": "LATENCY"})
        request = compiled.create_infer_request()
        output = compiled.output("disparity")

        def ov_engine_run():
            future = ov_engine.submit(left, right)
            future.wait(timeout=60)
            return future.result()

        def ov_direct_run():
            request.infer({"left": left, "right": right}, share_outputs=True)
            return request.get_tensor(output).data.copy()

        np.testing.assert_allclose(ov_engine_run(), ov_direct_run(), rtol=1e-4, atol=1e-4)
        compare("openvino", ov_engine_run, ov_direct_run, args.runs, args.rounds)
        ov_engine.shutdown()
        zavo_camera_sdk.set_cache_dir(None)


if __name__ == "__main__":
    main()

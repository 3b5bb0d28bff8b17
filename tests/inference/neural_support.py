"""Test helpers for the neural backends: engines written in Python over the engine interface, tiny
ONNX models with the real models' signatures, and model files placed in a cache root."""
import pathlib
import threading

import numpy as np
import onnx
from onnx import TensorProto, helper

from zavo_camera_sdk.engines.base import EventFuture, InferenceEngine


def init_engine_base(engine, model_path):
    """The engine base's constructor, with the model path where it takes one."""
    try:
        InferenceEngine.__init__(engine, model_path)
    except TypeError:
        InferenceEngine.__init__(engine)


class RecordingEngine(InferenceEngine):
    """Answers every run with `output(blobs)` at once and records what it was given."""

    made = []

    def __init__(self, model_path, output=None, **kwargs):
        init_engine_base(self, model_path)
        self.model_path = model_path
        self.kwargs = kwargs
        self.output = output or (lambda blobs: np.zeros((1, 1, 4, 4), np.float32))
        self.blobs = []
        self.aborted = False
        self.shut_down = None
        RecordingEngine.made.append(self)

    def submit(self, *blobs):
        self.blobs.append(blobs)
        future = EventFuture()
        future.set_result(self.output(blobs))
        return future

    @property
    def input_shapes(self):
        return tuple(b.shape for b in self.blobs[-1]) if self.blobs else ()

    def abort(self):
        self.aborted = True

    def shutdown(self, abandon=False):
        self.shut_down = abandon


class OrtEngine(InferenceEngine):
    """ONNX Runtime on the CPU, one run per submit on a thread of its own."""

    made = []

    def __init__(self, model_path, ep="cpu", input_shape=None, output_name=None, **_):
        init_engine_base(self, model_path)
        import onnxruntime as ort

        self.session = ort.InferenceSession(str(model_path), providers=["CPUExecutionProvider"])
        self.names = [i.name for i in self.session.get_inputs()]
        self.output_name = output_name or self.session.get_outputs()[0].name
        OrtEngine.made.append(self)

    def submit(self, *blobs):
        if len(blobs) != len(self.names):
            raise ValueError(f"expected {len(self.names)} blobs, got {len(blobs)}")
        future = EventFuture()

        def run():
            try:
                future.set_result(self.session.run([self.output_name], dict(zip(self.names, blobs)))[0])
            except Exception as exc:  # noqa: BLE001 - handed to the future
                future.set_error(exc)

        threading.Thread(target=run, daemon=True).start()
        return future

    @property
    def input_shapes(self):
        return tuple(tuple(i.shape) for i in self.session.get_inputs())


def constant_stereo_model(path, names, shape, out_shape, value, opset=17):
    """A model whose inputs `names` (float32, of `shape` each, or of the shapes in a list of shapes) give
    a constant output of `out_shape` (`value` everywhere in channel 0; 0.0 in any further channel)."""
    shapes = list(shape) if isinstance(shape[0], (list, tuple)) else [list(shape)] * len(names)
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in zip(names, shapes)]
    nodes, inits = [], []
    # zero = sum over every input of ReduceSum(x) * 0, so each input takes part in the graph.
    for i, n in enumerate(names):
        nodes.append(helper.make_node("ReduceSum", [n], [f"s{i}"], keepdims=0))
    acc = "s0"
    for i in range(1, len(names)):
        nodes.append(helper.make_node("Add", [acc, f"s{i}"], [f"acc{i}"]))
        acc = f"acc{i}"
    base = np.zeros(out_shape, np.float32)
    if len(out_shape) == 4 and out_shape[1] >= 1:
        base[:, 0] = value
    else:
        base[...] = value
    inits.append(helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]))
    inits.append(onnx.numpy_helper.from_array(base, "base"))
    nodes.append(helper.make_node("Mul", [acc, "zero"], ["z"]))
    nodes.append(helper.make_node("Add", ["base", "z"], ["out"]))
    output = helper.make_tensor_value_info("out", TensorProto.FLOAT, list(out_shape))
    graph = helper.make_graph(nodes, "constant", inputs, [output], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path


def model_path(cache_root, backend):
    """Where `backend`'s model file belongs under `cache_root`."""
    (file,) = [v for v in type(backend).variants() if v.slug == backend._variant_slug][0].files_to_download
    return pathlib.Path(cache_root) / "models" / file.slug / file.filename


def mono_depth_model(path, value, opset=17):
    """A Metric3D-shaped model: one input of dynamic height and width, the outputs "predicted_depth"
    (1, H, W), `value` everywhere, and "confidence" before it."""
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "height", "width"])
    nodes = [
        helper.make_node("ReduceMean", ["image"], ["mean"], axes=[1], keepdims=0, ),
        helper.make_node("Mul", ["mean", "zero"], ["z"]),
        helper.make_node("Add", ["z", "value"], ["predicted_depth"]),
        helper.make_node("Add", ["z", "zero"], ["confidence"]),
    ]
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
             helper.make_tensor("value", TensorProto.FLOAT, [], [float(value)])]
    outputs = [helper.make_tensor_value_info("confidence", TensorProto.FLOAT, [1, "height", "width"]),
               helper.make_tensor_value_info("predicted_depth", TensorProto.FLOAT, [1, "height", "width"])]
    graph = helper.make_graph(nodes, "mono", [image], outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path

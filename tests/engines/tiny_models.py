"""Tiny ONNX models with the signatures of the real depth networks, built at test time.

Every builder writes one model file and returns its path. Shapes are NCHW float32; a dimension
given as a string is symbolic (dynamic). The arithmetic is simple enough to check with NumPy:

- stereo_model: "left", "right" -> "disparity" = channel mean of (left - right), shape (1, 1, H, W)
- combined_model: "init_left", "init_right" (half size), "next_left", "next_right" -> one output
  (1, 2, H, W): channel 0 the channel mean of (next_left - next_right), channel 1 the channel
  mean of next_left plus the mean of both init inputs
- mono_model: one input -> "predicted_depth" = channel mean of the input, shape (1, H, W)
- slow_model: one input run through a long chain of matrix products (for abort and shutdown)
"""
from __future__ import annotations

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def _value_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape) if shape is not None else None)


def save_model(path, nodes, inputs, outputs, initializers=()):
    """Writes a graph; `inputs` and `outputs` are (name, shape) pairs (shape None: unknown rank)."""
    graph = helper.make_graph(
        list(nodes),
        "tiny",
        [_value_info(n, s) for n, s in inputs],
        [_value_info(n, s) for n, s in outputs],
        initializer=list(initializers),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    path = os.fspath(path)
    onnx.save(model, path)
    return path


def _nchw(h, w, *, dynamic=False, batch=1, channels=3):
    if dynamic:
        return ["batch", channels, "height", "width"]
    return [batch, channels, h, w]


def _axes(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def stereo_model(path, h=32, w=64, *, dynamic=False, extra_outputs=(), output="disparity"):
    """Two inputs "left", "right" to `output` (1, 1, H, W); `extra_outputs` are more outputs
    after it (each the channel mean of left)."""
    nodes = [
        helper.make_node("Sub", ["left", "right"], ["diff"]),
        helper.make_node("ReduceMean", ["diff"], [output], axes=[1], keepdims=1),
    ]
    out_shape = ["batch", 1, "height", "width"] if dynamic else [1, 1, h, w]
    outputs = [(output, out_shape)]
    for name in extra_outputs:
        nodes.append(helper.make_node("ReduceMean", ["left"], [name], axes=[1], keepdims=1))
        outputs.append((name, out_shape))
    inputs = [("left", _nchw(h, w, dynamic=dynamic)), ("right", _nchw(h, w, dynamic=dynamic))]
    return save_model(path, nodes, inputs, outputs)


def stereo_expected(left, right):
    return (left - right).mean(axis=1, keepdims=True)


def combined_model(path, h=32, w=64):
    """Four inputs (init pair at half size, next pair at full size) to one (1, 2, H, W) output."""
    nodes = [
        helper.make_node("Sub", ["next_left", "next_right"], ["diff"]),
        helper.make_node("ReduceMean", ["diff"], ["ch0"], axes=[1], keepdims=1),
        helper.make_node("ReduceMean", ["next_left"], ["nl"], axes=[1], keepdims=1),
        helper.make_node("Add", ["init_left", "init_right"], ["init_sum"]),
        helper.make_node("ReduceMean", ["init_sum"], ["init_mean"], keepdims=1),
        helper.make_node("Mul", ["init_mean", "half"], ["init_avg"]),
        helper.make_node("Add", ["nl", "init_avg"], ["ch1"]),
        helper.make_node("Concat", ["ch0", "ch1"], ["disparity"], axis=1),
    ]
    half = numpy_helper.from_array(np.asarray(0.5, dtype=np.float32), "half")
    inputs = [
        ("init_left", [1, 3, h // 2, w // 2]),
        ("init_right", [1, 3, h // 2, w // 2]),
        ("next_left", [1, 3, h, w]),
        ("next_right", [1, 3, h, w]),
    ]
    return save_model(path, nodes, inputs, [("disparity", [1, 2, h, w])], [half])


def combined_expected(init_left, init_right, next_left, next_right):
    ch0 = (next_left - next_right).mean(axis=1, keepdims=True)
    ch1 = next_left.mean(axis=1, keepdims=True) + (init_left + init_right).mean() * 0.5
    return np.concatenate([ch0, ch1], axis=1)


def mono_model(path, h=32, w=32, *, dynamic=False, input_name="image", extra_outputs=()):
    """One input to "predicted_depth" (1, H, W); `extra_outputs` come first when given, so the
    depth is not the first output."""
    nodes = [helper.make_node("ReduceMean", [input_name], ["predicted_depth"], axes=[1], keepdims=0)]
    out_shape = ["batch", "height", "width"] if dynamic else [1, h, w]
    outputs = []
    for name in extra_outputs:
        nodes.append(helper.make_node("ReduceMax", [input_name], [name], axes=[1], keepdims=0))
        outputs.append((name, out_shape))
    outputs.append(("predicted_depth", out_shape))
    return save_model(path, nodes, [(input_name, _nchw(h, w, dynamic=dynamic))], outputs)


def mono_expected(image):
    return image.mean(axis=1)


def rank3_model(path, name="left"):
    """One input of rank 3 with a dynamic first dimension; output the same tensor plus one."""
    one = numpy_helper.from_array(np.asarray(1.0, dtype=np.float32), "one")
    nodes = [helper.make_node("Add", [name, "one"], ["out"])]
    return save_model(path, nodes, [(name, ["n", 8, 8])], [("out", ["n", 8, 8])], [one])


def slow_model(path, size=256, links=400):
    """One input "x" (1, 1, size, size) through `links` matrix products with a fixed matrix; the
    output "y" keeps the shape. Long enough to be caught in flight by an abort."""
    mat = numpy_helper.from_array(np.eye(size, dtype=np.float32) * 1.0001, "m")
    nodes = []
    prev = "x"
    for i in range(links):
        out = "y" if i == links - 1 else f"t{i}"
        nodes.append(helper.make_node("MatMul", [prev, "m"], [out]))
        prev = out
    shape = [1, 1, size, size]
    return save_model(path, nodes, [("x", shape)], [("y", shape)], [mat])


def random_blobs(*shapes, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(shape).astype(np.float32) for shape in shapes]


def scale_model(path, factor):
    """One input "x" (1, 1, 4, 4) to "y" = x * factor; files of every factor have one size."""
    scale = numpy_helper.from_array(np.asarray(factor, dtype=np.float32), "scale")
    nodes = [helper.make_node("Mul", ["x", "scale"], ["y"])]
    return save_model(path, nodes, [("x", [1, 1, 4, 4])], [("y", [1, 1, 4, 4])], [scale])

#!/usr/bin/python3
"""Writes a model whose score head alone ruins its int8 form into the folder
given as argument.

model.onnx: input (1x3x8x8) -> conv1 (1x1) -> r1 -> conv2 (1x1) -> r2 ->
score_head (1x1, 3->1) -> score. Channel 2 is zero except where the input's
channel 2 passes 0.9, which happens in sample 0 only; the head weighs it by
-2000, so its calibrated range reaches about -1900 while its usual values lie
in [-1.5, 2]: at a step of about 7.5 they all round to 0 or -7.5. The other
layers see ranges of about [0, 1.1] and quantise well.
sample_K.npy: float32 inputs (N, C, H, W); dataset.txt: the eight samples.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def conv(name, x, w, b, y):
    return helper.make_node("Conv", [x, name + "_w", name + "_b"], [y],
                            name=name, kernel_shape=[1, 1]), [
        numpy_helper.from_array(w.astype(np.float32), name + "_w"),
        numpy_helper.from_array(b.astype(np.float32), name + "_b")]


def main(folder):
    rng = np.random.default_rng(7)
    w1 = np.diag([1.0, 1.0, 10.0]).reshape(3, 3, 1, 1)
    b1 = np.array([0.0, 0.0, -9.0])
    w2 = np.eye(3)
    w2[:2, :2] += rng.normal(0, 0.05, (2, 2))
    w2 = w2.reshape(3, 3, 1, 1)
    wh = np.array([3.0, 0.5, -2000.0]).reshape(1, 3, 1, 1)
    bh = np.array([-1.5])
    nodes, inits = [], []
    for node, weights in (conv("conv1", "input", w1, b1, "c1"),
                          conv("conv2", "r1", w2, np.zeros(3), "c2"),
                          conv("score_head", "r2", wh, bh, "score")):
        nodes.append(node)
        inits += weights
    nodes.insert(1, helper.make_node("Relu", ["c1"], ["r1"], name="relu1"))
    nodes.insert(3, helper.make_node("Relu", ["c2"], ["r2"], name="relu2"))
    graph = helper.make_graph(
        nodes, "outlier_head",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, 3, 8, 8])],
        [helper.make_tensor_value_info("score", TensorProto.FLOAT,
                                       [1, 1, 8, 8])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "model.onnx"))

    lines = []
    for k in range(8):
        x = rng.uniform(0, 1, (1, 3, 8, 8)).astype(np.float32)
        x[0, 2] *= 0.85
        if k == 0:
            x[0, 2, 1:4, 2] = [0.95, 0.98, 1.0]
        name = os.path.join(folder, "sample_%d.npy" % k)
        np.save(name, x)
        lines.append(name)
    with open(os.path.join(folder, "dataset.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])

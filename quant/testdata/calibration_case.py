#!/usr/bin/python3
"""Writes a small calibration case into the folder given as argument.

model.onnx: input (1x3x4x4) -> Conv 1x1 (3->2, with bias) -> conv -> Relu ->
relu -> GlobalAveragePool -> pool -> Flatten -> output (1x2).
sample_K.npy: float32 inputs stored in the model's layout (N, C, H, W).
dataset.txt: one sample per line, with a blank line in between.
expected.json: numpy's min and max of every tensor over all samples.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main(folder):
    rng = np.random.default_rng(19)
    w = rng.normal(0, 1, (2, 3, 1, 1)).astype(np.float32)
    b = np.array([0.25, -0.5], np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["input", "w", "b"], ["conv"],
                          kernel_shape=[1, 1]),
         helper.make_node("Relu", ["conv"], ["relu"]),
         helper.make_node("GlobalAveragePool", ["relu"], ["pool"]),
         helper.make_node("Flatten", ["pool"], ["output"], axis=1)],
        "calibration_case",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, 3, 4, 4])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, os.path.join(folder, "model.onnx"))

    tensors = {}
    lines = []
    for k in range(5):
        x = rng.normal(0.5, 2, (1, 3, 4, 4)).astype(np.float32)
        name = "sample_%d.npy" % k
        np.save(os.path.join(folder, name), x)
        lines.append(name)
        conv = np.einsum("nchw,oc->nohw", x, w[:, :, 0, 0]) + b[None, :, None, None]
        relu = np.maximum(conv, 0)
        pool = relu.mean(axis=(2, 3), keepdims=True)
        for key, value in (("input", x), ("conv", conv), ("relu", relu),
                           ("pool", pool)):
            tensors.setdefault(key, []).append(value)
    with open(os.path.join(folder, "dataset.txt"), "w") as f:
        f.write("\n".join(lines[:2]) + "\n\n" + "\n".join(lines[2:]) + "\n")
    expected = {k: [float(np.min(v)), float(np.max(v))] for k, v in tensors.items()}
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump(expected, f)


if __name__ == "__main__":
    main(sys.argv[1])

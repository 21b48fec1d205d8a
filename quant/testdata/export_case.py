#!/usr/bin/python3
"""Writes a small model that exercises every 8-bit operator into the folder
given as argument, with samples to calibrate it.

model.onnx (opset 13, PyTorch-style node names): input (1x3x8x8) ->
Conv 3x3 + Relu -> MaxPool 2x2 -> a; Conv 1x1 (a) + Add (a) + Relu -> b;
Mul (b, a) -> m; Concat (m, a) -> c; AveragePool 2x2 (c) -> p;
GlobalAveragePool -> Flatten -> Gemm -> logits (1x4).
sample_K.npy: float32 inputs (N, C, H, W); dataset.txt lists them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main(folder):
    rng = np.random.default_rng(7)
    init = {
        "w1": rng.normal(0, 0.5, (6, 3, 3, 3)), "b1": rng.normal(0, 0.1, 6),
        "w2": rng.normal(0, 0.4, (6, 6, 1, 1)), "b2": rng.normal(0, 0.1, 6),
        "fc_w": rng.normal(0, 0.5, (4, 12)), "fc_b": rng.normal(0, 0.1, 4),
    }
    nodes = [
        ("Conv", ["input", "w1", "b1"], "conv1", {"pads": [1, 1, 1, 1]}),
        ("Relu", ["conv1"], "relu1", {}),
        ("MaxPool", ["relu1"], "a", {"kernel_shape": [2, 2], "strides": [2, 2]}),
        ("Conv", ["a", "w2", "b2"], "conv2", {}),
        ("Add", ["conv2", "a"], "sum", {}),
        ("Relu", ["sum"], "b", {}),
        ("Mul", ["b", "a"], "m", {}),
        ("Concat", ["m", "a"], "c", {"axis": 1}),
        ("AveragePool", ["c"], "p", {"kernel_shape": [2, 2], "strides": [2, 2]}),
        ("GlobalAveragePool", ["p"], "g", {}),
        ("Flatten", ["g"], "flat", {}),
        ("Gemm", ["flat", "fc_w", "fc_b"], "logits", {"transB": 1}),
    ]
    graph = helper.make_graph(
        [helper.make_node(op, ins, [out], name="/%s/%s" % (out, op), **attrs)
         for op, ins, out, attrs in nodes],
        "export_case",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 4])],
        [numpy_helper.from_array(v.astype(np.float32), k) for k, v in init.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    lines = []
    for k in range(6):
        name = "sample_%d.npy" % k
        np.save(os.path.join(folder, name),
                rng.normal(0, 1, (1, 3, 8, 8)).astype(np.float32))
        lines.append(name)
    with open(os.path.join(folder, "dataset.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])

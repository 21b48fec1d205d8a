#!/usr/bin/python3
"""Writes the tiny classifier example: an ONNX model and two dataset samples.

The model takes one 1x3x8x8 float image and gives the scores of three
classes: Conv(3->4, 3x3) -> Relu -> GlobalAveragePool -> Flatten ->
Gemm(4->3) -> Softmax. The weights come from a fixed seed, so running the
script again writes the same files. Run it with Debian's interpreter, which
has the onnx and numpy packages:

    /usr/bin/python3 make_model.py
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def make_model():
    rng = np.random.default_rng(7)
    conv_w = rng.normal(0, 0.5, (4, 3, 3, 3)).astype(np.float32)
    conv_b = np.zeros(4, np.float32)
    fc_w = rng.normal(0, 0.5, (3, 4)).astype(np.float32)
    fc_b = np.array([0.1, 0.0, -0.1], np.float32)
    nodes = [
        helper.make_node("Conv", ["input", "conv_w", "conv_b"], ["conv"],
                         kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv"], ["relu"]),
        helper.make_node("GlobalAveragePool", ["relu"], ["pool"]),
        helper.make_node("Flatten", ["pool"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["logits"],
                         transB=1),
        helper.make_node("Softmax", ["logits"], ["output"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "tiny_classifier",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, 3, 8, 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3])],
        [numpy_helper.from_array(conv_w, "conv_w"),
         numpy_helper.from_array(conv_b, "conv_b"),
         numpy_helper.from_array(fc_w, "fc_w"),
         numpy_helper.from_array(fc_b, "fc_b")])
    model = helper.make_model(graph, producer_name="make_model.py",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    onnx.save(make_model(), os.path.join(HERE, "tiny_classifier.onnx"))
    rng = np.random.default_rng(11)
    names = []
    for k in range(2):
        name = "sample_%d.npy" % k
        image = rng.integers(0, 256, (8, 8, 3), dtype=np.uint8)
        np.save(os.path.join(HERE, name), image)
        names.append(name)
    with open(os.path.join(HERE, "dataset.txt"), "w") as f:
        f.write("".join(name + "\n" for name in names))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes a small residual network as ONNX into the file given as argument.

input (1x3x12x12) -> Conv 3x3 -> BatchNormalization -> Relu -> MaxPool ->
Conv 3x3 -> BatchNormalization -> Add (the MaxPool's output) -> Relu ->
GlobalAveragePool -> Flatten -> Gemm -> output (1x5), weights from a fixed
seed: the operators whose activations the engine keeps channel-last, and
those it converts around.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main(path):
    rng = np.random.default_rng(7)
    weights = []

    def const(name, array):
        weights.append(numpy_helper.from_array(array.astype(np.float32), name))
        return name

    def bn(x, c, out):
        return helper.make_node(
            "BatchNormalization",
            [x, const(out + "_s", rng.uniform(0.5, 1.5, c)),
             const(out + "_b", rng.normal(0, 0.2, c)),
             const(out + "_m", rng.normal(0, 0.2, c)),
             const(out + "_v", rng.uniform(0.5, 1.5, c))], [out])

    nodes = [
        helper.make_node("Conv", ["input", const("w1", rng.normal(0, 0.3, (8, 3, 3, 3)))],
                         ["conv1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        bn("conv1", 8, "bn1"),
        helper.make_node("Relu", ["bn1"], ["relu1"]),
        helper.make_node("MaxPool", ["relu1"], ["pool"], kernel_shape=[2, 2],
                         strides=[2, 2]),
        helper.make_node("Conv", ["pool", const("w2", rng.normal(0, 0.3, (8, 8, 3, 3)))],
                         ["conv2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        bn("conv2", 8, "bn2"),
        helper.make_node("Add", ["bn2", "pool"], ["sum"]),
        helper.make_node("Relu", ["sum"], ["relu2"]),
        helper.make_node("GlobalAveragePool", ["relu2"], ["gap"]),
        helper.make_node("Flatten", ["gap"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", const("fc_w", rng.normal(0, 0.5, (5, 8))),
                                  const("fc_b", rng.normal(0, 0.1, 5))],
                         ["output"], transB=1),
    ]
    graph = helper.make_graph(
        nodes, "residual_net",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 12, 12])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 5])],
        weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


if __name__ == "__main__":
    main(sys.argv[1])

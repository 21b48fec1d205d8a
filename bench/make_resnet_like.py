#!/usr/bin/python3
"""Writes a ResNet-like image classifier as ONNX, with random weights.

The model takes one 1x3x224x224 float image and gives 1000 class scores:
a 7x7 stride-2 convolution with batch normalisation and ReLU, a 3x3
max-pool, four stages of two residual blocks (16, 32, 64 and 128 channels,
the last three starting with stride 2 and a 1x1 projection), global
average pooling, Flatten and a fully connected layer. The weights come from
a fixed seed. Run it with Debian's interpreter, which has onnx and numpy:

    /usr/bin/python3 make_resnet_like.py OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.weights = []
        self.count = 0

    def name(self, kind):
        self.count += 1
        return "%s_%d" % (kind, self.count)

    def const(self, kind, array):
        name = self.name(kind)
        self.weights.append(numpy_helper.from_array(
            array.astype(np.float32), name))
        return name

    def conv_bn(self, x, cin, cout, k, stride, relu=True):
        fan_in = cin * k * k
        w = self.const("w", self.rng.normal(
            0, np.sqrt(2.0 / fan_in), (cout, cin, k, k)))
        conv = self.name("conv")
        self.nodes.append(helper.make_node(
            "Conv", [x, w], [conv], kernel_shape=[k, k],
            strides=[stride, stride], pads=[k // 2] * 4))
        bn = self.name("bn")
        self.nodes.append(helper.make_node(
            "BatchNormalization",
            [conv,
             self.const("gamma", self.rng.uniform(0.5, 1.0, cout)),
             self.const("beta", self.rng.normal(0, 0.1, cout)),
             self.const("mean", self.rng.normal(0, 0.1, cout)),
             self.const("var", self.rng.uniform(0.5, 1.5, cout))],
            [bn], epsilon=1e-5))
        if not relu:
            return bn
        out = self.name("relu")
        self.nodes.append(helper.make_node("Relu", [bn], [out]))
        return out

    def block(self, x, cin, cout, stride):
        y = self.conv_bn(x, cin, cout, 3, stride)
        y = self.conv_bn(y, cout, cout, 3, 1, relu=False)
        shortcut = x
        if stride != 1 or cin != cout:
            shortcut = self.conv_bn(x, cin, cout, 1, stride, relu=False)
        add = self.name("add")
        self.nodes.append(helper.make_node("Add", [y, shortcut], [add]))
        out = self.name("relu")
        self.nodes.append(helper.make_node("Relu", [add], [out]))
        return out


def make_model():
    b = Builder(2024)
    x = b.conv_bn("input", 3, 16, 7, 2)
    pool = b.name("maxpool")
    b.nodes.append(helper.make_node(
        "MaxPool", [x], [pool], kernel_shape=[3, 3], strides=[2, 2],
        pads=[1, 1, 1, 1]))
    x, cin = pool, 16
    for cout, stride in ((16, 1), (32, 2), (64, 2), (128, 2)):
        x = b.block(x, cin, cout, stride)
        x = b.block(x, cout, cout, 1)
        cin = cout
    b.nodes.append(helper.make_node("GlobalAveragePool", [x], ["gap"]))
    b.nodes.append(helper.make_node("Flatten", ["gap"], ["flat"], axis=1))
    fc_w = b.const("fc_w", b.rng.normal(0, np.sqrt(1.0 / cin), (1000, cin)))
    fc_b = b.const("fc_b", b.rng.normal(0, 0.01, 1000))
    b.nodes.append(helper.make_node("Gemm", ["flat", fc_w, fc_b], ["logits"],
                                    transB=1))
    graph = helper.make_graph(
        b.nodes, "resnet_like",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, 3, 224, 224])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT,
                                       [1, 1000])],
        b.weights)
    model = helper.make_model(graph, producer_name="make_resnet_like.py",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    onnx.save(make_model(), sys.argv[1])

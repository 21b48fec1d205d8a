#!/usr/bin/python3
"""Writes the tiny classifier example: an ONNX model and two dataset samples.

The model takes one 1x3x8x8 float image and gives the scores of three
classes: Conv(3->4, 3x3) -> Relu -> GlobalAveragePool -> Flatten ->
Gemm(4->3) -> Softmax. The weights come from a fixed seed, so running the
script again writes the same files. Run it with Debian's interpreter, which
has the onnx and numpy packages:

    /usr/bin/python3 make_model.py
    /usr/bin/python3 make_model.py --reference OUT MODEL SAMPLE...

The second form computes, with numpy alone, what the model MODEL (this
example's graph, with its weights read from the file) gives for each
SAMPLE (an 8x8x3 RGB image in a .npy file), after the example's
preprocessing ((x - 0) / 255 per channel, no channel swap), and writes it to
OUT/<sample name>, a float32 array of shape [1, 3].
"""
import os
import sys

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


MEAN = np.zeros(3, np.float32)
STD = np.full(3, 255, np.float32)


def forward(weights, image):
    """The example's graph in numpy: image is 8x8x3 RGB, the result [1, 3]."""
    x = ((image.astype(np.float32) - MEAN) / STD).transpose(2, 0, 1)
    conv_w, conv_b = weights["conv_w"], weights["conv_b"]
    padded = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    height, width = x.shape[1:]
    conv = np.zeros((conv_w.shape[0], height, width), np.float64)
    for dy in range(3):
        for dx in range(3):
            window = padded[:, dy:dy + height, dx:dx + width]
            conv += np.einsum("oc,chw->ohw", conv_w[:, :, dy, dx], window)
    conv += conv_b[:, None, None]
    pooled = np.maximum(conv, 0).mean(axis=(1, 2))
    logits = pooled @ weights["fc_w"].T + weights["fc_b"]
    e = np.exp(logits - logits.max())
    return (e / e.sum()).astype(np.float32)[None, :]


def write_reference(out, model_path, samples):
    model = onnx.load(model_path)
    weights = {t.name: numpy_helper.to_array(t).astype(np.float64)
               for t in model.graph.initializer}
    for sample in samples:
        result = forward(weights, np.load(sample))
        np.save(os.path.join(out, os.path.basename(sample)), result)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--reference":
        write_reference(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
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

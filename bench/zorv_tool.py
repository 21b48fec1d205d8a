#!/usr/bin/python3
"""Costs of the companion program `zorv` around the model it runs, each
measured against a baseline in the same run:

- `zorv inspect` of a 100 MB model file against /bin/true (median wall
  time of whole processes): it reads the header only;
- `zorv run` on the ResNet-like model (make_resnet_like.py): the process's
  wall time against its own model-open plus forward time, as its --json
  report gives them (median of the ratios);
- `zorv bench` on the same model: its time per iteration outside the runs,
  against the median forward time, as it reports them.

    /usr/bin/python3 bench/zorv_tool.py BUILD_DIR [RUNS]
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = """models:
  name: {name}
  platform: onnx
  model_file_path: {name}.onnx
  quantize: false
{configs}  subgraphs:
    input-size-list: ["{size}"]
    inputs: [input]
    outputs: [{output}]
"""


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kwargs)


def wall_ms(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def median_ms(argv, runs):
    wall_ms(argv)
    return statistics.median(wall_ms(argv) for _ in range(runs))


IMAGE_CONFIGS = """  configs:
    mean_values: [[0, 0, 0]]
    std_values: [[255, 255, 255]]
"""


def convert(build, folder, name, size, output):
    with open(os.path.join(folder, name + ".yml"), "w") as f:
        f.write(CONFIG.format(name=name, size=size, output=output,
                              configs=IMAGE_CONFIGS))
    run([os.path.join(build, "bin", "zorv_convert"), "-i",
         os.path.join(folder, name + ".yml"), "-o", folder, "-t", "qx7200"])
    model = os.path.join(folder, name + ".zorv")
    if not os.path.exists(model):
        sys.exit("conversion of %s wrote no model file" % name)
    return model


def big_model(folder):
    """A 100 MB model: a 1x3x8x8 image, flattened, times a 192 x 136000
    float weight."""
    weight = np.random.default_rng(1).random((192, 136000), np.float32)
    graph = helper.make_graph(
        [helper.make_node("Flatten", ["input"], ["flat"], axis=1),
         helper.make_node("MatMul", ["flat", "w"], ["output"])], "big",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, 3, 8, 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT,
                                       [1, 136000])],
        [numpy_helper.from_array(weight, "w")])
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, os.path.join(folder, "big.onnx"))


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    zorv = os.path.join(build, "bin", "zorv")
    with tempfile.TemporaryDirectory() as folder:
        big_model(folder)
        big = convert(build, folder, "big", "1,3,8,8", "output")
        true_ms = median_ms(["/bin/true"], runs)
        inspect_ms = median_ms([zorv, "inspect", big], runs)
        print("zorv inspect of a %.0f MB model file: %.2f ms, /bin/true "
              "%.2f ms, ratio %.2f (target <= 1.5)"
              % (os.path.getsize(big) / 1e6, inspect_ms, true_ms,
                 inspect_ms / true_ms))

        run(["/usr/bin/python3", os.path.join(HERE, "make_resnet_like.py"),
             os.path.join(folder, "resnet_like.onnx")])
        resnet = convert(build, folder, "resnet_like", "1,3,224,224", "logits")
        image = np.random.default_rng(2).random((1, 3, 224, 224), np.float32)
        np.save(os.path.join(folder, "input.npy"), image * 255)
        report = os.path.join(folder, "report.json")
        argv = [zorv, "run", resnet, os.path.join(folder, "input.npy"),
                "-o", os.path.join(folder, "out"), "--json", report]
        wall_ms(argv)
        ratios = []
        for _ in range(runs):
            wall = wall_ms(argv)
            with open(report) as f:
                seconds = json.load(f)["seconds"]
            inside = (seconds["open_model"] + seconds["open_runtime"] +
                      seconds["run"]) * 1000
            ratios.append((wall / inside, wall, inside))
        ratio, wall, inside = sorted(ratios)[len(ratios) // 2]
        print("zorv run on the ResNet-like model: %.2f ms wall, %.2f ms "
              "model open + forward, ratio %.3f (target <= 1.1)"
              % (wall, inside, ratio))

        out = run([zorv, "bench", resnet, "--warmup", "3",
                   "--iterations", str(max(runs, 20))]).stdout
        overhead = re.search(
            r"bench overhead per iteration: ([0-9.]+) us \(([0-9.]+)%", out)
        median = re.search(r"median ([0-9.]+)", out)
        print("zorv bench on the ResNet-like model: median forward %s ms, "
              "overhead per iteration %s us = %s%% (target < 1%%)"
              % (median.group(1), overhead.group(1), overhead.group(2)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Peak memory of converting a 100 MiB ONNX model with zorv_convert, once
with the weights inline and once in an external data file. The limit is
1.2 x the model's size + 50 MiB; the figures are measured with
/usr/bin/time -v (maximum resident set size).

    /usr/bin/python3 bench/convert_memory.py BUILD_DIR

Prints, for each form, the peak, the limit and their ratio (at most 1.0 is
within the limit).
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 5120  # a SIDE x SIDE float32 weight is 100 MiB
MIB = 1024 * 1024

CONFIG = """models:
    name: big
    platform: onnx
    model_file_path: ./big.onnx
    quantize: false
    configs:
        channel_mean_value: -1 -1
    subgraphs:
        input-size-list:
            - 1,%d
        inputs: [x]
        outputs: [y]
""" % SIDE


def write_model(folder, external):
    weight = np.random.default_rng(1).standard_normal(
        (SIDE, SIDE), dtype=np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])], "big",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, SIDE])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, SIDE])],
        [numpy_helper.from_array(weight, "w")])
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", 13)])
    os.makedirs(folder)
    path = os.path.join(folder, "big.onnx")
    onnx.save_model(model, path, save_as_external_data=external,
                    location="big.data")
    with open(os.path.join(folder, "model_config.yml"), "w") as f:
        f.write(CONFIG)
    return sum(os.path.getsize(os.path.join(folder, name))
               for name in os.listdir(folder) if name.startswith("big."))


def peak_kib(argv, cwd):
    result = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, check=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                         result.stderr).group(1))


def main():
    program = os.path.join(os.path.abspath(sys.argv[1]), "bin", "zorv_convert")
    with tempfile.TemporaryDirectory() as work:
        for form, external in (("inline", False), ("external data", True)):
            folder = os.path.join(work, form.replace(" ", "_"))
            size = write_model(folder, external)
            out = os.path.join(folder, "out")
            peak = peak_kib([program, "-i", "model_config.yml", "-o", out,
                             "-t", "qx7200"], folder) * 1024
            if not os.path.exists(os.path.join(out, "big.zorv")):
                sys.exit("the %s conversion wrote no model file" % form)
            limit = 1.2 * size + 50 * MIB
            print("%-14s model %6.1f MiB  peak %6.1f MiB  limit %6.1f MiB  "
                  "peak/limit %.2f" % (form, size / MIB, peak / MIB,
                                       limit / MIB, peak / limit))


if __name__ == "__main__":
    main()

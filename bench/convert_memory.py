#!/usr/bin/python3
"""Time and peak memory of float conversions with zorv_convert:

- a 100 MiB MatMul weight, inline and in an external data file;
- vgg16 from torchvision (about 530 MiB, weights inline), its time paired
  with `cp` + `sync` of the same file;
- a chain of Relu nodes (10^3 unless given), whose file is all graph;
- `zorv run` of the converted vgg16, whose peak is set against the size of
  the model file (the weights are needed in memory to run it: about once).

    /usr/bin/python3 bench/convert_memory.py [--chain-only] BUILD_DIR [ROUNDS [NODES]]

--chain-only converts the Relu chain alone (a chain of 10^6 nodes takes
minutes; the weight-heavy models need not be converted again with it).

Peaks are the maximum resident set size that /usr/bin/time -v reports. The
limits: 64 MiB + 10 % of the model for the weight-heavy models (a float
conversion never needs the weights in memory), 20 x the model for the
graph-heavy one. vgg16 and the Relu chain are made once, with
/usr/bin/python3, and kept in BUILD_DIR/model_cache/convert_memory/.
Conversions and copies alternate, ROUNDS times each (3 by default); the
medians are compared.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 5120  # a SIDE x SIDE float32 weight is 100 MiB
MIB = 1024 * 1024

CONFIG = """models:
    name: %(name)s
    platform: onnx
    model_file_path: ./%(name)s.onnx
    quantize: false
    configs:
        channel_mean_value: -1 -1
    subgraphs:
        input-size-list:
            - %(size)s
        inputs: [x]
        outputs: [y]
"""


def write_config(folder, name, size):
    with open(os.path.join(folder, "model_config.yml"), "w") as f:
        f.write(CONFIG % {"name": name, "size": size})


def write_matmul(folder, external):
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
    onnx.save_model(model, os.path.join(folder, "big.onnx"),
                    save_as_external_data=external, location="big.data")
    write_config(folder, "big", "1,%d" % SIDE)


def cached(cache, name, make):
    """The model `name` from the cache, made by `make(path)` when absent."""
    path = os.path.join(cache, name + ".onnx")
    if not os.path.exists(path):
        os.makedirs(cache, exist_ok=True)
        make(path + ".part")
        os.rename(path + ".part", path)
    return path


def make_vgg16(path):
    import torch
    import torchvision
    torch.manual_seed(0)
    net = torchvision.models.vgg16(weights=None).eval()
    torch.onnx.export(net, torch.zeros(1, 3, 224, 224), path,
                      input_names=["x"], output_names=["y"], opset_version=13)


def make_relu_chain(path, count):
    names = ["x"] + ["t%d" % k for k in range(1, count)] + ["y"]
    nodes = [helper.make_node("Relu", [names[k]], [names[k + 1]])
             for k in range(count)]
    graph = helper.make_graph(
        nodes, "chain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", 13)])
    onnx.save_model(model, path)


def in_folder(work, source, name, size):
    """A conversion folder in `work` holding a hard link to `source`."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    os.link(source, os.path.join(folder, name + ".onnx"))
    write_config(folder, name, size)
    return folder


def timed(command, folder, what):
    """Seconds and peak bytes of `command` run in `folder`."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s in %s failed:\n%s" % (what, folder, result.stderr))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                         result.stderr).group(1)) * 1024
    return seconds, peak


def convert(program, folder):
    """Seconds and peak bytes of one conversion in `folder`."""
    out = os.path.join(folder, "out")
    shutil.rmtree(out, ignore_errors=True)
    return timed([program, "-i", "model_config.yml", "-o", out, "-t",
                  "qx7200"], folder, "converting")


def copy_and_sync(source, folder):
    target = os.path.join(folder, "copy.onnx")
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(["cp", source, target], check=True)
    subprocess.run(["sync"], check=True)
    return time.perf_counter() - start


def model_bytes(folder, name):
    return sum(os.path.getsize(os.path.join(folder, f))
               for f in os.listdir(folder) if f.startswith(name + "."))


def report(form, size, peak, limit, extra=""):
    print("%-14s model %6.1f MiB  peak %6.1f MiB  limit %6.1f MiB  "
          "peak/limit %.2f%s" % (form, size / MIB, peak / MIB, limit / MIB,
                                 peak / limit, extra))


def convert_weights(build, program, cache, work, rounds):
    """The 100 MiB weight, inline and external, vgg16 against cp, and
    `zorv run` of the converted vgg16."""
    vgg16 = cached(cache, "vgg16", make_vgg16)
    for form, external in (("inline", False), ("external data", True)):
        folder = os.path.join(work, form.replace(" ", "_"))
        write_matmul(folder, external)
        size = model_bytes(folder, "big")
        _, peak = convert(program, folder)
        report(form, size, peak, 64 * MIB + 0.1 * size)

    folder = in_folder(work, vgg16, "vgg16", "1,3,224,224")
    size = os.path.getsize(vgg16)
    converts, copies, peaks = [], [], []
    for _ in range(rounds):
        seconds, peak = convert(program, folder)
        converts.append(seconds)
        peaks.append(peak)
        copies.append(copy_and_sync(vgg16, folder))
    ratio = statistics.median(converts) / statistics.median(copies)
    report("vgg16", size, max(peaks), 64 * MIB + 0.1 * size,
           "  convert %.2f s  cp+sync %.2f s  ratio %.2f (limit 1.5)" %
           (statistics.median(converts), statistics.median(copies), ratio))
    np.save(os.path.join(folder, "x.npy"),
            np.zeros((1, 3, 224, 224), np.float32))
    model = os.path.join(folder, "out", "vgg16.zorv")
    _, peak = timed([os.path.join(build, "bin", "zorv"), "run", model,
                     "x.npy", "-o", "run", "--threads", "1"], folder,
                    "zorv run")
    print("%-14s file  %6.1f MiB  peak %6.1f MiB  peak/file %.2f" %
          ("vgg16 run", os.path.getsize(model) / MIB, peak / MIB,
           peak / os.path.getsize(model)))


def main():
    args = sys.argv[1:]
    chain_only = "--chain-only" in args
    args = [a for a in args if a != "--chain-only"]
    build = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 3
    nodes = int(args[2]) if len(args) > 2 else 1000
    program = os.path.join(build, "bin", "zorv_convert")
    cache = os.path.join(build, "model_cache", "convert_memory")
    chain = cached(cache, "relu_chain_%d" % nodes,
                   lambda path: make_relu_chain(path, nodes))
    print("load average before: %s" % open("/proc/loadavg").read().split()[0])
    with tempfile.TemporaryDirectory(dir=build) as work:
        if not chain_only:
            convert_weights(build, program, cache, work, rounds)
        folder = in_folder(work, chain, "relu_chain", "1,4")
        size = os.path.getsize(chain)
        times, peaks = [], []
        for _ in range(rounds if chain_only else 1):
            seconds, peak = convert(program, folder)
            times.append(seconds)
            peaks.append(peak)
        seconds = statistics.median(times)
        report("%d Relu" % nodes, size, max(peaks), 20 * size,
               "  peak/model %.1f  convert %.2f s (%.1f us per node)" %
               (max(peaks) / size, seconds, seconds / nodes * 1e6))
    print("load average after: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()

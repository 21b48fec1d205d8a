#!/usr/bin/python3
"""Peak memory and time of whole converter runs on a 1 KB and a 20 MB model
configuration (the example's model entry, grown by extra keys of about 100
bytes a line). Prints each run and the 20 MB run's memory above the 1 KB
run's, as a multiple of the file's size.

Usage: config_memory.py <zorv_convert> <example folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HEAD = """models:
  name: tiny_classifier
  platform: onnx
  model_file_path: ./tiny_classifier.onnx
  quantize: true
  dataset: ./dataset.txt
  configs:
    quantized_dtype: asymmetric_quantized-8
    mean_values: [[0, 0, 0]]
    std_values: [[255, 255, 255]]
  subgraphs:
    input-size-list: ["1,3,8,8"]
    inputs: [input]
    outputs: [output]
"""


def config_of_size(size):
    lines = [HEAD]
    total = len(HEAD)
    i = 0
    while total < size:
        line = "  extra_%07d: %s\n" % (i, "v" * 80)
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines)


def run(program, config, out):
    """Best of three runs: (seconds, peak resident bytes)."""
    best = None
    for _ in range(3):
        start = time.perf_counter()
        proc = subprocess.Popen([program, "-i", config, "-o", out, "-t", "qx7200"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        if status != 0:
            sys.exit("%s failed on %s" % (program, config))
        result = (seconds, usage.ru_maxrss * 1024)
        best = result if best is None or result < best else best
    return best


def main():
    program, example = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        for name in os.listdir(example):
            if not name.endswith(".yml"):
                shutil.copy(os.path.join(example, name), tmp)
        results = {}
        for label, size in (("1 KB", 1 << 10), ("20 MB", 20 << 20)):
            config = os.path.join(tmp, "config_%d.yml" % size)
            with open(config, "w") as f:
                f.write(config_of_size(size))
            file_size = os.path.getsize(config)
            seconds, peak = run(program, config, os.path.join(tmp, "out"))
            results[label] = (file_size, seconds, peak)
            print("config %-6s %10d bytes: %8.1f ms, peak %7.1f MiB"
                  % (label, file_size, seconds * 1e3, peak / 2**20))
        small, large = results["1 KB"], results["20 MB"]
        above = large[2] - small[2]
        print("20 MB run: %.1f MiB above the 1 KB run = %.2f x the file size"
              % (above / 2**20, above / large[0]))
        print("20 MB run: %.2f x the 1 KB run's time" % (large[1] / small[1]))


if __name__ == "__main__":
    main()

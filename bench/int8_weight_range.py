#!/usr/bin/python3
"""What weights over [-64, 64] cost in accuracy against [-127, 127], for
resnet18 and mobilenet_v2 (opset 13, 1x3x224x224, from
runtime/model_test/export_models.py), through `zorv quantize` and
`zorv eval` as a user runs them:

    /usr/bin/python3 bench/int8_weight_range.py BUILD_DIR [SAMPLES [MODEL,...]]

Inputs are image-like (smooth random fields with fine noise, normalised as
torchvision normalises images): SAMPLES (default 32) for calibration and
as many others, held out, for the evaluation. Each model is quantised
with every layer in int8 (--min-cosine -1, its search judged on one
sample only, since nothing is kept float), once per weight range, and
`zorv eval` compares it with the float model over the held-out inputs.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import engine_vs_ort as common

MODELS = ("resnet18", "mobilenet_v2")
MEAN = np.array([0.485, 0.456, 0.406], np.float32).reshape(1, 3, 1, 1)
STD = np.array([0.229, 0.224, 0.225], np.float32).reshape(1, 3, 1, 1)


def image_like(rng):
    """A 1x3x224x224 input: coarse colour fields, edges and fine noise."""
    coarse = rng.random((1, 3, 7, 7)).astype(np.float32)
    smooth = np.kron(coarse, np.ones((1, 1, 32, 32), np.float32))
    fine = rng.normal(0, 0.08, (1, 3, 224, 224)).astype(np.float32)
    x = np.clip(smooth + fine, 0, 1)
    return ((x - MEAN) / STD).astype(np.float32)


def write_list(folder, name, rng, count):
    lines = []
    for k in range(count):
        path = os.path.join(folder, "%s_%d.npy" % (name, k))
        np.save(path, image_like(rng))
        lines.append(os.path.basename(path))
    path = os.path.join(folder, name + ".txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main():
    build = os.path.abspath(sys.argv[1])
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    models = sys.argv[3].split(",") if len(sys.argv) > 3 else MODELS
    cache = os.path.join(build, "model_cache")
    subprocess.run(["/usr/bin/python3", common.EXPORT, cache], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    zorv = os.path.join(build, "bin", "zorv")
    print("weights over [-127, 127] and [-64, 64]: zorv eval against the "
          "float model over %d held-out image-like inputs (%d for "
          "calibration)" % (samples, samples))
    print("%-14s %-6s %-22s %-8s" % ("model", "range", "cosine mean / lowest",
                                     "top-1"))
    with tempfile.TemporaryDirectory(prefix="int8_weight_range_") as work:
        rng = np.random.default_rng(7)
        calib = write_list(work, "calib", rng, samples)
        held_out = write_list(work, "eval", rng, samples)
        one = write_list(work, "one", rng, 1)
        runner = common.Runner(common.engine_argv(build, 1, work))
        for m in models:
            runner.load(m, os.path.join(cache, "current",
                                        m + ".opset13.onnx"))
        runner.close()
        for m in models:
            for weight_range in (127, 64):
                out = os.path.join(work, "%s.w%d.zorv" % (m, weight_range))
                subprocess.run([zorv, "quantize", os.path.join(work, m + ".zorv"),
                                "--dataset", calib, "--eval", one,
                                "--min-cosine", "-1", "--weight-range",
                                str(weight_range), "-o", out], check=True,
                               stdout=subprocess.DEVNULL)
                report = os.path.join(work, "eval.json")
                subprocess.run([zorv, "eval", out, "--dataset", held_out,
                                "--json", report], check=True,
                               stdout=subprocess.DEVNULL)
                with open(report) as f:
                    figures = json.load(f)
                print("%-14s %-6d %s" % (m, weight_range,
                                         summary(figures)))


def summary(figures):
    """The first output's cosine mean / lowest and top-1 agreement."""
    out = figures["outputs"][0]
    text = "%.5f / %.5f" % (out["mean_cosine"], out["min_cosine"])
    if "top1_agreement" in out:
        text += "      %.0f%%" % (100 * out["top1_agreement"])
    return text


if __name__ == "__main__":
    main()

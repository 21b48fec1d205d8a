#!/usr/bin/python3
"""Checks the int8 export against ONNX Runtime: resnet18 as torch.onnx.export
writes it (opset 13, from runtime/model_test/export_models.py) is quantised
by zorv_convert (calibrated on CALIBRATION random inputs), exported with
`zorv export-onnx` as QDQ with uint8 activations, and run on the same
held-out random inputs by ONNX Runtime 1.30 (npm's onnxruntime-node,
installed into BUILD_DIR/ort on first use) and by the engine (`zorv run` on
the model file's int8 graph).

    /usr/bin/python3 bench/int8_export_check.py BUILD_DIR [SAMPLES]

Both compute the same integer graph, so every output element should agree
within one quantisation step of the output (its scale in the model file);
the check passes when at least 99.9 % of the elements do. ONNX Runtime runs
twice: with its graph optimisations ("all": the QDQ patterns on its integer
kernels), which the check judges, and without ("disabled": the float
operators between DequantizeLinear and QuantizeLinear as written). For each
it prints the share that agree, the share exactly equal, the largest
difference in steps and the top-1 agreement; it returns 1 when the judged
share falls short.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx

from engine_vs_ort import install_ort

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORT = os.path.join(HERE, "..", "runtime", "model_test", "export_models.py")
CALIBRATION = 16
REQUIRED_SHARE = 0.999

# Runs one ONNX file on raw float32 inputs in ONNX Runtime: argv is the
# module folder, the graph optimisation level, the model, the input shape
# (comma separated) and pairs of input and output .bin files.
ORT_SCRIPT = r"""
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require(path.resolve(process.argv[2], 'node_modules', 'onnxruntime-node'));
(async () => {
  const session = await ort.InferenceSession.create(process.argv[4], {
    graphOptimizationLevel: process.argv[3], intraOpNumThreads: 2,
    interOpNumThreads: 1,
  });
  const dims = process.argv[5].split(',').map(Number);
  for (let k = 6; k + 1 < process.argv.length; k += 2) {
    const bytes = fs.readFileSync(process.argv[k]);
    const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const out = await session.run(
        {[session.inputNames[0]]: new ort.Tensor('float32', data, dims)});
    const y = out[session.outputNames[0]].data;
    fs.writeFileSync(process.argv[k + 1], Buffer.from(y.buffer, y.byteOffset, y.byteLength));
  }
})().catch((e) => { console.error(e.message); process.exit(1); });
"""


def write_config(path, model, input_name, output_name):
    with open(path, "w") as f:
        f.write(f"""models:
    name: resnet18
    platform: onnx
    model_file_path: {model}
    quantize: true
    dataset: ./dataset.txt
    configs:
        quantized_dtype: asymmetric_quantized-8
        mean_values: [[0, 0, 0]]
        std_values: [[1, 1, 1]]
        quant_img_RGB2BGR: false
    subgraphs:
        input-size-list:
            - 1,3,224,224
        inputs:
            - '{input_name}'
        outputs:
            - '{output_name}'
""")


def output_scale(zorv, model_file, output_name):
    header = json.loads(subprocess.run([zorv, "inspect", "--json", model_file],
                                       check=True, capture_output=True,
                                       text=True).stdout)
    for t in header["quantization"]["tensors"]:
        if t["name"] == output_name:
            return t["scale"]
    sys.exit("the int8 graph does not quantise the output '%s'" % output_name)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    samples = int(sys.argv[2]) if len(sys.argv) == 3 else 8
    zorv = os.path.join(build, "bin", "zorv")
    convert = os.path.join(build, "bin", "zorv_convert")
    cache = os.path.join(build, "model_cache")
    subprocess.run(["/usr/bin/python3", EXPORT, cache], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    source = os.path.join(cache, "current", "resnet18.opset13.onnx")
    graph = onnx.load(source).graph
    input_name, output_name = graph.input[0].name, graph.output[0].name
    ort_dir = os.path.join(build, "ort")
    install_ort(ort_dir)

    rng = np.random.default_rng(2026)
    with tempfile.TemporaryDirectory() as work:
        lines = []
        for k in range(CALIBRATION):
            name = "calibration_%d.npy" % k
            np.save(os.path.join(work, name),
                    rng.normal(0, 1, (1, 3, 224, 224)).astype(np.float32))
            lines.append(name)
        with open(os.path.join(work, "dataset.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        config = os.path.join(work, "resnet18.yml")
        write_config(config, source, input_name, output_name)
        subprocess.run([convert, "-i", config, "-o", os.path.join(work, "out"),
                        "-t", "qx7200"], check=True, stdout=subprocess.DEVNULL)
        model_file = next(
            os.path.join(root, f) for root, _, files in
            os.walk(os.path.join(work, "out")) for f in files
            if f.endswith(".zorv"))
        exported = os.path.join(work, "resnet18_qdq_u8.onnx")
        subprocess.run([zorv, "export-onnx", model_file, "-o", exported],
                       check=True, stdout=subprocess.DEVNULL)
        step = output_scale(zorv, model_file, output_name)

        engine, ort_pairs = [], []
        for k in range(samples):
            x = rng.normal(0, 1, (1, 3, 224, 224)).astype(np.float32)
            npy = os.path.join(work, "input_%d.npy" % k)
            np.save(npy, x)
            out = os.path.join(work, "engine_%d" % k)
            subprocess.run([zorv, "run", model_file, npy, "-o", out,
                            "--threads", "2"],
                           check=True, stdout=subprocess.DEVNULL)
            engine.append(np.load(os.path.join(out, output_name + ".npy")))
            x.tofile(os.path.join(work, "input_%d.bin" % k))
            ort_pairs += [os.path.join(work, "input_%d.bin" % k),
                          os.path.join(work, "ort_%d.bin" % k)]
        script = os.path.join(work, "run_ort.js")
        with open(script, "w") as f:
            f.write(ORT_SCRIPT)
        shares = {}
        print("resnet18 int8, QDQ uint8 export: ONNX Runtime against the "
              "engine on %d inputs (%d output values each, step %.6g)" %
              (samples, engine[0].size, step))
        # "all" runs the QDQ patterns on ONNX Runtime's integer kernels;
        # "disabled" runs the float operators between DequantizeLinear and
        # QuantizeLinear as written.
        for level in ("all", "disabled"):
            subprocess.run(["node", script, ort_dir, level, exported,
                            "1,3,224,224"] + ort_pairs, check=True,
                           stderr=subprocess.DEVNULL)
            ort = [np.fromfile(ort_pairs[2 * k + 1],
                               np.float32).reshape(e.shape)
                   for k, e in enumerate(engine)]
            steps = np.concatenate([np.abs(e - o).ravel() / step
                                    for e, o in zip(engine, ort)])
            shares[level] = float(np.mean(steps <= 1 + 1e-3))
            top1 = sum(int(np.argmax(e) == np.argmax(o))
                       for e, o in zip(engine, ort))
            print("  optimisation %-8s within one step: %.4f %%   exactly "
                  "equal: %.4f %%   largest difference: %.0f steps   top-1 "
                  "agreement: %d/%d" %
                  (level, 100 * shares[level],
                   100 * float(np.mean(steps < 1e-3)), steps.max(), top1,
                   samples))
    share = shares["all"]
    if share < REQUIRED_SHARE:
        print("  FAIL: fewer than %.1f %% of the elements agree within one step"
              % (100 * REQUIRED_SHARE))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

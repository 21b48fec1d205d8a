#!/usr/bin/python3
"""The engine's int8 forward against its float forward and against ONNX
Runtime on the same int8 graph, for resnet18 and mobilenet_v2 (opset 13,
1x3x224x224, from runtime/model_test/export_models.py), one thread,
measured in pairs in one run:

    /usr/bin/python3 bench/int8_vs_ort.py BUILD_DIR [ROUNDS]

The int8 graphs are written by bench/int8_model.py (uint8 activations,
per-channel int8 weights) into BUILD_DIR/model_cache/int8 on first use,
twice: with weights over [-127, 127] ("int8") and over [-64, 64]
("int8w64"). Without VNNI, oneDNN adds pairs of uint8 x int8 products in
int16 with saturation; the engine takes its oneDNN kernels only for
weights that cannot reach it, so the first graph runs most convolutions on
the engine's exact int16 kernel and the second on oneDNN.
Each round runs every model on each side in turn, enough runs for about
0.3 s; the figures are the medians over ROUNDS rounds (default 11). The
runtimes are the line-protocol processes of bench/engine_vs_ort.py.
"""
import os
import statistics
import subprocess
import sys
import tempfile

import engine_vs_ort as common

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = ("resnet18", "mobilenet_v2")


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    cache = os.path.join(build, "model_cache")
    subprocess.run(["/usr/bin/python3", common.EXPORT, cache], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    float_paths = {m: os.path.join(cache, "current", m + ".opset13.onnx")
                   for m in MODELS}
    variants = {"int8": 127, "int8w64": 64}
    int8_paths = {(m, v): os.path.join(cache, "int8", "%s.%s.onnx" % (
        m, v)) for m in MODELS for v in variants}
    os.makedirs(os.path.join(cache, "int8"), exist_ok=True)
    for (m, v), path in int8_paths.items():
        if not os.path.exists(path):
            subprocess.run(["/usr/bin/python3",
                            os.path.join(HERE, "int8_model.py"),
                            float_paths[m], path, "4", "--weight-max",
                            str(variants[v])], check=True)
    ort_dir = os.path.join(build, "ort")
    common.install_ort(ort_dir)
    with tempfile.TemporaryDirectory(prefix="int8_vs_ort_") as work:
        engine = common.Runner(common.engine_argv(build, 1, work))
        ort = common.Runner(["node", os.path.join(HERE, "ort_runner.js"),
                             ort_dir, "1"])
        version = ort.ask("version")
        # (runner, name) of every timing, run in turn each round.
        cases = []
        for m in MODELS:
            for r in (engine, ort):
                r.load(m + ".float", float_paths[m])
                cases.append((r, m + ".float"))
                for v in variants:
                    r.load(m + "." + v, int8_paths[(m, v)])
                    cases.append((r, m + "." + v))
        counts = {c: max(1, int(300 / min(c[0].run(c[1], 2)))) for c in cases}
        times = {}
        for _ in range(rounds):
            for c in cases:
                times.setdefault(c, []).extend(c[0].run(c[1], counts[c]))
        engine.close()
        ort.close()
    med = {c: statistics.median(t) for c, t in times.items()}
    print("int8 against float, engine (runtime.h) and ONNX Runtime %s, "
          "1 thread: median of %d interleaved rounds, ms" % (version, rounds))
    print("%-14s %-8s %10s %10s %10s %10s" % (
        "model", "graph", "engine", "ORT", "eng/ORT", "float/eng"))
    for m in MODELS:
        ef = med[(engine, m + ".float")]
        for v in ["float"] + list(variants):
            e, o = med[(engine, m + "." + v)], med[(ort, m + "." + v)]
            print("%-14s %-8s %10.2f %10.2f %10.2f %9.2fx" % (
                m, v, e, o, e / o, ef / e))


if __name__ == "__main__":
    main()

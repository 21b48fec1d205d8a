#!/usr/bin/python3
"""The engine against ONNX Runtime 1.30 (npm's onnxruntime-node, installed
into BUILD_DIR/ort on first use) on resnet18, mobilenet_v2 and
efficientnet_b0 as torch.onnx.export writes them (opset 13, 1x3x224x224,
from runtime/model_test/export_models.py), measured in pairs in one run:

    /usr/bin/python3 bench/engine_vs_ort.py BUILD_DIR [ROUNDS]
    /usr/bin/python3 bench/engine_vs_ort.py BUILD_DIR --memory

(a) float latency on one thread, the median of every run over ROUNDS
    interleaved rounds (default 11), engine against ONNX Runtime;
(b) resnet18 on every core: each runtime's speed-up over its one thread;
(c) opening a model file and preparing it against creating a session;
(d) the engine's peak memory for a resnet18 run (maxrss of a fresh
    process) against weights + 2 x the two largest activations + 30 MiB;
(e) the machine's limit, fp32 multiply-accumulates per second of one core
    (bench/fma_limit.cc), and each latency as a multiple of the time the
    model's MACs take at that limit.

--memory measures (d) alone, for the engine only (no ONNX Runtime needed).
The model file is written by an earlier process in both modes, so the
fresh process only opens and runs it.

Each runtime is a process answering line commands (build/bench/
engine_runner over runtime.h; bench/ort_runner.js), so the timings are of
the libraries, not of their start-up. Timings on a shared machine are noisy:
the medians of interleaved rounds keep both sides under the same load.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper, shape_inference

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORT = os.path.join(HERE, "..", "runtime", "model_test", "export_models.py")
MODELS = ("resnet18", "mobilenet_v2", "efficientnet_b0")
ORT_VERSION = "1.30"
MIB = 1 << 20


def install_ort(folder):
    package = os.path.join(folder, "node_modules", "onnxruntime-node",
                           "package.json")
    if os.path.exists(package):
        with open(package) as f:
            if json.load(f)["version"].startswith(ORT_VERSION + "."):
                return
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["npm", "install", "--ignore-scripts", "--no-audit",
                    "--no-fund", "--prefix", folder,
                    "onnxruntime-node@" + ORT_VERSION],
                   check=True, stdout=subprocess.DEVNULL)


def model_figures(path):
    """Multiply-accumulates of the Conv, Gemm and MatMul nodes, the weights'
    bytes and the two largest activations' bytes."""
    model = shape_inference.infer_shapes(onnx.load(path))
    g = model.graph
    shapes = {}
    for v in list(g.input) + list(g.value_info) + list(g.output):
        dims = [d.dim_value for d in v.type.tensor_type.shape.dim]
        if dims and all(d > 0 for d in dims):
            shapes[v.name] = dims
    weights = {t.name: list(t.dims) for t in g.initializer}
    shapes.update(weights)
    macs = 0
    for n in g.node:
        if n.op_type == "Conv":
            w = shapes[n.input[1]]
            macs += int(np.prod(shapes[n.output[0]])) * int(np.prod(w[1:]))
        elif n.op_type in ("Gemm", "MatMul"):
            a = shapes[n.input[0]]
            macs += int(np.prod(shapes[n.output[0]])) * a[-1]
    weight_bytes = sum(
        numpy_helper.to_array(t).nbytes for t in g.initializer)
    activations = sorted(
        (int(np.prod(s)) * 4 for name, s in shapes.items()
         if name not in weights), reverse=True)
    return macs, weight_bytes, activations[:2]


class Runner:
    """A runtime process of the line protocol."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply.startswith("ok"):
            sys.exit("%s: %s: %s" % (self.proc.args[0], line, reply or
                                     "no reply"))
        return reply[3:]

    def load(self, name, path):
        return float(self.ask("load %s %s" % (name, path)))

    def run(self, name, count):
        return [float(t) for t in self.ask("run %s %d" % (name, count)).split()]

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


def peak_kib(argv, path):
    """maxrss of a fresh process before and after opening `path` (as
    "resnet18", whose model file an earlier engine runner wrote in the same
    work folder) and running it twice."""
    r = Runner(argv)
    start = int(r.ask("maxrss"))
    r.load("resnet18", path)
    r.run("resnet18", 2)
    peak = int(r.ask("maxrss"))
    r.close()
    return start, peak


def main():
    build = os.path.abspath(sys.argv[1])
    memory_only = sys.argv[2:] == ["--memory"]
    rounds = 11 if memory_only or len(sys.argv) < 3 else int(sys.argv[2])
    cache = os.path.join(build, "model_cache")
    subprocess.run(["/usr/bin/python3", EXPORT, cache], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paths = {m: os.path.join(cache, "current", m + ".opset13.onnx")
             for m in MODELS}
    if memory_only:
        with tempfile.TemporaryDirectory(prefix="engine_memory_") as work:
            runner = Runner(engine_argv(build, 1, work))
            runner.load("resnet18", paths["resnet18"])  # writes the file
            runner.close()
            start, peak = peak_kib(engine_argv(build, 1, work),
                                   paths["resnet18"])
        print("peak memory of a resnet18 run, 1 thread")
        print_engine_peak(start, peak, model_figures(paths["resnet18"]))
        return
    ort_dir = os.path.join(build, "ort")
    install_ort(ort_dir)
    figures = {m: model_figures(paths[m]) for m in MODELS}
    with tempfile.TemporaryDirectory(prefix="engine_vs_ort_") as work:
        measure(build, rounds, paths, figures, ort_dir, work)


def engine_argv(build, threads, work):
    return [os.path.join(build, "bench", "engine_runner"), "--threads",
            str(threads), "--work", work]


def print_engine_peak(start, peak, figures):
    _, weight_bytes, (a1, a2) = figures
    budget = weight_bytes + 2 * (a1 + a2) + 30 * MIB
    print("engine maxrss %.1f MiB (%.1f MiB before opening); budget %.1f "
          "MiB = weights %.1f + 2 x (%.1f + %.1f) + 30: %s" % (
              peak / 1024, start / 1024, budget / MIB, weight_bytes / MIB,
              a1 / MIB, a2 / MIB,
              "within" if peak * 1024 <= budget else "OVER BUDGET"))


def measure(build, rounds, paths, figures, ort_dir, work):
    cores = os.cpu_count()

    def engine(threads):
        return Runner(engine_argv(build, threads, work))

    def ort(threads):
        return Runner(["node", os.path.join(HERE, "ort_runner.js"), ort_dir,
                       str(threads)])

    e1, o1, en, on = engine(1), ort(1), engine(cores), ort(cores)
    version = o1.ask("version")
    limit, isa = e1.ask("fma 1").split()
    limit = float(limit)

    # (a), (b): every model loaded once per runtime; a round runs each
    # model on each side in turn, enough runs for about 0.3 s.
    pairs = [(m, e1, o1) for m in MODELS] + [("resnet18", en, on)]
    for m, eng, rt in pairs:
        eng.load(m, paths[m])
        rt.load(m, paths[m])
    counts = {}
    for m, eng, rt in pairs:
        t = max(min(eng.run(m, 2)), min(rt.run(m, 2)))
        counts[(m, eng)] = max(1, int(300 / t))
    times = {}
    for _ in range(rounds):
        for m, eng, rt in pairs:
            for r in (eng, rt):
                times.setdefault((m, r), []).extend(r.run(m, counts[(m, eng)]))
    # (c): opening, interleaved the same way.
    opens = {}
    for _ in range(rounds):
        for m in MODELS:
            for r in (e1, o1):
                opens.setdefault((m, r), []).append(r.load(m, paths[m]))
    for r in (e1, o1, en, on):
        r.close()
    # (d): fresh processes, so that nothing else loaded counts.
    e_start, e_peak = peak_kib(engine_argv(build, 1, work), paths["resnet18"])
    o_start, o_peak = peak_kib(
        ["node", os.path.join(HERE, "ort_runner.js"), ort_dir, "1"],
        paths["resnet18"])

    med = {k: statistics.median(v) for k, v in times.items()}
    print("engine (runtime.h) against ONNX Runtime %s; %d cores; fp32 FMA "
          "limit %.1f GMAC/s per core (%s)" % (version, cores, limit / 1e9, isa))
    print("\n(a) latency, 1 thread: median of %d interleaved rounds" % rounds)
    print("%-16s %6s %9s %10s %9s %8s %13s %10s" % (
        "model", "GMACs", "floor ms", "engine ms", "ORT ms", "eng/ORT",
        "engine/floor", "ORT/floor"))
    for m in MODELS:
        macs = figures[m][0]
        floor = macs / limit * 1e3
        e, o = med[(m, e1)], med[(m, o1)]
        print("%-16s %6.3f %9.2f %10.2f %9.2f %8.2f %12.2fx %9.2fx" % (
            m, macs / 1e9, floor, e, o, e / o, e / floor, o / floor))
    print("\n(b) resnet18 on %d cores" % cores)
    floor = figures["resnet18"][0] / (limit * cores) * 1e3
    for label, one, many in (("engine", e1, en), ("ORT", o1, on)):
        t = med[("resnet18", many)]
        print("%-6s %8.2f ms  speed-up %.2fx over 1 thread, %.2fx the "
              "%d-core floor of %.2f ms" % (
                  label, t, med[("resnet18", one)] / t, t / floor, cores,
                  floor))
    print("\n(c) open and prepare (engine: model file; ORT: session "
          "creation), median of %d rounds" % rounds)
    for m in MODELS:
        e = statistics.median(opens[(m, e1)])
        o = statistics.median(opens[(m, o1)])
        print("%-16s engine %8.2f ms  ORT %8.2f ms  ratio %.2f" % (m, e, o,
                                                                 e / o))
    print("\n(d) peak memory of a resnet18 run, 1 thread")
    print_engine_peak(e_start, e_peak, figures["resnet18"])
    print("ORT    maxrss %.1f MiB (%.1f MiB of node before opening)" % (
        o_peak / 1024, o_start / 1024))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Whole-process figures of the demo generator's data path.

Runs, in one session and alternating so that the machine's load falls on
all of them alike: gen_cpp with data preparation over a float32 .npy input
of 1x3x1024x1024 and 1x3x2048x2048, a numpy script doing the same steps
(np.load, transpose to channel-last, np.save), and the copy floor (cp -a of
the template tree and the input copied twice). gen_cpp and the floor both
start with no earlier copy in place, removed outside the timing; a second
pair times the same with the earlier copy removed inside it, as gen_cpp
does when it replaces the demo of a previous run. Prints medians, peak
memory and the ratios against the baselines.

Then the start-up of a .npy-only generation: the generator's process
returning at once (its libraries loaded) against /bin/true and against a
C++ program that only starts (bench/cxx_start.cc), and a whole
generation from a tiny .npy against /bin/true and against cp -a of the
template tree alone.

Usage: bench/data_path.py [build folder] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
GEN = os.path.join(BUILD, "bench", "gen_cpp_run")
CXX_START = os.path.join(BUILD, "bench", "cxx_start")
TEMPLATE = os.path.join(BUILD, "zorv", "3rdparty", "demo_forge")
NUMPY_STEPS = """
import sys, numpy as np
a = np.load(sys.argv[1])
np.save(sys.argv[2], a.transpose(0, 2, 3, 1))
"""


def run(argv):
    """Wall time (s) of one process."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_mib(argv):
    """Peak resident memory (MiB) of one process, measured by /usr/bin/time
    so that none of this script's own memory is counted."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv,
                       stdout=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1]) / 1024.0


def measure(commands, runs=None):
    """Runs every command RUNS (or `runs`) times, interleaved; median times
    per name, then the peak memory of one more run of each. Work done by
    argv_of() itself, such as removing an earlier output, is not timed."""
    times = {name: [] for name in commands}
    for _ in range(runs or RUNS):
        for name, argv_of in commands.items():
            times[name].append(run(argv_of()))
    peaks = {name: peak_mib(argv_of()) for name, argv_of in commands.items()}
    return {n: statistics.median(t) for n, t in times.items()}, peaks


def data_path(work, side):
    shape = (1, 3, side, side)
    source = os.path.join(work, "input.npy")
    np.save(source, np.random.default_rng(0).random(shape, dtype=np.float32))
    with open(os.path.join(work, "dataset.txt"), "w") as f:
        f.write(source + "\n")
    script = os.path.join(work, "steps.py")
    with open(script, "w") as f:
        f.write(NUMPY_STEPS)
    out = os.path.join(work, "out")
    floor = os.path.join(work, "floor")
    os.makedirs(out, exist_ok=True)

    def gen_argv():
        return [GEN, out, os.path.join(work, "dataset.txt")] + [str(d) for d in shape]

    def gen():
        shutil.rmtree(os.path.join(out, "zorv_deploy_demo"), ignore_errors=True)
        return gen_argv()

    def numpy_steps():
        return ["/usr/bin/python3", script, source, os.path.join(work, "np_out.npy")]

    def copy_floor():
        shutil.rmtree(floor, ignore_errors=True)
        return ["/bin/sh", "-c",
                'cp -a "$0" "$1" && cp "$2" "$1/a.npy" && cp "$2" "$1/b.npy"',
                TEMPLATE, floor, source]

    def copy_floor_replacing():
        return ["/bin/sh", "-c",
                'rm -rf "$1" && cp -a "$0" "$1" && cp "$2" "$1/a.npy" && cp "$2" "$1/b.npy"',
                TEMPLATE, floor, source]

    times, peaks = measure({"gen_cpp": gen, "numpy": numpy_steps,
                            "copy floor": copy_floor,
                            "gen_cpp again": gen_argv,
                            "floor again": copy_floor_replacing})
    startup_peak = peak_mib([GEN, "--startup"])
    array_mib = np.prod(shape) * 4 / 2**20
    print("gen_cpp with data preparation, 1x3x%dx%d float32 (%d runs, medians)"
          % (side, side, RUNS))
    for name in times:
        print("  %-11s %8.1f ms   peak %6.1f MiB" % (name, times[name] * 1e3, peaks[name]))
    print("  gen_cpp / copy floor  %.2fx   (target <= 1.5x at 2048)"
          % (times["gen_cpp"] / times["copy floor"]))
    print("  replacing the previous copy: gen_cpp again / floor again  %.2fx"
          % (times["gen_cpp again"] / times["floor again"]))
    print("  numpy / gen_cpp       %.2fx   (target >= 3x at 2048)"
          % (times["numpy"] / times["gen_cpp"]))
    above = peaks["gen_cpp"] - startup_peak
    print("  peak above start-up   %.1f MiB = %.2fx the array (target <= 2x + 20 MiB = %.1f MiB)"
          % (above, above / array_mib, 2 * array_mib + 20))


def startup(work):
    source = os.path.join(work, "tiny.npy")
    np.save(source, np.zeros((1, 3, 2, 2), dtype=np.float32))
    with open(os.path.join(work, "dataset.txt"), "w") as f:
        f.write(source + "\n")
    out = os.path.join(work, "out")
    copy = os.path.join(work, "copy")
    os.makedirs(out, exist_ok=True)

    def generation():
        shutil.rmtree(os.path.join(out, "zorv_deploy_demo"), ignore_errors=True)
        return [GEN, out, os.path.join(work, "dataset.txt"), "1", "3", "2", "2"]

    def template_copy():
        shutil.rmtree(copy, ignore_errors=True)
        return ["cp", "-a", TEMPLATE, copy]

    times, _ = measure({
        "start-up": lambda: [GEN, "--startup"],
        "C++ start-up": lambda: [CXX_START],
        "generation": generation,
        "cp -a": template_copy,
        "/bin/true": lambda: ["/bin/true"],
    }, runs=RUNS * 10)
    true = times["/bin/true"]
    print("start-up of a .npy-only generation (%d runs, medians)" % (RUNS * 10))
    print("  /bin/true                          %5.2f ms" % (true * 1e3))
    print("  generator start-up                 %5.2f ms  %.2fx /bin/true   (target <= 3x)"
          % (times["start-up"] * 1e3, times["start-up"] / true))
    print("  a C++ program that only starts     %5.2f ms  %.2fx /bin/true"
          % (times["C++ start-up"] * 1e3, times["C++ start-up"] / true))
    print("  whole generation from a 1x3x2x2    %5.2f ms  %.2fx /bin/true, %.2fx cp -a of the template (%.2f ms)"
          % (times["generation"] * 1e3, times["generation"] / true,
             times["generation"] / times["cp -a"], times["cp -a"] * 1e3))


def main():
    for side in (1024, 2048):
        with tempfile.TemporaryDirectory() as work:
            data_path(work, side)
    with tempfile.TemporaryDirectory() as work:
        startup(work)


if __name__ == "__main__":
    main()

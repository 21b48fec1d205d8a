#!/usr/bin/python3
"""Start-up cost of the converter: a whole-process float conversion of the
shipped example against /bin/true, as the median wall time of many runs.

    /usr/bin/python3 bench/startup.py BUILD_DIR [BASELINE_PROGRAM] [RUNS]

Prints the medians and the ratio of the conversion to /bin/true; with a
baseline zorv_convert program (an older build), also its figures and the
ratio of the two conversions, measured in the same run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "tiny_classifier")


def median_ms(argv, runs, cwd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    build = os.path.abspath(sys.argv[1])
    baseline = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    with tempfile.TemporaryDirectory() as work:
        ex = os.path.join(work, "ex")
        shutil.copytree(EXAMPLE, ex)
        with open(os.path.join(ex, "model_config.yml")) as f:
            text = f.read().replace("quantize: true", "quantize: false")
        with open(os.path.join(ex, "float.yml"), "w") as f:
            f.write(text)
        args = ["-i", "ex/float.yml", "-o", "out", "-t", "qx7200"]
        convert = [os.path.join(build, "bin", "zorv_convert")] + args
        subprocess.run(convert, cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        true_ms = median_ms(["/bin/true"], runs, work)
        convert_ms = median_ms(convert, runs, work)
        if baseline:
            base_ms = median_ms([baseline] + args, runs, work)
    print("/bin/true                     %7.2f ms" % true_ms)
    print("float conversion              %7.2f ms  (%.2f x /bin/true)"
          % (convert_ms, convert_ms / true_ms))
    if baseline:
        print("baseline float conversion     %7.2f ms  (%.2f x /bin/true)"
              % (base_ms, base_ms / true_ms))
        print("conversion / baseline         %7.2f" % (convert_ms / base_ms))


if __name__ == "__main__":
    main()

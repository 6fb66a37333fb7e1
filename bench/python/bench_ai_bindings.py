"""The models' Python surface beside the same work in C++ (bench_ClassicModels).

- LinearRegressionEstimator.encode_encrypt of 100000 x 8 samples and their 100000 labels (SEAL CKKS,
  insecure, 4096 slots), as BM_LinearRegressionEncodeEncrypt does in C++.

- KMeansOpt.kmeans_hamming on 20000 rows of 64 bits (about one in ten set, the same bits as in C++) into 16
  clusters, all 10 iterations, groups of 8, as BM_KmeansHammingTenIterations does in C++.

Targets: the encoding within 1.1x of its C++ time (each array copied once into its tensor, nothing per
element in Python); the clustering within 1.05x (two conversions of the array).

Usage (from the repository root, after building):
    OMP_NUM_THREADS=1 PYTHONPATH=build/python KESTROVA_RESOURCES_DIR=$PWD/resources \\
        .venv/bin/python bench/python/bench_ai_bindings.py [--cpp build/bench] [--repeats N]
With --cpp, the C++ benchmark of the same work runs too and the ratio is printed.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import _pykestrova_cppwrappers as k

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_record_linkage import cpp_times  # noqa: E402

ROWS, FEATURES = 100000, 8


def encode_encrypt_time(repeats):
    he = k.SealCkksContext()
    he.init(k.HeConfigRequirement.insecure(num_slots=4096, multiplication_depth=8, fractional_part_precision=40,
                                           integer_part_precision=20))
    est = k.LinearRegressionEstimator(he)
    i = np.arange(ROWS * FEATURES)
    x = (0.001 * (i % 997) - 0.5).reshape(ROWS, FEATURES)
    y = (0.002 * (np.arange(ROWS) % 499) - 0.5).reshape(ROWS, 1)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        est.encode_encrypt([x, y])
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def kmeans_hamming_time(repeats):
    i = np.arange(20000 * 64, dtype=np.uint64)
    arr = (((i * np.uint64(2654435761)) & np.uint64(0xFFFFFFFF)) < 429496730).astype(np.float64).reshape(20000, 64)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        k.KMeansOpt.kmeans_hamming(16, arr, 20000, 64, 10, 8, 0)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", help="directory of bench_ClassicModels")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    py = {"BM_LinearRegressionEncodeEncrypt": encode_encrypt_time(args.repeats),
          "BM_KmeansHammingTenIterations": kmeans_hamming_time(args.repeats)}
    cpp = {}
    if args.cpp:
        cpp = cpp_times(os.path.join(args.cpp, "bench_ClassicModels"), "|".join(py))
    print("%-36s %12s %12s %8s" % ("benchmark", "python_s", "cpp_s", "ratio"))
    for name, t in py.items():
        c = cpp.get(name)
        print("%-36s %12.6f %12s %8s" % (name, t, "%.6f" % c if c else "-", "%.3f" % (t / c) if c else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

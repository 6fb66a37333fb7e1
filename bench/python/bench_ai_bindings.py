"""The models' Python surface beside the same work in C++ (bench_ClassicModels, bench_RandomForests).

- LinearRegressionEstimator.encode_encrypt of 100000 x 8 samples and their 100000 labels (SEAL CKKS,
  insecure, 4096 slots), as BM_LinearRegressionEncodeEncrypt does in C++.

- KMeansOpt.kmeans_hamming on 20000 rows of 64 bits (about one in ten set, the same bits as in C++) into 16
  clusters, all 10 iterations, groups of 8, as BM_KmeansHammingTenIterations does in C++.

- CrfPlain.predict_proba of 10000 one-hot samples by a forest of 50 trees of depth 6 (seed 1, fitted on the
  mockup on 4096 samples), as BM_CrfPlainPredictProbaSmall does in C++.

Targets: the encoding within 1.1x of its C++ time (each array copied once into its tensor, nothing per
element in Python); the clustering within 1.05x (two conversions of the array); the forest's prediction
within 1.05x (one conversion in, one out).

Usage (from the repository root, after building):
    OMP_NUM_THREADS=1 PYTHONPATH=build/python KESTROVA_RESOURCES_DIR=$PWD/resources \\
        .venv/bin/python bench/python/bench_ai_bindings.py [--cpp build/bench] [--repeats N]
With --cpp, the C++ benchmarks of the same work run too (with the same OMP_NUM_THREADS) and the ratios are
printed.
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


def crf_data(n):
    """n one-hot samples [n, 12] and their labels [n, 1], as data() of bench_RandomForests makes them."""
    s = np.arange(n)
    a, b, c = (s * 7) % 4, (s * 5 + s // 3) % 5, (s * 3 + s // 7) % 3
    x = np.zeros((n, 12))
    x[s, a] = 1
    x[s, 4 + b] = 1
    x[s, 9 + c] = 1
    return x, ((a + b + c) % 2).astype(float).reshape(n, 1)


def crf_predict_proba_time(repeats):
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(num_slots=4096, multiplication_depth=4, fractional_part_precision=40,
                                           integer_part_precision=20))
    crf = k.Crf(he)
    crf.set_hyper_params(50, 6, [{0, 1, 2, 3}, {9, 10, 11}], [{4, 5, 6, 7, 8}], 1)
    crf.fit(*crf.encode_encrypt_input(*crf_data(4096)))
    plain = crf.decrypt_decode()
    x, _ = crf_data(10000)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        plain.predict_proba(x)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# (C++ benchmark name, its program, the Python timing of the same work)
BENCHMARKS = [
    ("BM_LinearRegressionEncodeEncrypt", "bench_ClassicModels", encode_encrypt_time),
    ("BM_KmeansHammingTenIterations", "bench_ClassicModels", kmeans_hamming_time),
    ("BM_CrfPlainPredictProbaSmall", "bench_RandomForests", crf_predict_proba_time),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", help="directory of bench_ClassicModels and bench_RandomForests")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print("%-36s %12s %12s %8s" % ("benchmark", "python_s", "cpp_s", "ratio"))
    for name, program, python_time in BENCHMARKS:
        py = python_time(args.repeats)
        cpp = None
        if args.cpp:
            cpp = cpp_times(os.path.join(args.cpp, program), name + "/")[name]
        print("%-36s %12.6f %12s %8s" % (name, py, "%.6f" % cpp if cpp else "-",
                                         "%.3f" % (py / cpp) if cpp else "-"), flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())

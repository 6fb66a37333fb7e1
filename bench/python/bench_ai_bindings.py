"""The models' Python surface beside the same work in C++ (bench_ClassicModels, bench_RandomForests,
bench_Statistics).

- LinearRegressionEstimator.encode_encrypt of 100000 x 8 samples and their 100000 labels (SEAL CKKS,
  insecure, 4096 slots), as BM_LinearRegressionEncodeEncrypt does in C++.

- KMeansOpt.kmeans_hamming on 20000 rows of 64 bits (about one in ten set, the same bits as in C++) into 16
  clusters, all 10 iterations, groups of 8, as BM_KmeansHammingTenIterations does in C++.

- The logistic regression of BM_LogisticRegressionIo (32 features, degree-9 sigmoid, read from a JSON weights
  buffer, compiled for SEAL CKKS at 8192 slots and batch size 8192): ModelIoEncoder.encode_encrypt of 8192
  samples, HeModel.predict of that one batch and ModelIoEncoder.decrypt_decode_output, each timed alone.

- CrfPlain.predict_proba of 10000 one-hot samples by a forest of 50 trees of depth 6 (seed 1, fitted on the
  mockup on 4096 samples), as BM_CrfPlainPredictProbaSmall does in C++.

- StatisticsCalculator of a heat map and simple statistics over one chunk of 8192 rows and 6 columns of
  normal samples (SEAL CKKS, insecure, 8192 slots, depth 6): compute and decrypt_decode, as
  BM_CalculatorComputeDecryptDecode does in C++.

- The 28 x 28 network of bench_NeuralNet (two 3 x 3 convolutions of 2 filters, square after the first, a
  flatten and dense layers 1152 -> 16 -> 10 with a square between; random weights in [-0.1, 0.1]) read from
  its Keras JSON architecture, compiled for SEAL CKKS at 8192 slots (security off) and encrypted:
  HeModel.predict of one batch of the profile's batch size, beside the predict_ms of
  BM_NeuralNetLatency/threads:1/batch:1. Both profiles' modes and tile layouts are printed, to be the same.
  (Not from ONNX: the ONNX reader gives a square as a degree-2 polynomial, whose coefficients an encrypted
  network encrypts.)

Targets: the encoding within 1.1x of its C++ time (each array copied once into its tensor, nothing per
element in Python); the clustering within 1.05x (two conversions of the array); the forest's prediction
within 1.05x (one conversion in, one out); the logistic regression's three steps within 1.05x (each array
copied once into its tensor or out of it); the calculator within 1.05x (the JSON result converted once); the network's prediction within 1.05x (nothing
crosses but the two EncryptedData objects).

Usage (from the repository root, after building):
    OMP_NUM_THREADS=1 PYTHONPATH=build/python KESTROVA_RESOURCES_DIR=$PWD/resources \\
        .venv/bin/python bench/python/bench_ai_bindings.py [--cpp build/bench] [--repeats N]
With --cpp, the C++ benchmarks of the same work (bench_ClassicModels, bench_RandomForests, bench_Statistics,
bench_NeuralNet) run too (with the same OMP_NUM_THREADS) and the ratios are
printed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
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


def calculator_time(repeats):
    he = k.HeContext.create("SEAL_CKKS", k.HeConfigRequirement.insecure(
        num_slots=8192, multiplication_depth=6, fractional_part_precision=40, integer_part_precision=10))
    x = np.random.default_rng(17).normal(size=(8192, 6))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chunk.csv")
        np.savetxt(path, x, delimiter=",", header=",".join("c%d" % i for i in range(6)), comments="")
        data = k.AnalysisData(he)
        data.encode_encrypt(k.AnalysisDataPlain(path))
    calc = k.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data.get_data())
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        calc.compute().decrypt_decode()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# (C++ benchmark name, its program, the Python timing of the same work)
BENCHMARKS = [
    ("BM_LinearRegressionEncodeEncrypt", "bench_ClassicModels", encode_encrypt_time),
    ("BM_KmeansHammingTenIterations", "bench_ClassicModels", kmeans_hamming_time),
    ("BM_CrfPlainPredictProbaSmall", "bench_RandomForests", crf_predict_proba_time),
    ("BM_CalculatorComputeDecryptDecode", "bench_Statistics", calculator_time),
]


LR_FEATURES, LR_SAMPLES = 32, 8192
LR_STEPS = ("encode_encrypt", "predict", "decrypt_decode")


def logistic_regression_times(repeats):
    """Median seconds of each step of BM_LogisticRegressionIo, through Python."""
    coef = ", ".join(repr(0.02 * (i % 9) - 0.08) for i in range(LR_FEATURES))
    weights = ('{"coef_": [[%s]], "intercept_": [0.1]}' % coef).encode()
    hp = k.PlainModelHyperParams()
    hp.logistic_regression_activation = k.LRActivation.SIGMOID_POLY_9
    plain = k.PlainModel.create(hp, [weights], ["w.json"])
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(8192)
    req.optimize_for_batch_size(LR_SAMPLES)
    profile = k.HeModel.compile(plain, req)
    he = k.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = (0.05 * (np.arange(LR_SAMPLES * LR_FEATURES) % 13) - 0.3).reshape(LR_SAMPLES, LR_FEATURES)
    times = {step: [] for step in LR_STEPS}
    for _ in range(repeats):
        t0 = time.perf_counter()
        data = k.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        t1 = time.perf_counter()
        out = k.EncryptedData(he)
        model.predict(out, data)
        t2 = time.perf_counter()
        encoder.decrypt_decode_output(out)
        t3 = time.perf_counter()
        for step, t in zip(LR_STEPS, (t1 - t0, t2 - t1, t3 - t2)):
            times[step].append(t)
    return {step: statistics.median(v) for step, v in times.items()}


def keras_layer(class_name, name, **config):
    config.update(name=name, trainable=True, dtype="float32")
    return {"class_name": class_name, "config": config}


def conv28_architecture():
    """The 28 x 28 network of bench_NeuralNet as a Keras JSON architecture (channels last: one channel, so the
    same values in the same order as the C++ network's channels-first input)."""
    def conv(name):
        return keras_layer("Conv2D", name, filters=2, kernel_size=[3, 3], strides=[1, 1], padding="valid",
                           data_format="channels_last", dilation_rate=[1, 1], groups=1, activation="linear",
                           use_bias=True)

    def dense(name, units):
        return keras_layer("Dense", name, units=units, activation="linear", use_bias=True)

    layers = [keras_layer("InputLayer", "input", batch_input_shape=[None, 28, 28, 1], sparse=False, ragged=False),
              conv("conv_1"), keras_layer("SquareActivation", "square_1"), conv("conv_2"),
              keras_layer("Flatten", "flatten", data_format="channels_last"), dense("dense_1", 16),
              keras_layer("SquareActivation", "square_2"), dense("dense_2", 10)]
    return json.dumps({"class_name": "Sequential", "config": {"name": "conv28", "layers": layers},
                       "keras_version": "2.12.0", "backend": "tensorflow"}).encode()


def neural_net_predict_time(repeats):
    """Median seconds of HeModel.predict of one batch of the 28 x 28 network, and the profile's mode and tile
    layout."""
    hp = k.PlainModelHyperParams()
    hp.init_random_weights = True
    hp.min_rand_value = -0.1
    hp.max_rand_value = 0.1
    plain = k.PlainModel.create(hp, [conv28_architecture()], ["conv28.json"])
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_fixed_num_slots(8192)
    req.set_not_secure()
    profile = k.HeModel.compile(plain, req)
    he = k.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    batch = max(1, profile.get_optimal_batch_size())
    images = np.random.default_rng(5).uniform(0, 1, (batch, 28, 28, 1))
    data = k.EncryptedData(he)
    encoder.encode_encrypt(data, [images])
    times = []
    for _ in range(repeats):
        out = k.EncryptedData(he)
        start = time.perf_counter()
        model.predict(out, data)
        times.append(time.perf_counter() - start)
    return statistics.median(times), "%s %s" % (json.loads(profile.to_string())["mode_name"],
                                                 profile.get_tile_layout().to_string())


def cpp_counters(program, pattern, repeats, labels=None):
    """Median over repetitions of each counter of each benchmark of program matching pattern; the benchmarks'
    labels go into labels when given."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_repetitions=%d" % repeats,
                        "--benchmark_out=" + path, "--benchmark_out_format=json"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path) as f:
            out = json.load(f)
    values = {}
    for b in out["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["name"].split("/")[0]
        if labels is not None and b.get("label"):
            labels[name] = b["label"]
        for key, value in b.items():
            if key.endswith("_ms"):
                values.setdefault(name, {}).setdefault(key, []).append(value * 1e-3)
    return {name: {key: statistics.median(v) for key, v in c.items()} for name, c in values.items()}


def print_row(name, py, cpp):
    print("%-40s %12.6f %12s %8s" % (name, py, "%.6f" % cpp if cpp else "-", "%.3f" % (py / cpp) if cpp else "-"),
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", help="directory of bench_ClassicModels, bench_RandomForests and bench_Statistics")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print("%-40s %12s %12s %8s" % ("benchmark", "python_s", "cpp_s", "ratio"))
    for name, program, python_time in BENCHMARKS:
        py = python_time(args.repeats)
        cpp = None
        if args.cpp:
            cpp = cpp_times(os.path.join(args.cpp, program), name + "/")[name]
        print_row(name, py, cpp)
    lr_py = logistic_regression_times(args.repeats)
    lr_cpp = {}
    if args.cpp:
        lr_cpp = cpp_counters(os.path.join(args.cpp, "bench_ClassicModels"), "LogisticRegressionIo/",
                              args.repeats).get("BM_LogisticRegressionIo", {})
    for step in LR_STEPS:
        print_row("BM_LogisticRegressionIo:" + step, lr_py[step], lr_cpp.get(step + "_ms"))
    nn_py, nn_profile = neural_net_predict_time(args.repeats)
    nn_cpp, nn_labels = {}, {}
    if args.cpp:
        nn_cpp = cpp_counters(os.path.join(args.cpp, "bench_NeuralNet"), "NeuralNetLatency/threads:1/batch:1/",
                              args.repeats, nn_labels).get("BM_NeuralNetLatency", {})
    print_row("BM_NeuralNetLatency:predict", nn_py, nn_cpp.get("predict_ms"))
    print("  profiles: python %s; c++ %s" % (nn_profile, nn_labels.get("BM_NeuralNetLatency", "-")))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Record linkage and private set intersection through the Python module,
beside the same work in C++ (bench_RecordLinkage, bench_Psi).

- Record linkage: one two-party equality iteration (first, last and dob
  equal) on 10000 generated records per party, timed from the rules being
  set to party A's match, as BM_EqualityIterationSmall times it in C++.
- Private set intersection at bench_Psi's sizes: insert_to_hash of 4096 UIDs
  of 32 bits (SEAL_CKKS, insecure, 8192 slots), the rearrangement of 8192
  bins, generate_indicator_vector of a client of 4096 UIDs against a source
  of 4096, multiply_indicator_vectors of 8 vectors, and compaction of 8, 16
  and 32 rows on the mockup.

Target: every Python time within 1.05x of its C++ time (no per-record Python
work; each array is copied once, into the library's vector or tensor).

Usage (from the repository root, after building):
    OMP_NUM_THREADS=1 PYTHONPATH=build/python KESTROVA_RESOURCES_DIR=$PWD/resources \
        .venv/bin/python bench/python/bench_record_linkage.py [--cpp build/bench]
With --cpp, the C++ benchmarks of the same work run too (on 1 thread) and the
ratios are printed. The generated records follow bench_RecordLinkage's form
(random names, dates from 1940 to 2009) but come from Python's generator.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

import _pykestrova_cppwrappers as k

NUM_RECORDS = 10000
SECRET = np.array([0x1234, 0x5678], dtype=np.uint64)


def best_of(f, repeats, returns_setup=False):
    """The shortest of repeats runs of f (seconds); with returns_setup, f()
    returns the seconds of its set-up, which are not counted."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = f()
        excluded = result if returns_setup else 0.0
        best = min(best, time.perf_counter() - start - excluded)
    return best


# ----- Record linkage -----

def write_records(path, n):
    gen = random.Random(2027)

    def name():
        return chr(ord("A") + gen.randrange(26)) + "".join(
            chr(ord("a") + gen.randrange(26)) for _ in range(4 + gen.randrange(5)))

    with open(path, "w") as f:
        for i in range(n):
            f.write("%d,%s,%s,%d-%d-%d\n" % (i, name(), name(), 1940 + gen.randrange(70),
                                             1 + gen.randrange(12), 1 + gen.randrange(28)))


def equality_iteration(csv_path):
    config = k.RecordLinkageConfig()
    config.set_records_fields(["id", "first", "last", "dob"], "first")
    config.set_num_bands_and_size_bands(10, 5)
    rule = k.RecordLinkageRule(config)
    for f in ("first", "last", "dob"):
        rule.set_field(f, k.RL_RULE_EQUAL)

    def run():
        setup = time.perf_counter()
        a = k.RecordLinkageManager(config)
        b = k.RecordLinkageManager(config)
        a.init_records_from_file(csv_path, NUM_RECORDS)
        b.init_records_from_file(csv_path, NUM_RECORDS)
        a.set_current_rule(rule)
        b.set_current_rule(rule)
        setup = time.perf_counter() - setup
        pa = a.encrypt_fields_for_equal_rule()
        pb = b.encrypt_fields_for_equal_rule()
        a.apply_secret_key_to_records(pb)
        b.apply_secret_key_to_records(pa)
        a.match_records_by_equal_rule(pa, pb)
        return setup

    return best_of(run, 1, returns_setup=True)


# ----- Private set intersection -----

def uids_of(n):
    return np.array([1 + (i * 2654435761) % 4294967291 for i in range(n)], dtype=np.uint64)


def seal(depth):
    return k.HeContext.create("SEAL_CKKS", k.HeConfigRequirement.insecure(8192, depth, 40, 10))


def interleaved_shape(rows, slots, cols):
    s = k.TTShape()
    s.add_dim(k.TTDim(rows, slots, 1, False, True))
    s.add_dim(k.TTDim(cols, 1))
    return s


def psi_times():
    res = {}
    n = 4096
    he = seal(1)
    client = k.RtsPsiManager(he, he, 1, uids_of(n), np.zeros((n, 1)), SECRET, 32)
    res["BM_InsertToHash"] = best_of(client.insert_to_hash, 10)

    bins = 8192
    vec = k.TTEncoder(he).encode_encrypt(interleaved_shape(bins, he.slot_count(), 1),
                                         np.zeros((bins, 1)))
    mapping = np.array([(r * 7919) % bins for r in range(bins // 2)], dtype=np.uint64)
    aggregator = k.AggregatorPsiManager(he, he)
    res["BM_Rearrange"] = best_of(lambda: aggregator.rearrange_indicator_vector(vec, mapping), 10)

    he = seal(9)
    source_uids = uids_of(n)
    client_uids = np.concatenate([source_uids[: n // 2],
                                  np.arange(n // 2, dtype=np.uint64) + np.uint64(0x80000000)])
    source = k.RtsPsiManager(he, he, 1, source_uids, np.zeros((n, 1)), SECRET, 32)
    client = k.RtsPsiManager(he, he, 2, client_uids, np.zeros((n, 1)), SECRET, 32)
    table = source.insert_to_hash()
    res["BM_GenerateIndicatorVector/1"] = best_of(
        lambda: client.generate_indicator_vector(1, table), 1)

    enc = k.TTEncoder(he)
    vals = (np.arange(n) % 2).astype(np.float64).reshape(n, 1)
    vectors = k.CTileTensorVector(
        [enc.encode_encrypt(interleaved_shape(n, he.slot_count(), 1), vals) for _ in range(8)])
    ids = np.arange(2, 10, dtype=np.uint8)
    res["BM_MultiplyIndicatorVectors"] = best_of(
        lambda: source.multiply_indicator_vectors(ids, vectors), 10)

    for rows in (8, 16, 32):
        mock = k.MockupContext()
        mock.init(k.HeConfigRequirement.insecure(64, 60, 20, 10))
        m = k.RtsPsiManager(mock, mock, 1, uids_of(rows), np.zeros((rows, 4)), SECRET, 32)
        v = k.TTEncoder(mock).encode_encrypt(
            interleaved_shape(rows, mock.slot_count(), 1),
            np.array([[1.0 if i % 3 == 0 else 0.0] for i in range(rows)]))
        res["BM_Compaction/%d" % rows] = best_of(lambda: m.compaction(v), 10)
    return res


def cpp_times(program, pattern):
    """Real time in seconds of each benchmark of program matching pattern (the median of a repeated one)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_out=" + path,
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL)
        with open(path) as f:
            out = f.read()
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # A repeated benchmark's median is named after its run: "BM_X/repeats:5_median" reads as "BM_X".
        name = b.get("run_name", b["name"]).split("/iterations")[0].split("/real_time")[0].split("/repeats:")[0]
        res[name] = b["real_time"] * scale[b["time_unit"]]
    return res


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", help="directory of bench_RecordLinkage and bench_Psi")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        csv_path = os.path.join(tmp, "records.csv")
        write_records(csv_path, NUM_RECORDS)
        py = {"BM_EqualityIterationSmall/1": equality_iteration(csv_path)}
    py.update(psi_times())

    cpp = {}
    if args.cpp:
        cpp.update(cpp_times(os.path.join(args.cpp, "bench_RecordLinkage"),
                             "BM_EqualityIterationSmall/1/"))
        cpp.update(cpp_times(os.path.join(args.cpp, "bench_Psi"),
                             "BM_(InsertToHash|Rearrange|GenerateIndicatorVector/1/|"
                             "MultiplyIndicatorVectors|Compaction)"))
    print("%-32s %12s %12s %8s" % ("benchmark", "python_s", "cpp_s", "ratio"))
    for name, t in py.items():
        c = cpp.get(name)
        print("%-32s %12.6f %12s %8s" % (name, t, "%.6f" % c if c else "-",
                                         "%.3f" % (t / c) if c else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Encoding large inputs through the Python value layer, this module beside another build of it.

`TTEncoder.encode` of a 512 x 1024 tensor into 64 tiles of 8192 slots (524,288 values) on OpenFheBgvContext
(t = 65537) and on SEAL_CKKS, from every input form the value layer reads: nested lists of ints and of floats,
numpy arrays of int64, uint64, int32, float64, float32 and object dtype, a memoryview, a pandas DataFrame (when
pandas is installed) and an object with `__array__` only. Every value is below 2^15 in magnitude, so no form
takes the road of ints beyond 2^53: what is timed is what every call pays for looking.

Each build runs in processes of its own (the two modules share a name), alternately, one process per round and
build; a round times every form `--repeats` times and keeps the median; the figure of a form is the median over
the rounds, of wall-clock time and of processor time (run with OMP_NUM_THREADS=1, so that the processor time is
that of the one thread, and is what a loaded machine disturbs least). Target: no form more than 1.1x the other
build.

Usage (from the repository root, after building the Python module; the previous release's module beside):
    OMP_NUM_THREADS=1 taskset -c 4 .venv/bin/python bench/python/bench_plain_values.py \
        --old /work/prev/build/python:/work/prev/resources --new build/python:resources
Options: --rounds (default 6), --repeats (default 3), --forms NAME... (default every form),
--contexts BGV SEAL_CKKS.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROWS, COLS, TILE = 512, 1024, [8, 1024]


class ArrayLike:
    """An array-like that numpy reads only through __array__."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)


def forms(np):
    """name -> a function that makes that input form (called outside the timing)."""
    ints = np.random.default_rng(1).integers(-30000, 30000, size=(ROWS, COLS))
    made = {
        "nested list of ints": lambda: ints.tolist(),
        "nested list of floats": lambda: ints.astype(np.float64).tolist(),
        "int64 array": lambda: ints.astype(np.int64),
        "uint64 array": lambda: np.abs(ints).astype(np.uint64),
        "int32 array": lambda: ints.astype(np.int32),
        "float64 array": lambda: ints.astype(np.float64),
        "float32 array": lambda: ints.astype(np.float32),
        "object array": lambda: ints.astype(object),
        "memoryview (int64)": lambda: memoryview(ints.astype(np.int64)),
        "__array__ (int64)": lambda: ArrayLike(ints.astype(np.int64)),
    }
    try:
        import pandas as pd

        made["DataFrame (int64)"] = lambda: pd.DataFrame(ints.astype(np.int64))
    except ImportError:
        pass
    return made


def context(k, name):
    req = k.HeConfigRequirement.insecure(8192, 1, 40, 10)
    if name == "BGV":
        req.plaintext_modulus = 65537
        he = k.OpenFheBgvContext()
        he.init(req)
        return he
    return k.HeContext.create(name, req)


def worker(args):
    """One round of one build: the median time of each (context, form), as JSON on standard output."""
    import numpy as np

    import _pykestrova_cppwrappers as k

    made = forms(np)
    out = {}
    for name in args.contexts:
        tt = k.TTEncoder(context(k, name))
        shape = k.TTShape(TILE)
        for form in args.forms or made:
            vals = made[form]()
            wall, cpu = [], []
            for _ in range(args.repeats):
                start, start_cpu = time.perf_counter(), time.process_time()
                tt.encode(shape, vals)
                cpu.append(time.process_time() - start_cpu)
                wall.append(time.perf_counter() - start)
            out[f"{name}|{form}"] = [statistics.median(wall), statistics.median(cpu)]
    json.dump(out, sys.stdout)


def run_round(build, args):
    module, resources = build.split(":")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module), KESTROVA_RESOURCES_DIR=os.path.abspath(resources))
    cmd = [sys.executable, __file__, "--worker", "--repeats", str(args.repeats), "--contexts", *args.contexts]
    if args.forms:
        cmd += ["--forms", *args.forms]
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=False, help="module directory:resources directory of the other build")
    parser.add_argument("--new", default="build/python:resources", help="the same for this build")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--forms", nargs="+")
    parser.add_argument("--contexts", nargs="+", default=["BGV", "SEAL_CKKS"])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    builds = {"new": args.new}
    if args.old:
        builds["old"] = args.old
    rounds = {b: [] for b in builds}
    for _ in range(args.rounds):
        for b, build in builds.items():
            rounds[b].append(run_round(build, args))
    keys = list(rounds["new"][0])
    # build -> (context|form) -> (wall, cpu) in milliseconds
    med = {b: {key: [statistics.median(r[key][i] for r in rounds[b]) * 1e3 for i in (0, 1)] for key in keys
               if all(key in r for r in rounds[b])} for b in builds}
    print(f"medians over {args.rounds} interleaved rounds, each the median of {args.repeats}; milliseconds of "
          "wall-clock time and of processor time")
    head = "".join(f"{b + ' wall':>11}{b + ' cpu':>10}" for b in builds)
    print(f"{'context':<10}{'form':<24}{head}" + ("  ratio wall  ratio cpu" if args.old else ""))
    for key in keys:
        ctx, form = key.split("|")
        row = f"{ctx:<10}{form:<24}" + "".join(
            f"{med[b][key][0]:>11.1f}{med[b][key][1]:>10.1f}" if key in med[b] else f"{'-':>21}" for b in builds)
        if args.old and key in med["old"]:
            row += f"{med['new'][key][0] / med['old'][key][0]:>12.2f}{med['new'][key][1] / med['old'][key][1]:>11.2f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()

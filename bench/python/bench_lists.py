"""Building a list type (CTileVector) element by element through the Python module, and reusing one.

- Reuse (run first): a work list kept by a server, `v.append(tile); v.pop()` for 2000 requests, each under a new
  mockup context that is dropped after it; prints the growth of the resident memory over the requests and how
  many of their contexts are still alive at the end.
- Building: a CTileVector of n copies of one mockup tile (16 slots), n = 10000 and 100000, by `append`, by
  `extend` from a generator of one tile, and by `v[i] = x` with the numpy ints of `np.arange(n)` into a list
  of n tiles. Each way prints the median time per element over the repeats.

Target: a list method costs what its own arguments cost, so the time per element is flat from 10000 to 100000
(within the noise of a shared machine) and within 2x of what the module took before the list guard existed; the
reused list keeps no context of the requests before, and the memory stays flat.

Usage (from the repository root, after building the Python module):
    PYTHONPATH=build/python KESTROVA_RESOURCES_DIR=$PWD/resources .venv/bin/python bench/python/bench_lists.py
Options: --sizes (default 10000 100000), --repeats (default 5), --requests (default 2000).
"""

import argparse
import gc
import os
import statistics
import time
import weakref

import numpy as np

import _pykestrova_cppwrappers as k


def new_mockup():
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(num_slots=16, multiplication_depth=3, fractional_part_precision=40,
                                           integer_part_precision=20))
    return he


def by_append(t, n):
    v = k.CTileVector()
    start = time.perf_counter()
    for _ in range(n):
        v.append(t)
    return time.perf_counter() - start


def by_extend_from_a_generator(t, n):
    v = k.CTileVector()
    start = time.perf_counter()
    for _ in range(n):
        v.extend(x for x in (t,))
    return time.perf_counter() - start


def by_numpy_index(t, n):
    v = k.CTileVector([t] * n)
    indices = np.arange(n)
    start = time.perf_counter()
    for i in indices:
        v[i] = t
    return time.perf_counter() - start


WAYS = {
    "append": by_append,
    "extend from a generator": by_extend_from_a_generator,
    "v[np.int64(i)] = x": by_numpy_index,
}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reuse(requests):
    """The growth of the resident memory (MiB) over the requests and the number of their contexts alive."""
    lasting = new_mockup()
    v = k.CTileVector([k.Encoder(lasting).encode_encrypt([0.0])])
    refs = []

    def request():
        he = new_mockup()
        refs.append(weakref.ref(he))
        v.append(k.Encoder(he).encode_encrypt([1.0]))
        v.pop()

    # A few requests first, so that the allocator's pools and the module's registries exist.
    for _ in range(20):
        request()
    gc.collect()
    before = resident_bytes()
    for _ in range(requests):
        request()
    gc.collect()
    return (resident_bytes() - before) / 2**20, sum(r() is not None for r in refs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()

    # First, while the heap holds no freed memory for the requests to reuse.
    growth, alive = reuse(args.requests)
    print(f"reused list, {args.requests} requests: resident memory {growth:+.1f} MiB, "
          f"{alive} of their contexts alive")
    he = new_mockup()
    t = k.Encoder(he).encode_encrypt([1.0])
    print(f"Kestrova {k.VERSION}; medians of {args.repeats}; microseconds per element")
    print(f"{'way':<26}" + "".join(f"{n:>12}" for n in args.sizes))
    for name, way in WAYS.items():
        per_element = []
        for n in args.sizes:
            times = [way(t, n) for _ in range(args.repeats)]
            per_element.append(statistics.median(times) / n * 1e6)
        print(f"{name:<26}" + "".join(f"{us:>12.2f}" for us in per_element), flush=True)


if __name__ == "__main__":
    main()

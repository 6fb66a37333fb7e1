"""Kestrova quick start in Python.

Encrypts a numpy vector under the SEAL CKKS backend, evaluates the polynomial
0.5*x^2 + x + 1 on it, rotates it by one slot and sums all its slots, all without
decrypting; then decrypts and prints the results beside numpy's, with the time
each step took.

Run from the repository root after building (./scripts/build.sh):

    .venv/bin/python examples/quickstart.py

The module is taken from PYTHONPATH when it is there, otherwise from the build
directory (KESTROVA_BUILD_DIR, default build/).
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The library reads its resources when it is loaded.
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))

try:
    import _pykestrova_cppwrappers as k
except ImportError:
    build_dir = os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build")
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import _pykestrova_cppwrappers as k

import numpy as np


def timed(label, step):
    """Runs step(), prints how long it took, and returns its result."""
    start = time.perf_counter()
    result = step()
    print(f"  {label:<44}{(time.perf_counter() - start) * 1000:9.1f} ms")
    return result


def main():
    print(f"Kestrova {k.VERSION}: CKKS under {k.SEAL_LIBRARY_NAME}\n")
    print("Steps:")

    # 8192 slots at 128-bit security and two levels of multiplication; 20 bits
    # for the integer part leave room for the sum of all 8192 slots.
    req = k.HeConfigRequirement(num_slots=8192, multiplication_depth=2,
                                fractional_part_precision=40, integer_part_precision=20)
    he = timed("create context and keys", lambda: k.HeContext.create("SEAL_CKKS", req))
    encoder = k.Encoder(he)
    n = he.slot_count()

    x = np.random.default_rng(7).uniform(-1.0, 1.0, n)
    c = timed("encrypt a vector of %d values" % n, lambda: encoder.encode_encrypt(x))

    def polynomial():
        y = c.get_multiply(c)          # x^2
        y.multiply_scalar(0.5)         # 0.5*x^2
        y.add(c)                       # 0.5*x^2 + x
        y.add_scalar(1.0)              # 0.5*x^2 + x + 1
        return y

    y = timed("polynomial 0.5*x^2 + x + 1", polynomial)
    timed("rotate left by one slot", lambda: y.rotate(1))
    total = k.CTile(y)
    timed("sum of all slots", total.inner_sum)
    y_dec = timed("decrypt the polynomial", lambda: encoder.decrypt_decode_double(y))
    total_dec = timed("decrypt the sum", lambda: encoder.decrypt_decode_double(total))

    expected = np.roll(0.5 * x * x + x + 1.0, -1)
    print("\n  slot        numpy    decrypted")
    for i in range(5):
        print(f"  {i:4d} {expected[i]:12.6f} {y_dec[i]:12.6f}")
    print(f"  ...\n  largest difference over {n} slots: {np.max(np.abs(expected - y_dec)):.2e}")
    print(f"\n  sum    numpy {expected.sum():.6f}    decrypted {total_dec[0]:.6f}")

    ok = np.allclose(expected, y_dec, atol=1e-4) and abs(expected.sum() - total_dec[0]) < 1e-2
    print("\nResult:", "matches numpy" if ok else "DOES NOT MATCH numpy")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

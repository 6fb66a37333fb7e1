"""Seeded random walks of tile operations against numpy on every CKKS backend.

Each walk keeps a few tiles and the values numpy says they hold, and applies
random calls of the tile surface to them: sums and products of every form
(raw, copying, with tiles of other chain indexes), plaintext operations with
plaintexts of any chain index (on SEAL_CKKS also of another scale), scalar
products, rescales, lowerings, scale changes, rotations and the polynomial
evaluators. A call may be refused (ValueError or RuntimeError); one that
returns leaves values within the precision of its path, or the walk fails
naming its seed and its calls. No value is wrong without an error.

The tests run a few walks on small insecure rings. Run the file as a script
for many (`python test_scale_walk.py BACKEND FIRST_SEED COUNT [STEPS]`); it
prints the walks run, any fault, and the largest error seen in units of the
tolerance.
"""

import random
import sys

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

BACKENDS = ("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS")

# Slots, depth, fractional bits and integer bits of the walks' contexts.
REQUIREMENTS = ((1024, 6, 30, 10), (1024, 3, 40, 10), (1024, 4, 30, 20))

SIGMOIDS = {
    k.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL: 3,
    k.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL: 7,
    k.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL: 9,
}


class WrongValue(AssertionError):
    pass


class Skip(Exception):
    """The call does not fit the walk's state (values that would grow too large)."""


class Entry:
    """A tile, the values it holds, its calls so far, and the precision its path
    leaves, in units of a fresh encryption's."""

    def __init__(self, tile, values, calls, spread=1.0):
        self.tile, self.values, self.calls, self.spread = tile, values, calls, spread


class Walk:
    """One seeded walk on one context."""

    def __init__(self, he, requirement, rng):
        self.he, self.rng = he, rng
        self.slots, _, self.fraction, _ = requirement
        self.enc = k.Encoder(he)
        self.fe = k.FunctionEvaluator(he)
        self.top = he.get_top_chain_index()
        self.worst = 0.0
        self.worst_calls = ""

    # ----- values, tiles and errors

    def values(self):
        return np.array([self.rng.uniform(-1, 1) for _ in range(self.slots)])

    def fresh(self, chain_index=None):
        if chain_index is None:
            chain_index = self.rng.randint(0, self.top)
        v = self.values()
        return Entry(self.enc.encode_encrypt(v, chain_index), v, f"fresh at {chain_index}")

    def size_of(self, tile):
        """Its polynomials: 3 for a product not relinearized (Lattigo_CKKS, which
        does not report them, decrypts only the others)."""
        try:
            return tile.get_size()
        except (ValueError, RuntimeError):
            pass
        try:
            self.enc.decrypt_decode_double(tile)
            return 2
        except (ValueError, RuntimeError):
            return 3

    def decrypt(self, tile):
        try:
            return np.array(self.enc.decrypt_decode_double(tile))
        except (ValueError, RuntimeError):
            # Lattigo_CKKS decrypts ciphertexts of degree 1 only.
            copy = k.CTile(tile)
            copy.relinearize()
            return np.array(self.enc.decrypt_decode_double(copy))

    def tolerance(self, values, spread):
        # The precision of a path: twice toleranceOf of the C++ tests for a
        # fresh encryption (a ring of twice the slots), times the spread the
        # path's calls bring (products, rescales of ciphertexts not
        # relinearized, scale changes, polynomials), on values up to max(1, m).
        magnitude = max(1.0, float(np.max(np.abs(values))))
        return magnitude * 2.0 ** (np.log2(2 * self.slots) + 5 - self.fraction) * spread

    # ----- the walk

    def run(self, steps):
        rng = self.rng
        pool = [self.fresh(self.top), self.fresh()]
        for _ in range(steps):
            i = rng.randrange(len(pool))
            a, b = pool[i], pool[rng.randrange(len(pool))]
            call = rng.choice(CALLS)
            self.sizes = (self.size_of(a.tile), self.size_of(b.tile))
            try:
                result = call(self, a, b)
            except Skip:
                continue
            except (ValueError, RuntimeError):
                continue
            calls = a.calls + " ; " + result.calls
            try:
                got = self.decrypt(result.tile)
            except (ValueError, RuntimeError) as e:
                raise WrongValue(f"the result cannot be decrypted, relinearized or not, after: {calls}: {e}")
            error = float(np.max(np.abs(got - result.values)))
            tolerance = self.tolerance(result.values, result.spread)
            if self.size_of(result.tile) > 2:
                # OpenFHE_CKKS rescales a product before decrypting it, and the
                # rounding of a part not relinearized comes times the square of
                # the secret key.
                tolerance *= 16
            if not error <= tolerance:
                raise WrongValue(
                    f"error {error:.3g} beyond {tolerance:.3g} (values up to "
                    f"{np.max(np.abs(result.values)):.3g}) after: {calls}; the result at chain index "
                    f"{result.tile.get_chain_index()} with scale {result.tile.get_scale():.6g}")
            if error / tolerance > self.worst:
                self.worst, self.worst_calls = error / tolerance, calls
            pool[i] = Entry(result.tile, result.values, calls, result.spread)
            if rng.random() < 0.15 and len(pool) < 4:
                pool.append(self.fresh())
            if rng.random() < 0.08:
                pool[rng.randrange(len(pool))] = self.fresh()

    def degree_spread(self):
        # Products and rescales of ciphertexts not relinearized multiply the
        # rounding by powers of the secret key.
        return 16.0 if max(self.sizes) > 2 else 1.0

    def large(self, *entries):
        return any(float(np.max(np.abs(e.values))) > 4 for e in entries)


# ----- the calls: each takes the walk and two entries, returns the result's entry

def call_fresh(w, a, b):
    return w.fresh()


def call_sum(w, a, b):
    name = w.rng.choice(["add", "sub", "add_raw", "sub_raw", "add_tile", "sub_tile"])
    c = k.CTile(a.tile)
    getattr(c, name)(b.tile)
    v = a.values - b.values if "sub" in name else a.values + b.values
    return Entry(c, v, f"{name}(tile at {b.tile.get_chain_index()})",
                 (a.spread + b.spread) * w.degree_spread())


def call_product(w, a, b):
    if w.large(a, b):
        raise Skip()
    name = w.rng.choice(["multiply", "multiply_raw", "get_multiply", "get_multiply_raw",
                         "square", "square_raw", "multiply_tile", "multiply_tile_raw"])
    spread = (a.spread + b.spread) * 2 * w.degree_spread()
    if name.startswith("square"):
        c = k.CTile(a.tile)
        getattr(c, name)()
        return Entry(c, a.values * a.values, name, a.spread * 4 * w.degree_spread())
    if name.startswith("get_"):
        c = getattr(a.tile, name)(b.tile)
    else:
        c = k.CTile(a.tile)
        getattr(c, name)(b.tile)
    return Entry(c, a.values * b.values, f"{name}(tile at {b.tile.get_chain_index()})", spread)


def call_rescale(w, a, b):
    name = w.rng.choice(["relinearize", "rescale", "rescale_raw"])
    c = k.CTile(a.tile)
    getattr(c, name)()
    return Entry(c, a.values, name, a.spread * w.degree_spread())


def call_lower(w, a, b):
    c = k.CTile(a.tile)
    if w.rng.random() < 0.3:
        c.reduce_chain_index()
        name = "reduce_chain_index"
    else:
        target = w.rng.randint(0, c.get_chain_index())
        c.set_chain_index(target)
        name = f"set_chain_index({target})"
    return Entry(c, a.values, name, a.spread * w.degree_spread())


def call_plain(w, a, b):
    name = w.rng.choice(["add_plain", "sub_plain", "add_plain_raw", "sub_plain_raw", "multiply_plain",
                         "multiply_plain_raw", "get_multiply_plain", "get_multiply_plain_raw"])
    product = "multiply" in name
    if product and w.large(a):
        raise Skip()
    pv = w.values()
    ci = w.rng.choice([a.tile.get_chain_index(), w.rng.randint(0, w.top)])
    encoder, scale = w.enc, ""
    if w.he.get_library_name() == "SEAL" and w.rng.random() < 0.2:
        # A plaintext of another scale.
        encoder = k.Encoder(w.he)
        encoder.set_default_scale(encoder.get_default_scale(ci) * w.rng.choice([2.0, 0.5, 1 + 1e-4]))
        scale = " of another scale"
    p = encoder.encode(pv, ci)
    if name.startswith("get_"):
        c = getattr(a.tile, name)(p)
    else:
        c = k.CTile(a.tile)
        getattr(c, name)(p)
    v = a.values * pv if product else (a.values - pv if "sub" in name else a.values + pv)
    return Entry(c, v, f"{name}(plaintext at {ci}{scale})",
                 a.spread * (2 * w.degree_spread() if product else 1))


def call_scalar(w, a, b):
    name = w.rng.choice(["add_scalar", "multiply_scalar_float", "multiply_scalar_int", "multiply_scalar_raw"])
    c = k.CTile(a.tile)
    if name == "add_scalar":
        s = w.rng.uniform(-1, 1)
        c.add_scalar(s)
        return Entry(c, a.values + s, f"add_scalar({s:.3f})", a.spread)
    if w.large(a):
        raise Skip()
    if name == "multiply_scalar_int":
        s = w.rng.choice([-5, -4, -1, 0, 1, 2, 3, 7])
        if abs(s) > 1 and float(np.max(np.abs(a.values))) > 1:
            raise Skip()
        c.multiply_scalar(s)
        return Entry(c, a.values * s, f"multiply_scalar({s})", a.spread * max(1, abs(s)))
    s = w.rng.uniform(-2, 2)
    if name == "multiply_scalar_raw":
        c.multiply_scalar_raw(s)
    else:
        c.multiply_scalar(s)
    return Entry(c, a.values * s, f"{name}({s:.3f})", a.spread * 2 * w.degree_spread())


def call_scale(w, a, b):
    c = k.CTile(a.tile)
    if w.rng.random() < 0.5:
        f = w.rng.choice([0.5, 2.0, 3.0, 1 / 3.0, 0.25])
        if f > 1 and w.large(a):
            raise Skip()
        c.multiply_by_changing_scale(f)
        return Entry(c, a.values * f, f"multiply_by_changing_scale({f:.3g})", a.spread * max(1, f))
    r = w.rng.choice([0.5, 2.0, 1 + 1e-4, 1 - 1e-6])
    if r < 1 and w.large(a):
        raise Skip()
    c.set_scale(c.get_scale() * r)
    return Entry(c, a.values / r, f"set_scale(scale * {r})", a.spread * max(1, 1 / r))


def call_move(w, a, b):
    c = k.CTile(a.tile)
    if w.rng.random() < 0.5:
        c.negate()
        return Entry(c, -a.values, "negate", a.spread)
    n = w.rng.randint(1, 5)
    c.rotate(n)
    return Entry(c, np.roll(a.values, -n), f"rotate({n})", a.spread * 3)


_mockups = {}


def mockup_sigmoid(values, kind):
    """The sigmoid polynomial of the values, evaluated on the mockup."""
    slots = len(values)
    if slots not in _mockups:
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(slots, 12, 40, 10))
        _mockups[slots] = he
    he = _mockups[slots]
    enc = k.Encoder(he)
    out = k.CTile(he)
    k.FunctionEvaluator(he).sigmoid(out, enc.encode_encrypt(values), kind)
    return np.array(enc.decrypt_decode_double(out))


def call_polynomial(w, a, b):
    if w.large(a):
        raise Skip()
    spread = a.spread * w.degree_spread()
    out = k.CTile(w.he)
    r = w.rng.random()
    if r < 0.35:
        kind = w.rng.choice(list(SIGMOIDS))
        w.fe.sigmoid(out, a.tile, kind)
        return Entry(out, mockup_sigmoid(a.values, kind), f"sigmoid of degree {SIGMOIDS[kind]}",
                     spread * 4 * SIGMOIDS[kind])
    if r < 0.55:
        degree = w.rng.randint(1, 4)
        w.fe.pow(out, a.tile, degree)
        return Entry(out, a.values ** degree, f"pow({degree})", spread * 2 ** (degree + 1))
    degree = w.rng.randint(1, 5)
    coefs = [w.rng.uniform(-1, 1) for _ in range(degree + 1)]
    kind = w.rng.choice(list(k.EvalType.__members__.values()))
    w.fe.poly_eval(out, a.tile, coefs, kind)
    v = sum(c * a.values ** e for e, c in enumerate(coefs))
    return Entry(out, v, f"poly_eval of degree {degree}, {kind.name}", spread * 2 ** (degree + 2))


CALLS = [call_fresh, call_sum, call_sum, call_product, call_product, call_rescale, call_lower,
         call_plain, call_scalar, call_scale, call_move, call_polynomial]


_contexts = {}


def context(backend, requirement):
    if (backend, requirement) not in _contexts:
        _contexts[(backend, requirement)] = k.HeContext.create(
            backend, k.HeConfigRequirement.insecure(*requirement))
    return _contexts[(backend, requirement)]


def walk(backend, seed, steps):
    """Walk number seed on backend; returns the largest error in units of the
    tolerance and the calls that led to it."""
    rng = random.Random(seed)
    requirement = REQUIREMENTS[rng.randrange(len(REQUIREMENTS))]
    w = Walk(context(backend, requirement), requirement, rng)
    try:
        w.run(steps)
    except WrongValue as e:
        raise WrongValue(f"{backend}, walk {seed} on insecure{requirement}: {e}") from None
    return w.worst, f"{backend}, walk {seed} on insecure{requirement}: {w.worst_calls}"


# 100 walks of 12 calls a backend: about a second each on SEAL_CKKS and
# OpenFHE_CKKS, four on Lattigo_CKKS. Run the file as a script for many more:
# over 9,500 walks a backend (of 12 and of 25 calls) the largest error was an
# eighth of the tolerance; a value wrapped around the modulus, or a factor
# rounded away, errs by many times it.
@pytest.mark.parametrize("backend", BACKENDS)
def test_no_value_is_wrong_without_an_error(backend):
    for seed in range(100):
        walk(backend, seed, 12)


def main(argv):
    backends = argv[1].split(",")
    first, count = int(argv[2]), int(argv[3])
    steps = int(argv[4]) if len(argv) > 4 else 12
    worst, where, faults = 0.0, "", 0
    for seed in range(first, first + count):
        for backend in backends:
            try:
                error, calls = walk(backend, seed, steps)
                if error > worst:
                    worst, where = error, calls
            except WrongValue as e:
                faults += 1
                print(e)
    print(f"{count * len(backends)} walks of {steps} calls, {faults} faults, "
          f"largest error {worst:.3g} of the tolerance, after {where}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

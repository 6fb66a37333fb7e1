"""Polynomial evaluation of a product's values in three forms: encrypted
afresh, the product not relinearized (3 polynomials, not yet rescaled) and the
product relinearized but not yet rescaled, on every CKKS backend, by every
evaluation method and by the evaluators that go through polynomials, against
numpy.

The methods add the input itself, or whole multiples of it, to products at
lower chain indexes; a product of 3 polynomials brought down to them lost 6
bits on OpenFHE_CKKS (its third polynomial rescaled with it) and was refused
on SEAL_CKKS and Lattigo_CKKS. Every polynomial evaluation now relinearizes
its input first, in a copy where it only reads it, so the raw form computes
what the relinearized one does.
"""

import math

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

CKKS = ("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS")
# Slots, depth, fractional and integer bits: the ring of the report.
RING = (2048, 8, 30, 20)
# The chain index of the product's operands: its products start one lower,
# after its rescale, where the fresh form is encrypted.
CI = 6

# The largest error against numpy (relative to the largest value where that
# is above 1), as a power of two. Measured over 500 runs of every case of this
# file on each backend (the product's values are seeded, the encryptions are
# not), fresh, raw and relinearized forms alike: 2^-17.4 in the median, the
# worst 2^-14.9 (Lattigo_CKKS, the sigmoid of degree 9). Taken as it stood, the
# raw form lost its bits to 2^-10 to 2^-12 on OpenFHE_CKKS.
TOLERANCE_BITS = -13
# The raw form against the relinearized one, in bits: both evaluate the same
# product, relinearized once, and differ only by the fresh encryptions the
# evaluation itself makes (Paterson-Stockmeyer's constant leaves): a spread of
# 0.27 bits, at most 0.93 over 500 runs (1.1 in another 500); identical where
# the evaluation encrypts nothing.
RAW_OVER_RELINEARIZED_BITS = 1.5

POLYNOMIALS = {
    # Paterson-Stockmeyer with one baby step: its leaves x + c hold the input
    # times 1, the lowest giant step the input itself.
    "x^2 / 2 + x + 0.1": [0.1, 1.0, 0.5],
    # A whole coefficient: the input times 2, no rescale, joins products.
    "0.3 x^3 + 2x": [0.0, 2.0, 0.0, 0.3],
    "degree 6": [0.2, -0.7, 0.4, 0.3, -0.5, 0.1, 0.25],
}
METHODS = list(k.EvalType.__members__.values())

_contexts = {}


def context(backend):
    """One context per backend for the module (keys take a while)."""
    if backend not in _contexts:
        req = k.HeConfigRequirement.insecure(*RING)
        if backend == "Mockup":
            he = k.MockupContext()
            he.init(req)
        elif backend == "Debug":
            # The encrypting side first: its decryptions are what a caller reads.
            sides = (k.HeContext.create("OpenFHE_CKKS", req), k.MockupContext())
            sides[1].init(req)
            # Each step's sides agree to within a raw product's decryption on
            # OpenFHE_CKKS (2^-10.5, as it decrypts the third polynomial too).
            he = k.DebugContext(sides[0], sides[1], 2.0 ** -8)
        else:
            he = k.HeContext.create(backend, req)
        _contexts[backend] = he
    return _contexts[backend]


def forms(he):
    """The product's values and its three forms: fresh, raw, relinearized."""
    enc = k.Encoder(he)
    rng = np.random.default_rng(7)
    a, b = rng.uniform(-1, 1, he.slot_count()), rng.uniform(-1, 1, he.slot_count())
    raw = enc.encode_encrypt(a, CI)
    raw.multiply_raw(enc.encode_encrypt(b, CI))
    relinearized = raw.__copy__()
    relinearized.relinearize()
    return a * b, {"fresh": enc.encode_encrypt(a * b, CI - 1), "raw": raw, "relinearized": relinearized}


def error_bits(he, tile, want):
    """The largest error, relative to the largest value where that is above 1, as a power of two."""
    got = np.array(k.Encoder(he).decrypt_decode_double(tile))
    err = np.max(np.abs(got - want)) / max(1.0, np.max(np.abs(want)))
    return math.log2(err) if err > 0 else -math.inf


# The backends that count a ciphertext's polynomials.
SIZED = ("SEAL_CKKS", "OpenFHE_CKKS")


def state(backend, he, tile):
    """What an evaluation that only reads its input leaves: decrypted values,
    chain index, scale and, where the backend counts them, polynomials."""
    size = tile.get_size() if backend in SIZED else None
    # Decrypted through a relinearized copy: Lattigo_CKKS decrypts nothing of 3 polynomials.
    copy = tile.__copy__()
    copy.relinearize()
    return (list(k.Encoder(he).decrypt_decode_double(copy)), tile.get_chain_index(), tile.get_scale(), size)


def check_forms(backend, he, results, want, what):
    """Every form against numpy; the raw form against the relinearized one."""
    bits = {form: error_bits(he, tile, want) for form, tile in results.items()}
    # The mockup computes in doubles.
    limit = -35 if backend == "Mockup" else TOLERANCE_BITS
    for form, b in bits.items():
        assert b <= limit, f"{what}, {form}: error 2^{b:.1f} above 2^{limit} ({bits})"
    assert bits["raw"] <= bits["relinearized"] + RAW_OVER_RELINEARIZED_BITS, f"{what}: {bits}"
    assert results["raw"].get_chain_index() == results["relinearized"].get_chain_index(), what


@pytest.mark.parametrize("backend", CKKS + ("Mockup", "Debug"))
def test_every_method_evaluates_a_raw_product_as_a_relinearized_one(backend):
    he = context(backend)
    fe = k.FunctionEvaluator(he)
    values, inputs = forms(he)
    for name, coefs in POLYNOMIALS.items():
        want = np.polyval(coefs[::-1], values)
        for method in METHODS:
            what = f"{backend}, {name}, {method.name}"
            before = state(backend, he, inputs["raw"])
            copied, in_place = {}, {}
            for form, tile in inputs.items():
                copied[form] = k.CTile(he)
                fe.poly_eval(copied[form], tile, coefs, method)
                in_place[form] = tile.__copy__()
                fe.poly_eval_in_place(in_place[form], coefs, method)
            assert state(backend, he, inputs["raw"]) == before, f"{what}: poly_eval changed its input"
            check_forms(backend, he, copied, want, what + ", poly_eval")
            check_forms(backend, he, in_place, want, what + ", poly_eval_in_place")


_mockups = {}


def on_mockup(make, values):
    """What the evaluator computes on the values in the clear (the oracle of the sigmoids)."""
    if "he" not in _mockups:
        _mockups["he"] = k.MockupContext()
        _mockups["he"].init(k.HeConfigRequirement.insecure(*RING))
    he = _mockups["he"]
    return np.array(k.Encoder(he).decrypt_decode_double(make(he)(k.Encoder(he).encode_encrypt(values))))


# Each evaluator is made for a context once per test, so that what it
# encrypts (coefficients) is shared by the three forms.


def sigmoid(kind):
    def make(he):
        fe = k.FunctionEvaluator(he)

        def run(x):
            out = k.CTile(he)
            fe.sigmoid(out, x, kind)
            return out
        return run
    return make


def composite(method):
    def make(he):
        fe = k.FunctionEvaluator(he)

        def run(x):
            out = k.CTile(he)
            fe.composite_polynomial_evaluation(out, x, [[0.1, 1.0, 0.5], [0.0, 2.0, 0.0, 0.3]], method)
            return out
        return run
    return make


def by_roots(he):
    fe = k.FunctionEvaluator(he)
    return lambda x: fe.poly_eval_by_roots(x, [0.5, -0.25, 0.75], 2.0)


def encrypted_coefficients(normalized):
    def make(he):
        fe = k.FunctionEvaluator(he)
        enc = k.Encoder(he)
        coefs = k.CTileVector([enc.encode_encrypt(np.full(he.slot_count(), c)) for c in (0.3, 1.0, -0.5)])

        def run(x):
            out = x.__copy__()
            fe.poly_eval_in_place(out, coefs, normalized, False)
            return out
        return run
    return make


def composed(v):
    y = 0.1 + v + 0.5 * v * v
    return 2 * y + 0.3 * y ** 3


EVALUATORS = {
    "sigmoid of degree 3": (sigmoid(k.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL), None),
    "sigmoid of degree 7": (sigmoid(k.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL), None),
    "sigmoid of degree 9": (sigmoid(k.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL), None),
    "composite, Paterson-Stockmeyer": (composite(k.EvalType.PATERSONSTOCKMAYER), composed),
    "composite, minimum depth": (composite(k.EvalType.MIN_DEPTH), composed),
    "by roots": (by_roots, lambda v: 2 * (v - 0.5) * (v + 0.25) * (v - 0.75)),
    "encrypted coefficients": (encrypted_coefficients(False), lambda v: 0.3 + v - 0.5 * v * v),
    "encrypted coefficients, normalized": (encrypted_coefficients(True), lambda v: 0.3 + v - 0.5 * v * v + v ** 3),
}


@pytest.mark.parametrize("backend", CKKS)
@pytest.mark.parametrize("name", EVALUATORS)
def test_evaluators_through_polynomials_take_a_raw_product(backend, name):
    he = context(backend)
    make, oracle = EVALUATORS[name]
    values, inputs = forms(he)
    want = oracle(values) if oracle else on_mockup(make, values)
    run = make(he)
    results = {form: run(tile.__copy__()) for form, tile in inputs.items()}
    check_forms(backend, he, results, want, f"{backend}, {name}")


@pytest.mark.parametrize("backend", CKKS)
def test_without_relinearization_keys_a_linear_polynomial_still_evaluates(backend):
    # The evaluation's relinearization of its input is nothing for a tile of 2
    # polynomials: no key is asked for, and a polynomial that multiplies no
    # tiles evaluates on a context without relinearization keys, as before.
    req = k.HeConfigRequirement.insecure(1024, 3, 40, 10)
    functions = req.public_functions
    functions.relinearize = False
    req.public_functions = functions
    he = k.HeContext.create(backend, req)
    enc, fe = k.Encoder(he), k.FunctionEvaluator(he)
    x = np.linspace(-1, 1, he.slot_count())
    c = enc.encode_encrypt(x)
    before = state(backend, he, c)
    c.relinearize()
    assert state(backend, he, c) == before
    for method in METHODS:
        out = k.CTile(he)
        fe.poly_eval(out, c, [0.5, 2.0], method)
        # 2^-27.5 off at worst over 100 runs (40 fractional bits).
        np.testing.assert_allclose(enc.decrypt_decode_double(out), 0.5 + 2 * x, atol=2.0 ** -20, err_msg=method.name)
        # A product needs the key: refused, and the tile keeps what it held
        # (Lattigo_CKKS relinearizes the sum of raw monomials of the
        # numerically stable method all the same).
        try:
            fe.poly_eval_in_place(c, [0.5, 2.0, 1.0], method)
        except (RuntimeError, ValueError):
            assert state(backend, he, c) == before, method.name
        else:
            assert (backend, method) == ("Lattigo_CKKS", k.EvalType.NUMERICAL_STABILITY)
            c = enc.encode_encrypt(x)
            before = state(backend, he, c)

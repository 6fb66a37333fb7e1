"""The OpenFHE BGV backend from Python: exact integer arithmetic modulo the plaintext modulus."""

import re
import struct
from collections import deque
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

# Numbers of a complex type with no imaginary part are taken as real numbers, as numpy converts them (numpy
# warns that the conversion would drop an imaginary part).
pytestmark = pytest.mark.filterwarnings("ignore:Casting complex values to real:numpy.exceptions.ComplexWarning")


def bgv_requirement(t, slots=512, depth=2):
    req = k.HeConfigRequirement.insecure(slots, depth, 40, 10)
    req.plaintext_modulus = t
    return req


def centred(v, t):
    r = np.mod(v, t)
    return np.where(r > t // 2, r - t, r)


def test_bgv_context_class():
    assert k.OpenFheBgvContext.__doc__.startswith("An implementation of HeContext using the OpenFhe BGV backend.")
    assert issubclass(k.OpenFheBgvContext, k.OpenFheContext)
    he = k.OpenFheBgvContext()
    he.init(bgv_requirement(12289))
    assert he.get_scheme_name() == "BGV" and he.slot_count() == 512
    assert he.get_cyclotomic_order() == 2048 and he.get_plaintext_modulus() == 12289


def test_unset_plaintext_modulus_is_refused_and_the_context_stays_uninitialised():
    he = k.OpenFheBgvContext()
    req = k.HeConfigRequirement.insecure(512, 2, 40, 10)
    # Said to be unset, with what to set it to (not printed as 2^64 - 1).
    with pytest.raises(ValueError, match="^the plaintext modulus is not set: set the requirement's plaintextModulus "
                                         r"\(plaintext_modulus in Python\) to a prime congruent to 1 modulo twice "
                                         "the ring dimension 1024"):
        he.init(req)
    he.init(bgv_requirement(12289))  # still uninitialised: a valid requirement initialises it
    assert he.get_plaintext_modulus() == 12289


@pytest.mark.parametrize("t", [12289, 40961])
def test_integer_lists_are_exact_modulo_t(t):
    he = k.OpenFheBgvContext()
    he.init(bgv_requirement(t))
    enc = k.Encoder(he)
    x = [(i * 7919) % t - t // 2 for i in range(he.slot_count())]
    y = [(i * 31) % 1001 - 500 for i in range(he.slot_count())]
    cx = enc.encode_encrypt(x)
    cy = enc.encode_encrypt(y)
    assert list(enc.decrypt_decode_int(cx)[:len(x)]) == x
    p = cx.get_multiply(cy)
    p.add(cx)
    p.rotate(3)
    want = centred(np.roll(np.array(x, dtype=object) * np.array(y, dtype=object) + np.array(x, dtype=object), -3), t)
    assert list(enc.decrypt_decode_int(p)[:len(x)]) == [int(v) for v in want]


def bottom_context():
    """The ring of the reports: 4096 slots at 128-bit security, t = 65537, depth 2."""
    req = k.HeConfigRequirement(4096, 2, 40, 10, 128)
    req.plaintext_modulus = 65537
    he = k.OpenFheBgvContext()
    he.init(req)
    return he


def test_past_the_depth_and_at_the_bottom_values_are_right_or_refused_before_the_tile_changes():
    he = bottom_context()
    enc = k.Encoder(he)
    t = 65537
    x = np.array([(i % 200) - 100 for i in range(4096)], dtype=np.int64)
    c = enc.encode_encrypt(np.full(4096, 3, dtype=np.int64))
    c.square()
    c.square()
    assert c.get_chain_index() == 1 and list(enc.decrypt_decode_int(c)[:3]) == [81] * 3
    before = c.save_to_buffer()
    with pytest.raises(RuntimeError, match=r"^OpenFheDcrtCiphertext - Ciphertext is at chain index 0\. Cannot"):
        c.square()
    assert c.save_to_buffer() == before
    low = enc.encode_encrypt(x, 0)
    before = low.save_to_buffer()
    for product in (lambda tile: tile.multiply_scalar(-1), lambda tile: tile.multiply_scalar(3),
                    lambda tile: tile.clear_last_n_slots(5)):
        with pytest.raises(RuntimeError, match="chain index 0"):
            product(low)
        assert low.save_to_buffer() == before
    low.inner_sum()
    assert list(enc.decrypt_decode_int(low)[:4096]) == [int(centred(x.sum(), t))] * 4096
    # A second sum of every slot at chain index 0 would take the noise past what the modulus holds.
    before = low.save_to_buffer()
    with pytest.raises(RuntimeError, match="the noise of the result"):
        low.inner_sum()
    assert low.save_to_buffer() == before


def test_multiply_by_changing_scale_multiplies_by_a_whole_factor_or_refuses():
    he = bottom_context()
    enc = k.Encoder(he)
    c = enc.encode_encrypt([3, -4, 100])
    c.multiply_by_changing_scale(3.0)
    assert list(enc.decrypt_decode_int(c)[:3]) == [9, -12, 300]
    with pytest.raises(ValueError, match="is not a whole number"):
        c.multiply_by_changing_scale(0.5)
    with pytest.raises(ValueError, match="is not a whole number"):
        c.multiply_scalar_raw(2.5)


T = 12289
NO_SCALE = r"^OpenFheDcrtCiphertext::setScale - a BGV ciphertext has no scale to set: it holds integers modulo the " \
           r"plaintext modulus, and its scale stays 1 \(.* is refused\)\. To multiply its slots by a whole number use " \
           r"multiplyScalar \(multiply_scalar in Python\)"
INVALID_SCALE = "^Invalid scale"

# Each call on a fresh tile of values x over the whole range of t: the values it gives (x -> the exact
# integers, reduced modulo t here) or the refusal (exception type, pattern). The values and factors
# themselves are walked on every road below (ROADS).
TILE_CALLS = [
    ("set_scale(1.0)", lambda c: c.set_scale(1.0), lambda x: x),
    ("multiply_by_changing_scale(1.0)", lambda c: c.multiply_by_changing_scale(1.0), lambda x: x),
    ("multiply_by_changing_scale(1 + t)", lambda c: c.multiply_by_changing_scale(1 + T), lambda x: x),
    ("add_scalar(complex(3, 0))", lambda c: c.add_scalar(complex(3, 0)), lambda x: x + 3),
    *[(f"set_scale({s})", lambda c, s=s: c.set_scale(s), (RuntimeError, NO_SCALE)) for s in (0.5, 2.0, 1 + 2**-40)],
    *[(f"set_scale({s})", lambda c, s=s: c.set_scale(s), (ValueError, INVALID_SCALE))
      for s in (0.0, -1.0, float("nan"), float("inf"))],
    ("add_scalar(complex(1, 1))", lambda c: c.add_scalar(complex(1, 1)),
     (RuntimeError, "does not support operations with complex numbers")),
]


@pytest.fixture(scope="module")
def small_bgv():
    he = k.OpenFheBgvContext()
    he.init(bgv_requirement(T))
    return he, k.Encoder(he)


def tile_state(c):
    return c.save_to_buffer(), c.get_chain_index(), c.get_scale(), c.get_size()


@pytest.mark.parametrize("name,call,want", TILE_CALLS, ids=[case[0] for case in TILE_CALLS])
def test_tile_calls_give_the_values_modulo_t_or_are_refused_leaving_the_tile_as_it_was(small_bgv, name, call, want):
    he, enc = small_bgv
    x = np.array([(i * 7919) % T - T // 2 for i in range(he.slot_count())], dtype=object)
    c = enc.encode_encrypt([int(v) for v in x])
    if isinstance(want, tuple):
        before = tile_state(c)
        with pytest.raises(want[0], match=want[1]):
            call(c)
        assert tile_state(c) == before
        return
    call(c)
    expected = [int(v) for v in centred(want(x), T)]
    assert list(enc.decrypt_decode_int(c)[:len(x)]) == expected
    assert c.get_scale() == 1.0
    # It saves a record that loads, with its values, and computes on.
    back = k.load_ctile(he, c.save_to_buffer())
    back.add(enc.encode_encrypt([1] * len(x), back.get_chain_index()))
    assert list(enc.decrypt_decode_int(back)[:len(x)]) == [int(v) for v in centred(np.array(expected, dtype=object) + 1, T)]


def test_plaintext_has_no_scale_to_set_either(small_bgv):
    he, enc = small_bgv
    p = enc.encode([3, -4, 100])
    p.set_scale(1.0)
    with pytest.raises(RuntimeError, match=r"^OpenFheDcrtPlaintext::setScale - a BGV plaintext has no scale to set: .*"
                                           r"\(0\.5 is refused\)\. Encode the values multiplied by the factor instead"):
        p.set_scale(0.5)
    assert p.get_scale() == 1.0
    c = enc.encode_encrypt([1, 1, 1])
    c.multiply_plain(p)
    assert list(enc.decrypt_decode_int(c)[:3]) == [3, -4, 100]


def record_without_noise_estimate(saved):
    """The saved tile as an earlier version wrote it: its ciphertext record of type 6, not 10, without the noise
    estimate, its last 8 bytes (the record's header: magic, version, type, as little-endian 32-bit words)."""
    header = struct.pack("<III", 0x4B464843, 1, 10)
    at = saved.rfind(header)
    assert at >= 0 and saved.count(header) == 1
    return saved[:at] + struct.pack("<III", 0x4B464843, 1, 6) + saved[at + 12:-8]


UNRECORDED = (r": an operand comes from a ciphertext saved without its noise estimate \(by an earlier version\), "
              r"whose noise is taken at the most the modulus of chain index \d holds .* Decrypt it and encrypt it "
              r"again, which records the estimate of a fresh encryption; as it is, it decrypts, negates, lowers and "
              r"saves$")


def test_a_tile_saved_without_its_noise_estimate_names_that_cause_and_computes_once_encrypted_again(small_bgv):
    he, enc = small_bgv
    x = [(i * 31) % 1001 - 500 for i in range(he.slot_count())]
    old = record_without_noise_estimate(enc.encode_encrypt(x).save_to_buffer())
    tile = k.load_ctile(he, old)
    assert list(enc.decrypt_decode_int(tile)[:len(x)]) == x
    refused = [("add", lambda c: c.add(enc.encode_encrypt(x))), ("add_scalar", lambda c: c.add_scalar(3)),
               ("rotate", lambda c: c.rotate(1)), ("multiply", lambda c: c.multiply(enc.encode_encrypt(x))),
               ("multiply_scalar", lambda c: c.multiply_scalar(3)), ("square", lambda c: c.square()),
               ("inner_sum", lambda c: c.inner_sum())]
    for name, call in refused:
        before = tile_state(tile)
        with pytest.raises(RuntimeError, match=r"^Eval\w+" + UNRECORDED):
            call(tile)
        assert tile_state(tile) == before, name
    # It saves as it was loaded; it negates and lowers.
    assert tile.save_to_buffer() == old
    tile.negate()
    tile.set_chain_index(0)
    assert list(enc.decrypt_decode_int(tile)[:len(x)]) == [-v for v in x]
    # Decrypted and encrypted again, it computes.
    again = enc.encode_encrypt(enc.decrypt_decode_int(k.load_ctile(he, old)))
    again.square()
    assert list(enc.decrypt_decode_int(again)[:len(x)]) == [int(v) for v in centred(np.array(x, dtype=object) ** 2, T)]


# ----- Every road a number takes into a BGV tile -----
#
# BGV takes every whole number exactly, modulo t: ints of any size, numpy integers, and floats with no
# fractional part, whatever their magnitude (a float's value is a whole number or a fraction, exactly).
# Anything else has no value modulo t and is refused, naming the number, before any argument changes.

RING_T = 65537
# Whole numbers of every kind Python holds them in: ints, numpy integers, floats with no fractional part, and the
# numbers a float may round (numpy long doubles, Decimals, Fractions), and numpy complex values with no imaginary
# part.
WHOLE_NUMBERS = [
    0, 1, -1, RING_T // 2, -(RING_T // 2), RING_T // 2 + 1, RING_T, -RING_T, RING_T + 1, 2**31 - 1, -2**31, 2**31,
    2**53 - 1, 2**53, 2**53 + 1, -(2**53) - 1, 2**62 + 5, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64 + 5,
    -(2**100) - 3, 10**400, -(10**400) - 1, True, np.int8(-128), np.int64(2**62 + 3), np.uint64(2**64 - 1),
    -3.0, 7.0, 2.0**52, 2.0**53, 2.0**60, -2.0**63, 2.0**64, 1e18, 1e300, -0.0, np.float32(3.0),
    np.float64(-2.0**70),
    np.longdouble(2**60) + 1, np.longdouble(-(2**63)) - 5, np.longdouble(2**64 - 1), np.longdouble(-4),
    Decimal(2**60 + 1), Decimal(-(10**30) - 7), Decimal("5.000"), Decimal("1e400"), Decimal(-9),
    Fraction(2**70 + 3), Fraction(-(2**53) - 1), Fraction(6, 2), Fraction(-5),
    np.complex128(7 + 0j), np.complex64(-3 + 0j),
]
NOT_WHOLE_NUMBERS = [
    2.5, -1.7, 0.5, 1e-300, float("nan"), float("inf"), float("-inf"), np.float32(2.5),
    # Their floats are whole, or nan or infinite.
    Decimal("2.5"), Decimal("3.0000000000000000001"), Decimal("nan"), Decimal("-inf"), Fraction(1, 3),
    Fraction(2**61 + 1, 2), np.longdouble(2**60) + np.longdouble(0.5), np.longdouble("nan"),
]
NOT_WHOLE_TEXT = r"BGV computes on integers modulo the plaintext modulus: the \w+ \S+ is not a whole number"


def is_whole(v):
    """Whether v is a whole number, by exact arithmetic (a complex one: with no imaginary part)."""
    if isinstance(v, (complex, np.complexfloating)):
        return v.imag == 0 and is_whole(v.real)
    try:
        return v == int(v)
    except (ValueError, OverflowError):  # nan, infinities
        return False


def exact_int(v):
    """The whole number v as an int."""
    return int(v.real) if isinstance(v, (complex, np.complexfloating)) else int(v)


def residues(values):
    """The centred residues modulo t of exact whole numbers, by Python's own arithmetic."""
    out = []
    for v in values:
        r = exact_int(v) % RING_T
        out.append(r - RING_T if r > RING_T // 2 else r)
    return out


def ring_context(t=RING_T):
    req = k.HeConfigRequirement.insecure(1024, 2, 40, 10)
    req.plaintext_modulus = t
    he = k.OpenFheBgvContext()
    he.init(req)
    return he


class Ring:
    """A BGV context at t = 65537 (or a debug context over two, which must compute every road as one does), its
    encoders, and values x over the whole range of t in the first slots."""

    def __init__(self, kind):
        self.he = ring_context() if kind == "BGV" else k.DebugContext(ring_context(), ring_context(), 0.0)
        self.enc = k.Encoder(self.he)
        self.tt = k.TTEncoder(self.he)
        self.slots = self.he.slot_count()
        self.x = [(i * 7919) % RING_T - RING_T // 2 for i in range(16)]
        self.shape = k.TTShape([2, self.slots // 2])
        self.x2 = np.array(self.x, dtype=np.int64).reshape(2, 8)

    def full(self, values):
        return list(values) + [0] * (self.slots - len(values))

    def tile(self):
        return self.enc.encode_encrypt(self.x)

    def tensor(self):
        return self.tt.encode_encrypt(self.shape, self.x2)

    def ints(self, tile):
        return [int(v) for v in self.enc.decrypt_decode_int(tile)[:self.slots]]

    def tensor_ints(self, tensor):
        return [int(v) for v in np.asarray(self.tt.decrypt_decode_double(tensor)).ravel()]


@pytest.fixture(scope="module", params=["BGV", "debug pair of BGV"])
def ring(request):
    return Ring(request.param)


# Each road: (name, call(ring, v) -> (the values it gave, the objects it was given), the values it must give
# for v). A refused call must leave those objects as they were (their saved form).
def tile_road(op):
    def call(r, v):
        c = r.tile()
        return lambda: (op(r, c, v), r.ints(c))[1], [c]
    return call


def tensor_road(op, result=False):
    def call(r, v):
        t = r.tensor()
        if result:
            return lambda: r.tensor_ints(op(t, v)), [t]
        return lambda: (op(t, v), r.tensor_ints(t))[1], [t]
    return call


ROADS = [
    ("Encoder.encode(v)", lambda r, v: (lambda: [int(a) for a in r.enc.decode_int(r.enc.encode(v))], []),
     lambda r, v: residues([v]) * r.slots),
    ("Encoder.encode_encrypt(v)", lambda r, v: (lambda: r.ints(r.enc.encode_encrypt(v)), []),
     lambda r, v: residues([v]) * r.slots),
    ("Encoder.encode([v, 1, -2])",
     lambda r, v: (lambda: [int(a) for a in r.enc.decode_int(r.enc.encode([v, 1, -2]))], []),
     lambda r, v: residues([v, 1, -2])),
    ("Encoder.encode_encrypt([v, 1, -2])", lambda r, v: (lambda: r.ints(r.enc.encode_encrypt([v, 1, -2])), []),
     lambda r, v: r.full(residues([v, 1, -2]))),
    ("Encoder.encode_encrypt((-2, v))", lambda r, v: (lambda: r.ints(r.enc.encode_encrypt((-2, v))), []),
     lambda r, v: r.full(residues([-2, v]))),
    ("CTile.add_scalar(v)", tile_road(lambda r, c, v: c.add_scalar(v)),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) + exact_int(v))),
    ("CTile.multiply_scalar(v)", tile_road(lambda r, c, v: c.multiply_scalar(v)),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) * exact_int(v))),
    ("CTile.multiply_scalar_raw(v)", tile_road(lambda r, c, v: c.multiply_scalar_raw(v)),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) * exact_int(v))),
    ("CTile.multiply_by_changing_scale(v)", tile_road(lambda r, c, v: c.multiply_by_changing_scale(v)),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) * exact_int(v))),
    ("CTile.add_plain(Encoder.encode(v))", tile_road(lambda r, c, v: c.add_plain(r.enc.encode(v))),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) + exact_int(v))),
    ("CTile.multiply_plain(Encoder.encode([v] * 3))",
     tile_road(lambda r, c, v: c.multiply_plain(r.enc.encode([v] * 3))),
     lambda r, v: residues(np.array(r.full(r.x), dtype=object) * np.array(r.full([exact_int(v)] * 3), dtype=object))),
    ("TTEncoder.encode_encrypt(shape, [[v, 1], [-2, 3]])",
     lambda r, v: (lambda: r.tensor_ints(r.tt.encode_encrypt(r.shape, [[v, 1], [-2, 3]])), []),
     lambda r, v: residues([v, 1, -2, 3])),
    ("TTEncoder.encode(shape, [[v], [1]])",
     lambda r, v: (lambda: [int(a) for a in np.asarray(r.tt.decode_double(r.tt.encode(r.shape, [[v], [1]]))).ravel()],
                   []),
     lambda r, v: residues([v, 1])),
    ("CTileTensor.add_scalar(v)", tensor_road(lambda t, v: t.add_scalar(v)),
     lambda r, v: residues(r.x2.astype(object).ravel() + exact_int(v))),
    ("CTileTensor.add_scalar(v, keep_unknowns_clear=True)",
     tensor_road(lambda t, v: t.add_scalar(v, keep_unknowns_clear=True)),
     lambda r, v: residues(r.x2.astype(object).ravel() + exact_int(v))),
    ("CTileTensor.multiply_scalar(v)", tensor_road(lambda t, v: t.multiply_scalar(v)),
     lambda r, v: residues(r.x2.astype(object).ravel() * exact_int(v))),
    ("CTileTensor.multiply_scalar_raw(v)", tensor_road(lambda t, v: t.multiply_scalar_raw(v)),
     lambda r, v: residues(r.x2.astype(object).ravel() * exact_int(v))),
    ("CTileTensor.get_add_scalar(v)", tensor_road(lambda t, v: t.get_add_scalar(v), result=True),
     lambda r, v: residues(r.x2.astype(object).ravel() + exact_int(v))),
    ("CTileTensor.get_multiply_scalar(v)", tensor_road(lambda t, v: t.get_multiply_scalar(v), result=True),
     lambda r, v: residues(r.x2.astype(object).ravel() * exact_int(v))),
]


def walk(ring, call, want, values):
    """The calls of one road that did not give the exact values or were not refused as they must be."""
    faults = []
    for v in values:
        run, given = call(ring, v)
        before = [g.save_to_buffer() for g in given]
        whole = is_whole(v)
        try:
            got = run()
        except Exception as e:  # noqa: BLE001 -- every outcome is compared
            if whole or not isinstance(e, ValueError) or not re.search(NOT_WHOLE_TEXT, str(e)):
                faults.append(f"{v!r}: {type(e).__name__} {str(e)[:160]}")
            elif [g.save_to_buffer() for g in given] != before:
                faults.append(f"{v!r}: refused, but an argument changed")
            continue
        if not whole:
            faults.append(f"{v!r}: not refused")
        elif got != want(ring, v):
            faults.append(f"{v!r}: gave {got[:4]}..., want {want(ring, v)[:4]}...")
    return faults


@pytest.mark.parametrize("name,call,want", ROADS, ids=[road[0] for road in ROADS])
def test_every_road_takes_whole_numbers_exactly_modulo_t_and_refuses_the_rest(ring, name, call, want):
    assert walk(ring, call, want, WHOLE_NUMBERS + NOT_WHOLE_NUMBERS) == []


# Arrays of every dtype, and lists of mixed numbers: (name, values), exact where every value is whole.
INT_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
ARRAYS = [
    *[(np.dtype(d).name, np.array([np.iinfo(d).min, np.iinfo(d).max, 0, 1, np.iinfo(d).max // 3], dtype=d))
      for d in INT_DTYPES],
    ("int64 beyond 2^53", np.array([2**53 + 1, -(2**53) - 3, 2**63 - 1, -2**63, 5], dtype=np.int64)),
    # Not contiguous: every other value of a longer array.
    ("int64 beyond 2^53, strided", np.array([2**53 + 1, 0, -(2**62), 0, 3, 0, 2**63 - 1, 0, 5, 0], dtype=np.int64)[::2]),
    ("uint64 beyond 2^53, reversed", np.array([1, 2**63, 7, 2**53 + 1, 2**64 - 1], dtype=np.uint64)[::-1]),
    ("bool", np.array([True, False, True, True, False])),
    ("float16", np.array([3, -2048, 65504, 0, 1], dtype=np.float16)),
    ("float32", np.array([3, -2.0**24, 2.0**100, 0, 1], dtype=np.float32)),
    ("float64", np.array([2.0**60, -1e18, 1e300, -0.0, 2.0**53], dtype=np.float64)),
    ("object ints", np.array([2**64 + 5, -(2**100) - 3, 10**400, np.int64(-7), 2.0], dtype=object)),
    ("list of ints and floats", [2**53 + 1, 2.0, -(2**70), np.uint64(2**64 - 1), True]),
    ("float64 with a fraction", np.array([1.0, 2.5, 3.0, 4.0, 5.0])),
    ("float32 with a fraction", np.array([1.0, 2.0, -0.5, 4.0, 5.0], dtype=np.float32)),
    ("float64 with nan", np.array([1.0, 2.0, 3.0, float("nan"), 5.0])),
    ("float64 with inf", np.array([1.0, float("-inf"), 3.0, 4.0, 5.0])),
    ("object with a fraction", np.array([2**64 + 5, 1.5, 3, 4, 5], dtype=object)),
    ("list with a fraction", [2**53 + 1, 1, 2, 3, 2.25]),
    ("longdouble beyond 2^53", np.array([np.longdouble(2**60) + 1, np.longdouble(-(2**63)) - 5, 2**64 - 1, 5, -1],
                                        dtype=np.longdouble)),
    ("longdouble with a fraction beyond 2^53", np.array([1, 2, 3, np.longdouble(2**60) + np.longdouble(0.5), 5],
                                                        dtype=np.longdouble)),
    ("complex128 of whole numbers", np.array([1, -2, 2**52, 0, 7], dtype=np.complex128)),
    ("complex64 of whole numbers", np.array([1, -2, 2**20, 0, 7], dtype=np.complex64)),
    ("complex128 with an imaginary part", np.array([1, 2, 3j, 4, 5], dtype=np.complex128)),
    ("complex64 with an imaginary part", np.array([1, 2, 3, -0.5j, 5], dtype=np.complex64)),
    ("object Decimals, Fractions and long doubles",
     np.array([Decimal(2**60 + 1), Fraction(2**70 + 3), Decimal(-7), Fraction(6, 2), np.longdouble(2**60) + 1],
              dtype=object)),
    ("list of Decimals and Fractions", [Decimal(2**60 + 1), Fraction(-(2**70) - 3), 3, 2.0, Decimal("5")]),
    ("list with a Decimal a hair off a whole number", [1, 2, Decimal("3.0000000000000000001"), 4, 5]),
    ("object with a Fraction whose float is whole", np.array([1, Fraction(2**61 + 1, 2), 3, 4, 5], dtype=object)),
]


def refused_as_it_must_be(exact, e):
    """Whether e refuses values (exact: their exact numbers) that are not all whole as it must: ValueError naming
    the number that is not; or, for a number with an imaginary part where only real numbers are taken (a tile
    tensor's values), TypeError, as for a Python complex."""
    if isinstance(e, ValueError) and re.search(NOT_WHOLE_TEXT, str(e)):
        return True
    return isinstance(e, TypeError) and any(isinstance(v, (complex, np.complexfloating)) and v.imag != 0 for v in exact)


def column(a):
    """The five values as a column of a tile tensor: an array reshaped, a list nested; any other array-like is
    one already."""
    if isinstance(a, np.ndarray):
        return np.reshape(a, (5, 1))
    return [[v] for v in a] if isinstance(a, list) else a


ARRAY_ROADS = [
    ("Encoder.encode", lambda r, a: [int(v) for v in r.enc.decode_int(r.enc.encode(a))][:5]),
    ("Encoder.encode_encrypt", lambda r, a: r.ints(r.enc.encode_encrypt(a))[:5]),
    ("TTEncoder.encode_encrypt", lambda r, a: r.tensor_ints(r.tt.encode_encrypt(r.shape, column(a)))),
    ("TTEncoder.encode",
     lambda r, a: [int(v) for v in np.asarray(r.tt.decode_double(r.tt.encode(r.shape, column(a)))).ravel()]),
]


def same_values(a, b):
    return type(a) is type(b) and len(a) == len(b) and all(
        type(x) is type(y) and (x == y or (x != x and y != y)) for x, y in zip(list(a), list(b)))


def exact_values(values):
    """The values of an array-like as exact numbers, in row-major order."""
    return list(np.asarray(values, dtype=object).ravel())


def encoding_faults(name, values, run):
    """The fault of run(), an encoding of values, if any: it must give their residues where every value is whole,
    and be refused as it must be otherwise."""
    exact = exact_values(values)
    whole = all(is_whole(v) for v in exact)
    try:
        got = run()
    except Exception as e:  # noqa: BLE001 -- every outcome is compared
        return [] if not whole and refused_as_it_must_be(exact, e) else [f"{name}: {type(e).__name__} {str(e)[:160]}"]
    if not whole:
        return [f"{name}: not refused"]
    return [] if got == residues(exact) else [f"{name}: gave {got}, want {residues(exact)}"]


@pytest.mark.parametrize("road,encode", ARRAY_ROADS, ids=[road[0] for road in ARRAY_ROADS])
def test_arrays_of_every_dtype_are_taken_exactly_modulo_t_or_refused(ring, road, encode):
    faults = []
    for name, values in ARRAYS:
        kept = values.copy()
        faults += encoding_faults(name, values, lambda: encode(ring, values))
        if not same_values(values, kept) and not (isinstance(values, np.ndarray) and np.array_equal(
                values, kept, equal_nan=values.dtype.kind == "f") and values.dtype == kept.dtype):
            faults.append(f"{name}: the argument changed")
    assert faults == []


class ArrayLike:
    """An array-like that numpy reads only through __array__."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)


def array_likes():
    """Tile tensor values in every form numpy reads that is not a numpy array or a list of numbers, and tuples
    of numpy arrays: (name, values), exact where every value is whole, as five rows of one or two columns."""
    pd = pytest.importorskip("pandas")
    u64 = np.array([[2**64 - 1], [2**53 + 1], [0], [7], [2**63]], dtype=np.uint64)
    i64 = np.array([[2**53 + 1], [-(2**63)], [2**63 - 1], [-7], [-(2**53) - 1]], dtype=np.int64)
    return [
        ("DataFrame of uint64", pd.DataFrame(u64)),
        ("DataFrame of int64", pd.DataFrame(i64)),
        ("DataFrame of ints beyond 64 bits", pd.DataFrame({"a": [2**70 + 1, -(2**80), 3, 4, 5]})),
        ("DataFrame of int64 and float64 columns",
         pd.DataFrame({"a": i64.ravel(), "b": [1.0, -2.0, 2.0**60, 0.0, 5.0]})),
        ("DataFrame of Decimals", pd.DataFrame({"a": [Decimal(2**60 + 1), Decimal(-3), 1, 2, 3]})),
        ("DataFrame with a Decimal a hair off a whole number",
         pd.DataFrame({"a": [1, Decimal("3.0000000000000000001"), 3, 4, 5]})),
        ("DataFrame of long doubles with a fraction beyond 2^53",
         pd.DataFrame({"a": np.array([1, 2, np.longdouble(2**60) + np.longdouble(0.5), 4, 5], dtype=np.longdouble)})),
        ("memoryview of uint64", memoryview(u64)),
        ("memoryview of int64", memoryview(i64)),
        ("__array__ of uint64", ArrayLike(u64)),
        ("__array__ of objects", ArrayLike(np.array([[2**70 + 1], [Fraction(2**61 + 2, 2)], [3], [4], [5]],
                                                    dtype=object))),
        ("deque of rows of ints and floats", deque([[2**53 + 1], [2.0], [-(2**60) - 1], [3], [1]])),
        ("tuple of int64 rows", tuple(np.array([v], dtype=np.int64) for v in (2**53 + 1, -(2**62), 3, 4, 5))),
        ("tuple of uint64 arrays and ints", (np.array([2**64 - 1], dtype=np.uint64), [2**53 + 1], [3], (4,), [5])),
        ("complex128 DataFrame with an imaginary part", pd.DataFrame(np.array([[1], [2j], [3], [4], [5]]))),
    ]


# The roads of tile tensors, which take any array-like.
@pytest.mark.parametrize("road,encode", ARRAY_ROADS[2:], ids=[road[0] for road in ARRAY_ROADS[2:]])
def test_array_likes_are_taken_exactly_modulo_t_or_refused(ring, road, encode):
    faults = []
    for name, values in array_likes():
        faults += encoding_faults(name, values, lambda: encode(ring, values))
    assert faults == []


def test_a_debug_pair_of_two_plaintext_moduli_refuses_what_it_cannot_reduce():
    debug = k.DebugContext(ring_context(65537), ring_context(12289), -1.0)
    enc = k.Encoder(debug)
    assert list(enc.decrypt_decode_int(enc.encode_encrypt([5, -7, 2**53]))[:3]) == residues([5, -7, 2**53])
    # A 64-bit int reaches each side as an integer, which each side reduces modulo its own plaintext modulus.
    assert list(enc.decrypt_decode_int(enc.encode_encrypt(2**60 + 1))[:1]) == residues([2**60 + 1])
    for call, bits in ((lambda: enc.encode_encrypt(2**70 + 1), 71), (lambda: enc.encode_encrypt([2**60 + 1, 1]), 61),
                       (lambda: enc.encode_encrypt(1).add_scalar(2**60 + 1), 61)):
        with pytest.raises(ValueError, match=f"an int of {bits} bits is beyond 2\\^53, where a float no longer holds "
                                             "every integer, and the plaintext modulus of this context is not known "
                                             "here: pass it reduced modulo the plaintext modulus"):
            call()
    with pytest.raises(ValueError, match="^the number 1/3 is not a whole number, which a context of modular "
                                         "arithmetic does not take"):
        enc.encode_encrypt([Fraction(1, 3), 1])


# A numpy complex number is taken as a Python complex of the same value is, or refused as it is: where the call
# takes complex numbers, as a complex number; where it takes real numbers only, refused, never taken as its real
# part. (name, call(encoder, tile tensor encoder, v) -> the values it gives.)
class Encoders:
    """A context's encoders, and a tile tensor shape of two rows."""

    def __init__(self, he):
        self.enc, self.tt, self.shape = k.Encoder(he), k.TTEncoder(he), k.TTShape([2, he.slot_count() // 2])

    def tile_after(self, op):
        c = self.enc.encode_encrypt([0.5, 2, -1])
        op(c)
        return list(self.enc.decrypt_decode_complex(c)[:3])

    def tensor_after(self, op, result=False):
        t = self.tt.encode_encrypt(self.shape, np.array([[0.5], [2]]))
        out = op(t)
        return self.tensor_values(out if result else t)

    def tensor_values(self, t):
        return np.asarray(self.tt.decrypt_decode_double(t)).ravel().tolist()


COMPLEX_CALLS = [
    ("Encoder.encode_encrypt(v)", lambda e, v: list(e.enc.decrypt_decode_complex(e.enc.encode_encrypt(v))[:2])),
    ("Encoder.encode_encrypt([v, 1])",
     lambda e, v: list(e.enc.decrypt_decode_complex(e.enc.encode_encrypt([v, 1]))[:2])),
    ("CTile.add_scalar(v)", lambda e, v: e.tile_after(lambda c: c.add_scalar(v))),
    ("CTile.multiply_scalar(v)", lambda e, v: e.tile_after(lambda c: c.multiply_scalar(v))),
    ("CTile.multiply_scalar_raw(v)", lambda e, v: e.tile_after(lambda c: c.multiply_scalar_raw(v))),
    ("CTile.multiply_by_changing_scale(v)", lambda e, v: e.tile_after(lambda c: c.multiply_by_changing_scale(v))),
    ("CTileTensor.add_scalar(v)", lambda e, v: e.tensor_after(lambda t: t.add_scalar(v))),
    ("CTileTensor.multiply_scalar(v)", lambda e, v: e.tensor_after(lambda t: t.multiply_scalar(v))),
    ("CTileTensor.multiply_scalar_raw(v)", lambda e, v: e.tensor_after(lambda t: t.multiply_scalar_raw(v))),
    ("CTileTensor.get_add_scalar(v)", lambda e, v: e.tensor_after(lambda t: t.get_add_scalar(v), True)),
    ("CTileTensor.get_multiply_scalar(v)", lambda e, v: e.tensor_after(lambda t: t.get_multiply_scalar(v), True)),
    ("TTEncoder.encode_encrypt(shape, [[v], [1]])",
     lambda e, v: e.tensor_values(e.tt.encode_encrypt(e.shape, [[v], [1]]))),
    ("TTEncoder.encode_encrypt(shape, np.array([[v], [1]], dtype=object))",
     lambda e, v: e.tensor_values(e.tt.encode_encrypt(e.shape, np.array([[v], [1]], dtype=object)))),
]


@pytest.mark.parametrize("kind", ["mockup", "BGV"])
def test_numpy_complex_numbers_are_taken_or_refused_as_python_complex_numbers(kind):
    encoders = Encoders(new_mockup() if kind == "mockup" else ring_context())

    def outcome(call, v):
        try:
            return "values", call(encoders, v)
        except TypeError:  # its text names the argument, as Python prints it
            return "TypeError"
        except Exception as e:  # noqa: BLE001 -- every outcome is compared
            return type(e).__name__, str(e)

    faults = []
    for name, call in COMPLEX_CALLS:
        for v in (3 + 1j, -0.5j, 2 - 2j):
            want = outcome(call, v)
            for numpy_type in (np.complex128, np.complex64, np.clongdouble):
                got = outcome(call, numpy_type(v))
                if got != want:
                    faults.append(f"{name} of {numpy_type.__name__}({v}): {got}, as a complex: {want}")
    assert faults == []


# Where no plaintext modulus reduces it, an int beyond 2^53 is taken as the float it was (the CKKS backends and
# the mockup), and one beyond the range of a float is refused with TypeError, as before; so is every other number
# a float may round (a Decimal, a Fraction, a numpy long double).
@pytest.mark.parametrize("call", [
    lambda enc, v: enc.encode_encrypt(v),
    lambda enc, v: enc.encode_encrypt([v, 1.0]),
    lambda enc, v: (lambda c: (c.add_scalar(v), c)[1])(enc.encode_encrypt(1.0)),
    lambda enc, v: (lambda c: (c.multiply_scalar(v), c)[1])(enc.encode_encrypt(1.0)),
    lambda enc, v: (lambda c: (c.multiply_scalar_raw(v), c)[1])(enc.encode_encrypt(1.0)),
    lambda enc, v: (lambda c: (c.multiply_by_changing_scale(v), c)[1])(enc.encode_encrypt(1.0)),
], ids=["encode_encrypt", "encode_encrypt list", "add_scalar", "multiply_scalar", "multiply_scalar_raw",
        "multiply_by_changing_scale"])
def test_contexts_without_modular_arithmetic_take_wide_ints_as_floats(mockup, call):
    enc = k.Encoder(mockup)

    def outcome(v):
        try:
            return "values", list(enc.decrypt_decode_double(call(enc, v)))
        except Exception as e:  # noqa: BLE001 -- every outcome is compared
            return type(e).__name__, str(e)

    for v in (2**53 + 1, -(2**64) - 5, 2**70, Decimal(2**60 + 1), Decimal("3.0000000000000000001"), Decimal("1e400"),
              Fraction(2**70 + 3), Fraction(2**61 + 1, 2), Fraction(1, 3), np.longdouble(2**60) + 1,
              np.longdouble(2**60) + np.longdouble(0.5)):
        assert outcome(v) == outcome(float(v)), v
    with pytest.raises(TypeError):
        call(enc, 10**400)


def test_contexts_without_modular_arithmetic_take_array_likes_as_floats(mockup):
    tt = k.TTEncoder(mockup)
    shape = k.TTShape([2, mockup.slot_count() // 2])
    for name, values in array_likes():
        exact = exact_values(values)
        if any(isinstance(v, (complex, np.complexfloating)) and v.imag != 0 for v in exact):
            with pytest.raises(TypeError):
                tt.encode_encrypt(shape, values)
            continue
        got = np.asarray(tt.decrypt_decode_double(tt.encode_encrypt(shape, values))).ravel().tolist()
        assert got == [float(v) for v in exact], name

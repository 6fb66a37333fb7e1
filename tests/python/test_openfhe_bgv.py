"""The OpenFHE BGV backend from Python: exact integer arithmetic modulo the plaintext modulus."""

import struct

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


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
NOT_BELOW_2_53 = r"^OpenFheDcrtCiphertext::addScalar - the constant .* is not below 2\^53, where a double no longer " \
                 r"holds every whole number .*: add it reduced modulo the plaintext modulus 12289$"
NO_SCALE = r"^OpenFheDcrtCiphertext::setScale - a BGV ciphertext has no scale to set: it holds integers modulo the " \
           r"plaintext modulus, and its scale stays 1 \(.* is refused\)\. To multiply its slots by a whole number use " \
           r"multiplyScalar \(multiply_scalar in Python\)"
NOT_WHOLE = "is not a whole number"
INVALID_SCALE = "^Invalid scale"

# Each call on a fresh tile of values x over the whole range of t: the values it gives (x -> the exact
# integers, reduced modulo t here) or the refusal (exception type, pattern).
TILE_CALLS = [
    ("set_scale(1.0)", lambda c: c.set_scale(1.0), lambda x: x),
    ("multiply_by_changing_scale(1.0)", lambda c: c.multiply_by_changing_scale(1.0), lambda x: x),
    ("multiply_by_changing_scale(3.0)", lambda c: c.multiply_by_changing_scale(3.0), lambda x: 3 * x),
    ("multiply_scalar_raw(-3.0)", lambda c: c.multiply_scalar_raw(-3.0), lambda x: -3 * x),
    ("add_scalar(complex(3, 0))", lambda c: c.add_scalar(complex(3, 0)), lambda x: x + 3),
    *[(f"set_scale({s})", lambda c, s=s: c.set_scale(s), (RuntimeError, NO_SCALE)) for s in (0.5, 2.0, 1 + 2**-40)],
    *[(f"set_scale({s})", lambda c, s=s: c.set_scale(s), (ValueError, INVALID_SCALE))
      for s in (0.0, -1.0, float("nan"), float("inf"))],
    *[(f"multiply_by_changing_scale({f})", lambda c, f=f: c.multiply_by_changing_scale(f), (ValueError, NOT_WHOLE))
      for f in (0.5, 2.5)],
    # Ints of 64 bits exactly, whole floats, at and beyond the edges of t.
    *[(f"multiply_scalar({v})", lambda c, v=v: c.multiply_scalar(v), lambda x, v=v: x * int(v))
      for v in (-1, 0, T // 2, -(T // 2), T, T + 1, 2**31, 2**53 + 1, 2**62 + 5, 2**63 - 1, -2**63, 2.0, -3.0,
                2.0**60)],
    *[(f"multiply_scalar({v})", lambda c, v=v: c.multiply_scalar(v), (ValueError, NOT_WHOLE))
      for v in (2.5, 2**64, float("nan"))],
    *[(f"add_scalar({v})", lambda c, v=v: c.add_scalar(v), lambda x, v=v: x + int(v))
      for v in (T // 2, -(T // 2), T // 2 + 1, T, -T, T + 1, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**53 - 1,
                -(2**53 - 1), 2.0**31, -5.0, float(T // 2))],
    *[(f"add_scalar({v})", lambda c, v=v: c.add_scalar(v), (ValueError, "is not a whole number"))
      for v in (2.5, -0.5, float("nan"), float("inf"))],
    # A double no longer holds every integer from 2^53 on: 2^53 + 1 would arrive as 2^53.
    *[(f"add_scalar({v})", lambda c, v=v: c.add_scalar(v), (ValueError, NOT_BELOW_2_53))
      for v in (2**53, 2**53 + 1, -2**53 - 1, 2**63 - 1, 2**64, 2.0**60)],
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

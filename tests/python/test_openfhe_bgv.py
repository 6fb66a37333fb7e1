"""The OpenFHE BGV backend from Python: exact integer arithmetic modulo the plaintext modulus."""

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

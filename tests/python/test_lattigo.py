"""The Lattigo CKKS backend from Python."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

EPS = 1e-4


def small_requirement():
    # A small integer part keeps the key-switching noise far below EPS.
    return k.HeConfigRequirement.insecure(1024, 2, 40, 5)


def test_lattigo_context_class():
    assert k.LattigoContext.__doc__.startswith("An implementation of HeContext using the Lattigo backend.")
    assert issubclass(k.LattigoContext, k.HeContext)
    he = k.LattigoContext()
    he.init(small_requirement())
    assert he.slot_count() == 1024 and he.get_top_chain_index() == 2
    assert he.get_security_level() == 0
    assert he.get_library_name() == "Lattigo" and he.get_scheme_name() == "CKKS"
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init(small_requirement())
    with pytest.raises(RuntimeError, match="Lattigo does not support the requested requirements."):
        k.LattigoContext().init(k.HeConfigRequirement(2048, 2, 30, 10))
    created = k.HeContext.create("Lattigo_CKKS", small_requirement())
    assert type(created) is k.LattigoContext


def test_encryption_and_products_from_numpy():
    he = k.LattigoContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.linspace(-1, 1, he.slot_count())
    y = np.cos(np.arange(he.slot_count()) * 0.1)
    cx = enc.encode_encrypt(x)
    cy = enc.encode_encrypt(y)
    p = cx.get_multiply(cy)
    p.add(cx)
    p.multiply_scalar(0.5)
    p.rotate(5)
    assert np.allclose(enc.decrypt_decode_double(p), np.roll((x * y + x) * 0.5, -5), atol=EPS)


def test_saved_context_loads_as_lattigo_in_a_fresh_process(tmp_path):
    he = k.LattigoContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.sin(np.arange(he.slot_count()) * 0.3)
    (tmp_path / "ctx.bin").write_bytes(he.save_to_buffer())
    (tmp_path / "sk.bin").write_bytes(he.save_secret_key())
    (tmp_path / "c.bin").write_bytes(enc.encode_encrypt(x).save_to_buffer())
    np.save(tmp_path / "x.npy", x)

    loaded = k.load_he_context((tmp_path / "ctx.bin").read_bytes())
    assert type(loaded) is k.LattigoContext and not loaded.has_secret_key()

    script = textwrap.dedent("""
        import sys
        import numpy as np
        import pytest
        import _pykestrova_cppwrappers as k
        d = sys.argv[1]
        he = k.load_he_context(open(d + "/ctx.bin", "rb").read())
        assert type(he) is k.LattigoContext
        c = k.load_ctile(he, open(d + "/c.bin", "rb").read())
        c.rotate(2)
        enc = k.Encoder(he)
        with pytest.raises(RuntimeError, match="Can't create a decryptor as there is no secret key in the context."):
            enc.decrypt_decode_double(c)
        key = open(d + "/sk.bin", "rb").read()
        he.load_secret_key(key)
        x = np.load(d + "/x.npy")
        assert np.allclose(enc.decrypt_decode_double(c), np.roll(x, -2), atol=1e-4)
        with pytest.raises(RuntimeError, match="this HeContext already has a secret key"):
            he.load_secret_key(key)
        print("fresh process ok")
        """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "fresh process ok" in result.stdout


def _raw_product(enc, a, b, ci):
    p = enc.encode_encrypt(a, ci).get_multiply_raw(enc.encode_encrypt(b, ci))
    p.relinearize()
    return p


def _square(t):
    t.square()
    return t


def _times(t, other):
    t.multiply(other)
    return t


def _plus(t, other):
    t.add(other)
    return t


# Products of a product not yet rescaled, with levels left below it: the
# product goes on, rescaled first, and lands on the scale of its chain index.
# (name, the road on operands x, y at chain index 4, the values, the chain index)
PENDING_PRODUCT_ROADS = [
    ("a raw product squared twice",
     lambda enc, x, y: _square(_square(_raw_product(enc, x, y, 4))), lambda x, y: (x * y) ** 4, 1),
    ("a fresh tile added first",
     lambda enc, x, y: _square(_square(_plus(_raw_product(enc, x, y, 4), enc.encode_encrypt(y, 4)))),
     lambda x, y: (x * y + y) ** 4, 1),
    ("a raw product times a raw product, squared",
     lambda enc, x, y: _square(_times(_raw_product(enc, x, y, 4), _raw_product(enc, y, y, 4))),
     lambda x, y: (x * y * y * y) ** 2, 1),
    ("a raw product times a fresh tile squared twice",
     lambda enc, x, y: _square(_square(_times(_raw_product(enc, x, y, 4), enc.encode_encrypt(y, 4)))),
     lambda x, y: (x * y * y) ** 4, 0),
    ("a sum of raw products times fresh tiles three times",
     lambda enc, x, y: _times(_times(_times(
         _plus(_raw_product(enc, x, y, 4), _raw_product(enc, y, y, 4)),
         enc.encode_encrypt(x, 4)), enc.encode_encrypt(x, 4)), enc.encode_encrypt(x, 4)),
     lambda x, y: (x * y + y * y) * x ** 3, 0),
    ("a fresh tile times a raw product, squared",
     lambda enc, x, y: _square(_times(enc.encode_encrypt(y, 4), _raw_product(enc, x, y, 4))),
     lambda x, y: (x * y * y) ** 2, 1),
]


@pytest.mark.parametrize("name,road,values,chain_index", PENDING_PRODUCT_ROADS,
                         ids=[r[0] for r in PENDING_PRODUCT_ROADS])
def test_products_of_a_product_not_yet_rescaled_go_on_while_levels_are_left(name, road, values, chain_index):
    he = k.HeContext.create("Lattigo_CKKS", k.HeConfigRequirement.insecure(4096, 8, 40, 10))
    enc = k.Encoder(he)
    rng = np.random.default_rng(7)
    x = rng.uniform(-0.9, 0.9, he.slot_count())
    y = rng.uniform(-0.9, 0.9, he.slot_count())
    t = road(enc, x, y)
    assert t.get_chain_index() == chain_index
    assert t.get_scale() == pytest.approx(enc.encode_encrypt(x, chain_index).get_scale(), rel=1e-9)
    # The error grows with the magnitude of the values (up to 8.5 here). Over
    # 30 runs the worst was 2.3e-8 times the largest magnitude (at least 1):
    # the tolerance is two bits above it.
    expected = values(x, y)
    error = np.max(np.abs(enc.decrypt_decode_double(t) - expected))
    assert error < 1e-7 * max(1.0, np.max(np.abs(expected)))


def test_a_product_not_yet_rescaled_with_no_level_below_it_is_refused_unchanged():
    he = k.HeContext.create("Lattigo_CKKS", k.HeConfigRequirement.insecure(4096, 8, 40, 10))
    enc = k.Encoder(he)
    x = np.full(he.slot_count(), 0.5)
    p = _raw_product(enc, x, x, 1)
    before = p.save_to_buffer()
    with pytest.raises(RuntimeError, match=r"^Can't reascale\. The modulo chain is in level 0\. "
                                           r"\(LattigoCiphertext::square at chain index 0"):
        p.square()
    assert p.save_to_buffer() == before


def test_loaded_plaintext_values_the_modulus_cannot_hold_are_refused():
    he = k.HeContext.create("Lattigo_CKKS", k.HeConfigRequirement.insecure(1024, 6, 30, 10))
    enc = k.Encoder(he)
    record = bytes(enc.encode(np.full(1024, 0.25), 0).save_to_buffer())
    # The record ends with the slot values: 1e6 at chain index 0 would wrap
    # around the modulus there.
    crafted = record[: -8 * 1024] + np.full(1024, 1e6).astype("<f8").tobytes()
    target = enc.encode(np.full(1024, 0.5), 3)
    before = bytes(target.save_to_buffer())
    with pytest.raises(ValueError, match="^Cannot encode the value of magnitude 1e\\+06 at chain index 0"):
        target.load_from_buffer(crafted)
    assert bytes(target.save_to_buffer()) == before


# ===== Products brought down, and tiles a chain index or two apart ==========

# Rings of 20 to 50 fractional bits, one of 20 integer bits, where a landing by
# one prime is not precise (its rounding times a value of the declared part is
# above a fresh encryption's error: the tile keeps the scale its landing
# leaves), and a 128-bit preset (once: 16384 slots, depth 6, 40 bits).
BROUGHT_DOWN_RINGS = {
    "20 fractional bits": (1024, 3, 20, 10),
    "40 fractional bits": (1024, 8, 40, 10),
    "50 fractional bits": (512, 3, 50, 10),
    "20 integer bits": (1024, 5, 30, 20),
    "128-bit preset": None,
}

_brought_down_contexts = {}


def _brought_down_context(name):
    if name not in _brought_down_contexts:
        ring = BROUGHT_DOWN_RINGS[name]
        if ring is None:
            req = k.HeConfigRequirement(num_slots=16384, multiplication_depth=6, fractional_part_precision=40,
                                        integer_part_precision=10)
        else:
            req = k.HeConfigRequirement.insecure(*ring)
        req.public_functions.set_string("rotate", "no")
        _brought_down_contexts[name] = k.HeContext.create("Lattigo_CKKS", req)
    return _brought_down_contexts[name]


def _brought_down(enc, x, start, target, road, by_hand):
    """x * x, relinearized, at chain index start, brought down to target by road
    (set_chain_index, or a sum with x encrypted at target), then multiplied by
    x encrypted there; by hand, the product is rescaled and set to target
    first. Its values."""
    p = _raw_product(enc, x, x, start)
    if by_hand:
        p.rescale()
        p.set_chain_index(target)
    if road == "sum":
        p = _plus(enc.encode_encrypt(x, target), p)
    elif not by_hand:
        p.set_chain_index(target)
    return _times(p, enc.encode_encrypt(x, target)), (x + x * x if road == "sum" else x * x) * x


@pytest.mark.parametrize("road", ["set_chain_index", "sum"])
@pytest.mark.parametrize("ring", list(BROUGHT_DOWN_RINGS))
def test_a_product_brought_down_multiplies_as_by_hand(ring, road):
    # A product not yet rescaled brought down to a lower chain index goes
    # through its own rescale first: the product there is computed (a hair
    # above the square of the scale it reached, it stood beyond what the
    # modulus below holds), lands where the road by hand lands, at the scale of
    # its chain index, and keeps the precision of the road by hand: over 40 runs
    # the worst ratio of their largest errors over the chain indexes was 1.9;
    # the tolerance is 4 (two bits).
    he = _brought_down_context(ring)
    enc = k.Encoder(he)
    top = he.get_top_chain_index()
    x = np.random.default_rng(11).uniform(-0.9, 0.9, he.slot_count())
    pairs = sorted({(start, target) for start in (3, top) for target in (1, start - 1)
                    if 1 <= target < start <= top})
    error = hand_error = 0.0
    for start, target in pairs:
        got, want = _brought_down(enc, x, start, target, road, False)
        hand, _ = _brought_down(enc, x, start, target, road, True)
        assert got.get_chain_index() == hand.get_chain_index() == target - 1, (start, target)
        assert got.get_scale() == hand.get_scale(), (start, target)
        if ring != "20 integer bits":
            assert got.get_scale() == enc.encode_encrypt(x, target - 1).get_scale(), (start, target)
        error = max(error, np.max(np.abs(enc.decrypt_decode_double(got) - want)))
        hand_error = max(hand_error, np.max(np.abs(enc.decrypt_decode_double(hand) - want)))
    assert error <= 4 * hand_error, (error, hand_error)


def test_a_square_at_20_fractional_bits_lowers_to_chain_index_0():
    # The whole number that lands it there is just below 2^20, and precise: the
    # square at chain index 2 lands on the scale of chain index 0 exactly,
    # within two bits of squares made there (over 70 runs the worst ratio of
    # its error to that of one square made there was 2.1; to the largest of
    # three, 1.8).
    he = _brought_down_context("20 fractional bits")
    enc = k.Encoder(he)
    x = np.random.default_rng(5).uniform(-0.9, 0.9, he.slot_count())
    t = _square(enc.encode_encrypt(x))
    t.set_chain_index(0)
    assert t.get_chain_index() == 0
    assert t.get_scale() == enc.encode_encrypt(x, 0).get_scale()
    error = np.max(np.abs(enc.decrypt_decode_double(t) - x * x))
    by_hand = max(np.max(np.abs(enc.decrypt_decode_double(_square(enc.encode_encrypt(x, 1))) - x * x))
                  for _ in range(3))
    assert error <= 4 * by_hand


@pytest.mark.parametrize("up", [1, 2])
def test_a_fresh_tile_plus_a_product_above_keeps_the_precision_by_hand(up):
    # A product not yet rescaled one or two chain indexes above a fresh tile of
    # values near the edge of 20 integer bits is rescaled first and lands on
    # the fresh tile's scale, which takes it as it is: raised to the product's
    # scale by a rounded whole number instead, the fresh tile lost 5.4 bits
    # (errors of 3e-4 against 7e-6). Over 20 runs the worst ratio to the road
    # by hand (relinearize, rescale, set_chain_index, add) at one chain index
    # was 1.65, of their largest errors over the chain indexes 1.35.
    he = k.HeContext.create("Lattigo_CKKS", k.HeConfigRequirement.insecure(2048, 8, 30, 20))
    enc = k.Encoder(he)
    rng = np.random.default_rng(3)
    x = rng.uniform(-0.9, 0.9, he.slot_count())
    z = rng.uniform(-3.4e5, 3.4e5, he.slot_count())
    error = hand_error = 0.0
    for ci in range(0, he.get_top_chain_index() + 1 - up):
        p = enc.encode_encrypt(x, ci + up).get_multiply_raw(enc.encode_encrypt(x, ci + up))
        hand = k.CTile(p)
        got = _plus(enc.encode_encrypt(z, ci), p)
        got.relinearize()
        hand.relinearize()
        hand.rescale()
        hand.set_chain_index(ci)
        hand = _plus(enc.encode_encrypt(z, ci), hand)
        assert got.get_chain_index() == ci
        assert got.get_scale() == hand.get_scale(), ci
        error = max(error, np.max(np.abs(enc.decrypt_decode_double(got) - (z + x * x))))
        hand_error = max(hand_error, np.max(np.abs(enc.decrypt_decode_double(hand) - (z + x * x))))
    assert error <= 4 * hand_error, (error, hand_error)

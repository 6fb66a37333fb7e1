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

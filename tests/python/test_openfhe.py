"""The OpenFHE CKKS backend from Python."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

EPS = 1e-4


def small_requirement(slots=512, depth=3):
    return k.HeConfigRequirement.insecure(slots, depth, 40, 10)


def test_openfhe_context_classes():
    assert k.OpenFheCkksContext.__doc__.startswith("An implementation of HeContext using the OpenFhe CKKS backend.")
    assert k.OpenFheContext.__doc__.startswith("An abstract class for all OpenFHE context classes.")
    assert issubclass(k.OpenFheCkksContext, k.OpenFheContext)
    assert issubclass(k.OpenFheContext, k.HeContext)
    with pytest.raises(TypeError):
        k.OpenFheContext()
    with pytest.raises(TypeError):
        k.OpenFheCkksContext().init(None)
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    assert he.slot_count() == 512 and he.get_top_chain_index() == 3
    assert he.get_library_name() == "OpenFHE" and he.get_scheme_name() == "CKKS"
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init(small_requirement())
    with pytest.raises(RuntimeError, match="Given configuration requirement is not feasible"):
        k.OpenFheCkksContext().init(k.HeConfigRequirement.insecure(512, 3, 27, 10))
    created = k.HeContext.create("OpenFHE_CKKS", small_requirement())
    assert type(created) is k.OpenFheCkksContext
    k.OpenFheContext.clear_all_contexts()
    k.OpenFheCkksContext.clear_all_contexts()


def test_products_rotations_and_cleared_keys():
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.linspace(-1, 1, he.slot_count())
    y = np.cos(np.arange(he.slot_count()) * 0.1)
    cx = enc.encode_encrypt(x)
    cy = enc.encode_encrypt(y)
    p = cx.get_multiply(cy)
    assert p.get_chain_index() == he.get_top_chain_index()
    p.add(cx)
    p.multiply_scalar(0.5)
    p.rotate(5)
    assert np.allclose(enc.decrypt_decode_double(p), np.roll((x * y + x) * 0.5, -5), atol=EPS)
    he.clear_keys()
    with pytest.raises(RuntimeError):
        cx.get_multiply(cy)
    with pytest.raises(RuntimeError, match="the evaluation keys of this context were cleared"):
        he.save_to_buffer()


def test_saved_context_loads_as_openfhe_in_a_fresh_process(tmp_path):
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.sin(np.arange(he.slot_count()) * 0.3)
    (tmp_path / "ctx.bin").write_bytes(he.save_to_buffer())
    (tmp_path / "sk.bin").write_bytes(he.save_secret_key())
    (tmp_path / "c.bin").write_bytes(enc.encode_encrypt(x).save_to_buffer())
    np.save(tmp_path / "x.npy", x)

    loaded = k.load_he_context((tmp_path / "ctx.bin").read_bytes())
    assert type(loaded) is k.OpenFheCkksContext and not loaded.has_secret_key()

    script = textwrap.dedent("""
        import sys
        import numpy as np
        import pytest
        import _pykestrova_cppwrappers as k
        d = sys.argv[1]
        he = k.load_he_context(open(d + "/ctx.bin", "rb").read())
        assert type(he) is k.OpenFheCkksContext
        c = k.load_ctile(he, open(d + "/c.bin", "rb").read())
        c.rotate(2)
        c.multiply(c)
        with pytest.raises(RuntimeError, match="this OpenFheContext does not have a secret key"):
            he.save_secret_key()
        with pytest.raises(RuntimeError, match="does not support secret key I/O using seeds"):
            he.load_secret_key(open(d + "/sk.bin", "rb").read(), True)
        key = open(d + "/sk.bin", "rb").read()
        he.load_secret_key(key)
        x = np.load(d + "/x.npy")
        enc = k.Encoder(he)
        assert np.allclose(enc.decrypt_decode_double(c), np.roll(x, -2) ** 2, atol=1e-4)
        with pytest.raises(RuntimeError, match="this OpenFheContext already has a secret key"):
            he.load_secret_key(key)
        print("fresh process ok")
        """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "fresh process ok" in result.stdout


@pytest.mark.parametrize("chain_index,value", [(0, 1000.0), (0, 1000), (4, 1e300), (2, -1e300)])
def test_add_scalar_refuses_a_constant_the_modulus_cannot_hold_in_the_words_of_the_encoder(chain_index, value):
    he = k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(4096, 4, 40, 10))
    enc = k.Encoder(he)
    t = enc.encode_encrypt(np.full(he.slot_count(), 0.5), chain_index)
    before = t.save_to_buffer()
    magnitude = re.escape(f"{abs(float(value)):g}")
    with pytest.raises(ValueError, match=rf"^Cannot encode the value of magnitude {magnitude} at chain index "
                                         rf"{chain_index} and scale .*: the largest magnitude this context can "
                                         r"hold there is "):
        t.add_scalar(value)
    assert t.save_to_buffer() == before

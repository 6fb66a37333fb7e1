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

"""Tile, PTile, CTile and Encoder on the mockup backend."""

import copy
import re
from fractions import Fraction

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import MOCKUP_SLOTS, new_mockup

S = MOCKUP_SLOTS
X = np.arange(1.0, S + 1)


def overload_signatures(method):
    """The argument lists of the overloads, in the order they are tried."""
    return re.findall(r"^\d+\. \w+\((.*)\) ->", method.__doc__, re.M)


# ----- CTile -----

def test_empty_tile_and_its_context(mockup):
    t = k.CTile(mockup)
    assert t.is_empty()
    assert t.get_he_context() is mockup
    assert k.CTile.get_he_context.__doc__.startswith(
        "get_he_context(self: _pykestrova_cppwrappers.CTile) -> _pykestrova_cppwrappers.HeContext")
    assert t.slot_count() == S
    with pytest.raises(TypeError):
        k.CTile(None)
    with pytest.raises(TypeError):
        k.Tile()


def test_arithmetic_with_tiles(mockup, encoder):
    a = encoder.encode_encrypt(X)
    b = encoder.encode_encrypt(2 * X)
    p = encoder.encode(3 * X)
    dec = encoder.decrypt_decode_double

    cases = [
        ("add", b, X + 2 * X), ("add_raw", b, X + 2 * X),
        ("sub", b, X - 2 * X), ("sub_raw", b, X - 2 * X),
        ("multiply", b, X * 2 * X), ("multiply_raw", b, X * 2 * X),
        ("add_plain", p, X + 3 * X), ("add_plain_raw", p, X + 3 * X),
        ("sub_plain", p, X - 3 * X), ("sub_plain_raw", p, X - 3 * X),
        ("multiply_plain", p, X * 3 * X), ("multiply_plain_raw", p, X * 3 * X),
        ("add_tile", b, X + 2 * X), ("add_tile", p, X + 3 * X),
        ("add_tile_raw", p, X + 3 * X), ("sub_tile", p, X - 3 * X),
        ("sub_tile_raw", b, X - 2 * X), ("multiply_tile", p, X * 3 * X),
        ("multiply_tile_raw", b, X * 2 * X),
    ]
    for name, other, expected in cases:
        t = k.CTile(a)
        assert getattr(t, name)(other) is None
        assert np.allclose(dec(t), expected), name
    assert np.allclose(dec(a), X) and np.allclose(dec(b), 2 * X)

    for name, other, expected in [("get_multiply", b, 2 * X * X),
                                  ("get_multiply_raw", b, 2 * X * X),
                                  ("get_multiply_plain", p, 3 * X * X),
                                  ("get_multiply_plain_raw", p, 3 * X * X)]:
        res = getattr(a, name)(other)
        assert type(res) is k.CTile
        assert np.allclose(dec(res), expected), name
    assert np.allclose(dec(a), X)
    with pytest.raises(TypeError):
        a.add(p)  # add takes a CTile only
    with pytest.raises(TypeError):
        a.add_plain(b)


def test_unary_operations(encoder):
    dec = encoder.decrypt_decode_double
    cases = [("square", X * X), ("square_raw", X * X), ("negate", -X),
             ("relinearize", X), ("rescale", X), ("conjugate", X)]
    for name, expected in cases:
        t = encoder.encode_encrypt(X)
        getattr(t, name)()
        assert np.allclose(dec(t), expected), name
    z = encoder.encode_encrypt([1 + 2j, 3 - 1j])
    assert np.allclose(encoder.decrypt_decode_complex(z.get_conjugate())[:2], [1 - 2j, 3 + 1j])
    z.multiply_imaginary_unit()
    assert np.allclose(encoder.decrypt_decode_complex(z)[:2], [-2 + 1j, 1 + 3j])
    z.nullify_imaginary_part()
    assert np.allclose(encoder.decrypt_decode_complex(z)[:2], [-2, 1])


def scalar_kinds(method):
    """The kind (complex, float or int) of the scalar of each overload, in the
    order the overloads are tried."""
    kinds = []
    for sig in overload_signatures(method):
        first = sig.split("scalar: ")[1].split(" | ")[0]
        kinds.append("complex" if first.startswith("complex")
                     else "float" if "Float" in first or first == "float" else "int")
    return kinds


def test_scalar_overload_order():
    assert scalar_kinds(k.CTile.add_scalar) == ["complex", "float", "int"]
    assert scalar_kinds(k.CTile.multiply_scalar) == ["int", "complex", "float"]
    assert scalar_kinds(k.CTile.multiply_scalar_raw) == ["complex", "float"]


def test_scalar_operations(encoder):
    dec = encoder.decrypt_decode_complex
    for scalar, expected in [(2, X + 2), (2.0, X + 2), (2j, X + 2j), (True, X + 1)]:
        t = encoder.encode_encrypt(X)
        t.add_scalar(scalar)
        assert np.allclose(dec(t), expected), scalar
    for name in ("multiply_scalar", "multiply_scalar_raw"):
        for scalar in (3, 3.0, 3 + 0j, np.int64(3)):
            t = encoder.encode_encrypt(X)
            getattr(t, name)(scalar)
            assert np.allclose(dec(t), 3 * X), (name, scalar)
        # A non-integral number is never truncated by the int form.
        for scalar in (np.float32(2.5), Fraction(5, 2)):
            t = encoder.encode_encrypt(X)
            getattr(t, name)(scalar)
            assert np.allclose(dec(t), 2.5 * X), (name, scalar)
    t = encoder.encode_encrypt(X)
    t.multiply_scalar(2**40)  # beyond 32 bits, within 64
    assert np.allclose(dec(t), X * 2**40)
    t = encoder.encode_encrypt(X)
    t.multiply_by_changing_scale(2.0)
    assert np.allclose(dec(t), 2 * X)
    with pytest.raises(TypeError):
        t.add_scalar("1")
    with pytest.raises(TypeError):
        t.multiply_scalar(10**400)


def test_add_scalar_wider_than_32_bits_is_taken_as_real(capfd):
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(S, 1, 10, 60))
    enc = k.Encoder(he)
    t = enc.encode_encrypt(X)
    t.add_scalar(2**40)
    assert np.allclose(enc.decrypt_decode_double(t), X + 2**40)


def test_rotations_and_sums(encoder):
    dec = encoder.decrypt_decode_double
    for n, expected in [(0, X), (1, np.roll(X, -1)), (S + 1, np.roll(X, -1)),
                        (-1, np.roll(X, 1)), (-S - 3, np.roll(X, 3))]:
        t = encoder.encode_encrypt(X)
        t.rotate(n)
        assert np.allclose(dec(t), expected), n
    t = encoder.encode_encrypt(X)
    t.inner_sum()
    assert np.allclose(dec(t), X.sum())
    t = encoder.encode_encrypt(X)
    t.inner_sum(rot1=1, rot2=4)
    window = np.array([X[i:i + 4].sum() if i + 4 <= S else np.roll(X, -i)[:4].sum() for i in range(S)])
    assert np.allclose(dec(t), window)
    for name in ("sum_exp_by_squaring_left_to_right", "sum_exp_by_squaring_right_to_left"):
        t = encoder.encode_encrypt(X)
        getattr(t, name)(3)
        expected = [sum(X[(i + j) % S] for j in range(3)) for i in range(S)]
        assert np.allclose(dec(t), expected), name
    with pytest.raises(ValueError, match="Rotation offsets should be positive."):
        t.inner_sum(0, 4)


def test_clear_last_n_slots(encoder):
    dec = encoder.decrypt_decode_double
    for n in (0, 3, S):
        t = encoder.encode_encrypt(X)
        t.clear_last_n_slots(n)
        expected = X.copy()
        expected[S - n:] = 0 if n else expected[S - n:]
        assert np.allclose(dec(t), expected), n
    t = encoder.encode_encrypt(X)
    for bad in (-1, S + 1):
        with pytest.raises(ValueError, match=r"range \[0, 16\], while the given number is"):
            t.clear_last_n_slots(bad)
    with pytest.raises(TypeError):
        t.clear_last_n_slots(n=1)


PAST_DEPTH = (" at chain index 0: no level is left below it for the rescale it needs; bootstrap the ciphertext "
              "first, or use a requirement with more multiplication depth")


@pytest.mark.parametrize("context", ["mockup", "debug over two mockups"])
@pytest.mark.parametrize("name, raw, call", [
    ("multiplyRaw", True, lambda enc, c: c.multiply_raw(enc.encode_encrypt(X, 0))),
    ("multiplyPlainRaw", True, lambda enc, c: c.multiply_plain_raw(enc.encode(X, 0))),
    ("multiplyScalarRaw", True, lambda enc, c: c.multiply_scalar_raw(2.5)),
    ("multiplyScalarRaw", True, lambda enc, c: c.multiply_scalar_raw(2.5 + 1j)),
    ("squareRaw", True, lambda enc, c: c.square_raw()),
    ("multiply", False, lambda enc, c: c.multiply(enc.encode_encrypt(X, 0))),
    ("multiplyPlain", False, lambda enc, c: c.multiply_plain(enc.encode(X, 0))),
    ("multiplyScalar", False, lambda enc, c: c.multiply_scalar(2.5)),
    ("square", False, lambda enc, c: c.square()),
])
def test_products_past_the_depth_name_the_operation_and_the_chain_index(context, name, raw, call):
    # A raw product asks for no chain index: its refusal begins with the operation and the chain index the
    # tile is at. One that rescales is refused as the chain index below out of range, then named the same way.
    # Either leaves the tile as it was.
    if context == "mockup":
        he = new_mockup()
    else:
        he = k.DebugContext(new_mockup(), new_mockup(), 1e-9)
    enc = k.Encoder(he)
    c = enc.encode_encrypt(X, 0)
    before = c.save_to_buffer()
    with pytest.raises(ValueError) as e:
        call(enc, c)
    named = "MockupCiphertext::" + name + PAST_DEPTH
    if raw:
        assert str(e.value) == named
    else:
        assert str(e.value) == "Given chain index is out of range. Given chain index: -1, allowed range: [0, 3] (" \
            + named + ")"
    assert c.save_to_buffer() == before
    assert c.get_chain_index() == 0


def test_copies_are_independent(encoder):
    t = encoder.encode_encrypt(X)
    copies = [k.CTile(t), copy.copy(t), copy.deepcopy(t), t.__deepcopy__({})]
    t.negate()
    for c in copies:
        assert np.allclose(encoder.decrypt_decode_double(c), X)
    copies[0].add_scalar(1)
    assert np.allclose(encoder.decrypt_decode_double(copies[1]), X)
    with pytest.raises(TypeError):
        t.__deepcopy__([])


def test_queries_devices_and_scale(mockup, encoder):
    t = encoder.encode_encrypt(X)
    assert t.get_current_device() == (k.DEVICE_CPU, 0)
    t.to_device(k.DEVICE_CPU)
    t.to_device(type=k.DEVICE_CPU, device_id=0)
    assert isinstance(t.get_estimated_memory_usage_bytes(), int)
    assert t.is_empty() is False
    with pytest.raises(RuntimeError, match="getSize operation not implemented"):
        t.get_size()
    with pytest.raises(RuntimeError, match="This HE context does not support bootstrap"):
        t.bootstrap()
    with pytest.raises(RuntimeError, match="This HE context does not support bootstrap"):
        t.bootstrap(None)
    with pytest.raises(RuntimeError, match="This HE context does not support bootstrap"):
        t.bootstrap(bootstrap_config=k.BootstrapConfig())
    t.assert_correct_scale()
    ci = t.get_chain_index()
    t.reduce_chain_index()
    assert t.get_chain_index() == ci - 1
    t.set_chain_index(chain_index=ci - 2)
    assert t.get_chain_index() == ci - 2


def test_assert_correct_scale(encoder, capfd):
    t = encoder.encode_encrypt(X)
    target = t.get_scale()
    t.set_scale(target * (1 + 1e-12))
    t.assert_correct_scale("m")
    out = capfd.readouterr().out
    assert out.startswith("WARNING: m, wrong scale: actual=") and out.count("\n") == 1
    assert t.get_scale() == target
    t.set_scale(target * 1.5)
    with pytest.raises(RuntimeError, match=r"^ERROR: m, wrong scale: actual="):
        t.assert_correct_scale("m")
    assert t.get_scale() == target * 1.5


# ----- PTile -----

def test_ptile(mockup, encoder):
    p = k.PTile(mockup)
    assert p.get_class_name() == "PTile"
    q = encoder.encode(X)
    copies = [k.PTile(q), copy.copy(q), copy.deepcopy(q)]
    assert q.add(q) is None
    assert np.allclose(encoder.decode_double(q), 2 * X)
    for c in copies:
        assert np.allclose(encoder.decode_double(c), X)
    copies[0].add(copies[0])
    assert np.allclose(encoder.decode_double(copies[1]), X)
    assert not q.is_all_zeroes()
    assert encoder.encode(0.0).is_all_zeroes()
    q.to_device(k.DEVICE_CPU)
    assert q.get_current_device() == (k.DEVICE_CPU, 0)
    assert q.slot_count() == S
    with pytest.raises(TypeError):
        q.__deepcopy__(1)
    with pytest.raises(TypeError):
        q.add(encoder.encode_encrypt(X))


# ----- Encoder -----

def test_encode_overloads(encoder):
    dec = encoder.decode_double
    cases = [
        (dict(val=3), 3.0), (dict(val=3.0), 3.0), (dict(val=True), 1.0),
        ((([1.5, 2.5],), [1.5, 2.5])),
        (((np.array([1.5, 2.5]),), [1.5, 2.5])),
        ((((1.5, 2.5),), [1.5, 2.5])),
        ((([1, 2],), [1, 2])),
        (dict(val=[1, 2]), [1, 2]),  # the only list form named val: int32
        (dict(vals=[1.5, 2.5]), [1.5, 2.5]),
        # Values that the int32 array form would change go on to the float
        # or complex forms: nothing is truncated, wrapped or dropped.
        ((([1, 2.5],), [1, 2.5])),
        (((np.array([1.7, 2.2], dtype=np.float32),), [1.7, 2.2])),
        (((np.array([2**40, 1]),), [2**40, 1])),
        (((np.float32(2.5),), 2.5)),
        (((np.int64(7),), 7.0)),
    ]
    for args, expected in cases:
        p = encoder.encode(**args) if isinstance(args, dict) else encoder.encode(*args)
        got = dec(p)
        if np.isscalar(expected):
            assert np.allclose(got, expected), args
        else:
            assert np.allclose(got[:len(expected)], expected), args
            assert np.allclose(got[len(expected):], 0), args
    assert np.allclose(encoder.decode_complex(encoder.encode(3 + 1j)), 3 + 1j)
    assert np.allclose(encoder.decode_complex(encoder.encode([1j, 2]))[:2], [1j, 2])
    assert np.allclose(encoder.decode_complex(encoder.encode(np.complex64(1 + 2j))), 1 + 2j)
    c64 = np.array([1 + 2j, 3], dtype=np.complex64)
    assert np.allclose(encoder.decode_complex(encoder.encode(c64))[:2], c64)
    f32 = np.array([0.25, 0.5], dtype=np.float32)
    assert np.allclose(encoder.decrypt_decode_double(encoder.encode_encrypt(f32))[:2], f32)
    with pytest.raises(TypeError):  # val names the int32 form only
        encoder.encode(val=[1.5, 2.5])
    with pytest.raises(TypeError):  # a 2-D float array is not a list of floats
        encoder.encode(np.array([[1.5], [2.5]]))
    two_d = np.arange(6, dtype=np.int32).reshape(2, 3)
    assert np.array_equal(encoder.decode_int(encoder.encode(two_d)),
                          encoder.decode_int(encoder.encode(two_d.ravel())))
    with pytest.raises(TypeError):
        encoder.encode_encrypt(val=[1, 2])
    with pytest.raises(TypeError):
        encoder.encode("x")


def test_encode_encrypt_and_decrypt(encoder):
    c = encoder.encode_encrypt(X)
    r = encoder.decrypt_decode_double(c)
    assert r.dtype == np.float64 and r.shape == (S,)
    assert np.allclose(r, X)
    assert np.allclose(encoder.decrypt_decode_double(encoder.encode_encrypt(2)), 2)
    assert np.allclose(encoder.decrypt_decode_complex(encoder.encode_encrypt(2j)), 2j)
    assert np.allclose(encoder.decrypt_decode_double(encoder.encode_encrypt(vals=[1, 2]))[:2], [1, 2])
    ints = encoder.decrypt_decode_int(encoder.encode_encrypt([2.5, -2.5, 1.4]))
    assert ints.dtype == np.int32 and ints[:3].tolist() == [3, -3, 1]
    assert encoder.decode_int(encoder.encode([2.5, -2.5]))[:2].tolist() == [3, -3]
    p = encoder.encode(X)
    from_p = encoder.encrypt_tile(p)
    from_c = encoder.encrypt_tile(c)
    c.negate()
    assert np.allclose(encoder.decrypt_decode_tile_double(from_p), X)
    assert np.allclose(encoder.decrypt_decode_tile_double(from_c), X)
    assert np.allclose(encoder.decrypt_decode_tile_double(p), X)
    with pytest.raises(ValueError, match="Illegal chain index value 99 where max="):
        encoder.encode_encrypt(1.0, chain_index=99)
    assert encoder.encode_encrypt(1.0, chain_index=1).get_chain_index() == 1


def test_encoder_settings(mockup, encoder):
    assert encoder.get_default_device() == (k.DEVICE_CPU, 0)
    encoder.set_default_device(k.DEVICE_CPU)
    other = k.Encoder(mockup)
    encoder.set_default_scale(4.0)
    assert encoder.get_default_scale(-1) == 4.0
    assert other.get_default_scale(chain_index=-1) != 4.0
    encoder.restore_default_scale()
    with pytest.raises(TypeError):
        encoder.get_default_scale()
    assert encoder.get_decrypt_added_noise_enabled() is False
    encoder.set_decrypt_added_noise_enabled(False)
    with pytest.raises(RuntimeError, match="Enabling decrypt added noise not supported"):
        encoder.set_decrypt_added_noise_enabled(val=True)
    with pytest.raises(TypeError):
        encoder.set_decrypt_added_noise_precision(val=3)
    with pytest.raises(RuntimeError, match="Decrypt added noise precision not supported"):
        encoder.set_decrypt_added_noise_precision(3)
    with pytest.raises(RuntimeError, match="Decrypt added noise precision not supported"):
        encoder.get_decrypt_added_noise_precision()


def test_checks(encoder, capfd):
    c = encoder.encode_encrypt(X)
    assert encoder.assert_equals(c, "t", np.array([], dtype=float)) == 0.0
    assert encoder.assert_equals(c, "t", X[:3]) == pytest.approx(0, abs=1e-9)
    assert encoder.assert_equals(c, "t", X[:3].astype(np.int32)) == pytest.approx(0, abs=1e-9)
    assert encoder.assert_equals(c, "t", X[:3] + 0j) == pytest.approx(0, abs=1e-9)
    assert encoder.assert_equals(c, "t", X + 0.5, eps=1.0, percent=True) == pytest.approx(0.5)
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        encoder.assert_equals(c, "mytitle", X + 1.0)
    assert "mytitle, at slot 0" in capfd.readouterr().out
    with pytest.raises(RuntimeError, match="Size of expected values vector is bigger"):
        encoder.assert_equals(c, "t", np.zeros(S + 1))
    # Expected values that are not exact integers are never truncated to the
    # int32 form: a wrong result must not pass the check.
    c12 = encoder.encode_encrypt([1.0, 2.0])
    for wrong in ([1.9, 2.9], np.array([1.9, 2.9], dtype=np.float32),
                  np.array([[1.9], [2.9]]), [2**40], np.array([1 + 1j, 2], dtype=np.complex64)):
        with pytest.raises(RuntimeError, match="Assert Equals Failed"):
            encoder.assert_equals(c12, "t", wrong)
    for right in ([1, 2], np.array([1, 2]), np.array([1, 2], dtype=np.float32), [1.0, 2.0 + 0j]):
        assert encoder.assert_equals(c12, "t", right) == 0.0
    with pytest.raises(TypeError):
        encoder.assert_equals(c12, "t", ["a"])
    capfd.readouterr()
    csv = encoder.print_error_stats(c, X, as_csv=True)
    assert not csv.endswith("\n") and len(csv.split(", ")) == 3
    text = encoder.print_error_stats(c, X)
    lines = text.split("\n")
    assert text.endswith("\n") and len(lines) == 5
    assert lines[0].startswith("Max diff  : expected=")
    assert lines[3].startswith("STD diff  :")
    assert capfd.readouterr().out == ""
    with pytest.raises(ValueError):
        encoder.print_error_stats(c, X[:3])


def test_a_debug_tile_reports_the_size_of_its_first_side():
    # The debug context takes its traits from its first context: where that one
    # reports sizes, its tiles do too (the polynomials of the first side).
    req = k.HeConfigRequirement.insecure(1024, 3, 30, 10)
    seal = k.HeContext.create("SEAL_CKKS", req)
    mockup = k.MockupContext()
    mockup.init(req)
    debug = k.DebugContext(seal, mockup, -1.0)
    assert debug.get_traits().supports_get_size
    c = k.Encoder(debug).encode_encrypt(np.ones(debug.slot_count()))
    assert c.get_size() == 2
    c.multiply_raw(k.CTile(c))
    assert c.get_size() == 3
    c.relinearize()
    assert c.get_size() == 2

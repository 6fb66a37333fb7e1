"""Probes a new user might try: tiles of two contexts, values and scales a
context cannot hold, a second initialisation, and secret-key files."""

import math
import os
import re
import struct
import sys

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup, new_seal


def small_seal():
    return new_seal(512)


@pytest.mark.parametrize("make_a,make_b", [
    (new_mockup, new_mockup),
    (small_seal, small_seal),
    (small_seal, new_mockup),
], ids=["two mockups", "two SEAL contexts with equal parameters", "SEAL with mockup"])
def test_tiles_of_two_contexts_never_mix(make_a, make_b):
    a, b = make_a(), make_b()
    ea, eb = k.Encoder(a), k.Encoder(b)
    x = np.array([1.0, 2.0, 3.0])
    for name, other in [("add", eb.encode_encrypt(x)), ("multiply", eb.encode_encrypt(x)),
                        ("sub_raw", eb.encode_encrypt(x)), ("add_plain", eb.encode(x)),
                        ("multiply_plain", eb.encode(x)), ("multiply_tile", eb.encode(x))]:
        t = ea.encode_encrypt(x)
        with pytest.raises(ValueError) as err:
            getattr(t, name)(other)
        text = str(err.value)
        assert "different HE contexts" in text, name
        assert f"context id {a.get_context_id()}" in text
        assert f"context id {b.get_context_id()}" in text
        assert "bad_cast" not in text
        assert np.allclose(ea.decrypt_decode_double(t)[:3], x, atol=1e-3), name
    with pytest.raises(ValueError, match="different HE contexts"):
        ea.decrypt_decode_double(eb.encode_encrypt(x))


def test_values_a_seal_context_cannot_hold_are_refused():
    he = small_seal()
    enc = k.Encoder(he)
    with pytest.raises(ValueError) as err:
        enc.encode_encrypt(np.array([1e20, 1.0, 2.0]))
    assert "1e+20" in str(err.value) and "largest magnitude" in str(err.value)
    # A constant is bounded by the modulus alone: 1e20 fits the top chain
    # index, not chain index 0.
    with pytest.raises(ValueError, match="largest magnitude"):
        enc.encode(1e20, 0)
    # The precision bound is 2^33 (unless the modulus at the chain index
    # leaves less room); values within it keep every slot accurate.
    with pytest.raises(ValueError, match="largest magnitude this context can hold there is"):
        enc.encode(np.array([2.0 ** 33 * 1.01, 1.0]))
    got = enc.decrypt_decode_double(enc.encode_encrypt(np.array([2.0 ** 20, 1.0, 2.0])))
    assert np.allclose(got[:3], [2.0 ** 20, 1.0, 2.0], atol=1e-4)
    assert "2^33" in k.Encoder.encode.__doc__
    # The mockup still accepts any value: it only tracks the range.
    m = k.Encoder(new_mockup())
    assert m.decrypt_decode_double(m.encode_encrypt(np.array([1e20, 1.0])))[0] == 1e20


@pytest.mark.parametrize("backend", ["SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"])
def test_a_value_that_would_spoil_its_neighbours_is_refused(backend):
    # 1e20 beside 1.0 at 10 integer bits: once encoded without an error on
    # two of the backends, with the 1.0 decrypting to -146 or 18.8.
    req = k.HeConfigRequirement.insecure(
        num_slots=1024, multiplication_depth=2,
        fractional_part_precision=30, integer_part_precision=10)
    he = k.HeContext.create(backend, req)
    enc = k.Encoder(he)
    with pytest.raises(ValueError, match="Cannot encode the value of magnitude 1e\\+20 at chain index 2"):
        enc.encode_encrypt(np.array([1e20, 1.0]))
    got = enc.decrypt_decode_double(enc.encode_encrypt(np.array([2.0 ** 20, 1.0])))
    assert np.allclose(got[:2], [2.0 ** 20, 1.0], atol=1e-3)


# A modulus of some 1160 bits: half of it over the scale is far beyond the
# largest double.
LARGE_MODULUS = (1024, 22, 50, 10)


@pytest.fixture(scope="module", params=["SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"])
def large_modulus(request):
    he = k.HeContext.create(request.param, k.HeConfigRequirement.insecure(*LARGE_MODULUS))
    return request.param, he, k.Encoder(he)


def value_roads(enc, slots, top):
    """Every road a value enters a tile by at the top chain index: an
    encryption of it in every slot, a plaintext of it encrypted, a constant
    added, multiplied and multiplied without a rescale (on a tile of 1, then
    the tile's own values are the value). Each returns the tile."""
    def fresh(value):
        return enc.encode_encrypt(np.zeros(slots) if value == "zero" else np.ones(slots), top)

    def constant(name):
        def road(v, t):
            getattr(t, name)(v)
            return t
        return road

    return {"encode_encrypt": (None, lambda v, t: enc.encode_encrypt(np.full(slots, v), top)),
            "encode, encrypt_tile": (None, lambda v, t: enc.encrypt_tile(enc.encode(np.full(slots, v), top))),
            "add_scalar": ("zero", constant("add_scalar")),
            "multiply_scalar": ("one", constant("multiply_scalar")),
            "multiply_scalar_raw": ("one", constant("multiply_scalar_raw"))}, fresh


def test_values_beyond_a_double_times_the_scale_are_refused_by_name_however_large_the_modulus(large_modulus):
    # The room the modulus gives was handed on as a double, infinite here: an
    # infinity encoded into Lattigo_CKKS decrypted to -3.5e-9, 1e300 to
    # 1e-13, and a product by 1e300 to inf (the encoders and the decryption
    # compute the values times the scale in doubles); the refusal of NaN named
    # an infinite limit.
    backend, he, enc = large_modulus
    slots, top = he.slot_count(), he.get_top_chain_index()
    roads, fresh = value_roads(enc, slots, top)
    scale = fresh("one").get_scale()
    largest = sys.float_info.max / scale  # in the clear: the largest double over the scale
    for name, (start, road) in roads.items():
        for v in (math.inf, -math.inf, math.nan, 1e300, -1e300, largest * 1.001):
            t = fresh(start) if start else None
            before = t.save_to_buffer() if t else None
            with pytest.raises(ValueError) as err:
                road(v, t)
            text = str(err.value)
            assert text.startswith(f"Cannot encode the value of magnitude {abs(v):g} at chain index {top}"), \
                (name, v, text)
            limit = float(text.split("the largest magnitude this context can hold there is ")[1].split(" ")[0])
            assert math.isfinite(limit) and limit <= largest, (name, v, text)
            if t is not None:
                assert t.save_to_buffer() == before, (name, v)
        # What the modulus holds and a double holds times the scale computes
        # (a product's result only well within it: it lands above the scale).
        for v in ((1e200, -1e200) if start == "one" else (1e200, -1e200, largest * 0.999)):
            got = enc.decrypt_decode_double(road(v, fresh(start) if start else None))
            assert np.allclose(got, v, rtol=1e-9, atol=0), (name, v, got[:2])
    if backend != "SEAL_CKKS":
        # A plaintext record of these backends holds its values (its last
        # doubles), which the load encodes again.
        record = bytes(enc.encode(np.ones(slots), top).save_to_buffer())[:-8 * slots]
        for v in (math.inf, math.nan, 1e300):
            with pytest.raises(ValueError, match="^" + re.escape(f"Cannot encode the value of magnitude {abs(v):g} ")):
                k.load_ptile(he, record + struct.pack(f"<{slots}d", *[v] * slots))


@pytest.mark.parametrize("tiny", [5e-324, 0.001])
def test_scales_a_seal_context_cannot_encode_with_are_refused(tiny):
    # Finite and positive, but below 1 the encoder rounds every value away:
    # 5e-324 decrypted to NaN, 0.001 to garbage. Every setter of a scale
    # refuses it, and the encoder, tiles and context keep their scales.
    he = small_seal()
    enc = k.Encoder(he)
    c = enc.encode_encrypt(np.array([0.0, 1.0, 2.0]))
    p = enc.encode(np.array([0.0, 1.0, 2.0]))
    before = (enc.get_default_scale(0), c.get_scale(), p.get_scale(), he.get_default_scale())
    for setter, what in ((enc.set_default_scale, "the default scale of an encoder"),
                         (he.set_default_scale, "the default scale of a context"),
                         (c.set_scale, "the scale of a ciphertext"), (p.set_scale, "the scale of a plaintext")):
        with pytest.raises(ValueError) as err:
            setter(tiny)
        assert str(err.value).startswith(
            f"Cannot set {what} to {tiny:g}: the smallest scale this context can encode with is 1")
    assert (enc.get_default_scale(0), c.get_scale(), p.get_scale(), he.get_default_scale()) == before
    assert "scale must\nalso be at least 1" in k.Encoder.encode.__doc__
    enc.set_default_scale(2.0 ** 30)
    got = enc.decrypt_decode_double(enc.encode_encrypt(np.array([0.0, 1.0, 2.0])))
    assert np.allclose(got[:3], [0.0, 1.0, 2.0], atol=1e-4)


def test_bootstrap_docstring_states_the_seal_input_range():
    doc = k.CTile.bootstrap.__doc__
    assert "[-1, 1]" in doc and "SEAL_CKKS" in doc and "ValueError" in doc


@pytest.mark.parametrize("bad", [math.nan, math.inf, 0.0, -1.0])
def test_bad_scales_are_refused(mockup, encoder, bad):
    c = encoder.encode_encrypt(np.array([1.0, 2.0]))
    p = encoder.encode(np.array([1.0, 2.0]))
    before = (c.get_scale(), p.get_scale(), mockup.get_default_scale())
    # An encoder's -1 is its reset (below).
    setters = (c.set_scale, p.set_scale, mockup.set_default_scale) + ((encoder.set_default_scale,) if bad != -1 else ())
    for setter in setters:
        with pytest.raises(ValueError, match="Invalid scale"):
            setter(bad)
    assert (c.get_scale(), p.get_scale(), mockup.get_default_scale()) == before


@pytest.mark.parametrize("make", [new_mockup, small_seal], ids=["mockup", "SEAL"])
def test_an_encoder_default_scale_of_minus_one_restores_the_default(make):
    he = make()
    restored = k.Encoder(he)
    restored.restore_default_scale()
    enc = k.Encoder(he)
    enc.set_default_scale(2.0 ** 20)
    for bad in (-2.0, -0.5, 0.5):
        with pytest.raises(ValueError):
            enc.set_default_scale(bad)
        assert enc.get_default_scale(0) == 2.0 ** 20
    enc.set_default_scale(-1)
    for c in range(he.get_top_chain_index() + 1):
        assert enc.get_default_scale(c) == restored.get_default_scale(c)


def test_init_for_generic_packing_of_an_initialised_mockup(mockup):
    with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
        mockup.init_for_generic_packing()


def test_secret_key_files(workdir):
    he = small_seal()
    with open("precious.txt", "w") as f:
        f.write("keep me")
    os.symlink("precious.txt", "sk.bin")
    with pytest.raises(RuntimeError, match="symbolic link"):
        he.save_secret_key_to_file("sk.bin")
    with open("precious.txt") as f:
        assert f.read() == "keep me"

    he.save_secret_key_to_file("real.bin")
    assert os.stat("real.bin").st_mode & 0o777 == 0o600
    with open("real.bin", "rb") as f:
        data = f.read()
    with open("cut.bin", "wb") as f:
        f.write(data[: len(data) // 2])
    public = k.load_he_context(he.save_to_buffer())
    with pytest.raises(RuntimeError) as err:
        public.load_secret_key_from_file("cut.bin")
    assert "cut.bin" in str(err.value) and "basic_ios" not in str(err.value)
    public.load_secret_key_from_file("real.bin")
    assert public.has_secret_key()


def test_refused_saved_objects_name_the_object_and_the_source(workdir, mockup):
    magic = (r"^Input file is corrupt, or not an Kestrova file\. Its first 4 bytes are 0, "
             r"where a saved object starts with 4b535452\.\n")
    with pytest.raises(RuntimeError, match=magic + r"While loading an object of class "
                       r"HeContext from a buffer\.$"):
        k.load_he_context(bytes(16))
    with pytest.raises(RuntimeError, match=magic + r"While loading an object of class "
                       r"CTile from a buffer\.$"):
        k.CTile(mockup).load_from_buffer(bytes(16))
    with pytest.raises(RuntimeError, match=magic + r"While loading an object of class "
                       r"CTile from a buffer\.$"):
        k.load_ctile(mockup, bytes(16))
    with open("zeros.bin", "wb") as f:
        f.write(bytes(16))
    with pytest.raises(RuntimeError, match=magic + r"While loading an object of class "
                       r"HeContext from file zeros\.bin\.$"):
        k.load_he_context_from_file("zeros.bin")

    # A tile of another context: both ids and the class are named.
    tile = k.Encoder(mockup).encode_encrypt(np.array([1.0]))
    other = new_mockup()
    with pytest.raises(RuntimeError) as err:
        k.CTile(other).load_from_buffer(tile.save_to_buffer())
    assert str(err.value).startswith(
        "loading failed due to mismatching contexts. The input of class CTile belongs to "
        f"the context with id {mockup.get_context_id()}, but the CTile in memory belongs "
        f"to the context with id {other.get_context_id()}.\n")


def test_failed_saves_leave_no_file(workdir, mockup):
    tile = k.Encoder(mockup).encode_encrypt(np.array([1.0]))
    tile.save_to_file("tile.bin")
    with open("tile.bin", "rb") as f:
        before = f.read()
    os.symlink("tile.bin", "link.bin")
    with pytest.raises(RuntimeError, match="link.bin: it is a symbolic link, which is not "
                       "followed"):
        tile.save_to_file("link.bin")
    with pytest.raises(RuntimeError, match="^Failed to open file missing/t.bin: "):
        tile.save_to_file("missing/t.bin")
    with open("tile.bin", "rb") as f:
        assert f.read() == before
    assert sorted(os.listdir(".")) == ["link.bin", "tile.bin"]


@pytest.mark.parametrize("context", ["MockupContext", "SealCkksContext"])
@pytest.mark.parametrize("slots,depth,text", [
    (-1024, 2, "number of slots must be 1 to 16777216, but is -1024"),
    (0, 2, "number of slots must be 1 to 16777216, but is 0"),
    (1 << 30, 2, "number of slots must be 1 to 16777216, but is 1073741824"),
    (1024, -2, "multiplication depth must not be negative, but is -2"),
])
def test_requirements_no_context_can_hold_are_refused(context, slots, depth, text):
    he = getattr(k, context)()
    with pytest.raises(ValueError, match=text):
        he.init(k.HeConfigRequirement.insecure(slots, depth, 40, 10))
    # Left uninitialised: a good requirement still initialises it.
    he.init(k.HeConfigRequirement.insecure(512, 1, 40, 10))
    assert he.slot_count() == 512


@pytest.mark.parametrize("make", [new_mockup, small_seal], ids=["mockup", "SEAL"])
@pytest.mark.parametrize("factor", [0.0, -2.0, math.nan, math.inf])
def test_scale_changing_factors_that_spoil_the_scale_are_refused(make, factor):
    he = make()
    enc = k.Encoder(he)
    c = enc.encode_encrypt(np.array([1.0, 2.0]))
    scale = c.get_scale()
    with pytest.raises(ValueError, match="^Invalid scale .*: a scale must be a finite number greater than zero "
                                         r"\(the scale .* divided by the factor .*\)$"):
        c.multiply_by_changing_scale(factor)
    assert c.get_scale() == scale
    assert np.allclose(enc.decrypt_decode_double(c)[:2], [1.0, 2.0], atol=1e-3)
    c.load_from_buffer(c.save_to_buffer())


def test_enum_values_outside_their_type_are_refused(mockup, encoder):
    # The module makes no enumeration value outside its type: the number is refused where the value would be made,
    # before any setter or function sees it (the library's own checks stay for C++ callers).
    c = encoder.encode_encrypt(np.array([1.0]))
    functions = k.PublicFunctions()
    params = k.PlainModelHyperParams()
    run = k.HeRunRequirements()

    def set_rotate():
        functions.rotate = k.RotationSetType(7)

    def set_activation():
        params.logistic_regression_activation = k.LRActivation(99)

    for name, call in [
        ("DeviceType", lambda: c.to_device(k.DeviceType(99), 7)),
        ("RotationSetType", set_rotate),
        ("LRActivation", set_activation),
        ("LazyMode", lambda: run.set_lazy_mode(k.LazyMode(-1))),
        ("OptimizationTarget", lambda: run.set_optimization_target(k.OptimizationTarget(3))),
        ("NumberSize", lambda: k.NumberConfig.integer(k.NumberSize(4), k.NumberSigned.SIGNED)),
    ]:
        with pytest.raises(ValueError, match=f"^-?[0-9]+ is not a valid {name}$"):
            call()
    assert functions.rotate == k.RotationSetType.DEFAULT_ROTATIONS
    assert params.logistic_regression_activation == k.LRActivation.SIGMOID_POLY_9

"""AES under HE from Python: number configurations and AES keys."""

import pytest

import _pykestrova_cppwrappers as k

Size = k.NumberSize
Signed = k.NumberSigned

FIPS_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")


def bootstrappable_mockup(slots=2048):
    req = k.HeConfigRequirement.insecure(slots, 12, 40, 20)
    req.bootstrappable = True
    req.bootstrap_config = k.BootstrapConfig()
    he = k.MockupContext()
    he.init(req)
    return he


def test_enumerations():
    assert [int(m) for m in (Size.SIZE_1_BIT, Size.SIZE_8_BIT, Size.SIZE_16_BIT, Size.SIZE_32_BIT)] == [0, 1, 2, 3]
    assert [int(m) for m in (Signed.SIGNED, Signed.UNSIGNED)] == [0, 1]
    assert not hasattr(k, "SIZE_8_BIT") and not hasattr(k, "SIGNED")


@pytest.mark.parametrize(
    "make",
    [
        lambda: k.NumberConfig.bit(),
        lambda: k.NumberConfig.integer(Size.SIZE_32_BIT, Signed.SIGNED),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.SIGNED, 7),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.UNSIGNED, 8),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_32_BIT, Signed.UNSIGNED, 0),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_32_BIT, Signed.UNSIGNED, 32),
        lambda: k.NumberConfig.floating_point(Size.SIZE_16_BIT),
        lambda: k.NumberConfig.floating_point(Size.SIZE_32_BIT),
    ],
)
def test_factories_accept_and_records_round_trip(make):
    config = make()
    data = config.save_to_buffer()
    assert len(data) == 21
    other = k.NumberConfig.integer(Size.SIZE_16_BIT, Signed.UNSIGNED)
    other.load_from_buffer(data)
    assert other.save_to_buffer() == data


def test_default_and_bit_differ_in_sign():
    assert k.NumberConfig().save_to_buffer()[8:12] == b"\0\0\0\0"
    assert k.NumberConfig.bit().save_to_buffer()[8:12] == b"\1\0\0\0"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.NumberConfig.integer(Size.SIZE_1_BIT, Signed.SIGNED), "A single bit cannot represent an integer"),
        (lambda: k.NumberConfig.integer(Size.SIZE_1_BIT, Signed.UNSIGNED), "A single bit cannot represent an integer"),
        (
            lambda: k.NumberConfig.fixed_point(Size.SIZE_1_BIT, Signed.SIGNED, 0),
            "A single bit cannot represent a fixed point fraction",
        ),
        (
            lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.SIGNED, 8),
            "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits",
        ),
        (
            lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.UNSIGNED, 9),
            "A fixed point fraction with 8 magnitude bits cannot contain 9 fractional part bits",
        ),
        (lambda: k.NumberConfig.floating_point(Size.SIZE_8_BIT), "Floating point is supported for 16 or 32 bits only"),
        (lambda: k.NumberConfig.floating_point(Size.SIZE_1_BIT), "Floating point is supported for 16 or 32 bits only"),
    ],
)
def test_refused_factories(call, message):
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: k.NumberConfig.integer(1, Signed.SIGNED),
        lambda: k.NumberConfig.integer(Size.SIZE_8_BIT, 0),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.SIGNED, -1),
        lambda: k.NumberConfig.fixed_point(Size.SIZE_8_BIT, Signed.SIGNED, 1.0),
    ],
)
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_aes_key_encrypts_and_saves():
    he = bootstrappable_mockup()
    for compress in (True, False):
        key = k.AesKey(he)
        key.he_encrypt(FIPS_KEY, compress)
        data = key.save_to_buffer()
        loaded = k.AesKey(he)
        loaded.load_from_buffer(data)
        # A loaded key is in the bitwise form: 11 round keys of 128 tiles,
        # far larger than the one compressed tile.
        resaved = loaded.save_to_buffer()
        if compress:
            assert len(resaved) > 100 * len(data)
        else:
            assert len(resaved) == len(data)
    key = k.AesKey(he, k.Verbosity.VERBOSITY_NONE)
    key.he_encrypt(plain_key=FIPS_KEY)
    key = k.AesKey(he=he, verbosity=k.Verbosity.VERBOSITY_NONE)
    key.he_encrypt(FIPS_KEY, compress=False)


def test_aes_key_refusals():
    he = bootstrappable_mockup()
    key = k.AesKey(he)
    with pytest.raises(RuntimeError, match="^Unsupported AES key size: 40-bit$"):
        key.he_encrypt(b"12345", False)
    with pytest.raises(TypeError):
        key.he_encrypt(bytearray(FIPS_KEY), True)
    with pytest.raises(TypeError):
        key.he_encrypt("0123456789abcdef", True)
    with pytest.raises(TypeError):
        k.AesKey(None)
    with pytest.raises(RuntimeError):
        key.save_to_buffer()


def test_docstrings():
    assert k.NumberConfig.__doc__ == (
        "\n        A class to define the configuration of a number when represented in\n        memory.\n           "
    )
    assert "Construct a new AES key object." in k.AesKey.__init__.__doc__
    assert "he_encrypt(self: _pykestrova_cppwrappers.AesKey, plain_key: bytes, compress: bool = True) -> None" in (
        k.AesKey.he_encrypt.__doc__
    )

"""AES under HE from Python: number configurations and AES keys."""

import numpy as np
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


# ----- Loaders and the default arrangement of transciphered numbers


def test_default_plain_blocks_hold_bytes():
    blocks = k.prepare_default_plain_blocks_for_aes_encryption(
        [np.array([1.0, -2.0]), np.array([[0.5]])], k.NumberConfig.floating_point(Size.SIZE_32_BIT)
    )
    assert len(blocks) == 1 and len(blocks[0]) == 16
    assert blocks[0][:4] == [0x00, 0x00, 0x80, 0x3F]
    assert blocks[0][4:8] == [0x00, 0x00, 0x00, 0xC0]
    assert blocks[0][8:12] == [0x00, 0x00, 0x00, 0x3F]
    assert blocks[0][12:] == [0, 0, 0, 0]
    assert all(isinstance(b, int) and 0 <= b <= 255 for b in blocks[0])


def test_default_plain_blocks_accept_a_tuple_of_nested_lists():
    config = k.NumberConfig.integer(Size.SIZE_8_BIT, Signed.SIGNED)
    blocks = k.prepare_default_plain_blocks_for_aes_encryption(([[1, -1], [2, -2]], [3] * 15), config)
    assert len(blocks) == 2
    assert blocks[0][:5] == [1, 2, 0xFF, 0xFE, 3]
    assert blocks[1] == [3, 3, 3] + [0] * 13
    assert all(0 <= b <= 255 for block in blocks for b in block)
    with pytest.raises(ValueError, match="Value 300 is out of range for the number configuration"):
        k.prepare_default_plain_blocks_for_aes_encryption([np.array([300.0])], config)


def test_load_ctiletensor_of_encrypted_data_names_both_classes():
    he = bootstrappable_mockup(16)
    data = k.EncryptedData(he).save_to_buffer()
    with pytest.raises(RuntimeError) as err:
        k.load_ctiletensor(he, data)
    assert str(err.value) == "Expected input to contain an object of type CTileTensor. Instead found EncryptedData"
    loaded = k.load_encrypted_data(he, data)
    assert loaded.get_num_batches() == 0
    with pytest.raises(TypeError):
        k.load_ctiletensor(he, bytearray(data))


def test_loading_a_missing_file(tmp_path):
    he = bootstrappable_mockup(16)
    missing = str(tmp_path / "missing.bin")
    for load in (k.load_encrypted_data_from_file, k.load_ctiletensor_from_file):
        with pytest.raises(RuntimeError) as err:
            load(he, missing)
        assert str(err.value).startswith("Failed to open file ")


def test_decrypt_refuses_an_iv_of_another_type():
    he = bootstrappable_mockup(16)
    key = k.AesKey(he)
    res = k.EncryptedData(he)
    with pytest.raises(TypeError):
        k.decrypt_default_aes_encrypted_blocks_under_fhe(
            res, [bytes(16)], key, bytearray(16), k.NumberConfig.bit(), None
        )
    assert res.get_num_batches() == 0

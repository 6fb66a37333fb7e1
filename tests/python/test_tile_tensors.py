"""Tile tensors and their encoder: CTileTensor, PTileTensor, TileTensor,
LazyMode, GenericPackingConfig and TTEncoder, on the mockup backend unless
encryption is the point."""

import copy
import gc

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


def numbered(*sizes):
    """An array of the given sizes holding 1, 2, 3, ... in C order."""
    return np.arange(1.0, np.prod(sizes) + 1).reshape(sizes)


@pytest.fixture
def tt_encoder(mockup):
    return k.TTEncoder(mockup)


@pytest.fixture
def packed(tt_encoder):
    """A ciphertext tile tensor holding a 5 x 3 array by generic packing."""
    return tt_encoder.encode_encrypt_generic_packing(numbered(5, 3))


# ----- The classes and the enumerations -----

def test_class_family_and_lazy_mode():
    assert issubclass(k.CTileTensor, k.TileTensor)
    assert issubclass(k.PTileTensor, k.TileTensor)
    assert issubclass(k.TileTensor, k.Saveable)
    with pytest.raises(TypeError):
        k.TileTensor()
    assert k.LazyMode(1) == k.LazyMode.LAZY_ENCODING
    assert int(k.LazyMode.LAZY_LOADING) == 2
    assert k.LazyMode.NONE == 0
    assert not hasattr(k, "NONE")
    assert k.LazyMode.__doc__.startswith("Lazy mode.")
    assert "in this case ciphertexts." in k.CTileTensor.__doc__
    assert "in this case plaintexts." in k.PTileTensor.__doc__


def test_generic_packing_config():
    c = k.GenericPackingConfig()
    assert c.option == k.GenericPackingOption.LOW_SPACE
    assert c.batch_dim is None
    c.batch_dim = 0
    assert c.batch_dim == 0
    c.batch_dim = None
    assert c.batch_dim is None
    option = c.option
    c.option = k.GenericPackingOption.BATCH_PACKING
    assert option == k.GenericPackingOption.BATCH_PACKING
    assert k.GenericPackingOption.SEPARATE_ELEMENTS == 1
    assert int(k.GenericPackingOption.SEPARATE_ELEMENTS) == 1
    assert not hasattr(k, "LOW_SPACE")
    with pytest.raises(TypeError):
        c.option = 1
    assert k.GenericPackingConfig.option.fget.__doc__.startswith(
        "(self: _pykestrova_cppwrappers.GenericPackingConfig) -> "
        "_pykestrova_cppwrappers.GenericPackingOption")
    with pytest.raises(TypeError):
        c.batch_dim = 1.5


# ----- Empty tensors -----

@pytest.mark.parametrize("cls", [k.CTileTensor, k.PTileTensor])
def test_empty_tensors_have_no_content(mockup, cls):
    t = cls(mockup)
    assert t.get_num_used_tiles() == 1
    assert t.get_estimated_memory_usage_bytes() == -1
    for call in (t.get_chain_index, t.validate_packed, t.get_current_device,
                 t.reduce_chain_index, t.get_reduce_chain_index):
        with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
            call()
    with pytest.raises(ValueError, match="Accessing tensor by an illegal flat index 0"):
        t.get_tile_by_flat_index(0)
    with pytest.raises(ValueError, match="Accessing tensor by an illegal flat index 0"):
        t.get_tile_at(np.array([], dtype=np.int32))
    with pytest.raises(TypeError):
        cls(None)
    with pytest.raises(TypeError):
        t.set_chain_index(None)
    with pytest.raises(TypeError):
        t.set_chain_index(3.0)
    with pytest.raises(TypeError):
        t.__deepcopy__([])


# ----- Encoding by generic packing -----

def test_generic_packing_round_trip(tt_encoder, packed):
    back = tt_encoder.decrypt_decode_double(packed)
    assert back.shape == (5, 3)
    np.testing.assert_array_equal(back, numbered(5, 3))
    assert tt_encoder.assert_equals(packed, "same", numbered(5, 3)) == 0.0
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        tt_encoder.assert_equals(packed, "off", numbered(5, 3) + 1, eps=0.5)
    with pytest.raises(RuntimeError, match="Mismatching original shapes: tile tensor="):
        tt_encoder.assert_equals(packed, "shape", numbered(3, 5))


def test_encrypt_decrypt_replace_the_result(mockup, tt_encoder, packed):
    plain = k.PTileTensor(mockup)
    tt_encoder.decrypt(plain, packed)
    np.testing.assert_array_equal(tt_encoder.decode_double(plain), numbered(5, 3))
    again = tt_encoder.encode_encrypt_generic_packing(np.ones((2, 2)))
    tt_encoder.encrypt(again, plain)
    np.testing.assert_array_equal(tt_encoder.decrypt_decode_double(again), numbered(5, 3))
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        tt_encoder.encrypt(again, k.PTileTensor(mockup))
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        tt_encoder.decrypt_decode_double(k.CTileTensor(mockup))
    with pytest.raises(TypeError):
        tt_encoder.encrypt(None, plain)


def test_get_encoder_is_the_encoders_own(mockup):
    tt = k.TTEncoder(mockup)
    enc = tt.get_encoder()
    assert tt.get_encoder() is enc
    del tt
    gc.collect()
    tile = enc.encode_encrypt(np.arange(1.0, 17))
    assert enc.decrypt_decode_double(tile)[3] == 4


# ----- Chain indexes and copies -----

def test_chain_index_methods(packed):
    top = packed.get_chain_index()
    lower = packed.get_set_chain_index(top - 1)
    assert lower.get_chain_index() == top - 1
    assert packed.get_chain_index() == top
    assert packed.get_reduce_chain_index().get_chain_index() == top - 1
    same = packed.get_set_chain_index(lower)
    assert same.get_chain_index() == top - 1
    packed.set_chain_index(lower)
    assert packed.get_chain_index() == top - 1
    packed.reduce_chain_index()
    assert packed.get_chain_index() == top - 2
    packed.adjust_chain_index(top - 1)
    assert packed.get_chain_index() == top - 1
    packed.adjust_chain_index(top - 3)
    assert packed.get_chain_index() == top - 3
    packed.re_encrypt()
    assert packed.get_chain_index() == top


def test_copies_are_independent(tt_encoder, packed):
    top = packed.get_chain_index()
    for c in (copy.copy(packed), copy.deepcopy(packed), k.CTileTensor(packed)):
        assert isinstance(c, k.CTileTensor)
        c.reduce_chain_index()
        assert c.get_chain_index() == top - 1
        assert packed.get_chain_index() == top
        np.testing.assert_array_equal(tt_encoder.decrypt_decode_double(c), numbered(5, 3))


def test_plaintext_copies_and_chain_indexes(mockup, tt_encoder, packed):
    plain = k.PTileTensor(mockup)
    tt_encoder.decrypt(plain, packed)
    top = plain.get_chain_index()
    for c in (copy.copy(plain), copy.deepcopy(plain), k.PTileTensor(plain)):
        assert isinstance(c, k.PTileTensor)
        c.reduce_chain_index()
        assert c.get_chain_index() == top - 1
        assert plain.get_chain_index() == top
    low = plain.get_reduce_chain_index()
    assert plain.get_set_chain_index(low).get_chain_index() == top - 1
    assert plain.get_set_chain_index(1).get_chain_index() == 1
    plain.set_chain_index(low)
    assert plain.get_chain_index() == top - 1
    plain.set_chain_index(1)
    assert plain.get_chain_index() == 1
    np.testing.assert_array_equal(tt_encoder.decode_double(plain), numbered(5, 3))


# ----- Tiles and persistence -----

def test_tiles_of_a_tensor(packed):
    n = packed.get_num_used_tiles()
    first = packed.get_tile_by_flat_index(0)
    assert isinstance(first, k.CTile)
    assert packed.get_tile_by_flat_index(0) is first
    assert packed.get_tile_at(np.zeros(2)) is first
    for bad in (-1, n):
        with pytest.raises(ValueError, match="Accessing tensor by an illegal flat index " + str(bad)):
            packed.get_tile_by_flat_index(bad)
    with pytest.raises(ValueError, match="Accessing a tensor with too many indices: 3"):
        packed.get_tile_at(np.zeros(3, dtype=np.int32))
    assert packed.get_current_device() == (k.DeviceType.DEVICE_CPU, 0)
    packed.to_device(k.DeviceType.DEVICE_CPU)
    memory = packed.get_estimated_memory_usage_bytes()
    assert memory == -1 or (memory > 0 and memory % n == 0)


def test_a_tile_outlives_its_tensor_and_the_grid(mockup, tt_encoder):
    t = tt_encoder.encode_encrypt_generic_packing(numbered(5, 3))
    tile = t.get_tile_by_flat_index(0)
    before = tile.get_chain_index()
    # Rebuilding the grid (encrypting into the tensor) and dropping the
    # tensor leave the tile a live object.
    plain = k.PTileTensor(mockup)
    tt_encoder.decrypt(plain, t)
    tt_encoder.encrypt(t, plain)
    t.load_from_buffer(t.save_to_buffer())
    plain_tile = plain.get_tile_by_flat_index(0)
    plain.load_from_buffer(plain.save_to_buffer())
    del t, plain
    gc.collect()
    assert tile.get_chain_index() == before
    assert plain_tile.get_chain_index() == before
    tile.reduce_chain_index()
    assert tile.get_chain_index() == before - 1


def test_save_and_load(mockup, tt_encoder, packed):
    buf = packed.save_to_buffer()
    loaded = k.CTileTensor(mockup)
    loaded.load_from_buffer(buf)
    np.testing.assert_array_equal(tt_encoder.decrypt_decode_double(loaded), numbered(5, 3))
    plain = k.PTileTensor(mockup)
    tt_encoder.decrypt(plain, packed)
    pbuf = plain.save_to_buffer()
    ploaded = k.PTileTensor(mockup)
    ploaded.load_from_buffer(pbuf)
    np.testing.assert_array_equal(tt_encoder.decode_double(ploaded), numbered(5, 3))
    with pytest.raises(RuntimeError):
        k.CTileTensor(mockup).load_from_buffer(pbuf)
    # A damaged record leaves the target as it was.
    with pytest.raises(RuntimeError):
        loaded.load_from_buffer(buf[: len(buf) // 2])
    np.testing.assert_array_equal(tt_encoder.decrypt_decode_double(loaded), numbered(5, 3))


@pytest.mark.parametrize("he", ["mockup", "seal"])
def test_generic_packing_on_both_backends(request, he):
    ctx = request.getfixturevalue(he)
    enc = k.TTEncoder(ctx)
    vals = numbered(4, 6) / 7
    back = enc.decrypt_decode_double(enc.encode_encrypt_generic_packing(vals))
    np.testing.assert_allclose(back, vals, atol=1e-4 if he == "seal" else 0)


# ----- Encoding with shapes -----

def shape_of(*dims):
    s = k.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


LAYOUTS = [
    ("basic", lambda: k.TTShape(np.array([4, 4])), (5, 3)),
    ("interleaved", lambda: shape_of(k.TTDim(5, 4, is_interleaved=True), k.TTDim(3, 4)), (5, 3)),
    ("duplicated", lambda: shape_of(k.TTDim(1, 4, 4), k.TTDim(6, 4)), (1, 6)),
    ("complex packed", lambda: shape_of(k.TTDim(8, 4, is_complex_packed=True), k.TTDim(3, 4)), (8, 3)),
    ("three dims", lambda: k.TTShape(np.array([2, 4, 2])), (3, 5, 2)),
]


@pytest.mark.parametrize("name,make_shape,sizes", LAYOUTS, ids=[c[0] for c in LAYOUTS])
@pytest.mark.parametrize("he", ["mockup", "seal"])
def test_encode_decode_with_shapes(request, he, name, make_shape, sizes):
    ctx = request.getfixturevalue(he)
    enc = k.TTEncoder(ctx)
    shape = make_shape()
    if he == "seal":
        shape.add_dim(k.TTDim(1, ctx.slot_count() // shape.get_num_slots_in_tile()))
        sizes = sizes + (1,)
    vals = numbered(*sizes) / 4
    plain = enc.encode(shape, vals)
    assert isinstance(plain, k.PTileTensor)
    tol = 1e-4 if he == "seal" else 0
    np.testing.assert_allclose(enc.decode_double(plain), vals, atol=tol)
    c = enc.encode_encrypt(shape, vals)
    back = enc.decrypt_decode_double(c)
    assert back.shape == sizes
    np.testing.assert_allclose(back, vals, atol=tol)


def test_encoder_arguments_and_refusals(mockup, tt_encoder):
    shape = k.TTShape(np.array([4, 4]))
    top = tt_encoder.encode(shape, numbered(5, 3)).get_chain_index()
    assert tt_encoder.encode(shape, numbered(5, 3), chain_index=1).get_chain_index() == 1
    assert tt_encoder.encode_encrypt(shape=shape, vals=[[1, 2], [3, 4]]).get_chain_index() == top
    ints = tt_encoder.encode(shape, np.arange(6, dtype=np.int64).reshape(3, 2))
    np.testing.assert_array_equal(tt_encoder.decode_double(ints), np.arange(6.0).reshape(3, 2))
    with pytest.raises(ValueError, match="Attempting to encode a tensor with shape"):
        tt_encoder.encode(shape_of(k.TTDim(4, 4), k.TTDim(2, 4)), numbered(5, 3))
    with pytest.raises(ValueError, match="Tile Tensor shape must be populated with at least one dimension"):
        tt_encoder.encode(k.TTShape(), numbered(5, 3))
    with pytest.raises(ValueError, match="Tile Tensor shape defines unknown unused slots"):
        tt_encoder.encode(shape_of(k.TTDim(5, 4, are_unused_slots_unkown=True), k.TTDim(3, 4)),
                          numbered(5, 3))
    with pytest.raises(ValueError, match=r"\(8 slots, while 16 were expected\)"):
        tt_encoder.encode(k.TTShape(np.array([4, 2])), numbered(5, 3))
    with pytest.raises(ValueError, match="Illegal chain index"):
        tt_encoder.encode(shape, numbered(5, 3), chain_index=99)
    with pytest.raises(ValueError, match="basic_extents"):
        tt_encoder.encode(k.TTShape(np.array([16])), numbered(5))
    with pytest.raises(TypeError):
        tt_encoder.encode(None, numbered(5, 3))


def test_shapes_and_tiles_keep_their_tensor(mockup, tt_encoder):
    t = tt_encoder.encode_encrypt(k.TTShape(np.array([4, 4])), numbered(9, 3))
    shape = t.get_shape()
    tile = t.get_tile_at(np.array([2, 0]))
    assert tile is t.get_tile_by_flat_index(2)
    assert t.get_tile_at(np.array([1.9, 0])) is t.get_tile_by_flat_index(1)
    del t
    gc.collect()
    assert shape.get_original_sizes().tolist() == [9, 3]
    assert shape.get_external_sizes().tolist() == [3, 1]
    assert tile.get_chain_index() >= 0


def test_shaped_constructor_and_copies(mockup, tt_encoder):
    shape = tt_encoder.encode(k.TTShape(np.array([4, 4])), numbered(5, 3)).get_shape()
    empty = k.CTileTensor(mockup, shape)
    assert empty.get_num_used_tiles() == 2
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        empty.get_chain_index()
    with pytest.raises(ValueError, match="Object must have a complete shape"):
        k.CTileTensor(mockup, k.TTShape(np.array([4, 4])))
    with pytest.raises(ValueError, match="basic_extents"):
        k.CTileTensor(mockup, k.TTShape())

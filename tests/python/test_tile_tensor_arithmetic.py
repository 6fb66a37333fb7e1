"""Element-wise arithmetic of CTileTensor in Python, with numpy broadcasting
as the oracle, and the integrity check and printing of tile tensors. On the
mockup backend unless encryption is the point."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


def numbered(*sizes, offset=1.0):
    """An array of the given sizes holding offset, offset + 1, ... in C order."""
    return np.arange(offset, offset + np.prod(sizes)).reshape(sizes)


def shape(tiles, duplicated=()):
    s = k.TTShape(list(tiles))
    return s.get_with_duplicated_dims(list(duplicated)) if duplicated else s


def unknown_flags(t):
    s = t.get_shape()
    return [s.get_dim(d).get_are_unused_slots_unknown() for d in range(s.get_num_dims())]


@pytest.fixture
def tt(mockup):
    return k.TTEncoder(mockup)


# (name, this layout, this sizes, other layout, other sizes, unknown flags of
# an additive result; multiplicative results have none here)
BROADCAST_CASES = [
    ("equal shapes, several tiles", ((2, 8), ()), (3, 12), ((2, 8), ()), (3, 12), [False, False]),
    ("other duplicated along dim 0, in place", ((2, 8), ()), (4, 20), ((2, 8), (0,)), (1, 20),
     [False, False]),
    ("this duplicated along dim 0, growing grid", ((2, 8), (0,)), (1, 20), ((2, 8), ()), (4, 20),
     [False, False]),
    ("unused slots differ", ((4, 4), ()), (6, 2), ((4, 4), (0,)), (1, 2), [True, False]),
    ("both sides broadcast", ((2, 8), (0,)), (1, 20), ((2, 8), (1,)), (4, 1), [False, True]),
]

# (python method, operand kind, numpy operation, multiplicative)
METHODS = [
    ("add", "c", np.add, False),
    ("add_raw", "c", np.add, False),
    ("add_tile_tensor", "c", np.add, False),
    ("add_tile_tensor", "p", np.add, False),
    ("add_tile_tensor_raw", "p", np.add, False),
    ("add_plain", "p", np.add, False),
    ("add_plain_raw", "p", np.add, False),
    ("sub", "c", np.subtract, False),
    ("sub_raw", "c", np.subtract, False),
    ("sub_tile_tensor", "p", np.subtract, False),
    ("sub_tile_tensor_raw", "c", np.subtract, False),
    ("sub_plain", "p", np.subtract, False),
    ("sub_plain_raw", "p", np.subtract, False),
    ("multiply", "c", np.multiply, True),
    ("multiply_raw", "c", np.multiply, True),
    ("multiply_tile_tensor", "p", np.multiply, True),
    ("multiply_tile_tensor", "c", np.multiply, True),
    ("multiply_tile_tensor_raw", "p", np.multiply, True),
    ("multiply_plain", "p", np.multiply, True),
    ("multiply_plain_raw", "p", np.multiply, True),
    ("get_add", "c", np.add, False),
    ("get_add_raw", "c", np.add, False),
    ("get_sub", "c", np.subtract, False),
    ("get_sub_raw", "c", np.subtract, False),
    ("get_add_plain", "p", np.add, False),
    ("get_add_plain_raw", "p", np.add, False),
    ("get_sub_plain", "p", np.subtract, False),
    ("get_sub_plain_raw", "p", np.subtract, False),
    ("get_multiply", "c", np.multiply, True),
    ("get_multiply_raw", "c", np.multiply, True),
    ("get_multiply_plain", "p", np.multiply, True),
    ("get_multiply_plain_raw", "p", np.multiply, True),
]


@pytest.mark.parametrize("case", BROADCAST_CASES, ids=[c[0] for c in BROADCAST_CASES])
def test_binary_operations_broadcast_like_numpy(tt, case):
    _, (tiles_a, dup_a), sizes_a, (tiles_b, dup_b), sizes_b, additive_unknown = case
    a = numbered(*sizes_a)
    b = numbered(*sizes_b, offset=0.5)
    ca = tt.encode_encrypt(shape(tiles_a, dup_a), a)
    operands = {"c": tt.encode_encrypt(shape(tiles_b, dup_b), b),
                "p": tt.encode(shape(tiles_b, dup_b), b)}
    top = ca.get_chain_index()
    for name, kind, op, multiplicative in METHODS:
        c = k.CTileTensor(ca)
        result = getattr(c, name)(operands[kind])
        if name.startswith("get_"):
            assert isinstance(result, k.CTileTensor)
            np.testing.assert_array_equal(tt.decrypt_decode_double(c), a)
            assert c.get_chain_index() == top
            c = result
        else:
            assert result is None
        np.testing.assert_allclose(tt.decrypt_decode_double(c), op(a, b), err_msg=name)
        assert unknown_flags(c) == [f and not multiplicative for f in additive_unknown], name
        if not name.endswith("raw"):
            assert c.get_chain_index() == top - (1 if multiplicative else 0), name
    np.testing.assert_array_equal(tt.decrypt_decode_double(operands["c"]), b)


def test_plaintext_self_combines_into_a_new_ciphertext(tt):
    a, b = numbered(3, 12), numbered(3, 12, offset=3.0)
    c = tt.encode_encrypt(shape((2, 8)), a)
    p = tt.encode(shape((2, 8)), b)
    for name, op in [("get_multiply", np.multiply), ("get_multiply_raw", np.multiply),
                     ("get_add", np.add), ("get_add_raw", np.add)]:
        result = getattr(p, name)(c)
        assert isinstance(result, k.CTileTensor)
        np.testing.assert_allclose(tt.decrypt_decode_double(result), op(a, b))
    np.testing.assert_array_equal(tt.decrypt_decode_double(c), a)
    with pytest.raises(TypeError):
        p.get_add(p)


def test_refused_operands(tt, mockup):
    a = numbered(3, 12)
    c = tt.encode_encrypt(shape((2, 8)), a)
    other = tt.encode_encrypt(shape((4, 4)), a)
    with pytest.raises(ValueError) as e:
        c.add(other)
    assert str(e.value) == ("Attempting action with an incompatible shape: "
                            + other.get_shape().to_string())
    with pytest.raises(ValueError, match="^Other has not been encoded yet$"):
        c.multiply(k.CTileTensor(mockup, c.get_shape()))
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        k.CTileTensor(mockup).add(c)
    p = tt.encode(shape((2, 8)), a)
    for method, arg in [("add", p), ("sub", p), ("multiply", p), ("add_plain", c),
                        ("multiply_plain", c), ("add_tile_tensor", None)]:
        with pytest.raises(TypeError):
            getattr(c, method)(arg)
    np.testing.assert_array_equal(tt.decrypt_decode_double(c), a)


def test_scalars_and_unknown_slots(tt):
    a = numbered(3, 12)
    c = tt.encode_encrypt(shape((2, 8)), a)
    top = c.get_chain_index()

    c.add_scalar(1.5)
    assert unknown_flags(c) == [True, True]
    c.multiply_scalar(2)
    assert unknown_flags(c) == [True, True]
    assert c.get_chain_index() == top
    np.testing.assert_allclose(tt.decrypt_decode_double(c), 2 * (a + 1.5))
    cleared = c.get_clear_unknowns()
    assert unknown_flags(c) == [True, True]
    assert unknown_flags(cleared) == [False, False]
    assert cleared.get_chain_index() == top - 1
    assert cleared.assert_integrity() <= 1e-6
    c.clear_unknowns()
    assert c.get_chain_index() == top - 1
    c.clear_unknowns()
    assert c.get_chain_index() == top - 1

    m = tt.encode_encrypt(shape((2, 8)), a)
    m.add_scalar(1.5, keep_unknowns_clear=True)
    assert unknown_flags(m) == [False, False]
    np.testing.assert_allclose(tt.decrypt_decode_double(m), a + 1.5)
    m.multiply_scalar(2.0)
    assert m.get_chain_index() == top - 1
    np.testing.assert_allclose(tt.decrypt_decode_double(m), 2 * (a + 1.5))

    # Numbers that are not exact integers take the floating form, whatever
    # their type; it consumes a chain index.
    for scalar in [2.5, np.float32(2.5), np.float64(2.5)]:
        f = tt.encode_encrypt(shape((2, 8)), a)
        f.multiply_scalar(scalar)
        np.testing.assert_allclose(tt.decrypt_decode_double(f), 2.5 * a)
        assert f.get_chain_index() == top - 1
    for scalar in [3, np.int64(3), True]:
        i = tt.encode_encrypt(shape((2, 8)), a)
        i.multiply_scalar(scalar)
        np.testing.assert_allclose(tt.decrypt_decode_double(i), int(scalar) * a)
        assert i.get_chain_index() == top
    g = tt.encode_encrypt(shape((2, 8)), a)
    doubled = g.get_multiply_scalar(2)
    assert doubled.get_chain_index() == top - 1
    np.testing.assert_allclose(tt.decrypt_decode_double(doubled), 2 * a)
    added = g.get_add_scalar(val=1.0)
    assert unknown_flags(added) == [True, True]
    assert unknown_flags(g) == [False, False]
    g.multiply_scalar_raw(scalar=3.0)
    g.rescale()
    np.testing.assert_allclose(tt.decrypt_decode_double(g), 3 * a)


def test_single_operand_operations_and_their_twins(tt):
    a = numbered(3, 12) / 10
    c = tt.encode_encrypt(shape((2, 8)), a)
    top = c.get_chain_index()
    for name, expected in [("get_square", a * a), ("get_square_raw", a * a),
                           ("get_relinearize", a), ("get_rescale", a)]:
        result = getattr(c, name)()
        np.testing.assert_allclose(tt.decrypt_decode_double(result), expected, err_msg=name)
    np.testing.assert_array_equal(tt.decrypt_decode_double(c), a)
    assert c.get_chain_index() == top
    n = k.CTileTensor(c)
    n.negate()
    np.testing.assert_allclose(tt.decrypt_decode_double(n), -a)
    n.square()
    assert n.get_chain_index() == top - 1
    n.square_raw()
    n.relinearize_and_rescale()
    np.testing.assert_allclose(tt.decrypt_decode_double(n), a ** 4, rtol=1e-9)


def test_failures_inside_per_tile_loops_reach_python(tt):
    c = tt.encode_encrypt(shape((2, 8)), numbered(8, 16), chain_index=0)
    assert c.get_num_used_tiles() == 8
    for _ in range(3):
        with pytest.raises(ValueError):
            c.square()
    c.negate()
    assert c.get_chain_index() == 0


def test_integrity_of_tile_tensors(tt, mockup):
    a = numbered(3, 12)
    c = tt.encode_encrypt(shape((2, 8)), a)
    assert c.assert_integrity() <= 1e-6
    assert c.assert_integrity(epsilon=0) == 0
    c.add_scalar(2.0)
    assert c.assert_integrity(1e-9) <= 1e-9
    assert k.CTileTensor(mockup).assert_integrity() == 1.0
    assert k.PTileTensor(mockup).assert_integrity() == 0.0
    assert tt.encode(shape((2, 8)), a).assert_integrity() <= 1e-6


def test_printing_on_the_mockup(tt):
    c = tt.encode_encrypt(shape((4, 4)), numbered(5, 3))
    low = c.to_string(k.VERBOSITY_LOW)
    assert low.startswith("CTileTensor " + c.get_shape().to_string() + " packed=1 CI=")
    assert low.count("\n") == 1
    regular = c.to_string(k.VERBOSITY_REGULAR)
    assert regular.startswith(low + "(MOCKUP)\n\nTile tensor logical content:\n")
    detailed = c.to_string(k.VERBOSITY_DETAILED)
    assert "\nTile Tensor Tiles:\n[0, 0]\n" in detailed
    assert "[1, 0]\n" in detailed


def test_printing_without_the_secret_key(seal):
    public = k.load_he_context(seal.save_to_buffer())
    assert not public.has_secret_key()
    tt = k.TTEncoder(public)
    c = tt.encode_encrypt(k.TTShape([4, 256]), numbered(5, 3))
    text = c.to_string(k.VERBOSITY_REGULAR)
    low = c.to_string(k.VERBOSITY_LOW)
    assert text == low + "NO SECRET KEY - content hidden\n"
    assert low.startswith("CTileTensor " + c.get_shape().to_string() + " packed=1 CI=")
    # The base-2 logarithm of the scale, then a blank before " tiles=".
    logscale = low.split(" logscale=")[1].split(" ")[0]
    assert 20 < float(logscale) < 60
    assert " logscale=" + logscale + "  tiles=2 " in low
    # With the key, the content is shown.
    shown = k.TTEncoder(seal).encode_encrypt(k.TTShape([4, 256]), numbered(5, 3))
    assert "Tile tensor logical content:" in shown.to_string(k.VERBOSITY_REGULAR)


# A plaintext tensor of a higher chain index may hold values on one tile that
# the modulus where the ciphertext stands cannot hold, and not on another: the
# operation, refused on that tile, left the tiles computed before it changed.
PLAIN_OPERATIONS = ("add_plain", "add_plain_raw", "sub_plain", "sub_plain_raw", "multiply_plain",
                    "multiply_plain_raw")


CKKS_BACKENDS = ["SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"]


def two_tiles(backend):
    """An encoder of a 1024-slot context of the backend, a layout of two tiles
    of [2, 512] and values in [-0.5, 0.5] for four rows."""
    he = k.HeContext.create(backend, k.HeConfigRequirement.insecure(1024, 4, 30, 20))
    return k.TTEncoder(he), k.TTShape([2, 512]), np.linspace(-0.5, 0.5, 4 * 512).reshape(4, 512)


@pytest.mark.parametrize("backend", CKKS_BACKENDS)
def test_a_plaintext_refused_on_one_tile_leaves_every_tile_as_it_was(backend):
    tt, s, values = two_tiles(backend)
    large = np.ones((4, 512))
    large[2:] = 6e5                      # the second tile only: beyond what chain index 0 holds
    for op in PLAIN_OPERATIONS:
        t = tt.encode_encrypt(s, values, 0)
        before = t.save_to_buffer()
        with pytest.raises((ValueError, RuntimeError)):
            getattr(t, op)(tt.encode(s, large, 4))
        assert t.save_to_buffer() == before, f"{op} changed the tensor"
        np.testing.assert_allclose(tt.decrypt_decode_double(t), values, atol=1e-4)
    # The plaintext tensor itself, lowered there: its first tile is not.
    p = tt.encode(s, large, 4)
    before = p.save_to_buffer()
    with pytest.raises((ValueError, RuntimeError)):
        p.set_chain_index(0)
    assert p.save_to_buffer() == before
    assert [p.get_tile_by_flat_index(i).get_chain_index() for i in range(2)] == [4, 4]


# A tile lowered on its own below the others has no level left for a product
# or a lowering that the others take: the operation, refused there, leaves the
# tiles it computed before as they were too.
LOWERED_TILE_OPERATIONS = {
    "square": lambda t, o: t.square(),
    "multiply_scalar": lambda t, o: t.multiply_scalar(0.5),
    "reduce_chain_index": lambda t, o: t.reduce_chain_index(),
    "multiply": lambda t, o: t.multiply(o),
    "other multiply": lambda t, o: o.multiply(t),
    "multiply_raw": lambda t, o: t.multiply_raw(o),
}


@pytest.mark.parametrize("backend", CKKS_BACKENDS)
def test_a_tile_lowered_on_its_own_refuses_and_every_tile_stays(backend):
    tt, s, values = two_tiles(backend)
    for name, op in LOWERED_TILE_OPERATIONS.items():
        t = tt.encode_encrypt(s, values, 1)
        t.get_tile_by_flat_index(1).set_chain_index(0)
        o = tt.encode_encrypt(s, values, 1)
        saved = [t.save_to_buffer(), o.save_to_buffer()]
        with pytest.raises((ValueError, RuntimeError)):
            op(t, o)
        assert [t.save_to_buffer(), o.save_to_buffer()] == saved, f"{name} changed a tensor"
        assert [t.get_tile_by_flat_index(i).get_chain_index() for i in range(2)] == [1, 0]


# A debug context over SEAL_CKKS and the mockup, either first: the second
# tile's product is beyond what SEAL_CKKS holds (it wraps where the mockup does
# not), so the sides disagree there and the comparison refuses the product
# after the first tile was computed; the tensor stays as it was.
DEBUG_PRODUCTS = {
    "square": lambda t, o, p: t.square(),
    "square_raw": lambda t, o, p: t.square_raw(),
    "multiply": lambda t, o, p: t.multiply(o),
    "multiply_raw": lambda t, o, p: t.multiply_raw(o),
    "multiply_plain": lambda t, o, p: t.multiply_plain(p),
    "multiply_tile_tensor": lambda t, o, p: t.multiply_tile_tensor(o),
}


@pytest.mark.parametrize("seal_first", [True, False])
def test_a_debug_tile_tensor_refused_on_its_second_tile_stays_as_it_was(seal_first):
    req = k.HeConfigRequirement.insecure(1024, 2, 30, 20)
    seal = k.HeContext.create("SEAL_CKKS", req)
    mockup = k.MockupContext()
    mockup.init(req)
    he = k.DebugContext(seal, mockup, 0.01) if seal_first else k.DebugContext(mockup, seal, 0.01)
    tt = k.TTEncoder(he)
    s = k.TTShape([2, 512])
    values = np.full((6, 512), 0.25)
    values[2:4] = 1e5
    top = he.get_top_chain_index()
    for name, op in DEBUG_PRODUCTS.items():
        t, o = tt.encode_encrypt(s, values, top), tt.encode_encrypt(s, values, top)
        before = t.save_to_buffer()
        with pytest.raises(RuntimeError, match="DebugCiphertext verification error"):
            op(t, o, tt.encode(s, values, top))
        assert t.save_to_buffer() == before, f"{name} changed the tensor"

"""Sums and products over dimensions, multiply-and-sum and matrix products of
CTileTensor in Python, with numpy (np.sum, np.prod, einsum, @) as the oracle,
on the mockup backend."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import layout, new_mockup, shape_of


def values(*sizes, low=0.75, step=0.05):
    """Values near 1 (products stay small), all distinct enough."""
    n = int(np.prod(sizes))
    return (low + step * (np.arange(n) % 11) + 0.001 * np.arange(n)).reshape(sizes)


def check(tt, c, expected, what=""):
    """The decoded content equals expected, and every slot agrees with the
    shape (duplicates of a fully duplicated dimension included)."""
    np.testing.assert_allclose(tt.decrypt_decode_double(c), expected, atol=1e-6, err_msg=what)
    assert c.assert_integrity(1e-6) <= 1e-6


# (name, slots, tile sizes, interleaved dims, duplicated dims, sizes, dims)
SUM_CASES = [
    ("rotatable dim 0, one tile", 16, (4, 4), (), (), (4, 4), 0),
    ("dim 1 not rotatable", 16, (4, 4), (), (), (4, 3), 1),
    ("several tiles along dim 0", 16, (4, 4), (), (), (10, 3), 0),
    ("several tiles along dim 1", 16, (2, 8), (), (), (3, 20), 1),
    ("interleaved dim 0", 16, (4, 4), (0,), (), (10, 3), 0),
    ("interleaved dim 1", 16, (2, 8), (1,), (), (3, 20), 1),
    ("both dims as a list", 16, (4, 4), (), (), (6, 7), [1, 0]),
    ("both dims as a tuple", 16, (2, 8), (0,), (), (5, 9), (0, 1)),
    ("after a duplicated dim 0", 16, (4, 4), (), (0,), (1, 4), 1),
    ("three dims, the last", 64, (4, 4, 4), (), (), (3, 5, 6), 2),
    ("three dims, first and last", 64, (4, 2, 8), (2,), (), (5, 2, 11), [0, 2]),
]


def as_axes(dims):
    return (dims,) if isinstance(dims, int) else tuple(dims)


@pytest.mark.parametrize("case", SUM_CASES, ids=[c[0] for c in SUM_CASES])
def test_sum_over_dim_equals_np_sum(case):
    _, slots, tiles, inter, dup, sizes, dims = case
    he = new_mockup(slots, depth=6)
    tt = k.TTEncoder(he)
    a = values(*sizes)
    c = tt.encode_encrypt(layout(tiles, interleaved=inter, duplicated=dup), a)
    top = c.get_chain_index()
    copy = c.get_sum_over_dim(dims) if isinstance(dims, int) else None
    assert c.sum_over_dim(dims) is None
    expected = np.sum(a, axis=as_axes(dims), keepdims=True)
    check(tt, c, expected)
    assert c.get_chain_index() == top
    s = c.get_shape()
    for d in as_axes(dims):
        assert s.get_dim(d).get_original_size() == 1
        assert s.get_dim(d).get_external_size() == 1
    if copy is not None:
        check(tt, copy, expected)


# (name, tile sizes, interleaved dims, sizes, dim, levels)
PRODUCT_CASES = [
    ("[3/4] in one tile", (4, 4), (), (3, 2), 0, 2),
    ("[8/4] over two tiles", (4, 4), (), (8, 1), 0, 3),
    ("dim 1 not rotatable", (4, 4), (), (4, 2), 1, 1),
    ("dim 1 over three tiles", (2, 8), (), (2, 19), 1, 5),
    ("interleaved over two tiles", (4, 4), (0,), (5, 3), 0, 3),
    ("power of two in one tile", (4, 4), (), (4, 4), 0, 2),
]


@pytest.mark.parametrize("case", PRODUCT_CASES, ids=[c[0] for c in PRODUCT_CASES])
def test_multiply_over_dim_equals_np_prod(case):
    _, tiles, inter, sizes, dim, levels = case
    he = new_mockup(16, depth=6)
    tt = k.TTEncoder(he)
    a = values(*sizes)
    c = tt.encode_encrypt(layout(tiles, interleaved=inter), a)
    top = c.get_chain_index()
    c.multiply_over_dim(dim)
    check(tt, c, np.prod(a, axis=dim, keepdims=True))
    assert top - c.get_chain_index() == levels


def test_edge_case_shapes_and_messages():
    he = new_mockup(16, depth=6)
    tt = k.TTEncoder(he)
    c = tt.encode_encrypt(layout((4, 4)), values(4, 4))
    c.sum_over_dim(0)
    assert c.get_shape().to_string() == "[*/4, 4/4]"
    r = tt.encode_encrypt(layout((4, 4)), values(4, 3))
    r.sum_over_dim(1)
    assert r.get_shape().to_string() == "[4/4, 1?/4]"
    # [8/4, 1/1] takes three levels (two tiles, then two in-tile steps).
    he1 = new_mockup(4, depth=6)
    v = k.TTEncoder(he1).encode_encrypt(layout((4, 1)), values(8, 1))
    top = v.get_chain_index()
    v.multiply_over_dim(0)
    assert top - v.get_chain_index() == 3

    multi = tt.encode_encrypt(layout((4, 4)), values(8, 2))
    with pytest.raises(ValueError, match="^Dimension has external size larger than one. "
                       "Sum over tiles first.$"):
        multi.sum_in_tiles_over_dim(0)
    with pytest.raises(ValueError, match="^Duplicate operator not allowed with original "
                       "size larger than one$"):
        multi.duplicate_over_dim(1)
    # Copying twins leave the source unchanged.
    before = multi.get_shape().to_string()
    tiles = multi.get_sum_tiles_over_dim(0)
    assert tiles.get_shape().to_string() == "[4/4, 2/4]"
    inside = tiles.get_sum_in_tiles_over_dim(0)
    check(tt, inside, np.sum(values(8, 2), axis=0, keepdims=True))
    assert multi.get_shape().to_string() == before
    col = tt.encode_encrypt(layout((2, 8)), values(3, 1))
    dup = col.get_duplicate_over_dim(1)
    assert dup.get_shape().to_string() == "[3/2, */8]"
    check(tt, dup, values(3, 1))
    assert col.get_shape().to_string() == "[3/2, 1/8]"
    # List forms of the tile and in-tile sums.
    t = tt.encode_encrypt(layout((2, 8)), values(5, 20))
    t.sum_tiles_over_dim([0, 1])
    t.sum_in_tiles_over_dim([1, 0])
    check(tt, t, np.sum(values(5, 20), keepdims=True))


def test_fill_unused_slots_is_reached_through_the_product():
    # multiply_over_dim fills ones before it multiplies; the result is still
    # the product of the used elements.
    he = new_mockup(16, depth=6)
    tt = k.TTEncoder(he)
    a = values(3, 4) + 1.0
    c = tt.encode_encrypt(layout((4, 4)), a)
    c.multiply_over_dim(0)
    check(tt, c, np.prod(a, axis=0, keepdims=True))


def test_multiply_and_sum_gives_x_times_a():
    he = new_mockup(16, depth=6)
    tt = k.TTEncoder(he)
    for (a_rows, b_cols, t1, t2) in [(4, 4, 4, 4), (10, 6, 4, 4), (3, 13, 2, 8)]:
        a = values(a_rows, b_cols)
        x = values(a_rows, 1, low=-0.5, step=0.25)
        ca = tt.encode_encrypt(layout((t1, t2)), a)
        pa = tt.encode(layout((t1, t2)), a)
        cx = tt.encode_encrypt(layout((t1, t2), duplicated=(1,)), x)
        expected = (x.T @ a)
        top = ca.get_chain_index()
        m = k.CTileTensor(ca)
        assert m.multiply_and_sum(cx, 0) is None
        check(tt, m, expected)
        assert m.get_chain_index() == top - 1
        m = k.CTileTensor(ca)
        m.multiply_and_sum(cx, [0])
        check(tt, m, expected)
        v = k.CTileTensor(cx)
        v.multiply_plain_and_sum(pa, 0)
        check(tt, v, expected)
        v = k.CTileTensor(cx)
        v.multiply_plain_and_sum(pa, (0,))
        check(tt, v, expected)
        check(tt, cx.get_multiply_and_sum(ca, 0), expected)
        check(tt, cx.get_multiply_and_sum(ca, sum_dim=[0]), expected)
        check(tt, cx.get_multiply_plain_and_sum(pa, 0), expected)
        check(tt, cx.get_matrix_multiplication(pa, 0), expected)
        check(tt, cx.get_matrix_multiplication(ca, 0), expected)
        # The plaintext side of the dispatch, and the To forms.
        check(tt, pa.get_multiply_and_sum(cx, 0), expected)
        check(tt, pa.get_multiply_and_sum(cx, [0]), expected)
        res = k.CTileTensor(cx)
        pa.multiply_and_sum_to(res, 0)
        check(tt, res, expected)
        res = k.CTileTensor(cx)
        ca.multiply_and_sum_to(res, [0])
        check(tt, res, expected)
        check(tt, ca, a)
        check(tt, cx, x)


def test_matrix_product_through_a_third_dimension_equals_einsum():
    he = new_mockup(64, depth=6)
    tt = k.TTEncoder(he)
    a = values(5, 6, 1)
    b = values(1, 6, 7, low=-1.0, step=0.3)
    ca = tt.encode_encrypt(layout((4, 4, 4), duplicated=(2,)), a)
    cb = tt.encode_encrypt(layout((4, 4, 4), duplicated=(0,)), b)
    expected = np.einsum("ik,kj->ij", a[:, :, 0], b[0])[:, None, :]
    check(tt, ca.get_multiply_and_sum(cb, 1), expected)
    pb = tt.encode(layout((4, 4, 4), duplicated=(0,)), b)
    check(tt, ca.get_matrix_multiplication(pb, 1), expected)


def test_overloads_and_keywords():
    he = new_mockup(16, depth=6)
    tt = k.TTEncoder(he)
    a = values(4, 4)
    c = tt.encode_encrypt(layout((4, 4)), a)
    with pytest.raises(TypeError):
        c.get_multiply_and_sum(c, dim=0)
    with pytest.raises(TypeError):
        c.sum_over_dim("0")
    with pytest.raises(ValueError):
        k.CTileTensor(c).multiply_and_sum(c, 5)
    check(tt, c, a)
    # On the base class the keywords are dim and dims.
    p = tt.encode(layout((4, 4)), a)
    check(tt, p.get_multiply_and_sum(other=c, dim=0), np.sum(a * a, axis=0, keepdims=True))
    check(tt, p.get_multiply_and_sum(other=c, dims=[0, 1]), np.sum(a * a, keepdims=True))


def diagonal_shape(n0, n1, t0, t1, r):
    s = shape_of(k.TTDim(n0, t0), k.TTDim(n1, t1), k.TTDim(1, r))
    s.set_diagonalized(True)
    return s


@pytest.mark.parametrize("gpu_loop", [False, True])
def test_diagonal_matrix_vector_product(gpu_loop):
    he = new_mockup(64, depth=6)
    tt = k.TTEncoder(he)
    flags = k.kestrova_internal_flags()
    old = flags.get_bool("useGpuOptimizedDiagonalizedMatVecMul")
    flags.set_bool("useGpuOptimizedDiagonalizedMatVecMul", gpu_loop)
    try:
        for (t0, t1, r, n0, n1) in [(4, 1, 16, 8, 3), (4, 2, 8, 16, 4), (4, 4, 4, 16, 16),
                                    (2, 8, 4, 32, 16), (2, 16, 2, 32, 32)]:
            a = values(n0, n1, 1)
            x = values(n0, 1, low=-1.0, step=0.2)
            ms = diagonal_shape(n0, n1, t0, t1, r)
            vs = shape_of(k.TTDim(n0, t0 * t1), k.TTDim(1, r))
            cx = tt.encode_encrypt(vs, x)
            expected = (x.T @ a[:, :, 0])[:, :, None]
            check(tt, cx.get_matrix_multiplication(tt.encode(ms, a), 0), expected, f"t1={t1}")
            check(tt, cx.get_matrix_multiplication(tt.encode_encrypt(ms, a), 0), expected)
        with pytest.raises(ValueError) as e:
            cx.get_matrix_multiplication(tt.encode(ms, a), 1)
        assert str(e.value) == ("'other' has diagonalized shape: sumDim must be 0. "
                                "Instead found 1")
    finally:
        flags.set_bool("useGpuOptimizedDiagonalizedMatVecMul", old)

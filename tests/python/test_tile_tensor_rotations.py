"""Rotations along dimensions, flatten, add_dim and get_slice of CTileTensor in
Python, with numpy (np.roll, reshape, slicing) as the oracle, on the mockup
backend."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import layout, new_mockup


def make_context(slots, depth=4):
    return new_mockup(slots, depth)


def distinct(*sizes):
    return (1 + np.arange(int(np.prod(sizes)), dtype=float) / 8).reshape(sizes)


def check(tt, c, expected):
    np.testing.assert_allclose(tt.decrypt_decode_double(c), expected, atol=1e-6)
    assert c.assert_integrity(1e-6) <= 1e-6


def sizes_of(c):
    s = c.get_shape()
    return [s.get_dim(i).get_original_size() for i in range(s.get_num_dims())]


# (name, slots, tile sizes, interleaved dims, sizes, dim, masked)
ROTATIONS = [
    ("rotatable over two tiles", 4, (4, 1), (), (8, 1), 0, True),
    ("not rotatable, one tile", 8, (2, 4), (), (2, 4), 1, True),
    ("not rotatable over two tiles", 8, (2, 4), (), (3, 8), 1, True),
    ("rotatable, one tile", 8, (4, 2), (), (4, 2), 0, False),
    ("tile size 1", 4, (1, 4), (), (5, 4), 0, False),
    ("interleaved over two tiles", 4, (4, 1), (0,), (8, 1), 0, False),
    ("interleaved, one tile, not rotatable", 8, (2, 4), (1,), (2, 4), 1, True),
]


@pytest.mark.parametrize("case", ROTATIONS, ids=[c[0] for c in ROTATIONS])
def test_rotate_along_dim_equals_np_roll(case):
    _, slots, tiles, inter, sizes, dim, masked = case
    he = make_context(slots)
    tt = k.TTEncoder(he)
    a = distinct(*sizes)
    n = sizes[dim]
    src = tt.encode_encrypt(layout(tiles, inter), a)
    top = src.get_chain_index()
    for rot in (1, -1, n, 3 * n + 2):
        c = k.CTileTensor(src)
        assert c.rotate_along_dim(dim, rot) is None
        check(tt, c, np.roll(a, -rot, axis=dim))
        # One mask level unless only whole tiles move.
        cost = 1 if masked and rot % n and rot % tiles[dim] else 0
        assert c.get_chain_index() == top - cost, rot
    c = k.CTileTensor(src)
    c.rotate_along_dim(dim=dim, rot=1)
    check(tt, c, np.roll(a, -1, axis=dim))


def test_rotation_refusals_are_value_errors():
    he = make_context(8)
    tt = k.TTEncoder(he)
    c = tt.encode_encrypt(layout((2, 4)), distinct(2, 7))
    with pytest.raises(ValueError, match="^Can not rotate along a dimension with unused slots$"):
        c.rotate_along_dim(1, 1)
    with pytest.raises(ValueError, match="^pseudo-rotation failed: When the rotated dimension is "
                       "not interleaved, it must have an external size of 1$"):
        c.pseudo_rotate_along_dim(1, 1)
    il = tt.encode_encrypt(layout((2, 4), interleaved=(1,)), distinct(2, 8))
    with pytest.raises(ValueError, match="^Rotations along an interleaved dimension are only"):
        il.rotate_along_dim(1, 1)
    with pytest.raises(ValueError, match="does not exist for this shape"):
        c.rotate_along_dim(2, 1)
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        k.CTileTensor(he).rotate_along_dim(0, 1)
    with pytest.raises(TypeError):
        c.rotate_along_dim(0, 1.5)
    check(tt, c, distinct(2, 7))


def test_pseudo_rotation_keeps_the_positions_it_guarantees():
    he = make_context(8)
    tt = k.TTEncoder(he)
    a = distinct(3, 2)
    c = tt.encode_encrypt(layout((4, 2)), a)
    top = c.get_chain_index()
    r = c.get_pseudo_rotate_along_dim(0, 1)
    check(tt, c, a)  # the source is unchanged
    got = tt.decrypt_decode_double(r)
    np.testing.assert_allclose(got[:2], a[1:], atol=1e-6)
    assert r.get_shape().get_dim(0).get_are_unused_slots_unknown()
    assert r.get_chain_index() == top
    assert c.pseudo_rotate_along_dim(dim=0, offset=-1) is None
    np.testing.assert_allclose(tt.decrypt_decode_double(c)[1:], a[:2], atol=1e-6)


def test_rotation_docstrings():
    doc = k.CTileTensor.get_pseudo_rotate_along_dim.__doc__
    assert "Returns the result of calling psuedoRotateAlongDim. See also\n" in doc
    assert "pseudo_roate_along_dim()." in doc
    assert ":raises ValueError:" in k.CTileTensor.rotate_along_dim.__doc__
    assert ":raises ValueError:" in k.CTileTensor.pseudo_rotate_along_dim.__doc__


def test_flatten_merges_dims_in_place():
    he = make_context(8)
    tt = k.TTEncoder(he)
    a = distinct(3, 2, 1)
    c = tt.encode_encrypt(layout((4, 2, 1)), a)
    assert c.flatten(0, 2) is None
    assert sizes_of(c) == [6, 1]
    assert list(c.get_shape().get_tile_sizes()) == [8, 1]
    check(tt, c, a.reshape(6, 1))

    d = tt.encode_encrypt(layout((2, 4, 1)), distinct(2, 3, 1))
    with pytest.raises(ValueError, match="^The given dimensions cannot be flatten$"):
        d.flatten(0, 2)
    with pytest.raises(RuntimeError, match="^In flatten, startDim must be < endDim$"):
        d.flatten(1, 1)
    d.flatten(start_dim=1, end_dim=2)
    assert sizes_of(d) == [2, 3, 1]
    assert "flatten dimensions [a,b)." in k.CTileTensor.flatten.__doc__


def test_add_dim_appends_by_default():
    he = make_context(8)
    tt = k.TTEncoder(he)
    a = distinct(3, 5)
    c = tt.encode_encrypt(layout((2, 4)), a)
    assert c.add_dim() is None
    assert sizes_of(c) == [3, 5, 1]
    c.add_dim(0)
    c.add_dim(place=2)
    assert sizes_of(c) == [1, 3, 1, 5, 1]
    assert list(c.get_shape().get_tile_sizes()) == [1, 2, 1, 4, 1]
    check(tt, c, a.reshape(1, 3, 1, 5, 1))
    assert "Place of the new dimension, default is last." in k.CTileTensor.add_dim.__doc__


SLICES = [
    # (name, slots, tiles, interleaved, sizes, dim, start, depth)
    ("second tile of 8/4", 4, (4, 1), (), (8, 1), 0, 4, 4),
    ("part of the second tile", 4, (4, 1), (), (8, 1), 0, 4, 3),
    ("tile size 1", 4, (1, 4), (), (5, 4), 0, 1, 3),
    ("last dim by -1", 8, (2, 4), (), (3, 8), -1, 4, 4),
    ("interleaved from 1", 4, (4, 1), (0,), (8, 1), 0, 1, 4),
    ("interleaved from 3", 8, (4, 2), (0,), (12, 2), 0, 3, 7),
]


@pytest.mark.parametrize("case", SLICES, ids=[c[0] for c in SLICES])
def test_get_slice_equals_numpy_slicing(case):
    _, slots, tiles, inter, sizes, dim, start, depth = case
    he = make_context(slots)
    tt = k.TTEncoder(he)
    a = distinct(*sizes)
    c = tt.encode_encrypt(layout(tiles, inter), a)
    s = c.get_slice(dim, start, depth)
    expected = np.take(a, range(start, start + depth), axis=dim)
    check(tt, s, expected)
    check(tt, c, a)
    assert s.get_chain_index() == c.get_chain_index()


def test_get_slice_defaults_and_messages():
    he = make_context(8)
    tt = k.TTEncoder(he)
    a = distinct(2, 8)
    c = tt.encode_encrypt(layout((1, 8)), a)
    s = c.get_slice(dim=-1, start_index=0)
    assert sizes_of(s) == [2, 1]
    check(tt, s, a[:, :1])
    assert sizes_of(c.get_slice(0, 1)) == [1, 8]
    with pytest.raises(ValueError, match="^Slice depth must be positive. Received: 0$"):
        c.get_slice(0, 0, 0)
    with pytest.raises(ValueError, match="^getSlice: Invalid startIndex 9$"):
        c.get_slice(1, 9)
    with pytest.raises(ValueError, match="^getSlice: Invalid sliceDepth 4 when startIndex is 6$"):
        c.get_slice(1, 6, 4)
    d = tt.encode_encrypt(layout((2, 4)), distinct(2, 8))
    with pytest.raises(ValueError, match="^getSlice: for a non-interleaved dimension, startIndex 2 "
                       "must be a multiple of the current dimension's tile size$"):
        d.get_slice(1, 2, 2)

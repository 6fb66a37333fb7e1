"""ActionType, TTDim and TTShape: members, keywords, overloads, errors, and the
dimension views that TTShape.get_dim hands out."""

import copy
import gc

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import shape_of


# ----- ActionType -----

def test_action_type_members_and_module_attributes():
    assert [int(m) for m in (k.ADDITIVE_ACTION_TYPE, k.MULTIPLICATIVE_ACTION_TYPE,
                             k.OTHER_ACTION_TYPE)] == [0, 1, 2]
    assert k.MULTIPLICATIVE_ACTION_TYPE is k.ActionType.MULTIPLICATIVE_ACTION_TYPE
    assert k.ActionType(1) == k.MULTIPLICATIVE_ACTION_TYPE == 1
    assert k.ActionType.OTHER_ACTION_TYPE != None  # noqa: E711
    assert k.ActionType.__doc__.startswith(
        "\nThis enum is used to distinguish between types of operators, needed\n")
    assert ("value is OTHER_ACTION_TYPE, which is the most restrictive, as it doesn't\n"
            "allow relying on any assumption regarding the operator.\n") in k.ActionType.__doc__
    with pytest.raises(TypeError):
        k.ADDITIVE_ACTION_TYPE + 1


# ----- TTDim -----

def test_dim_construction_and_queries():
    d = k.TTDim(4, 8)
    assert (d.get_original_size(), d.get_tile_size(), d.get_num_duplicated(),
            d.get_external_size()) == (4, 8, 1, 1)
    assert not any([d.get_are_unused_slots_unknown(), d.is_interleaved(),
                    d.get_is_complex_packed(), d.is_incomplete()])
    assert (d.get_num_used_slots(), d.get_num_unused_slots()) == (4, 4)
    assert repr(d) == str(d) == d.to_string() == "4/8"
    assert isinstance(d, k.SaveableBasic) and isinstance(d, k.Printable)
    assert k.TTDim(-1, 8).is_incomplete()
    assert k.TTDim(-1, 8).get_num_used_slots() == -1
    assert k.TTDim(original_size=4, tile_size=8,
                   are_unused_slots_unkown=True).get_are_unused_slots_unknown()
    with pytest.raises(TypeError):
        k.TTDim(original_size=4, tile_size=8, are_unused_slots_unknown=True)
    with pytest.raises(ValueError,
                       match=r"^Tile size must be a power of 2 \(tile size 6\)$"):
        k.TTDim(4, 6)
    c = k.TTDim(6, 4, is_complex_packed=True)
    assert (c.get_original_size_slots(), repr(c)) == (4, "6(c)/4")
    i = k.TTDim(10, 4, is_interleaved=True)
    assert i.set_interleaved_external_size(5) is i
    assert (i.get_external_size(), i.get_max_used_slots_in_tile(), repr(i)) == (5, 2, "10~5/4")
    assert k.TTDim.__doc__ == (
        "\n             Specification of a single dimension in a tile tensor shape. See"
        "\n             more in TTShape.\n           ")


@pytest.mark.parametrize("name,args,check", [
    ("set_tile_size", (16,), lambda d: d.get_tile_size() == 16),
    ("set_num_duplicated", (2,), lambda d: d.get_num_duplicated() == 2),
    ("set_original_size", (3,), lambda d: d.get_original_size() == 3),
    ("reduce_original_size", (1,), lambda d: d.get_original_size() == 1),
    ("set_are_unused_slots_unknown", (True,), lambda d: d.get_are_unused_slots_unknown()),
    ("set_unused_slots_unknown", (), lambda d: d.get_are_unused_slots_unknown()),
    ("set_interleaved", (True, 2), lambda d: d.is_interleaved() and d.get_external_size() == 2),
    ("set_is_complex_packed", (False,), lambda d: not d.get_is_complex_packed()),
])
def test_dim_modifiers_return_self(name, args, check):
    d = k.TTDim(1, 8)
    assert getattr(d, name)(*args) is d
    assert check(d)


def test_dim_chaining_and_none_results():
    d = k.TTDim(1, 8)
    assert d.set_tile_size(16).set_num_duplicated(2) is d
    assert (d.get_tile_size(), d.get_num_duplicated()) == (16, 2)
    assert d.set_incomplete() is None
    assert d.is_incomplete()
    e = k.TTDim(1, 8)
    assert e.duplicate() is None
    assert e.get_num_duplicated() == 8 and e.is_fully_duplicated()
    assert repr(e) == "*/8"


def test_dim_errors():
    with pytest.raises(ValueError, match="^Illegaul value to duplicate: 0$"):
        k.TTDim(1, 8).duplicate(0)
    with pytest.raises(ValueError,
                       match="^Dimension has size larger than 1 and cannot be duplicated$"):
        k.TTDim(4, 8).duplicate()
    d = k.TTDim(4, 8)
    assert d.reduce_original_size(3) is d
    assert d.get_external_size() == 1
    with pytest.raises(RuntimeError) as err:
        d.reduce_original_size(5)
    assert str(err.value).startswith(
        "reduceOriginalSize: cannot increase original size. In dim ")
    # A refused setter leaves the dimension as it was: a tile size of 0 left
    # behind would divide by zero in the next size it computes.
    for bad in (6, 0):
        with pytest.raises(ValueError):
            d.set_tile_size(bad)
        assert d.get_tile_size() == 8 and d.get_external_size() == 1 and repr(d) == "3/8"
    with pytest.raises(TypeError):
        k.TTDim(4, 8).set_tile_size(16.0)
    with pytest.raises(TypeError):
        k.TTDim(4, 8).is_compatible(None)
    with pytest.raises(TypeError):
        k.TTDim(4, 8).is_compatible(k.TTDim(4, 8), 1)


def test_dim_equality_compatibility_and_bytes():
    assert k.TTDim(4, 8) == k.TTDim(4, 8)
    assert not (k.TTDim(4, 8) == 4)
    assert k.TTDim(4, 8) != 4
    assert k.TTDim(4, 8) != k.TTDim(5, 8)
    assert not (k.TTDim(4, 8) == None)  # noqa: E711
    with pytest.raises(TypeError):
        hash(k.TTDim(4, 8))
    packed = k.TTDim(8, 4, is_complex_packed=True)
    dup = k.TTDim(1, 4, 4)
    for at, expected in [(k.ADDITIVE_ACTION_TYPE, False),
                         (k.MULTIPLICATIVE_ACTION_TYPE, True),
                         (k.OTHER_ACTION_TYPE, False)]:
        assert packed.is_compatible(dup, at) is expected
        assert packed.is_compatible(other=dup, action_type=at) is expected
    assert packed.is_compatible(dup) == packed.is_compatible(dup, k.OTHER_ACTION_TYPE)
    a = k.TTDim(1, 4, 4)
    assert a.apply_compatibility_adjustments(k.TTDim(3, 4), actionType=k.MULTIPLICATIVE_ACTION_TYPE) is None
    assert repr(a) == "3/4"
    assert k.TTDim(5, 4).is_equal_on_original_slots(k.TTDim(5, 4), enforceInterleavedExternalSize=False)

    i = k.TTDim(5, 2, 1, True, True)
    i.set_interleaved_external_size(4)
    back = k.TTDim(1, 1)
    back.load_from_buffer(i.save_to_buffer())
    assert back == i and repr(back) == "5?~4/2"
    assert len(i.save_to_buffer()) == 20


# ----- TTShape -----

def test_shape_construction_and_queries():
    e = k.TTShape()
    assert e.get_num_dims() == 0 and not e.is_incomplete() and e.are_all_dims_incomplete()
    assert e.get_tile_sizes().dtype == np.int32 and e.get_tile_sizes().size == 0
    assert e.tile_layout_to_string() == "(  )"
    s = k.TTShape([16, 256])
    assert repr(s) == "[-1/16, -1/256]"
    np.testing.assert_array_equal(s.get_tile_sizes(), [16, 256])
    np.testing.assert_array_equal(s.get_original_sizes(), [-1, -1])
    assert s.is_incomplete() and s.get_num_slots_in_tile() == 4096
    assert (s.get_rotate_offset_of_dim(0), s.get_rotate_offset_of_dim(1)) == (256, 1)
    assert s.get_rotate_offset_of_dim(-1) == 4096
    assert s.tile_layout_to_string() == "( 16 x 256 )"
    for tiles in ((16, 256), np.array([16, 256], dtype=np.int64), [16.0, 256.0]):
        assert repr(k.TTShape(tiles)) == repr(s)
    assert repr(k.TTShape(tshape=[4])) == "[-1/4]"
    with pytest.raises(ValueError,
                       match=r"^Tile size must be a power of 2 \(tile size 6\)$"):
        k.TTShape([6])
    with pytest.raises(TypeError):
        k.TTShape("ab")
    with pytest.raises(ValueError, match="^Dimension -2 does not exist for this shape$"):
        s.get_rotate_offset_of_dim(-2)
    assert k.TTShape.__doc__.startswith(
        "\n             Tile tensor shape. Contains meta data defining packing details of\n")


def test_shape_copies_are_independent():
    s = k.TTShape([16, 8])
    for c in (k.TTShape(s), k.TTShape(src=s), copy.copy(s), copy.deepcopy(s)):
        assert repr(c) == repr(s) and c is not s
        assert not (c == s)
        c.add_dim(3, 2)
        assert s.get_num_dims() == 2


def test_shape_dims():
    s = k.TTShape()
    s.add_dim(k.TTDim(4, 8))
    s.add_dim(k.TTDim(2, 2), place=0)
    s.add_dim(k.TTDim(3, 1), 7)
    s.add_dim(4, 8)
    s.add_dim(original_size=3, tile_size=4, are_unused_slots_unkown=True)
    assert repr(s) == "[2/2, 4/8, 3, 4/8, 3?/4]"
    assert s.get_dim(3) == k.TTDim(4, 8)
    s.insert_dim_at(k.TTDim(1, 4, 4), 1)
    assert repr(s) == "[2/2, */4, 4/8, 3, 4/8, 3?/4]"
    with pytest.raises(ValueError, match="^Dimension 9 does not exist for this shape$"):
        s.insert_dim_at(k.TTDim(1, 4), 9)
    with pytest.raises(ValueError, match="^Dimension 6 does not exist for this shape$"):
        s.get_dim(6)
    with pytest.raises(ValueError):
        s.get_dim(-1)
    with pytest.raises(TypeError):
        s.add_dim(None)
    np.testing.assert_array_equal(s.get_original_sizes(True), [2, 4, 4, 3, 4, 3])
    np.testing.assert_array_equal(s.get_external_sizes(), [1, 1, 1, 3, 1, 1])
    sub = s.get_sub_shape(1, 3)
    assert repr(sub) == "[*/4, 4/8]"
    with pytest.raises(ValueError, match="^Can't return an empty sub shape$"):
        s.get_sub_shape(2, 2)
    assert s.is_rotatable(0) and not s.is_rotatable(2) and not s.is_rotatable(3)
    assert s.is_degenerate_tile_dim(3)
    with pytest.raises(IndexError):
        s.is_degenerate_tile_dim(6)


def test_shape_sizes_duplication_and_unknowns():
    s = k.TTShape([16, 256])
    s.set_original_sizes([4, 100])
    np.testing.assert_array_equal(s.get_original_sizes(), [4, 100])
    with pytest.raises(RuntimeError, match="orgSizes.size\\(\\) == dims.size\\(\\)"):
        s.set_original_sizes([4])
    one = shape_of(k.TTDim(1, 8), k.TTDim(3, 2))
    dup = one.get_with_duplicated_dims([0])
    assert repr(dup) == "[*/8, 3/2]" and repr(one) == "[1/8, 3/2]"
    assert repr(one.get_with_duplicated_dim(0)) == "[*/8, 3/2]"
    with pytest.raises(IndexError):
        one.get_with_duplicated_dims([5])
    with pytest.raises(IndexError):
        one.get_with_duplicated_dim(5)
    with pytest.raises(ValueError):
        one.get_with_duplicated_dim(1)
    u = shape_of(k.TTDim(8, 4), k.TTDim(3, 4))
    u.set_all_unused_slots_unknown()
    assert repr(u) == "[8/4, 3?/4]" and u.contains_unknown_unused_slots()
    u.clear_unknowns()
    assert repr(u) == "[8/4, 3/4]"
    i = shape_of(k.TTDim(10, 4, is_interleaved=True))
    assert repr(i.get_incomplete_tile_sizes_and_interleaved()) == "[-1~/4]"


def test_shape_counts_that_no_int_holds_are_refused(capfd):
    # 2^26 tiles along each dim: 2^52 in all, which an int product reads as 0.
    s = k.TTShape([32, 32])
    with pytest.raises(ValueError, match=r"^The number of tiles exceeds the limit "
                       r"2147483647 at dimension 1 \(4503599627370496 tiles\)$"):
        s.set_original_sizes([2**31 - 1, 2**31 - 1])
    assert repr(s) == "[-1/32, -1/32]"
    # A view changes its dim alone; the shape's count refuses the result.
    s.get_dim(0).set_original_size(2**31 - 1)
    s.get_dim(1).set_original_size(2**31 - 1)
    with pytest.raises(ValueError, match="^The number of tiles exceeds"):
        s.get_num_used_tiles()
    capfd.readouterr()


def test_shape_compatibility(capfd):
    dup = shape_of(k.TTDim(8, 4), k.TTDim(1, 4, 4))
    three = shape_of(k.TTDim(8, 4), k.TTDim(3, 4))
    for at, result in [(k.MULTIPLICATIVE_ACTION_TYPE, "[8/4, 3/4]"),
                       (k.ADDITIVE_ACTION_TYPE, "[8/4, 3?/4]"),
                       (k.OTHER_ACTION_TYPE, "[8/4, 3?/4]")]:
        assert dup.is_compatible(three, actionType=at)
        adjusted = k.TTShape(dup)
        assert adjusted.apply_compatibility_adjustments(three, action_type=at) is None
        assert repr(adjusted) == result
    assert dup.is_compatible(three)
    short = shape_of(k.TTDim(8, 4))
    assert not short.is_compatible(three)
    with pytest.raises(ValueError, match="^Mismatching order: 1 vs 2$"):
        short.assert_compatible(three, text="while testing")
    err = capfd.readouterr().err
    assert err == ("Mismatching tile tensor shapes: \nFirst: [8/4]\n"
                   "Second: [8/4, 3/4]\nwhile testing\nMismatching order: 1 vs 2\n")
    with pytest.raises(IndexError):
        k.TTShape(three).apply_compatibility_adjustments(short, k.ADDITIVE_ACTION_TYPE)

    diag = shape_of(k.TTDim(16, 4), k.TTDim(6, 4))
    assert diag.set_diagonalized(True) is None
    assert diag.is_diagonalized() and repr(diag) == "[ (d)16/4, 6/4]"
    assert not diag.is_compatible(diag)
    with pytest.raises(ValueError, match="^Dimension 0 mismatches: 16/4 vs. 16/4$"):
        diag.assert_compatible(diag)
    with pytest.raises(ValueError):
        k.TTShape([4]).set_diagonalized(True)
    capfd.readouterr()


def test_shape_bytes_round_trip():
    s = shape_of(k.TTDim(16, 4), k.TTDim(6, 4), k.TTDim(3, 2, is_interleaved=True))
    s.set_diagonalized(True)
    back = k.TTShape()
    back.load_from_buffer(s.save_to_buffer())
    assert repr(back) == repr(s) and back.is_diagonalized()


# ----- Views from get_dim -----

def test_view_changes_reach_the_shape():
    s = k.TTShape([16, 256])
    d = s.get_dim(0)
    assert d is s.get_dim(0)
    assert d.set_tile_size(32) is d
    assert s.get_tile_sizes()[0] == 32
    assert repr(d) == "-1/32"
    # Changes made through the shape are seen by the view.
    s.set_original_sizes([4, 100])
    assert d.get_original_size() == 4 and repr(d) == "4/32"
    # add_dim and insert_dim_at store copies, never the given object.
    other = k.TTShape([2])
    other.add_dim(d)
    other.insert_dim_at(d, 0)
    d.set_tile_size(64)
    assert repr(other) == "[4/32, -1/2, 4/32]"
    assert repr(s) == "[4/64, 100/256]"


def test_view_keeps_its_shape_alive():
    s = k.TTShape([4, 8])
    d = s.get_dim(1)
    del s
    gc.collect()
    assert d.get_tile_size() == 8
    assert d.set_tile_size(16) is d
    assert repr(d) == "-1/16"


@pytest.mark.parametrize("change", [
    lambda s: s.add_dim(3, 2),
    lambda s: s.add_dim(k.TTDim(3, 2), 0),
    lambda s: s.insert_dim_at(k.TTDim(3, 2), 1),
    lambda s: s.load_from_buffer(k.TTShape([4, 8]).save_to_buffer()),
], ids=["add_dim", "add_dim_first", "insert_dim_at", "load_from_buffer"])
def test_views_refuse_calls_after_the_dims_changed(change):
    s = k.TTShape([4, 8])
    old = [s.get_dim(0), s.get_dim(1)]
    change(s)
    # Grow the list well past its capacity, so the old storage is gone.
    for _ in range(64):
        s.add_dim(1, 1)
    for d in old:
        for call in (lambda: d.get_tile_size(), lambda: d.set_tile_size(2),
                     lambda: repr(d), lambda: d.to_string(),
                     lambda: d.save_to_buffer(), lambda: d == k.TTDim(1, 1),
                     lambda: d.duplicate(), lambda: k.TTDim(1, 4).is_compatible(d),
                     lambda: s.add_dim(d)):
            with pytest.raises(RuntimeError, match="get_dim"):
                call()
    fresh = s.get_dim(0)
    assert fresh is not old[0]
    assert fresh.get_num_used_slots() is not None
    fresh.set_tile_size(2)
    assert s.get_tile_sizes()[0] == 2


def test_failed_change_keeps_views_current():
    s = k.TTShape([4, 8])
    s.set_original_sizes([16, 6])
    s.set_diagonalized(True)
    d = s.get_dim(2 - 1)
    with pytest.raises(ValueError):
        s.add_dim(k.TTDim(1, 1), 0)
    assert d.get_tile_size() == 8

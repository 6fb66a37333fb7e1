"""Padding2d and CTileTensor.get_convolution in Python; the convolution is
checked against sums computed with numpy on the mockup backend."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup, shape_of


def test_padding_fields_and_helpers():
    p = k.Padding2d()
    assert (p.left, p.right, p.up, p.down) == (0, 0, 0, 0)
    assert p.all_zero()
    p = k.Padding2d(1, 2, 3, 4)
    assert (p.left, p.right, p.up, p.down) == (1, 2, 3, 4)
    assert p.get_max_left_right() == 2
    assert p.get_max_up_down() == 4
    assert not p.all_zero()
    p.set(0, 0, 0, 0)
    assert p.all_zero()
    p.up = 5
    assert not p.all_zero()
    assert p.up == 5
    assert k.Padding2d(left=-1, right=-3, up=0, down=0).get_max_left_right() == -1


def test_padding_keywords_in_any_order():
    q = k.Padding2d(down=4, up=3, right=2, left=1)
    assert (q.left, q.right, q.up, q.down) == (1, 2, 3, 4)
    q.set(down=1, left=2, up=3, right=4)
    assert (q.left, q.right, q.up, q.down) == (2, 4, 3, 1)


def test_padding_printed_form():
    p = k.Padding2d(1, 2, 3, 4)
    assert p.to_string() == "Padding-2d(left=1, right=2, up=3, down=4)"
    assert repr(p) == p.to_string()
    assert k.Padding2d(1, 1, 0, 2).to_string() == "Padding-2d(left=1, right=1, up=0, down=2)"


@pytest.mark.parametrize("bad", [1.0, "1", 2 ** 40, 2 ** 31, None, np.float64(2)])
def test_padding_refuses_non_ints(bad):
    with pytest.raises(TypeError):
        k.Padding2d(bad, 0, 0, 0)
    p = k.Padding2d(1, 2, 3, 4)
    with pytest.raises(TypeError):
        p.left = bad
    with pytest.raises(TypeError):
        p.set(0, 0, bad, 0)
    # A refused argument changes nothing.
    assert (p.left, p.right, p.up, p.down) == (1, 2, 3, 4)


def test_padding_int_range_and_index_objects():
    p = k.Padding2d(2 ** 31 - 1, -2 ** 31, np.int64(3), np.int32(-4))
    assert (p.left, p.right, p.up, p.down) == (2 ** 31 - 1, -2 ** 31, 3, -4)
    assert p.get_max_up_down() == 3


def test_padding_constructor_error_lists_both_overloads():
    with pytest.raises(TypeError) as err:
        k.Padding2d(1.0, 0, 0, 0)
    text = str(err.value)
    assert "incompatible constructor arguments" in text
    assert "1. _pykestrova_cppwrappers.Padding2d()" in text
    assert "2. _pykestrova_cppwrappers.Padding2d(left" in text
    with pytest.raises(TypeError):
        k.Padding2d(1, 2)


def test_padding_class_surface():
    p = k.Padding2d()
    assert isinstance(p, k.Printable)
    assert not hasattr(p, "save_to_buffer")
    assert p.to_string(k.Verbosity.VERBOSITY_NONE) == ""
    assert k.Padding2d.__doc__ == (
        "\n             A structure that holds padding for a 2d array.\n"
        "             Used to specify convolution and mean pooling padding.\n           ")
    for name in ("left", "right", "up", "down"):
        assert getattr(k.Padding2d, name).__doc__ == (
            "\n                       %s padding\n                     " % name.capitalize())
    assert k.Padding2d.all_zero.__doc__.endswith(
        "\n             Returns if all padding values are zero\n           \n")
    assert k.Padding2d.get_max_left_right.__doc__.endswith(
        "\n             Returns the maximum of left and right padding\n          \n")


def conv_reference(image, weights, bias, sr, sc):
    """image [a, b, n], weights [c, d, e]: output [1, outR * outC * e, n]."""
    a, b, n = image.shape
    c, d, e = weights.shape
    out_r, out_c = (a - c) // sr + 1, (b - d) // sc + 1
    out = np.zeros((1, out_r * out_c * e, n))
    for r in range(out_r):
        for q in range(out_c):
            window = image[r * sr:r * sr + c, q * sc:q * sc + d, :]
            for f in range(e):
                v = np.einsum("ijn,ij->n", window, weights[:, :, f])
                out[0, (r * out_c + q) * e + f] = v + (bias[f] if bias is not None else 0)
    return out


@pytest.mark.parametrize("with_bias", [False, True])
def test_get_convolution(with_bias):
    slots = 8
    he = new_mockup(slots, depth=6)
    tt = k.TTEncoder(he)
    rng = np.random.default_rng(7)
    image = rng.uniform(-1, 1, (4, 3, 5))
    weights = rng.uniform(-1, 1, (2, 2, 3))
    bias = rng.uniform(-1, 1, 3)
    x = tt.encode_encrypt(shape_of(k.TTDim(-1, 1), k.TTDim(-1, 1), k.TTDim(-1, slots)), image, 4)
    filter_shape = shape_of(k.TTDim(-1, 1), k.TTDim(-1, 1), k.TTDim(-1, 1),
                            k.TTDim(1, slots, slots))
    w = tt.encode_encrypt(filter_shape, weights.reshape(2, 2, 3, 1), 4)
    b = tt.encode_encrypt(shape_of(k.TTDim(1, 1), k.TTDim(1, 1), k.TTDim(-1, 1),
                                   k.TTDim(1, slots, slots)),
                          bias.reshape(1, 1, 3, 1), 3)
    res = x.get_convolution(w, b if with_bias else None, 2, 1)
    expected = conv_reference(image, weights, bias if with_bias else None, 2, 1)
    np.testing.assert_allclose(tt.decrypt_decode_double(res), expected, atol=1e-9)
    assert res.get_chain_index() == 3
    with pytest.raises(ValueError, match="Strides must be positive numbers"):
        x.get_convolution(w, None, 0, 1)
    with pytest.raises(TypeError):
        x.get_convolution(None, None, 1, 1)
    # Keyword arguments, biases left out by None.
    by_name = x.get_convolution(stride_cols=1, stride_rows=2, biases=None, filters=w)
    np.testing.assert_allclose(tt.decrypt_decode_double(by_name),
                               conv_reference(image, weights, None, 2, 1), atol=1e-9)
    # Plaintext filters are not accepted: the method takes ciphertext filters.
    with pytest.raises(TypeError):
        x.get_convolution(tt.encode(filter_shape, weights.reshape(2, 2, 3, 1), 4), None, 1, 1)

"""The Python surface of sorting networks, sorting along a tile-tensor
dimension, the partial-sum indicator layers, the vector reshape and the
Lagrange basis, on the mockup backend against numpy."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup, shape_of

SLOTS = 16


@pytest.fixture
def he():
    return new_mockup(SLOTS, 200)


@pytest.fixture
def tt(he):
    return k.TTEncoder(he)


@pytest.fixture
def tfe(he):
    return k.TTFunctionEvaluator(he)


def test_sort_network_batcher_and_text(tmp_path):
    net = k.SortNetwork()
    assert net.get_largest_entry() == 0
    net.create_batcher_sort(2)
    assert net.get_stages() == [[1, 1, 3], [2, 1, 2], [1, 2]]
    net.create_batcher_sort(3)
    assert net.get_num_stages() == 6
    assert sum(len(s) - 1 for s in net.get_stages()) == 19
    with pytest.raises(ValueError, match="The given logN is 0"):
        net.create_batcher_sort(0)
    f = tmp_path / "net.txt"
    f.write_text("1,1,3\n2,1,2\n1,2\n")
    loaded = k.SortNetwork()
    loaded.load_from_txt(str(f))
    assert loaded.get_stages() == [[1, 1, 3], [2, 1, 2], [1, 2]]
    assert loaded.get_largest_entry() == 4
    bad = tmp_path / "bad.txt"
    bad.write_text("0,1\n")
    with pytest.raises(RuntimeError, match="The read distance is 0."):
        k.SortNetwork().load_from_txt(str(bad))
    with pytest.raises(RuntimeError, match="Failed to open file"):
        k.SortNetwork().load_from_txt(str(tmp_path / "none.txt"))


def test_sort_along_dim(he, tt, tfe):
    net = k.SortNetwork()
    net.create_batcher_sort(3)
    v = np.array([0.5, -1.0, 2.0, 0.25, 1.5, -0.75])
    src = tt.encode_encrypt(shape_of(k.TTDim(6, 8), k.TTDim(1, 2)), v.reshape(6, 1))
    tfe.sort_along_dim(src, net, 0, 3, 2, 4.0)
    got = tt.decrypt_decode_double(src)[:, 0]
    np.testing.assert_allclose(got, np.sort(v)[::-1], atol=5e-2)
    plain = tt.encode_encrypt(shape_of(k.TTDim(6, 2), k.TTDim(1, 8)), v.reshape(6, 1))
    with pytest.raises(ValueError, match="sortAlongDim is only supported on an interleaved"):
        tfe.sort_along_dim(plain, net, 0, 3, 2)


def test_partial_sums_layers_and_reshape(he, tt, tfe):
    x = np.array([1.0, 0.0, 1.0, 1.0])
    ind = tt.encode_encrypt(
        shape_of(k.TTDim(4, SLOTS, is_interleaved=True), k.TTDim(1, 1)), x.reshape(4, 1))
    zero, one, two = k.CTileTensor(he), k.CTileTensor(he), k.CTileTensor(he)
    tfe.partial_sums_indicators_get_layer_zero(zero, ind)
    l0 = tt.decrypt_decode_double(zero)
    np.testing.assert_allclose(l0[:, 0], np.ones(4))  # every window of length 0 holds no one
    np.testing.assert_allclose(l0[:, 1:], np.zeros((4, 3)))
    tfe.partial_sums_indicators_get_layer_one(one, ind)
    l1 = tt.decrypt_decode_double(one)
    np.testing.assert_allclose(l1[:, 0], 1 - x)
    np.testing.assert_allclose(l1[:, 1], x)
    tfe.partial_sums_indicators_get_layer(two, one, one, 2)
    l2 = tt.decrypt_decode_double(two)
    for i in range(3):
        expected = np.zeros(4)
        expected[int(x[i] + x[i + 1])] = 1
        np.testing.assert_allclose(l2[i], expected, atol=1e-9)
    with pytest.raises(RuntimeError, match="at least 2 entries"):
        tfe.partial_sums_indicators_get_layer_one(
            k.CTileTensor(he),
            tt.encode_encrypt(shape_of(k.TTDim(1, SLOTS, is_interleaved=True), k.TTDim(1, 1)),
                              np.ones((1, 1))))
    vertical = k.CTileTensor(he)
    v = np.arange(5.0).reshape(5, 1)
    tfe.reshape_vector_horizontal_to_vertical(
        vertical, tt.encode_encrypt(shape_of(k.TTDim(5, SLOTS, is_interleaved=True), k.TTDim(1, 1)), v))
    np.testing.assert_allclose(tt.decrypt_decode_double(vertical), v.reshape(1, 5), atol=1e-12)


def test_lagrange_basis(he, tt, tfe):
    xs = np.linspace(-1, 1, SLOTS).reshape(SLOTS, 1)
    src = tt.encode_encrypt(shape_of(k.TTDim(SLOTS, SLOTS), k.TTDim(1, 1)), xs)
    res = k.CTileTensor(he)
    tfe.compute_Lagrange_Basis(res, src, [0.0, 1.0, 2.0], 1)
    np.testing.assert_allclose(tt.decrypt_decode_double(res), xs * (xs - 2) / -1, atol=1e-9)
    with pytest.raises(RuntimeError, match="non powers of 2"):
        tfe.compute_Lagrange_Basis(res, src, [0.0, 1.0, 2.0, 3.0], 1)
    with pytest.raises(ValueError, match="distinct points"):
        tfe.compute_Lagrange_Basis(res, src, [0.0, 1.0, 1.0], 1)
    with pytest.raises(IndexError):
        tfe.compute_Lagrange_Basis(res, src, [0.0, 1.0, 2.0], 5)

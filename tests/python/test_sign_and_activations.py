"""The Python surface of sign, comparison, minimum and activations on
ciphertext tiles, and of the tile-tensor function evaluator, on the mockup
backend against clear forms."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

SLOTS = 32
TOP = 40
X = np.linspace(-1, 1, SLOTS)


@pytest.fixture
def he():
    return new_mockup(SLOTS, TOP)


@pytest.fixture
def enc(he):
    return k.Encoder(he)


@pytest.fixture
def fe(he):
    return k.FunctionEvaluator(he)


def enc_tile(enc, values):
    return enc.encode_encrypt(np.asarray(values, dtype=float))


def dec(enc, tile, n=SLOTS):
    return np.asarray(enc.decrypt_decode_double(tile))[:n]


def g3(x):
    return (4589 * x - 16577 * x**3 + 25614 * x**5 - 12860 * x**7) / 1024


def f3(x):
    return (35 * x - 35 * x**3 + 21 * x**5 - 5 * x**7) / 16


def clear_sign(x, g, f, max_abs=1.0, binary=False):
    x = np.asarray(x) / max_abs
    for _ in range(g):
        x = g3(x)
    for _ in range(f):
        x = f3(x)
    return (1 + x) / 2 if binary else x


def test_sign_compare_and_abs(he, enc, fe):
    a = enc_tile(enc, X)
    s = fe.sign(a, 3, 2)  # max_abs_val 1, binary_res False
    np.testing.assert_allclose(dec(enc, s), clear_sign(X, 3, 2), atol=1e-9)
    assert s.get_chain_index() == TOP - 15
    b = k.CTile(a)
    fe.sign_in_place(b, 2, 1, 2, True)
    np.testing.assert_allclose(dec(enc, b), clear_sign(X, 2, 1, 2, True), atol=1e-9)
    with pytest.raises(ValueError, match="given gRep and fRep are invalid"):
        fe.sign(a, 0, 0)
    np.testing.assert_allclose(dec(enc, a), X, atol=1e-12)

    p = enc.encode(X)
    for other in (a, p):
        np.testing.assert_allclose(dec(enc, fe.compare(a, other, 3, 2, 2)), 0.5, atol=1e-12)
    c = k.CTile(a)
    fe.compareInPlace(c, enc_tile(enc, X[::-1]), 3, 2, 2)
    np.testing.assert_allclose(dec(enc, c), clear_sign(X - X[::-1], 3, 2, 2, True), atol=1e-9)
    assert not hasattr(fe, "compare_in_place")
    np.testing.assert_allclose(dec(enc, fe.abs(a, 3, 2, 1)), clear_sign(X, 3, 2) * X,
                               atol=1e-9)

    r = fe.composite_remez_depth12_sign_in_place(a, 1.0, True)
    assert isinstance(r, k.CTile)
    assert a.get_chain_index() == TOP
    np.testing.assert_allclose(dec(enc, r), dec(enc, fe.composite_remez_depth12_sign(a, 1.0, True)))


def test_min_one_hot_and_activations(he, enc, fe):
    vals = [0.0, 1.0, 2.0]
    src = enc_tile(enc, [vals[i % 3] for i in range(SLOTS)])
    hot = fe.one_hot(src, np.array(vals))
    assert isinstance(hot, k.CTileVector) and len(hot) == 3
    for i, t in enumerate(hot):
        expected = [1.0 if j % 3 == i else 0.0 for j in range(SLOTS)]
        np.testing.assert_allclose(dec(enc, t), expected, atol=1e-9)
    with pytest.raises(ValueError, match="at least two possible values"):
        fe.one_hot(src, np.array([1.0]))
    with pytest.raises(ValueError, match="distinct possible values"):
        fe.one_hot(src, np.array([1.0, 2.0, 1.0]))

    a, b = enc_tile(enc, X), enc_tile(enc, X[::-1])
    res, ind = k.CTile(he), k.CTile(he)
    fe.min(res, ind, a, b, 3, 2, 2)  # CTile second argument: two-tile overload
    s = clear_sign(X - X[::-1], 3, 2, 2)
    np.testing.assert_allclose(dec(enc, res), (X + X[::-1] - (X - X[::-1]) * s) / 2, atol=1e-9)
    np.testing.assert_allclose(dec(enc, ind), 0.5 - s / 2, atol=1e-9)
    inds = k.CTileVector()
    cs = k.CTileVector()
    cs.append(a)
    cs.append(b)
    fe.min(res, inds, cs, 3, 2, 2)  # CTileVector second argument: list overload
    assert len(inds) == 2
    with pytest.raises(ValueError, match="the list of tiles is empty"):
        fe.min(res, inds, k.CTileVector(), 3, 2)
    np.testing.assert_allclose(dec(enc, inds[0]), 0.5 - s / 2, atol=1e-9)

    t = enc_tile(enc, [-0.5, 0.5])
    fe.relu_by_sign15(t, 1.0)
    np.testing.assert_allclose(dec(enc, t, 2), [0, 0.5], atol=1e-2)
    t = enc_tile(enc, [0.0, 7.0])
    r = k.CTile(he)
    fe.sigmoid(r, t, k.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)
    np.testing.assert_allclose(dec(enc, r, 2), [0.5, 0.5 + 1.20096 * 0.875 - 0.81562 * 0.875**3],
                               atol=1e-9)
    with pytest.raises(TypeError):
        fe.sigmoid(r, t)
    fe.gelu_by_sigmoid(t, 10.0)


@pytest.fixture
def tt(he):
    return k.TTEncoder(he)


def test_tile_tensor_function_evaluator(he, tt):
    tfe = k.TTFunctionEvaluator(he)
    shape = k.TTShape([SLOTS, 1])
    v = (0.25 + 1.5 * np.abs(np.sin(np.arange(2 * SLOTS)))).reshape(2 * SLOTS, 1)
    src = tt.encode_encrypt(shape, v)
    inv = tfe.inverse_positive(src, 0.25, 1.75)
    assert isinstance(inv, k.CTileTensor)
    np.testing.assert_allclose(tt.decrypt_decode_double(src), v, atol=1e-12)
    np.testing.assert_allclose(tt.decrypt_decode_double(inv), 1 / v, rtol=0.05)

    p = k.CTileTensor(src)
    tfe.poly_eval_in_place(p, np.array([2.5, 1.0]))
    np.testing.assert_allclose(tt.decrypt_decode_double(p), v + 2.5, atol=1e-9)
    q = k.CTileTensor(src)
    tfe.poly_eval_in_place(q, [0.0, 1.0])
    np.testing.assert_allclose(tt.decrypt_decode_double(q), v, atol=1e-9)

    cmp = tfe.compare(src, tt.encode(shape, v), 2, 1, 2.0)
    np.testing.assert_allclose(tt.decrypt_decode_double(cmp), 0.5, atol=1e-12)

    g = k.CTileTensor(src)
    tfe.goldschmidt_inverse_sqrt(g, 4, max_abs_val=2, input_scale=1, reuired_output_scale=1)
    s = k.CTileTensor(src)
    tfe.sign_in_place(s, 2, 2, 10)
    with pytest.raises(TypeError):
        tfe.sign_by_giant_baby_composition_in_place(s, "g3_f3")
    tfe.sign_by_giant_baby_composition_in_place(s, "g3_f3", True)
    # An error raised on the tiles inside the parallel loop reaches Python.
    with pytest.raises(RuntimeError, match="supported only for index 1 or 3"):
        tfe.sign_by_giant_baby_composition_in_place(k.CTileTensor(src), "g2", False)
    with pytest.raises(ValueError, match="invalid component"):
        tfe.sign_by_giant_baby_composition_in_place(k.CTileTensor(src), "g3__f3", False)
    k.TTFunctionEvaluator.bootstrap_ahead_of_uncomposed_computation_of_given_depth(s, 3)
    with pytest.raises(RuntimeError, match="has not been packed"):
        tfe.pow_in_place(k.CTileTensor(he), 2)


def power_norm_oracle(v, axis, power, eps):
    p = v ** power
    return p / (p.sum(axis=axis, keepdims=True) + eps)


@pytest.mark.parametrize("axis,power,rows,cols,max_den", [
    (1, 1, 4, 6, 8.0),     # inside a tile
    (0, 2, 6, 5, 8.0),     # over two tiles along dimension 0
    (1, 3, 4, 20, 24.0),   # over three tiles along dimension 1
])
def test_power_norm(he, tt, axis, power, rows, cols, max_den):
    tfe = k.TTFunctionEvaluator(he)
    v = 0.05 + 0.9 * np.abs(np.sin(0.7 * np.arange(rows * cols) + 0.2)).reshape(rows, cols)
    src = tt.encode_encrypt(k.TTShape([4, 8]), v)
    assert tfe.power_norm(src, dim=axis, power=power, num_of_iterations=20, epsilon=1e-3,
                          max_denominator=max_den) is None
    got = tt.decrypt_decode_double(src)
    assert got.shape == v.shape
    np.testing.assert_allclose(got, power_norm_oracle(v, axis, power, 1e-3), atol=1e-6)


def test_power_norm_worked_example_and_refusals(he, tt):
    tfe = k.TTFunctionEvaluator(he)
    shape = k.TTShape([4, 8])
    src = tt.encode_encrypt(shape, np.array([[1.0, 3.0]]))
    tfe.power_norm(src, 1, 1, 20, 1e-3, 8)
    np.testing.assert_allclose(tt.decrypt_decode_double(src), [[0.25, 0.75]], atol=1e-3)

    v = np.array([[0.5, 0.25, 0.125]])
    src = tt.encode_encrypt(shape, v)
    with pytest.raises(ValueError, match="^expecting small positive epsilon and got 0.000000$"):
        tfe.power_norm(src, 1, 1, 20, 0.0, 8)
    with pytest.raises(ValueError, match="upperBound"):
        tfe.power_norm(src, 1, 1, 20, 1e-3, -5)
    # Both refusals left src as it was.
    np.testing.assert_array_equal(tt.decrypt_decode_double(src), v)
    with pytest.raises(TypeError):
        tfe.power_norm(src, 1.5, 1, 20, 1e-3, 8)

"""The Python surface of the function evaluator: polynomial evaluation by the
four methods against numpy's polyval, depth queries, encrypted coefficients,
root form, powers, inverses and square roots, the list types CTileVector and
CTileTensorVector, and the native function evaluator."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

SLOTS = 32
TOP = 30
X = np.linspace(-1, 1, SLOTS)
METHODS = [
    k.EvalType.PATERSONSTOCKMAYER,
    k.EvalType.EFFICIENT_POWERS,
    k.EvalType.MIN_DEPTH,
    k.EvalType.NUMERICAL_STABILITY,
]


@pytest.fixture
def he():
    return new_mockup(SLOTS, TOP)


@pytest.fixture
def enc(he):
    return k.Encoder(he)


@pytest.fixture
def fe(he):
    return k.FunctionEvaluator(he)


def polyval(coefs, x):
    # numpy wants the highest power first.
    return np.polyval(list(reversed(coefs)), x)


def close(got, expected, coefs=None, x=X, tol=1e-9):
    scale = np.maximum(1, polyval(np.abs(coefs), np.abs(x))) if coefs is not None else 1
    assert np.all(np.abs(np.asarray(got)[: len(expected)] - expected) <= tol * scale)


def test_enums():
    assert int(k.EvalType.MIN_DEPTH) == 2
    assert k.EvalType(0) == k.EvalType.PATERSONSTOCKMAYER
    assert not hasattr(k, "MIN_DEPTH")
    assert [m for m in k.EvalType.__members__] == [
        "PATERSONSTOCKMAYER", "EFFICIENT_POWERS", "MIN_DEPTH", "NUMERICAL_STABILITY"]
    assert int(k.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL) == 2
    assert not hasattr(k, "SIGMOID_DEGREE_3_POLYNOMIAL")
    for name in k.EvalType.__members__:
        assert name in k.EvalType.__doc__
    for name in k.SigmoidType.__members__:
        assert name in k.SigmoidType.__doc__


@pytest.mark.parametrize("degree", [2, 3, 15, 31])
@pytest.mark.parametrize("method", METHODS)
def test_methods_match_numpy(he, enc, fe, degree, method):
    rng = np.random.default_rng(degree)
    coefs = list(rng.uniform(-1, 1, degree + 1))
    t = enc.encode_encrypt(X)
    fe.poly_eval_in_place(t, coefs, method)
    close(enc.decrypt_decode_double(t), polyval(coefs, X), coefs)
    depth = k.FunctionEvaluator.get_poly_eval_mul_depth(coefs, method)
    assert t.get_chain_index() == TOP - depth

    src = enc.encode_encrypt(X)
    res = k.CTile(he)
    fe.poly_eval(res, src, coefs, method)
    close(enc.decrypt_decode_double(res), polyval(coefs, X), coefs)
    close(enc.decrypt_decode_double(src), X)


def test_defaults_overloads_and_depth(he, enc, fe):
    coefs = [0.5, 0, 0, 0, 0.25]
    t = enc.encode_encrypt(X)
    fe.poly_eval_in_place(t, coefs)  # MIN_DEPTH
    assert t.get_chain_index() == TOP - 3
    close(enc.decrypt_decode_double(t), polyval(coefs, X), coefs)

    # Static depth queries, without an instance.
    depth = k.FunctionEvaluator.get_poly_eval_mul_depth
    assert depth(4, False) == 2
    assert depth(4, True) == 3
    assert depth([0, 0.5, 0, 0, 0.25], k.EvalType.MIN_DEPTH) == 3
    assert depth([0, 0, 0, 0.5, 1], k.EvalType.EFFICIENT_POWERS) == 3
    assert depth([0, 0, 0, 0.5, 1], k.EvalType.MIN_DEPTH) == 2

    # Composition: polys[0] first.
    t = enc.encode_encrypt(X)
    fe.composite_polynomial_evaluation_in_place(t, [[0, 0.5], [1, 0, 1]])
    close(enc.decrypt_decode_double(t), 1 + (0.5 * X) ** 2)
    res = k.CTile(he)
    src = enc.encode_encrypt(X)
    fe.composite_polynomial_evaluation(res, src, [[0, 0, 1]], k.EvalType.EFFICIENT_POWERS)
    close(enc.decrypt_decode_double(res), X**2)

    with pytest.raises(RuntimeError, match="Can't evaluate a zero polynomial "
                       r"\(all coefficients are smaller than 1e-08\)"):
        fe.poly_eval_in_place(enc.encode_encrypt(X), [0, 1e-9])
    with pytest.raises(TypeError):
        fe.poly_eval_in_place(None, [1.0, 2.0])
    with pytest.raises(TypeError):
        k.FunctionEvaluator()


def test_need_bootstrap(fe, enc):
    t = enc.encode_encrypt(X, 2)
    # Automatic bootstrapping is off on this context.
    assert fe.poly_eval_needs_bs(t, 8, True) is False
    assert fe.poly_eval_needs_bs(t, np.array([1.0, 2, 3, 4, 5]), k.EvalType.MIN_DEPTH) is False


def test_bootstrapping_context():
    req = k.HeConfigRequirement.insecure(SLOTS, 10, 40, 20)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    config = k.BootstrapConfig()
    config.target_chain_index = 10
    req.bootstrap_config = config
    he = k.MockupContext()
    he.init(req)
    enc = k.Encoder(he)
    fe = k.FunctionEvaluator(he)
    low = enc.encode_encrypt(X, 1)
    coefs = [0.1, 0.2, 0.3, 0.4, 0.5]
    assert fe.poly_eval_needs_bs(low, coefs, k.EvalType.MIN_DEPTH)
    assert fe.poly_eval_needs_bs(low, 5, False)
    fe.poly_eval_in_place(low, coefs)
    assert low.get_chain_index() == 10 - 3
    close(enc.decrypt_decode_double(low), polyval(coefs, X), coefs)


def test_encrypted_coefficients(he, enc, fe):
    c = [0.5, -0.25, 0.75]
    coefs = k.CTileVector()
    for v in c:
        coefs.append(enc.encode_encrypt(np.full(SLOTS, v)))
    # A CTileVector takes overload 1; normalized adds x^3.
    t = enc.encode_encrypt(X)
    fe.poly_eval_in_place(t, coefs, True)
    close(enc.decrypt_decode_double(t), X**3 + polyval(c, X))
    t = enc.encode_encrypt(X)
    fe.poly_eval_in_place(t, coefs)
    close(enc.decrypt_decode_double(t), polyval(c, X))
    t = enc.encode_encrypt(X)
    required = [0, 0, 0]
    fe.poly_eval_in_place(t, coefs, required, False, True)
    close(enc.decrypt_decode_double(t), polyval([0] + c[1:], X))
    assert required == [0, 0, 0]  # not written back
    # One normalized coefficient: x + c0.
    t = enc.encode_encrypt(X)
    fe.poly_eval_in_place(t, k.CTileVector([coefs[0]]), True)
    close(enc.decrypt_decode_double(t), X + c[0])
    # A list of tiles is not a CTileVector.
    with pytest.raises(TypeError):
        fe.poly_eval_in_place(t, [coefs[0], coefs[1]])


def test_roots(he, enc, fe):
    src = enc.encode_encrypt(X)
    res = fe.poly_eval_by_roots(src, [0.5, -0.25, 1j, -1j], -3.0, 2)
    expected = -3 * (X - 0.5) * (X + 0.25) * (X**2 + 1)
    close(enc.decrypt_decode_double(res), expected, tol=1e-12)
    close(enc.decrypt_decode_double(src), X)
    fe.poly_eval_by_roots_in_place(src, [-1, -2], 1.0)
    close(enc.decrypt_decode_double(src), (X + 1) * (X + 2))
    with pytest.raises(ValueError, match='^polyEvalByRoots requires "blockSize" to be no '
                       "more than 30. The given value is 31$"):
        fe.poly_eval_by_roots(src, [1, 2], 1.0, 31)


def test_powers_inverses_and_roots(he, enc, fe):
    t = enc.encode_encrypt(X)
    assert fe.pow_in_place(t, 3) is None
    close(enc.decrypt_decode_double(t), X**3)
    src = enc.encode_encrypt(X)
    res = k.CTile(he)
    fe.pow(res, src, 8)
    assert res.get_chain_index() == TOP - 3
    close(enc.decrypt_decode_double(res), X**8)
    close(enc.decrypt_decode_double(src), X)
    with pytest.raises(RuntimeError, match="^degree must be >= 0$"):
        fe.pow_in_place(t, -1)

    pos = np.linspace(0.25, 1.75, SLOTS)
    src = enc.encode_encrypt(pos)
    inv = fe.inverse_positive(src, 0.25, 1.75, 8)
    close(enc.decrypt_decode_double(inv), 1 / pos)
    close(enc.decrypt_decode_double(src), pos)
    with pytest.raises(ValueError, match=r'^inverse failed: The given "lowerBound" '
                       r'\(3.000000\) is larger than "upperBound" \(2.000000\).$'):
        fe.inverse_positive(src, 3, 2)
    close(enc.decrypt_decode_double(src), pos)

    # Defaults of 5 iterations, against the iterations run on doubles.
    e = 1 - pos
    expected = (2 - pos) * np.prod([1 + e ** (2**i) for i in range(1, 5)], axis=0)
    close(enc.decrypt_decode_double(fe.inverse_positive_without_scaling(src)), expected)
    sym = np.linspace(0.3, 1.3, SLOTS)
    s = enc.encode_encrypt(sym)
    c = 1 - sym**2
    expected = sym * np.prod([1 + c ** (2**i) for i in range(5)], axis=0)
    r = fe.inverse_without_scaling(s)
    close(enc.decrypt_decode_double(r), expected)
    assert r.get_chain_index() == TOP - 6
    close(enc.decrypt_decode_double(s), sym)

    unit = np.linspace(0.1, 1, SLOTS)
    q = enc.encode_encrypt(unit)
    assert fe.sqrt(q, 8) is None
    close(enc.decrypt_decode_double(q), np.sqrt(unit), tol=1e-6)


def test_multiply_many(he, fe):
    tt = k.TTEncoder(he)
    shape = k.TTShape([4, 8])
    vals = [np.full((4, 8), 0.5 + 0.1 * i) for i in range(5)]
    cts = k.CTileTensorVector()
    for v in vals:
        cts.append(tt.encode_encrypt(shape, v))
    prod = fe.multiply_many(cts)
    assert isinstance(prod, k.CTileTensor)
    assert prod.get_chain_index() == TOP - 3
    np.testing.assert_allclose(tt.decrypt_decode_double(prod), np.prod(vals, axis=0),
                               rtol=1e-12)
    # An evaluator of another context refuses the tensors: their product would belong to their context.
    other = new_mockup(4, 2)
    with pytest.raises(ValueError, match="^Objects of different HE contexts cannot be combined"):
        k.FunctionEvaluator(other).multiply_many(cts)
    with pytest.raises(ValueError, match="^Empty multiplicands vector$"):
        fe.multiply_many(k.CTileTensorVector())


def test_ctile_vector(he, enc):
    v = k.CTileVector()
    assert len(v) == 0 and not v
    assert repr(v) == "CTileVector[]"
    t1 = enc.encode_encrypt(X)
    t2 = enc.encode_encrypt(2 * X)
    v = k.CTileVector([t1, t2])
    t1.multiply_scalar(3)
    close(enc.decrypt_decode_double(v[0]), X)  # a copy
    v[0].multiply_scalar(5)
    close(enc.decrypt_decode_double(v[0]), 5 * X)  # a reference into the list
    close(enc.decrypt_decode_double(v[-1]), 2 * X)
    assert repr(v).startswith("CTileVector[")
    for missing in ("count", "remove", "__contains__"):
        assert not hasattr(v, missing)
    popped = v.pop()
    close(enc.decrypt_decode_double(popped), 2 * X)
    v.clear()
    with pytest.raises(IndexError):
        v.pop()


def test_native_function_evaluator(he, enc):
    native = k.NativeFunctionEvaluator(he)
    t = enc.encode_encrypt(X)
    with pytest.raises(RuntimeError, match="^not implemented$"):
        native.power_in_place(t, 2)
    close(enc.decrypt_decode_double(t), X)
    with pytest.raises(RuntimeError, match="^not implemented$"):
        native.total_product(k.CTileVector([t, t]), he)
    with pytest.raises(ValueError, match="^Empty multiplicands vector$"):
        native.total_product(k.CTileVector(), he)
    with pytest.raises(TypeError):
        native.total_product([t], he)


def test_evaluator_keeps_its_context_alive():
    he = new_mockup(SLOTS, 4)
    enc = k.Encoder(he)
    t = enc.encode_encrypt(X)
    fe = k.FunctionEvaluator(he)
    del he
    fe.poly_eval_in_place(t, [0, 0, 1])
    close(enc.decrypt_decode_double(t), X**2)

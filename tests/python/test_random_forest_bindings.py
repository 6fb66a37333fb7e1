"""The completely random forest's Python surface: Crf trained on encrypted one-hot samples, the CrfPlain it
decrypts into, their settings and refusals.

The data and the expected forest come from the generator of the C++ forest tests
(tests/fixtures/ml/crf/make_crf.py): 100 one-hot samples over a categorical predictor on columns 0-2, an
ordinal one on columns 3-6 and a categorical one on columns 7-8, and numpy's redraw of a forest's
conditions from its seed."""

import gc
import itertools
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

MAKE_CRF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "ml", "crf", "make_crf.py")
sys.path.insert(0, os.path.dirname(MAKE_CRF))
import make_crf  # noqa: E402

CATEGORICAL = [{0, 1, 2}, {7, 8}]
ORDINAL = [{3, 4, 5, 6}]


def new_context():
    """A mockup context of 64 slots, deep enough for trees of depth 11."""
    return new_mockup(64, 8)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The fixture samples [100, 9] and labels [100, 1]."""
    out = tmp_path_factory.mktemp("crf")
    subprocess.run([sys.executable, MAKE_CRF, str(out)], check=True)
    x = np.loadtxt(out / "samples.txt")
    y = np.loadtxt(out / "labels.txt").reshape(-1, 1)
    return x, y


def expected_listing(x, y, seed, num_trees=3, depth=3):
    """The listing (to_string) of the forest of these predictors drawn from seed and fitted on x and y, by the
    generator's numpy redraw, in the order set_hyper_params builds the predictors: the categorical ones, then
    the ordinal ones."""
    fixture_order = make_crf.PREDICTORS
    make_crf.PREDICTORS = [(0, sorted(c)) for c in CATEGORICAL] + [(1, sorted(c)) for c in ORDINAL]
    try:
        draws = make_crf.Draws(seed)
        trees = [make_crf.draw_tree(draws, depth) for _ in range(num_trees)]
    finally:
        make_crf.PREDICTORS = fixture_order
    return make_crf.listing(trees, x, y.ravel())


def fit_forest(he, x, y, seed=7, num_trees=3, depth=3):
    crf = k.Crf(he)
    crf.set_hyper_params(num_trees, depth, CATEGORICAL, ORDINAL, seed)
    crf.fit(*crf.encode_encrypt_input(x, y))
    return crf.decrypt_decode()


@pytest.fixture(scope="module")
def forest(data):
    """The forest of 3 trees of depth 3 with seed 7, fitted on the fixture data."""
    return fit_forest(new_context(), *data)


def test_classes_and_registration():
    assert k.CRF_NUM_CATEGORIES == 2 and type(k.CRF_NUM_CATEGORIES) is int
    assert isinstance(k.CrfPlain(), k.Saveable)
    assert isinstance(k.Crf(new_context()), k.Saveable)
    # CrfPlain is registered first, so the signature names it.
    assert "-> _pykestrova_cppwrappers.CrfPlain" in k.Crf.decrypt_decode.__doc__
    for args in [(), (None,)]:
        with pytest.raises(TypeError):
            k.Crf(*args)


def test_fit_and_decrypt_give_the_forest_of_the_seed(data):
    x, y = data
    he = new_context()
    crf = k.Crf(he)
    assert not crf.are_hyper_params_set()
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 7)
    assert crf.are_hyper_params_set()
    encrypted = crf.encode_encrypt_input(x, y)
    assert type(encrypted) is tuple and len(encrypted) == 2
    assert all(isinstance(t, k.CTileTensor) for t in encrypted)
    crf.fit(*encrypted)
    plain = crf.decrypt_decode()
    assert isinstance(plain, k.CrfPlain) and isinstance(plain, k.Saveable)
    assert plain.get_num_input_cols() == 9
    # The predictors in their order and the seed reach the library as they should: the same conditions and
    # counts as numpy's redraw.
    assert plain.to_string() == expected_listing(x, y, 7)


def test_seeds(data, forest):
    x, y = data
    he = new_context()
    # The same seed again: the same probabilities.
    np.testing.assert_array_equal(fit_forest(he, x, y, seed=7).predict_proba(x), forest.predict_proba(x))
    # -1 keeps the generator as it is: here as seeded with 7 by the call before.
    crf = k.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 7)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL)
    crf.fit(*crf.encode_encrypt_input(x, y))
    assert crf.decrypt_decode().to_string() == forest.to_string()
    # Left out on new forests: each draws its own seed.
    assert fit_forest(he, x, y, seed=-1).to_string() != fit_forest(he, x, y, seed=-1).to_string()
    # Negative seeds other than -1 are seeds.
    assert fit_forest(he, x, y, seed=-2).to_string() == fit_forest(he, x, y, seed=-2).to_string()


def test_predictions_agree_with_the_leaf_counts(data, forest):
    x, _ = data
    counts = forest.predict_count_all_trees(x)
    assert counts.shape == (3, 100, 2) and counts.dtype == np.float64
    proba = forest.predict_proba(x)
    assert proba.shape == (100, 2)
    scores = counts.sum(axis=0)
    np.testing.assert_allclose(proba, scores / scores.sum(axis=1, keepdims=True))
    predicted = forest.predict(x)
    assert predicted.shape == (100, 1)
    np.testing.assert_array_equal(predicted[:, 0], (proba[:, 1] > proba[:, 0]).astype(float))
    assert set(np.unique(predicted)) == {0.0, 1.0}


def test_prediction_methods(data, forest):
    x, _ = data
    plain = k.CrfPlain()
    plain.load_from_buffer(forest.save_to_buffer())
    counts = plain.predict_count_all_trees(x)
    shares = counts / np.maximum(counts.sum(axis=2, keepdims=True), 1)
    votes = shares.sum(axis=0) / counts.shape[0]
    voting = votes / votes.sum(axis=1, keepdims=True)
    summed = plain.predict_proba(x)
    assert not np.allclose(voting, summed)

    plain.set_prediction_method("voting")
    np.testing.assert_allclose(plain.predict_proba(x), voting)
    with pytest.raises(ValueError):
        plain.set_prediction_method("Sum")
    np.testing.assert_allclose(plain.predict_proba(x), voting)
    plain.set_prediction_method()
    np.testing.assert_array_equal(plain.predict_proba(x), summed)


def test_saved_forests_load_back(data, forest):
    x, y = data
    plain = k.CrfPlain()
    plain.load_from_buffer(forest.save_to_buffer())
    assert plain.to_string() == forest.to_string()
    np.testing.assert_array_equal(plain.predict_proba(x), forest.predict_proba(x))
    # The weights and the prediction method are saved.
    plain.set_category_weights((1.0, 3.0))
    plain.set_prediction_method("voting")
    again = k.CrfPlain()
    again.load_from_buffer(plain.save_to_buffer())
    np.testing.assert_array_equal(again.predict_proba(x), plain.predict_proba(x))

    he = new_context()
    crf = k.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 7)
    crf.fit(*crf.encode_encrypt_input(x, y))
    loaded = k.Crf(he)
    loaded.load_from_buffer(crf.save_to_buffer())
    assert loaded.are_hyper_params_set()
    assert loaded.decrypt_decode().to_string() == forest.to_string()


def test_a_forest_keeps_its_context_alive(data):
    x, y = data
    he = new_context()
    ref = weakref.ref(he)
    crf = k.Crf(he)
    del he
    gc.collect()
    assert ref() is not None
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 7)
    xs, ys = crf.encode_encrypt_input(x, y)
    crf.fit(xs, ys)
    assert crf.decrypt_decode().get_num_input_cols() == 9
    # The encrypted inputs hold the context too.
    del crf
    gc.collect()
    assert ref() is not None
    del xs, ys
    gc.collect()
    assert ref() is None


def every_sample():
    """The 24 one-hot samples of the three predictors."""
    rows = []
    for a, b, c in itertools.product([0, 1, 2], [3, 4, 5, 6], [7, 8]):
        row = np.zeros(9)
        row[[a, b, c]] = 1
        rows.append(row)
    return np.array(rows)


def test_nan_handling_of_samples_in_empty_leaves():
    # One tree trained on a corner of the sample space: columns 0 and 3, with 3 samples of category 0 and 5
    # of category 1.
    x = every_sample()
    corner = x[(x[:, 0] == 1) & (x[:, 3] == 1)]
    train = np.repeat(corner, 4, axis=0)
    labels = np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=float).reshape(-1, 1)
    plain = fit_forest(new_context(), train, labels, seed=3, num_trees=1, depth=3)

    plain.set_nan_handling_method("nan")
    found = plain.predict_proba(x)
    empty = np.isnan(found[:, 0])
    assert empty.any() and not empty.all()
    assert np.isnan(found[empty]).all()
    known = found[~empty]

    def proba_of_empty_leaves(expected, weights=(1, 1)):
        res = plain.predict_proba(x)
        np.testing.assert_allclose(res[empty], np.tile(expected, (empty.sum(), 1)))
        weighted = known * weights
        np.testing.assert_allclose(res[~empty], weighted / weighted.sum(axis=1, keepdims=True))

    plain.set_nan_handling_method("value", (0.3, 0.7))
    proba_of_empty_leaves((0.3, 0.7))
    assert (plain.predict(x)[empty] == 1).all()
    plain.set_nan_handling_method("value")
    proba_of_empty_leaves((0.0, 0.0))
    plain.set_nan_handling_method("data_ratio")
    proba_of_empty_leaves((3 / 8, 5 / 8))

    # New weights replace the probabilities by the weighted data ratio, whatever the method (the library's
    # rule); choosing the method again restores them.
    plain.set_nan_handling_method("value", (0.3, 0.7))
    plain.set_category_weights((1, 2))
    proba_of_empty_leaves((3 / 13, 10 / 13), weights=(1, 2))
    plain.set_nan_handling_method("value", (0.3, 0.7))
    proba_of_empty_leaves((0.3, 0.7), weights=(1, 2))


def refusal_cases(x, y):
    he = new_context()
    crf = k.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 7)
    plain = k.CrfPlain()
    return [
        (lambda: k.Crf(he).decrypt_decode(), RuntimeError, "model is not fit yet. Can not decrypt and post process."),
        (lambda: k.Crf(he).set_hyper_params(3, 12, CATEGORICAL, ORDINAL, 7), ValueError,
         "Invalid hyperparameters: depth must be between 1 and 11, while 12 is given"),
        (lambda: k.Crf(he).set_hyper_params(3, 3, [], [], 7), ValueError,
         "Invalid predictor descriptions: the list is empty"),
        (lambda: k.Crf(he).set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 2 ** 31), TypeError, None),
        (lambda: k.Crf(he).set_hyper_params(3, 3, CATEGORICAL, ORDINAL, -2 ** 31 - 1), TypeError, None),
        (lambda: k.Crf(he).set_hyper_params(3, 3, [[0, 1, 2], [7, 8]], ORDINAL, 7), TypeError, None),
        (lambda: k.Crf(he).set_hyper_params(3, 3, [{0, 1, 2}, {7, 8.5}], ORDINAL, 7), TypeError, None),
        (lambda: crf.encode_encrypt_input(x, y.ravel()), ValueError,
         "2D yTrain tensor was expected. The given tensor has 1 dimensions."),
        (lambda: plain.set_prediction_method("Voting"), ValueError, "Unsupported prediction method"),
        (lambda: plain.set_nan_handling_method("bogus"), ValueError, "Unsupported nan handling method"),
        (lambda: plain.set_nan_handling_method("NaN"), ValueError, "Unsupported nan handling method"),
        (lambda: plain.set_nan_handling_method("value", (0.1, 0.2, 0.7)), TypeError, None),
        (lambda: plain.set_nan_handling_method("nan", (0.5,)), TypeError, None),
        (lambda: plain.set_category_weights((1.0, 2.0, 3.0)), TypeError, None),
        (lambda: plain.set_category_weights(1.0), TypeError, None),
    ]


def test_refusals(data):
    for i, (call, error, message) in enumerate(refusal_cases(*data)):
        with pytest.raises(error) as e:
            call()
        if message is not None:
            assert str(e.value) == message, i


def test_predictions_refuse_inputs_of_the_wrong_shape(forest):
    for bad, message in [
        (np.zeros(9), "Two dimensional input tensor is expected. The given input tensor has 1 dimensions."),
        (np.zeros((2, 8)), "The given samples tensor has an invalid number of columns. The Given samples has 8, "
                           "while 9 columns are expected."),
    ]:
        for predict in (forest.predict, forest.predict_proba, forest.predict_count_all_trees):
            with pytest.raises(ValueError) as e:
                predict(bad)
            assert str(e.value) == message

"""k-means with the Hamming clustering utility, ARIMA and the anti-money-laundering models from Python."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import mockup_profile, new_mockup

ROWS = [[1, 0, 1, 1], [1, 0, 1, 1], [0, 1, 0, 0], [0, 1, 0, 0]]


def partition(labels):
    """The clusters as sets of row indexes, whatever their labels."""
    groups = {}
    for i, label in enumerate(labels):
        groups.setdefault(int(label), set()).add(i)
    return sorted(map(frozenset, groups.values()), key=min)


@pytest.mark.parametrize("call", [
    lambda arr: k.KMeansOpt.kmeans_hamming(2, arr, 4, 4, 10, 2, 0),
    lambda arr: k.KMeansOpt.kmeans_hamming(n_clusters=2, arr=arr, n_rows=4, n_cols=4, max_iter=10, group_size=2,
                                           patience=0),
    lambda arr: k.KMeansOpt().kmeans_hamming(2, arr, 4, 4, 10, 2, 0),
])
@pytest.mark.parametrize("arr", [np.array(ROWS, dtype=np.float64), np.array(ROWS, dtype=np.int64), ROWS])
def test_kmeans_hamming_finds_the_plain_clusters(call, arr):
    labels, sizes = call(arr)
    for a in (labels, sizes):
        assert a.dtype == np.int32 and a.shape == (4,)
    assert partition(labels) == [frozenset({0, 1}), frozenset({2, 3})]
    assert sorted(sizes.tolist()[:2]) == [2, 2] and sizes.tolist()[2:] == [0, 0]


def test_kmeans_hamming_refusals_and_float32_bits():
    with pytest.raises(ValueError) as e:
        k.KMeansOpt.kmeans_hamming(2, np.ones(5), 4, 3, 10, 1, 0)
    assert str(e.value) == "kmeansHamming: arr holds 5 values, fewer than n_rows * n_cols = 12"
    with pytest.raises(TypeError):
        k.KMeansOpt.kmeans_hamming(2, "not numbers", 4, 4, 10, 2, 0)
    # 1e-60 is 0 in float32: a row of such values is a row of zero bits, one cluster with the zero rows.
    tiny = np.array([[1e-60] * 4, [0.0] * 4, [1.0] * 4, [1.0] * 4])
    labels, _ = k.KMeansOpt.kmeans_hamming(2, tiny, 4, 4, 10, 2, 0)
    assert partition(labels) == [frozenset({0, 1}), frozenset({2, 3})]


@pytest.mark.parametrize("make, base", [
    (lambda he: k.KMeans(), k.HeModel), (lambda he: k.KMeans(he), k.HeModel),
    (lambda he: k.KMeansPlain(), k.PlainModel),
    (lambda he: k.Arima(), k.HeModel), (lambda he: k.Arima(he), k.HeModel),
    (lambda he: k.ArimaPlain(), k.PlainModel),
    (lambda he: k.Aml(), k.HeModel), (lambda he: k.Aml(he), k.HeModel),
    (lambda he: k.AmlPlain(), k.PlainModel),
])
def test_constructors_and_bases(make, base):
    assert isinstance(make(new_mockup()), base)


@pytest.mark.parametrize("call", [lambda he: k.KMeans(None), lambda he: k.Arima(None), lambda he: k.Aml(he, he),
                                  lambda he: k.KMeansPlain(he)])
def test_constructor_mismatches(call):
    with pytest.raises(TypeError):
        call(new_mockup())


@pytest.mark.parametrize("cls", [k.KMeans, k.Arima, k.Aml])
def test_models_without_a_context_refuse_saving(cls):
    with pytest.raises(RuntimeError) as e:
        cls().save_to_buffer()
    assert str(e.value) == (cls.__name__ + " has no HE context; make it on a context, or initialise it from "
                            "model files or streams")


@pytest.mark.parametrize("c", [np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32), [[0.5, 1.5, 2.5]]])
def test_set_centroids_casts(c):
    k.KMeansPlain().set_centroids(c)


def test_plain_aml_trains_and_does_not_predict():
    hp = k.PlainModelHyperParams()
    hp.num_accounts = 3
    hp.aml_delta = 0.3
    hp.trainable = True
    aml = k.AmlPlain()
    aml.init(hp, [b"0,1,5\n1,2,3\n"], ["t.csv"])
    assert aml.is_fit_mode()
    with pytest.raises(RuntimeError) as e:
        aml.predict([np.zeros((1, 3, 1))])
    assert str(e.value) == "AmlPlain::predictImpl - predict is not supported."


def test_kmeans_centroids_predict_through_the_plain_model():
    m = k.KMeansPlain()
    m.set_centroids(np.array([[0, 0, 0], [10, 10, 10]], dtype=np.int64))
    out = m.predict([np.array([[1.0, 0.0, 0.0], [9.0, 12.0, 10.0], [4.0, 4.0, 4.0]])])
    # The nearest centroid of each sample.
    assert np.asarray(out[0]).reshape(-1).tolist() == [0.0, 1.0, 0.0]



@pytest.mark.parametrize("epochs", [1, 2])
def test_encrypted_aml_adds_the_parties_once_per_epoch(epochs):
    # Two parties, three accounts, two iterations, on a mockup context. The plain fit starts again from its
    # inputs in every epoch; the encrypted fit adds each party once per epoch before propagating once, so it
    # gives the plain risks of the parties' risks times the number of epochs.
    def fitted_plain(hp, inputs):
        plain = k.PlainModel.create(hp, [b"0,1,5\n1,2,3\n2,1,2\n"], ["t.csv"])
        plain.fit([inputs])
        return plain

    hp = k.PlainModelHyperParams()
    hp.num_accounts, hp.aml_delta, hp.aml_iterations, hp.trainable = 3, 0.3, 2, True
    hp.fit_hyper_params.fit_batch_size = 1
    hp.fit_hyper_params.number_of_iterations = 2
    inputs = np.array([[1.0, 0.0, 2.0], [0.5, 1.5, 0.0]]).T.reshape(1, 3, 2)
    once = fitted_plain(hp, inputs)
    scaled = fitted_plain(hp, epochs * inputs)
    hp.fit_hyper_params.number_of_epochs = epochs
    plain = fitted_plain(hp, inputs)
    once.compare_weights(plain, False, 1e-12)

    profile, he = mockup_profile(plain)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    data = k.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [inputs])
    model.fit(data)
    result = model.decrypt_decode()
    scaled.compare_weights(result, False, 1e-9)
    if epochs > 1:
        with pytest.raises(RuntimeError):
            plain.compare_weights(result, False, 1e-9)

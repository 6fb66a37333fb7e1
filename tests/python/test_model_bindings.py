"""Plain models, HE models and model IO encoders from Python.

One logistic regression (weights 1 and 2, bias 0.5, no activation) read from a JSON weights buffer serves
every case; its plain model is the oracle of every prediction. The encrypted model runs on a mockup context
made from the profile that compilation gives for SEAL CKKS; the forms that create their own context run once
on SEAL CKKS. With circuit optimization the model refuses to save, and refuses an input whose tiles do not fit
its recorded circuit.
"""

import gc
import json
import os
import re
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

WEIGHTS = b'{"coef_": [[1.0, 2.0]], "intercept_": [0.5]}'
NO_CONTEXT = ("LogisticRegression has no HE context; make it on a context, or initialise it from model files "
              "or streams")


def hyper_params():
    hp = k.PlainModelHyperParams()
    hp.logistic_regression_activation = k.LRActivation.NONE
    return hp


def run_requirements():
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(16)
    return req


def samples(n):
    return np.stack([np.linspace(-1, 1, n), np.cos(np.arange(n))], axis=1)


class Setup:
    """The plain model, its profile (with circuit optimization on one worker when asked), the mockup context of
    the profile and the model encrypted on it."""

    def __init__(self, circuit=False):
        self.plain = k.PlainModel.create(hyper_params(), [WEIGHTS], ["w.json"])
        req = run_requirements()
        if circuit:
            req.set_circuit_optimization(True, num_threads=1)
        self.profile = k.HeModel.compile(self.plain, req)
        self.compiled_for = self.profile.get_context_name()
        self.profile.set_not_secure_mockup()
        self.he = k.HeModel.create_context(self.profile)
        self.model = self.plain.get_empty_he_model(self.he)
        self.model.encode_encrypt(self.plain, self.profile)
        self.encoder = self.model.create_model_io_encoder()

    def encrypt(self, *inputs):
        data = k.EncryptedData(self.he)
        self.encoder.encode_encrypt(data, list(inputs))
        return data

    def predict(self, x):
        out = k.EncryptedData(self.he)
        self.model.predict(out, self.encrypt(x))
        return out


@pytest.fixture(scope="module")
def lr():
    return Setup()


@pytest.fixture
def weights_file(tmp_path):
    path = tmp_path / "w.json"
    path.write_bytes(WEIGHTS)
    return str(path)


# ----- Plain models -----

def test_plain_model_created_from_buffers_and_from_files(lr, weights_file):
    assert "-> _pykestrova_cppwrappers.HeModel" in k.PlainModel.get_empty_he_model.__doc__
    from_file = k.PlainModel.create(hyper_params(), [weights_file])
    for m in (lr.plain, from_file):
        assert type(m) is k.LogisticRegressionPlain
        out = m.predict([np.array([[1, 1], [2, 0]])])
        assert len(out) == 1
        assert out[0].dtype == np.float64
        np.testing.assert_array_equal(out[0], [[3.5], [2.5]])
    assert k.PlainModel.create(hyper_params(), [WEIGHTS], ["w.json"]) is not lr.plain


def test_plain_model_state(lr):
    m = k.PlainModel.create(hyper_params(), [WEIGHTS], ["w.json"])
    assert m.is_fit_mode() is False
    with pytest.raises(RuntimeError):
        m.fit([samples(4), np.zeros((4, 1))])
    hp = m.get_hyper_params()
    hp.verbose = True
    assert m.is_verbose() is False
    m.set_verbose(True)
    assert m.is_verbose() is True and hp is not m.get_hyper_params()
    shapes = m.get_inputs_plain_tensor_metadata()
    assert len(shapes) == 1 and isinstance(shapes[0], k.PlainShape)
    assert shapes[0] is not m.get_inputs_plain_tensor_metadata()[0]


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.init(hyper_params(), [WEIGHTS, WEIGHTS], ["w.json"]), RuntimeError,
     "Plain model initialization: the same number of streams and files is expected, 2 streams and 1 files were "
     "given"),
    (lambda m: m.validate_init(), RuntimeError, "LogisticRegressionPlain has not been initialized yet"),
    (lambda m: m.is_fit_mode(), RuntimeError, "LogisticRegressionPlain has not been initialized yet"),
    (lambda m: m.init(hyper_params(), [WEIGHTS.decode()], ["w.json"]), TypeError, None),
    (lambda m: k.PlainModel.create(hyper_params(), [bytearray(WEIGHTS)], ["w.json"]), TypeError, None),
    (lambda m: k.PlainModel.create(None, [WEIGHTS], ["w.json"]), TypeError, None),
    (lambda m: k.PlainModel(), TypeError, "No constructor defined!"),
    (lambda m: m.compare_weights(m, False, 1e-9), RuntimeError, "PlainModel::compareWeights - not implemented"),
])
def test_plain_model_refusals(call, error, message):
    with pytest.raises(error) as e:
        call(k.LogisticRegressionPlain())
    if message is not None:
        assert str(e.value).endswith(message)


@pytest.mark.parametrize("document, position", [
    (b'{"coef_": [[1.0, 1e999, 3.0]], "intercept_": [0.5]}', "coef_[0][1] is not a finite number"),
    (b'{"coef_": [[1.0, 2.0]], "intercept_": [1e999, 0.5]}', "intercept_[0] is not a finite number"),
    # A text is no number, whatever it spells.
    (b'{"coef_": [["2"]], "intercept_": [0.5]}', "coef_[0][0] is not a finite number"),
    (b'{"coef_": [[1.0, 2.0]], "intercept_": ["0.5"]}', "intercept_[0] is not a finite number"),
    # A skipped threshold would have made the impurity after it (0.9) the threshold.
    (b'{"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[1, 2, 0, null, 0.9, 4, 4.0], '
     b'[-1, -1, -2, -2.0, 0.0, 2, 2.0], [-1, -1, -2, -2.0, 0.0, 2, 2.0]], '
     b'"values": [[[2.0, 2.0]], [[2.0, 0.0]], [[0.0, 2.0]]]}}', "tree_.nodes[0][3] is not a finite number"),
])
def test_model_files_with_an_element_that_is_not_a_number_are_refused(document, position):
    with pytest.raises(RuntimeError, match=re.escape(position)):
        k.PlainModel.create(hyper_params(), [document], ["m.json"])


XGBOOST_FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "xgboost")


@pytest.mark.parametrize("name", ["breast_cancer", "diabetes", "wine"])
def test_xgboost_files_keep_their_text_parameters_and_refuse_a_text_in_a_number_array(name):
    # XGBoost writes its parameters as texts ("num_feature": "13", "base_score": "5E-1"): the file loads. A
    # number of one of its arrays written as a text is refused, naming its position.
    with open(os.path.join(XGBOOST_FIXTURES, name + "_model.json"), "rb") as f:
        text = f.read()
    model = json.loads(text)
    assert isinstance(model["learner"]["learner_model_param"]["num_feature"], str)
    assert type(k.PlainModel.create(hyper_params(), [text], ["m.json"])) is k.XGBoostPlain
    trees = model["learner"]["gradient_booster"]["model"]["trees"]
    for key, value in [("split_conditions", str(trees[1]["split_conditions"][0])),
                       ("left_children", str(trees[1]["left_children"][0]))]:
        changed = json.loads(text)
        changed["learner"]["gradient_booster"]["model"]["trees"][1][key][0] = value
        with pytest.raises(RuntimeError, match=re.escape(
                "learner.gradient_booster.model.trees[1].%s[0] is not a " % key)):
            k.PlainModel.create(hyper_params(), [json.dumps(changed).encode()], ["m.json"])


def test_plain_model_init_then_empty_he_model_keeps_its_context():
    m = k.LogisticRegressionPlain()
    m.init(hyper_params(), [WEIGHTS], ["w.json"])
    m.validate_init()
    he = k.MockupContext()
    ref = weakref.ref(he)
    model = m.get_empty_he_model(he)
    del he
    gc.collect()
    assert ref() is not None and model.get_he_context() is ref()


# ----- HE models -----

def test_compile_and_created_context(lr):
    assert isinstance(lr.profile, k.HeProfile) and lr.compiled_for == "SEAL_CKKS"
    tight = run_requirements()
    tight.set_max_model_memory(1)
    assert k.HeModel.compile(lr.plain, tight) is None
    empty = lr.plain.get_empty_he_model(lr.he)
    assert type(empty) is k.LogisticRegression
    assert empty.get_created_he_context() is None
    assert empty.get_he_context() is lr.he
    assert isinstance(lr.he, k.MockupContext)


def test_encode_and_encode_encrypt_refusals(lr):
    m = lr.plain.get_empty_he_model(lr.he)
    with pytest.raises(RuntimeError) as e:
        m.encode(lr.plain, lr.profile)
    assert str(e.value) == ('LogisticRegression::encode was called with a profile that indicates an encrypted '
                            'model. Either call "encodeEncrypt", or set non-encrypted model when defining the HE '
                            'run requirements.')
    m.encode_encrypt(lr.plain, lr.profile)
    with pytest.raises(RuntimeError, match=" has already been initialized$"):
        m.encode_encrypt(lr.plain, lr.profile)
    assert m.is_fit_mode() is False
    assert isinstance(m.get_can_switch_between_predict_fit_modes(), bool)
    p = m.get_profile()
    assert isinstance(p, k.HeProfile) and p is not m.get_profile()
    p.set_not_secure()
    assert m.get_profile().to_string() == lr.model.get_profile().to_string()
    assert isinstance(m.get_fit_hyperparams(), k.FitHyperParams)


def test_model_without_a_context():
    m = k.LogisticRegression()
    for call in (m.get_he_context, lambda: m.load_encrypted_data(b"x"), m.create_model_io_encoder,
                 lambda: k.ModelIoEncoder(m)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NO_CONTEXT
    with pytest.raises(RuntimeError, match="^LogisticRegression has not been initialized yet"):
        m.is_fit_mode()


# ----- Encrypted predictions and the IO encoder -----

def test_predict_through_the_encoder(lr):
    x = samples(20)
    out = lr.predict(x)
    expected = lr.plain.predict([x])[0]
    decoded = lr.encoder.decrypt_decode_output(out)
    np.testing.assert_allclose(decoded, expected, atol=1e-6)
    np.testing.assert_allclose(lr.encoder.decrypt_decode_outputs(out)[0], decoded)
    assert out.get_num_batches() == 2
    np.testing.assert_allclose(lr.encoder.decrypt_decode_outputs(out.get_batch(1))[0], expected[16:], atol=1e-6)

    loaded = k.ModelIoEncoder(lr.he)
    loaded.load_from_buffer(lr.encoder.save_to_buffer())
    np.testing.assert_array_equal(loaded.decrypt_decode_output(out), decoded)
    np.testing.assert_array_equal(k.ModelIoEncoder(lr.model).decrypt_decode_output(out), decoded)

    again = lr.model.load_encrypted_data(out.save_to_buffer())
    assert isinstance(again, k.EncryptedData) and again.get_num_batches() == out.get_num_batches()
    np.testing.assert_array_equal(lr.encoder.decrypt_decode_output(again), decoded)
    packing = lr.encoder.get_data_packing(num_elements=16)
    assert isinstance(packing, k.DataPacking) and packing is not lr.encoder.get_data_packing(16)


def test_single_batch_predict_and_encrypted_data_from_a_file(lr, tmp_path):
    data = lr.encrypt(samples(16))
    res = k.EncryptedBatch(lr.he)
    lr.model.predict(res, data.get_batch(0))
    np.testing.assert_allclose(lr.encoder.decrypt_decode_outputs(res)[0], lr.plain.predict([samples(16)])[0],
                               atol=1e-6)
    path = str(tmp_path / "data.bin")
    data.save_to_file(path)
    assert lr.model.load_encrypted_data_from_file(path).get_num_batches() == 1


@pytest.mark.parametrize("setup", ["lr", "circuit_lr"])
def test_predict_on_inputs_that_hold_no_batch_is_refused(setup, request):
    # A new EncryptedData, and one whose load was refused, hold no batch: predicting on them is refused there,
    # not when the outputs are decrypted, and the outputs keep what they held.
    s = request.getfixturevalue(setup)
    saved = bytes(s.encrypt(samples(3)).save_to_buffer())
    refused = k.EncryptedData(s.he)
    with pytest.raises(RuntimeError):
        refused.load_from_buffer(saved[:-10])
    res = s.predict(samples(3))
    for inputs in (k.EncryptedData(s.he), refused):
        with pytest.raises(ValueError) as e:
            s.model.predict(res, inputs)
        assert str(e.value) == (
            "LogisticRegression::predict: the encrypted inputs hold no batch (an EncryptedData never filled, or one "
            "whose load was refused); encrypt the inputs with the model's IO encoder, or load them, before "
            "predicting")
        assert res.get_num_batches() == 1
    np.testing.assert_allclose(s.encoder.decrypt_decode_output(res), s.plain.predict([samples(3)])[0], atol=1e-6)


def test_encoder_inputs_and_random_inputs(lr):
    with pytest.raises(RuntimeError) as e:
        lr.encrypt(samples(4), samples(4))
    assert str(e.value) == "The model requires 1 input(s), 2 input(s) given"
    data = k.EncryptedData(lr.he)
    lr.encoder.encode_encrypt_random_inputs(data)
    assert data.get_num_batches() == 1
    lr.encoder.encode_encrypt_random_inputs(data, num_batches=3)
    assert data.get_num_batches() == 4
    # Fortran order and integers arrive with their logical values.
    x = np.asfortranarray(np.array([[1, 1], [2, 0], [0, 3]]))
    np.testing.assert_allclose(lr.encoder.decrypt_decode_output(lr.predict(x)), [[3.5], [2.5], [6.5]], atol=1e-6)


@pytest.mark.parametrize("call", [
    lambda lr: lr.encoder.encode_encrypt_random_inputs(k.EncryptedData(lr.he), -1),
    lambda lr: lr.encoder.get_data_packing(1.5),
    lambda lr: lr.encoder.adjust_generic_packing_inputs(k.EncryptedData(lr.he), [1]),
    lambda lr: lr.model.load_encrypted_data(bytearray(b"x")),
    lambda lr: lr.model.get_plain_model_from_decoded_internals((np.zeros(2),)),
    lambda lr: lr.model.encode_encrypt(None, lr.profile),
    lambda lr: lr.model.encode_encrypt([bytearray(WEIGHTS)], ["w.json"], run_requirements()),
    lambda lr: lr.model.predict(k.EncryptedData(lr.he), k.EncryptedBatch(lr.he)),
    lambda lr: k.ModelIoEncoder(None),
])
def test_argument_mismatches(lr, call):
    with pytest.raises(TypeError):
        call(lr)


@pytest.mark.parametrize("call, error, message", [
    (lambda lr: lr.model.get_plain_model_from_decoded_internals([{}]), TypeError, None),
    (lambda lr: lr.model.load_encrypted_data(lr.encoder.save_to_buffer()), RuntimeError,
     "Expected input to contain an object of type EncryptedData. Instead found ModelIoEncoder"),
    (lambda lr: k.ModelIoEncoder(lr.he).decrypt_decode_output(k.EncryptedData(lr.he)), RuntimeError,
     "ModelIoEncoder has no implementation"),
    (lambda lr: k.ModelIoEncoder(lr.he).get_data_packing(), RuntimeError, "ModelIoEncoder has no implementation"),
    (lambda lr: lr.model.switch_to_predict_mode(), RuntimeError, None),
])
def test_library_refusals(lr, call, error, message):
    with pytest.raises(error) as e:
        call(lr)
    if message is not None:
        assert str(e.value).endswith(message)


def test_objects_from_a_model_keep_its_context_alive():
    s = Setup()
    ref = weakref.ref(s.he)
    saved = s.predict(samples(3)).save_to_buffer()
    encoder = s.model.create_model_io_encoder()
    loaded = s.model.load_encrypted_data(saved)
    s = None
    gc.collect()
    assert ref() is not None
    np.testing.assert_allclose(encoder.decrypt_decode_output(loaded), samples(3) @ [[1], [2]] + 0.5, atol=1e-6)


# ----- Models that create their own context (SEAL CKKS) -----

def test_streams_and_files_forms_create_their_context(weights_file):
    plain = k.PlainModel.create(hyper_params(), [WEIGHTS], ["w.json"])
    x = samples(16)
    expected = plain.predict([x])[0]
    not_encrypted = run_requirements()
    not_encrypted.set_model_encrypted(False)
    for init in (lambda m: m.encode_encrypt([WEIGHTS], ["w.json"], run_requirements(), hyper_params()),
                 lambda m: m.encode_encrypt([weights_file], run_requirements(), hyper_params()),
                 lambda m: m.encode([WEIGHTS], ["w.json"], not_encrypted, hyper_params())):
        m = k.LogisticRegression()
        init(m)
        he = m.get_he_context()
        assert type(he) is k.SealCkksContext
        assert m.get_created_he_context() is he and m.get_created_he_context() is he
        encoder = k.ModelIoEncoder(m)
        data = k.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        out = k.EncryptedData(he)
        m.predict(out, data)
        loaded = m.load_encrypted_data(out.save_to_buffer())
        model_ref = weakref.ref(m)
        he = data = m = out = None
        gc.collect()
        assert model_ref() is not None
        np.testing.assert_allclose(encoder.decrypt_decode_output(loaded), expected, atol=1e-3)
        encoder = None
        gc.collect()
        assert model_ref() is not None
        loaded = None
        gc.collect()
        assert model_ref() is None


def test_files_form_without_a_feasible_profile(weights_file):
    req = run_requirements()
    req.set_max_model_memory(1)
    m = k.LogisticRegression()
    with pytest.raises(RuntimeError) as e:
        m.encode_encrypt([weights_file], req)
    assert str(e.value) == "HeModel - was unable to compile a model."
    assert m.get_created_he_context() is None


# ----- Circuit optimization -----

CIRCUIT_REFUSAL = ("An operation not yet supported when applying circuit optimization was invoked for "
                   "LogisticRegression. Consider either avoiding the operation, or avoid setting a circuit "
                   "optimization requirement in the HE run requirements.")


@pytest.fixture(scope="module")
def circuit_lr():
    return Setup(circuit=True)


def test_circuit_mode_model_refuses_to_save_and_writes_no_file(circuit_lr, tmp_path):
    with pytest.raises(RuntimeError) as e:
        circuit_lr.model.save_to_buffer()
    assert str(e.value) == CIRCUIT_REFUSAL
    path = tmp_path / "model.bin"
    with pytest.raises(RuntimeError) as e:
        circuit_lr.model.save_to_file(str(path))
    assert str(e.value).startswith(CIRCUIT_REFUSAL)
    assert not path.exists()


def test_circuit_mode_input_of_fewer_tiles_than_its_label_is_refused(circuit_lr):
    from conftest import shape_of

    x = samples(16)
    good = circuit_lr.encrypt(x).get_batch(0).get_item(0)
    shape = good.get_shape()
    assert shape.get_num_used_tiles() == 2, "the feature dim takes a tile per feature"
    # One feature: the first dim of the same tiles spans one tile where the recorded input spans two.
    one = shape_of(*(k.TTDim(o, t) for o, t in zip((1, 1, 16), shape.get_tile_sizes())))
    batch = k.EncryptedBatch(circuit_lr.he)
    batch.add_item(k.TTEncoder(circuit_lr.he).encode_encrypt(one, np.ones((1, 1, 16))))
    with pytest.raises(RuntimeError) as e:
        circuit_lr.model.predict(k.EncryptedBatch(circuit_lr.he), batch)
    assert str(e.value).startswith(
        "Running LogisticRegression with circuit optimization failed: The tile tensor given for the circuit "
        "input labelled 'input' has 1 tile (shape [1, 1/")
    assert "but the label needs 2 tiles" in str(e.value)
    # The model goes on with inputs that fit.
    np.testing.assert_allclose(circuit_lr.encoder.decrypt_decode_output(circuit_lr.predict(x)),
                               circuit_lr.plain.predict([x])[0], atol=1e-6)

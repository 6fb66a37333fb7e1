"""The models' Python surface: the registration order and class hierarchy, models without a context, the
regression enumerations, run requirements, HE profiles, hyper-parameters and the linear-regression
estimator."""

import gc
import math
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

NO_CONTEXT = ("LogisticRegression has no HE context; make it on a context, or initialise it from model files "
              "or streams")


# ----- The root: classes, bases and constructors -----

@pytest.mark.parametrize("cls", [k.PlainModel, k.HeModel, k.FitHyperParams])
def test_classes_without_a_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


@pytest.mark.parametrize("make, bases, not_bases", [
    (lambda he: k.LogisticRegression(), (k.HeModel, k.Saveable, k.SaveableBasic, k.Printable), ()),
    (lambda he: k.LogisticRegression(he), (k.HeModel, k.Saveable), ()),
    (lambda he: k.LogisticRegressionPlain(), (k.PlainModel, k.Printable), (k.Saveable,)),
    (lambda he: k.XGBoostPlain(), (k.PlainModel, k.Printable), (k.Saveable,)),
    (lambda he: k.XGBoost(), (k.HeModel, k.Saveable, k.SaveableBasic, k.Printable), ()),
    (lambda he: k.XGBoost(he), (k.HeModel, k.Saveable, k.SaveableBasic, k.Printable), ()),
    (lambda he: k.TrainingSetMetadata(he), (k.Saveable,), ()),
    (lambda he: k.LinearRegressionEstimator(he), (k.SaveableBasic,), (k.Saveable,)),
    (lambda he: k.HeProfile(), (k.Printable,), (k.Saveable,)),
])
def test_class_hierarchy(make, bases, not_bases):
    obj = make(new_mockup())
    for b in bases:
        assert isinstance(obj, b)
    for b in not_bases:
        assert not isinstance(obj, b)


@pytest.mark.parametrize("cls", [k.TrainingSetMetadata, k.XGBoost, k.LogisticRegression,
                                 k.LinearRegressionEstimator])
def test_none_is_not_a_context(cls):
    with pytest.raises(TypeError):
        cls(None)


@pytest.mark.parametrize("make", [k.TrainingSetMetadata, k.LogisticRegression, k.XGBoost,
                                  k.LinearRegressionEstimator, k.KMeans, k.Arima, k.Aml])
def test_objects_on_a_context_keep_it_alive(make):
    he = new_mockup()
    ref = weakref.ref(he)
    obj = make(he)
    del he
    gc.collect()
    assert ref() is not None
    del obj
    gc.collect()
    assert ref() is None


def test_training_set_metadata_saves_after_its_context_is_dropped():
    meta = k.TrainingSetMetadata(new_mockup())
    gc.collect()
    assert len(meta.save_to_buffer()) > 0


def test_model_without_a_context():
    lr = k.LogisticRegression()
    assert (lr.get_activation(), lr.get_negate_sigmoid(), lr.get_num_features()) == (k.LRActivation.NONE, False, 0)
    with pytest.raises(RuntimeError) as e:
        lr.save_to_buffer()
    assert str(e.value) == NO_CONTEXT
    with pytest.raises(RuntimeError, match="^XGBoost has no HE context"):
        k.XGBoost().save_to_buffer()


# ----- Enumerations -----

def test_regression_enumerations():
    a = k.LRActivation
    assert a.SIGMOID_POLY_9 == a.DEFAULT == a(2)
    assert a.DEFAULT.name == "SIGMOID_POLY_9"
    assert int(a.NONE) == 4
    assert [v.value for v in (a.SIGMOID_POLY_3, a.SIGMOID_POLY_7, a.SIGN)] == [0, 1, 3]
    assert k.LRDistribution.LR_UNKNOWN_DISTRIBUTION.value == 0
    assert k.LRDistribution.LR_NORMAL_DISTRIBUTION == 2
    assert k.OptimizationTarget.END_TO_END_LATENCY_PER_SAMPLE == 2
    for name in ("SIGN", "SIGMOID_POLY_9", "LR_NORMAL_DISTRIBUTION", "END_TO_END_LATENCY_PER_SAMPLE"):
        assert not hasattr(k, name), name
    assert a.NONE != None  # noqa: E711
    for x, y in ((a.SIGN, a.NONE), (k.LRDistribution.LR_UNKNOWN_DISTRIBUTION, k.LRDistribution.LR_NORMAL_DISTRIBUTION),
                 (k.OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE, k.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE)):
        with pytest.raises(TypeError):
            x < y


# ----- Run requirements -----

def test_run_requirements_accepted_settings():
    r = k.HeRunRequirements()
    assert repr(r).startswith("*** Effective HE run requirements: ***")
    assert r.get_optimized_device() == k.DeviceType.DEVICE_CPU
    r.set_max_model_memory(2 ** 40)
    r.set_system_spec(8.0, 16.0, 1000000, 2000000)
    r.set_fractional_part_precision(40)
    r.set_optimized_device(k.DeviceType.DEVICE_GPU)
    r.set_circuit_optimization(True)
    r.set_simple_generic_packing()
    r.set_use_aes_inputs(True)
    r.set_aes_number_config(k.NumberConfig.integer(k.NumberSize.SIZE_8_BIT, k.NumberSigned.UNSIGNED))
    r.set_aes_key_size(128)
    r.set_compress_aes_key(False)
    assert r.get_optimized_device() == k.DeviceType.DEVICE_GPU
    text = repr(r)
    assert "1099511627776" in text


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.set_system_spec(0.0, 1.0, 1, 1), ValueError, "Parallelization speedup must be positive"),
    (lambda r: r.set_max_model_memory(0), ValueError, "Limit value must be positive"),
    (lambda r: r.set_max_fit_cpu_time(-5), ValueError, "Limit value must be positive"),
    (lambda r: r.set_fixed_num_slots(2 ** 40), TypeError, None),
    (lambda r: r.set_aes_key_size(-1), TypeError, None),
    (lambda r: r.set_lazy_mode(k.LazyMode.LAZY_LOADING), RuntimeError,
     "Lazy loading of the model weights requires specifying a directory in disk to write the objects in."),
    (lambda r: r.set_he_context_options([]), ValueError, None),
    (lambda r: r.set_he_context_options("SEAL_CKKS"), TypeError, None),
    (lambda r: r.set_he_context_options([new_mockup(), "SEAL_CKKS"]), TypeError, None),
    (lambda r: r.set_explicit_he_config_requirement(k.HeConfigRequirement.insecure(1024, 4)), RuntimeError, None),
    (lambda r: k.HeRunRequirements(1), TypeError, None),
])
def test_run_requirements_refusals(call, error, message):
    with pytest.raises(error) as e:
        call(k.HeRunRequirements())
    if message is not None:
        assert str(e.value) == message


def test_context_options_by_name_and_by_object():
    r = k.HeRunRequirements()
    r.set_he_context_options(["SEAL_CKKS"])
    before = repr(r)
    with pytest.raises(RuntimeError) as e:
        r.set_he_context_options(["SEAL_CKKS", "Nope_None"])
    assert str(e.value) == "No registered HE context under the name Nope_None"
    assert repr(r) == before
    r.set_he_context_options([b"Mockup_Mockup"])
    r.set_he_context_options([new_mockup()])


# ----- HE profiles -----

def test_new_profile():
    p = k.HeProfile()
    assert (p.get_optimal_batch_size(), p.get_context_name(), p.get_is_model_encrypted()) == (-1, "", True)
    with pytest.raises(TypeError):
        p.to_string(k.Verbosity.VERBOSITY_REGULAR)
    with pytest.raises(RuntimeError, match="^Loading HE profile from string failed"):
        p.from_string("not json")
    assert repr(p) != p.to_string()


def test_profile_round_trip_security_and_requirement_view():
    p = k.HeProfile()
    p.set_not_secure_mockup()
    assert p.get_context_name() == "Mockup_Mockup"
    assert p.get_he_config_requirement().security_level == 0
    q = k.HeProfile()
    q.from_string(p.to_string())
    assert (q.get_context_name(), q.get_optimal_batch_size(), q.get_is_model_encrypted()) == \
        ("Mockup_Mockup", -1, True)
    req = q.get_he_config_requirement()
    req.multiplication_depth = 17
    assert '"multiplication_depth":"17"' in q.to_string()
    del q
    gc.collect()
    # The view keeps its profile: the requirement is still the profile's own.
    assert req.multiplication_depth == 17
    layout = p.get_tile_layout()
    p.from_string(k.HeProfile().to_string())
    assert layout is not p.get_tile_layout()


# ----- Hyper-parameters -----

HYPER_DEFAULTS = [
    ("verbose", False), ("trainable", False), ("init_random_weights", False), ("min_rand_value", -0.5),
    ("max_rand_value", 0.5), ("sparse_rate", 0.0), ("number_of_features", -1), ("model_subclass", ""),
    ("logistic_regression_activation", k.LRActivation.SIGMOID_POLY_9), ("number_of_classes", 2),
    ("use_linear_regression_estimator", True),
    ("linear_regression_distribution_x", k.LRDistribution.LR_UNIFORM_DISTRIBUTION),
    ("linear_regression_min_x", 0.0), ("linear_regression_max_x", 1.0), ("linear_regression_mean_x", 0.0),
    ("linear_regression_std_x", 1.0), ("inverse_approximation_precision", 5), ("negate_sigmoid_input", False),
    ("p", 1), ("d", 0), ("q", 1), ("num_values_used_for_prediction", -1), ("num_samples", -1),
    ("num_centers", -1), ("features_scale_target", 500.0), ("features_bin_size", 4), ("feature_ranges", []),
    ("grep", 3), ("frep", 1), ("number_of_cached_nodes", 10), ("store_thresholds", False),
    ("round_before_storing_thresholds", False), ("model_specified_fixed_batch_size", False),
    ("num_accounts", 0), ("aml_delta", 0.5), ("aml_iterations", 1),
    ("plain_poly_activation_coeffs_in_encrypted_nn", False), ("plain_batch_norm_in_encrypted_nn", False),
]


def test_hyper_parameter_defaults():
    h = k.PlainModelHyperParams()
    for name, value in HYPER_DEFAULTS:
        got = getattr(h, name)
        assert got == value and type(got) is type(value), name
    for name in ("mu", "theta1", "varw"):
        assert isinstance(getattr(h, name), float) and math.isnan(getattr(h, name))
    phi = h.get_phi()
    assert phi.dtype == np.float64 and phi.shape == (0,)
    f = h.fit_hyper_params
    assert (f.fit_batch_size, f.learning_rate, f.number_of_iterations, f.number_of_epochs) == (None, 0.1, 1, 1)
    for name in ("debug_mode", "generation_count"):
        assert not hasattr(h, name)


def test_fit_parameters_are_a_view_and_assignment_copies():
    h = k.PlainModelHyperParams()
    h.fit_hyper_params.number_of_epochs = 5
    assert h.fit_hyper_params.number_of_epochs == 5
    view = h.fit_hyper_params
    del h
    gc.collect()
    assert view.number_of_epochs == 5
    other, target = k.PlainModelHyperParams(), k.PlainModelHyperParams()
    target.fit_hyper_params = other.fit_hyper_params
    other.fit_hyper_params.learning_rate = 0.5
    assert target.fit_hyper_params.learning_rate == 0.1
    target.fit_hyper_params.fit_batch_size = 32
    assert target.fit_hyper_params.fit_batch_size == 32
    target.fit_hyper_params.fit_batch_size = None
    assert target.fit_hyper_params.fit_batch_size is None


def test_hyper_parameter_values():
    h = k.PlainModelHyperParams()
    h.set_phi(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert h.get_phi().tolist() == [1.0, 2.0, 3.0, 4.0]
    h.set_phi([1, 2])
    assert h.get_phi().tolist() == [1.0, 2.0] and h.get_phi().dtype == np.float64
    h.feature_ranges = [(0, 1), (-2.5, 3)]
    assert h.feature_ranges == [(0.0, 1.0), (-2.5, 3.0)]
    h.number_of_features = 3
    with pytest.raises(TypeError):
        h.number_of_features = "7"
    assert h.number_of_features == 3
    h.logistic_regression_activation = k.LRActivation.SIGN
    assert h.logistic_regression_activation == k.LRActivation.SIGN


def test_hyper_parameters_from_files(tmp_path):
    def loaded(text):
        path = tmp_path / "h.json"
        path.write_text(text)
        h = k.PlainModelHyperParams()
        h.load(str(path))
        return h

    h = loaded('{"learningRate": 0.01, "numberOfFeatures": 7}')
    assert (h.fit_hyper_params.learning_rate, h.number_of_features, h.number_of_classes) == (0.01, 7, 2)
    assert loaded('{"logisticRegressionActivation": "sign"}').logistic_regression_activation == k.LRActivation.SIGN
    assert loaded('{"logisticRegressionActivation": "nope"}').logistic_regression_activation == k.LRActivation.NONE
    h = loaded('{"verbose": 3}')
    with pytest.raises(RuntimeError, match="type must be boolean, but is number$"):
        h.verbose


def test_hyper_parameters_from_buffers():
    h = k.PlainModelHyperParams()
    with pytest.raises(ValueError) as e:
        h.load_from_buffer(b'{"numberOfFeatures": 7}\n')
    assert str(e.value) == ("JsonBasedParameters::validateKeyInScheme - the given key (numberOfFeatures) is not part "
                            "of the scheme of this JsonBasedParameters object.")
    h.load_from_buffer(b'\n{"numberOfFeatures": 7}\n')
    assert h.number_of_features == 7
    with pytest.raises(TypeError):
        h.load_from_buffer("x")


# ----- The linear-regression estimator -----

def test_estimator_fits_least_squares():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 3))
    y = 1 + 0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.8 * x[:, 2] + rng.normal(scale=0.05, size=1000)
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(num_slots=1024, multiplication_depth=40, fractional_part_precision=40,
                                           integer_part_precision=20))
    est = k.LinearRegressionEstimator(he)
    inputs = est.encode_encrypt([x, y.reshape(-1, 1).tolist()])
    assert isinstance(inputs, list) and len(inputs) == 2 and all(isinstance(t, k.CTileTensor) for t in inputs)
    est.fit_multiple_linear_regression(inputs)
    phi = est.decrypt_decode_phi()
    expected = np.linalg.lstsq(np.column_stack([np.ones(1000), x]), y, rcond=None)[0]
    assert len(phi) == 4 and all(isinstance(v, float) for v in phi)
    np.testing.assert_allclose(phi, expected, atol=5e-2)
    with pytest.raises(ValueError, match="^encodeEncrypt failed: Expecting two inputs, but 1 were received"):
        est.encode_encrypt([x])


def test_plain_logistic_regression_getters():
    m = k.LogisticRegressionPlain()
    assert isinstance(m.get_activation(), k.LRActivation)
    a, b = m.get_weights(), m.get_weights()
    assert a is not b and a.dtype == np.float64 and np.array_equal(a, b)
    assert m.get_bias().dtype == np.float64

"""Neural networks from Python: the configuration record and its view into a plain network, the verbosity of
the networks, and a network of one Gemm layer read from ONNX bytes, predicted in the clear, encrypted on the
mockup (and saved and loaded), and once end to end on SEAL CKKS with the context the network creates; the same
network with circuit optimization saved and loaded on both; an ONNX input left out by an empty name, read as
absent where it is optional and refused where it is required.

numpy's x W^T + b is the oracle of the plain network, and the plain network that of the encrypted one.
"""

import gc
import os
import runpy
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

# The Gemm model of examples/neural_net.py, written by its protobuf writer (checked once against onnx's checker
# and reference evaluator).
EXAMPLE = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                                      "neural_net.py"), run_name="neural_net_example")
W = np.array(EXAMPLE["GEMM_WEIGHTS"])
B = np.array(EXAMPLE["GEMM_BIAS"])
GEMM = EXAMPLE["gemm_onnx_bytes"](W, B)
NO_CONTEXT = "NeuralNet has no HE context; make it on a context, or initialise it from model files or streams"


def samples(n=8):
    return np.random.default_rng(11).uniform(-1, 1, (n, 3))


def gemm_plain():
    return k.PlainModel.create(k.PlainModelHyperParams(), [GEMM], ["m.onnx"])


def run_requirements():
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(8)
    return req


def predict_through(model, he, x):
    encoder = model.create_model_io_encoder()
    data = k.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    out = k.EncryptedData(he)
    model.predict(out, data)
    return encoder.decrypt_decode_output(out)


class Mockup:
    """The Gemm network compiled for SEAL CKKS and encrypted on a mockup context of the chosen profile."""

    def __init__(self):
        self.plain = gemm_plain()
        self.profile = k.HeModel.compile(self.plain, run_requirements())
        self.profile.set_not_secure_mockup()
        self.he = k.HeModel.create_context(self.profile)
        self.model = self.plain.get_empty_he_model(self.he)
        self.model.encode_encrypt(self.plain, self.profile)


@pytest.fixture(scope="module")
def mockup():
    return Mockup()


# ----- Configuration and verbosity -----

def test_configuration_of_a_new_plain_network():
    c = k.NeuralNetPlain().get_neural_net_config()
    assert [c.get_channels_last(), c.get_clear_for_physical_padding(), c.get_normalize_poly_activation(),
            c.get_poly_activation_eval_type(), c.get_extra_low_memory()] == [True, True, None, None, False]


@pytest.mark.parametrize("setter, value, getter", [
    ("set_clear_for_physical_padding", False, "get_clear_for_physical_padding"),
    ("set_normalize_poly_activation", False, "get_normalize_poly_activation"),
    ("set_normalize_poly_activation", True, "get_normalize_poly_activation"),
    ("set_poly_activation_eval_type", k.EvalType.NUMERICAL_STABILITY, "get_poly_activation_eval_type"),
    ("set_poly_activation_eval_type", k.EvalType.PATERSONSTOCKMAYER, "get_poly_activation_eval_type"),
    ("set_extra_low_memory", True, "get_extra_low_memory"),
])
def test_configuration_setters_read_back(setter, value, getter):
    c = k.NeuralNetPlain().get_neural_net_config()
    getattr(c, setter)(value)
    got = getattr(c, getter)()
    assert got is value or (isinstance(value, k.EvalType) and type(got) is k.EvalType and got == value)


def test_configuration_view_keeps_its_network_alive():
    net = k.NeuralNetPlain()
    ref = weakref.ref(net)
    view = net.get_neural_net_config()
    net = None
    gc.collect()
    assert ref() is not None
    view.set_poly_activation_eval_type(poly_activation_eval_type=k.EvalType.NUMERICAL_STABILITY)
    view.set_normalize_poly_activation(normalize_poly_activation=True)
    again = ref().get_neural_net_config()
    assert again.get_poly_activation_eval_type() == k.EvalType.NUMERICAL_STABILITY
    assert again.get_normalize_poly_activation() is True
    view = again = None
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("call", [
    lambda: k.NeuralNetConfig(),
    lambda: k.NeuralNet(None),
    lambda: k.NeuralNet(k.NeuralNetPlain()),
    lambda: k.NeuralNetPlain().get_neural_net_config().set_extra_low_memory(None),
    lambda: k.NeuralNetPlain().get_neural_net_config().set_clear_for_physical_padding(0),
    lambda: k.NeuralNetPlain().get_neural_net_config().set_poly_activation_eval_type(3),
    lambda: k.set_neural_net_verbosity_level(1),
])
def test_argument_mismatches(call):
    with pytest.raises(TypeError):
        call()


def test_classes_and_a_network_without_a_context():
    assert isinstance(k.NeuralNet(), k.HeModel) and isinstance(k.NeuralNetPlain(), k.PlainModel)
    m = k.NeuralNet()
    for call in (m.save_to_buffer, m.get_he_context, m.create_model_io_encoder):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NO_CONTEXT
    assert m.get_created_he_context() is None


def test_network_on_a_context_keeps_it_alive():
    he = k.MockupContext()
    ref = weakref.ref(he)
    m = k.NeuralNet(he=he)
    he = None
    gc.collect()
    assert ref() is not None and m.get_he_context() is ref()


def test_verbosity_level_prints_and_none_restores_silence(capfd):
    plain = gemm_plain()
    profile = k.HeModel.compile(plain, run_requirements())
    profile.set_not_secure_mockup()
    he = k.HeModel.create_context(profile)
    capfd.readouterr()
    try:
        k.set_neural_net_verbosity_level(k.Verbosity.VERBOSITY_REGULAR)
        k.NeuralNet(he).encode_encrypt(plain, profile)
        assert "Starting Neural-net-build" in capfd.readouterr().out
    finally:
        k.set_neural_net_verbosity_level(verbosity=k.Verbosity.VERBOSITY_NONE)
    k.NeuralNet(he).encode_encrypt(plain, profile)
    assert capfd.readouterr().out == ""


# ----- The Gemm network -----

def test_plain_gemm_network_predicts_numpy():
    plain = gemm_plain()
    assert type(plain) is k.NeuralNetPlain
    x = samples()
    got = plain.predict([x])[0]
    np.testing.assert_allclose(got, x @ W.T + B, atol=1e-6)
    assert got.shape == (8, 2)


def test_encrypted_gemm_network_on_the_mockup(mockup):
    assert type(mockup.plain.get_empty_he_model(mockup.he)) is k.NeuralNet
    x = samples()
    np.testing.assert_allclose(predict_through(mockup.model, mockup.he, x), x @ W.T + B, atol=1e-4)

    loaded = k.load_he_model(mockup.he, mockup.model.save_to_buffer())
    assert type(loaded) is k.NeuralNet
    np.testing.assert_allclose(predict_through(loaded, mockup.he, x), predict_through(mockup.model, mockup.he, x),
                               atol=1e-9)


def test_network_from_a_file_creates_its_seal_context(tmp_path):
    path = tmp_path / "gemm.onnx"
    path.write_bytes(GEMM)
    m = k.NeuralNet()
    m.encode_encrypt([str(path)], run_requirements(), k.PlainModelHyperParams())
    he = m.get_created_he_context()
    assert type(he) is k.SealCkksContext and m.get_he_context() is he
    x = samples()
    np.testing.assert_allclose(predict_through(m, he, x), x @ W.T + B, atol=1e-3)


@pytest.mark.parametrize("backend", ["mockup", "SEAL_CKKS"])
def test_gemm_network_with_circuit_optimization_saves_what_its_load_needs(backend, tmp_path):
    # A network in circuit mode predicts through its recorded circuit; the record holds it, and the loaded
    # network predicts what the original predicts. On SEAL CKKS the largest differences over 200 runs were
    # 3.0e-9 from numpy and 2.2e-12 between the two networks.
    req = run_requirements()
    req.set_circuit_optimization(True, num_threads=1)
    if backend == "mockup":
        plain = gemm_plain()
        profile = k.HeModel.compile(plain, req)
        profile.set_not_secure_mockup()
        he = k.HeModel.create_context(profile)
        net = plain.get_empty_he_model(he)
        net.encode_encrypt(plain, profile)
    else:
        path = tmp_path / "gemm.onnx"
        path.write_bytes(GEMM)
        net = k.NeuralNet()
        net.encode_encrypt([str(path)], req, k.PlainModelHyperParams())
        he = net.get_created_he_context()
    x = samples()
    before = predict_through(net, he, x)
    np.testing.assert_allclose(before, x @ W.T + B, atol=1e-6)
    saved = str(tmp_path / "net.bin")
    net.save_to_file(saved)
    for loaded in (k.load_he_model(he, net.save_to_buffer()), k.load_he_model_from_file(he, saved)):
        assert type(loaded) is k.NeuralNet
        np.testing.assert_allclose(predict_through(loaded, he, x), before, atol=1e-9)


# ----- Optional inputs left out by an empty name -----

def one_node_onnx(op, inputs, attributes=b""):
    """A model of one node "n" of op on inputs (names, "" for an input left out) with the initializer "W" (the
    Gemm weights), written as gemm_onnx_bytes writes its model."""
    b, f, v, i = EXAMPLE["_bytes"], EXAMPLE["_float_tensor"], EXAMPLE["_value_info"], EXAMPLE["_int"]
    node = b"".join(b(1, name) for name in inputs) + b(2, "y") + b(3, "n") + b(4, op) + attributes
    graph = b(1, node) + b(2, "g") + b(5, f("W", W)) + b(11, v("x", ["N", W.shape[1]])) + b(12, v("y", ["N", 2]))
    return i(1, 7) + b(2, "kestrova") + b(7, graph) + b(8, b(1, "") + i(2, 13))


def test_gemm_bias_left_out_by_an_empty_name_is_no_bias():
    trans_b = EXAMPLE["_bytes"](5, EXAMPLE["_bytes"](1, "transB") + EXAMPLE["_int"](3, 1) + EXAMPLE["_int"](20, 2))
    plain = k.PlainModel.create(k.PlainModelHyperParams(), [one_node_onnx("Gemm", ["x", "W", ""], trans_b)],
                                ["m.onnx"])
    x = samples()
    np.testing.assert_allclose(plain.predict([x])[0], x @ W.T, atol=1e-6)


def test_required_input_left_out_by_an_empty_name_is_refused_naming_it():
    # Every model type says why it refuses the file; the network's reason names the node and its input.
    with pytest.raises(RuntimeError) as e:
        k.PlainModel.create(k.PlainModelHyperParams(), [one_node_onnx("MatMul", ["x", ""])], ["m.onnx"])
    assert ("*** NeuralNetPlain ***\nNeural network architecture initialization from ONNX failed: Node n (operator "
            "MatMul) reads input 1 with an empty name, which leaves out an input the operator requires\n"
            in str(e.value))

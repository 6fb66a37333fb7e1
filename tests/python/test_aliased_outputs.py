"""Calls that write to one argument and read or write another, given one object twice, an item of a list
together with the list, or one list twice.

Each call either gives what the same call gives on separate copies of its arguments (the oracle: the call made
without aliasing), or refuses with ValueError and leaves every argument as it was. The mockup computes in the
clear, so equal computations give equal slots."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup, shape_of
from test_model_bindings import Setup, samples
from test_multi_party import mp_context

HE = new_mockup(16, 40)
ENC = k.Encoder(HE)
TT = k.TTEncoder(HE)
FE = k.FunctionEvaluator(HE)
TFE = k.TTFunctionEvaluator(HE)
BASES = (0.5, -0.25, 0.125)


def tile(base):
    return ENC.encode_encrypt(base + np.arange(16) / 64)


def tiles(*bases):
    return k.CTileVector([tile(b) for b in bases])


def tensor(base):
    return TT.encode_encrypt(shape_of(k.TTDim(4, 4), k.TTDim(4, 4)), base + np.arange(16.0).reshape(4, 4) / 32)


def indicator_vector():
    return TT.encode_encrypt(shape_of(k.TTDim(4, 16, is_interleaved=True), k.TTDim(1, 1)),
                             np.array([[1.0], [0.0], [1.0], [1.0]]))


def state(*objects, tt=TT):
    """What the objects hold: the slots and chain index of every tile and tile tensor (None for an empty
    tile; tensors decrypted by tt), element by element for the list types, batch by batch and item by item
    for encrypted data, and the saved bytes of protocol messages."""
    res = []
    for x in objects:
        if isinstance(x, k.CTile):
            res.append(None if x.is_empty() else (ENC.decrypt_decode_double(x).tolist(), x.get_chain_index()))
        elif isinstance(x, k.CTileTensor):
            res.append((tt.decrypt_decode_double(x).tolist(), x.get_chain_index()))
        elif isinstance(x, (k.CTileVector, k.CTileTensorVector)):
            res.append(("list", state(*x, tt=tt)))
        elif isinstance(x, k.EncryptedBatch):
            res.append(("batch", state(*(x.get_item(i) for i in range(x.get_num_items())), tt=tt)))
        elif isinstance(x, k.EncryptedData):
            res.append(("data", state(*(x.get_batch(b) for b in range(x.get_num_batches())), tt=tt)))
        elif isinstance(x, k.ProtocolMessageVector):
            res.append(("messages", [m.save_to_buffer() for m in x]))
        else:
            raise TypeError(type(x))
    return res


# ----- Sound: the aliased call gives what the call on copies gives -----

def two_tile_extremes():
    """FunctionEvaluator.min of two tiles: (aliased, on copies) per alias."""
    cases = {}
    for name, (dst, src) in {"result is a": (0, 2), "result is b": (0, 3), "indicator is a": (1, 2),
                             "indicator is b": (1, 3), "a is b": (3, 2)}.items():
        def aliased(dst=dst, src=src):
            args = [tile(0), tile(0), tile(0.25), tile(-0.5)]
            args[dst] = args[src]
            FE.min(*args, 3, 2, 2)
            return state(args[0], args[1])

        def copies(dst=dst):
            r, i, a, b = tile(0), tile(0), tile(0.25), tile(-0.5)
            FE.min(r, i, a, k.CTile(a) if dst == 3 else b, 3, 2, 2)
            return state(r, i)
        cases["min of two tiles, " + name] = (aliased, copies)
    return cases


def min_of_a_list_into_one_of_its_values():
    cs = tiles(*BASES)
    ind = k.CTileVector()
    FE.min(cs[1], ind, cs, 3, 2, 2)
    return state(cs, ind)


def min_of_a_list_on_copies_put_into_the_values():
    cs, ind, r = tiles(*BASES), k.CTileVector(), tile(0)
    FE.min(r, ind, cs, 3, 2, 2)
    cs[1] = r
    return state(cs, ind)


def min_of_a_list_whose_indicators_replace_it(n):
    def aliased():
        cs, r = tiles(*BASES[:n]), tile(0)
        FE.min(r, cs, cs, 3, 2, 2)
        return state(r, cs)

    def copies():
        cs, ind, r = tiles(*BASES[:n]), k.CTileVector(), tile(0)
        FE.min(r, ind, cs, 3, 2, 2)
        return state(r, ind)
    return aliased, copies


def polynomial_on_a_coefficient(i, with_chain_indexes):
    extra = ([0, 0, 0],) if with_chain_indexes else ()

    def aliased():
        coefs = tiles(*BASES)
        FE.poly_eval_in_place(coefs[i], coefs, *extra)
        return state(coefs)

    def copies():
        coefs = tiles(*BASES)
        x = k.CTile(coefs[i])
        FE.poly_eval_in_place(x, coefs, *extra)
        coefs[i] = x
        return state(coefs)
    return aliased, copies


def result_is_source(call, make):
    """call(res, src) given one object, and given a separate result."""
    def aliased():
        x = make()
        call(x, x)
        return state(x)

    def copies():
        x = make()
        r = k.CTile(HE) if isinstance(x, k.CTile) else k.CTileTensor(HE)
        call(r, x)
        return state(r)
    return aliased, copies


def self_operand(method, *args, make=lambda: tile(0.25), written=0):
    """x.method(x, *args) against x.method(copy of x, *args); written tells which of the two the method
    writes (0 self, 1 the argument)."""
    def aliased():
        x = make()
        getattr(x, method)(x, *args)
        return state(x)

    def copies():
        x = make()
        y = type(x)(x)
        getattr(x, method)(y, *args)
        return state((x, y)[written])
    return aliased, copies


def compared_with_itself():
    def aliased():
        x = tile(0.25)
        FE.compareInPlace(x, x, 3, 2, 2)
        return state(x)

    def copies():
        x = tile(0.25)
        FE.compareInPlace(x, k.CTile(x), 3, 2, 2)
        return state(x)
    return aliased, copies


def product_into_one_of_the_factors():
    def aliased():
        ts = k.CTileTensorVector([tensor(0.5), tensor(-0.25), tensor(0.125)])
        TFE.multiply_many(ts[1], ts)
        return state(ts)

    def copies():
        ts = k.CTileTensorVector([tensor(0.5), tensor(-0.25), tensor(0.125)])
        out = k.CTileTensor(HE)
        TFE.multiply_many(out, ts)
        ts[1] = out
        return state(ts)
    return aliased, copies


def layer_two_of_layer_one():
    def layer_one():
        one = k.CTileTensor(HE)
        TFE.partial_sums_indicators_get_layer_one(one, indicator_vector())
        return one

    def aliased():
        x = layer_one()
        TFE.partial_sums_indicators_get_layer(x, x, x, 2)
        return state(x)

    def copies():
        x, r = layer_one(), k.CTileTensor(HE)
        TFE.partial_sums_indicators_get_layer(r, x, k.CTileTensor(x), 2)
        return state(r)
    return aliased, copies


@pytest.fixture(scope="module")
def lr():
    return Setup()


def predict_into_the_inputs(lr, data_form):
    """HeModel.predict(x, x): the predictions of the batches (items) given are appended to them, as predict
    appends them to a copy."""
    def inputs():
        data = lr.encrypt(samples(20))
        return data if data_form else data.get_batch(0)

    def aliased():
        x = inputs()
        lr.model.predict(x, x)
        return state(x, tt=k.TTEncoder(lr.he))

    def copies():
        x = inputs()
        out = k.EncryptedData(lr.he) if data_form else k.EncryptedBatch(lr.he)
        if data_form:
            out.add_encrypted_data(x)
        else:
            for i in range(x.get_num_items()):
                out.add_item(x.get_item(i))
        lr.model.predict(out, x)
        return state(out, tt=k.TTEncoder(lr.he))
    return aliased, copies


def appended_to_itself(lr):
    def aliased():
        x = lr.encrypt(samples(20))
        x.add_encrypted_data(x)
        return state(x, tt=k.TTEncoder(lr.he))

    def copies():
        x = lr.encrypt(samples(20))
        x.add_encrypted_data(lr.encrypt(samples(20)))
        return state(x, tt=k.TTEncoder(lr.he))
    return aliased, copies


SOUND = {
    **two_tile_extremes(),
    "min of a list into one of its values": (min_of_a_list_into_one_of_its_values,
                                             min_of_a_list_on_copies_put_into_the_values),
    "min of a list whose indicators replace the values": min_of_a_list_whose_indicators_replace_it(3),
    "min of one tile whose indicator replaces it": min_of_a_list_whose_indicators_replace_it(1),
    **{f"polynomial on coefficient {i}{' with chain indexes' if ci else ''}": polynomial_on_a_coefficient(i, ci)
       for i in range(3) for ci in (False, True)},
    "poly_eval into its source": result_is_source(lambda r, s: FE.poly_eval(r, s, [0.1, 0.2, 0.3]),
                                                  lambda: tile(0.25)),
    "composite polynomial into its source": result_is_source(
        lambda r, s: FE.composite_polynomial_evaluation(r, s, [[0.1, 0.2, 0.3], [0, 2]]), lambda: tile(0.25)),
    "pow into its source": result_is_source(lambda r, s: FE.pow(r, s, 3), lambda: tile(0.25)),
    "sigmoid into its source": result_is_source(
        lambda r, s: FE.sigmoid(r, s, k.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL), lambda: tile(0.25)),
    "compare a tile in place with itself": compared_with_itself(),
    **{f"tile {m} by itself": self_operand(m) for m in ("add", "sub", "multiply", "multiply_raw", "add_tile")},
    **{f"tensor {m} by itself": self_operand(m, make=lambda: tensor(0.25))
       for m in ("add", "sub", "multiply", "multiply_raw", "multiply_tile_tensor")},
    "tensor multiply_and_sum by itself": self_operand("multiply_and_sum", 0, make=lambda: tensor(0.25)),
    "tensor multiply_and_sum_to itself": self_operand("multiply_and_sum_to", [0, 1], make=lambda: tensor(0.25),
                                                      written=1),
    "product of tensors into one of them": product_into_one_of_the_factors(),
    "layer zero into its indicators": result_is_source(TFE.partial_sums_indicators_get_layer_zero,
                                                       indicator_vector),
    "layer one into its indicators": result_is_source(TFE.partial_sums_indicators_get_layer_one,
                                                      indicator_vector),
    "layer two into both of its layers": layer_two_of_layer_one(),
    "vertical vector into its source": result_is_source(TFE.reshape_vector_horizontal_to_vertical,
                                                        indicator_vector),
    "Lagrange basis into its source": result_is_source(
        lambda r, s: TFE.compute_Lagrange_Basis(r, s, [0.0, 0.5, 1.0], 1), indicator_vector),
}

# name: (the two calls made on the model's setup, the batches or items the result holds)
MODEL_SOUND = {
    "predict into the input data": (lambda lr: predict_into_the_inputs(lr, True), 4),
    "predict into the input batch": (lambda lr: predict_into_the_inputs(lr, False), 2),
    "encrypted data appended to itself": (appended_to_itself, 4),
}


@pytest.mark.parametrize("name", SOUND)
def test_the_aliased_call_gives_what_the_call_on_copies_gives(name):
    aliased, copies = SOUND[name]
    assert aliased() == copies()


@pytest.mark.parametrize("name", MODEL_SOUND)
def test_model_calls_given_one_object_twice(lr, name):
    calls, size = MODEL_SOUND[name]
    aliased, copies = calls(lr)
    got = aliased()
    assert len(got[0][1]) == size
    assert got == copies()


# ----- Refused: ValueError before anything changes -----

RESULT_IN_INDICATORS = ("MinMaxEvaluator::min: the result must not be an element of the indicators, which this "
                        "call replaces")


REFUSED = {
    "min of a list into an item of its indicators, which it resizes": (
        lambda: (tiles(0.1), tiles(0.2, 0.4)),
        lambda ind, cs: FE.min(ind[0], ind, cs, 3, 2, 2), RESULT_IN_INDICATORS),
    "min of a list into an item of its values, which the indicators replace": (
        lambda: (tiles(*BASES),),
        lambda cs: FE.min(cs[0], cs, cs, 3, 2, 2), RESULT_IN_INDICATORS),
    "min of two tiles, the result and the indicator one tile": (
        lambda: (tile(0.25), tile(-0.5)),
        lambda t, u: FE.min(t, t, t, u, 3, 2, 2),
        "MinMaxEvaluator: the result and the indicator must be different tiles"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_the_aliased_call_is_refused_and_changes_nothing(name):
    make, call, message = REFUSED[name]
    args = make()
    before = state(*args)
    with pytest.raises(ValueError) as e:
        call(*args)
    assert str(e.value) == message
    assert state(*args) == before


def test_a_protocol_round_given_one_list_twice_is_refused_and_changes_nothing():
    sent = k.ProtocolMessageVector()
    k.InitProtocol(mp_context(1, [1, 2], 1, 2)).execute_next_round(sent, k.ProtocolMessageVector())
    assert len(sent) == 1
    receiver = k.InitProtocol(mp_context(2, [1, 2], 1, 2))
    before = state(sent)
    with pytest.raises(ValueError, match="the output and input message vectors must be different objects"):
        receiver.execute_next_round(sent, sent)
    assert state(sent) == before
    assert receiver.get_current_round() == 1

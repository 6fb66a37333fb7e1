"""A call that fails changes none of its arguments, on the mockup and on SEAL_CKKS: evaluators given a tile or a
tile tensor with fewer levels than they consume, a count they cannot reach or an unknown composition string, and
products whose operands would meet with no level left. Every argument is compared before and after: its chain
index and its saved form (values, chain index and scale). Device ids and sorting bounds that cannot be right are
refused where they enter. (The surface walk of test_wrong_types.py gives every call of the module such mistakes
on the mockup.)"""

import math

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


class Env:
    def __init__(self, backend):
        slots = 16 if backend == "Mockup" else 1024
        req = k.HeConfigRequirement.insecure(slots, 3, 40, 20 if backend == "Mockup" else 10)
        if backend == "Mockup":
            self.he = k.MockupContext()
            self.he.init(req)
        else:
            self.he = k.HeContext.create(backend, req)
        self.slots = slots
        self.enc, self.tt = k.Encoder(self.he), k.TTEncoder(self.he)
        self.fe, self.tfe = k.FunctionEvaluator(self.he), k.TTFunctionEvaluator(self.he)

    def tile(self, ci=-1):
        return self.enc.encode_encrypt(0.4 * np.sin(np.arange(self.slots) + 1.0), ci)

    def tensor(self, ci=-1):
        return self.tt.encode_encrypt(k.TTShape([2, self.slots // 2]), np.full((2, 8), 0.5), ci)


@pytest.fixture(scope="module", params=["Mockup", "SEAL_CKKS"])
def env(request):
    return Env(request.param)


# (name, a function of the environment returning the arguments to judge and the call).
CASES = [
    ("TTFunctionEvaluator.gelu_by_sigmoid, an unknown composition",
     lambda e: (e.tensor(),), lambda e, x: e.tfe.gelu_by_sigmoid(x, 1.0, "abc")),
    ("TTFunctionEvaluator.sign_in_place at chain index 1",
     lambda e: (e.tensor(1),), lambda e, x: e.tfe.sign_in_place(x, 1, 1)),
    ("TTFunctionEvaluator.relu at chain index 1",
     lambda e: (e.tensor(1),), lambda e, x: e.tfe.relu(x, -1.0, 1.0)),
    ("TTFunctionEvaluator.pow_in_place to the power 10**6",
     lambda e: (e.tensor(),), lambda e, x: e.tfe.pow_in_place(x, 10**6)),
    ("FunctionEvaluator.sign_in_place at chain index 1",
     lambda e: (e.tile(1),), lambda e, x: e.fe.sign_in_place(x, 1, 1)),
    ("FunctionEvaluator.pow_in_place to the power 10**6",
     lambda e: (e.tile(),), lambda e, x: e.fe.pow_in_place(x, 10**6)),
    ("FunctionEvaluator.compareInPlace at chain index 1",
     lambda e: (e.tile(1), e.tile()), lambda e, a, b: e.fe.compareInPlace(a, b, 1, 1, 1.0)),
    ("CTile.multiply, the operand at chain index 0",
     lambda e: (e.tile(), e.tile(0)), lambda e, a, b: a.multiply(b)),
    ("CTile.nullify_imaginary_part at chain index 0",
     lambda e: (e.tile(0),), lambda e, x: x.nullify_imaginary_part()),
    ("CTileTensor.multiply_and_sum_to, self at chain index 0",
     lambda e: (e.tensor(0), e.tensor()), lambda e, a, res: a.multiply_and_sum_to(res, 1)),
    ("CTileTensor.multiply_over_dim at chain index 1",
     lambda e: (e.tensor(1),), lambda e, x: x.multiply_over_dim(1)),
]


def held(x):
    return x.get_chain_index(), x.save_to_buffer()


@pytest.mark.parametrize("name, make, call", CASES, ids=[c[0] for c in CASES])
def test_a_failed_call_leaves_its_arguments_as_they_were(env, name, make, call):
    args = make(env)
    before = [held(x) for x in args]
    with pytest.raises((ValueError, RuntimeError)):
        call(env, *args)
    assert [held(x) for x in args] == before


def test_device_ids_out_of_range_are_refused_where_they_enter(env):
    for obj in (env.he, k.Encoder(env.he)):
        was = obj.get_default_device()
        for bad in (10**6, 1000, -1):
            with pytest.raises(ValueError, match=f"the device id {bad} is out of range \\(expected 0 to 999\\)"):
                obj.set_default_device(k.DeviceType.DEVICE_CPU, bad)
            assert obj.get_default_device() == was
    x = env.tile()
    with pytest.raises(ValueError, match="out of range"):
        x.to_device(k.DeviceType.DEVICE_CPU, 10**6)
    t = env.tensor()
    with pytest.raises(ValueError, match="out of range"):
        t.to_device(k.DeviceType.DEVICE_GPU, -1)
    assert x.get_current_device() == t.get_current_device() == env.he.get_default_device()


def test_sort_bounds_that_cannot_be_right_are_refused(env):
    net = k.SortNetwork()
    net.create_batcher_sort(1)
    for bound in (math.inf, -math.inf, math.nan, 0.0, -1.0):
        x = env.tensor()
        before = held(x)
        with pytest.raises(ValueError, match="maxPossibleAbsOfDiff must be a positive finite"):
            env.tfe.sort_along_dim(x, net, 0, 1, 1, bound)
        assert held(x) == before
    x = env.tensor()
    with pytest.raises(ValueError, match="gRep and fRep"):
        env.tfe.sort_along_dim(x, net, 0, 0, 0, 1.0)
    # An empty network sorts nothing, but would still fill the tensor with NaN.
    with pytest.raises(ValueError, match="maxPossibleAbsOfDiff"):
        env.tfe.sort_along_dim(x, k.SortNetwork(), 1, 1, 1, math.inf)

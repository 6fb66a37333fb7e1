"""The profile search prices its candidates with the backend's measured costs and considers only what they
cover: the README's logistic regression compiles for every backend option with the default run requirements,
secure and not secure, at a slot count the measures hold, and a slot count they lack is left out with a
reason that names the measures file and a key it lacks."""

import json
import os

import pytest

import _pykestrova_cppwrappers as k

WEIGHTS = b'{"coef_": [[1.5, -2.0, 0.5]], "intercept_": [0.25]}'  # the README's model

MEASURES = {
    "SEAL_CKKS": "seal.json",
    "OpenFHE_CKKS": "openfhe-ckks.json",
    "Lattigo_CKKS": "lattigo.json",
}


def measured_slot_counts(backend):
    """The slot counts of the time keys ("time.<operation>.<slots>.<chain index>") of a measures file."""
    path = os.path.join(os.environ["KESTROVA_RESOURCES_DIR"], "optimizer", MEASURES[backend])
    with open(path) as f:
        tree = json.load(f)
    return {int(slots) for costs in tree["time"].values() for slots in costs}


def requirements(backend, secure):
    req = k.HeRunRequirements()
    req.set_he_context_options([backend])
    req.optimize_for_batch_size(64)
    if not secure:
        req.set_not_secure()
    return req


@pytest.mark.parametrize("secure", [True, False], ids=["secure", "not secure"])
@pytest.mark.parametrize("backend", sorted(MEASURES))
def test_the_readme_model_compiles_for_every_backend(backend, secure):
    plain = k.PlainModel.create(k.PlainModelHyperParams(), [WEIGHTS], ["model.json"])
    profile = k.HeModel.compile(plain, requirements(backend, secure))
    assert profile is not None
    assert profile.get_context_name() == backend
    req = profile.get_he_config_requirement()
    assert req.num_slots in measured_slot_counts(backend)
    assert (req.security_level == 0) != secure


def test_a_slot_count_without_measures_is_left_out_naming_the_file_and_the_key(capfd):
    assert 65536 not in measured_slot_counts("OpenFHE_CKKS")
    plain = k.PlainModel.create(k.PlainModelHyperParams(), [WEIGHTS], ["model.json"])
    req = requirements("OpenFHE_CKKS", True)
    req.set_fixed_num_slots(65536)
    assert k.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    assert (
        "The measures of OpenFHE_CKKS hold no cost for 65536 slots: optimizer/openfhe-ckks.json has no key "
        "time.<operation>.65536.<chain index> (such as time.encode.65536.0)" in out
    )

"""Parameter sets, traits, devices, requirements and the configurations they
carry."""

import json

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


# ----- PublicFunctions and JsonBasedParameters -----

def test_public_functions_defaults_and_clear():
    pf = k.PublicFunctions()
    assert pf.encrypt and pf.relinearize
    assert pf.rotate == k.RotationSetType.DEFAULT_ROTATIONS
    assert pf.conjugate == k.ConjugationSupport.DEFAULT
    steps = pf.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.shape == (0,)
    assert pf.get_bool("hierarchicalKeys") is False
    assert pf.get_int("hierarchicalRatio") == 0
    pf.set_bool("hierarchicalKeys", True)
    pf.clear()
    assert not pf.encrypt and not pf.relinearize
    assert pf.rotate == k.RotationSetType.NO_ROTATIONS
    assert pf.conjugate == k.ConjugationSupport.FALSE
    assert pf.get_rotation_steps().size == 0
    assert pf.get_bool("hierarchicalKeys") is True


def test_rotation_steps_conversions():
    pf = k.PublicFunctions()
    pf.set_rotation_steps([1, -1, 4])
    got = pf.get_rotation_steps()
    assert got.dtype == np.int32 and got.tolist() == [1, -1, 4]
    pf.set_rotation_steps(np.array([[1, 2], [3, 4]]))
    assert pf.get_rotation_steps().tolist() == [1, 2, 3, 4]
    pf.set_rotation_steps(np.array([2.7, -3.2]))
    assert pf.get_rotation_steps().tolist() == [2, -3]
    got = pf.get_rotation_steps()
    got[0] = 99
    assert pf.get_rotation_steps()[0] == 2
    with pytest.raises(TypeError):
        pf.set_rotation_steps("abc")


def test_enum_properties_through_text():
    pf = k.PublicFunctions()
    for text, expected in [("custom", k.RotationSetType.CUSTOM_ROTATIONS),
                           ("no", k.RotationSetType.NO_ROTATIONS),
                           ("whatever", k.RotationSetType.NO_ROTATIONS)]:
        pf.set_string("rotate", text)
        assert pf.rotate == expected
    pf.rotate = k.RotationSetType.DEFAULT_ROTATIONS
    # A value outside the enumeration is refused and changes nothing.
    with pytest.raises(ValueError, match="^7 is not a valid RotationSetType$"):
        pf.rotate = k.RotationSetType(7)
    assert pf.get_string("rotate") == "default"
    pf.conjugate = k.ConjugationSupport.TRUE
    assert pf.get_string("conjugate") == "true"
    assert k.RotationSetType.CUSTOM_ROTATIONS == 2
    assert k.RotationSetType.CUSTOM_ROTATIONS == k.ConjugationSupport.TRUE
    assert k.RotationSetType(2) == k.RotationSetType.CUSTOM_ROTATIONS
    assert not hasattr(k, "CUSTOM_ROTATIONS")
    assert not hasattr(k, "TRUE")


def test_parse_follows_the_scheme_type():
    pf = k.PublicFunctions()
    pf.parse("encrypt", "false")
    assert pf.encrypt is False
    pf.parse("rotationSteps", "[2, 8]")
    assert pf.get_rotation_steps().tolist() == [2, 8]
    pf.parse("rotate", "custom")
    assert pf.rotate == k.RotationSetType.CUSTOM_ROTATIONS
    with pytest.raises(RuntimeError):
        pf.parse("encrypt", "not json")
    assert pf.encrypt is False


def test_typed_access_errors():
    pf = k.PublicFunctions()
    pf.set_int("encrypt", 1)
    with pytest.raises(RuntimeError, match="type must be boolean, but is number"):
        pf.encrypt
    assert pf.get_int("encrypt") == 1
    with pytest.raises(RuntimeError, match="type must be string, but is number"):
        pf.get_string("encrypt")
    msg = ("JsonBasedParameters::validateKeyInScheme - the given key (nokey) is "
           "not part of the scheme of this JsonBasedParameters object.")
    for call in (lambda: pf.set_bool("nokey", True), lambda: pf.set_int("nokey", 1),
                 lambda: pf.set_string("nokey", "x"), lambda: pf.parse("nokey", "1"),
                 lambda: pf.help("nokey")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == msg
    with pytest.raises(RuntimeError):
        pf.get_bool("nokey")  # never stored: reported, nothing read
    with pytest.raises(TypeError):
        pf.set_int("hierarchicalRatio", 2**31)


def test_help_prints_the_scheme(capfd):
    pf = k.PublicFunctions()
    pf.help()
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 9
    assert lines[0].startswith('Parameter "conjugate" (ConjugationSupport): ')
    assert lines[-1].startswith('Parameter "rotationSteps" (int): ')
    pf.help("encrypt")
    assert capfd.readouterr().out.startswith('Parameter "encrypt" (bool): ')


def test_save_and_load_json_files(workdir):
    pf = k.PublicFunctions()
    pf.clear()
    pf.set_rotation_steps([3, 5])
    pf.save("pf.json")
    with open("pf.json") as f:
        assert json.load(f)["rotationSteps"] == [3, 5]
    other = k.PublicFunctions()
    other.load("pf.json")
    assert repr(other) == repr(pf)
    with open("extra.json", "w") as f:
        json.dump({"someKey": "v"}, f)
    other.load("extra.json")
    assert other.get_string("someKey") == "v"
    with pytest.raises(RuntimeError, match="Failed to open file"):
        other.load("missing.json")


def test_internal_flags_are_one_object():
    a = k.kestrova_internal_flags()
    b = k.kestrova_internal_flags()
    assert isinstance(a, k.JsonBasedParameters)
    key = "pruneZeroPTiles"
    old = a.get_bool(key)
    try:
        a.set_bool(key, not old)
        assert b.get_bool(key) == (not old)
    finally:
        a.set_bool(key, old)


# ----- DeviceType and HeTraits -----

def test_device_type():
    assert k.DEVICE_CPU == 0 and k.DEVICE_GPU == 1
    assert int(k.DEVICE_GPU) == 1
    assert k.DeviceType(0) == k.DEVICE_CPU
    assert k.DEVICE_GPU is k.DeviceType.DEVICE_GPU


def test_traits_are_copies(mockup):
    t = mockup.get_traits()
    assert isinstance(t, k.HeTraits)
    old = t.supports_bootstrapping
    t.supports_bootstrapping = not old
    assert t.supports_bootstrapping == (not old)
    assert mockup.get_traits().supports_bootstrapping == old
    # supports_bootstrap_utils is a different key.
    before = t.supports_bootstrap_utils
    t.supports_bootstrapping = not t.supports_bootstrapping
    assert t.supports_bootstrap_utils == before
    t.arithmetic_modulus = 2**63
    assert t.arithmetic_modulus == 2**63
    with pytest.raises(TypeError):
        t.arithmetic_modulus = -1
    with pytest.raises(TypeError):
        t.arithmetic_modulus = 1.5
    assert not hasattr(t, "get_bool")


def test_traits_report_the_backend(seal):
    traits = seal.get_traits()
    assert traits.supports_complex_numbers is True
    assert traits.is_debug_empty is False


# ----- HeConfigRequirement -----

def test_requirement_construction():
    req = k.HeConfigRequirement(16384, 3, 40, 10)
    assert (req.num_slots, req.multiplication_depth) == (16384, 3)
    assert (req.fractional_part_precision, req.integer_part_precision) == (40, 10)
    assert req.security_level == 128 and req.plaintext_modulus == -1
    assert req.bootstrappable is False and req.automatic_bootstrapping is False
    assert req.bootstrap_config is None
    with pytest.raises(RuntimeError, match="does not have multi-party configuration"):
        req.get_multi_party_config()
    assert k.HeConfigRequirement(16384, 3, 40, 10, security_level=256).security_level == 256
    for level in (127, 0):
        with pytest.raises(RuntimeError, match="securityLevel >= 128"):
            k.HeConfigRequirement(16384, 3, 40, 10, level)
    with pytest.raises(TypeError):
        k.HeConfigRequirement()


def test_insecure_requirement_and_field_setters():
    req = k.HeConfigRequirement.insecure(1024, 2)
    assert (req.fractional_part_precision, req.integer_part_precision) == (-1, -1)
    assert req.security_level == 0
    req.security_level = 0
    with pytest.raises(TypeError):
        req.num_slots = 2**31
    assert req.num_slots == 1024
    assert "1024" in repr(req)


def test_requirement_public_functions_by_reference():
    req = k.HeConfigRequirement(16384, 3, 40, 10)
    pf = req.public_functions
    pf.encrypt = False
    assert req.public_functions.encrypt is False
    mine = k.PublicFunctions()
    req.public_functions = mine
    mine.relinearize = False
    assert req.public_functions.relinearize is True
    assert req.public_functions.encrypt is True


def test_requirement_bootstrap_config():
    req = k.HeConfigRequirement(16384, 3, 40, 10)
    bc = k.BootstrapConfig()
    bc.target_chain_index = 5
    req.bootstrap_config = bc
    bc.target_chain_index = 6  # a copy was stored
    assert req.bootstrap_config.target_chain_index == 5
    stored = req.bootstrap_config
    stored.target_chain_index = 7  # by reference
    assert req.bootstrap_config.target_chain_index == 7
    req.bootstrap_config = None
    assert req.bootstrap_config is None


def test_requirement_multi_party_config_is_copied():
    req = k.HeConfigRequirement(16384, 3, 40, 10)
    mp = k.MultiPartyConfig()
    mp.participant_id = 3
    req.set_multi_party_config(mp)
    mp.participant_id = 4
    got = req.get_multi_party_config()
    assert got.participant_id == 3
    got.participant_id = 5
    assert req.get_multi_party_config().participant_id == 3
    mp2 = k.MultiPartyConfig()
    mp2.set_key_owners_ids([1, 2])
    req.set_multi_party_config(mp2)
    assert req.get_multi_party_config().get_key_owners_ids().tolist() == [1, 2]


# ----- BootstrapConfig -----

def test_bootstrap_config():
    bc = k.BootstrapConfig()
    assert (bc.support_complex_data, bc.duplicate_real_input, bc.target_chain_index,
            bc.verbose, bc.store_enc_matrices, bc.load_enc_matrices, bc.range) == (
        False, False, -1, k.VERBOSITY_NONE, True, True, k.BootstrapRange.DEFAULT_RANGE)
    assert k.BootstrapRange.UNIT_RANGE == 1
    assert k.BootstrapRange(2) == k.BootstrapRange.EXTENDED_RANGE
    assert not hasattr(k, "UNIT_RANGE")
    with pytest.raises(TypeError):
        bc.target_chain_index = 3.0
    with pytest.raises(TypeError):
        bc.verbose = 1
    assert bc.target_chain_index == -1 and bc.verbose == k.VERBOSITY_NONE


# ----- MultiPartyConfig -----

def test_multi_party_config():
    mp = k.MultiPartyConfig()
    assert (mp.participant_id, mp.initiator_id, mp.aggregator_id) == (-1, 0, 0)
    ids = mp.get_key_owners_ids()
    assert ids.dtype == np.int32 and ids.shape == (0,)
    assert mp.num_key_owners() == 0
    assert not (mp.is_key_owner() or mp.is_initiator() or mp.is_aggregator())
    mp.participant_id = 0
    assert mp.is_initiator() and mp.is_aggregator()
    mp.set_key_owners_ids([3, 1, 3])
    assert mp.get_key_owners_ids().tolist() == [3, 1, 3] and mp.num_key_owners() == 3
    assert mp.is_id_key_owner(1) and not mp.is_id_key_owner(2)
    mp.set_key_owners_ids(np.array([[1, 2], [3, 4]], dtype=np.int32))
    assert mp.get_key_owners_ids().tolist() == [1, 2, 3, 4]
    mp.set_key_owners_ids([])
    assert mp.num_key_owners() == 0
    with pytest.raises(TypeError):
        mp.set_key_owners_ids(ids=[1])
    with pytest.raises(TypeError):
        mp.is_id_key_owner(2**40)


def test_multi_party_role():
    assert k.MultiPartyRole(4) == k.MultiPartyRole.MP_PLAINTEXT_AGGREGATOR
    assert int(k.MP_CIPHERTEXT_HOLDER) == 3
    assert k.MP_KEY_OWNER == 0
    assert k.MP_INITIATOR is k.MultiPartyRole.MP_INITIATOR
    assert k.MP_KEY_OWNER != None  # noqa: E711


# ----- PlainShape and DataPacking -----

def test_plain_shape():
    ps = k.PlainShape()
    assert ps.get_shape() == [] and ps.get_batch_dimension() is None
    clone = k.PlainShape()
    clone.load_from_buffer(ps.save_to_buffer())
    assert clone.get_shape() == []

"""HeContext and the backend context classes, on the simulated backends."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import MOCKUP_SLOTS, mockup_requirement


def test_registry_and_create():
    assert k.HeContext.is_registered_context("Mockup_Mockup")
    assert k.HeContext.is_registered_context("SEAL_CKKS")
    assert not k.HeContext.is_registered_context("mockup_mockup")
    he = k.HeContext.create("Mockup_Mockup", mockup_requirement())
    assert type(he) is k.MockupContext
    assert he.slot_count() == MOCKUP_SLOTS
    with pytest.raises(RuntimeError, match="No registered HE context under the name Nope"):
        k.HeContext.create("Nope", mockup_requirement())


def test_create_from_a_prioritised_list():
    he = k.HeContext.create(["Nope", "Mockup_Mockup"])
    assert type(he) is k.MockupContext
    he.init(mockup_requirement())
    assert he.slot_count() == MOCKUP_SLOTS
    for names in ([], ["Nope"]):
        with pytest.raises(ValueError, match="No suitable HE context found"):
            k.HeContext.create(names)
    with pytest.raises(TypeError):
        k.HeContext.create("Mockup_Mockup")  # a str is not a list of names


def test_init_is_once_only(mockup):
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        mockup.init(mockup_requirement())
    with pytest.raises(RuntimeError, match="not feasible"):
        k.MockupContext().init(k.HeConfigRequirement(16, 3, 40, 20))
    with pytest.raises(TypeError):
        k.MockupContext().init(None)


@pytest.mark.parametrize("name, req, error, reason", [
    ("Mockup_Mockup", k.HeConfigRequirement(16, 3, 40, 20), RuntimeError,
     "the mockup computes in the clear and is built only at security level 0, not 128"),
    ("Mockup_Mockup", k.HeConfigRequirement.insecure(2**24 + 1, 3, 40, 20), ValueError,
     "HeConfigRequirement: the number of slots must be 1 to 16777216, but is 16777217"),
    ("SEAL_CKKS", k.HeConfigRequirement(8192, 30, 50, 10), RuntimeError,
     "the 32 primes need 50 x (30 + 2) + 2 x 10 = 1620 bits, more than the modulus budget of 438 bits"),
    ("OpenFHE_CKKS", k.HeConfigRequirement(8192, 2, 25, 10), RuntimeError,
     "a fractional part of 25 bits is outside the 28 to 60 bits of this backend's scaling primes"),
])
def test_refusals_name_their_reason(name, req, error, reason):
    # The rule that refuses, with its numbers, after the backend's own words.
    prefix = "Given configuration requirement is not feasible: " if error is RuntimeError else ""
    with pytest.raises(error) as refused:
        k.HeContext.create(name, req)
    assert str(refused.value).startswith(prefix + reason)


def test_queries(mockup):
    assert mockup.has_secret_key()
    assert isinstance(mockup.get_context_id(), int)
    assert mockup.get_library_name() == k.MOCKUP_LIBRARY_NAME
    assert mockup.get_scheme_name() == k.MOCKUP_SCHEME_NAME
    sig = mockup.print_signature()
    assert sig.endswith("\n") and "Mockup context" in sig
    chain = mockup.get_modulus_chain()
    assert chain.dtype == np.uint64 and chain.ndim == 1
    req = mockup.get_he_config_requirement()
    req.num_slots = 4
    assert mockup.get_he_config_requirement().num_slots == MOCKUP_SLOTS
    pf = mockup.get_public_functions()
    pf.encrypt = not pf.encrypt
    assert mockup.get_public_functions().encrypt != pf.encrypt
    assert mockup.public_functions_supported(k.PublicFunctions()) in (True, False)
    assert mockup.get_min_feasible_num_slots(mockup_requirement()) == 4


def test_devices(mockup):
    assert mockup.get_default_device() == (k.DEVICE_CPU, 0)
    assert mockup.get_num_devices_of_type(k.DEVICE_CPU) == 1
    with pytest.raises(RuntimeError, match="Hybrid utilization"):
        mockup.set_default_device(k.DEVICE_GPU, 1, True)
    assert mockup.get_default_device() == (k.DEVICE_GPU, 1)
    assert mockup.get_hybrid_device_utilization() is False
    mockup.set_default_device(type=k.DEVICE_CPU)
    assert mockup.get_default_device() == (k.DEVICE_CPU, 0)


def test_default_scale_and_automatic_bootstrapping(mockup):
    mockup.set_default_scale(8.0)
    assert mockup.get_default_scale() == 8.0
    mockup.set_automatic_bootstrapping(False)
    with pytest.raises(RuntimeError, match="This HeContext does not support bootstrapping."):
        mockup.set_automatic_bootstrapping(True)
    assert mockup.get_automatic_bootstrapping() is False


def test_save_and_load_through_bytes_and_files(mockup, workdir):
    data = mockup.save_to_buffer()
    assert mockup.save_to_file("he.bin") == len(data)
    assert (workdir / "he.bin").read_bytes() == data
    loaded = mockup.clone()
    assert type(loaded) is k.MockupContext
    loaded.load_from_buffer(data + b"trailing bytes are ignored")
    assert loaded.get_context_id() == mockup.get_context_id()
    assert loaded.slot_count() == mockup.slot_count()
    other = mockup.clone()
    assert other.load_from_file("he.bin") == len(data)
    with pytest.raises(RuntimeError, match="already been initialized"):
        loaded.load_from_buffer(data)
    with pytest.raises(TypeError):
        mockup.clone().load_from_buffer(bytearray(data))
    with pytest.raises(RuntimeError, match="Context for SEAL_CKKS trying to read a context for Mockup_Mockup"):
        k.SealCkksContext().load_from_buffer(data)
    anywhere = k.load_he_context(data)
    assert type(anywhere) is k.MockupContext
    assert type(k.load_he_context_from_file("he.bin")) is k.MockupContext
    with pytest.raises(RuntimeError, match="Failed to open file nothere.bin"):
        k.load_he_context_from_file("nothere.bin")
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        k.MockupContext().save_to_buffer()


def test_save_with_public_functions_keyword(mockup, workdir):
    pf = mockup.get_public_functions()
    assert mockup.save_to_file("a.bin", public_fuctions=pf) > 0
    with pytest.raises(TypeError):
        mockup.save_to_file("b.bin", public_functions=pf)
    assert mockup.save_to_buffer(public_functions=pf) == mockup.save_to_buffer()


def test_secret_key_bytes(mockup, workdir):
    key = mockup.save_secret_key()
    assert key == mockup.save_secret_key(seed_only=False)
    with pytest.raises(RuntimeError, match="does not support secret key I/O using seeds"):
        mockup.save_secret_key(True)
    mockup.save_secret_key_to_file("sk.bin")
    assert (workdir / "sk.bin").read_bytes() == key
    assert (workdir / "sk.bin").stat().st_mode & 0o077 == 0


def test_tracking_statistics(mockup, encoder):
    text = mockup.get_stats_and_clear()
    assert text == ("Performance tracking is disabled.\n"
                    "Call startOperationCountTrack() (Python: start_operation_count_track())"
                    " to enable tracking.\n")
    mockup.start_operation_count_track()
    c = encoder.encode_encrypt([1.0, 2.0])
    c.multiply(c)
    assert "multiply" in mockup.get_stats_and_clear()
    assert "multiply" not in mockup.get_stats_and_clear()  # cleared
    with pytest.raises(RuntimeError, match="not been initialized"):
        k.MockupContext().start_operation_count_track()
    assert isinstance(mockup, k.TrackingContext) and isinstance(mockup, k.HeContext)


def test_debug_context():
    m1, m2 = k.MockupContext(), k.MockupContext()
    dbg = k.DebugContext(m1, m2)
    assert dbg.diff_threshold == 1e-05
    dbg.init(mockup_requirement())
    assert m1.slot_count() == m2.slot_count() == dbg.slot_count() == MOCKUP_SLOTS
    enc = k.Encoder(dbg)
    c = enc.encode_encrypt([1.5, 2.5])
    c.square()
    assert np.allclose(enc.decrypt_decode_double(c)[:2], [2.25, 6.25])
    kw = k.DebugContext(he1=k.MockupContext(), he2=k.MockupContext(), diff_threshold=0.5)
    assert kw.diff_threshold == 0.5
    init1 = k.MockupContext()
    init1.init(mockup_requirement())
    with pytest.raises(RuntimeError, match="isInitialized"):
        k.DebugContext(init1, k.MockupContext())
    with pytest.raises(TypeError):
        k.DebugContext(None, m2)


def test_debug_context_threshold_can_be_changed():
    dbg = k.DebugContext(k.MockupContext(), k.MockupContext())
    dbg.diff_threshold = 0.5
    assert dbg.diff_threshold == 0.5


def _debug_pair(first, second, req):
    h1, h2 = k.HeContext.create(first, req), k.HeContext.create(second, req)
    return (h1, h2), k.DebugContext(h1, h2, 1e-3)


def test_debug_context_refused_call_changes_neither_side():
    # SEAL_CKKS squares a raw product, Lattigo_CKKS refuses to: the SEAL side
    # is put back.
    keep, dbg = _debug_pair("SEAL_CKKS", "Lattigo_CKKS", k.HeConfigRequirement.insecure(1024, 3, 40, 10))
    c = k.Encoder(dbg).encode_encrypt(np.full(1024, 0.5))
    c.square_raw()
    saved = bytes(c.save_to_buffer())
    with pytest.raises(RuntimeError, match="multiplyRaw twice without linearization"):
        c.square_raw()
    assert bytes(c.save_to_buffer()) == saved


@pytest.mark.parametrize("first,second", [("OpenFHE_CKKS", "Mockup_Mockup"), ("Lattigo_CKKS", "Mockup_Mockup"),
                                          ("Mockup_Mockup", "Lattigo_CKKS")])
def test_debug_context_computes_what_each_backend_computes_alone(first, second):
    keep, dbg = _debug_pair(first, second, k.HeConfigRequirement.insecure(1024, 6, 30, 10))
    enc = k.Encoder(dbg)
    x = np.sin(np.arange(1024) * 0.3)
    # A product then a product and a sum with fresh tiles: OpenFHE_CKKS reports
    # the product's chain index from before the rescale it defers.
    a = enc.encode_encrypt(x)
    a.multiply(enc.encode_encrypt(x))
    a.multiply(enc.encode_encrypt(x))
    a.add(enc.encode_encrypt(x))
    np.testing.assert_allclose(enc.decrypt_decode_double(a), x ** 3 + x, atol=1e-3)
    # A raw product, compared although Lattigo_CKKS decrypts it only once
    # relinearized.
    b = enc.encode_encrypt(x)
    b.multiply_raw(enc.encode_encrypt(x))
    b.relinearize()
    b.rescale()
    np.testing.assert_allclose(enc.decrypt_decode_double(b), x * x, atol=1e-3)

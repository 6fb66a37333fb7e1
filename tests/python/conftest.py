"""Shared fixtures of the Python tests of the module _pykestrova_cppwrappers.

The module is found through PYTHONPATH (the build's python/ directory). Most
tests run on the mockup backend, which computes in the clear; the tests whose
point is encryption use the SEAL CKKS backend.
"""

import os

# The library reads its resources when it is loaded.
os.environ.setdefault(
    "KESTROVA_RESOURCES_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"),
)

import pytest  # noqa: E402

import _pykestrova_cppwrappers as k  # noqa: E402

MOCKUP_SLOTS = 16


def mockup_requirement(slots=MOCKUP_SLOTS, depth=3):
    return k.HeConfigRequirement.insecure(
        num_slots=slots,
        multiplication_depth=depth,
        fractional_part_precision=40,
        integer_part_precision=20,
    )


def new_mockup(slots=MOCKUP_SLOTS, depth=3):
    """A new mockup context, initialised for `slots` slots and `depth` multiplications."""
    he = k.MockupContext()
    he.init(mockup_requirement(slots, depth))
    return he


def new_seal(slots):
    """A new small SEAL CKKS context (insecure parameters, for speed)."""
    req = k.HeConfigRequirement.insecure(
        num_slots=slots,
        multiplication_depth=2,
        fractional_part_precision=40,
        integer_part_precision=10,
    )
    return k.HeContext.create("SEAL_CKKS", req)


def mockup_profile(plain):
    """The plain model's profile for SEAL CKKS (insecure), moved to the mockup, and a context made from it."""
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = k.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    return profile, k.HeModel.create_context(profile)


def shape_of(*dims):
    """A TTShape of the given dims (TTDim objects or tile sizes)."""
    s = k.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


def layout(tiles, interleaved=(), duplicated=()):
    """A TTShape of unknown original sizes with these tile sizes, the dims in
    `interleaved` interleaved and those in `duplicated` duplicated."""
    s = shape_of(*(k.TTDim(-1, t, is_interleaved=i in interleaved) for i, t in enumerate(tiles)))
    return s.get_with_duplicated_dims(list(duplicated)) if duplicated else s


@pytest.fixture
def mockup():
    """A new, initialised mockup context."""
    return new_mockup()


@pytest.fixture
def encoder(mockup):
    return k.Encoder(mockup)


@pytest.fixture(scope="session")
def seal():
    """One small initialised SEAL CKKS context for the whole session
    (insecure parameters, for speed)."""
    return new_seal(1024)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A private working directory (FileStorage refuses to clean the current
    directory or its ancestors, so storages go below it)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path



def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long: a slow test (more than a few seconds); deselect with -m 'not long'")

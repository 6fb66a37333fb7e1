"""Docstrings whose exact text the module promises, and the signature lines
that name argument and result types."""

import re

import pytest

import _pykestrova_cppwrappers as k


def overloads(func):
    """The (signature, docstring) pairs of a bound function, in overload order."""
    doc = func.__doc__
    if "\nOverloaded function.\n" not in doc:
        sig, _, body = doc.partition("\n\n")
        return [(sig, body[:-1] if body.endswith("\n") else body)]
    blocks = re.split(r"\n\n\d+\. ", doc.split("Overloaded function.\n", 1)[1])
    res = []
    for block in blocks:
        block = re.sub(r"^\n?\d+\. ", "", block)
        sig, _, body = block.partition("\n\n")
        res.append((sig, body.rstrip("\n")))
    return res


@pytest.mark.parametrize(
    "func, index, text",
    [
        (k.HeContext.clone, 0, "Returns an uninitialized context of the same type."),
        (k.CTile.__init__, 0, "A constructor from HeContext, constructs an empty object."),
        (k.CTile.__init__, 1, "Copy constructor."),
        (k.PTile.__init__, 0, "A constructor from HeContext, constructs an empty object."),
        (k.PTile.__init__, 1, "Copy constructor."),
    ],
)
def test_quoted_docstrings_are_exact(func, index, text):
    assert overloads(func)[index][1] == text


def test_rotate_docstring_opens_with_the_slot_example():
    assert overloads(k.CTile.rotate)[0][1].startswith(
        "For an offset of n, the element at slots 10 will move to slot 10-n.\n")


@pytest.mark.parametrize(
    "prop, getter, setter",
    [
        (
            k.HeConfigRequirement.bootstrap_config,
            "(self: _pykestrova_cppwrappers.HeConfigRequirement) -> "
            "Optional[_pykestrova_cppwrappers.BootstrapConfig]",
            "(self: _pykestrova_cppwrappers.HeConfigRequirement, "
            "arg0: Optional[_pykestrova_cppwrappers.BootstrapConfig]) -> None",
        ),
        (
            k.HeConfigRequirement.num_slots,
            "(self: _pykestrova_cppwrappers.HeConfigRequirement) -> int",
            "(self: _pykestrova_cppwrappers.HeConfigRequirement, arg0: int) -> None",
        ),
    ],
)
def test_property_signatures_name_their_types(prop, getter, setter):
    assert prop.fget.__doc__.strip() == getter
    assert prop.fset.__doc__.strip() == setter


def test_bootstrap_config_property_refers_into_the_requirement():
    req = k.HeConfigRequirement.insecure(16, 1)
    assert req.bootstrap_config is None
    req.bootstrap_config = k.BootstrapConfig()
    held = req.bootstrap_config
    held.target_chain_index = 4
    assert req.bootstrap_config.target_chain_index == 4

    # Assigning copies the given configuration into the one already held.
    other = k.BootstrapConfig()
    other.target_chain_index = 7
    req.bootstrap_config = other
    other.target_chain_index = 9
    assert held.target_chain_index == 7
    assert req.bootstrap_config.target_chain_index == 7

    # The result keeps its requirement alive.
    del req
    assert held.target_chain_index == 7

    req = k.HeConfigRequirement.insecure(16, 1)
    req.bootstrap_config = other
    req.bootstrap_config = None
    assert req.bootstrap_config is None
    with pytest.raises(TypeError):
        req.bootstrap_config = 3

"""Verbosity, Printable and the process-wide print options."""

import pytest

import _pykestrova_cppwrappers as k


def test_verbosity_members():
    assert int(k.Verbosity.VERBOSITY_EXTRA_DETAILED) == 4
    assert k.Verbosity(3) == k.VERBOSITY_DETAILED
    assert k.VERBOSITY_REGULAR is k.Verbosity.VERBOSITY_REGULAR
    assert k.VERBOSITY_NONE == 0
    with pytest.raises(TypeError):
        k.VERBOSITY_LOW < k.VERBOSITY_REGULAR


def test_to_string_and_repr_agree():
    pf = k.PublicFunctions()
    text = pf.to_string()
    assert text == pf.to_string(k.VERBOSITY_REGULAR)
    assert text == pf.to_string(k.Verbosity.VERBOSITY_REGULAR)
    assert text == repr(pf) == str(pf)
    assert '"encrypt": true' in text
    with pytest.raises(TypeError):
        pf.to_string(2)


def test_print_options_are_one_shared_object():
    opts = k.get_print_options()
    old = opts.precision
    try:
        opts.precision = 6
        assert k.get_print_options().precision == 6
    finally:
        opts.precision = old
    assert k.get_print_options().precision == old
    with pytest.raises(TypeError):
        opts.precision = 1.5
    with pytest.raises(TypeError):
        k.PrintOptions()


def test_print_options_defaults():
    opts = k.get_print_options()
    assert (opts.num_printed_elements, opts.num_printed_last_elements) == (4, 1)
    assert opts.print_complex_numbers is True
    assert opts.use_scientific_notation is True
    assert (opts.precision, opts.table_cell_width, opts.factor) == (3, 5, 1.0)
    assert opts.print_encrypted_content is False
    assert opts.tt_demo_tiles is False

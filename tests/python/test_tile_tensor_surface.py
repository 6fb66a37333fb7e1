"""The declared surface of the tile-tensor and evaluator classes: the order in
which their members are registered, the layout of their method docstrings and
the signature lines that name their argument and result types."""

import re

import pytest

import _pykestrova_cppwrappers as k

# Members in the order in which each class registers them (overloads of one
# name appear once, at their first registration).
REGISTRATION_ORDER = {
    "TTDim": [
        "__init__", "is_incomplete", "is_compatible",
        "apply_compatibility_adjustments", "reduce_original_size",
        "set_original_size", "set_tile_size", "set_num_duplicated",
        "set_are_unused_slots_unknown", "set_unused_slots_unknown",
        "set_interleaved", "set_interleaved_external_size",
        "set_is_complex_packed", "set_incomplete", "duplicate",
        "get_are_unused_slots_unknown", "is_fully_duplicated",
        "get_original_size", "get_original_size_slots", "get_tile_size",
        "get_num_duplicated", "get_num_duplicated_slots",
        "get_is_complex_packed", "get_external_size", "get_num_used_slots",
        "get_num_unused_slots", "is_degenerate_tile", "is_interleaved",
        "get_max_used_slots_in_tile", "is_equal_on_original_slots", "__eq__"],
    "TTShape": [
        "__init__", "__copy__", "__deepcopy__", "add_dim", "get_dim",
        "get_sub_shape", "get_original_sizes", "get_tile_sizes",
        "get_external_sizes", "get_with_duplicated_dim",
        "get_with_duplicated_dims", "get_incomplete_tile_sizes_and_interleaved",
        "set_original_sizes", "is_incomplete", "are_all_dims_incomplete",
        "is_diagonalized", "set_diagonalized", "is_compatible",
        "assert_compatible", "apply_compatibility_adjustments",
        "tile_layout_to_string", "get_num_used_tiles", "get_num_slots_in_tile",
        "get_num_dims", "get_rotate_offset_of_dim",
        "contains_unknown_unused_slots", "clear_unknowns",
        "set_all_unused_slots_unknown", "insert_dim_at", "is_rotatable",
        "is_degenerate_tile_dim"],
    "TileTensor": [
        "validate_packed", "get_shape", "get_tile_at", "get_tile_by_flat_index",
        "get_num_used_tiles", "get_multiply", "get_multiply_raw", "get_add",
        "get_add_raw", "get_multiply_and_sum", "multiply_and_sum_to",
        "to_device", "get_current_device", "assert_integrity",
        "get_estimated_memory_usage_bytes"],
    "CTileTensor": [
        "__init__", "__copy__", "__deepcopy__", "add", "add_tile_tensor",
        "add_raw", "add_tile_tensor_raw", "sub", "sub_tile_tensor", "sub_raw",
        "sub_tile_tensor_raw", "multiply", "multiply_tile_tensor",
        "multiply_tile_tensor_raw", "multiply_raw", "add_plain",
        "add_plain_raw", "sub_plain", "sub_plain_raw", "multiply_plain",
        "multiply_plain_raw", "multiply_scalar", "multiply_scalar_raw",
        "add_scalar", "square", "square_raw", "negate", "multiply_and_sum",
        "multiply_plain_and_sum", "relinearize", "rescale",
        "relinearize_and_rescale", "rotate_along_dim", "pseudo_rotate_along_dim",
        "get_pseudo_rotate_along_dim", "sum_over_dim", "multiply_over_dim",
        "sum_tiles_over_dim", "sum_in_tiles_over_dim", "duplicate_over_dim",
        "clear_unknowns", "flatten", "reduce_chain_index", "set_chain_index",
        "adjust_chain_index", "get_chain_index", "get_sub", "get_sub_raw",
        "get_add_plain", "get_add_plain_raw", "get_sub_plain",
        "get_sub_plain_raw", "get_multiply_plain", "get_multiply_plain_raw",
        "get_add_scalar", "get_multiply_scalar", "get_square", "get_square_raw",
        "get_matrix_multiplication", "get_multiply_and_sum",
        "get_multiply_plain_and_sum", "get_relinearize", "get_rescale",
        "get_sum_over_dim", "get_sum_tiles_over_dim",
        "get_sum_in_tiles_over_dim", "get_duplicate_over_dim",
        "get_clear_unknowns", "add_dim", "get_reduce_chain_index",
        "get_set_chain_index", "get_convolution", "get_slice", "re_encrypt"],
    "PTileTensor": [
        "__init__", "__copy__", "__deepcopy__", "reduce_chain_index",
        "set_chain_index", "get_chain_index", "get_reduce_chain_index",
        "get_set_chain_index"],
    "TTEncoder": [
        "__init__", "get_encoder", "encode", "decode_double", "encrypt",
        "decrypt", "encode_encrypt", "encode_encrypt_generic_packing",
        "decrypt_decode_double", "assert_equals"],
    "TTFunctionEvaluator": [
        "__init__", "inverse_positive", "poly_eval_in_place", "pow_in_place",
        "sigmoid_in_place", "sign_in_place", "compare", "power_norm",
        "multiply_many", "sort_along_dim", "compute_Lagrange_Basis",
        "partial_sums_indicators_get_layer",
        "partial_sums_indicators_get_layer_one",
        "partial_sums_indicators_get_layer_zero",
        "reshape_vector_horizontal_to_vertical", "sqrt", "gelu_by_sigmoid",
        "sigmoid_by_sign_scaled", "relu", "goldschmidt_inverse_sqrt",
        "sign_by_giant_baby_composition_in_place",
        "bootstrap_ahead_of_uncomposed_computation_of_given_depth"],
    "FunctionEvaluator": [
        "__init__", "inverse_positive", "compareInPlace", "compare", "sign",
        "sign_in_place", "one_hot", "gelu_by_sigmoid", "relu_by_sign15",
        "poly_eval_by_roots", "poly_eval_by_roots_in_place",
        "poly_eval_needs_bs", "multiply_many", "sqrt",
        "inverse_positive_without_scaling", "inverse_without_scaling",
        "composite_remez_depth12_sign", "composite_remez_depth12_sign_in_place",
        "min", "abs", "sigmoid", "sigmoid_in_place", "pow_in_place", "pow",
        "composite_polynomial_evaluation_in_place",
        "composite_polynomial_evaluation", "get_poly_eval_mul_depth",
        "poly_eval_in_place", "poly_eval"],
    "NativeFunctionEvaluator": ["__init__", "power_in_place", "total_product"],
}


@pytest.mark.parametrize("name", sorted(REGISTRATION_ORDER))
def test_members_are_registered_in_order(name):
    expected = REGISTRATION_ORDER[name]
    members = list(vars(getattr(k, name)))
    assert [m for m in members if m in expected] == expected
    # No other public method of the class's own.
    extra = [m for m in members if not m.startswith("_") and m not in expected
             and m not in ("to_string", "save_to_buffer", "load_from_buffer")]
    assert extra == []


def user_docstrings(cls):
    """(member, docstring) for every overload of every member of cls that
    carries a docstring of its own."""
    for name, member in vars(cls).items():
        if isinstance(member, staticmethod):
            member = member.__func__
        doc = getattr(member, "__doc__", None)
        if not callable(member) or not doc or not doc.startswith(name + "("):
            continue
        if doc.startswith(name + "(*args, **kwargs)\nOverloaded function."):
            parts = re.split(r"\n\n\d+\. (?=" + re.escape(name) + r"\()", doc)[1:]
        else:
            parts = [doc]
        for part in parts:
            signature, _, text = part.partition("\n")
            if text.strip():
                yield name, text


@pytest.mark.parametrize("name", sorted(REGISTRATION_ORDER))
def test_method_docstrings_have_one_layout(name):
    """A docstring starts on the line after a line break, indents its text by
    thirteen blanks, keeps empty lines empty and ends with eleven blanks."""
    docs = list(user_docstrings(getattr(k, name)))
    assert docs
    for member, text in docs:
        doc = text.rstrip("\n")
        assert doc.startswith("\n"), member
        lines = doc[1:].split("\n")
        assert lines[-1] == " " * 11, member
        for line in lines[:-1]:
            assert line == "" or line.startswith(" " * 13), (member, line)


def test_signature_lines_name_the_registered_types():
    cases = [
        (k.TTShape.get_dim,
         "1. get_dim(self: _pykestrova_cppwrappers.TTShape, dim: int) "
         "-> _pykestrova_cppwrappers.TTDim"),
        (k.TTDim.__eq__,
         "__eq__(self: _pykestrova_cppwrappers.TTDim, "
         "other: _pykestrova_cppwrappers.TTDim) -> bool"),
        (k.TTEncoder.encode_encrypt_generic_packing,
         "encode_encrypt_generic_packing(self: _pykestrova_cppwrappers.TTEncoder, "
         "vals: numpy.ndarray[numpy.float64], "
         "generic_packing_config: _pykestrova_cppwrappers.GenericPackingConfig "
         "= GenericPackingConfig()) -> _pykestrova_cppwrappers.CTileTensor"),
    ]
    for fn, line in cases:
        assert line in fn.__doc__.split("\n")


def test_dim_view_and_equality_by_keyword():
    shape = k.TTShape([4, 8])
    view = shape.get_dim(0)
    assert isinstance(view, k.TTDim)
    assert shape.get_dim(0) is view
    assert view.__eq__(other=k.TTDim(-1, 4))
    assert view.__eq__(3) is NotImplemented

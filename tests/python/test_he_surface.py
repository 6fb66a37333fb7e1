"""The registered surface of the HE-layer classes: members in registration
order, and each overload's keyword names and defaults as the signature lines
show them. Python tries overloads in this order and callers pass these
keywords, so both are part of the interface."""

import re

import pytest

import _pykestrova_cppwrappers as k

# Besides Python's own, the pickling members that the module body gives every class without a bound base.
SKIP = {"__module__", "__doc__", "_pybind11_conduit_v1_", "__dict__", "__weakref__", "__reduce_ex__", "__reduce__"}


def own_members(cls):
    return [
        n for n, v in vars(cls).items()
        if n not in SKIP and not (n == "__init__" and type(v).__name__ == "wrapper_descriptor")
    ]


MEMBERS = {
    k.HeContext: (
        "create clone init_for_generic_packing has_secret_key slot_count get_context_id "
        "get_top_chain_index get_security_level print_signature get_modulus_chain get_traits "
        "save_secret_key_to_file load_secret_key_from_file get_num_devices_of_type "
        "get_default_device get_hybrid_device_utilization set_default_device get_default_scale "
        "set_default_scale get_automatic_bootstrapping set_automatic_bootstrapping get_signature "
        "save_secret_key load_secret_key get_library_name get_scheme_name save_to_file "
        "load_from_file save_to_buffer load_from_buffer public_functions_supported "
        "get_public_functions get_he_config_requirement get_min_feasible_num_slots "
        "is_registered_context"),
    k.HeConfigRequirement: (
        "__init__ insecure num_slots multiplication_depth fractional_part_precision "
        "plaintext_modulus integer_part_precision security_level bootstrappable "
        "automatic_bootstrapping public_functions bootstrap_config set_multi_party_config "
        "get_multi_party_config"),
    k.Tile: "set_scale get_scale reduce_chain_index set_chain_index get_chain_index slot_count",
    k.PTile: "__init__ add to_device get_current_device is_all_zeroes __copy__ __deepcopy__",
    k.CTile: (
        "__init__ __copy__ __deepcopy__ conjugate get_conjugate conjugate_raw add add_raw "
        "add_tile add_tile_raw sub_tile sub_tile_raw multiply_tile multiply_tile_raw multiply "
        "multiply_raw get_multiply get_multiply_raw sub sub_raw add_plain add_plain_raw "
        "sub_plain sub_plain_raw multiply_plain multiply_plain_raw get_multiply_plain "
        "get_multiply_plain_raw square square_raw rotate multiply_by_changing_scale add_scalar "
        "multiply_scalar multiply_scalar_raw multiply_imaginary_unit nullify_imaginary_part "
        "relinearize rescale rescale_raw negate inner_sum sum_exp_by_squaring_left_to_right "
        "sum_exp_by_squaring_right_to_left clear_last_n_slots bootstrap to_device "
        "get_current_device get_size is_empty get_estimated_memory_usage_bytes get_he_context "
        "assert_correct_scale"),
    k.Encoder: (
        "__init__ set_default_device get_default_device set_default_scale get_default_scale "
        "restore_default_scale set_decrypt_added_noise_enabled get_decrypt_added_noise_enabled "
        "set_decrypt_added_noise_precision get_decrypt_added_noise_precision encode decode_int "
        "decode_double decode_complex encode_encrypt encrypt_tile decrypt_decode_tile_double "
        "decrypt_decode_double decrypt_decode_int decrypt_decode_complex print_error_stats "
        "assert_equals"),
}


@pytest.mark.parametrize("cls", list(MEMBERS), ids=lambda c: c.__name__)
def test_members_in_registration_order(cls):
    assert own_members(cls) == MEMBERS[cls].split()


def overload_params(func):
    """Per overload, the parameters after self as name or name=default."""
    res = []
    for params in re.findall(r"^(?:\d+\. )?\w+\((.*)\) -> .*$", func.__doc__, re.M):
        parts, depth, cur = [], 0, ""
        for ch in params:
            depth += ch in "[(" and 1 or ch in "])" and -1 or 0
            if ch == "," and depth == 0:
                parts.append(cur.strip())
                cur = ""
            else:
                cur += ch
        if cur.strip():
            parts.append(cur.strip())
        names = []
        for p in parts:
            name, _, rest = p.partition(": ")
            default = rest.partition(" = ")[2]
            if name != "self":
                names.append(name + ("=" + default if default else ""))
        res.append(names)
    return res


A = "arg0"  # a parameter registered without a keyword name
VAL, VALS = ["val", "chain_index=-1"], ["vals", "chain_index=-1"]
ASSERT = ["c", "title", "expected_vals", "eps=1e-06", "percent=False"]
PARAMS = [
    (k.HeContext.create, [["context_name", "req"], ["prioritized_context_names"]]),
    (k.HeContext.init_for_generic_packing, [["light=False"]]),
    (k.HeContext.save_secret_key_to_file, [["file_name", "seed_only=False"]]),
    (k.HeContext.load_secret_key_from_file, [["file_name", "seed_only=False"]]),
    (k.HeContext.get_num_devices_of_type, [["type"]]),
    (k.HeContext.set_default_device, [["type", "device_id=0", "hybrid_utilization=False"]]),
    (k.HeContext.set_default_scale, [["v"]]),
    (k.HeContext.set_automatic_bootstrapping, [["v"]]),
    (k.HeContext.save_secret_key, [["seed_only=False"]]),
    (k.HeContext.load_secret_key, [["buf", "seed_only=False"]]),
    (k.HeContext.save_to_file, [["file_name"], ["file_name", "public_fuctions"]]),
    (k.HeContext.load_from_file, [["file_name"]]),
    (k.HeContext.save_to_buffer, [[], ["public_functions"]]),
    (k.HeContext.load_from_buffer, [["buf"]]),
    (k.HeContext.public_functions_supported, [["public_functions"]]),
    (k.HeContext.get_min_feasible_num_slots, [["req"]]),
    (k.HeContext.is_registered_context, [["context_name"]]),
    (k.HeConfigRequirement.__init__, [["num_slots", "multiplication_depth",
                                       "fractional_part_precision", "integer_part_precision",
                                       "security_level=128"]]),
    (k.HeConfigRequirement.insecure, [["num_slots", "multiplication_depth",
                                       "fractional_part_precision=-1",
                                       "integer_part_precision=-1"]]),
    (k.HeConfigRequirement.set_multi_party_config, [["mp_config"]]),
    (k.Tile.set_scale, [["scale"]]),
    (k.Tile.set_chain_index, [["chain_index"]]),
    (k.PTile.__init__, [["he"], ["src"]]),
    (k.PTile.add, [["other"]]),
    (k.PTile.to_device, [["type", "device_id=0"]]),
    (k.PTile.__deepcopy__, [[A]]),
    (k.CTile.__init__, [["he"], ["src"]]),
    (k.CTile.__deepcopy__, [[A]]),
    (k.CTile.multiply_by_changing_scale, [["factor"]]),
    (k.CTile.add_scalar, [["scalar"]] * 3),
    (k.CTile.multiply_scalar, [["scalar"]] * 3),
    (k.CTile.multiply_scalar_raw, [["scalar"]] * 2),
    (k.CTile.rotate, [["n"]]),
    (k.CTile.inner_sum, [[], ["rot1", "rot2", "reverse=False"]]),
    (k.CTile.sum_exp_by_squaring_left_to_right, [["n"]]),
    (k.CTile.sum_exp_by_squaring_right_to_left, [["n"]]),
    (k.CTile.clear_last_n_slots, [[A]]),
    (k.CTile.bootstrap, [["bootstrap_config=None"]]),
    (k.CTile.to_device, [["type", "device_id=0"]]),
    (k.CTile.assert_correct_scale, [["message=''", "warn_epsilon=1e-20", "error_epsilon=1e-10",
                                     "fix=True", "target_scale=-1"]]),
    (k.Encoder.__init__, [["he"]]),
    (k.Encoder.set_default_device, [["type", "device_id=0"]]),
    (k.Encoder.set_default_scale, [["scale"]]),
    (k.Encoder.get_default_scale, [["chain_index"]]),
    (k.Encoder.set_decrypt_added_noise_enabled, [["val"]]),
    (k.Encoder.set_decrypt_added_noise_precision, [[A]]),
    (k.Encoder.encode, [VAL] * 4 + [VALS] * 2),
    (k.Encoder.encode_encrypt, [VAL] * 3 + [VALS] * 3),
    (k.Encoder.decode_int, [["src"]]),
    (k.Encoder.encrypt_tile, [["src"]]),
    (k.Encoder.decrypt_decode_tile_double, [["src"]]),
    (k.Encoder.decrypt_decode_double, [["ctxt"]]),
    (k.Encoder.print_error_stats, [["actual_c", "expected_z", "as_csv=False"]]),
    (k.Encoder.assert_equals, [ASSERT] * 3),
    (k.FileStorage.__init__, [["root_path", "create=False"]]),
    (k.PythonBackedStorage.__init__, [[A]]),
]


@pytest.mark.parametrize("func, expected", PARAMS, ids=lambda p: getattr(p, "__qualname__", ""))
def test_keyword_names_and_defaults(func, expected):
    assert overload_params(func) == expected

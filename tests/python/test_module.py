"""The module as a whole: import, version, registered names, docstrings."""

import copy
import importlib
import json
import os
import pickle
import pydoc
import subprocess
import sys

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

try:  # built with the tests only
    import _pykestrova_testhooks as hooks
except ImportError:
    hooks = None


def test_version_and_module_attributes():
    assert k.VERSION == "1.5.5.4"
    assert type(k.VERSION) is str
    assert k.__doc__ is None
    # A second import finds the same, already initialised module.
    assert importlib.import_module("_pykestrova_cppwrappers") is k


def test_help_on_the_module_works():
    text = pydoc.render_doc(k, renderer=pydoc.plaintext)
    assert "class CTile" in text
    assert "load_he_context" in text


def test_name_constants():
    expected = {
        "SEAL_LIBRARY_NAME": "SEAL",
        "HEAAN_LIBRARY_NAME": "HEaaN",
        "OPENFHE_LIBRARY_NAME": "OpenFHE",
        "LATTIGO_LIBRARY_NAME": "Lattigo",
        "MOCKUP_LIBRARY_NAME": "Mockup",
        "EMPTY_LIBRARY_NAME": "Empty",
        "CKKS_SCHEME_NAME": "CKKS",
        "TFHE_SCHEME_NAME": "TFHE",
        "BGV_SCHEME_NAME": "BGV",
        "MOCKUP_SCHEME_NAME": "Mockup",
        "EMPTY_SCHEME_NAME": "Empty",
    }
    for name, value in expected.items():
        assert getattr(k, name) == value, name
    names = dir(k)
    assert not any("TALIX" in n or "CIRCUIT" in n for n in names)


def test_class_hierarchy():
    chains = [
        (k.SaveableBasic, k.Printable),
        (k.Saveable, k.SaveableBasic),
        (k.Tile, k.Saveable),
        (k.PTile, k.Tile),
        (k.CTile, k.Tile),
        (k.PlainShape, k.SaveableBasic),
        (k.JsonBasedParameters, k.Printable),
        (k.PublicFunctions, k.JsonBasedParameters),
        (k.InternalFlags, k.JsonBasedParameters),
        (k.HeConfigRequirement, k.Printable),
        (k.HeContext, k.Printable),
        (k.FileStorage, k.Storage),
        (k.PythonBackedStorage, k.Storage),
        (k.SealCkksContext, k.HeContext),
        (k.TrackingContext, k.HeContext),
        (k.MockupContext, k.TrackingContext),
        (k.DebugContext, k.HeContext),
    ]
    for derived, base in chains:
        assert issubclass(derived, base), (derived, base)
    for standalone in (k.HeTraits, k.Encoder, k.MultiPartyConfig, k.PrintOptions,
                       k.BootstrapConfig, k.DataPacking):
        assert standalone.__bases__ == (object,) or standalone.__base__.__name__ == "pybind11_object"
        assert not issubclass(standalone, k.Printable)


def test_classes_without_constructor_refuse_construction():
    import pytest

    for cls in (k.Printable, k.SaveableBasic, k.Saveable, k.Tile, k.HeContext,
                k.JsonBasedParameters, k.HeTraits, k.PrintOptions, k.InternalFlags,
                k.DataPacking, k.Storage, k.TrackingContext):
        with pytest.raises(TypeError):
            cls()


def test_docstrings_use_field_style():
    assert ":param num_slots:" in k.HeConfigRequirement.__init__.__doc__
    assert ":rtype: numpy.ndarray[numpy.float64]" in k.Encoder.decrypt_decode_double.__doc__
    assert ":raises RuntimeError:" in k.load_ctile.__doc__
    assert k.kestrova_internal_flags.__doc__.strip().endswith(
        "Returns internal flags that control various settings.")
    # A class registered later than the method is named by its native name.
    assert "kestrova::MultiPartyConfig" in k.HeConfigRequirement.set_multi_party_config.__doc__
    # Classes registered earlier are named by their Python names.
    assert "_pykestrova_cppwrappers.HeContext" in k.CTile.__init__.__doc__


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
@pytest.mark.parametrize("runtime, fits", [
    ("3.13.0 (main, May  9 2026, 07:36:57) [GCC 12.2.0]", True),
    ("3.13.11 (main) [GCC]", True),
    ("3.12.7 (main) [GCC]", False),
    ("3.14.0 (main) [GCC]", False),
    ("3.130.0 (main) [GCC]", False),
    ("3.1 (main) [GCC]", False),
])
def test_interpreter_version_check(runtime, fits):
    message = hooks.check_interpreter_version("3.13", runtime)
    if fits:
        assert message == ""
    else:
        assert message == ("Python version mismatch: module was compiled for Python 3.13, "
                           "but the interpreter version is incompatible: " + runtime + ".")


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
def test_this_interpreter_passes_the_check():
    built_for = "%d.%d" % sys.version_info[:2]
    assert hooks.check_interpreter_version(built_for, sys.version) == ""


def test_signatures_name_plain_python_types():
    # Generated signature lines name numbers, arrays, lists and optional values
    # the way the documentation does.
    cases = [
        (k.DoubleTensor.add_scalar,
         "add_scalar(self: _pykestrova_cppwrappers.DoubleTensor, val: float) -> None"),
        (k.DoubleTensor.__init__,
         "__init__(self: _pykestrova_cppwrappers.DoubleTensor, "
         "arg0: numpy.ndarray[numpy.float64]) -> None"),
        (k.DoubleTensor.assert_equals,
         "assert_equals(self: _pykestrova_cppwrappers.DoubleTensor, "
         "other: _pykestrova_cppwrappers.DoubleTensor, title: str, eps: float = 1e-05, "
         "relative: bool = False) -> float"),
        (k.PlainShape.get_batch_dimension,
         "get_batch_dimension(self: _pykestrova_cppwrappers.PlainShape) -> Optional[int]"),
        (k.SortNetwork.get_stages,
         "get_stages(self: _pykestrova_cppwrappers.SortNetwork) -> List[List[int]]"),
    ]
    for fn, signature in cases:
        assert fn.__doc__.split("\n")[0] == signature
    assert "polys: List[List[float]]" in k.FunctionEvaluator.composite_polynomial_evaluation.__doc__


# What a fresh process sees of the thread count: its default, then the count after each setting.
_THREAD_COUNTS = r"""
import json
import _pykestrova_cppwrappers as k

def attempt(f):
    try:
        return f()
    except ValueError as e:
        return "ValueError: " + str(e)

def set_and_get(n):
    k.set_num_threads(n)
    return k.get_num_threads()

print(json.dumps([attempt(k.get_num_threads)] +
                 [attempt(lambda: set_and_get(n)) for n in (1, 10**6, -1, 0)]))
"""


def _thread_counts(variable):
    """The counts of _THREAD_COUNTS in a child whose KESTROVA_NUM_THREADS is variable (None: unset), the rest
    of the environment as this process has it."""
    env = dict(os.environ)
    env.pop("KESTROVA_NUM_THREADS", None)
    if variable is not None:
        env["KESTROVA_NUM_THREADS"] = variable
    proc = subprocess.run([sys.executable, "-c", _THREAD_COUNTS], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_thread_count_setting_and_its_bounds():
    # Each case in a child of its own, so the test holds whatever KESTROVA_NUM_THREADS this process has.
    # The budget: the CPUs the process may run on (mask, quota), lowered by OMP_NUM_THREADS.
    budget = _thread_counts(None)[0]
    assert 1 <= budget <= len(os.sched_getaffinity(0))
    refused = "ValueError: the number of threads must be 0 (the default) or more, not -1"
    bad_variable = 'ValueError: KESTROVA_NUM_THREADS must be a positive integer, not "many"'
    # (variable, default): a setting of 1, one above the budget, a refused one (the count stays) and 0 (back to
    # the default).
    cases = [
        (None, budget),
        ("1", 1),
        (str(budget + 5), budget),
        ("many", bad_variable),
    ]
    for variable, default in cases:
        assert _thread_counts(variable) == [default, 1, budget, refused, default], variable
    assert "KESTROVA_NUM_THREADS" in k.set_num_threads.__doc__


def _enumerations(scope, seen=None):
    """Every enumeration of the module, nested ones included."""
    seen = set() if seen is None else seen
    for value in vars(scope).values():
        if isinstance(value, type) and value.__module__ == k.__name__ and value not in seen:
            seen.add(value)
            if hasattr(value, "__members__"):
                yield value
            yield from _enumerations(value, seen)


class _ForgedValue:
    """Pickles as an enumeration value of the given number, as an edited pickle would."""

    def __init__(self, cls, number):
        self.cls, self.number = cls, number

    def __reduce__(self):
        return self.cls, (self.number,)


def test_enumeration_numbers_outside_their_enumeration_are_refused():
    enumerations = list(_enumerations(k))
    assert {"ComparisonType", "DeviceType", "LazyMode", "Verbosity"} <= {e.__name__ for e in enumerations}
    for cls in enumerations:
        numbers = {int(v) for v in cls.__members__.values()}
        for number in numbers:
            assert cls(number) == cls(np.int64(number)) and int(cls(number)) == number, cls
        outside = [max(numbers) + 1, min(numbers) - 1, 99, 2**70, -(2**70)]
        for number in [n for n in outside if n not in numbers]:
            message = f"^{number} is not a valid {cls.__name__}$"
            with pytest.raises(ValueError, match=message):
                cls(number)
            with pytest.raises(ValueError, match=message):
                cls(np.int64(number)) if abs(number) < 2**63 else cls(number)
            fresh = cls.__new__(cls)
            with pytest.raises(ValueError, match=message):
                fresh.__setstate__(number)
            with pytest.raises(TypeError, match="never initialized"):  # still no value
                int(fresh)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with pytest.raises(ValueError, match=message):
                    pickle.loads(pickle.dumps(_ForgedValue(cls, number), protocol))
        with pytest.raises(TypeError):
            cls(float(min(numbers)))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_objects_refuse_pickling_and_enumeration_values_pickle(protocol):
    # Under protocols 0 and 1 pybind11 would build its own base type here, which aborts the interpreter.
    tile = k.Encoder(new_mockup()).encode_encrypt([1.0])
    with pytest.raises(TypeError, match=r"^cannot pickle '_pykestrova_cppwrappers.CTile' object; save it with "
                                        r"save_to_buffer and read it back with load_from_buffer"):
        pickle.dumps(tile, protocol)
    with pytest.raises(TypeError, match=r"^cannot pickle '_pykestrova_cppwrappers.PlainModelHyperParams' object$"):
        pickle.dumps(k.PlainModelHyperParams(), protocol)
    assert pickle.loads(pickle.dumps(k.DeviceType.DEVICE_GPU, protocol)) == k.DeviceType.DEVICE_GPU
    # Copies still go through the classes' own __copy__ and __deepcopy__.
    assert copy.copy(tile).save_to_buffer() == copy.deepcopy(tile).save_to_buffer() == tile.save_to_buffer()

"""DoubleTensor: numpy round trips, in-place arithmetic and tolerance checks."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k


BASE = np.arange(24, dtype=np.float64).reshape(2, 3, 4) * 0.5 - 3


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: BASE[0, 0].copy(), id="1d"),
        pytest.param(lambda: BASE[0].copy(), id="2d"),
        pytest.param(lambda: BASE.copy(), id="3d"),
        pytest.param(lambda: np.asfortranarray(BASE), id="fortran"),
        pytest.param(lambda: BASE.reshape(2, 1, 3, 1, 4), id="unit-dims"),
        pytest.param(lambda: BASE.reshape(24, 1), id="column"),
        pytest.param(lambda: BASE.transpose(2, 0, 1), id="transposed"),
        pytest.param(lambda: np.repeat(BASE, 2, axis=2)[:, :, ::2], id="strided"),
        pytest.param(lambda: (BASE * 2).astype(np.int64), id="int64"),
        pytest.param(lambda: BASE.astype(np.float32), id="float32"),
        pytest.param(lambda: BASE.tolist(), id="nested-list"),
        pytest.param(lambda: np.array(7.25), id="0d"),
    ],
)
def test_round_trip_element_for_element(make):
    src = make()
    expected = np.asarray(src, dtype=np.float64)
    out = k.DoubleTensor(src).to_numpy()
    assert out.dtype == np.float64
    assert out.shape == expected.shape
    assert out.flags["C_CONTIGUOUS"]
    # Element for element, by index: not just the same flat buffer.
    for index in np.ndindex(*expected.shape):
        assert out[index] == expected[index]


def test_layout_2x3():
    t = k.DoubleTensor(np.arange(6.0).reshape(2, 3))
    out = t.to_numpy()
    assert out.shape == (2, 3)
    assert all(out[i, j] == 3 * i + j for i in range(2) for j in range(3))


def test_empty_arrays():
    out = k.DoubleTensor(np.zeros((0,))).to_numpy()
    assert out.shape == (0,)
    # Dense tensors of two or more dims have no zero-length dims.
    with pytest.raises(ValueError):
        k.DoubleTensor(np.zeros((0, 3)))


def test_results_are_independent_copies():
    src = np.arange(4.0)
    t = k.DoubleTensor(src)
    src[0] = 100
    first = t.to_numpy()
    assert first[0] == 0
    first[1] = 50
    second = t.to_numpy()
    assert second[1] == 1
    assert second is not first


def test_constructor_arguments():
    with pytest.raises(TypeError):
        k.DoubleTensor()
    with pytest.raises(TypeError):
        k.DoubleTensor(arg0=np.zeros(3))
    with pytest.raises(TypeError):
        k.DoubleTensor("abc")


def test_add_scalar_in_place_seen_through_every_reference():
    t = k.DoubleTensor(np.arange(3.0))
    alias = t
    assert t.add_scalar(1) is None
    np.testing.assert_array_equal(alias.to_numpy(), [1.0, 2.0, 3.0])
    t.add_scalar(val=-0.5)
    np.testing.assert_array_equal(t.to_numpy(), [0.5, 1.5, 2.5])
    with pytest.raises(TypeError):
        t.add_scalar("1")


def test_assert_equals(capfd):
    a = k.DoubleTensor(np.arange(4.0))
    assert a.assert_equals(a, "same") == 0.0
    b = k.DoubleTensor(np.array([0.0, 1.0, 2.001, 3.0]))
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        a.assert_equals(b, "my title")
    printed = capfd.readouterr().out
    assert printed.startswith("Error in checking diff:\n")
    assert "my title, at index 2, this value: " in printed
    mse = a.assert_equals(b, "t", eps=0.01)
    assert mse == pytest.approx(0.000001 / 4)
    assert a.assert_equals(b, "t", -1) == pytest.approx(0.000001 / 4)

    big = k.DoubleTensor(np.array([1000.0, 0.0]))
    near = k.DoubleTensor(np.array([1000.005, 0.0]))
    assert big.assert_equals(near, "rel", 0.00001, True) >= 0
    tiny = k.DoubleTensor(np.array([1000.0, 0.00002]))
    with pytest.raises(RuntimeError):
        big.assert_equals(tiny, "rel", eps=0.00001, relative=True)
    capfd.readouterr()


def test_assert_equals_argument_errors():
    a = k.DoubleTensor(np.arange(4.0))
    with pytest.raises(RuntimeError, match="^shape: Tensors shape mismatch: "):
        a.assert_equals(k.DoubleTensor(np.arange(6.0).reshape(2, 3)), "shape")
    with pytest.raises(TypeError):
        a.assert_equals(None, "x")
    with pytest.raises(TypeError):
        a.assert_equals(a, 3)


def test_docstrings():
    assert k.DoubleTensor.__doc__ == (
        "\n        A thin wrapper over a boost::numeric::ublas::tensor<double> object."
        "\n        Uses the first-order convention.\n      ")
    assert "Returns the mean squared\n        error (MSE)." in k.DoubleTensor.assert_equals.__doc__

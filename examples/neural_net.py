"""An encrypted neural network in Python, end to end.

Reads an ONNX model, compiles it for the SEAL CKKS backend (insecure
parameters, batches of 8 samples) into an encrypted network that creates its
own context, encrypts a random batch of the model's input shape, predicts
under encryption, decrypts, and prints the plain network's prediction beside
the decrypted one with their largest difference.

Run from the repository root after building (./scripts/build.sh):

    .venv/bin/python examples/neural_net.py [model.onnx]

Without an argument it writes a model of one dense (Gemm) layer, 3 inputs and
2 outputs, to a temporary file and uses that. It exits with an error when the
largest difference is above 1e-3.

The module is taken from PYTHONPATH when it is there, otherwise from the build
directory (KESTROVA_BUILD_DIR, default build/).
"""

import os
import struct
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The library reads its resources when it is loaded.
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))

try:
    import _pykestrova_cppwrappers as k
except ImportError:
    build_dir = os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build")
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import _pykestrova_cppwrappers as k

import numpy as np

BATCH_SIZE = 8
TOLERANCE = 1e-3
GEMM_WEIGHTS = [[0.5, -1.0, 0.25], [1.5, 0.75, -0.5]]
GEMM_BIAS = [0.1, -0.2]


# ----- A few protobuf fields: enough to write an ONNX model of one Gemm layer without the onnx package -----

def _varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _int(field, n):
    return _varint(field << 3) + _varint(n)


def _bytes(field, payload):
    payload = payload.encode() if isinstance(payload, str) else payload
    return _varint(field << 3 | 2) + _varint(len(payload)) + payload


def _float_tensor(name, array):
    a = np.asarray(array, dtype=np.float32)
    dims = b"".join(_int(1, d) for d in a.shape)
    return dims + _int(2, 1) + _bytes(8, name) + _bytes(9, a.tobytes())  # data_type FLOAT, raw little-endian


def _value_info(name, dims):
    shape = b"".join(_bytes(1, _bytes(2, d) if isinstance(d, str) else _int(1, d)) for d in dims)
    return _bytes(1, name) + _bytes(2, _bytes(1, _int(1, 1) + _bytes(2, shape)))  # tensor_type FLOAT


def gemm_onnx_bytes(weights, bias):
    """An ONNX model (IR 7, opset 13) of y = x W^T + b: input "x" [N, in], one Gemm with transB 1, output
    "y" [N, out]. weights is [out, in], bias [out]."""
    w = np.asarray(weights, dtype=np.float32)
    trans_b = _bytes(1, "transB") + _int(3, 1) + _int(20, 2)  # an INT attribute
    node = _bytes(1, "x") + _bytes(1, "W") + _bytes(1, "b") + _bytes(2, "y") + _bytes(3, "gemm") + \
        _bytes(4, "Gemm") + _bytes(5, trans_b)
    graph = _bytes(1, node) + _bytes(2, "gemm") + _bytes(5, _float_tensor("W", w)) + \
        _bytes(5, _float_tensor("b", bias)) + _bytes(11, _value_info("x", ["N", w.shape[1]])) + \
        _bytes(12, _value_info("y", ["N", w.shape[0]]))
    return _int(1, 7) + _bytes(2, "kestrova") + _bytes(7, graph) + _bytes(8, _bytes(1, "") + _int(2, 13))


def main(argv):
    with tempfile.TemporaryDirectory() as tmp:
        if len(argv) > 1:
            path = argv[1]
        else:
            path = os.path.join(tmp, "gemm.onnx")
            with open(path, "wb") as f:
                f.write(gemm_onnx_bytes(GEMM_WEIGHTS, GEMM_BIAS))
        return run(path)


def run(path):
    hyper_params = k.PlainModelHyperParams()
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()  # small, fast parameters for the example: NOT SECURE
    req.optimize_for_batch_size(BATCH_SIZE)

    # Compiles the model, creates the SEAL CKKS context of the chosen profile (with its keys) and encrypts the
    # network's weights on it.
    model = k.NeuralNet()
    model.encode_encrypt([path], req, hyper_params)
    he = model.get_created_he_context()
    encoder = model.create_model_io_encoder()
    print(f"Compiled {os.path.basename(path)}: {model.get_profile().get_context_name()}, "
          f"{he.slot_count()} slots, batch size {model.get_profile().get_optimal_batch_size()}")

    plain = k.PlainModel.create(hyper_params, [path])
    input_shape = plain.get_inputs_plain_tensor_metadata()[0].get_shape()
    x = np.random.default_rng(3).uniform(-1.0, 1.0, [BATCH_SIZE] + list(input_shape[1:]))

    data = k.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    out = k.EncryptedData(he)
    model.predict(out, data)
    decrypted = encoder.decrypt_decode_output(out)
    expected = plain.predict([x])[0]

    print("\nsample  plain network -> decrypted prediction")
    for i in range(BATCH_SIZE):
        print(f"{i:6d}  {np.array2string(expected[i].ravel(), precision=6)} -> "
              f"{np.array2string(decrypted[i].ravel(), precision=6)}")
    largest = float(np.max(np.abs(decrypted - expected)))
    print(f"\nlargest difference: {largest:.3g}")
    if not largest <= TOLERANCE:
        raise SystemExit(f"the decrypted prediction differs from the plain network's by {largest:.3g}, "
                         f"more than {TOLERANCE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

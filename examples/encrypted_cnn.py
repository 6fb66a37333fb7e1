"""An encrypted convolutional network in Python.

Reads the small CNN of examples/data/small_cnn.onnx (a 3 x 3 convolution of two
filters on 8 x 8 one-channel images, a square activation, a flatten and a dense
layer of 4 outputs), compiles it for the SEAL CKKS backend with small,
insecure parameters, creates the context of the chosen profile, encrypts the
network's weights on it, encrypts a batch of images, predicts under encryption
and decrypts. Prints the plain network's prediction beside the decrypted one
and their largest difference, and exits with an error when that is above the
tolerance.

Run from the repository root after building (./scripts/build.sh):

    .venv/bin/python examples/encrypted_cnn.py

examples/data/make_small_cnn.py wrote the model (it needs the onnx package;
this example does not). The module is taken from PYTHONPATH when it is there,
otherwise from the build directory (KESTROVA_BUILD_DIR, default build/).
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The library reads its resources when it is loaded.
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))

try:
    import _pykestrova_cppwrappers as k
except ImportError:
    build_dir = os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build")
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import _pykestrova_cppwrappers as k

import numpy as np

MODEL = os.path.join(HERE, "data", "small_cnn.onnx")
BATCH_SIZE = 4
SLOTS = 2048
TOLERANCE = 1e-3


def timed(label, step):
    """Runs step(), prints how long it took, and returns its result."""
    start = time.perf_counter()
    result = step()
    print(f"  {label:<40}{(time.perf_counter() - start) * 1000:9.1f} ms")
    return result


def main():
    hyper_params = k.PlainModelHyperParams()
    plain = k.PlainModel.create(hyper_params, [MODEL])
    input_shape = plain.get_inputs_plain_tensor_metadata()[0].get_shape()
    print(f"{os.path.basename(MODEL)}: input {input_shape[1:]} per sample\n")

    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()  # small, fast parameters for the example: NOT SECURE
    req.set_fixed_num_slots(SLOTS)
    req.optimize_for_batch_size(BATCH_SIZE)

    print("Steps:")
    profile = timed("compile (search the HE profile)", lambda: k.HeModel.compile(plain, req))
    if profile is None:
        raise SystemExit(f"no HE profile of {SLOTS} slots fits the network")
    he = timed("create the context and keys", lambda: k.HeModel.create_context(profile))
    model = plain.get_empty_he_model(he)
    timed("encrypt the network's weights", lambda: model.encode_encrypt(plain, profile))
    encoder = model.create_model_io_encoder()

    images = np.random.default_rng(5).uniform(-1.0, 1.0, [BATCH_SIZE] + list(input_shape[1:]))
    data = k.EncryptedData(he)
    timed(f"encrypt {BATCH_SIZE} images", lambda: encoder.encode_encrypt(data, [images]))
    out = k.EncryptedData(he)
    timed("predict under encryption", lambda: model.predict(out, data))
    decrypted = timed("decrypt the prediction", lambda: encoder.decrypt_decode_output(out))
    expected = plain.predict([images])[0]

    print(f"\nSEAL CKKS, {he.slot_count()} slots, tile layout {profile.get_tile_layout().to_string()}")
    print("\nimage  plain network -> decrypted prediction")
    for i in range(BATCH_SIZE):
        print(f"{i:5d}  {np.array2string(expected[i], precision=5)} -> {np.array2string(decrypted[i], precision=5)}")
    largest = float(np.max(np.abs(decrypted - expected)))
    print(f"\nlargest difference: {largest:.3g}")
    if not largest <= TOLERANCE:
        raise SystemExit(f"the decrypted prediction differs from the plain network's by {largest:.3g}, "
                         f"more than {TOLERANCE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

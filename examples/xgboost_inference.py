"""XGBoost inference on encrypted samples.

Loads a model that the xgboost package trained and saved (Booster.save_model to JSON), encrypts it and a
batch of samples, predicts under encryption, decrypts the margins and compares them with XGBoost's own
(computed by examples/data/make_xgboost_model.py when it trained the model, and committed beside it).

    python xgboost_inference.py

The client keeps the model's thresholds in the clear ("store_thresholds"): each feature is encrypted as its
rank among the thresholds, so every comparison is between numbers at least half a step apart, which the
polynomial approximation of a step that compares them under encryption ("grep" and "frep" set its
accuracy and depth) decides exactly; the server sees only encrypted ranks, while the client holds the
thresholds (choose this when the model's owner may show them to its clients). The script exits 1 when a
margin differs from XGBoost's by more than 0.1% of the largest one (CKKS computes approximately), or a
predicted class differs. The model is compiled for SEAL CKKS with security off, a shortcut of the example:
leave the requirements' default security for real data.
"""

import json
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))
sys.path.append(os.path.join(os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build"), "python"))
import _pykestrova_cppwrappers as k  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def main():
    with open(os.path.join(DATA, "xgboost_model.json"), "rb") as f:
        model_file = f.read()
    samples = np.loadtxt(os.path.join(DATA, "xgboost_samples.csv"), delimiter=",", ndmin=2)
    with open(os.path.join(DATA, "xgboost_reference.json")) as f:
        reference = json.load(f)

    hyper = k.PlainModelHyperParams()
    hyper.store_thresholds = True
    hyper.grep = 2
    hyper.frep = 2
    requirements = k.HeRunRequirements()
    requirements.set_he_context_options(["SEAL_CKKS"])
    requirements.set_not_secure()

    # The server's model: read from XGBoost's file, compiled for the requirements (which chooses the
    # context's parameters and the samples' layout) and encrypted under a context of its own.
    model = k.XGBoost()
    model.encode_encrypt([model_file], ["xgboost_model.json"], requirements, hyper)
    he = model.get_he_context()
    print(f"context: {he.get_library_name()} {he.get_scheme_name()}, {he.slot_count()} slots")

    # The client's side: encrypt the samples, and decrypt what the server returns.
    io = model.create_model_io_encoder()
    inputs = k.EncryptedData(he)
    io.encode_encrypt(inputs, [samples])
    outputs = k.EncryptedData(he)
    model.predict(outputs, inputs)
    # One column for two classes: the raw sum of the leaves, without XGBoost's base margin.
    margins = np.asarray(io.decrypt_decode_output(outputs))[:, 0]

    expected = np.array(reference["margins"])
    probabilities = 1 / (1 + np.exp(-(margins + reference["base_margin"])))
    expected_probabilities = np.array(reference["probabilities"])
    print("sample   encrypted margin   XGBoost margin   P(class 1) encrypted   XGBoost")
    for i in range(len(samples)):
        print(f"{i:6d} {margins[i]:18.4f} {expected[i]:16.4f} {probabilities[i]:22.4f} "
              f"{expected_probabilities[i]:9.4f}")
    difference = np.max(np.abs(margins - expected))
    tolerance = 1e-3 * np.max(np.abs(expected))
    classes_agree = np.array_equal(probabilities > 0.5, expected_probabilities > 0.5)
    print(f"largest margin difference {difference:.2e} (allowed {tolerance:.2e}); "
          f"classes {'agree' if classes_agree else 'DIFFER'}")
    ok = difference <= tolerance and classes_agree
    print("Result:", "matches XGBoost" if ok else "DOES NOT MATCH XGBoost")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

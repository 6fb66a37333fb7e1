"""Logistic regression trained on encrypted data.

The data owner encrypts labelled samples (examples/data/lr_training.csv: three features and a 0/1 label);
the model's weights start at zero and are trained by mini-batch gradient descent without decrypting
anything: every batch is one step w -= rate * 2/b * X^T (sigmoid(X w + bias) - y), the sigmoid a degree-3
polynomial, on encrypted samples and encrypted weights. The key holder then decrypts the trained weights.

    python logistic_regression_training.py

The script replays the same steps on the clear samples with numpy, and exits 1 when the weights trained
under encryption differ from the replay's by more than 1e-3 (CKKS computes approximately), or when their
accuracy on the samples falls more than 0.05 below that of scikit-learn's fully trained model
(examples/data/make_logistic_regression_data.py, committed as lr_sklearn.json). Without bootstrapping every
step uses up multiplication levels of the context (four here), so the steps are few and long, and their
number is fixed when the model is compiled. The model is compiled for SEAL CKKS with security off, so that
the context is small and the example runs in a second: leave the requirements' default security for real
data.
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
BATCH = 128
LEARNING_RATE = 4.0


def sigmoid3(z):
    """The library's degree-3 sigmoid: 0.5 + 1.20096 (z/8) - 0.81562 (z/8)^3, close to the sigmoid on [-8, 8]."""
    t = z / 8
    return 0.5 + 1.20096 * t - 0.81562 * t ** 3


def replay(x, y, steps):
    """The training in the clear: one gradient step per batch, from zero weights."""
    w, b = np.zeros(x.shape[1]), 0.0
    for i in range(steps):
        xb, yb = x[i * BATCH:(i + 1) * BATCH], y[i * BATCH:(i + 1) * BATCH]
        error = sigmoid3(xb @ w + b) - yb
        w -= LEARNING_RATE * 2 / BATCH * (xb.T @ error)
        b -= LEARNING_RATE * 2 / BATCH * error.sum()
    return w, b


def accuracy(x, y, w, b):
    return float(np.mean(((x @ w + b) > 0) == (y > 0.5)))


def main():
    table = np.loadtxt(os.path.join(DATA, "lr_training.csv"), delimiter=",", skiprows=1)
    x, y = table[:, :-1], table[:, -1]
    with open(os.path.join(DATA, "lr_sklearn.json")) as f:
        sklearn = json.load(f)
    steps = len(x) // BATCH

    hyper = k.PlainModelHyperParams()
    hyper.trainable = True
    hyper.number_of_features = x.shape[1]
    hyper.logistic_regression_activation = k.LRActivation.SIGMOID_POLY_3
    fit = hyper.fit_hyper_params
    fit.fit_batch_size = BATCH
    fit.number_of_iterations = steps
    fit.number_of_epochs = 1
    fit.learning_rate = LEARNING_RATE
    requirements = k.HeRunRequirements()
    requirements.set_he_context_options(["SEAL_CKKS"])
    requirements.set_not_secure()

    # A model in fit mode, its weights encrypted, on a context compiled for these steps.
    model = k.LogisticRegression()
    model.encode_encrypt([], [], requirements, hyper)
    he = model.get_he_context()
    print(f"context: {he.get_library_name()} {he.get_scheme_name()}, {he.slot_count()} slots, "
          f"{he.get_top_chain_index()} levels; {steps} steps of {BATCH} samples")

    # The data owner encrypts samples and labels, one batch per step.
    io = model.create_model_io_encoder()
    samples = k.EncryptedData(he)
    io.encode_encrypt(samples, [x, y.reshape(-1, 1)])
    model.fit(samples)

    # The key holder decrypts the trained model.
    trained = model.decrypt_decode()
    w, b = np.asarray(trained.get_weights()).flatten(), float(np.asarray(trained.get_bias()).flatten()[0])
    w_plain, b_plain = replay(x, y, steps)

    print(f"{'':16}{'encrypted':>12}{'numpy':>12}{'scikit-learn':>14}")
    for i in range(len(w)):
        print(f"  weight x{i + 1:<6}{w[i]:12.5f}{w_plain[i]:12.5f}{sklearn['coef'][i]:14.5f}")
    print(f"  {'bias':<14}{b:12.5f}{b_plain:12.5f}{sklearn['intercept']:14.5f}")
    print(f"  {'accuracy':<14}{accuracy(x, y, w, b):12.3f}{accuracy(x, y, w_plain, b_plain):12.3f}"
          f"{sklearn['accuracy']:14.3f}")
    difference = max(np.max(np.abs(w - w_plain)), abs(b - b_plain))
    print(f"largest difference from the numpy replay: {difference:.2e}")
    failures = []
    if difference > 1e-3:
        failures.append("the weights differ from the numpy replay")
    if accuracy(x, y, w, b) < sklearn["accuracy"] - 0.05:
        failures.append("the accuracy falls short of scikit-learn's")
    verdict = "; ".join(failures).upper() if failures else "matches the numpy replay, as accurate as scikit-learn"
    print("Result:", verdict)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())

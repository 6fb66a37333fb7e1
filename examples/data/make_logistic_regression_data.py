"""Writes the files of examples/logistic_regression_training.py into this directory (run it again to remake
them):

lr_training.csv     256 labelled samples with a header line: three features x1, x2, x3 in [-1, 1] and the
                    label y (0 or 1); the samples of each label are a cloud around (0.35, 0.25, -0.3) or
                    its opposite (normal, standard deviation 0.3), drawn from a fixed seed
lr_sklearn.json     scikit-learn's LogisticRegression fitted to them: "coef", "intercept" and "accuracy"
                    on the same samples, the plain model the encrypted training is set beside

Needs scikit-learn (scripts/setup.sh installs it).
"""

import json
import os

import numpy as np
from sklearn.linear_model import LogisticRegression

HERE = os.path.dirname(os.path.abspath(__file__))

rng = np.random.default_rng(11)
y = (rng.random(256) < 0.5).astype(int)
centre = np.array([0.35, 0.25, -0.3])
x = np.clip(rng.normal(0, 0.3, (256, 3)) + np.where(y[:, None] == 1, centre, -centre), -1, 1)
with open(os.path.join(HERE, "lr_training.csv"), "w") as f:
    f.write("x1,x2,x3,y\n")
    for row, label in zip(x, y):
        f.write(",".join(repr(round(float(v), 6)) for v in row) + f",{int(label)}\n")

x = np.round(x, 6)
model = LogisticRegression(random_state=11).fit(x, y)
with open(os.path.join(HERE, "lr_sklearn.json"), "w") as f:
    json.dump({"coef": model.coef_[0].tolist(), "intercept": float(model.intercept_[0]),
               "accuracy": float(model.score(x, y))}, f, indent=1)
    f.write("\n")

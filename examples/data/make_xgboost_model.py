"""Writes the files of examples/xgboost_inference.py into this directory (run it again to remake them):

xgboost_model.json      a two-class model trained by XGBoost on scikit-learn's breast-cancer set (bundled
                        with scikit-learn: no download): 6 trees of depth 3, saved by Booster.save_model
xgboost_samples.csv     24 samples the model did not see in training, one per line, 30 features each
xgboost_reference.json  XGBoost's own results for those samples: "margins", the raw sum of the leaves
                        (predict(DMatrix(X, base_margin=0), output_margin=True)), "base_margin", the margin
                        the model adds to every sample, and "probabilities" of class 1

Needs xgboost-cpu and scikit-learn (scripts/setup.sh installs them); the seeds are fixed.
"""

import json
import os

import numpy as np
import xgboost as xgb
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

HERE = os.path.dirname(os.path.abspath(__file__))

x, y = load_breast_cancer(return_X_y=True)
x_train, x_test, y_train, _ = train_test_split(x, y, test_size=24, random_state=7, stratify=y)
model = xgb.XGBClassifier(n_estimators=6, max_depth=3, learning_rate=0.5, random_state=7, n_jobs=1)
model.fit(x_train, y_train)
booster = model.get_booster()
booster.save_model(os.path.join(HERE, "xgboost_model.json"))

with open(os.path.join(HERE, "xgboost_samples.csv"), "w") as f:
    for row in x_test:
        f.write(",".join(repr(float(v)) for v in row) + "\n")

margins = booster.predict(xgb.DMatrix(x_test, base_margin=np.zeros(len(x_test))), output_margin=True)
full = booster.predict(xgb.DMatrix(x_test), output_margin=True)
probabilities = booster.predict(xgb.DMatrix(x_test))
with open(os.path.join(HERE, "xgboost_reference.json"), "w") as f:
    json.dump({"margins": [float(v) for v in margins],
               "base_margin": float(np.mean(full - margins)),
               "probabilities": [float(v) for v in probabilities]}, f, indent=1)
    f.write("\n")

"""Writes the files of examples/encrypted_statistics.py into this directory (run it again to remake them):

health.csv                 a table of 300 people with a header line: age (years), bmi (body-mass index)
                           and systolic (blood pressure, mmHg), whole numbers, systolic rising with age and
                           bmi; drawn from a fixed seed
health_typed.csv           the same table for the encrypted database: its header names each column's type,
                           age:HYBRID_BITWISE;8 (8-bit integers, which comparisons can test) and the
                           others :NUM (real values)
statistics_reference.json  what the example computes under encryption, computed here in the clear:
    "mean", "variance", "std" and "confidence_interval" (90%, normal)    statsmodels' DescrStatsW (ddof 1)
    "skewness", "kurtosis"   sum((x - mean)^k) / (n - 1) / std^k for k = 3 and 4 (the kurtosis not
                             reduced by 3): the library's definitions, numpy
    "correlation"            statsmodels' DescrStatsW.corrcoef, [column][column]
    "histogram"              numpy's counts over "bounds" in "bins" equal bins; every value is a whole
                             number and every edge a half, so no value sits on an edge
    "query"                  the count of the people older than "age_over" and the mean of their
                             "systolic", numpy

Needs statsmodels (scripts/setup.sh installs it).
"""

import csv
import json
import os

import numpy as np
from statsmodels.stats.weightstats import DescrStatsW

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = 300
AGE_OVER = 60
CONFIDENCE = 0.9
BINS = 6
BOUNDS = {"age": (19.5, 79.5), "bmi": (16.5, 40.5), "systolic": (94.5, 178.5)}

rng = np.random.default_rng(20261214)
age = rng.integers(20, 80, ROWS)
bmi = np.clip(np.rint(rng.normal(26, 4, ROWS)), 17, 40)
systolic = np.clip(np.rint(90 + 0.5 * age + 0.8 * bmi + rng.normal(0, 8, ROWS)), 95, 178)
columns = {"age": age.astype(float), "bmi": bmi, "systolic": systolic}
names = list(columns)



def write_table(file_name, header):
    with open(os.path.join(HERE, file_name), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        for row in zip(*columns.values()):
            w.writerow(int(v) for v in row)


write_table("health.csv", names)
write_table("health_typed.csv", ["age:HYBRID_BITWISE;8", "bmi:NUM", "systolic:NUM"])

stats = {name: DescrStatsW(values, ddof=1) for name, values in columns.items()}


def moment(values, power):
    d = values - values.mean()
    return float((d ** power).sum() / (len(values) - 1) / values.std(ddof=1) ** power)


reference = {
    "rows": ROWS,
    "confidence_level": CONFIDENCE,
    "mean": {n: float(s.mean) for n, s in stats.items()},
    "variance": {n: float(s.var) for n, s in stats.items()},
    "std": {n: float(s.std) for n, s in stats.items()},
    "confidence_interval": {n: [float(v) for v in s.zconfint_mean(alpha=1 - CONFIDENCE)] for n, s in stats.items()},
    "skewness": {n: moment(v, 3) for n, v in columns.items()},
    "kurtosis": {n: moment(v, 4) for n, v in columns.items()},
    "correlation": {a: dict(zip(names, map(float, row)))
                    for a, row in zip(names, DescrStatsW(np.column_stack(list(columns.values()))).corrcoef)},
    "bins": BINS,
    "bounds": {n: list(b) for n, b in BOUNDS.items()},
    "histogram": {n: np.histogram(columns[n], bins=BINS, range=BOUNDS[n])[0].tolist() for n in names},
    "query": {"age_over": AGE_OVER, "count": int((age > AGE_OVER).sum()),
              "systolic": float(systolic[age > AGE_OVER].mean())},
}
for name, values in columns.items():
    assert BOUNDS[name][0] < values.min() and values.max() < BOUNDS[name][1], name
with open(os.path.join(HERE, "statistics_reference.json"), "w") as f:
    json.dump(reference, f, indent=1)
    f.write("\n")

"""Statistics over an encrypted table, and a query of the same table as an encrypted database.

The data owner reads a CSV table (examples/data/health.csv: age, bmi and blood pressure of 300 people)
and encrypts it. A computing party, which never sees a value in the clear, computes the correlation heat
map, a histogram of each column and the simple statistics (mean, variance, standard deviation, skewness,
kurtosis and a 90% confidence interval of the mean) from the encrypted table. The data owner decrypts the
result, which this script prints beside the reference computed in the clear by statsmodels and numpy
(examples/data/make_statistics_table.py, committed as statistics_reference.json).

Then the same rows as an encrypted database table (health_typed.csv, whose header gives each column's
type): how many people are older than 60, and their mean blood pressure, with the condition evaluated on
the encrypted ages. A condition's column holds integers of a given number of bits, read as two's
complement: ages up to 79 need 8 bits (in 7 bits, 64 to 79 would read as negative numbers).

    python encrypted_statistics.py

A histogram under encryption compares every value with the bin edges through a polynomial approximation
of a step, so its bounds must enclose the data and no value should sit on an edge (here the values are
whole numbers and the edges halves). The script exits 1 when a statistic differs from the reference
beyond CKKS's approximation (relative 1e-3; histogram counts exactly). The context is SEAL CKKS on small
insecure parameters, so that the example runs in seconds: use secure parameters for real data.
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
SIMPLE = ("mean", "variance", "std", "skewness", "kurtosis")


def main():
    with open(os.path.join(DATA, "statistics_reference.json")) as f:
        ref = json.load(f)

    # One tile of 512 slots holds all 300 rows of a column; the histogram's comparisons set the depth.
    req = k.HeConfigRequirement.insecure(num_slots=512, multiplication_depth=20, fractional_part_precision=40,
                                         integer_part_precision=20)
    he = k.HeContext.create("SEAL_CKKS", req)

    # The data owner: the table, encrypted with the sums and limits the statistics need.
    data = k.AnalysisData(he)
    data.encode_encrypt(k.AnalysisDataPlain(os.path.join(DATA, "health.csv"), with_header=True))
    columns = data.get_column_names()

    # The computing party: every statistic from the encrypted table.
    calculator = k.StatisticsCalculator(he, {
        "heatmap": {},
        "histogram": {"bins": ref["bins"],
                      "lower_bounds": {c: ref["bounds"][c][0] for c in columns},
                      "upper_bounds": {c: ref["bounds"][c][1] for c in columns}},
        "simpleStats": {"confidence_level": ref["confidence_level"]},
    })
    calculator.set_metadata(data.get_metadata())
    calculator.add_data(data.get_data())
    encrypted_result = calculator.compute()

    # The data owner again: the result in the clear.
    result = encrypted_result.decrypt_decode()

    failures = []

    def compare(label, got, want, relative=1e-3):
        ok = abs(got - want) <= relative * max(1.0, abs(want))
        print(f"  {label:<34}{got:14.5f}{want:14.5f}{'' if ok else '   <- differs'}")
        if not ok:
            failures.append(label)

    print(f"{'':36}{'encrypted':>12}{'reference':>14}")
    simple = result["simpleStats"]
    for c in columns:
        for stat in SIMPLE:
            compare(f"{c} {stat}", simple[stat][c], ref[stat][c])
        for side, got, want in zip(("low", "high"), simple["confidence_interval"][c], ref["confidence_interval"][c]):
            compare(f"{c} 90% interval {side}", got, want)
    for entry in result["heatmap"]["data"]:
        row, col = entry["row"], entry["col"]
        compare(f"correlation {row}-{col}", entry["value"], ref["correlation"][row][col])
    print("  histogram counts (encrypted | reference):")
    for c in columns:
        counts = [int(b["samples"]) for b in result["histogram"][c]["bins"]]
        edges = [b["min"] for b in result["histogram"][c]["bins"]] + [result["histogram"][c]["bins"][-1]["max"]]
        same = counts == ref["histogram"][c]
        print(f"  {c:<10} edges {edges}\n  {'':10} {counts} | {ref['histogram'][c]}{'' if same else '   <- differs'}")
        if not same:
            failures.append(f"{c} histogram")
        if not np.allclose(edges, np.linspace(*ref["bounds"][c], ref["bins"] + 1)):
            failures.append(f"{c} histogram edges")

    # The database: the table encrypted column by column (ages bit by bit); the condition is compared
    # under encryption and only the aggregates are decrypted.
    table = k.Table(he, os.path.join(DATA, "health_typed.csv"))
    query = ref["query"]
    older = table.create_compare_value(query["age_over"], "age")
    count = table.post_process_count_query(table.count_query("age", older, k.ComparisonType.IS_GREATER))
    mean = table.post_process_average_query(
        table.average_query("systolic", "age", older, k.ComparisonType.IS_GREATER))
    print(f"  people older than {query['age_over']}: {count} | {query['count']}")
    if count != query["count"]:
        failures.append("count")
    compare("their systolic mean", mean, query["systolic"])

    print("Result:", "matches the reference" if not failures else "DIFFERS in " + ", ".join(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())

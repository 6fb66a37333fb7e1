"""CSV tables as numpy and pandas write them, through every reader of CSV tables and records: the widest row
that each reader's other limits allow loads and gives the values written, and a file without line ends is
refused after the line bound."""

import os

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup

try:
    import pandas
except ImportError:  # the module's own setup does not install pandas
    pandas = None

# The bound of every CSV reader on a line, in bytes.
LINE_BOUND = 4194304
LINE_REFUSED = "a line longer than the limit of 4194304 bytes at line 1"

# The widest rows the readers' other limits allow: the columns of a statistics table and the fields of a
# record (100,000), the columns of an encrypted table (10,000) and the three columns of AML transactions.
WIDEST_ANALYSIS = 100000
WIDEST_TABLE = 10000
WIDEST_RECORD = 100000
AML_COLUMNS = 3


def wide_values(rows, cols, seed, exponents=(-300, 300)):
    """Doubles of either sign and of three-digit exponents in the range, so that numpy's '%.18e' writes 25 or
    26 bytes a value (the most it writes); with the full range the first value is the longest repr pandas
    writes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)) * 10.0 ** rng.integers(exponents[0], exponents[1], size=(rows, cols))
    if exponents[0] <= -300:
        x[0, 0] = -2.2250738585072014e-308
    return x


def numpy_writes(path, x, header=None):
    """numpy.savetxt with its defaults but the delimiter: '%.18e' for every value."""
    if header is None:
        np.savetxt(path, x, delimiter=",")
    else:
        np.savetxt(path, x, delimiter=",", header=",".join(header), comments="")


def pandas_writes(path, x, header=None):
    """DataFrame.to_csv without the index: Python's repr of each value. Where pandas is not installed, the
    same text by hand."""
    if pandas is not None:
        frame = pandas.DataFrame(x, columns=header)
        frame.to_csv(path, index=False, header=header is not None)
        return
    with open(path, "w") as f:
        if header is not None:
            f.write(",".join(header) + "\n")
        for row in x:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def longest_line(path):
    with open(path, "rb") as f:
        return max(len(line.rstrip(b"\n")) for line in f)


# --- the readers: each loads the file at path, written from x, and asserts the values it holds ---

def analysis_reads(path, x, write):
    names = ["column %d" % i for i in range(x.shape[1])]
    write(path, x, names)
    plain = k.AnalysisDataPlain(path, True)
    assert plain.get_column_names() == names
    he = new_mockup(16, 3)
    data = k.AnalysisData(he)
    data.encode_encrypt(plain)
    back = np.asarray(k.TTEncoder(he).decrypt_decode_double(data.get_data()))
    np.testing.assert_array_equal(back, x)


def table_reads(path, x, write):
    names = ["c%d:NUM" % i for i in range(x.shape[1])]
    write(path, x, names)
    he = new_mockup(16, 3)
    table = k.Table(he, path)
    assert table.get_num_of_rows() == x.shape[0]
    encoder = k.Encoder(he)
    back = np.array([encoder.decrypt_decode_double(table.get_cell_content("c%d" % i, 0)[0])[: x.shape[0]]
                     for i in range(x.shape[1])]).T
    np.testing.assert_array_equal(back, x)


def kmeans_reads(path, x, write):
    # The rows are the centroids. Samples a hair from the middle of two centroids, on either side, are
    # assigned to the nearer one only if every coordinate was read as written.
    write(path, x)
    model = k.PlainModel.create(k.PlainModelHyperParams(), [path])
    assert type(model) is k.KMeansPlain
    middle = (x[0] + x[1]) / 2
    step = (x[1] - x[0]) * 1e-9
    samples = np.array([middle - step, middle + step, x[2], x[0]])
    labels = np.asarray(model.predict([samples])[0]).reshape(-1)
    assert labels.tolist() == [0, 1, 2, 0]


def aml_reads(path, x, write):
    transactions = np.array([[0, 1, 5], [1, 2, 3], [2, 0, 1000000]], dtype=float)
    write(path, transactions)
    hp = k.PlainModelHyperParams()
    hp.num_accounts, hp.aml_delta, hp.trainable = 3, 0.3, True
    model = k.PlainModel.create(hp, [path])
    assert type(model) is k.AmlPlain
    text = model.to_string()
    table = text[text.index("Amount\n") + len("Amount\n"):].split()
    assert [int(v) for v in table] == transactions.astype(int).reshape(-1).tolist()


def record_reads(path, x, write, text_of):
    # Party A reads the file; party B holds records of fillers whose first and last fields are the texts that
    # the writer gives x's values (text_of). Matching on those fields pairs each record with its own row only
    # if A read them as written.
    write(path, x)
    fields = ["f%d" % i for i in range(x.shape[1])]
    config = k.RecordLinkageConfig()
    config.set_records_fields(fields, "f0")
    config.set_num_bands_and_size_bands(2, 1)
    other = path + ".other.csv"
    with open(other, "w") as f:
        for row in x:
            f.write(",".join([text_of(row[0])] + ["x"] * (len(row) - 2) + [text_of(row[-1])]) + "\n")
    a, b = k.RecordLinkageManager(config), k.RecordLinkageManager(config)
    a.init_records_from_file(path, -1)
    b.init_records_from_file(other, -1)
    assert a.get_num_of_records() == x.shape[0]
    rule = k.RecordLinkageRule(config)
    rule.set_field(fields[0], k.RL_RULE_EQUAL)
    rule.set_field(fields[-1], k.RL_RULE_EQUAL)
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    pa, pb = a.encrypt_fields_for_equal_rule(), b.encrypt_fields_for_equal_rule()
    a.apply_secret_key_to_records(pb)
    b.apply_secret_key_to_records(pa)
    a.match_records_by_equal_rule(pa, pb)
    assert a.get_num_matched_records() == (x.shape[0], 0)


WRITERS = {"numpy.savetxt": (numpy_writes, lambda v: "%.18e" % v),
           "pandas to_csv": (pandas_writes, lambda v: repr(float(v)))}

READERS = [
    # The statistics' metadata of 100,000 columns takes seconds.
    pytest.param("analysis data", WIDEST_ANALYSIS, analysis_reads, marks=pytest.mark.long, id="analysis data"),
    pytest.param("table", WIDEST_TABLE, table_reads, id="table"),
    pytest.param("k-means", WIDEST_ANALYSIS, kmeans_reads, id="k-means"),
    pytest.param("AML", AML_COLUMNS, aml_reads, id="AML"),
    pytest.param("records", WIDEST_RECORD, None, id="records"),
]


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("reader,columns,reads", READERS)
def test_the_widest_row_of_every_reader_loads_as_numpy_and_pandas_write_it(tmp_path, writer, reader, columns,
                                                                          reads):
    write, text_of = WRITERS[writer]
    # Magnitudes whose squares a double holds where the reader computes distances.
    x = wide_values(3, columns, seed=columns, exponents=(-150, -100) if reader == "k-means" else (-300, 300))
    path = str(tmp_path / "table.csv")
    if reads is None:
        record_reads(path, x, write, text_of)
    else:
        reads(path, x, write)
    if columns == WIDEST_ANALYSIS:
        # Beyond the former bound of 64 KiB, within this one.
        assert 2_000_000 < longest_line(path) <= LINE_BOUND


def test_a_file_without_line_ends_is_refused_by_every_reader(tmp_path):
    # 4.2 MB of "1," and no line end: each reader refuses it, naming the bound and the line.
    path = str(tmp_path / "endless.csv")
    with open(path, "w") as f:
        f.write("1," * (LINE_BOUND // 2 + 1))
    he = new_mockup(16, 3)
    aml_params = k.PlainModelHyperParams()
    aml_params.num_accounts, aml_params.aml_delta, aml_params.trainable = 3, 0.3, True
    config = k.RecordLinkageConfig()
    config.set_records_fields(["a", "b"], "a")
    config.set_num_bands_and_size_bands(2, 1)
    record_refused = ("Preprocessor::initFromStream - a record longer than the limit of 4194304 bytes at line 1 "
                      "(Preprocessor::setLimits)")
    cases = [
        ("analysis data", lambda: k.AnalysisDataPlain(path, True), LINE_REFUSED),
        ("analysis data without a header", lambda: k.AnalysisDataPlain(path, False), LINE_REFUSED),
        ("table", lambda: k.Table(he, path), LINE_REFUSED),
        ("k-means", lambda: k.PlainModel.create(k.PlainModelHyperParams(), [path]), LINE_REFUSED),
        ("AML", lambda: k.PlainModel.create(aml_params, [path]), LINE_REFUSED),
        ("records", lambda: k.RecordLinkageManager(config).init_records_from_file(path, -1), record_refused),
    ]
    for name, read, message in cases:
        with pytest.raises(RuntimeError) as e:
            read()
        assert message in str(e.value), name

"""Statistics over encrypted data, encrypted tables and the loaders of saved outputs, models and encoders, from
Python; the JSON conversion that the statistics use."""

import gc
import json
import math
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import MOCKUP_SLOTS, new_mockup

try:  # built with the tests only
    import _pykestrova_testhooks as hooks
except ImportError:
    hooks = None


class _Opaque:
    pass


class _Float(float):
    pass


_self_holding = []
_self_holding.append(_self_holding)

# (Python value, the JSON text it converts to, or TypeError when it does not convert)
TO_JSON = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (-(2**63), "-9223372036854775808"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, TypeError),
    (-(2**63) - 1, TypeError),
    (1.5, "1.5"),
    (_Float(2.5), "2.5"),
    (b"", '""'),
    (b"a", '"YQ=="'),
    (b"ab", '"YWI="'),
    (b"abc", '"YWJj"'),
    (b"\xff\x00\xfe\x01", '"/wD+AQ=="'),
    ("h\u00e9", '"h\u00e9"'),
    ("\ud800", TypeError),
    ([1, "x", None], '[1,"x",null]'),
    ((1, (2.0,)), "[1,[2.0]]"),
    ({"b": 1, "a": [True]}, '{"a":[true],"b":1}'),
    ({1: "one", None: 0, (1, 2): 3}, '{"(1, 2)":3,"1":"one","None":0}'),
    ({"bins": b"\x01"}, '{"bins":"AQ=="}'),
    ({1, 2}, TypeError),
    ({"a": {1, 2}}, TypeError),
    ([1, 2**64], TypeError),
    (_Opaque(), TypeError),
    (bytearray(b"a"), TypeError),
    (_self_holding, TypeError),
]


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
@pytest.mark.parametrize("value,expected", TO_JSON)
def test_python_values_convert_to_json_by_the_table(value, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            hooks.json_dumps(value)
    else:
        assert hooks.json_dumps(value) == expected


# (JSON text, the Python value it converts to)
FROM_JSON = [
    ("null", None),
    ("true", True),
    ("-5", -5),
    ("18446744073709551615", 2**64 - 1),
    ("0.25", 0.25),
    ('"h\u00e9"', "h\u00e9"),
    ("[1,[2,{}]]", [1, [2, {}]]),
    ('{"zeta":1,"alpha":{"m":null,"b":[]}}', {"alpha": {"b": [], "m": None}, "zeta": 1}),
]


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
@pytest.mark.parametrize("text,expected", FROM_JSON)
def test_json_values_convert_to_python_by_the_table(text, expected):
    value = hooks.json_loads(text)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(value, dict):
        # Objects come out in sorted key order, nested ones too.
        assert list(value) == sorted(value)
        assert json.dumps(value, sort_keys=True) == json.dumps(value)
    if isinstance(value, float):
        assert math.isclose(value, expected)


# --- statistics over encrypted data ---

# Depth enough for the statistics' multiplications (the mockup computes in the clear).
STATS_DEPTH = 24


def _stats_columns():
    a = np.array([i * 0.5 - 3 for i in range(30)])
    return {"a": a, "b": 2 * a + 1, "c": np.array([float((i * 7) % 5) for i in range(30)])}


@pytest.fixture(scope="module")
def stats_csv(tmp_path_factory):
    cols = _stats_columns()
    path = tmp_path_factory.mktemp("stats") / "abc.csv"
    lines = ["a,b,c"] + [f"{float(a)!r},{float(b)!r},{float(c)!r}" for a, b, c in zip(cols["a"], cols["b"], cols["c"])]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture(scope="module")
def stats_setup(stats_csv):
    """A context, the encrypted data of the CSV and its metadata."""
    he = new_mockup(MOCKUP_SLOTS, STATS_DEPTH)
    data = k.AnalysisData(he)
    data.encode_encrypt(k.AnalysisDataPlain(stats_csv))
    return he, data


def _computed(stat, data):
    stat.set_metadata(data.get_metadata())
    stat.add_data(data.get_data())
    return stat.compute()


def test_plain_and_encrypted_data_keep_the_column_names_and_hand_out_copies(tmp_path, stats_csv, stats_setup):
    he, data = stats_setup
    plain = k.AnalysisDataPlain(csv_path=stats_csv, with_header=True)
    assert plain.get_column_names() == ["a", "b", "c"]
    assert data.get_column_names() == ["a", "b", "c"]
    assert data.get_metadata().get_column_names() == ["a", "b", "c"]
    # Without a header the first line is data and the names are the defaults.
    headerless = tmp_path / "headerless.csv"
    headerless.write_text("1,2\n3,4\n")
    names = k.AnalysisDataPlain(str(headerless), False).get_column_names()
    assert len(names) == 2 and all(type(n) is str and n for n in names)
    first, second = data.get_data(), data.get_data()
    assert isinstance(first, k.CTileTensor) and first is not second
    assert data.get_metadata() is not data.get_metadata()
    assert isinstance(data, k.Saveable) and isinstance(data.get_metadata(), k.Saveable)
    assert not isinstance(plain, k.Printable)
    metadata = k.AnalysisMetadata(he)
    metadata.init(plain)
    metadata.add(data.get_metadata())
    assert metadata.get_column_names() == ["a", "b", "c"]


def test_analysis_errors_reach_python_with_the_library_messages(tmp_path, stats_setup):
    he, data = stats_setup
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(RuntimeError) as e:
        k.AnalysisDataPlain(missing)
    assert str(e.value).startswith("Failed to open file " + missing)
    stat = k.SimpleStats(he)
    with pytest.raises(RuntimeError, match=r"^Statistic::setMetadata\(\) must be called before Statistic::addData\(\)\.$"):
        stat.add_data(data.get_data())
    stat.set_metadata(data.get_metadata())
    with pytest.raises(RuntimeError, match=r"^Statistic::setMetadata\(\) may only be called once\.$"):
        stat.set_metadata(data.get_metadata())
    other = tmp_path / "other.csv"
    other.write_text("a,c,b\n1,2,3\n")
    metadata = k.AnalysisMetadata(he)
    metadata.init(k.AnalysisDataPlain(str(other)))
    with pytest.raises(ValueError):
        metadata.add(data.get_metadata())
    for cls in (k.StatisticApi, k.Statistic, k.StatisticOutput):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()
    with pytest.raises(TypeError):
        k.Heatmap(None)


def test_a_statistic_computes_its_kept_output_as_its_own_class(stats_setup):
    he, data = stats_setup
    cols = _stats_columns()
    histogram = k.Histogram(he)
    out = _computed(histogram, data)
    assert type(out) is k.HistogramOutput
    assert histogram.compute() is out
    result = out.decrypt_decode()
    assert list(result) == ["a", "b", "c"]
    assert [sum(b["samples"] for b in result[c]["bins"]) for c in "abc"] == pytest.approx([30] * 3)
    simple = _computed(k.SimpleStats(he), data)
    assert type(simple) is k.SimpleStatsOutput
    stats = simple.decrypt_decode()
    for c in "abc":
        assert stats["mean"][c] == pytest.approx(np.mean(cols[c]), abs=1e-6)
        assert stats["variance"][c] == pytest.approx(np.var(cols[c], ddof=1), abs=1e-6)
    assert type(_computed(k.Heatmap(he), data)) is k.HeatmapOutput


def test_a_calculator_combines_its_statistics_into_a_new_output_each_call(stats_setup):
    he, data = stats_setup
    cols = _stats_columns()
    calc = k.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    assert isinstance(calc, k.StatisticApi) and not isinstance(calc, k.Statistic)
    out = _computed(calc, data)
    assert type(out) is k.StatisticOutput
    assert calc.compute() is not out
    result = out.decrypt_decode()
    assert list(result) == ["heatmap", "simpleStats"]
    heat = result["heatmap"]["data"]
    assert len(heat) == 9
    corr = np.corrcoef([cols["a"], cols["b"], cols["c"]])
    for entry in heat:
        i, j = "abc".index(entry["row"]), "abc".index(entry["col"])
        assert entry["value"] == pytest.approx(corr[i][j], abs=1e-6)
    assert result["simpleStats"]["mean"]["b"] == pytest.approx(np.mean(cols["b"]), abs=1e-6)


class _NotJson:
    pass


# (params, None when the calculator is made, else (exception, message pattern or None))
CALCULATOR_PARAMS = [
    ({}, None),
    (None, None),
    ({"histogram": {"bins": 4}}, None),
    ([1], (ValueError, r"^Statistic creation failed: Unkown statistic type 0\.$")),
    ({"nosuch": {}}, (ValueError, r"^Statistic creation failed: Unkown statistic type nosuch\.$")),
    ({"histogram": {1, 2}}, (TypeError, None)),
    ({"histogram": {"bins": 2**64}}, (TypeError, None)),
    ({"histogram": _NotJson()}, (TypeError, None)),
    # bytes arrive as (base64) text, which the histogram refuses for its number of bins
    ({"histogram": {"bins": b"\x05"}}, (RuntimeError, "must be number, but is string")),
]


@pytest.mark.parametrize("params,failure", CALCULATOR_PARAMS)
def test_calculator_params_convert_to_json_or_fail_before_the_library(stats_setup, params, failure):
    he, _ = stats_setup
    if failure is None:
        assert isinstance(k.StatisticsCalculator(he=he, params=params), k.StatisticsCalculator)
    else:
        with pytest.raises(failure[0], match=failure[1]):
            k.StatisticsCalculator(he, params)


# --- encrypted tables ---

TABLE_IDS = list(range(20))
TABLE_SALARIES = [10.0 + 3 * i + (i % 3) * 0.5 for i in TABLE_IDS]


@pytest.fixture(scope="module")
def table_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("table") / "salaries.csv"
    rows = "".join(f"{i},{s!r}\n" for i, s in zip(TABLE_IDS, TABLE_SALARIES))
    path.write_text("id:HYBRID_BITWISE;8,salary:NUM\n" + rows)
    return str(path)


@pytest.fixture(scope="module")
def table_setup(table_csv):
    """A context and the table of the CSV on it."""
    he = new_mockup(MOCKUP_SLOTS, STATS_DEPTH)
    return he, k.Table(he, table_csv)


@pytest.fixture(scope="module")
def table(table_setup):
    return table_setup[1]


def _select(cmp, value):
    ops = {
        k.ComparisonType.IS_EQUAL: lambda i: i == value,
        k.ComparisonType.IS_GREATER: lambda i: i > value,
        k.ComparisonType.IS_SMALLER: lambda i: i < value,
        k.ComparisonType.IS_GREATER_EQUAL: lambda i: i >= value,
        k.ComparisonType.IS_SMALLER_EQUAL: lambda i: i <= value,
    }
    return np.array([s for i, s in zip(TABLE_IDS, TABLE_SALARIES) if ops[cmp](i)])


def test_a_table_reads_its_csv_and_refuses_a_missing_file(tmp_path, table_setup):
    he, table = table_setup
    assert table.get_num_of_rows() == 20
    assert isinstance(table, k.Saveable) and type(table.to_string()) is str
    assert isinstance(table.get_cell_content("salary", 0), k.CTileVector)
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(RuntimeError) as e:
        k.Table(he, missing)
    assert str(e.value).startswith("Failed to open file " + missing)
    empty = k.Table(he=he, one_slot_res=True, inverse_optimisation_on=False)
    assert empty.get_num_of_rows() == 0


def test_aggregates_over_all_rows_match_numpy(table):
    salaries = np.array(TABLE_SALARIES)
    assert table.post_process_sum_query(table.sum_query("salary")) == pytest.approx(salaries.sum(), abs=1e-6)
    assert table.post_process_sum_squares_query(table.sum_squares_query(sum_squares_field="salary")) == (
        pytest.approx((salaries**2).sum(), abs=1e-4)
    )
    average = table.average_query("salary")
    assert type(average) is tuple and type(average[0]) is k.Field and type(average[1]) is int
    assert table.post_process_average_query(average) == pytest.approx(salaries.mean(), abs=1e-6)
    std = table.standard_deviation_query("salary")
    assert type(std) is tuple and type(std[0]) is k.FieldVector and type(std[1]) is int
    assert table.post_process_std_dev_query(query_res=std) == pytest.approx(salaries.std(), abs=1e-4)


@pytest.mark.parametrize(
    "cmp,value",
    [
        (k.ComparisonType.IS_EQUAL, 5),
        (k.ComparisonType.IS_GREATER, 12),
        (k.ComparisonType.IS_SMALLER, 7),
        (k.ComparisonType.IS_GREATER_EQUAL, 12),
        (k.ComparisonType.IS_SMALLER_EQUAL, 0),
    ],
)
def test_conditional_queries_match_numpy_over_the_selected_rows(table, cmp, value):
    selected = _select(cmp, value)
    by_name = table.create_compare_value(value, "id")
    by_bits = table.create_compare_value(value_to_seek=value, bit_len=8)
    count = table.post_process_count_query(table.count_query("id", by_name, cmp))
    assert type(count) is int and count == len(selected)
    assert table.post_process_sum_query(table.sum_query("salary", "id", by_bits, cmp)) == pytest.approx(
        selected.sum(), abs=1e-6
    )
    average = table.average_query("salary", "id", by_name, cmp)
    assert type(average) is k.FieldVector
    assert table.post_process_average_query(average) == pytest.approx(selected.mean(), abs=1e-6)
    if len(selected) > 1:
        std = table.standard_deviation_query("salary", "id", by_bits, cmp)
        assert table.post_process_std_dev_query(std) == pytest.approx(selected.std(), abs=1e-4)


def test_indicators_cross_as_lists_of_fields(table):
    value = table.create_compare_value(5, "id")
    indicators = table.create_indicators_for_col("id", value, k.ComparisonType.IS_EQUAL)
    assert type(indicators) is list and indicators and all(type(f) is k.Field for f in indicators)
    multiplied = table.mult_indicators("id", indicators)
    assert type(multiplied) is list and all(type(f) is k.Field for f in multiplied)
    with pytest.raises(RuntimeError, match="Incompatible number of rows"):
        table.mult_indicators("id", indicators[:0])


def test_fields_and_field_vectors_behave_as_their_own_types(tmp_path, table_setup):
    he, table = table_setup
    value = table.create_compare_value(5, 8)
    # The list type: items refer to the stored fields; a Python list is not a FieldVector.
    std = table.standard_deviation_query("salary", "id", value, k.ComparisonType.IS_GREATER)
    with pytest.raises(TypeError):
        table.post_process_std_dev_query(list(std))
    with pytest.raises(TypeError):
        table.post_process_average_query([value])
    vector = k.FieldVector([k.Field(he), k.Field(he)])
    empty_bytes = vector[0].save_to_buffer()
    assert vector[1].save_to_buffer() == empty_bytes
    item = vector[0]
    item.load_from_buffer(value.save_to_buffer())
    assert vector[0].save_to_buffer() == value.save_to_buffer() != empty_bytes
    # Files, and what a Field is not.
    path = str(tmp_path / "field.bin")
    written = value.save_to_file(path)
    loaded = k.Field(he)
    assert loaded.load_from_file(file_name=path) == written > 0
    assert loaded.save_to_buffer() == value.save_to_buffer()
    with pytest.raises(RuntimeError, match="^Failed to open file "):
        loaded.load_from_file(str(tmp_path / "missing.bin"))
    for wrong in (bytearray(empty_bytes), "text"):
        with pytest.raises(TypeError):
            loaded.load_from_buffer(wrong)
    assert not hasattr(value, "to_string")
    assert not isinstance(value, (k.Saveable, k.SaveableBasic, k.Printable))
    with pytest.raises(TypeError):
        table.count_query("id", None, k.ComparisonType.IS_EQUAL)


def test_loading_replaces_a_field_whole_also_an_item_of_a_field_vector(table_setup):
    he, table = table_setup
    eq = k.ComparisonType.IS_EQUAL
    seven = table.create_compare_value(7, "id")
    saved = seven.save_to_buffer()
    assert table.post_process_count_query(table.count_query("id", seven, eq)) == 1
    # An item refers to the stored field: loading into it replaces that field, and only it. Appended to the
    # 8 bits held, the loaded ones made a 16-bit compare value that the query refused.
    vector = k.FieldVector([table.create_compare_value(3, "id"), table.create_compare_value(5, "id")])
    second = vector[1].save_to_buffer()
    vector[0].load_from_buffer(saved)
    assert vector[0].save_to_buffer() == saved and vector[1].save_to_buffer() == second
    assert table.post_process_count_query(table.count_query("id", vector[0], eq)) == 1
    assert table.post_process_sum_query(table.sum_query("salary", "id", vector[0], eq)) == pytest.approx(
        TABLE_SALARIES[7], abs=1e-6
    )
    # A query result carries its batch's mask; a field saved without one leaves none behind.
    result = table.sum_query("salary")
    result.load_from_buffer(saved)
    assert result.save_to_buffer() == saved
    # A refused load changes nothing, in the vector or out of it.
    for target in (vector[1], result):
        before = target.save_to_buffer()
        for cut in (saved[:-1], saved[:-3], saved[:20]):
            with pytest.raises(RuntimeError, match="Unexpected end of stream"):
                target.load_from_buffer(cut)
            assert target.save_to_buffer() == before


# Every query that compares, given a condition column and a compare value.
COMPARING_QUERIES = {
    "create_indicators_for_col": lambda t, col, v: t.create_indicators_for_col(col, v, k.ComparisonType.IS_EQUAL),
    "count_query": lambda t, col, v: t.count_query(col, v, k.ComparisonType.IS_EQUAL),
    "sum_query": lambda t, col, v: t.sum_query("salary", col, v, k.ComparisonType.IS_GREATER),
    "sum_squares_query": lambda t, col, v: t.sum_squares_query("salary", col, v, k.ComparisonType.IS_EQUAL),
    "average_query": lambda t, col, v: t.average_query("salary", col, v, k.ComparisonType.IS_SMALLER),
    "standard_deviation_query": lambda t, col, v: t.standard_deviation_query(
        "salary", col, v, k.ComparisonType.IS_EQUAL
    ),
}


@pytest.mark.parametrize("query", COMPARING_QUERIES.values(), ids=list(COMPARING_QUERIES))
@pytest.mark.parametrize("bits", [8, 1])
def test_a_condition_on_a_numeric_column_is_refused_for_its_type(table, query, bits):
    # Not for the bit count of the compare value against the numeric column's 1, which says nothing of why.
    with pytest.raises(RuntimeError) as e:
        query(table, "salary", table.create_compare_value(1, bits))
    text = str(e.value)
    assert "Only hybrid-bitwise comparison is supported. Column salary has type NUM;" in text
    assert text.endswith(" the compare value has type HYBRID_BITWISE")
    assert "bits while column" not in text


@pytest.mark.parametrize("call", [
    lambda t: t.create_compare_value(1, "nosuch"),
    lambda t: t.get_cell_content("nosuch", 0),
    lambda t: t.sum_query("nosuch"),
    lambda t: t.count_query("nosuch", t.create_compare_value(1, 8), k.ComparisonType.IS_EQUAL),
    lambda t: t.create_indicators_for_col("nosuch", t.create_compare_value(1, 8), k.ComparisonType.IS_EQUAL),
], ids=["create_compare_value", "get_cell_content", "sum_query", "count_query", "create_indicators_for_col"])
def test_a_column_the_table_does_not_have_is_named_with_the_tables_columns(table, call):
    with pytest.raises(RuntimeError) as e:
        call(table)
    assert str(e.value) == "no column with name nosuch (the table's columns: id, salary)"


def test_table_enumerations_are_named_and_unordered():
    assert k.FieldType.NUM == 1 and k.FieldType(1) == k.FieldType.NUM and int(k.FieldType.NUM) == 1
    assert k.FieldType.NUM != None  # noqa: E711
    with pytest.raises(TypeError):
        k.FieldType.NUM < k.FieldType.MASK
    assert [v.value for v in k.ComparisonType.__members__.values()] == [0, 1, 2, 3, 4]
    assert not hasattr(k, "IS_EQUAL") and not hasattr(k, "NUM")


# --- loaders of saved outputs, models and encoders ---


@pytest.fixture(scope="module")
def saved_outputs(stats_setup):
    """The saved output of a histogram and of a calculator of a histogram and simple statistics."""
    he, data = stats_setup
    histogram = _computed(k.Histogram(he), data)
    combined = _computed(k.StatisticsCalculator(he, {"histogram": {}, "simpleStats": {}}), data)
    return histogram, combined


def test_saved_statistic_outputs_load_as_their_own_class(tmp_path, stats_setup, saved_outputs):
    he, _ = stats_setup
    histogram, combined = saved_outputs
    loaded = k.load_statistic_output(he, histogram.save_to_buffer())
    assert type(loaded) is k.HistogramOutput
    assert loaded.decrypt_decode() == histogram.decrypt_decode()
    path = str(tmp_path / "combined.bin")
    combined.save_to_file(path)
    loaded = k.load_statistic_output_from_file(context=he, file_name=path)
    assert type(loaded) is k.StatisticOutput
    assert list(loaded.decrypt_decode()) == ["histogram", "simpleStats"]
    # An empty output of a derived class is filled by its inherited loaders too.
    empty = k.HistogramOutput(he)
    empty.load_from_buffer(histogram.save_to_buffer())
    assert empty.decrypt_decode() == histogram.decrypt_decode()


def test_loaders_refuse_other_kinds_other_contexts_and_other_arguments(tmp_path, stats_setup, saved_outputs):
    he, _ = stats_setup
    buf = saved_outputs[0].save_to_buffer()
    kind_errors = [
        (k.load_he_model, "HeModel"),
        (k.load_io_encoder, "ModelIoEncoder"),
    ]
    for load, requested in kind_errors:
        with pytest.raises(RuntimeError) as e:
            load(he, buf)
        assert str(e.value).startswith(
            f"Expected input to contain an object of type {requested}. Instead found HistogramOutput"
        )
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        k.load_statistic_output(new_mockup(MOCKUP_SLOTS, STATS_DEPTH), buf)
    with pytest.raises(RuntimeError, match="^Input stream is corrupt"):
        k.load_statistic_output(he, buf[:3])
    missing = str(tmp_path / "missing.bin")
    for load in (k.load_statistic_output_from_file, k.load_he_model_from_file, k.load_io_encoder_from_file):
        with pytest.raises(RuntimeError, match="^Failed to open file " + missing):
            load(he, missing)
    for load in (k.load_statistic_output, k.load_he_model, k.load_io_encoder):
        for args in ((he, bytearray(buf)), (he, buf.decode("latin-1")), (None, buf)):
            with pytest.raises(TypeError):
                load(*args)


def test_a_loaded_output_keeps_its_context_alive():
    he = new_mockup(MOCKUP_SLOTS, STATS_DEPTH)
    buf = k.HistogramOutput(he).save_to_buffer()
    loaded = k.load_statistic_output(he, buf)
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    assert loaded.get_class_name() == "HistogramOutput"
    del loaded
    gc.collect()
    assert ref() is None


def test_saved_models_and_encoders_load_as_their_own_class(tmp_path):
    from test_model_bindings import Setup, samples

    lr = Setup()
    model_buf, encoder_buf = lr.model.save_to_buffer(), lr.encoder.save_to_buffer()
    model_path, encoder_path = str(tmp_path / "model.bin"), str(tmp_path / "encoder.bin")
    lr.model.save_to_file(model_path)
    lr.encoder.save_to_file(encoder_path)
    x = samples(5)
    expected = lr.encoder.decrypt_decode_output(lr.predict(x))
    for model in (k.load_he_model(lr.he, model_buf), k.load_he_model_from_file(context=lr.he, file_name=model_path)):
        assert type(model) is k.LogisticRegression
        out = k.EncryptedData(lr.he)
        model.predict(out, lr.encrypt(x))
        np.testing.assert_allclose(lr.encoder.decrypt_decode_output(out), expected, atol=1e-6)
    for encoder in (k.load_io_encoder(lr.he, encoder_buf), k.load_io_encoder_from_file(lr.he, encoder_path)):
        assert type(encoder) is k.ModelIoEncoder
        data = k.EncryptedData(lr.he)
        encoder.encode_encrypt(data, [x])
        out = k.EncryptedData(lr.he)
        lr.model.predict(out, data)
        np.testing.assert_allclose(encoder.decrypt_decode_output(out), expected, atol=1e-6)
    with pytest.raises(RuntimeError) as e:
        k.load_he_model(lr.he, encoder_buf)
    assert str(e.value).startswith("Expected input to contain an object of type HeModel. Instead found ModelIoEncoder")
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        k.load_he_model(new_mockup(), model_buf)
    with pytest.raises(TypeError):
        k.load_io_encoder(lr.he, bytearray(encoder_buf))

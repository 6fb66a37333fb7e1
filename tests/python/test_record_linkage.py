"""Record linkage from Python: the configuration, rules and packages, argument
conversions, and two parties linking the planted tables, either in one
interpreter or in two processes that exchange saved packages through the
child's standard streams.

Run as a script, this file is the second party of the two-process run.
"""

import gc
import os
import struct
import subprocess
import sys

import pytest

if __name__ != "__main__":
    from conftest import k
else:  # the child party
    import _pykestrova_cppwrappers as k

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "er")


def planted_config():
    c = k.RecordLinkageConfig()
    c.set_records_fields(["id", "first", "last", "dob"], "first")
    c.set_num_bands_and_size_bands(20, 1)
    return c


def planted_rules(config):
    """Iteration 1: first, last and dob equal. Iteration 2: dob equal, first
    and last similar (weight 1, shingles of 3)."""
    exact = k.RecordLinkageRule(config)
    for f in ("first", "last", "dob"):
        exact.set_field(f, k.RL_RULE_EQUAL)
    fuzzy = k.RecordLinkageRule(config)
    fuzzy.set_field("dob", k.RL_RULE_EQUAL)
    fuzzy.set_field("first", k.RL_RULE_SIMILAR, 1, 3)
    fuzzy.set_field("last", k.RL_RULE_SIMILAR, shingles_weight=1, shingles_size=3)
    return [exact, fuzzy]


def run_party(manager, rule, exchange):
    """One iteration of one party. exchange(package) hands the package to the
    other party and returns the other party's package of the same step."""
    manager.set_current_rule(rule)
    for name in ("Equal", "Similar"):
        if manager.get_next_expected_function_name() != "encryptFieldsFor%sRule" % name:
            continue
        own = getattr(manager, "encrypt_fields_for_%s_rule" % name.lower())()
        other = exchange(own)
        manager.apply_secret_key_to_records(other)
        own_keyed = exchange(other)
        getattr(manager, "match_records_by_%s_rule" % name.lower())(own_keyed, other)
    assert manager.get_next_expected_function_name() == "setCurrentRule"


# ----- Two processes -----

def _write(stream, data):
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _read(stream):
    (n,) = struct.unpack("<Q", stream.read(8))
    data = stream.read(n)
    assert len(data) == n
    return data


def _transported_exchange(send, recv, sends_first):
    """An exchange through saved bytes: the package arrives as a new object
    loaded from what the other party saved."""

    def exchange(package):
        if sends_first:
            send(package.save_to_buffer())
            data = recv()
        else:
            data = recv()
            send(package.save_to_buffer())
        received = k.RecordLinkagePackage(package)
        received.load_from_buffer(data)
        return received

    return exchange


def child_party():
    """Party B: its configuration arrives from party A, its counts go back."""
    protocol_out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # the library's prints must not mix with the protocol
    protocol_in = sys.stdin.buffer
    config = k.RecordLinkageConfig()
    config.load_from_buffer(_read(protocol_in))
    manager = k.RecordLinkageManager(config)
    manager.init_records_from_file(os.path.join(FIXTURES, "party_b.csv"), -1)
    exchange = _transported_exchange(lambda d: _write(protocol_out, d),
                                     lambda: _read(protocol_in), sends_first=False)
    for rule in planted_rules(config):
        run_party(manager, rule, exchange)
    counts = manager.report_matched_records()
    _write(protocol_out, struct.pack("<qq", *counts))


def test_two_processes_link_the_planted_tables():
    config = planted_config()
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=os.environ.copy())
    try:
        _write(child.stdin, config.save_to_buffer())
        manager = k.RecordLinkageManager(config)
        manager.init_records_from_file(os.path.join(FIXTURES, "party_a.csv"), -1)
        exchange = _transported_exchange(lambda d: _write(child.stdin, d),
                                         lambda: _read(child.stdout), sends_first=True)
        for rule in planted_rules(config):
            run_party(manager, rule, exchange)
        child_counts = struct.unpack("<qq", _read(child.stdout))
    finally:
        child.stdin.close()
        rc = child.wait(timeout=120)
    assert rc == 0
    assert manager.get_num_matched_records() == (12, 0)
    assert child_counts == (12, 0)


def test_one_interpreter_links_the_planted_tables_after_the_config_is_gone():
    config = planted_config()
    rules = planted_rules(config)
    a = k.RecordLinkageManager(config)
    b = k.RecordLinkageManager(config=config)
    del config
    gc.collect()
    a.init_records_from_file(os.path.join(FIXTURES, "party_a.csv"), -1)
    b.init_records_from_file(csv_path=os.path.join(FIXTURES, "party_b.csv"),
                             num_of_samples_to_take=-1)
    for rule in rules:
        # The walk-through order: both encrypt, each applies its key to the
        # other's package, both match.
        a.set_current_rule(rule)
        b.set_current_rule(rule)
        for name in ("equal", "similar"):
            if a.get_next_expected_function_name() != "encryptFieldsFor%sRule" % name.capitalize():
                continue
            pa = getattr(a, "encrypt_fields_for_%s_rule" % name)()
            pb = getattr(b, "encrypt_fields_for_%s_rule" % name)()
            a.apply_secret_key_to_records(pb)
            b.apply_secret_key_to_records(pa)
            getattr(a, "match_records_by_%s_rule" % name)(pa, pb)
            getattr(b, "match_records_by_%s_rule" % name)(pb, pa)
    assert a.get_num_matched_records() == (12, 0)
    assert b.get_num_matched_records(False) == (12, 0)
    assert a.report_matched_records(report_blocked=False) == (12, 0)
    assert b.report_matched_records_along_with_other_side_records(a) == (12, 0)
    assert a.get_num_of_records() > 12


# ----- The surface -----

def test_rule_type_is_a_plain_enumeration_also_in_the_module():
    t = k.RecordLinkageRuleType
    assert t.RL_RULE_SIMILAR is k.RL_RULE_SIMILAR
    assert t.RL_RULE_SIMILAR == 1 and int(t.RL_RULE_SIMILAR) == 1
    assert t.RL_RULE_SIMILAR != None  # noqa: E711
    assert [int(t.RL_RULE_EQUAL), int(t.RL_RULE_NONE)] == [0, 2]
    assert t(2) == k.RL_RULE_NONE
    with pytest.raises(TypeError):
        _ = t.RL_RULE_EQUAL < t.RL_RULE_SIMILAR


def test_rule_fields():
    config = planted_config()
    rule = k.RecordLinkageRule(config)
    assert rule.get_field_rule_type("last") == k.RL_RULE_NONE
    rule.set_field("last", k.RL_RULE_SIMILAR)
    assert (rule.get_field_rule_type("last"), rule.get_field_shingles_weight("last"),
            rule.get_field_shingles_size("last")) == (k.RL_RULE_SIMILAR, 1, 5)
    rule.set_field("dob", k.RL_RULE_EQUAL)
    assert (rule.get_field_shingles_weight("dob"), rule.get_field_shingles_size("dob")) == (-1, -1)
    copy = k.RecordLinkageRule(rule)
    rule.set_field("first", k.RL_RULE_SIMILAR, 2, 3)
    assert copy.get_field_rule_type("first") == k.RL_RULE_NONE
    with pytest.raises(RuntimeError, match="weight must be between 1 and 9"):
        rule.set_field("first", k.RL_RULE_SIMILAR, 10, 3)
    # The refused weight is found after the field left its group.
    assert rule.get_field_rule_type("first") == k.RL_RULE_NONE
    assert repr(rule).startswith("RecordLinkageRule")


def _config_with(names):
    c = k.RecordLinkageConfig()
    c.set_records_fields(names, "id")
    return c


class _NameList(list):
    pass


@pytest.mark.parametrize("call, expected", [
    (lambda: _config_with(["id", 7]).get_fields_names(), ["id", "7"]),
    (lambda: _config_with(_NameList(["id", "x"])).get_fields_names(), ["id", "x"]),
    (lambda: _config_with(["id", "ünï"]).get_fields_names(), ["id", "ünï"]),
    (lambda: _config_with(("id", "x")), TypeError),
    (lambda: k.RecordLinkageConfig().set_records_fields(["id"], None), TypeError),
    (lambda: _config_with([]), RuntimeError("fieldsNames is empty.")),
    (lambda: k.RecordLinkageManager(planted_config()).init_records_from_file(
        os.path.join(FIXTURES, "party_a.csv")), TypeError),
    (lambda: k.RecordLinkageManager(None), TypeError),
    (lambda: k.RecordLinkageManager(planted_config()).get_num_matched_records(), (0, 0)),
    (lambda: k.RecordLinkageManager(planted_config()).encrypt_fields_for_equal_rule(),
     RuntimeError),
    (lambda: k.RecordLinkagePackage(), TypeError),
    (lambda: k.RecordLinkageRule(planted_config()).set_field("first", 1), TypeError),
    (lambda: k.RecordLinkageRule(planted_config()).set_field("nope", k.RL_RULE_EQUAL),
     RuntimeError),
    (lambda: planted_config().set_num_bands_and_size_bands(1.5, 1), TypeError),
])
def test_argument_conversions(call, expected):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call()
    elif isinstance(expected, Exception):
        with pytest.raises(type(expected), match="^" + str(expected).replace(".", r"\.") + "$"):
            call()
    else:
        assert call() == expected


def test_config_accessors_copy_and_repr():
    c = k.RecordLinkageConfig()
    assert not c.is_fully_initialized()
    c = planted_config()
    assert repr(c).startswith(
        "RecordLinkageConfig RecordLinkageConfig:\nnumber of bands: 20\nhashes per band: 1\n")
    c.set_num_bands_and_size_bands(num_bands=8, size_bands=2)
    c.set_verbosity(k.VERBOSITY_LOW)
    assert (c.get_num_bands(), c.get_size_bands(), c.get_name_field_name(),
            c.get_verbosity()) == (8, 2, "first", k.VERBOSITY_LOW)
    assert c.is_fully_initialized()
    assert k.RecordLinkageConfig().get_verbosity() == k.VERBOSITY_NONE
    copy = k.RecordLinkageConfig(c)
    c.set_num_bands_and_size_bands(4, 1)
    assert copy.get_num_bands() == 8
    assert isinstance(c, k.SaveableBasic) and isinstance(c, k.Printable)
    assert c.to_string(k.VERBOSITY_REGULAR)


def test_config_and_package_through_buffers():
    c = planted_config()
    loaded = k.RecordLinkageConfig()
    loaded.load_from_buffer(c.save_to_buffer())
    assert repr(loaded) == repr(c)
    assert loaded.get_fields_names() == ["id", "first", "last", "dob"]
    # The coefficients travel too: the loaded configuration prints its own.
    assert loaded.to_string(k.VERBOSITY_DETAILED) == c.to_string(k.VERBOSITY_DETAILED)

    m = k.RecordLinkageManager(c)
    m.init_records_from_file(os.path.join(FIXTURES, "party_a.csv"), 5)
    assert m.get_num_of_records() == 5
    m.set_current_rule(planted_rules(c)[0])
    p = m.encrypt_fields_for_equal_rule()
    q = k.RecordLinkagePackage(p)
    q.load_from_buffer(p.save_to_buffer())
    assert q.save_to_buffer() == p.save_to_buffer()
    assert repr(q) == repr(p)


def test_applying_a_key_changes_the_package_itself():
    c = planted_config()
    a = k.RecordLinkageManager(c)
    b = k.RecordLinkageManager(c)
    a.init_records_from_file(os.path.join(FIXTURES, "party_a.csv"), -1)
    b.init_records_from_file(os.path.join(FIXTURES, "party_b.csv"), -1)
    rule = planted_rules(c)[0]
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    p = a.encrypt_fields_for_equal_rule()
    assert repr(p).startswith("RecordLinkagePackage")
    before = repr(p)
    copy = k.RecordLinkagePackage(p)
    b.encrypt_fields_for_equal_rule()
    b.apply_secret_key_to_records(p)
    assert repr(p) != before
    assert repr(copy) == before
    assert a.get_next_expected_function_name() == "applySecretKeyToRecords"
    assert b.get_next_expected_function_name() == "matchRecordsByEqualRule"


def test_docstrings_and_signatures():
    assert k.RecordLinkageRuleType.__doc__.startswith(
        "Rule types for the privacy-preserving record-linkage (PPRL) protocol.")
    sig = k.RecordLinkageRule.set_field.__doc__.splitlines()[0]
    assert sig == ("set_field(self: _pykestrova_cppwrappers.RecordLinkageRule, field_name: str, "
                   "type: _pykestrova_cppwrappers.RecordLinkageRuleType, shingles_weight: int = 1, "
                   "shingles_size: int = 5) -> None")
    for cls in (k.RecordLinkageConfig, k.RecordLinkageRule, k.RecordLinkagePackage,
                k.RecordLinkageManager):
        assert cls.__doc__.strip()
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("_") or name in ("__init__", "__repr__"):
                assert member.__doc__ and "\n" in member.__doc__, (cls.__name__, name)
    names = [n for n in vars(k) if n.startswith("RecordLinkage")]
    assert names == ["RecordLinkageConfig", "RecordLinkageRuleType", "RecordLinkageRule",
                     "RecordLinkagePackage", "RecordLinkageManager"]


if __name__ == "__main__":
    child_party()

"""Private set intersection from Python on the mockup backend: a whole run
from the source's table to its compacted rows with every tensor passing as
saved bytes, the argument conversions of the managers, and the list type of
indicator vectors."""

import gc

import numpy as np
import pytest

from conftest import k, new_mockup

SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)
UID_BITS = 16
SOURCE_ID = 1
# 211 and 224 have the same two candidate bins as 105 (in 16 bins): three
# UIDs cannot share two bins, so 105, the third of them, is left out.
SOURCE_UIDS = [211, 102, 103, 224, 105, 106, 107, 108]


def rows_of(n):
    """Row i is (10i, 10i + 1, 10i + 2)."""
    return np.array([[10.0 * i + j for j in range(3)] for i in range(n)])


@pytest.fixture
def contexts():
    return new_mockup(64, 12), new_mockup(16, 30)


def moved(tensor, he):
    """The tensor as the next party loads it from saved bytes."""
    res = k.CTileTensor(he)
    res.load_from_buffer(tensor.save_to_buffer())
    return res


def manager(contexts, uids, rts_id=SOURCE_ID, **kw):
    psi, fl = contexts
    return k.RtsPsiManager(psi, fl, rts_id, np.array(uids, dtype=np.uint64),
                           rows_of(len(uids)), SECRET, **kw)


def test_a_whole_run_through_saved_bytes(contexts):
    psi, fl = contexts
    source = manager(contexts, SOURCE_UIDS, uid_bits=UID_BITS)
    assert source.get_uninserted_uids().tolist() == [105]
    mapping = source.get_uids_mapping()
    assert mapping.dtype == np.uint64 and mapping.shape == (8,)
    inserted = [int(mapping[i]) for i in range(8) if i != 4]
    assert mapping[4] == 0 and len(set(inserted)) == 7 and max(inserted) < 16

    table = moved(source.insert_to_hash(), psi)
    aggregator = k.AggregatorPsiManager(psi, fl)
    clients = [[101, 102, 103, 105, 107, 999], [102, 103, 105, 106, 107, 108, 555]]
    vectors = k.CTileTensorVector()
    for c, uids in enumerate(clients):
        client = manager(contexts, uids, rts_id=2 + c, uid_bits=UID_BITS)
        masked = client.generate_indicator_vector(SOURCE_ID, moved(table, psi))
        rearranged = aggregator.rearrange_indicator_vector(moved(masked, psi), mapping)
        vectors.append(moved(rearranged, fl))
    ids = np.array([2, 3], dtype=np.uint8)

    final = source.multiply_indicator_vectors(ids, vectors)
    enc = k.TTEncoder(fl)
    got = enc.decrypt_decode_double(moved(final, fl)).flatten()
    np.testing.assert_allclose(got, [0, 1, 1, 0, 0, 0, 1, 0], atol=1e-9)

    compacted = enc.decrypt_decode_double(moved(source.compaction(moved(final, fl)), fl))
    want = np.zeros((8, 3))
    want[:3] = rows_of(8)[[1, 2, 6]]
    np.testing.assert_allclose(compacted, want, atol=1e-9)

    # The ids as a list work alike; an id beyond 8 bits names itself
    # instead of wrapping to another client's pad.
    again = enc.decrypt_decode_double(source.multiply_indicator_vectors([2, 3], vectors))
    np.testing.assert_allclose(again.flatten(), got, atol=1e-9)
    for bad, entry in (([2, 259], "rtss_ids\\[1\\] = 259"), ([-1, 3], "rtss_ids\\[0\\] = -1")):
        with pytest.raises(ValueError, match=entry + " is not an RTS id: ids are between 0 and 255"):
            source.multiply_indicator_vectors(np.array(bad, dtype=np.int64), vectors)


def test_argument_conversions(contexts):
    psi, fl = contexts
    uids = np.array([5, 6, 7], dtype=np.uint64)
    data = rows_of(3)
    cases = [
        # (arguments after the contexts, keywords, uid_bits or exception)
        ((1, uids, data, SECRET), {}, 64),
        ((1, uids, data, SECRET, 12), {}, 12),
        ((1, uids.astype(np.int64), data, SECRET), {}, 64),
        ((1, [5, 6, 7], data.tolist(), [1, 2]), {}, 64),
        ((255, uids, data, SECRET.astype(np.int64)), {}, 64),
        ((256, uids, data, SECRET), {}, TypeError),
        ((1.0, uids, data, SECRET), {}, TypeError),
        ((-1, uids, data, SECRET), {}, TypeError),
        ((1, uids, data, SECRET), {"uid_bits": 256}, TypeError),
        ((1, uids, data, SECRET), {"uid_bits": 65}, ValueError("Invalid uidBits")),
        ((1, uids, rows_of(2), SECRET), {},
         RuntimeError("Number of UIDs doesn't match number of samples.")),
        ((1, uids, data, SECRET[:1]), {},
         ValueError("clientsSecret should be comprised of two 64 bit integers")),
    ]
    for args, kw, expected in cases:
        if isinstance(expected, int):
            m = k.RtsPsiManager(psi, fl, *args, **kw)
            assert m.get_uids_mapping().shape == (3,)
            # The width shows in the table: one bit per column.
            assert m.insert_to_hash().get_shape().get_dim(1).get_original_size() == expected, args
        elif isinstance(expected, Exception):
            with pytest.raises(type(expected), match="^" + str(expected) + "$"):
                k.RtsPsiManager(psi, fl, *args, **kw)
        else:
            with pytest.raises(expected):
                k.RtsPsiManager(psi, fl, *args, **kw)
    with pytest.raises(TypeError):
        k.RtsPsiManager(None, fl, 1, uids, data, SECRET)
    with pytest.raises(TypeError):
        k.AggregatorPsiManager(psi, None)
    m = k.RtsPsiManager(psi_he=psi, fl_he=fl, rts_id=1, uids=uids, data=data,
                        clients_secret=SECRET)
    none = m.get_uninserted_uids()
    assert none.dtype == np.uint64 and none.shape == (0,)
    with pytest.raises(TypeError):
        m.generate_indicator_vector(256, m.insert_to_hash())
    with pytest.raises(TypeError):
        m.generate_indicator_vector(2, None)


def test_uids_must_be_whole_numbers_that_fit(contexts):
    """NaN, fractions, negative numbers, text and values of more than uid_bits
    bits are refused naming the first such position, however they are given;
    whole numbers of any type are taken exactly."""
    psi, fl = contexts
    refused = [
        # (uids, uid_bits, message)
        (np.array([5.0, np.nan, 7.0]), 64, r"uids\[1\] = nan is not a whole number from 0 to 2\^64 - 1"),
        ([5, 6.5, 7], 64, r"uids\[1\] = 6.5 is not"),
        (np.array([5.0, 6.0, -1.0]), 64, r"uids\[2\] = -1.0 is not"),
        (np.array([-3, 5, 6], dtype=np.int64), 64, r"uids\[0\] = -3 is not"),
        ([5, 6, 2**64], 64, r"uids\[2\] = 18446744073709551616 is not"),
        (np.array([5.0, np.inf, 7.0]), 64, r"uids\[1\] = inf is not"),
        (np.array([[5, 6], [7, 256]]), 8, r"uids\[3\] = 256 is not a whole number from 0 to 2\^8 - 1"),
        (["5", "6"], 64, r"uids\[0\] = '5' is not"),
        ([np.float32(2.5), 3, 4], 64, r"uids\[0\] = 2.5 is not"),
    ]
    for uids, bits, message in refused:
        with pytest.raises(ValueError, match="^" + message):
            k.RtsPsiManager(psi, fl, 1, uids, rows_of(np.size(uids)), SECRET, bits)
    # 2^63 + 1 does not fit a double: given in a list it is taken exactly.
    for uids, bits in (([2**63 + 1, 3, 2**64 - 1], 64), (np.array([255.0, 1.0, 2.0]), 8),
                       ((5, 6, 7), 16), (np.array([5, 6, 7], dtype=np.int8), 16)):
        m = k.RtsPsiManager(psi, fl, 1, uids, rows_of(3), SECRET, bits)
        assert m.get_uids_mapping().shape == (3,)
    # The aggregator's mapping is refused alike before anything is decrypted.
    source = manager(contexts, [5, 6, 7])
    aggregator = k.AggregatorPsiManager(psi, fl)
    vec = source.generate_indicator_vector(1, source.insert_to_hash())
    with pytest.raises(ValueError, match=r"^mapping\[1\] = 0.5 is not a whole number"):
        aggregator.rearrange_indicator_vector(vec, [1, 0.5, 2])


def test_data_without_rows_is_a_client_without_rows(contexts):
    psi, fl = contexts
    for data in (np.zeros((0,)), np.zeros((0, 3)), np.zeros((0, 2, 2))):
        m = k.RtsPsiManager(psi, fl, 1, np.array([], dtype=np.uint64), data, SECRET)
        assert m.get_uids_mapping().shape == (0,)
        with pytest.raises(ValueError, match="the client holds no UIDs"):
            m.insert_to_hash()
    with pytest.raises(RuntimeError, match="^Number of UIDs doesn't match number of samples.$"):
        k.RtsPsiManager(psi, fl, 1, [5], np.zeros((0, 3)), SECRET)


def test_verbosity_and_ownership(contexts):
    psi, fl = contexts
    m = manager(contexts, [5, 6])
    a = k.AggregatorPsiManager(psi_he=psi, fl_he=fl)
    for obj in (m, a):
        assert obj.get_verbosity() == k.VERBOSITY_NONE
        obj.set_verbosity(k.VERBOSITY_DETAILED)
        assert obj.get_verbosity() == k.VERBOSITY_DETAILED
    with pytest.raises(TypeError):
        k.RtsPsiManager(m)
    # The managers keep their contexts alive.
    del contexts, psi, fl
    gc.collect()
    table = m.insert_to_hash()
    assert table.get_shape().get_dim(1).get_original_size() == 64


def test_indicator_vector_list(contexts):
    psi, fl = contexts
    enc = k.TTEncoder(fl)
    shape = k.TTShape()
    shape.add_dim(k.TTDim(4, 16, 1, False, True))
    shape.add_dim(k.TTDim(1, 1))
    ts = [enc.encode_encrypt(shape, np.full((4, 1), float(i))) for i in range(3)]
    v = k.CTileTensorVector()
    assert not v and repr(v) == "CTileTensorVector[]"
    v.append(ts[0])
    v.extend(ts[1:])
    assert len(v) == 3 and v
    assert repr(v).startswith("CTileTensorVector[")
    assert len(k.CTileTensorVector(v)) == 3 and len(v[1:]) == 2
    assert enc.decrypt_decode_double(v[-1])[0, 0] == 2.0
    with pytest.raises(IndexError):
        v[3]
    assert k.CTileTensorVector.__doc__ == "A vector (list) of CTileTensor objects."


def test_docstrings_and_signatures():
    assert k.RtsPsiManager.__doc__.strip() == "Client side of the PSI for federated learning module."
    assert k.AggregatorPsiManager.__doc__.strip() == (
        "Aggregator side of the PSI for federated learning module.")
    assert k.RtsPsiManager.__doc__.startswith("\n")
    sig = k.RtsPsiManager.__init__.__doc__.splitlines()[0]
    assert sig == (
        "__init__(self: _pykestrova_cppwrappers.RtsPsiManager, "
        "psi_he: _pykestrova_cppwrappers.HeContext, fl_he: _pykestrova_cppwrappers.HeContext, "
        "rts_id: int, uids: numpy.ndarray[numpy.uint64], data: numpy.ndarray[numpy.float64], "
        "clients_secret: numpy.ndarray[numpy.uint64], uid_bits: int = 64) -> None")
    doc = k.RtsPsiManager.__init__.__doc__
    assert "Constructs a RtsPsiManager object." in doc
    assert "A secret that is shared between all the RTSs, and unknown by the aggregator." in doc
    assert "The max width of every UID in bits. Default is 64." in doc
    assert k.RtsPsiManager.multiply_indicator_vectors.__doc__.splitlines()[0] == (
        "multiply_indicator_vectors(self: _pykestrova_cppwrappers.RtsPsiManager, "
        "rtss_ids: numpy.ndarray[numpy.uint8], "
        "masked_indicator_vectors: _pykestrova_cppwrappers.CTileTensorVector) "
        "-> _pykestrova_cppwrappers.CTileTensor")
    assert "Constructs a AggregatorPsiManager object." in k.AggregatorPsiManager.__init__.__doc__
    members = [n for n in vars(k.RtsPsiManager) if not n.startswith("_")]
    assert members == ["insert_to_hash", "get_uids_mapping", "get_uninserted_uids",
                       "generate_indicator_vector", "multiply_indicator_vectors", "compaction",
                       "set_verbosity", "get_verbosity"]

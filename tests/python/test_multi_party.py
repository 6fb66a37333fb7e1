"""Multi-party protocols on the mockup through the Python surface: a group of
participants whose messages travel as bytes, the decrypt outputs, the list
type of messages, and the encrypted data containers."""

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

from conftest import new_seal


def mp_context(pid, owners, initiator, aggregator):
    mp = k.MultiPartyConfig()
    mp.participant_id = pid
    mp.set_key_owners_ids(np.array(owners, dtype=np.int32))
    mp.initiator_id = initiator
    mp.aggregator_id = aggregator
    req = k.HeConfigRequirement.insecure(16, 4, 20, 30)
    req.set_multi_party_config(mp)
    he = k.MockupContext()
    he.init(req)
    return he


class Group:
    """Participants that run a protocol round by round; every output message
    is saved to bytes and loaded by each other participant holding its
    destination role, once every participant has run the round."""

    def __init__(self, ids, owners, initiator, aggregator):
        self.ids = ids
        self.he = {p: mp_context(p, owners, initiator, aggregator) for p in ids}
        self.protocol = {}
        self.inbox = {p: k.ProtocolMessageVector() for p in ids}

    def run_round(self):
        counts, sent = [], []
        for p in self.ids:
            out = k.ProtocolMessageVector()
            self.protocol[p].execute_next_round(out, self.inbox[p])
            counts.append(len(out))
            sent += [(p, m.save_to_buffer()) for m in out]
        self.inbox = {p: k.ProtocolMessageVector() for p in self.ids}
        for src, data in sent:
            for p in self.ids:
                if p == src:
                    continue
                m = k.ProtocolMessage(self.he[p])
                m.load_from_buffer(data)
                if self.protocol[p].is_role(m.get_destination_role()):
                    assert self.protocol[p].is_input_message_valid_for_current_round(m)
                    self.inbox[p].append(m)
        return counts

    def run_all(self):
        res = []
        while any(self.protocol[p].needs_another_round() for p in self.ids):
            res.append(self.run_round())
        return res


def test_three_party_init_agrees_on_one_context_id():
    g = Group([1, 2, 3], [1, 2, 3], 1, 2)
    g.protocol = {p: k.InitProtocol(g.he[p]) for p in g.ids}
    assert g.protocol[2].get_roles() == {k.MP_KEY_OWNER, k.MP_AGGREGATOR}
    assert g.protocol[1].get_protocol_type() == k.PROTOCOL_INIT
    assert g.protocol[1].get_total_number_of_rounds() == 6
    assert g.run_all() == [[1, 0, 0], [1, 0, 1], [0, 1, 0], [1, 1, 1], [0, 1, 0], [0, 0, 0]]
    ids = {g.he[p].get_context_id() for p in g.ids}
    assert len(ids) == 1 and 0 <= ids.pop() <= 2**31 - 1
    with pytest.raises(RuntimeError, match="Current round number: 7, total number of rounds in the protocol: 6"):
        g.protocol[1].execute_next_round(k.ProtocolMessageVector(), k.ProtocolMessageVector())


def test_a_replayed_round_one_init_message_is_refused_and_the_run_goes_on():
    g = Group([1, 2, 3], [1, 2, 3], 1, 2)
    g.protocol = {p: k.InitProtocol(g.he[p]) for p in g.ids}
    g.run_round()
    delivered = g.inbox[3]
    assert len(delivered) == 1
    replayed = k.ProtocolMessageVector([delivered[0], delivered[0]])
    context_id = g.he[3].get_context_id()
    out = k.ProtocolMessageVector()
    with pytest.raises(ValueError) as e:
        g.protocol[3].execute_next_round(out, replayed)
    lines = str(e.value).splitlines()
    assert lines[:2] == [
        "The given message is invalid.",
        " Error message: AbstractProtocol::validateInputMessages - a second INIT message from participant 1 for "
        "round 2; a participant receives at most one message from each other participant in a round.",
    ]
    assert "Source ID: 1" in lines and "To be received on round #: 2" in lines
    assert g.protocol[3].get_current_round() == 2 and g.he[3].get_context_id() == context_id and len(out) == 0
    # The messages as delivered still run the protocol to the end, to one context id.
    assert g.run_all() == [[1, 0, 1], [0, 1, 0], [1, 1, 1], [0, 1, 0], [0, 0, 0]]
    assert len({g.he[p].get_context_id() for p in g.ids}) == 1


def test_ctile_decrypt_returns_a_float64_array():
    g = Group([1, 2, 3], [1, 2], 1, 2)
    g.protocol = {p: k.DecryptProtocol(g.he[p]) for p in g.ids}
    for p in g.ids:
        g.protocol[p].set_plaintext_aggregator_id(2)
    tile = k.Encoder(g.he[3]).encode_encrypt([1.5, -2.0, 3.0])
    g.protocol[3].set_input(tile)
    assert k.MP_CIPHERTEXT_HOLDER in g.protocol[3].get_roles()
    assert g.run_all() == [[0, 0, 1], [1, 1, 0], [0, 0, 0]]
    out = g.protocol[2].get_output_vector_double()
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1
    assert out[:4].tolist() == [1.5, -2.0, 3.0, 0.0]
    with pytest.raises(RuntimeError, match=r"no output: participant 1 is not the plaintext aggregator \(participant 2\)"):
        g.protocol[1].get_output_vector_double()
    with pytest.raises(RuntimeError, match="was not initialized with CTileTensor"):
        g.protocol[2].get_output_double_tensor()
    # Another run on the same objects, with a tile tensor.
    for p in g.ids:
        g.protocol[p].reset_protocol()
        assert g.protocol[p].get_plaintext_aggregator_id() == 2
        g.protocol[p].set_plaintext_aggregator_id(2)
    vals = np.arange(24.0).reshape(4, 6)
    shape = k.TTShape(np.array([2, 8], dtype=np.int32))
    g.protocol[3].set_input(k.TTEncoder(g.he[3]).encode_encrypt(shape, vals))
    g.run_all()
    out = g.protocol[2].get_output_double_tensor()
    assert out.dtype == np.float64 and out.shape == (4, 6)
    assert np.array_equal(out, vals)


def test_encrypted_data_decrypt_keeps_order_and_shapes():
    g = Group([1, 2, 3], [1, 2], 1, 2)
    g.protocol = {p: k.DecryptProtocol(g.he[p]) for p in g.ids}
    for p in g.ids:
        g.protocol[p].set_plaintext_aggregator_id(2)
    enc = k.TTEncoder(g.he[3])
    shape = k.TTShape(np.array([2, 8], dtype=np.int32))
    clear = [np.arange(48.0).reshape(2, 24), -np.arange(32.0).reshape(4, 8), np.ones((2, 5))]
    data = k.EncryptedData(g.he[3])
    b1, b2 = k.EncryptedBatch(g.he[3]), k.EncryptedBatch(g.he[3])
    b1.add_item(enc.encode_encrypt(shape, clear[0]))
    b1.add_item(enc.encode_encrypt(shape, clear[1]))
    b2.add_item(enc.encode_encrypt(shape, clear[2]))
    data.add_batch(b1)
    data.add_batch(b2)
    g.protocol[3].set_input(data)
    g.run_all()
    out = g.protocol[2].get_output_vector_double_tensor()
    assert isinstance(out, list) and len(out) == 3
    for got, want in zip(out, clear):
        assert got.shape == want.shape and np.array_equal(got, want)


def test_type_errors_of_the_surface():
    he = mp_context(1, [1, 2], 1, 2)
    with pytest.raises(TypeError):
        k.Protocol()
    p = k.InitProtocol(he)
    with pytest.raises(TypeError):
        p.execute_next_round([], k.ProtocolMessageVector())
    with pytest.raises(TypeError):
        p.execute_next_round(k.ProtocolMessageVector(), [])
    with pytest.raises(TypeError):
        p.is_role(0)
    m = k.ProtocolMessage(he)
    with pytest.raises(TypeError):
        m.get_metadata_as_string()
    assert m.get_class_name() == "ProtocolMessage"


def test_messages_vector_and_metadata():
    g = Group([1, 2], [1, 2], 1, 2)
    g.protocol = {p: k.InitProtocol(g.he[p]) for p in g.ids}
    out = k.ProtocolMessageVector()
    g.protocol[1].execute_next_round(out, k.ProtocolMessageVector())
    assert len(out) == 1
    m = out[0]
    assert m.get_metadata_as_string(True) == "source_id_1_dest_role_KEY-OWNER_protocol_type_INIT_for_round_2_"
    assert m.get_metadata_as_string(False).splitlines()[1:] == [
        "Message metadata:", "Source ID: 1", "Destination role: KEY-OWNER",
        "Protocol type: INIT", "To be received on round #: 2"]
    assert m.get_source_participant_id() == 1
    assert m.get_destination_role() == k.MP_KEY_OWNER
    assert m.get_to_be_received_on_round() == 2
    assert m.get_protocol_type() == k.PROTOCOL_INIT
    assert repr(out).startswith("ProtocolMessageVector[ProtocolMessage\nMessage metadata:")
    copy = k.ProtocolMessageVector(out)
    assert len(copy) == 1 and copy[0].get_source_participant_id() == 1
    with pytest.raises(ValueError, match="The message was created by the participant of this protocol"):
        g.protocol[1].execute_next_round(k.ProtocolMessageVector(), copy)


def test_contexts_without_multi_party_protocols():
    seal = new_seal(1024)
    for make in (k.InitProtocol, k.DecryptProtocol, k.ProtocolMessage):
        with pytest.raises(RuntimeError, match="This HeContext cannot provide MultiPartyUtils"):
            make(seal)
    plain = k.MockupContext()
    plain.init(k.HeConfigRequirement.insecure(16, 2, 20, 30))
    with pytest.raises(RuntimeError, match="This HE context is not multi-party"):
        k.InitProtocol(plain)
    with pytest.raises(ValueError, match="Initiator must be a key-owner"):
        k.InitProtocol(mp_context(1, [1, 2], 3, 2))


# ----- EncryptedBatch and EncryptedData -----

@pytest.fixture
def he():
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(16, 2, 20, 30))
    return he


def tensor(he, vals):
    return k.TTEncoder(he).encode_encrypt(k.TTShape(np.array([2, 8], dtype=np.int32)), vals)


def test_new_containers_are_empty(he):
    b = k.EncryptedBatch(he)
    assert b.get_num_items() == 0
    with pytest.raises(IndexError):
        b.get_item(0)
    with pytest.raises(TypeError):
        b.get_item(-1)
    d = k.EncryptedData(he)
    assert d.get_num_batches() == 0
    with pytest.raises(RuntimeError, match="i < numBatches"):
        d.get_batch(0)


def test_batch_items_are_copied_in_and_shared_out(he):
    enc = k.TTEncoder(he)
    t = tensor(he, np.ones((2, 8)))
    b = k.EncryptedBatch(he)
    b.add_item(t)
    t.add_scalar(5.0)
    assert np.array_equal(enc.decrypt_decode_double(b.get_item(0)), np.ones((2, 8)))
    item = b.get_item(0)
    assert b.get_item(0) is item
    item.add_scalar(1.0)
    assert np.array_equal(enc.decrypt_decode_double(b.get_item(0)), 2 * np.ones((2, 8)))


def test_data_batches_are_copies_of_the_list(he):
    d = k.EncryptedData(he)
    b = k.EncryptedBatch(he)
    b.add_item(tensor(he, np.ones((2, 8))))
    d.add_batch(b)
    b.add_item(tensor(he, np.ones((2, 8))))
    assert d.get_batch(0).get_num_items() == 1
    first, second = d.get_batch(0), d.get_batch(0)
    assert first is not second
    first.add_item(tensor(he, np.ones((2, 8))))
    assert d.get_batch(0).get_num_items() == 1
    other = k.EncryptedData(he)
    for _ in range(3):
        other.add_batch(b)
    d.add_encrypted_data(other)
    assert d.get_num_batches() == 4
    assert [d.get_batch(i).get_num_items() for i in range(4)] == [1, 2, 2, 2]
    d.add_encrypted_data(d)
    assert d.get_num_batches() == 8
    back = k.EncryptedData(he)
    back.load_from_buffer(d.save_to_buffer())
    assert back.get_num_batches() == 8


def test_protocols_and_messages_keep_their_context_alive():
    """Run in another interpreter, so that a dangling context shows as a failed test."""
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import gc
        import numpy as np
        import _pykestrova_cppwrappers as k

        def ctx(pid):
            mp = k.MultiPartyConfig()
            mp.participant_id = pid
            mp.set_key_owners_ids(np.array([1, 2], dtype=np.int32))
            mp.initiator_id = 1
            mp.aggregator_id = 2
            req = k.HeConfigRequirement.insecure(16, 2, 20, 30)
            req.set_multi_party_config(mp)
            he = k.MockupContext()
            he.init(req)
            return he

        he = ctx(1)
        p = k.InitProtocol(he)
        out = k.ProtocolMessageVector()
        received = k.ProtocolMessage(ctx(2))
        del he
        gc.collect()
        p.execute_next_round(out, k.ProtocolMessageVector())
        del p
        gc.collect()
        data = out[0].save_to_buffer()
        received.load_from_buffer(data)
        print(received.get_metadata_as_string(True))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "source_id_1_dest_role_KEY-OWNER_protocol_type_INIT_for_round_2_"


def openfhe_mp_context(pid, owners, initiator, aggregator):
    mp = k.MultiPartyConfig()
    mp.participant_id = pid
    mp.set_key_owners_ids(np.array(owners, dtype=np.int32))
    mp.initiator_id = initiator
    mp.aggregator_id = aggregator
    req = k.HeConfigRequirement.insecure(2048, 3, 50, 10)
    req.set_multi_party_config(mp)
    he = k.OpenFheCkksContext()
    he.init(req)
    return he


def test_openfhe_threshold_init_and_decrypt():
    g = Group([1, 2, 3], [1, 2, 3], 1, 2)
    g.he = {p: openfhe_mp_context(p, [1, 2, 3], 1, 2) for p in g.ids}
    g.protocol = {p: k.InitProtocol(g.he[p]) for p in g.ids}
    assert g.run_all() == [[1, 0, 0], [1, 0, 1], [0, 1, 0], [1, 1, 1], [0, 1, 0], [0, 0, 0]]
    assert len({g.he[p].get_public_key_tag() for p in g.ids}) == 1
    assert len({g.he[p].get_context_id() for p in g.ids}) == 1
    vals = np.sin(np.arange(2048) * 0.41)
    tile = k.Encoder(g.he[1]).encode_encrypt(vals)
    g.protocol = {p: k.DecryptProtocol(g.he[p]) for p in g.ids}
    for p in g.ids:
        g.protocol[p].set_plaintext_aggregator_id(2)
    g.protocol[1].set_input(tile)
    assert g.run_all() == [[1, 0, 0], [1, 0, 1], [0, 0, 0]]
    out = g.protocol[2].get_output_vector_double()
    assert np.max(np.abs(out[:2048] - vals)) < 1e-3
    # A single share is not the key.
    at3 = k.CTile(g.he[3])
    at3.load_from_buffer(tile.save_to_buffer())
    alone = k.Encoder(g.he[3]).decrypt_decode_double(at3)
    assert np.max(np.abs(alone[:2048] - vals)) > 1


@pytest.mark.parametrize("backend", ["mockup", "openfhe"])
def test_a_round_missing_a_message_is_refused_until_it_arrives(backend):
    """Three key-owners, plaintext aggregator 2, ciphertext holder 3: the holder's message to participant 1 and
    then participant 1's partial decryption are lost on the way and arrive late. Each receiver refuses the round
    that lacks the message, naming the sender, and stays in it; the late message completes the round."""
    ids = [1, 2, 3]
    g = Group(ids, ids, 1, 2)
    if backend == "openfhe":
        g.he = {p: openfhe_mp_context(p, ids, 1, 2) for p in ids}
        g.protocol = {p: k.InitProtocol(g.he[p]) for p in ids}
        g.run_all()
    vals = np.sin(np.arange(16) * 0.41)
    g.protocol = {p: k.DecryptProtocol(g.he[p]) for p in ids}
    for p in ids:
        g.protocol[p].set_plaintext_aggregator_id(2)
    g.protocol[3].set_input(k.Encoder(g.he[3]).encode_encrypt(vals))
    g.run_round()

    def refused(p, inputs, text):
        out = k.ProtocolMessageVector()
        with pytest.raises(ValueError) as e:
            g.protocol[p].execute_next_round(out, inputs)
        assert str(e.value) == "AbstractProtocol::executeNextRound - " + text + "; the round has not run."
        assert g.protocol[p].needs_another_round() and len(out) == 0

    refused(1, k.ProtocolMessageVector(),
            "round 2 of the DECRYPT protocol at participant 1 is missing the message of the ciphertext holder")
    assert g.protocol[1].get_current_round() == 2
    g.run_round()                                       # the message arrives: round 2 everywhere
    shares = g.inbox[2]
    assert sorted(m.get_source_participant_id() for m in shares) == [1, 3]
    refused(2, k.ProtocolMessageVector([m for m in shares if m.get_source_participant_id() == 3]),
            "round 3 of the DECRYPT protocol at participant 2 is missing the message of participant 1 (key-owner)")
    with pytest.raises(RuntimeError, match=r"no output: the protocol has not finished at participant 2 \(next round: 3 of 3\)"):
        g.protocol[2].get_output_vector_double()
    g.run_round()                                       # the share arrives
    assert not any(g.protocol[p].needs_another_round() for p in ids)
    assert np.max(np.abs(g.protocol[2].get_output_vector_double()[:16] - vals)) < 1e-3

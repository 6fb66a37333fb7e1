"""Private set intersection for federated learning: three processes that exchange files.

Two clients each hold rows of data keyed by user ids (UIDs). The source client wants its rows of the UIDs
that the other client holds too, moved to the top of an encrypted table, without either client showing
its UIDs to anyone and without the aggregator between them learning them either:

    aggregator  holds the PSI key (the PSI context); decrypts only vectors masked with the clients' pads
    source      client 1; holds the data rows and the FL key (the FL context)
    client      client 2; holds its own UIDs

The clients share a secret (here the source writes it to a directory only the clients read; in practice
they agree on it out of band). The flow, each arrow a file:

    aggregator -> everyone   the PSI context's public keys
    source     -> everyone   the FL context's public keys
    source     -> client     its table of UIDs (hashed into bins, masked, encrypted under the PSI key)
    source     -> aggregator which bin each of its rows uses
    client     -> aggregator its indicator vector against the table (encrypted, masked with its own pad)
    aggregator -> source     the vector decrypted, picked per row, encrypted under the FL key
    source                   removes the pad, then keeps and compacts the rows of common UIDs

    python psi_three_processes.py                          # the whole run, checked
    python psi_three_processes.py party source <directory> # one party (the run starts these)

Without arguments the script starts the three parties as processes of itself in a temporary directory and
checks the source's result against the intersection computed in the clear from both tables
(examples/data/psi_source.csv and psi_client.csv): the rows of the common UIDs, in the source's order,
on top, zeros below. A UID that the source's hash table could not place (two-choice hashing leaves out
one now and then) is never matched; the source names it. The contexts are SEAL CKKS on small insecure
parameters, so that the run takes seconds: use the library's secure defaults for real data. The library
does not authenticate the messages: who sent each file, and that it arrived unchanged, is the transport's.
"""

import csv
import json
import os
import secrets
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))
sys.path.append(os.path.join(os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build"), "python"))
import _pykestrova_cppwrappers as k  # noqa: E402

from _file_exchange import receive, run_parties, send  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SOURCE_ID, CLIENT_ID = 1, 2
# The UIDs of both tables fit 16 bits; fewer bits make a shallower comparison.
UID_BITS = 16


def table(name):
    """The UIDs (first column) and the data rows (the other columns) of a CSV table with a header."""
    with open(os.path.join(DATA, name), newline="") as f:
        rows = list(csv.reader(f))[1:]
    return (np.array([int(r[0]) for r in rows], dtype=np.uint64),
            np.array([[float(v) for v in r[1:]] for r in rows]))


def new_context(slots, depth):
    req = k.HeConfigRequirement.insecure(num_slots=slots, multiplication_depth=depth,
                                         fractional_part_precision=40, integer_part_precision=20)
    return k.HeContext.create("SEAL_CKKS", req)


def tensor(he, data):
    t = k.CTileTensor(he)
    t.load_from_buffer(data)
    return t


def aggregator(directory):
    # The comparison of 16-bit UIDs takes 2 + 1 + log2(16) + 1 = 8 levels.
    psi = new_context(1024, 8)
    send(directory, "psi-context", psi.save_to_buffer())
    fl = k.load_he_context(receive(directory, "fl-context"))
    manager = k.AggregatorPsiManager(psi, fl)
    mapping = np.frombuffer(receive(directory, "source-mapping"), dtype=np.uint64)
    masked = tensor(psi, receive(directory, "client-vector"))
    send(directory, "client-rearranged", manager.rearrange_indicator_vector(masked, mapping).save_to_buffer())


def source(directory):
    uids, rows = table("psi_source.csv")
    # Removing the client's pad takes 1 level, masking out UIDs left out of the table 1, and moving n
    # rows to the top about n + 6.
    fl = new_context(1024, len(uids) + 8)
    send(directory, "fl-context", fl.save_to_buffer())
    secret = np.array([secrets.randbits(64), secrets.randbits(64)], dtype=np.uint64)
    send(os.path.join(directory, "clients-only"), "secret", secret.tobytes())
    psi = k.load_he_context(receive(directory, "psi-context"))
    manager = k.RtsPsiManager(psi, fl, SOURCE_ID, uids, rows, secret, UID_BITS)
    send(directory, "source-table", manager.insert_to_hash().save_to_buffer())
    send(directory, "source-mapping", manager.get_uids_mapping().tobytes())

    vectors = k.CTileTensorVector()
    vectors.append(tensor(fl, receive(directory, "client-rearranged")))
    selected = manager.multiply_indicator_vectors([CLIENT_ID], vectors)
    compacted = manager.compaction(selected)
    enc = k.TTEncoder(fl)
    result = {
        "selected": enc.decrypt_decode_double(selected).flatten().tolist(),
        "rows": enc.decrypt_decode_double(compacted).tolist(),
        "left_out": manager.get_uninserted_uids().tolist(),
    }
    send(directory, "source-result", json.dumps(result).encode())


def client(directory):
    uids, rows = table("psi_client.csv")
    secret = np.frombuffer(receive(os.path.join(directory, "clients-only"), "secret"), dtype=np.uint64)
    psi = k.load_he_context(receive(directory, "psi-context"))
    fl = k.load_he_context(receive(directory, "fl-context"))
    manager = k.RtsPsiManager(psi, fl, CLIENT_ID, uids, rows, secret, UID_BITS)
    masked = manager.generate_indicator_vector(SOURCE_ID, tensor(psi, receive(directory, "source-table")))
    send(directory, "client-vector", masked.save_to_buffer())


PARTIES = {"aggregator": aggregator, "source": source, "client": client}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "party" and sys.argv[2] in PARTIES:
        PARTIES[sys.argv[2]](sys.argv[3])
        return 0
    if len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as directory:
        os.mkdir(os.path.join(directory, "clients-only"))
        run_parties(os.path.abspath(__file__), list(PARTIES), directory)
        with open(os.path.join(directory, "source-result"), "rb") as f:
            result = json.load(f)

    # The reference, in the clear: the source's rows whose UID the client holds too, in the source's order.
    source_uids, source_rows = table("psi_source.csv")
    client_uids, _ = table("psi_client.csv")
    left_out = set(result["left_out"])
    client_set = {int(u) for u in client_uids}
    common = [i for i, u in enumerate(source_uids) if int(u) in client_set and int(u) not in left_out]
    expected_selected = [1.0 if i in common else 0.0 for i in range(len(source_uids))]
    expected_rows = np.zeros_like(source_rows)
    expected_rows[:len(common)] = source_rows[common]

    got_rows = np.array(result["rows"])
    print(f"common UIDs: {[int(source_uids[i]) for i in common]}"
          + (f" (left out of the source's table: {sorted(left_out)})" if left_out else ""))
    print(f"selected rows  decrypted {[round(v, 3) for v in result['selected']]}")
    print(f"               expected  {expected_selected}")
    print("compacted rows (decrypted | expected):")
    for got, want in zip(got_rows, expected_rows):
        print("  " + " ".join(f"{v:8.3f}" for v in got) + "  | " + " ".join(f"{v:8.3f}" for v in want))
    # CKKS computes approximately: the deep compaction leaves errors of about 1e-3.
    ok = (np.allclose(result["selected"], expected_selected, atol=1e-2)
          and np.allclose(got_rows, expected_rows, atol=1e-2))
    print("Result:", "the source holds the rows of the common UIDs" if ok else "THE INTERSECTION DIFFERS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

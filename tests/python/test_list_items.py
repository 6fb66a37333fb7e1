"""Items of the list types CTileVector, CTileTensorVector, FieldVector and ProtocolMessageVector.

An item (read by index or by iteration) refers to the element stored in its list and keeps the list alive. Once
a call has added or removed elements of the list, an item taken before raises RuntimeError on every use, saying
that the list has changed since; it never reads the list's old storage. Each scenario runs in an interpreter of
its own, so that a fault shows as a failed test rather than a crashed test run."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = """
import gc, itertools, json, os, sys
import numpy as np
import _pykestrova_cppwrappers as k
from conftest import new_mockup

CHANGED = "has changed since"

# A mockup context, its encoder and a CTileVector of one tile per value.
def tile_list(*values):
    he = new_mockup()
    enc = k.Encoder(he)
    return he, enc, k.CTileVector([enc.encode_encrypt([v]) for v in values])

def outcome(f):
    try:
        return ["ok", f()]
    except RuntimeError as e:
        return ["changed"] if CHANGED in str(e) else ["error", repr(e)]
    except Exception as e:
        return ["error", repr(e)]
"""


def run(body, *args):
    """Runs SETUP and body in a new interpreter, in a new directory; its standard output."""
    path = [HERE] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    with tempfile.TemporaryDirectory(prefix="kestrova_items_") as workdir:
        proc = subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(body), *args], capture_output=True,
                              text=True, timeout=300, cwd=workdir,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return proc.stdout


# Per list type: the elements a, b, c, d (the list under test holds copies of a, b, c; d is put in by the
# changes), the uses of an item (each gives a value that tells the elements apart, or at least must equal that
# of the element the item refers to), and the calls of the library that resize a list of the type.
LIST_TYPES = {
    "CTileVector": """
        he = new_mockup(16, 40)
        enc = k.Encoder(he)
        L = k.CTileVector
        refs = {n: enc.encode_encrypt([v, -v]) for n, v in zip("abcd", (7.0, 8.0, 9.0, 10.0))}
        uses = {
            "decrypt": lambda x: enc.decrypt_decode_double(x)[:2].tolist(),
            "save": lambda x: enc.decrypt_decode_double(k.load_ctile(he, x.save_to_buffer()))[:2].tolist(),
            "query": lambda x: [x.get_chain_index(), x.get_scale(), x.is_empty()],
            "to_string": lambda x: x.to_string(),
        }
        fe = k.FunctionEvaluator(he)
        resizing = {"FunctionEvaluator.min": lambda v: fe.min(k.CTile(he), v, L([a, b]), 3, 2, 2)}
    """,
    "CTileTensorVector": """
        he = new_mockup(16, 4)
        tte = k.TTEncoder(he)
        L = k.CTileTensorVector
        refs = {n: tte.encode_encrypt(k.TTShape([2, 8]), np.full((2, 3), v))
                for n, v in zip("abcd", (7.0, 8.0, 9.0, 10.0))}
        uses = {
            "decrypt": lambda x: tte.decrypt_decode_double(x).tolist(),
            "save": lambda x: tte.decrypt_decode_double(k.load_ctiletensor(he, x.save_to_buffer())).tolist(),
            "query": lambda x: [repr(x.get_shape()), x.get_num_used_tiles(), x.get_chain_index()],
            "to_string": lambda x: x.to_string(),
        }
        resizing = {}
    """,
    "FieldVector": """
        he = new_mockup(16, 24)
        with open("table.csv", "w") as f:
            f.write("id:HYBRID_BITWISE;8,salary:NUM\\n" + "".join(f"{i},{10.0 * i}\\n" for i in range(12)))
        table = k.Table(he, "table.csv")
        L = k.FieldVector
        refs = {n: table.create_compare_value(v, "id") for n, v in zip("abcd", (3, 5, 7, 9))}
        eq = k.ComparisonType.IS_EQUAL
        uses = {
            "save": lambda x: x.save_to_buffer().hex(),
            "query": lambda x: table.post_process_sum_query(table.sum_query("salary", "id", x, eq)),
            # Last: loading into an item replaces the element it refers to.
            "load d into it": lambda x: (x.load_from_buffer(refs["d"].save_to_buffer()), x.save_to_buffer().hex())[1],
        }
        resizing = {}
    """,
    "ProtocolMessageVector": """
        from test_multi_party import mp_context
        he = mp_context(1, [1, 2], 1, 2)
        L = k.ProtocolMessageVector
        refs = {}
        for n, p in zip("abcd", (1, 2, 3, 4)):
            # The first message of the init protocol that participant p starts.
            sent = L()
            k.InitProtocol(mp_context(p, [1, 2, 3, 4], p, 2)).execute_next_round(sent, L())
            refs[n] = sent.pop()
        uses = {
            "save": lambda x: x.save_to_buffer().hex(),
            "query": lambda x: [x.get_source_participant_id(), str(x.get_protocol_type())],
            "to_string": lambda x: x.to_string(),
        }
        resizing = {"Protocol.execute_next_round": lambda v: k.InitProtocol(he).execute_next_round(v, L())}
    """,
}

# The changes, as code run on the list `v` (holding copies of a, b, c) and, as the oracle, on a Python list of the
# elements' names (`d` stands for a fourth element, `L` for the list type).
CHANGES = {
    "none": "pass",
    "len, bool and repr": "len(v); bool(v); repr(v)",
    "read a slice": "v[1:]; v[::-1]",
    "iterate": "list(v); [x for x in v]",
    "set an item": "v[0] = d",
    "set the last item": "v[-1] = d",
    "assign a slice": "v[0:2] = L([d, d])",
    "extend with nothing": "v.extend(L()); v.extend([])",
    "append": "v.append(d)",
    "extend": "v.extend(L([d]))",
    "extend from an iterable": "v.extend([d, d])",
    "extend with itself": "v.extend(v)",
    "insert first": "v.insert(0, d)",
    "insert last": "v.insert(3, d)",
    "pop": "v.pop()",
    "pop first": "v.pop(0)",
    "delete first": "del v[0]",
    "delete last": "del v[2]",
    "delete a slice": "del v[1:]",
    "clear": "v.clear()",
    "pop then clear": "v.pop(); v.clear()",
    "grow far": "for _ in range(64): v.append(d)",
    "drop the list": "del v; gc.collect()",
}

# The rule: after a change that leaves the list with another number of elements, every use of an item taken
# before raises the clear error; after any other change, an item gives what the element now stored at its
# index gives (the list keeps its elements where they were).
TABLE = """
    # The oracle: the same change on a Python list of the names (code with `v` gone leaves it as it was).
    def model(code):
        names = ["a", "b", "c"]
        env = {"v": names, "L": list, "d": "d", "gc": gc}
        try:
            exec(code, env)
        except Exception:
            return None
        return env.get("v", names)

    changes = json.loads(sys.argv[1])
    changes.update({name: f"resizing[{name!r}](v)" for name in resizing})
    a, b, c, d = (refs[n] for n in "abcd")
    expected = {use: {n: outcome(lambda: f(r)) for n, r in refs.items()} for use, f in uses.items()
                if not use.startswith("load")}
    mismatches, checked = {}, {"changed": 0, "ok": 0}
    for name, code in changes.items():
        print("change:", name, flush=True)
        v = L([a, b, c])
        first = v[0]
        last = next(itertools.islice(iter(v), 2, None))
        exec(code)
        # A library call that resizes the list leaves it with another number of elements.
        names = model(code) if name not in resizing else []
        for take, item, index in (("index", first, 0), ("iteration", last, 2)):
            for use, f in uses.items():
                got = outcome(lambda: f(item))
                if names is None or len(names) != 3:
                    want = ["changed"]
                elif use.startswith("load"):
                    want = expected["save"]["d"]
                else:
                    want = expected[use][names[index]]
                checked[want[0]] += 1
                if got != want:
                    mismatches[f"{name} / taken by {take} / {use}"] = [got, want]
    print("RESULT", json.dumps([mismatches, checked]))
"""


@pytest.mark.parametrize("list_type", list(LIST_TYPES))
def test_items_after_each_change_give_the_right_value_or_the_clear_error(list_type):
    out = run(textwrap.dedent(LIST_TYPES[list_type]) + textwrap.dedent(TABLE), json.dumps(CHANGES))
    mismatches, checked = json.loads(out.split("RESULT ", 1)[1])
    assert not mismatches, json.dumps(mismatches, indent=1)[:5000]
    assert min(checked.values()) > 40, checked


def test_items_of_a_list_can_be_added_to_it():
    # The list grows while these calls copy the items of its own that they were given.
    out = run("""
        he, enc, v = tile_list(0.0, 1.0)
        v.append(v[0])
        v.insert(0, v[-1])
        v.extend([v[1], v[2]])
        v.extend(iter(v))
        v.extend(v)
        v[0:2] = v[2:4]
        print([float(enc.decrypt_decode_double(x)[0]) for x in v])
    """)
    values = [0.0, 1.0]
    values.append(values[0])
    values.insert(0, values[-1])
    values.extend([values[1], values[2]])
    values.extend(list(values))
    values.extend(list(values))
    values[0:2] = values[2:4]
    assert out.strip() == repr(values)


def test_an_item_is_one_object_and_never_stands_for_a_later_element():
    out = run("""
        he, enc, v = tile_list(7.0)
        x = v[0]
        assert v[0] is x and next(iter(v)) is x
        # A new element, which may well be stored where the old one was, gets an item of its own.
        v.clear()
        v.append(enc.encode_encrypt([8.0]))
        y = v[0]
        assert y is not x and next(iter(v)) is y
        print(enc.decrypt_decode_double(y)[0], outcome(lambda: enc.decrypt_decode_double(x)))
        # A second __init__ of a current item is ignored, as for any initialised object.
        y.__init__(he)
        print(enc.decrypt_decode_double(v[0])[0])
        # The list lives as long as an item of it.
        del v
        gc.collect()
        print(enc.decrypt_decode_double(y)[0])
    """)
    assert out.split("\n")[:3] == ["8.0 ['changed']", "8.0", "8.0"]


def test_a_retired_item_is_refused_wherever_it_is_passed():
    out = run("""
        import copy, pickle
        he, enc, v = tile_list(7.0)
        x = v[0]
        v.append(x)

        class Sequence:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i:
                    raise IndexError(i)
                return x

        uses = {
            "as self": lambda: x.get_scale(),
            "as an argument": lambda: k.CTile(x),
            "in a list": lambda: k.CTileVector([x]),
            "as a keyword argument": lambda: enc.decrypt_decode_double(ctxt=x),
            "in a list in a tuple": lambda: k.CTileVector(([x],)),
            "reinitialised": lambda: x.__init__(he),
            "pickled": lambda: pickle.dumps(x, 0),
            "copied": lambda: copy.deepcopy(x),
            "from a generator": lambda: k.CTileVector(t for t in [x]),
            "from a sequence": lambda: k.CTileVector(Sequence()),
        }
        for name, use in uses.items():
            try:
                use()
                print(name, "no error")
            except Exception as e:
                said = "no value" if "no C++ value" in str(e) else "changed" if CHANGED in str(e) else str(e)
                print(name, type(e).__name__, said)
    """)
    assert out.splitlines() == [
        "as self RuntimeError changed",
        "as an argument RuntimeError changed",
        "in a list RuntimeError changed",
        "as a keyword argument RuntimeError changed",
        "in a list in a tuple RuntimeError changed",
        "reinitialised RuntimeError changed",
        "pickled RuntimeError changed",
        "copied RuntimeError changed",
        # Objects that only an iterator hands out are not seen before the call; a retired item holds no value.
        "from a generator TypeError no value",
        "from a sequence TypeError no value",
    ]


def test_references_taken_through_an_item_are_retired_with_it():
    # The shape of a tile tensor in a list is stored in the list too, and so are the dims of a view of it.
    out = run("""
        he = new_mockup(16, 4)
        tte = k.TTEncoder(he)
        t = tte.encode_encrypt(k.TTShape([2, 8]), np.ones((2, 3)))
        v = k.CTileTensorVector([t])
        shape = v[0].get_shape()
        dim = shape.get_dim(1)
        assert v[0].get_shape() is shape and shape.get_dim(1) is dim
        print(repr(shape) == repr(t.get_shape()), dim.get_original_size())
        for _ in range(64):
            v.append(t)
        for use in (lambda: repr(shape), lambda: shape.get_dim(0), lambda: dim.get_original_size()):
            try:
                use()
                print("no error")
            except RuntimeError as e:
                print("changed" if CHANGED in str(e) or "get_dim" in str(e) else e)
        fresh = v[0].get_shape()
        print(fresh is not shape, repr(fresh) == repr(t.get_shape()), fresh.get_dim(1).get_original_size())
    """)
    assert out.splitlines() == ["True 3", "changed", "changed", "changed", "True True 3"]

"""Items of the list types CTileVector, CTileTensorVector, FieldVector and ProtocolMessageVector.

An item (read by index or by iteration) refers to the element stored in its list and keeps the list alive. Once
a call has added or removed elements of the list, or a call of the library has received the list to write into,
an item taken before raises RuntimeError on every use, saying that the list has changed since; it never reads
the list's old storage. While a call that uses the list (or an item of it) runs Python code, any other call that
would change the list is refused with ListInUseError, and the list stays as it was. Every list keeps the contexts
of its elements alive, and so does what is taken from it. Each scenario runs in an interpreter of its own, so that
a fault shows as a failed test rather than a crashed test run."""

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
        resizing = {
            "FunctionEvaluator.min": lambda v: fe.min(k.CTile(he), v, L([a, b]), 3, 2, 2),
            # The indicators are emptied and filled again to the same size.
            "FunctionEvaluator.min, as many values": lambda v: fe.min(k.CTile(he), v, L([a, b, c]), 3, 2, 2),
        }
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
    "delete a slice backwards": "del v[::-2]",
    "assign the list to a slice of itself backwards": "v[::-1] = v",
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


def test_a_call_that_empties_and_refills_a_list_retires_its_items():
    # The second round leaves `out` with one message again, where the storage may well be the same.
    out = run("""
        from test_multi_party import mp_context
        L = k.ProtocolMessageVector
        out = L()
        k.InitProtocol(mp_context(2, [1, 2, 3], 2, 2)).execute_next_round(out, L())
        x = out[0]
        print(x.get_source_participant_id())
        k.InitProtocol(mp_context(3, [1, 2, 3], 3, 2)).execute_next_round(out, L())
        print(len(out), outcome(lambda: x.get_source_participant_id()), out[0].get_source_participant_id())
    """)
    assert out.splitlines() == ["2", "1 ['changed'] 3"]


# The changes of CHANGES that only read the list.
READS = ("none", "len, bool and repr", "read a slice", "iterate")

# While a call that holds the list `v` (it received the list or an item of it) runs Python code, that code, or
# another thread meanwhile, tries each change of CHANGES and each library call that resizes a list. A change is
# refused with ListInUseError (a BufferError and a RuntimeError naming the list type) and leaves the list as it
# was; a read is done. The call then completes as it would have, and the list can be changed once it has
# returned.
IN_USE = """
    import threading
    changes = json.loads(sys.argv[1])
    del changes["drop the list"]
    changes.update({name: f"resizing[{name!r}](v)" for name in resizing})
    reads = json.loads(sys.argv[2])
    a, b, c, d = (refs[n] for n in "abcd")
    look = lambda: [uses["save"](x) for x in v]

    def try_changes():
        before, got = look(), {}
        for name, code in changes.items():
            try:
                exec(code)
                got[name] = "done"
            except k.ListInUseError as e:
                clear = isinstance(e, BufferError) and isinstance(e, RuntimeError) and L.__name__ in str(e)
                got[name] = "refused" if clear else repr(e)
            except Exception as e:
                got[name] = repr(e)
            if look() != before:
                got[name] += ", and the list changed"
        return got

    # The running calls: each runs `inside` from within a call that holds v, and checks what the call did.
    class Handler:
        def get_buffer_for_read(self, name):
            return self.data

        def on_buffer_write_open(self, name):
            self.inside()

        def on_buffer_write_close(self, name, data):
            self.data = data

    def save_through_a_callback(inside):
        h = Handler()
        h.inside = inside
        k.PythonBackedStorage(h).save(v[0], "x")
        return h.data == a.save_to_buffer()

    class Index:
        def __init__(self, inside, value):
            self.inside, self.value = inside, value

        def __index__(self):
            self.inside()
            return self.value

        __float__ = __index__

    def pop_with_an_index_conversion(inside):
        x = v.pop(Index(inside, 0))
        return uses["save"](x) == expected["a"] and look() == [expected[n] for n in "bc"]

    calls = {"an index conversion": pop_with_an_index_conversion}
    if isinstance(a, k.Saveable):
        calls["a storage callback"] = save_through_a_callback
    for op, arg in element_calls:
        def element_call(inside, op=op, arg=arg):
            want = L([a])[0]
            getattr(want, op)(arg)
            getattr(v[0], op)(Index(inside, arg))
            return uses["save"](v[0]) == uses["save"](want)
        calls[f"{op} with a conversion"] = element_call

    mismatches, done = {}, []
    for call, run_call in calls.items():
        for where in ("the same thread", "another thread"):
            v = L([a, b, c])
            got = {}

            def inside():
                if where == "the same thread":
                    got.update(try_changes())
                    return
                # Waiting lets the other thread run while the call is still in Python code.
                t = threading.Thread(target=lambda: got.update(try_changes()))
                t.start()
                t.join()

            ok = outcome(lambda: run_call(inside))
            for name in changes:
                want = "done" if name in reads else "refused"
                if got.get(name) != want:
                    mismatches[f"{call} / {where} / {name}"] = [got.get(name), want]
            if ok != ["ok", True]:
                mismatches[f"{call} / {where}: the call"] = ok
            # Once the call has returned, the list can be changed again.
            n = len(v)
            v.append(d)
            if len(v) != n + 1:
                mismatches[f"{call} / {where}: after the call"] = len(v)
            done.append(f"{call} / {where}")
    print("RESULT", json.dumps([mismatches, done]))
"""

# The calls of an element of each list type that convert a number (run on an item as `self`).
ELEMENT_CALLS = {"CTileVector": [("multiply_scalar", 2), ("add_scalar", 2), ("rotate", 1)]}


@pytest.mark.parametrize("list_type", list(LIST_TYPES))
def test_a_list_in_use_refuses_changes_and_stays_as_it_was(list_type):
    body = (textwrap.dedent(LIST_TYPES[list_type]) + f"\nelement_calls = {ELEMENT_CALLS.get(list_type, [])!r}\n" +
            "expected = {n: uses['save'](r) for n, r in refs.items()}\n" +
            textwrap.dedent(IN_USE))
    out = run(body, json.dumps(CHANGES), json.dumps(READS))
    mismatches, done = json.loads(out.split("RESULT ", 1)[1])
    assert not mismatches, json.dumps(mismatches, indent=1)[:5000]
    # Fields are not Saveable: no storage saves them.
    assert "an index conversion / another thread" in done, done
    assert list_type == "FieldVector" or "a storage callback / another thread" in done, done


# Per list type: a new context, an element made on it, the same for a context that lives throughout (for the
# ways in that put an element into a list that holds another), the ways in that the library offers (each makes
# a list on the given context) and a use of an element that reads its context.
CONTEXTS = {
    "CTileVector": """
        L = k.CTileVector
        context = lambda: new_mockup(16, 40)
        element = lambda he: k.Encoder(he).encode_encrypt([5.0, 6.0])

        def by_min(he):
            enc, ind = k.Encoder(he), L()
            values = L([enc.encode_encrypt([1.0]), enc.encode_encrypt([2.0])])
            k.FunctionEvaluator(he).min(k.CTile(he), ind, values, 3, 2, 2)
            return ind

        def by_cell_content(he):
            with open("table.csv", "w") as f:
                f.write("id:HYBRID_BITWISE;8,salary:NUM\\n1,10.0\\n2,20.0\\n")
            return k.Table(he, "table.csv").get_cell_content("salary", 0)

        library = {"the indicators of FunctionEvaluator.min": by_min, "Table.get_cell_content": by_cell_content}
        use = lambda x: (x.save_to_buffer(), x.get_chain_index(), x.to_string())
    """,
    "CTileTensorVector": """
        L = k.CTileTensorVector
        context = lambda: new_mockup(16, 4)
        element = lambda he: k.TTEncoder(he).encode_encrypt(k.TTShape([2, 8]), np.full((2, 3), 7.0))
        library = {}
        use = lambda x: (x.save_to_buffer(), x.get_chain_index(), x.to_string())
    """,
    "FieldVector": """
        L = k.FieldVector
        context = lambda: new_mockup(16, 24)
        with open("table.csv", "w") as f:
            f.write("id:HYBRID_BITWISE;8,salary:NUM\\n" + "".join(f"{i},{10.0 * i}\\n" for i in range(6)))
        element = lambda he: k.Table(he, "table.csv").create_compare_value(3, "id")

        def by_query(he):
            table = k.Table(he, "table.csv")
            return table.average_query("salary", "id", table.create_compare_value(3, "id"), k.ComparisonType.IS_EQUAL)

        library = {"Table.average_query": by_query}
        use = lambda x: x.save_to_buffer()
    """,
    "ProtocolMessageVector": """
        from test_multi_party import mp_context
        L = k.ProtocolMessageVector
        ids = itertools.count(1)
        context = lambda: (lambda p: mp_context(p, [p, p + 1], p, 2))(next(ids))

        def element(he):
            sent = L()
            k.InitProtocol(he).execute_next_round(sent, L())
            return sent.pop()

        def by_round(he):
            sent = L()
            k.InitProtocol(he).execute_next_round(sent, L())
            return sent

        library = {"InitProtocol.execute_next_round": by_round}
        use = lambda x: (x.save_to_buffer(), x.get_source_participant_id(), x.to_string())
    """,
}

# An element of a context that is dropped before the element is used, whichever way it got into the list and
# whichever way it is taken out, keeps that context alive; once nothing refers to it, the context goes.
DROPPED_CONTEXT = """
    import weakref
    other = element(context())

    def put(v, *calls):
        for call in calls:
            call(v)
        return v

    ways_in = {
        "built from a list": lambda e: L([e]),
        "a copy": lambda e: L(L([e])),
        "append": lambda e: put(L(), lambda v: v.append(e)),
        "insert": lambda e: put(L([other]), lambda v: v.insert(0, e)),
        "extend": lambda e: put(L(), lambda v: v.extend(L([e]))),
        "extend from a list": lambda e: put(L(), lambda v: v.extend([e])),
        "extend from a generator": lambda e: put(L(), lambda v: v.extend(x for x in [e])),
        "set an item": lambda e: put(L([other]), lambda v: v.__setitem__(0, e)),
        "assign a slice": lambda e: put(L([other]), lambda v: v.__setitem__(slice(0, 1), L([e]))),
        "popped and put back": lambda e: put(L([e]), lambda v: v.append(v.pop())),
    }
    ways_out = {
        "the list": lambda v: v,
        "an item": lambda v: v[0],
        "an item by iteration": lambda v: next(iter(v)),
        "a popped element": lambda v: v.pop(0),
        "a slice": lambda v: v[0:1],
        "a copy": lambda v: L(v),
    }

    def make(way_in, library_way):
        he = context()
        ref = weakref.ref(he)
        return (way_in(he) if library_way else way_in(element(he))), ref

    faults, refs, cases = {}, [], 0
    for name_in, way_in in list(ways_in.items()) + list(library.items()):
        for name_out, way_out in ways_out.items():
            v, ref = make(way_in, name_in in library)
            refs.append(ref)
            gc.collect()
            taken = way_out(v)
            del v
            gc.collect()
            x = taken[0] if isinstance(taken, L) else taken
            got = [ref() is not None, outcome(lambda: use(x))[0]]
            if got != [True, "ok"]:
                faults[f"{name_in} / {name_out}"] = got
            cases += 1
            del taken, x
    gc.collect()
    leaked = sum(r() is not None for r in refs)
    print("RESULT", json.dumps([faults, cases, leaked]))
"""


@pytest.mark.parametrize("list_type", list(CONTEXTS))
def test_an_element_keeps_its_context_alive_however_it_got_into_the_list(list_type):
    out = run(textwrap.dedent(CONTEXTS[list_type]) + textwrap.dedent(DROPPED_CONTEXT))
    faults, cases, leaked = json.loads(out.split("RESULT ", 1)[1])
    assert not faults, json.dumps(faults, indent=1)[:5000]
    assert cases >= 60 and leaked == 0, (cases, leaked)


# The ways in which the list types are not Python lists (docs/tiles-and-tensors.md lists them): each is refused
# with the error named, and the list keeps its elements, where a Python list would change or raise otherwise.
DIFFERENCES = {
    "insert past the end": ("v.insert(10, d)", "IndexError"),
    "insert before the start": ("v.insert(-10, d)", "IndexError"),
    "assign a slice of another length": ("v[0:1] = L([d, d])", "RuntimeError"),
    "assign an extended slice of another length": ("v[::2] = L([d])", "RuntimeError"),
    "assign a Python list to a slice": ("v[0:1] = [d]", "TypeError"),
    "assign a tuple to a slice": ("v[0:2] = (d, d)", "TypeError"),
    "extend from an iterable that raises half-way": ("v.extend(raising([d, d]))", "ValueError"),
    "extend with an element of another type": ("v.extend([d, 1.5, d])", "TypeError"),
    "extend with None in a generator": ("v.extend(x for x in (d, None))", "TypeError"),
    "read index 2**63": ("v[2**63]", "TypeError"),
    "read index below -2**63": ("v[-2**63 - 1]", "TypeError"),
    "set index 2**63": ("v[2**63] = d", "TypeError"),
    "delete index 2**63": ("del v[2**63]", "TypeError"),
    "pop index 2**63": ("v.pop(2**63)", "TypeError"),
    "insert at 2**63": ("v.insert(2**63, d)", "TypeError"),
    "concatenate": ("v + v", "TypeError"),
    "repeat": ("v * 2", "TypeError"),
    "extend in place with +=": ("v += L([d])", "TypeError"),
    "reverse": ("v.reverse()", "AttributeError"),
    "sort": ("v.sort()", "AttributeError"),
    "remove": ("v.remove(v[0])", "AttributeError"),
}

DIFFERENT = """
    def raising(elements):
        yield from elements
        raise ValueError("stop")

    cases = json.loads(sys.argv[1])
    a, b, c, d = (refs[n] for n in "abcd")
    use = uses["save"]
    want = [use(r) for r in (a, b, c)]
    faults = {}
    for name, (code, error) in cases.items():
        v = L([a, b, c])
        first = v[0]
        try:
            exec(code)
            got = "no error"
        except Exception as e:
            got = type(e).__name__
        kept = len(v) == 3 and [use(x) for x in v] == want and use(first) == want[0]
        if got != error or not kept:
            faults[name] = [got, kept]
    print("RESULT", json.dumps(faults))
"""


@pytest.mark.parametrize("list_type", list(LIST_TYPES))
def test_the_ways_a_list_type_is_not_a_python_list(list_type):
    out = run(textwrap.dedent(LIST_TYPES[list_type]) + textwrap.dedent(DIFFERENT), json.dumps(DIFFERENCES))
    faults = json.loads(out.split("RESULT ", 1)[1])
    assert not faults, json.dumps(faults, indent=1)


# The list types hold copies (docs/tiles-and-tensors.md): an object put into a list is copied, so that a later
# change to it does not reach the list; a slice is a new list of copies; `==` compares the objects themselves; and
# `__init__` called again on a list leaves it as it was. A change here makes an object hold what d holds.
COPIES = """
    a, b, c, d = (refs[n] for n in "abcd")
    use = uses["save"]
    want = {n: use(r) for n, r in refs.items()}

    def change(x):
        x.load_from_buffer(d.save_to_buffer())

    def fresh(r):
        # A standalone object holding what r holds.
        return L([r]).pop()

    faults = {}

    def check(name, got, expected):
        if got != expected:
            faults[name] = [str(got)[:200], str(expected)[:200]]

    ways = {
        "append": (lambda v, x: v.append(x), -1),
        "insert": (lambda v, x: v.insert(0, x), 0),
        "set an item": (lambda v, x: v.__setitem__(1, x), 1),
        "extend from a Python list": (lambda v, x: v.extend([x]), -1),
        "extend from a generator": (lambda v, x: v.extend(y for y in (x,)), -1),
    }
    for name, (put, at) in ways.items():
        v, x = L([a, b, c]), fresh(b)
        put(v, x)
        change(x)
        check(name, [use(v[at]), use(x)], [want["b"], want["d"]])
    x = fresh(b)
    w, u = L([x]), L(L([x]))
    change(x)
    check("the constructors", [use(w[0]), use(u[0])], [want["b"], want["b"]])

    v = L([a, b, c])
    s = v[0:2]
    change(s[0])
    check("a slice is a list of copies", [type(s) is L, use(v[0]), use(s[0])], [True, want["a"], want["d"]])
    r = v[::-1]
    change(r[2])
    check("a reversed slice is a list of copies", use(v[0]), want["a"])

    check("equality", [v == list(v), v == L(v), v == v, v != list(v)], [False, False, True, True])

    first = v[0]
    for args in ((), (L([d]),), ([d, d, d, d],)):
        v.__init__(*args)
        check(f"__init__{args!r} again", [len(v), [use(e) for e in v], use(first)],
              [3, [want["a"], want["b"], want["c"]], want["a"]])
    print("RESULT", json.dumps(faults))
"""


@pytest.mark.parametrize("list_type", list(LIST_TYPES))
def test_a_list_type_holds_copies(list_type):
    out = run(textwrap.dedent(LIST_TYPES[list_type]) + textwrap.dedent(COPIES))
    faults = json.loads(out.split("RESULT ", 1)[1])
    assert not faults, json.dumps(faults, indent=1)


# Items are taken where their element class is, in a Python list too (the tensors of a linear regression, the
# indicators of a table), and give what the standalone elements give; what a function keeps of an item is a copy,
# so that the list may change afterwards.
TAKEN_IN_PYTHON_LISTS = """
    rng = np.random.default_rng(3)
    x = rng.normal(size=(64, 2))
    y = 0.5 + x @ [0.25, -0.75] + rng.normal(scale=0.01, size=64)
    he = new_mockup(64, 40)
    estimator = k.LinearRegressionEstimator(he)
    inputs = estimator.encode_encrypt([x, y.reshape(-1, 1)])
    estimator.fit_multiple_linear_regression(inputs)
    alone = list(estimator.decrypt_decode_phi())
    v = k.CTileTensorVector(inputs)
    by_items = k.LinearRegressionEstimator(he)
    by_items.fit_multiple_linear_regression([v[0], v[1]])
    v.clear()
    v.extend(inputs * 8)
    regression = [list(by_items.decrypt_decode_phi()), alone]

    with open("table.csv", "w") as f:
        f.write("id:HYBRID_BITWISE;8,salary:NUM\\n" + "".join(f"{i},{10.0 * i}\\n" for i in range(12)))
    table = k.Table(new_mockup(16, 24), "table.csv")
    value = table.create_compare_value(5, "id")
    indicators = table.create_indicators_for_col("id", value, k.ComparisonType.IS_EQUAL)
    sums = []
    for given in (indicators, [k.FieldVector(indicators)[i] for i in range(len(indicators))]):
        fields = table.mult_indicators("salary", given)
        sums.append(sum(table.post_process_sum_query(f) for f in fields))
    print("RESULT", json.dumps([regression, sums]))
"""


def test_items_are_taken_in_python_lists_where_elements_are():
    out = run(TAKEN_IN_PYTHON_LISTS)
    (by_items, alone), sums = json.loads(out.split("RESULT ", 1)[1])
    assert by_items == pytest.approx(alone, abs=1e-9) and alone == pytest.approx([0.5, 0.25, -0.75], abs=0.05)
    assert sums[0] == sums[1] == pytest.approx(50.0, abs=1e-6)

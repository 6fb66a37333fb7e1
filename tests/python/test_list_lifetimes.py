"""What the list types keep alive and hold over time.

A list keeps alive the contexts of the elements it holds now, and no others: once the last element of a context
has left the list (however it left), the context goes when nothing else refers to it, while what was taken out
keeps it. So a list that a long-running process reuses for request after request, each under a context of its
own, keeps none of the earlier ones. The lists that running calls hold are held by those calls' threads: in a
child made by os.fork, only the calls of the thread that forked still hold them. Each scenario runs in an
interpreter of its own (see test_list_items)."""

import json
import textwrap

import pytest

from test_list_items import CONTEXTS, run

# Per list type: a call of the library that empties a list of the type and fills it again with elements of the
# context `base` (None when the library has no such call).
REFILLS = {
    "CTileVector": """
        def refill(v):
            enc = k.Encoder(base)
            values = L([enc.encode_encrypt([1.0]), enc.encode_encrypt([2.0])])
            k.FunctionEvaluator(base).min(k.CTile(base), v, values, 3, 2, 2)
    """,
    "CTileTensorVector": "refill = None",
    "FieldVector": "refill = None",
    "ProtocolMessageVector": """
        def refill(v):
            k.InitProtocol(base).execute_next_round(v, L())
    """,
}

# A list that holds `kept` (of the context `base`, which lives throughout) gets two elements of a new context in
# each way in, the context's own references are dropped, and each way out removes or replaces one of them, then
# the other (step s = 0, 1), or both at once. While one of them is in the list, the context lives and the
# elements are usable; what a way out returns keeps the context until it is dropped; once neither is in the
# list, the context goes (nothing here makes a reference cycle, so it goes at once). The oracle is the weak
# reference to the context.
WAYS = """
    import weakref
    base = context()
    kept = element(base)

    def reversed_twice(v):
        v[::-1] = v
        v[::-1] = v

    ways_in = {
        "append": lambda v, e: v.append(e),
        "insert": lambda v, e: v.insert(len(v), e),
        "extend": lambda v, e: v.extend(L([e])),
        "extend from a generator": lambda v, e: v.extend(x for x in (e,)),
        "set at a numpy index": lambda v, e: (v.append(kept), v.__setitem__(np.int64(len(v) - 1), e)),
        "assign a slice": lambda v, e: (v.append(kept), v.__setitem__(slice(len(v) - 1, None), L([e]))),
        "append, then the list reversed twice in place": lambda v, e: (v.append(e), reversed_twice(v)),
    }
    # The elements of the new context are the last two: step s removes the last element, or replaces the one
    # at len(v) - 1 - s.
    ways_out = {
        "pop": lambda v, s: v.pop(),
        "pop at a numpy index": lambda v, s: v.pop(np.int64(len(v) - 1)),
        "pop first after a move": lambda v, s: (v.insert(0, v[-1]), v.pop(-1), v.pop(0))[2],
        "del": lambda v, s: v.__delitem__(-1),
        "del a slice": lambda v, s: v.__delitem__(slice(-1, None)),
        "del a slice backwards": lambda v, s: v.__delitem__(slice(None, -3, -2)),
        "replace": lambda v, s: v.__setitem__(-1 - s, kept),
        "replace at a numpy index": lambda v, s: v.__setitem__(np.int64(len(v) - 1 - s), kept),
        "replace a slice": lambda v, s: v.__setitem__(slice(len(v) - 1 - s, len(v) - s), L([kept])),
    }
    # Each removes both at once.
    ways_gone = {"clear": lambda v, s: v.clear()}
    if refill is not None:
        ways_gone["refilled by the library"] = lambda v, s: refill(v)

    def usable(xs):
        return all(outcome(lambda: use(x))[0] == "ok" for x in xs)

    faults, cases = {}, 0
    for name_in, put in ways_in.items():
        for name_out, take in list(ways_out.items()) + list(ways_gone.items()):
            he = context()
            ref = weakref.ref(he)
            v = L([kept])
            put(v, element(he))
            put(v, element(he))
            del he
            got = {"held": [ref() is not None, usable(v)]}
            want = {"held": [True, True]}
            steps = 1 if name_out in ways_gone else 2
            for s in range(steps):
                taken = take(v, s)
                element_taken = isinstance(taken, type(kept))
                got[f"taken {s}"] = [ref() is not None, element_taken and usable([taken])]
                want[f"taken {s}"] = [s < steps - 1 or element_taken, element_taken]
                del taken
                got[f"after {s}"] = [ref() is not None, usable(v), len(v)]
                want[f"after {s}"] = [s < steps - 1, True, 3 if name_out.startswith("replace") else 2 - s]
            if name_out in ways_gone:
                want["after 0"][2] = len(v)
            if got != want:
                faults[f"{name_in} / {name_out}"] = got
            cases += 1
    # The context of `kept` never went.
    print("RESULT", json.dumps([faults, cases, usable([kept])]))
"""


@pytest.mark.parametrize("list_type", list(CONTEXTS))
def test_a_context_goes_once_its_last_element_has_left_the_list(list_type):
    body = textwrap.dedent(CONTEXTS[list_type]) + textwrap.dedent(REFILLS[list_type]) + textwrap.dedent(WAYS)
    faults, cases, kept = json.loads(run(body).split("RESULT ", 1)[1])
    assert not faults, json.dumps(faults, indent=1)[:5000]
    assert cases >= 60 and kept, (cases, kept)


def test_a_reused_list_keeps_no_context_of_the_requests_before():
    # A server's work list, and the output list of each session's first round, each request under a short-lived
    # context; the ways in and out include arguments that the guard cannot look into (a generator, numpy ints).
    out = run("""
        import weakref
        from test_multi_party import mp_context
        requests = {
            "append and pop": lambda v, t: (v.append(t), v.pop()),
            "extend from a generator and clear": lambda v, t: (v.extend(x for x in (t, t)), v.clear()),
            "set at a numpy index": lambda v, t: v.__setitem__(np.int64(0), t),
        }
        lasting = new_mockup()
        alive = {}
        for name, request in requests.items():
            v = k.CTileVector([k.Encoder(lasting).encode_encrypt([0.0])])
            refs = []
            for _ in range(300):
                he = new_mockup()
                refs.append(weakref.ref(he))
                request(v, k.Encoder(he).encode_encrypt([1.0]))
                del he
            gc.collect()
            # Setting an element leaves the last request's in the list.
            alive[name] = sum(r() is not None for r in refs)
        sent, refs = k.ProtocolMessageVector(), []
        for p in range(1, 101):
            he = mp_context(p, [p, p + 1], p, 2)
            refs.append(weakref.ref(he))
            k.InitProtocol(he).execute_next_round(sent, k.ProtocolMessageVector())
            del he
        gc.collect()
        alive["the first round's output"] = [r() is not None for r in refs].count(True), refs[-1]() is not None
        print("RESULT", json.dumps(alive))
    """)
    assert json.loads(out.split("RESULT ", 1)[1]) == {
        "append and pop": 0,
        "extend from a generator and clear": 0,
        "set at a numpy index": 1,
        "the first round's output": [1, True],
    }


# While another thread's call holds the list `v` (a storage save whose callback waits), the process forks, from
# that other thread's point of view at any moment. The parent's holds are unchanged; the child, where that
# thread does not exist, changes v freely, while the calls of its own thread still hold what they hold. A child
# reports through its exit status and its output.
FORK = """
    import threading, warnings
    # Python warns about forking a process that runs threads; the point here is that it works.
    warnings.simplefilter("ignore", DeprecationWarning)
    he, enc, v = tile_list(1.0, 2.0)
    t = enc.encode_encrypt([3.0])

    class Handler:
        def __init__(self, inside):
            self.inside = inside

        def get_buffer_for_read(self, name):
            return b""

        def on_buffer_write_open(self, name):
            self.inside()

        def on_buffer_write_close(self, name, data):
            pass

    def save_holding_v(inside):
        k.PythonBackedStorage(Handler(inside)).save(v[0], "x")

    def change(lst):
        try:
            lst.append(t)
            return "appended"
        except k.ListInUseError:
            return "refused"

    def values(lst):
        return [float(enc.decrypt_decode_double(x)[0]) for x in lst]

    def in_child(report):
        pid = os.fork()
        if pid == 0:
            try:
                print("child", json.dumps(report()), flush=True)
                os._exit(0)
            except BaseException as e:
                print("child error", repr(e), flush=True)
            os._exit(1)
        return os.waitpid(pid, 0)[1]

    # 1. The call that holds v runs on another thread.
    entered, leave = threading.Event(), threading.Event()
    other = threading.Thread(target=save_holding_v, args=(lambda: (entered.set(), leave.wait()),))
    other.start()
    entered.wait()
    inner = []

    def child_of_a_held_list():
        got = [change(v), values(v)]
        # A call of the child's own thread holds v as ever.
        save_holding_v(lambda: inner.append(change(v)))
        return got + inner + [change(v), len(v)]

    status = in_child(child_of_a_held_list)
    print("parent", json.dumps([status, change(v), len(v)]), flush=True)
    leave.set()
    other.join()
    print("parent", json.dumps([change(v), len(v)]), flush=True)

    # 2. The thread that forks is inside the call that holds v: in the child, that call still holds it.
    w = k.CTileVector([t])
    statuses = []
    save_holding_v(lambda: statuses.append(in_child(lambda: [change(v), change(w)])))
    print("parent", json.dumps(statuses + [change(v)]), flush=True)
"""


def test_a_forked_child_holds_only_the_lists_of_the_thread_that_forked():
    lines = [line.split(" ", 1) for line in run(FORK).splitlines()]
    assert [(who, json.loads(what)) for who, what in lines] == [
        ("child", ["appended", [1.0, 2.0, 3.0], "refused", "appended", 4]),
        ("parent", [0, "refused", 2]),
        ("parent", ["appended", 3]),
        ("child", ["refused", "appended"]),
        ("parent", [0, "appended"]),
    ]


def test_an_output_of_another_context_is_refused_before_anything_changes():
    # A call of context B that wrote its result into a tile of context A (an item of a list of A's tiles, or a
    # tile of its own) would leave the tile bound to B, which neither the tile nor the list keeps alive. The call
    # refuses it as it refuses an operand of another context, before anything changes; once B is gone the tile
    # still reads A's values, and A goes once its last tile has left the list. Every other call with an output
    # (or any argument) of another context is walked by surface_walk.py.
    out = run("""
        import weakref
        A, B = new_mockup(16, 40), new_mockup(16, 40)
        ref = weakref.ref(A)
        enc = k.Encoder(A)
        v = k.CTileVector([enc.encode_encrypt([1.0])])
        t = enc.encode_encrypt([4.0])
        cs = k.CTileVector([k.Encoder(B).encode_encrypt([3.0]), k.Encoder(B).encode_encrypt([2.0])])
        fe = k.FunctionEvaluator(B)
        calls = {
            "min of a list into an item": lambda: fe.min(v[0], k.CTileVector(), cs, 3, 2, 2),
            "min of a list into a tile": lambda: fe.min(t, k.CTileVector(), cs, 3, 2, 2),
            "min of two tiles into an item": lambda: fe.min(v[0], k.CTile(B), cs[0], cs[1], 3, 2, 2),
            "min of two tiles into a tile": lambda: fe.min(t, k.CTile(B), cs[0], cs[1], 3, 2, 2),
            "min of two tiles, the indicator a tile": lambda: fe.min(k.CTile(B), t, cs[0], cs[1], 3, 2, 2),
        }
        got = {}
        for name, call in calls.items():
            try:
                call()
                got[name] = "done"
            except ValueError as e:
                got[name] = str(e).split(":")[0]
        del B, cs, fe, calls, call
        gc.collect()
        got["after B is gone"] = [float(enc.decrypt_decode_double(x)[0]) for x in (v[0], t)] + [
            v[0].to_string() == k.CTileVector([v[0]])[0].to_string()]
        popped = v.pop()
        del popped, t, enc, A
        gc.collect()
        got["A once its last tile is gone"] = ref() is not None
        print("RESULT", json.dumps(got))
    """)
    refused = "Objects of different HE contexts cannot be combined"
    assert json.loads(out.split("RESULT ", 1)[1]) == {
        "min of a list into an item": refused,
        "min of a list into a tile": refused,
        "min of two tiles into an item": refused,
        "min of two tiles into a tile": refused,
        "min of two tiles, the indicator a tile": refused,
        "after B is gone": [1.0, 4.0, True],
        "A once its last tile is gone": False,
    }

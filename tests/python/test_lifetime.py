"""Objects made from a context keep it alive; storages survive shutdown.

Each scenario runs in its own interpreter, so that a fault shows as a failed
test rather than a crashed test run."""

import os
import subprocess
import sys
import textwrap

SETUP = """
import gc
import numpy as np
import _pykestrova_cppwrappers as k

def new_context():
    he = k.MockupContext()
    he.init(k.HeConfigRequirement.insecure(16, 3, 40, 20))
    return he
"""


def run(body):
    code = SETUP + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_tiles_and_encoders_keep_their_context_alive():
    out = run("""
        he = new_context()
        enc = k.Encoder(he)
        c = enc.encode_encrypt([1.0, 2.0])
        p = enc.encode([3.0, 4.0])
        empty = k.CTile(he)
        copy_ = k.CTile(c)
        prod = c.get_multiply(c)
        loaded = k.load_ctile(he, c.save_to_buffer())
        del he
        gc.collect()
        c.add_plain(p)
        prod.add(copy_)
        loaded.multiply(loaded)
        print(enc.decrypt_decode_double(c)[:2].tolist(),
              enc.decrypt_decode_double(prod)[:2].tolist(),
              enc.decrypt_decode_double(loaded)[:2].tolist(),
              type(empty.get_he_context()).__name__)
    """)
    assert out.split() == ["[4.0,", "6.0]", "[2.0,", "6.0]", "[1.0,", "4.0]", "MockupContext"]


def test_encoder_results_outlive_encoder_and_context():
    out = run("""
        he = new_context()
        enc = k.Encoder(he)
        c = enc.encode_encrypt([5.0])
        del enc, he
        gc.collect()
        c.square()
        enc2 = k.Encoder(c.get_he_context())
        print(enc2.decrypt_decode_double(c)[0])
    """)
    assert out.strip() == "25.0"


def test_debug_context_keeps_both_contexts_alive():
    out = run("""
        dbg = k.DebugContext(k.MockupContext(), k.MockupContext())
        gc.collect()
        dbg.init(k.HeConfigRequirement.insecure(16, 3, 40, 20))
        enc = k.Encoder(dbg)
        c = enc.encode_encrypt([1.5])
        c.square()
        print(enc.decrypt_decode_double(c)[0])
    """)
    assert out.strip() == "2.25"


def test_storage_released_at_interpreter_shutdown():
    run("""
        try:
            import _pykestrova_testhooks as hooks
        except ImportError:
            hooks = None

        class H:
            def get_buffer_for_read(self, name): return b""
            def on_buffer_write_open(self, name): pass
            def on_buffer_write_close(self, name, data): pass

        # One storage held natively past the interpreter's end, one by a
        # module global, one inside a reference cycle.
        if hooks is not None:
            hooks.hold_storage(k.PythonBackedStorage(H()))
        keep = k.PythonBackedStorage(H())
        cycle = [k.PythonBackedStorage(H())]
        cycle.append(cycle)
    """)


def test_each_dependent_ties_the_context():
    import gc
    import weakref

    import _pykestrova_cppwrappers as k

    def new_context():
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(16, 3, 40, 20))
        return he

    makers = {
        "Encoder": lambda he: k.Encoder(he),
        "CTile": lambda he: k.CTile(he),
        "PTile": lambda he: k.PTile(he),
        "encode": lambda he: k.Encoder(he).encode(1.0),
        "encode_encrypt": lambda he: k.Encoder(he).encode_encrypt(1.0),
        "encrypt_tile": lambda he: k.Encoder(he).encrypt_tile(k.Encoder(he).encode(1.0)),
        "copy": lambda he: k.CTile(k.CTile(he)),
        "__copy__": lambda he: k.PTile(he).__copy__(),
        "get_conjugate": lambda he: k.Encoder(he).encode_encrypt(1.0).get_conjugate(),
        "load_ctile": lambda he: k.load_ctile(he, k.Encoder(he).encode_encrypt(1.0).save_to_buffer()),
        "Storage.load": lambda he: _storage_round_trip(k, he),
    }
    for name, make in makers.items():
        he = new_context()
        ref = weakref.ref(he)
        obj = make(he)
        del he
        gc.collect()
        assert ref() is not None, name
        del obj
        gc.collect()
        assert ref() is None, name


def test_every_class_made_from_a_context_alone_keeps_it_alive():
    """Every class of the module whose constructor takes a context and nothing else that is required: the object
    keeps the context alive, and lets it go with itself."""
    import gc
    import re
    import weakref

    import _pykestrova_cppwrappers as k

    # Holds the backend's hook for native functions, which needs no context.
    holds_no_context = {"NativeFunctionEvaluator"}
    takes_a_context = re.compile(r"__init__\(self: [\w.]+, \w+: _pykestrova_cppwrappers\.HeContext(, \w+: [^,=]+ = [^,]+)*\) -> None$")
    classes = [name for name, cls in vars(k).items() if isinstance(cls, type)
               and any(takes_a_context.search(line) for line in (cls.__init__.__doc__ or "").splitlines())]
    assert {"AesKey", "Encoder", "CTile", "Field", "Table", "TTEncoder"} <= set(classes)
    # The protocols of a multi-party context refuse a plain one.
    refused = set()
    for name in classes:
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(16, 3, 40, 20))
        ref = weakref.ref(he)
        try:
            obj = getattr(k, name)(he)
        except RuntimeError as e:
            assert str(e) == "This HE context is not multi-party", name
            refused.add(name)
            continue
        del he
        gc.collect()
        assert (ref() is None) == (name in holds_no_context), name
        del obj
        gc.collect()
        assert ref() is None, name
    assert refused == {"InitProtocol", "DecryptProtocol"}


def test_an_aes_key_keeps_its_context_alive():
    run("""
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(2048, 3, 40, 20))
        key = k.AesKey(he)
        del he
        gc.collect()
        key.he_encrypt(bytes(range(16)))
        assert len(k.AesKey.save_to_buffer(key)) > 0
    """)


def _storage_round_trip(k, he):
    class H:
        data = {}

        def get_buffer_for_read(self, name):
            return self.data[name]

        def on_buffer_write_open(self, name):
            pass

        def on_buffer_write_close(self, name, data):
            self.data[name] = data

    storage = k.PythonBackedStorage(H())
    storage.save(k.Encoder(he).encode(1.0), "p")
    return storage.load(he, "p")

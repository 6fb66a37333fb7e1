"""Saveable, FileStorage and PythonBackedStorage."""

import gc
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k
from conftest import new_mockup, new_seal

try:  # built with the tests only
    import _pykestrova_testhooks as hooks
except ImportError:
    hooks = None

needs_hooks = pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")


class DictHandler:
    """A handler that keeps the buffers in a dict and records every call."""

    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name, data))
        self.buffers[name] = data


# ----- Saveable through bytes and files -----

def test_tile_bytes_and_files(mockup, encoder, workdir):
    for tile in (encoder.encode_encrypt([1.0, 2.0]), encoder.encode([1.0, 2.0])):
        data = tile.save_to_buffer()
        assert type(data) is bytes
        assert tile.save_to_file("t.bin") == len(data)
        assert (workdir / "t.bin").read_bytes() == data
        fresh = type(tile)(mockup)
        fresh.load_from_buffer(data + b"\x00extra")
        assert np.allclose(encoder.decrypt_decode_tile_double(fresh)[:2], [1, 2])
        other = type(tile)(mockup)
        assert other.load_from_file("t.bin") == len(data)
        for bad in (bytearray(data), memoryview(data), "text"):
            with pytest.raises(TypeError):
                other.load_from_buffer(bad)
        os.remove("t.bin")
    with pytest.raises(RuntimeError, match="Failed to open file nothere.bin"):
        k.PTile(mockup).load_from_file("nothere.bin")


def test_module_loaders(mockup, encoder, workdir):
    c = encoder.encode_encrypt([1.0, 2.0])
    p = encoder.encode([3.0])
    loaded = k.load_ctile(mockup, c.save_to_buffer())
    assert type(loaded) is k.CTile
    assert np.allclose(encoder.decrypt_decode_double(loaded)[:2], [1, 2])
    again = k.load_ctile(mockup, c.save_to_buffer())
    again.negate()
    assert np.allclose(encoder.decrypt_decode_double(loaded)[:2], [1, 2])
    assert type(k.load_ptile(mockup, p.save_to_buffer())) is k.PTile
    c.save_to_file("c.bin")
    p.save_to_file("p.bin")
    assert type(k.load_ctile_from_file(mockup, "c.bin")) is k.CTile
    assert type(k.load_ptile_from_file(mockup, "p.bin")) is k.PTile
    with pytest.raises(RuntimeError, match="Expected input to contain an object of type CTile. Instead found PTile"):
        k.load_ctile(mockup, p.save_to_buffer())
    with pytest.raises(RuntimeError, match="Expected input to contain an object of type PTile. Instead found CTile"):
        k.load_ptile(mockup, c.save_to_buffer())
    with pytest.raises(RuntimeError, match="mismatching class name field"):
        k.load_he_context(c.save_to_buffer())
    with pytest.raises(RuntimeError, match="not an Kestrova file"):
        k.load_ctile(mockup, b"\x01\x02\x03\x04\x05\x06\x07\x08")
    with pytest.raises(RuntimeError, match="Failed to open file missing.bin"):
        k.load_ctile_from_file(mockup, "missing.bin")
    for bad in (bytearray(b"x"), "x"):
        with pytest.raises(TypeError):
            k.load_he_context(bad)
    with pytest.raises(TypeError):
        k.load_ctile(None, c.save_to_buffer())


def test_tiles_refuse_storage(mockup, workdir):
    storage = k.FileStorage("store", True)
    p = k.PTile(mockup)
    for attach in (p.attach_input_storage, p.attach_output_storage):
        with pytest.raises(RuntimeError, match="This object type doesn't support Storage"):
            attach(storage)
        with pytest.raises(TypeError):  # the storage is not optional
            attach(None)
    with pytest.raises(RuntimeError, match="not attached to a Storage"):
        p.flush_to_storage()
    p.save_to_buffer()  # still free


# ----- FileStorage -----

def test_file_storage(mockup, encoder, workdir):
    with pytest.raises(ValueError, match="Cannot open FileStorage with path missing: path doesn't exist."):
        k.FileStorage("missing")
    for create in (True, 2):
        storage = k.FileStorage(root_path="made%s" % create, create=create)
        assert os.path.isdir("made%s" % create)
    os.makedirs("full")
    (workdir / "full" / "old").write_bytes(b"x")
    storage = k.FileStorage("full", True)
    assert os.listdir("full") == []
    c = encoder.encode_encrypt([4.0, 5.0])
    storage.save(c, "obj")
    assert (workdir / "full" / "obj").read_bytes() == c.save_to_buffer()
    back = storage.load(mockup, "obj")
    assert type(back) is k.CTile
    assert np.allclose(encoder.decrypt_decode_double(back)[:2], [4, 5])
    with pytest.raises(ValueError, match="but file already exists."):
        storage.save(c, "obj")
    with pytest.raises(ValueError, match="Illegal buffer name: a/b"):
        storage.save(c, "a/b")
    with pytest.raises(TypeError):
        storage.save(sav=c, name="x")
    with pytest.raises(TypeError):
        storage.load(context=mockup, name="obj")


def test_file_storage_keeps_the_safe_directory_rule(workdir):
    # Emptying the working directory (or an ancestor) is refused.
    with pytest.raises((RuntimeError, ValueError)):
        k.FileStorage(".", True)
    assert os.path.isdir(workdir)


# ----- PythonBackedStorage -----

def test_python_backed_storage_round_trip(mockup, encoder):
    handler = DictHandler()
    storage = k.PythonBackedStorage(handler)
    p = encoder.encode([1.0, 2.0])
    storage.save(p, "x")
    assert handler.calls == [("open", "x"), ("close", "x", p.save_to_buffer())]
    handler.calls.clear()
    back = storage.load(mockup, "x")
    assert type(back) is k.PTile
    assert handler.calls == [("read", "x")]
    assert np.allclose(encoder.decode_double(back)[:2], [1, 2])


def test_python_backed_storage_handler_checks():
    class NoMethods:
        pass

    class NotCallable(DictHandler):
        get_buffer_for_read = 5

    with pytest.raises(AttributeError):
        k.PythonBackedStorage(NoMethods())
    with pytest.raises(ValueError) as err:
        k.PythonBackedStorage(NotCallable())
    assert str(err.value) == "Handler object doesn't have method get_buffer_for_read"
    with pytest.raises(TypeError):
        k.PythonBackedStorage(handler=DictHandler())


def test_python_backed_storage_handler_errors_reach_the_caller(mockup, encoder):
    class Failing(DictHandler):
        def __init__(self, fail):
            super().__init__()
            self.fail = fail

        def get_buffer_for_read(self, name):
            if self.fail == "read":
                raise KeyError(name)
            if self.fail == "none":
                return None
            if self.fail == "str":
                return "text"
            return super().get_buffer_for_read(name)

        def on_buffer_write_open(self, name):
            if self.fail == "open":
                raise OSError("cannot open " + name)

        def on_buffer_write_close(self, name, data):
            if self.fail == "close":
                raise ZeroDivisionError("close " + name)
            super().on_buffer_write_close(name, data)

    p = encoder.encode([1.0])
    with pytest.raises(KeyError):
        k.PythonBackedStorage(Failing("read")).load(mockup, "x")
    with pytest.raises(OSError, match="cannot open x"):
        k.PythonBackedStorage(Failing("open")).save(p, "x")
    with pytest.raises(ZeroDivisionError, match="close x"):
        k.PythonBackedStorage(Failing("close")).save(p, "x")
    with pytest.raises(TypeError, match="Object of type 'NoneType' is not an instance of 'bytes'"):
        k.PythonBackedStorage(Failing("none")).load(mockup, "x")
    with pytest.raises(TypeError, match="Object of type 'str' is not an instance of 'bytes'"):
        k.PythonBackedStorage(Failing("str")).load(mockup, "x")


def test_python_backed_storage_keeps_only_the_methods():
    handler = DictHandler()
    ref = weakref.ref(handler)
    storage = k.PythonBackedStorage(handler)
    handler.on_buffer_write_open = None  # looked up once, at construction
    del handler
    gc.collect()
    assert ref() is not None  # the bound methods keep their handler
    del storage
    gc.collect()
    assert ref() is None


@needs_hooks
def test_python_backed_storage_on_a_native_thread(mockup, encoder):
    handler = DictHandler()
    storage = k.PythonBackedStorage(handler)
    msg = hooks.save_on_native_thread(storage, encoder.encode([1.0]), "x")
    assert "does not hold the Python interpreter lock" in msg
    assert handler.calls == []

    # Released last on a native thread: the references go back through the
    # interpreter, with no crash and no deadlock.
    ref = weakref.ref(handler)
    hooks.hold_storage(storage)
    del storage, handler
    gc.collect()
    assert ref() is not None
    hooks.drop_storage_on_native_thread()
    for _ in range(100):  # pending calls run between bytecodes
        if ref() is None:
            break
        gc.collect()
    assert ref() is None


# ----- Refusals of saved files and of plaintexts of another context -----

def _cut(data):
    return data[: len(data) // 2]


FILE_LOADERS = [
    # (entry, class, the class named for an empty file, load(he, path, storage), target)
    ("load_ctile_from_file", "CTile", "CTile", lambda he, p, st: k.load_ctile_from_file(he, p), None),
    ("load_ptile_from_file", "PTile", "PTile", lambda he, p, st: k.load_ptile_from_file(he, p), None),
    ("load_ctiletensor_from_file", "CTileTensor", "CTileTensor",
     lambda he, p, st: k.load_ctiletensor_from_file(he, p), None),
    ("CTile.load_from_file", "CTile", "CTile", lambda he, p, st, t=None: t.load_from_file(p), "CTile"),
    ("PTile.load_from_file", "PTile", "PTile", lambda he, p, st, t=None: t.load_from_file(p), "PTile"),
    ("FileStorage.load", "CTile", None, lambda he, p, st: st.load(he, os.path.basename(p)), None),
]


def _saved_of(he, cls):
    enc = k.Encoder(he)
    if cls == "CTile":
        return enc.encode_encrypt([1.5, 2.0]).save_to_buffer()
    if cls == "PTile":
        return enc.encode([1.5, 2.0]).save_to_buffer()
    return k.TTEncoder(he).encode_encrypt(k.TTShape([1, he.slot_count()]),
                                          np.array([[1.5, 2.0]])).save_to_buffer()


@pytest.mark.parametrize("failure", ["cut file", "empty file", "another context"])
@pytest.mark.parametrize("entry,cls,expected,load,target_cls", FILE_LOADERS, ids=[r[0] for r in FILE_LOADERS])
def test_refused_files_name_the_class_the_file_and_the_cause(workdir, failure, entry, cls, expected, load,
                                                             target_cls):
    mine, theirs = new_mockup(), new_mockup()
    storage = k.FileStorage("store", True)
    path = os.path.join("store", "f.bin")
    data = {"cut file": _cut(_saved_of(mine, cls)), "empty file": b"",
            "another context": _saved_of(theirs, cls)}[failure]
    with open(path, "wb") as f:
        f.write(data)
    target = None
    if target_cls is not None:
        target = getattr(k, target_cls)(mine)
        target.load_from_buffer(_saved_of(mine, cls))
    before = target.save_to_buffer() if target is not None else None
    with pytest.raises(RuntimeError) as err:
        if target is not None:
            load(mine, path, storage, target)
        else:
            load(mine, path, storage)
    text = str(err.value)
    named = cls if failure != "empty file" else expected
    what = f"an object of class {named}" if named else "a saved object"
    assert f"\nWhile loading {what} from file {path}" in text, text
    if failure == "another context":
        assert text.startswith(
            f"loading failed due to mismatching contexts. The input of class {cls} belongs to the context "
            f"with id {theirs.get_context_id()}, but the {cls} in memory belongs to the context with id "
            f"{mine.get_context_id()}."), text
    else:
        assert text.startswith(f"Failed to load a saved object from file {path}: the file ends early or "
                               "cannot be read"), text
    assert "basic_ios" not in text
    if target is not None:
        assert target.save_to_buffer() == before


def _bgv(t=12289):
    req = k.HeConfigRequirement.insecure(512, 2, 40, 10)
    req.plaintext_modulus = t
    he = k.OpenFheBgvContext()
    he.init(req)
    return he


CONTEXT_PAIRS = {
    "SEAL into another SEAL": (lambda: new_seal(512), lambda: new_seal(512)),
    "OpenFHE CKKS into OpenFHE BGV": (
        lambda: k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(512, 2, 40, 10)), _bgv),
    "mockup into another mockup": (new_mockup, new_mockup),
}


def _with_outer_context_id(data, context_id):
    """The saved bytes with the context id of their first header set (the
    outer object then belongs to the target; only its parts do not)."""
    length = int.from_bytes(data[8:12], "little")
    at = 12 + length
    return data[:at] + context_id.to_bytes(4, "little", signed=True) + data[at + 4:]


@pytest.mark.parametrize("pair", CONTEXT_PAIRS.keys())
def test_plaintexts_load_only_into_their_own_context(workdir, pair):
    source, target = (make() for make in CONTEXT_PAIRS[pair])
    assert source.get_context_id() != target.get_context_id()
    plain = k.Encoder(source).encode([0.25, 0.75, -0.6, 2.5])
    data = plain.save_to_buffer()
    with open("p.bin", "wb") as f:
        f.write(data)
    storage = k.FileStorage("store", True)
    storage.save(plain, "p")
    handler = DictHandler()
    handler.buffers["p"] = data
    shape = k.TTShape([1, source.slot_count()])
    tensor = k.TTEncoder(source).encode(shape, np.array([[0.25, 0.75]]))
    tensor_data = _with_outer_context_id(tensor.save_to_buffer(), target.get_context_id())

    tile_target = k.Encoder(target).encode([5.0])
    tensor_target = k.TTEncoder(target).encode(k.TTShape([1, target.slot_count()]), np.array([[6.0]]))
    roads = {
        "load_ptile": lambda: k.load_ptile(target, data),
        "load_ptile_from_file": lambda: k.load_ptile_from_file(target, "p.bin"),
        "PTile.load_from_buffer": lambda: tile_target.load_from_buffer(data),
        "PTile.load_from_file": lambda: tile_target.load_from_file("p.bin"),
        "FileStorage.load": lambda: storage.load(target, "p"),
        "PythonBackedStorage.load": lambda: k.PythonBackedStorage(handler).load(target, "p"),
        "PTileTensor.load_from_buffer": lambda: tensor_target.load_from_buffer(tensor_data),
    }
    tile_before, tensor_before = tile_target.save_to_buffer(), tensor_target.save_to_buffer()
    for road, load in roads.items():
        with pytest.raises(RuntimeError) as err:
            load()
        assert (f"loading failed due to mismatching contexts. The input of class PTile belongs to the context "
                f"with id {source.get_context_id()}, but the PTile in memory belongs to the context with id "
                f"{target.get_context_id()}.") in str(err.value), road
    assert tile_target.save_to_buffer() == tile_before
    assert tensor_target.save_to_buffer() == tensor_before


_FILE_SIZE_LIMIT_SCRIPT = r"""
import os, resource, signal, sys
import numpy as np
import _pykestrova_cppwrappers as k

he = k.MockupContext()
he.init(k.HeConfigRequirement.insecure(16, 2, 30, 10))
tile = k.Encoder(he).encode_encrypt([1.0, 2.0])
storage = k.FileStorage("store", True)
saves = {
    "Saveable.save_to_file": ("CTile", "t.bin", lambda p: tile.save_to_file(p)),
    "HeContext.save_to_file": ("HeContext", "c.bin", lambda p: he.save_to_file(p)),
    "HeContext.save_secret_key_to_file": ("SECRETKEY", "k.bin", lambda p: he.save_secret_key_to_file(p)),
    "FileStorage.save": ("CTile", os.path.join("store", "t"), lambda p: storage.save(tile, "t")),
}
earlier = {}
for name, (cls, path, save) in saves.items():
    if name != "FileStorage.save":
        save(path)
        earlier[path] = open(path, "rb").read()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for name, (cls, path, save) in saves.items():
    try:
        save(path)
        print(name, "saved")
        continue
    except RuntimeError as e:
        text = str(e)
    expected = (f"Failed to write file {path}: File too large\n"
                f"While saving an object of class {cls} to file {path}.")
    kept = open(path, "rb").read() == earlier[path] if path in earlier else not os.path.exists(path)
    print(name, text == expected or repr(text), kept)
print(sorted(os.listdir(".")), os.listdir("store"))
"""


def test_saves_past_the_file_size_limit_name_the_class_the_file_and_the_cause(workdir):
    # In a child: the limit and the ignored signal are the process's.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    run = subprocess.run([sys.executable, "-c", _FILE_SIZE_LIMIT_SCRIPT], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "Saveable.save_to_file True True",
        "HeContext.save_to_file True True",
        "HeContext.save_secret_key_to_file True True",
        "FileStorage.save True True",
        "['c.bin', 'k.bin', 'store', 't.bin'] []",
    ]
    # The cause is in the error, nothing on the error stream.
    assert run.stderr == ""


def test_a_refused_storage_save_hands_nothing_to_the_handler():
    he = new_seal(512)
    handler = DictHandler()
    with pytest.raises(ValueError) as err:  # an empty tile
        k.PythonBackedStorage(handler).save(k.CTile(he), "t")
    assert str(err.value).endswith("\nWhile saving an object of class CTile to storage buffer t.")
    assert handler.calls == [("open", "t")]
    assert handler.buffers == {}

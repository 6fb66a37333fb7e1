"""Saveable, FileStorage and PythonBackedStorage."""

import gc
import os
import weakref

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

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

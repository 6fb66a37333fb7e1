"""Predictions on one model from several Python threads.

Every call holds the interpreter lock, so Python threads reach the library one call at a time, except where a
call runs Python code of its own: an XGBoost model whose trees live in a Python-backed storage reads each tree
through the handler, and a handler that sleeps lets the other threads in, into a prediction on the same model.
Each call must still get its own input's result, and none may wait for ever. The threads run in a child
process: a thread that waited for a lock while holding the interpreter lock would stop every thread of its
process, the test's own included, so only the parent can end the wait.
"""

import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

import _pykestrova_cppwrappers as k

THREADS = 4
ROUNDS = 3
# How long the parent waits for the child; the child takes about a second.
LIMIT_SECONDS = 300


def stump(feature, threshold, low, high):
    return {"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [feature, 0, 0],
            "split_conditions": [threshold, low, high],
            "tree_param": {"num_feature": "2", "size_leaf_vector": "1"}}


def xgboost_file():
    # Two classes of stumps; the repeated stump's comparison is cached.
    trees = [stump(0, 0.5, -0.5, 0.5), stump(1, 0.5, 0.25, 1.0), stump(0, 0.5, 0.75, -0.25)]
    return json.dumps({"learner": {"gradient_booster": {"model": {"tree_info": [0, 0, 1], "trees": trees}}}}).encode()


class DictHandler:
    """Keeps the buffers in a dict; reading sleeps (releasing the interpreter lock) when slow is set."""

    def __init__(self):
        self.buffers = {}
        self.slow = False

    def get_buffer_for_read(self, name):
        if self.slow:
            time.sleep(0.002)
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        pass

    def on_buffer_write_close(self, name, data):
        self.buffers[name] = data


def samples(thread, rnd):
    # Eight samples away from the thresholds, on other sides of them for every call.
    return np.array([[0.8 if (s + thread) % 2 else 0.2, 0.7 if (s // 2 + thread + rnd) % 2 else 0.3]
                     for s in range(8)])


def serve_from_threads():
    """The child's part: predictions from THREADS threads on one storage-backed model; prints every wrong
    result or error, and "done" at the end."""
    from conftest import mockup_profile

    hp = k.PlainModelHyperParams()
    hp.frep = 2
    hp.number_of_cached_nodes = 4
    plain = k.PlainModel.create(hp, [xgboost_file()], ["m.json"])
    profile, he = mockup_profile(plain)
    handler = DictHandler()
    writer = plain.get_empty_he_model(he)
    writer.attach_output_storage(k.PythonBackedStorage(handler))
    writer.encode_encrypt(plain, profile)
    writer.flush_to_storage()
    assert sorted(name for name in handler.buffers if name.startswith("tree-")) == [
        "tree-0-0", "tree-0-1", "tree-1-0"]
    encoder = writer.create_model_io_encoder()
    model = k.XGBoost(he)
    model.attach_input_storage(k.PythonBackedStorage(handler))
    handler.slow = True
    expected = {(t, r): plain.predict([samples(t, r)])[0] for t in range(THREADS) for r in range(ROUNDS)}

    def serve(t):
        try:
            for r in range(ROUNDS):
                data, out = k.EncryptedData(he), k.EncryptedData(he)
                encoder.encode_encrypt(data, [samples(t, r)])
                model.predict(out, data)
                got = np.asarray(encoder.decrypt_decode_output(out))
                if not np.allclose(got, expected[(t, r)], atol=1e-2):
                    print("thread %d, round %d: %s, expected %s" % (t, r, got.tolist(), expected[(t, r)].tolist()))
        except Exception as e:  # noqa: BLE001 - printed with its thread
            print("thread %d: %r" % (t, e))

    team = [threading.Thread(target=serve, args=(t,)) for t in range(THREADS)]
    for th in team:
        th.start()
    for th in team:
        th.join()
    print("done")


def test_storage_backed_xgboost_predicts_from_several_threads():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    here = os.path.dirname(os.path.abspath(__file__))
    script = "import sys; sys.path.insert(0, %r); import test_predict_threads as t; t.serve_from_threads()" % here
    try:
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                             timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError("the predictions did not end within %d s" % LIMIT_SECONDS) from None
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["done"]

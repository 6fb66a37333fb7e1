"""The Lattigo backend and forked processes.

Loading the Lattigo bridge starts Go's runtime, which does not survive fork:
the module opens the bridge on the first Lattigo call, so that importing it
starts nothing, a child forked before that call can use Lattigo, and a child
forked after it fails every Lattigo call at once instead of blocking forever.

Each case runs in a fresh interpreter: this test process may have used
Lattigo already.
"""

import json
import os
import subprocess
import sys
import textwrap

FORK_MESSAGE = ('The Lattigo backend cannot be used in a process forked from one that had loaded it '
                '(Go\'s runtime does not survive fork); start worker processes with "spawn" or '
                '"forkserver" instead of "fork"')

# Probes of the running process, without the module.
PROBES = textwrap.dedent("""
    import json
    import multiprocessing as mp
    import sys
    import numpy as np

    def bridge_mapped():
        with open("/proc/self/maps") as f:
            return "/liblattigo.so" in f.read()

    def thread_count():
        with open("/proc/self/status") as f:
            return int(next(line.split()[1] for line in f if line.startswith("Threads:")))
""")

# The module, and a worker that computes with Lattigo.
WORKER = textwrap.dedent("""
    import _pykestrova_cppwrappers as k

    def lattigo_product_error():
        he = k.LattigoContext()
        he.init(k.HeConfigRequirement.insecure(1024, 2, 40, 5))
        enc = k.Encoder(he)
        x = np.linspace(-1, 1, he.slot_count())
        y = np.cos(np.arange(he.slot_count()) * 0.1)
        c = enc.encode_encrypt(x)
        c.multiply(enc.encode_encrypt(y))
        return float(np.max(np.abs(enc.decrypt_decode_double(c) - x * y)))

    def worker(queue):
        # Reports the error of a product computed with Lattigo, or the error raised.
        try:
            queue.put({"error": lattigo_product_error(), "mapped": bridge_mapped()})
        except Exception as e:
            queue.put({"raised": type(e).__name__, "message": str(e)})

    def run_worker(method, seconds=120):
        # Runs worker in a process started with method; "hung" if it outlives seconds.
        ctx = mp.get_context(method)
        queue = ctx.Queue()
        p = ctx.Process(target=worker, args=(queue,))
        p.start()
        p.join(seconds)
        if p.is_alive():
            p.kill()
            p.join()
            return {"hung": True}
        return queue.get(timeout=10)
""")


def run_script(tmp_path, body, prelude=PROBES + WORKER):
    """Runs prelude and body as a script in a fresh interpreter; returns the JSON it prints last."""
    path = tmp_path / "script.py"
    path.write_text(prelude + "\nif __name__ == '__main__':\n" + textwrap.indent(textwrap.dedent(body), "    "))
    result = subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_import_starts_no_go_runtime(tmp_path):
    out = run_script(tmp_path, """
        before = thread_count()
        import _pykestrova_cppwrappers as k
        after = thread_count()
        mapped = bridge_mapped()
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(16, 2, 40, 10))
        mapped_after_mockup = bridge_mapped()
        threads_before_lattigo = thread_count()
        k.LattigoContext().init(k.HeConfigRequirement.insecure(1024, 2, 40, 5))
        print(json.dumps({"before": before, "after": after, "mapped": mapped,
                          "mapped_after_mockup": mapped_after_mockup,
                          "threads_before_lattigo": threads_before_lattigo,
                          "threads_after_lattigo": thread_count(),
                          "mapped_after_lattigo": bridge_mapped()}))
        """, prelude=PROBES)
    assert out["before"] == out["after"], out
    assert not out["mapped"] and not out["mapped_after_mockup"], out
    # The probes see the bridge once it is used: its file, and Go's threads.
    assert out["mapped_after_lattigo"], out
    assert out["threads_after_lattigo"] > out["threads_before_lattigo"], out


def test_fork_child_uses_lattigo_when_the_parent_did_not(tmp_path):
    out = run_script(tmp_path, """
        result = run_worker("fork")
        print(json.dumps({"child": result, "parent_mapped": bridge_mapped()}))
        """)
    assert out["child"].get("error", 1) < 1e-4 and out["child"]["mapped"], out
    assert not out["parent_mapped"], out


def test_fork_child_of_a_parent_that_used_lattigo_fails_at_once(tmp_path):
    out = run_script(tmp_path, """
        parent_error = lattigo_product_error()
        results = {m: run_worker(m) for m in ("fork", "spawn", "forkserver")}
        print(json.dumps({"parent": parent_error, "children": results,
                          "parent_after": lattigo_product_error()}))
        """)
    fork = out["children"]["fork"]
    assert fork == {"raised": "RuntimeError", "message": FORK_MESSAGE}, out
    # What the message advises works, and the parent goes on.
    for method in ("spawn", "forkserver"):
        assert out["children"][method].get("error", 1) < 1e-4, out
    assert out["parent"] < 1e-4 and out["parent_after"] < 1e-4, out

"""A model in circuit mode computes without writing into the working
directory: in a read-only directory it compiles, predicts and leaves the
directory as empty as it was. The directory is made read-only by a
read-only bind mount in a mount namespace of the child's own where that is
allowed (root, whom permissions do not bind), else by its permissions."""

import os
import shutil
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import numpy as np
    import _pykestrova_cppwrappers as k

    plain = k.PlainModel.create(k.PlainModelHyperParams(),
                                [b'{"coef_": [[1.0, -2.0]], "intercept_": [0.5]}'], ["weights.json"])
    req = k.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(16)
    req.set_circuit_optimization(True, scheduling_strategy="heft", num_threads=2)
    profile = k.HeModel.compile(plain, req)
    he = k.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = np.random.default_rng(0).uniform(-1, 1, (16, 2))
    data, out = k.EncryptedData(he), k.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(out, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(out), plain.predict([x])[0], atol=1e-3)
""")

# Makes the directory $0 read-only for the rest of the shell's mount namespace.
READ_ONLY_MOUNT = 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0"'


def read_only_command(work, command):
    """The command run in work made read-only: through a bind mount when this
    process may make one, else None (permissions must do)."""
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        return None
    probe = subprocess.run([unshare, "-m", "sh", "-c", READ_ONLY_MOUNT + ' && ! touch "$0/probe"',
                            str(work)], capture_output=True)
    if probe.returncode != 0 or os.listdir(work):
        return None
    return [unshare, "-m", "sh", "-c", READ_ONLY_MOUNT + ' && cd "$0" && exec "$@"',
            str(work)] + command


def test_circuit_mode_model_needs_no_writable_working_directory(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    env = {name: value for name, value in os.environ.items()
           if not (name.startswith("KESTROVA_") and name.endswith("_DIR"))}
    env["KESTROVA_RESOURCES_DIR"] = os.path.abspath(os.environ["KESTROVA_RESOURCES_DIR"])
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    command = [sys.executable, "-c", SCRIPT]
    mounted = read_only_command(work, command)
    work.chmod(0o555)
    try:
        run = subprocess.run(mounted or command, cwd=work, env=env,
                             capture_output=True, text=True, timeout=120)
    finally:
        work.chmod(0o755)
    assert run.returncode == 0, run.stderr
    assert os.listdir(work) == []

"""No call from Python may crash the interpreter, whatever it passes.

Every public function, constructor, method and property of the module (found at run time, so that a new binding
is walked without editing this test) is called with wrong-typed arguments in child processes, by
surface_walk.py: alone, in every position beside plausible values, as `self`, and on real instances of the main
classes. The calls run in batches; when a child ends by a signal or hangs, the call it was making is re-run
alone, and the rest of its batch goes on in a new child. The test fails naming every call that ended by a
signal or hung, or that ended otherwise than the walk prescribes for it (uninitialised instances, stale list
items, pickling, objects of another context, and calls given a user mistake that failed and changed an argument:
the child exits with status 3).

The same walk finds every function that takes a file or directory path, and a child calls each with a path
holding a NUL byte (surface_walk.py nul): each must refuse it before it touches the file system.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile

WALK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "surface_walk.py")
BATCH = 4000
# Far above what any batch takes; a child still running then is hung.
BATCH_TIMEOUT = 120


def _child(*args, timeout=BATCH_TIMEOUT):
    """Runs surface_walk.py with args in a new working directory, removed afterwards."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    with tempfile.TemporaryDirectory(prefix="kestrova_walk_") as workdir:
        return subprocess.run([sys.executable, WALK, *map(str, args)], stdin=subprocess.DEVNULL, cwd=workdir,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True)


def _outcome(first, end):
    """Runs calls first..end-1 in one child: (None, None) when all ran, else (call number, what happened) of
    the call the child was making when it died or hung."""
    with tempfile.NamedTemporaryFile(prefix="walk_marks_") as marks:
        try:
            proc = _child("run", first, end, marks.name)
            died = None if proc.returncode >= 0 else "signal " + signal.Signals(-proc.returncode).name
            if proc.returncode > 0:
                died = f"exit status {proc.returncode}: {proc.stderr[-2000:]}"
        except subprocess.TimeoutExpired:
            died = "hang"
        lines = open(marks.name).read().split()
    if died is None and lines and lines[-1] == "done":
        return None, None
    assert lines and lines[-1] != "done", f"the walk failed before or after its calls ({died})"
    return int(lines[-1]), died


def _walk_range(first, end):
    """The faults of calls first..end-1: a list of (call number, what happened, alone or after others)."""
    faults = []
    while first < end:
        at, died = _outcome(first, end)
        if at is None:
            break
        alone_at, _ = _outcome(at, at + 1)
        faults.append((at, died, "alone" if alone_at is not None else "only after earlier calls of its batch"))
        first = at + 1
    return faults


def test_no_call_crashes_or_hangs_the_interpreter():
    count = int(_child("count").stdout.split()[-1])
    assert count > 10000  # the walk found the module's surface
    ranges = [(i, min(i + BATCH, count)) for i in range(0, count, BATCH)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        faults = [f for part in pool.map(lambda r: _walk_range(*r), ranges) for f in part]
    if faults:
        labels = _child("label", *[at for at, _, _ in faults]).stdout.splitlines()
        report = [f"{label}: {died} ({how})" for label, (_, died, how) in zip(labels, faults)]
        raise AssertionError(f"{len(faults)} calls crashed or hung the interpreter:\n" + "\n".join(report))


def test_no_path_with_a_nul_byte_reaches_the_file_system():
    proc = _child("nul")
    assert proc.returncode == 0, f"exit status {proc.returncode}:\n{proc.stdout[-20000:]}\n{proc.stderr[-2000:]}"
    # The walk found the path-taking functions: writers, readers, directories, CSV loaders, every family.
    found = proc.stdout.splitlines()[-1]
    for name in ("<CTile>.save_to_file", "<CTile>.load_from_file", "<MockupContext>.save_secret_key_to_file",
                 "<MockupContext>.load_secret_key_from_file", "k.load_ctile_from_file", "k.FileStorage", "k.Table",
                 "k.AnalysisDataPlain", "<RecordLinkageManager>.init_records_from_file", "<SortNetwork>.load_from_txt",
                 "<PlainModelHyperParams>.load", "<PlainModel>.init_from_files", "k.PlainModel.create",
                 "<HeModel>.load_encrypted_data_from_file"):
        assert name + "," in found + ",", f"{name} is not among the path-taking functions: {found}"


def test_bindings_tie_objects_only_through_the_module_policy():
    # Some pybind11 releases hand py::keep_alive (py::bind_vector's iterator carries one) the marker of an
    # overload whose arguments did not convert, and it crashes on it; the walk above sees that only in a module
    # built with such a release. The module's own keep_alive_after_call and bindOpaqueVector do not.
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "python")
    offenders = []
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = line.split("//")[0]
                if "py::keep_alive<" in code or ("py::bind_vector<" in code and name != "PyOpaqueVectors.h"):
                    offenders.append(f"src/python/{name}:{number}: {line.strip()}")
    assert not offenders, "\n".join(offenders)

"""Every Python example under examples/ runs as a user would run it and exits 0.

Each example checks its own result against its reference and exits non-zero with a message when they
disagree, so a passing run here means the documented flow still gives the documented result. An example
runs with this interpreter and no arguments, in a fresh empty working directory, with the module's
PYTHONPATH and KESTROVA_RESOURCES_DIR of this test run. Helper modules of the examples (names starting
with "_") are not examples. The quick start is run by test_quickstart.py, which also checks what it prints.
"""

import glob
import os
import subprocess
import sys

import pytest

import _pykestrova_cppwrappers as k

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
TIMEOUT = 120
# Examples whose run has a test of its own.
RUN_ELSEWHERE = {"quickstart.py"}


def example_names():
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.py")))
    return [n for n in names if not n.startswith("_") and n not in RUN_ELSEWHERE]


def run_example(name, cwd):
    """Runs examples/<name> in cwd; returns the finished process (stdout and stderr as text)."""
    env = dict(os.environ)
    # The module this test run imports, found first.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(k.__file__), env.get("PYTHONPATH")]))
    env.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)


def output_of(proc):
    return "--- stdout ---\n" + proc.stdout + "\n--- stderr ---\n" + proc.stderr


@pytest.mark.parametrize("name", example_names())
def test_example_runs_and_matches_its_reference(name, tmp_path):
    proc = run_example(name, tmp_path)
    if proc.returncode != 0:
        pytest.fail(f"{name} exited with {proc.returncode}\n" + output_of(proc), pytrace=False)

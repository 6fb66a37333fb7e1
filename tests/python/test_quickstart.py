"""The Python quick-start example runs and matches numpy."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_quickstart_example_runs():
    script = os.path.join(ROOT, "examples", "quickstart.py")
    proc = subprocess.run([sys.executable, script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Result: matches numpy" in proc.stdout
    for step in ("encrypt a vector", "polynomial", "rotate", "sum of all slots", "decrypt"):
        assert step in proc.stdout

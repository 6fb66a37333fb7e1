"""The Python quick-start example runs and matches numpy."""

from test_examples import run_example


def test_quickstart_example_runs(tmp_path):
    proc = run_example("quickstart.py", tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Result: matches numpy" in proc.stdout
    for step in ("encrypt a vector", "polynomial", "rotate", "sum of all slots", "decrypt"):
        assert step in proc.stdout

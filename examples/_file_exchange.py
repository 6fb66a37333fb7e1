"""What the multi-process examples share: parties that exchange files in a directory, and a driver that
runs every party of an example as a process of its own and stops the others when one fails.

A message is a file that appears whole: it is written under a temporary name and renamed into place, so a
party waiting for it never reads half of it. Replace this with your own transport (sockets, a message
queue, object storage); the library only needs each message's bytes.
"""

import os
import subprocess
import sys
import time

# How long a party waits for a message before it gives up.
WAIT_SECONDS = 90


def send(directory, name, data):
    """Puts the bytes `data` in `directory` as the message `name`."""
    path = os.path.join(directory, name)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def receive(directory, name):
    """Waits for the message `name` in `directory` and returns its bytes."""
    path = os.path.join(directory, name)
    deadline = time.monotonic() + WAIT_SECONDS
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"no message {name} in {directory} after {WAIT_SECONDS} s")
        time.sleep(0.01)
    with open(path, "rb") as f:
        return f.read()


def run_parties(script, parties, directory):
    """Runs `python script party <name> <directory>` for each name of `parties`, all at once, and
    waits for them. A party that fails stops the others. Returns {name: its standard output}, or
    raises RuntimeError naming the party that failed (its output is printed first)."""
    procs, logs = {}, {}
    try:
        for name in parties:
            # Each party's output goes to a log file of its own (a pipe left unread could fill and stop it).
            logs[name] = open(os.path.join(directory, f"party-{name}.log"), "w+")
            procs[name] = subprocess.Popen([sys.executable, script, "party", name, directory],
                                           stdout=logs[name], stderr=subprocess.STDOUT)
        failed = None
        running = dict(procs)
        while running and failed is None:
            for name, proc in list(running.items()):
                if proc.poll() is None:
                    continue
                del running[name]
                if proc.returncode != 0:
                    failed = name
            time.sleep(0.02)
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        outputs = {}
        for name, log in logs.items():
            log.seek(0)
            outputs[name] = log.read()
            log.close()
    if failed is not None:
        print(f"--- party {failed} ---\n{outputs[failed]}", file=sys.stderr)
        raise RuntimeError(f"party {failed} failed with exit code {procs[failed].returncode}")
    return outputs

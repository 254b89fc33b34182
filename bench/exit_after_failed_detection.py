"""Does the interpreter still end cleanly after a load whose framework cannot be detected, on a busy machine?

Each run is a fresh interpreter that imports tarvex, asks `load` for a folder named model.zip (nothing in
it tells its framework), catches the error and exits. While the runs go on, one busy loop per CPU keeps
every core occupied. A run that ends by a signal (a segmentation fault is status 139 in a shell), that
does not finish within the time limit (a hang), or that does not end with the detection error is counted
and reported; the script exits with status 1 when any run went wrong.

    PYTHONPATH=build/python .venv/bin/python bench/exit_after_failed_detection.py [runs] [parallel runs]

Defaults: 200 runs, two at a time, 120 s per run. The build folder is taken from TARVEX_BUILD_DIR, else
build/python beside this script's folder.
"""
import collections
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARVEX_BUILD_DIR", os.path.join(ROOT, "build", "python"))
TIME_LIMIT = 120

CASE = """
import os, sys
sys.path.insert(0, %r)
import tarvex
try:
    tarvex.load(os.path.abspath("model.zip"), input_dims=(4,))
except Exception as e:
    print("caught", type(e).__name__)
"""


def one_run(index):
    """Returns (outcome, detail) of one run in a folder of its own, with a home folder of its own."""
    with tempfile.TemporaryDirectory(prefix="tarvex-exit-bench-") as folder:
        os.mkdir(os.path.join(folder, "model.zip"))
        env = dict(os.environ, HOME=folder)
        try:
            proc = subprocess.run([sys.executable, "-c", CASE % BUILD_DIR], cwd=folder, env=env,
                                  capture_output=True, text=True, timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            return "hang", "run %d did not end within %d s" % (index, TIME_LIMIT)
    if proc.returncode < 0:
        name = signal.Signals(-proc.returncode).name
        return "crash", "run %d ended by %s (shell status %d)" % (index, name, 128 - proc.returncode)
    if proc.returncode != 0 or "caught ModelFrameworkDetectionError" not in proc.stdout:
        return "failure", "run %d: status %d\n%s%s" % (index, proc.returncode, proc.stdout, proc.stderr[-2000:])
    return "clean", None


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    cpus = os.cpu_count() or 1
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cpus)]
    outcomes = collections.Counter()
    start = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            for outcome, detail in pool.map(one_run, range(1, runs + 1)):
                outcomes[outcome] += 1
                if detail:
                    print(detail, flush=True)
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    elapsed = time.monotonic() - start
    bad = runs - outcomes["clean"]
    print("%d runs (%d at a time, %d busy loops) in %.0f s: %d clean, %d crashed, %d hung, %d failed otherwise"
          % (runs, parallel, cpus, elapsed, outcomes["clean"], outcomes["crash"], outcomes["hang"],
             outcomes["failure"]))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

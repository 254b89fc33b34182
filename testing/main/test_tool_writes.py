"""Files written over where they are: the results table and the OpenVINO bundle on a full disk, under a
file-size limit, where the folder takes no new file or rename (a read-only folder, a file mounted on its
own), and in runs killed at their writes to the file. What the file held is never lost.

Each case runs in a private mount namespace (unshare) on a small tmpfs of its own; the kills come from
strace, at the first write to the file's path."""
import argparse
import hashlib
import io
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile

import openvino.runtime as ov
import pandas as pd
import pytest
import torch

from conftest import BUILD_DIR

# Runs in the namespace: mounts the tmpfs, lays out the files, runs the steps and reports, as JSON,
# each step's exit status and error text and the files' contents after it.
SANDBOX = r'''
import hashlib, json, os, shutil, subprocess, sys
config = json.loads(sys.argv[1])
base = config["base"]
disk, view = os.path.join(base, "disk"), os.path.join(base, "view")
os.makedirs(disk), os.makedirs(view)
mount = lambda *args: subprocess.run(("mount",) + args, check=True)
if config["size"]:  # a small disk of its own; else the folder lies on the host's disk
    mount("-t", "tmpfs", "-o", "size=%d" % config["size"], "tmpfs", disk)
files = os.path.join(disk, "files")
os.mkdir(files)
for name, source in config["files"].items():
    shutil.copy(source, os.path.join(files, name))
if config["route"] == "read-only folder":
    mount("--bind", files, view)
    mount("-o", "remount,bind,ro", view)
else:
    view = files
for name in config["mounted"]:
    mount("--bind", os.path.join(files, name), os.path.join(view, name))
filler = os.path.join(disk, "filler")
report = []
for step in config["steps"]:
    for name, source in step.get("copy", {}).items():
        shutil.copy(source, os.path.join(files, name))
    if step.get("fill"):
        with open(filler, "wb", buffering=0) as f:
            for size in (1 << 20, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
    if step.get("unfill"):
        os.remove(filler)
    argv = [a.replace("{view}", view) for a in step["argv"]]
    if step.get("kill_at_first_write_to"):
        # killed at its n-th write to the file (the first unless told), counting the writes of all calls
        # (or the calls named: "ftruncate" to stop it before it cuts the file); with "fail_write_at", its
        # n-th pwrite to the file fails first, as on a full disk (and with "kill_calls" empty, it goes on);
        # with "trace", the calls it made to the file up to the stop are reported
        calls = step.get("kill_calls", "write,pwrite64,writev,pwritev,pwritev2")
        rules = ["-e", "inject=%s:signal=KILL:when=%d" % (calls, step.get("kill_at_write", 1))] if calls else []
        if step.get("fail_write_at"):
            rules += ["-e", "inject=pwrite64:error=ENOSPC:when=%d" % step["fail_write_at"]]
        trace = os.path.join(base, "trace") if step.get("trace") else "/dev/null"
        argv = ["strace", "-f", "-qq", "-o", trace, "-P", os.path.join(view, step["kill_at_first_write_to"]),
                "-e", "trace=" + ",".join(filter(None, [calls, "pwrite64" if step.get("fail_write_at") else ""]))
                ] + rules + argv
    limit = step.get("file_size_limit")
    start = None
    if limit:
        import resource
        start = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                         preexec_fn=start)
    traced = ""
    if step.get("trace"):
        with open(trace) as f:
            traced = f.read()
        os.remove(trace)
    contents, digests = {}, {}
    for name in config["watched"]:
        with open(os.path.join(view, name), "rb") as f:
            contents[name] = f.read().hex()
    for name in config.get("digested", []):
        with open(os.path.join(view, name), "rb") as f:
            digests[name] = hashlib.sha256(f.read()).hexdigest()
    report.append({"status": run.returncode, "stderr": run.stderr, "stdout": run.stdout, "contents": contents,
                   "digests": digests, "listing": sorted(os.listdir(view)), "trace": traced})
print(json.dumps(report))
'''

WRITE_ROW = """
import sys
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
logger = ToolLogger(sys.argv[1], sys.argv[2])
row = {"Model": sys.argv[3], "Batch Size": 1}
if len(sys.argv) > 4:
    row[sys.argv[4]] = 1
logger.log_benchmark_success(row)
"""

PACK = """
import sys
from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files
pickle_openvino_checkpoint_files(sys.argv[1])
"""

LOAD = """
import sys
import numpy as np
import tarvex
model = tarvex.load(sys.argv[1], framework_type="openvino")
print(model.predict(np.ones((1, 3, 8, 8), dtype=np.float32))[0].shape)
"""

# What the readers of the table take for its rows: the number, a digest of the models and the columns.
READ = """
import hashlib, json, sys
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
table = ToolLogger(sys.argv[1], sys.argv[2]).results_dataframe()
models = "\\n".join(table["Model"])
print(json.dumps([len(table), hashlib.sha256(models.encode()).hexdigest(), list(table.columns)]))
"""


def read_view(models, columns):
    return [len(models), hashlib.sha256("\n".join(models).encode()).hexdigest(), columns]


KILLED = (-9, 128 + 9)


@pytest.fixture(scope="module")
def sandbox_runs():
    """Skips where this machine lets no test mount a file system of its own or trace a child."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt && strace -qq -o /dev/null true"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace with a tmpfs, or no strace, here: " + probe.stderr.strip())


def run_sandbox(tmp_path, route, size, files, mounted, watched, steps, digested=()):
    base = tempfile.mkdtemp(prefix="sandbox-", dir=str(tmp_path))  # one for each run of a test
    config = dict(base=base, route=route, size=size, files=files, mounted=mounted, watched=watched,
                  steps=steps, digested=list(digested))
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    run = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", SANDBOX,
                          json.dumps(config)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=1800)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    for step in report:
        step["contents"] = {name: bytes.fromhex(data) for name, data in step["contents"].items()}
    return report


ROUTES = [
    "folder",             # the table is replaced through a new file renamed over it
    "read-only folder",   # no new file: the table (mounted writable on its own) is written where it is
    "single-file mount",  # a new file, but no rename over the mounted table (EBUSY)
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("new_column", [False, True], ids=["same columns", "new column"])
def test_the_table_keeps_its_rows_on_a_full_disk_and_in_a_killed_run(tmp_path, sandbox_runs, route, new_column):
    table = tmp_path / "results.csv"
    table.write_text("Model,Batch Size\n" + "".join("earlier-%d.onnx,%d\n" % (i, i) for i in range(3)))
    before = table.read_bytes()
    write = [sys.executable, "-c", WRITE_ROW, str(tmp_path / "log.txt"), "{view}/results.csv"]
    extra = ["Zeta"] if new_column else []
    big = "big-" + "m" * 9000  # more than the pages the table has room for
    read = [sys.executable, "-c", READ, str(tmp_path / "log.txt"), "{view}/results.csv"]
    report = run_sandbox(tmp_path, route, 256 * 1024, {"results.csv": str(table)},
                         [] if route == "folder" else ["results.csv"], ["results.csv"], [
                             dict(fill=True, argv=write + [big] + extra),
                             dict(unfill=True, kill_at_first_write_to="results.csv", argv=write + ["killed"] + extra),
                             dict(argv=read),
                             dict(argv=write + ["last.onnx"] + extra),
                         ])
    full, killed, read_after_kill, last = report
    assert full["status"] == 1 and "No space left on device" in full["stderr"], full["stderr"]
    assert full["contents"]["results.csv"] == before and full["listing"] == ["results.csv"]
    earlier = ["earlier-0.onnx", "earlier-1.onnx", "earlier-2.onnx"]
    if route == "folder" and new_column:
        # a new file is renamed over the table: the killed run never wrote to the table itself
        assert killed["status"] == 0, killed["stderr"]
        models = ["killed", "last.onnx"]
        assert json.loads(read_after_kill["stdout"]) == read_view(earlier + ["killed"], ["Model", "Batch Size", "Zeta"])
    else:
        assert killed["status"] in KILLED, killed["stderr"]
        assert killed["listing"] == ["results.csv"]
        if new_column:
            # rewritten where it is: the first write is the journal's, past the table's end
            assert killed["contents"]["results.csv"].startswith(before)
        else:
            assert killed["contents"]["results.csv"] == before
        assert json.loads(read_after_kill["stdout"]) == read_view(earlier, ["Model", "Batch Size"])
        models = ["last.onnx"]
    assert last["status"] == 0, last["stderr"]
    rows = pd.read_csv(io.BytesIO(last["contents"]["results.csv"]))
    assert list(rows["Model"]) == ["earlier-0.onnx", "earlier-1.onnx", "earlier-2.onnx"] + models
    assert list(rows.columns) == ["Model", "Batch Size"] + extra
    if not new_column:
        assert last["contents"]["results.csv"].startswith(before)  # the earlier bytes as they were


def big_table(path, rows):
    """A table of some MB, as years of runs make it (long names: few rows to parse for their bytes)."""
    models = ["earlier-%06d-%s.onnx" % (i, "resnet50-int8-calibrated" * 3) for i in range(rows)]
    with open(str(path), "w") as f:
        f.write("Model,Batch Size,Framework\n" + "".join("%s,%d,onnx\n" % (m, i % 64) for i, m in enumerate(models)))
    return models


def on_its_own(routes, name):
    """Slow cases, each on a worker of its own in a parallel run."""
    return [pytest.param(route, marks=pytest.mark.xdist_group("%s-%s" % (name, route))) for route in routes]


@pytest.mark.parametrize("route", on_its_own(ROUTES[1:], "table-rewrite-stops"))
def test_a_rewrite_stopped_at_any_of_its_writes_loses_no_row(tmp_path, sandbox_runs, route):
    """A new column makes a table that takes no new file be rewritten where it is. Stopped at each of
    its writes in turn (the copy of a 6 MB table goes in pieces, so some stops fall in the middle of
    one), the readers still read every earlier row, and the next run puts the table right and adds
    its row."""
    table = tmp_path / "results.csv"
    earlier = big_table(table, 66000)
    assert os.path.getsize(str(table)) > 6 << 20
    write = [sys.executable, "-c", WRITE_ROW, str(tmp_path / "log.txt"), "{view}/results.csv"]
    read = [sys.executable, "-c", READ, str(tmp_path / "log.txt"), "{view}/results.csv"]
    steps = []
    stops = range(1, 8)
    for stop in stops:
        steps += [dict(copy={"results.csv": str(table)}, kill_at_first_write_to="results.csv", kill_at_write=stop,
                       argv=write + ["stopped.onnx", "Zeta"]),
                  dict(argv=read),
                  dict(argv=write + ["next.onnx", "Zeta"]),
                  dict(argv=read)]
    report = run_sandbox(tmp_path, route, 64 << 20, {"results.csv": str(table)}, ["results.csv"], [], steps)
    outcomes = []
    for stop in stops:
        stopped, read_after_stop, following, read_after_next = report[4 * (stop - 1):4 * stop]
        outcomes.append(stopped["status"])
        check_stop_and_next_run(earlier, stop, stopped, read_after_stop, following, read_after_next)
    # the begin record, the copy in two pieces, the done record, the new text in two: six stops, then
    # whole runs
    assert outcomes[:6] == [outcomes[0]] * 6 and outcomes[0] in KILLED and outcomes[-1] == 0, outcomes


STOP_COLUMNS = ["Model", "Batch Size", "Framework"]


def check_stop_and_next_run(earlier, stop, stopped, read_after_stop, following, read_after_next):
    """A run stopped at `stop` (or whole, where it had fewer writes than that) leaves the earlier rows to
    the readers, and the next run adds its row with its new column to what the stopped one left."""
    if stopped["status"] in KILLED:
        assert json.loads(read_after_stop["stdout"]) == read_view(earlier, STOP_COLUMNS), stop
        expected = earlier + ["next.onnx"]
    else:  # it had fewer writes than that: the run was whole
        assert stopped["status"] == 0, stopped["stderr"]
        expected = earlier + ["stopped.onnx", "next.onnx"]
    assert following["status"] == 0, following["stderr"]
    assert json.loads(read_after_next["stdout"]) == read_view(expected, STOP_COLUMNS + ["Zeta"]), stop


def nul_table(path, rows):
    """A table like big_table's with a NUL byte inside a cell of an early row (the table reader cuts the
    cell there and reads the row); the models as the table reader reads them."""
    big_table(path, rows)
    data = path.read_bytes()
    at = data.index(b"earlier-000007") + len("earlier-")
    data = data[:at] + b"\0" + data[at + 1:]
    path.write_bytes(data)
    return list(pd.read_csv(io.BytesIO(data))["Model"])


APPEND = ["sh", "-c", "echo added.onnx,1,onnx >> {view}/results.csv"]  # another program adds a row
UNFINISHED = "holds a rewrite that a stopped run left unfinished"


@pytest.mark.parametrize("route", on_its_own(ROUTES[1:], "table-rewrite-nul"))
def test_a_stopped_rewrite_is_told_apart_from_the_tables_text(tmp_path, sandbox_runs, route):
    """A table that holds a NUL byte in a cell, rewritten where it is and stopped at each of its writes
    and before it cuts the file: the readers read each earlier row once, and the next run puts the table
    right. Where another program added a row after the stopped run, readers and writers refuse the table,
    naming it, and change nothing."""
    table = tmp_path / "results.csv"
    earlier = nul_table(table, 20000)
    log = str(tmp_path / "log.txt")
    write = [sys.executable, "-c", WRITE_ROW, log, "{view}/results.csv"]
    read = [sys.executable, "-c", READ, log, "{view}/results.csv"]
    stops = [dict(kill_at_write=stop) for stop in range(1, 6)] + [dict(kill_calls="ftruncate")]
    steps = []
    for stop in stops:
        stopped = dict(stop, copy={"results.csv": str(table)}, kill_at_first_write_to="results.csv",
                       argv=write + ["stopped.onnx", "Zeta"])
        steps += [stopped, dict(argv=read), dict(argv=write + ["next.onnx", "Zeta"]), dict(argv=read),
                  stopped, dict(argv=APPEND), dict(argv=read), dict(argv=write + ["refused.onnx"]),
                  dict(argv=write + ["refused.onnx", "Zeta"]), dict(argv=read)]
    report = run_sandbox(tmp_path, route, 64 << 20, {"results.csv": str(table)}, ["results.csv"], [], steps,
                         digested=["results.csv"])
    outcomes = []
    for index, stop in enumerate(stops):
        (stopped, read_after_stop, following, read_after_next, stopped_again, appended, read_appended,
         same_columns, new_column, read_last) = report[10 * index:10 * index + 10]
        outcomes.append(stopped["status"])
        assert stopped_again["status"] == stopped["status"], stop
        check_stop_and_next_run(earlier, stop, stopped, read_after_stop, following, read_after_next)
        assert appended["status"] == 0, appended["stderr"]
        if stopped["status"] in KILLED and stop.get("kill_at_write") != 1:
            # the journal lies in the file, and a row after it: nobody reads or changes the table
            for step in (read_appended, same_columns, new_column, read_last):
                assert step["status"] == 1 and UNFINISHED in step["stderr"], (stop, step["stderr"])
                assert "UnfinishedRewriteError" in step["stderr"] and "/results.csv" in step["stderr"]
                assert "added from byte" in step["stderr"], step["stderr"]
                assert step["digests"] == appended["digests"], stop
        else:  # stopped before its first write, or whole: a table with a row added, as any other
            assert read_appended["status"] == 0 and new_column["status"] == 0, read_appended["stderr"]
            models = earlier + (["stopped.onnx"] if stopped["status"] == 0 else []) + ["added.onnx"]
            assert json.loads(read_appended["stdout"])[0] == len(models), stop
    # the begin record, the copy, the done record, the new text: four stops, then whole runs; the
    # stop before the cut is one too
    assert outcomes[:4] == [outcomes[0]] * 4 and outcomes[0] in KILLED and outcomes[4] == 0, outcomes
    assert outcomes[5] in KILLED, outcomes


PAGE = 4096


def pages_lost(image, start, end, chosen):
    """The file's bytes with the pages `chosen` (numbers of 4 KiB pages from `start`, up to `end`) read
    as zeros: written before a power loss, they never reached the disk."""
    data = bytearray(image)
    for page in chosen:
        low = start + page * PAGE
        data[low:min(low + PAGE, end)] = bytes(min(low + PAGE, end) - low)
    return bytes(data)


def test_pages_that_never_reached_the_disk_leave_the_earlier_table(tmp_path, sandbox_runs):
    """What a rewrite left where a power loss kept some of its pages from the disk, whichever: the
    readers read each earlier row once, and the next run puts the table right; with a row that another
    program added after it, nothing reads a row twice."""
    import random
    from tests.tarvex_tool.tarvex_tool_logger import ToolLogger

    table = tmp_path / "results.csv"
    earlier = nul_table(table, 20000)
    original = table.read_bytes()
    write = [sys.executable, "-c", WRITE_ROW, str(tmp_path / "log.txt"), "{view}/results.csv"]
    stops = range(1, 6)
    report = run_sandbox(tmp_path, "single-file mount", 64 << 20, {"results.csv": str(table)}, ["results.csv"],
                         ["results.csv"], [dict(copy={"results.csv": str(table)}, kill_at_first_write_to="results.csv",
                                                kill_at_write=stop, argv=write + ["stopped.onnx", "Zeta"])
                                           for stop in stops])
    killed = [step["contents"]["results.csv"] for step in report if step["status"] in KILLED]
    whole = [step["contents"]["results.csv"] for step in report if step["status"] == 0][0]
    assert killed[0] == original and len(killed) >= 3
    # the stop before the new text: the copy of the table and all that follows it were written last
    journal = killed[-1]
    copy_at = journal.index(original[:4096], len(original))
    rng = random.Random(5)
    copy_pages = (len(journal) - copy_at + PAGE - 1) // PAGE
    images = [pages_lost(journal, copy_at, len(journal), chosen) for chosen in
              [[0], [copy_pages // 2], [copy_pages - 1], range(copy_pages)]
              + [rng.sample(range(copy_pages), copy_pages // 2) for _ in range(3)]]
    # the stop in the new text: the pages of the new table that reached the disk over the old one
    new_pages = (len(whole) + PAGE - 1) // PAGE
    images += [bytes(whole[:PAGE]) + journal[PAGE:]]
    for chosen in (rng.sample(range(new_pages), new_pages // 2) for _ in range(2)):
        data = bytearray(journal)
        for page in chosen:
            low, high = page * PAGE, min((page + 1) * PAGE, len(whole))
            data[low:high] = whole[low:high]
        images.append(bytes(data))
    # the first write, cut at any byte: the file's length reached the disk, its bytes in part
    first = killed[1]
    images += [first[:cut] + bytes(len(first) - cut) for cut in (len(original) + 1, len(first) - 100, len(first) - 1)]
    csv_path = str(tmp_path / "image.csv")
    log = str(tmp_path / "log.txt")
    for number, image in enumerate(images):
        with open(csv_path, "wb") as f:
            f.write(image + b"added.onnx,1,onnx\n")
        try:
            models = list(ToolLogger(log, csv_path).results_dataframe()["Model"])
        except ValueError as error:  # refused, naming the table: nothing to read twice
            assert UNFINISHED in str(error) and csv_path in str(error), number
        else:
            assert models[:len(earlier)] == earlier and len(models) <= len(earlier) + 1, number
        with open(csv_path, "wb") as f:
            f.write(image)
        logger = ToolLogger(log, csv_path)
        assert list(logger.results_dataframe()["Model"]) == earlier, number
        logger.log_benchmark_success({"Model": "next.onnx", "Batch Size": 1, "Zeta": 1})
        logger.logfile_fp.close()
        assert list(pd.read_csv(csv_path)["Model"]) == earlier + ["next.onnx"], number


def cut_page_landed(image, length):
    """The file `image` as a power loss leaves it where it was being cut to `length`: the cut zeroed the
    rest of its 4 KiB page, that page reached the disk, and the file's new size did not."""
    end = min(len(image), -(-length // PAGE) * PAGE)
    return image[:length] + bytes(end - length) + image[end:]


@pytest.mark.parametrize("route", ROUTES[1:])
def test_a_power_loss_at_any_cut_of_a_rewrite_leaves_each_earlier_row_once(tmp_path, sandbox_runs, route):
    """A table of 30 rows (the old and the new text end in one page) rewritten where it is, stopped at
    each of its writes and at its cut, and the next run stopped at the cut with which it puts the table
    right. Where each of these cuts zeroed the rest of its page and only that page reached the disk,
    the readers read each earlier row once, and the next run keeps each once and adds its own."""
    from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
    from tests.tarvex_tool.tarvex_tool_regressor import ToolRegressor

    table = tmp_path / "results.csv"
    earlier = big_table(table, 30)
    data = table.read_bytes()
    # two library versions, for the regression check to read the table
    table.write_bytes(data.replace(b"Framework\n", b"Framework,Tarvex Version\n").replace(b",onnx\n", b",onnx,3.5.0\n", 15)
                      .replace(b",onnx\n", b",onnx,3.6.0\n"))
    assert os.path.getsize(str(table)) < PAGE - 200
    log = str(tmp_path / "log.txt")
    write = [sys.executable, "-c", WRITE_ROW, log, "{view}/results.csv"]
    steps = []
    stops = [dict(kill_at_write=stop) for stop in (2, 3, 4)] + [dict(kill_calls="ftruncate")]
    for stop in stops:
        steps += [dict(stop, copy={"results.csv": str(table)}, kill_at_first_write_to="results.csv", trace=True,
                       argv=write + ["stopped.onnx", "Zeta"]),
                  dict(kill_at_first_write_to="results.csv", kill_calls="ftruncate", trace=True,
                       argv=write + ["settling.onnx", "Zeta"])]
    report = run_sandbox(tmp_path, route, 64 << 20, {"results.csv": str(table)}, ["results.csv"], ["results.csv"],
                         steps)
    images = []
    for step in report:
        assert step["status"] in KILLED, step["stderr"]
        cuts = [int(length) for length in re.findall(r"ftruncate\(\d+, (\d+)\)", step["trace"])]
        if cuts:  # stopped at its cut: before it, the file as the stop left it
            assert len(cuts) == 1 and cuts[0] < len(step["contents"]["results.csv"]), step["trace"]
            images.append(cut_page_landed(step["contents"]["results.csv"], cuts[0]))
    # the stopped rewrite's own cut, and the next run's (from the journal begun, the copy made, the
    # journal whole and the new text written)
    assert len(images) == 5
    csv_path = str(tmp_path / "image.csv")
    for number, image in enumerate(images):
        with open(csv_path, "wb") as f:
            f.write(image)
        logger = ToolLogger(log, csv_path)
        regressor = ToolRegressor(argparse.Namespace(csv_path=csv_path, metrics=[], results_json=None))
        assert list(logger.results_dataframe()["Model"]) == earlier, number
        assert list(regressor.df["Model"]) == earlier, number
        logger.log_benchmark_success({"Model": "next.onnx", "Batch Size": 1, "Zeta": 1})
        logger.logfile_fp.close()
        assert list(pd.read_csv(csv_path)["Model"]) == earlier + ["next.onnx"], number
        with open(csv_path, "rb") as f:
            assert b"\0" not in f.read(), number


KILL_LOOP = """
import json, os, random, signal, sys, time
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
log, table, kills = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(int(sys.argv[4]))
at_once = sys.argv[5:] == ["ends-at-once"]  # each run ends before it changes the table
with open(table, "rb") as f:
    original = f.read()
models = lambda: list(ToolLogger(log, table).results_dataframe()["Model"])
earlier = models()

def rewrite(model):
    pid = os.fork()
    if pid == 0:  # a run whose row brings a new column
        try:
            if not at_once:
                ToolLogger(log, table).log_benchmark_success({"Model": model, "Batch Size": 1, "Zeta-" + model: 1})
        finally:
            os._exit(0)
    return pid

state = lambda: (lambda s: (s.st_size, s.st_mtime_ns, s.st_ctime_ns))(os.stat(table))

def started(pid, before):
    # waits until the run changes the table, or ends: the time it was seen to change it (None if it
    # never did), and the run's status where it ended and was reaped here (None if it runs on)
    while state() == before:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return (time.monotonic() if state() != before else None), status
    return time.monotonic(), None

def restore():
    with open(table, "r+b") as f:
        f.write(original)
        f.truncate()

# how long the writing takes, from its first change of the table to its last, in a run not stopped
before = state()
pid = rewrite("timed")
began, status = started(pid, before)
last, seen = began, state()
while status is None:
    done, reaped = os.waitpid(pid, os.WNOHANG)
    if done:
        status = reaped
    if state() != seen:
        seen, last = state(), time.monotonic()
window = measured = last - began if began is not None else 0.0
restore()
landed = ended = 0
bad = []
i = 0
# A busy machine makes some runs far slower or faster than the timed one: the moments of the stops
# follow what the last stop met (earlier after one that came after the writing, later after one that
# came before it), and the loop goes on, up to four times as long, until a stop has fallen inside it.
while i < kills or (landed == 0 and i < 4 * kills and window > 0):
    i += 1
    before = state()
    pid = rewrite("run-%d" % i)
    began, status = started(pid, before)
    if status is None:  # it runs on: stopped at a random moment of its writing
        time.sleep(random.uniform(0, window))
        os.kill(pid, signal.SIGKILL)
        status = os.waitpid(pid, 0)[1]
    with open(table, "rb") as f:
        now = f.read()
    inside = os.WIFSIGNALED(status) and began is not None and b"\\0" in now
    landed += inside
    seen = models()
    if seen[:len(earlier)] != earlier or len(seen) > len(earlier) + 1 or (inside and seen != earlier):
        bad.append([i, len(seen)])
    if not inside:  # the run ended, or was stopped before or after its writing: the next starts afresh
        ended += 1
        early = os.WIFSIGNALED(status) and now == original  # stopped before its first write
        restore()
        window = min(2 * measured, window * 1.5) if early else window / 2
pid = rewrite("last")
os.waitpid(pid, 0)
print(json.dumps({"landed": landed, "ended": ended, "bad": bad, "last": models() == earlier + ["last"], "window": measured}))
"""


def test_the_kill_loop_reaps_each_run_once(tmp_path):
    """The loop below waits for each of its runs exactly once, also for one that ends before the table
    is seen to change (as on a busy machine), and then has no writing to time."""
    table = tmp_path / "results.csv"
    big_table(table, 100)
    run = subprocess.run([sys.executable, "-c", KILL_LOOP, str(tmp_path / "log.txt"), str(table), "3", "7",
                          "ends-at-once"], env=dict(os.environ, PYTHONPATH=BUILD_DIR), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"landed": 0, "ended": 3, "bad": [], "last": False, "window": 0.0}


@pytest.mark.parametrize("route", on_its_own(ROUTES[1:], "table-rewrite-kills"))
def test_kills_at_random_moments_of_a_rewrite_lose_no_row(tmp_path, sandbox_runs, route):
    """Each run is stopped at a random moment of its writing; the next run starts from what the stopped
    one left. After every stop the readers read all earlier rows, and the last run adds its own."""
    table = tmp_path / "results.csv"
    big_table(table, 20000)
    kills = int(os.environ.get("TARVEX_TABLE_KILLS", "25"))
    loop = [sys.executable, "-c", KILL_LOOP, str(tmp_path / "log.txt"), "{view}/results.csv", str(kills), "7"]
    (run,) = run_sandbox(tmp_path, route, 64 << 20, {"results.csv": str(table)}, ["results.csv"], [],
                         [dict(argv=loop)])
    assert run["status"] == 0, run["stderr"]
    outcome = json.loads(run["stdout"])
    assert outcome["bad"] == [] and outcome["last"], outcome
    assert outcome["landed"] >= 1, outcome  # at least one stop fell inside the writing
    print(outcome)


@pytest.mark.parametrize("route", ROUTES)
def test_a_file_size_limit_is_met_before_the_table_changes(tmp_path, sandbox_runs, route):
    table = tmp_path / "results.csv"
    earlier = big_table(table, 1000)
    size = os.path.getsize(str(table))
    before = table.read_bytes()
    write = [sys.executable, "-c", WRITE_ROW, str(tmp_path / "log.txt"), "{view}/results.csv"]
    limit = size + 1024  # room for a small row, not for the table anew
    # on the host's disk: a tmpfs would refuse to reserve room past the limit, where most file systems
    # reserve it and only the write stops
    report = run_sandbox(tmp_path, route, None, {"results.csv": str(table)},
                         [] if route == "folder" else ["results.csv"], ["results.csv"], [
                             dict(file_size_limit=limit, argv=write + ["new-column.onnx", "Zeta"]),
                             dict(file_size_limit=limit, argv=write + ["big-" + "m" * 2000]),
                             dict(file_size_limit=limit, argv=write + ["small.onnx"]),
                             dict(argv=write + ["no-limit.onnx", "Zeta"]),
                         ])
    new_column, big_row, small_row, unlimited = report
    for step in (new_column, big_row):
        assert step["status"] == 1 and "[Errno 27] File too large" in step["stderr"], step["stderr"]
        assert step["contents"]["results.csv"] == before and step["listing"] == ["results.csv"]
    assert small_row["status"] == 0 and unlimited["status"] == 0, small_row["stderr"] + unlimited["stderr"]
    rows = pd.read_csv(io.BytesIO(unlimited["contents"]["results.csv"]))
    assert list(rows["Model"]) == earlier + ["small.onnx", "no-limit.onnx"]


class Small(torch.nn.Module):
    def __init__(self, width):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, width, 3)
        self.fc = torch.nn.Linear(width, 4)

    def forward(self, image):
        return self.fc(self.conv(image).mean((2, 3)))


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    """Network files of a small and a large network, and the bundle packed from the small one."""
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    folder = tmp_path_factory.mktemp("bundles")
    torch.manual_seed(0)
    made = {}
    for name, width in (("small", 4), ("large", 1024)):
        onnx_path = str(folder / (name + ".onnx"))
        torch.onnx.export(Small(width).eval(), torch.zeros(1, 3, 8, 8), onnx_path, input_names=["image"])
        ov.serialize(ov.Core().read_model(onnx_path), str(folder / (name + ".xml")), str(folder / (name + ".bin")))
        made[name] = {"net.xml": str(folder / (name + ".xml")), "net.bin": str(folder / (name + ".bin"))}
    packed = folder / "packed"
    packed.mkdir()
    for name, source in made["small"].items():
        shutil.copy(source, str(packed / name))
    made["bundle"] = pickle_openvino_checkpoint_files(str(packed / "net.xml"))
    return made


def bundle_case(bundles):
    """The small network's bundle as it was, the files laid out for it, and the steps that pack and load it."""
    with open(bundles["bundle"], "rb") as f:
        before = f.read()
    files = dict(bundles["small"], **{"net.pkl": bundles["bundle"]})
    return (before, files, [sys.executable, "-c", PACK, "{view}/net.xml"],
            [sys.executable, "-c", LOAD, "{view}/net.pkl"])


@pytest.mark.parametrize("route", ROUTES[1:])
def test_the_bundle_stays_loadable_on_a_full_disk_and_in_a_killed_run(tmp_path, sandbox_runs, bundles, route):
    before, files, pack, load = bundle_case(bundles)
    report = run_sandbox(tmp_path, route, 4 << 20, files, ["net.pkl"], ["net.pkl"], [
        dict(copy=bundles["large"], fill=True, argv=pack),  # a larger bundle over the small one
        dict(argv=load),
        dict(unfill=True, kill_at_first_write_to="net.pkl", argv=pack),
        dict(argv=load),
        dict(argv=pack),
        dict(argv=load),
    ])
    full, loads_after_full, killed, loads_after_kill, packed, loads_new = report
    assert full["status"] == 1 and "No space left on device" in full["stderr"], full["stderr"]
    assert killed["status"] in KILLED, killed["stderr"]
    for step in (full, killed):
        assert step["contents"]["net.pkl"] == before
        assert step["listing"] == ["net.bin", "net.pkl", "net.xml"]
    for step in (loads_after_full, loads_after_kill, loads_new):
        assert step["status"] == 0, step["stderr"]
    assert packed["status"] == 0 and len(packed["contents"]["net.pkl"]) > len(before) + 64 * 1024


@pytest.mark.parametrize("route", ROUTES)
def test_the_bundle_stays_loadable_under_a_file_size_limit(tmp_path, sandbox_runs, bundles, route):
    before, files, pack, load = bundle_case(bundles)
    # on the host's disk, as for the table
    limited, loads = run_sandbox(tmp_path, route, None, files, [] if route == "folder" else ["net.pkl"],
                                 ["net.pkl"], [
                                     dict(copy=bundles["large"], file_size_limit=len(before) + 64 * 1024, argv=pack),
                                     dict(argv=load),
                                 ])
    assert limited["status"] == 1 and "File too large" in limited["stderr"], limited["stderr"]
    assert limited["contents"]["net.pkl"] == before
    assert limited["listing"] == ["net.bin", "net.pkl", "net.xml"]
    assert loads["status"] == 0, loads["stderr"]


class Heavy(torch.nn.Module):
    """A network of some MB of weights: its bundle is written in several pieces."""

    def __init__(self, hidden):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 16, 3)
        self.wide = torch.nn.Linear(16, hidden)
        self.fc = torch.nn.Linear(hidden, 4)

    def forward(self, image):
        return self.fc(self.wide(self.conv(image).mean((2, 3))))


# What a reader makes of the bundle: the library's prediction, and the records as pickle.load reads them.
CHECK_BUNDLE = """
import hashlib, json, pickle, sys
import numpy as np
import tarvex
from tarvex.common.data_interface.files_data_interface import FilesDataInterface
model = tarvex.load(sys.argv[1], framework_type="openvino")
values = [round(float(v), 3) for v in model.predict(np.ones((1, 3, 8, 8), dtype=np.float32))[0].ravel()]
records = []
with open(sys.argv[1], "rb") as f:
    for _ in range(3):
        try:
            record = pickle.load(f)
        except EOFError:
            break
        if not records:  # the description, encrypted afresh by each packing
            record = FilesDataInterface.decrypt_file(record)
        records.append(hashlib.sha256(record).hexdigest())
print(json.dumps([values, records]))
"""


@pytest.mark.parametrize("route", on_its_own(ROUTES[1:], "bundle-stops"))
def test_a_bundle_rewrite_stopped_anywhere_leaves_a_bundle_that_loads(tmp_path, sandbox_runs, route):
    """A bundle of about 10 MB packed again, where it is, from a network of 8 MB, and stopped at each of
    its writes and before it cuts the file: the library and pickle.load read the earlier bundle or the
    new one, whole."""
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    torch.manual_seed(1)
    networks = {}
    for name, hidden in (("earlier", 117000), ("new", 100000)):
        folder = tmp_path / name
        folder.mkdir()
        onnx_path = str(folder / "net.onnx")
        torch.onnx.export(Heavy(hidden).eval(), torch.zeros(1, 3, 8, 8), onnx_path, input_names=["image"])
        ov.serialize(ov.Core().read_model(onnx_path), str(folder / "net.xml"), str(folder / "net.bin"))
        networks[name] = {"net.xml": str(folder / "net.xml"), "net.bin": str(folder / "net.bin")}
    earlier = pickle_openvino_checkpoint_files(networks["earlier"]["net.xml"])
    assert os.path.getsize(earlier) > 9 << 20
    pack = [sys.executable, "-c", PACK, "{view}/net.xml"]
    check = [sys.executable, "-c", CHECK_BUNDLE, "{view}/net.pkl"]
    stops = [dict(kill_at_write=stop) for stop in range(1, 11)] + [dict(kill_calls="ftruncate")]
    steps = [dict(argv=check), dict(argv=pack), dict(argv=check)]  # the earlier bundle, then the new one
    for stop in stops:
        steps += [dict(stop, copy={"net.pkl": earlier}, kill_at_first_write_to="net.pkl", argv=pack), dict(argv=check)]
    report = run_sandbox(tmp_path, route, 96 << 20, dict(networks["new"], **{"net.pkl": earlier}), ["net.pkl"], [],
                         steps)
    for step in report[:3]:
        assert step["status"] == 0, step["stderr"]
    last_line = lambda step: json.loads(step["stdout"].splitlines()[-1])  # after what the library logs
    before, after = last_line(report[0]), last_line(report[2])
    # the new bundle's two records, and an empty third one that it keeps: no mapping
    empty = hashlib.sha256(b"").hexdigest()
    assert before[0] != after[0] and len(before[1]) == 2 and after[1][2:] == [empty]
    new = [after[0], after[1][:2]]
    outcomes = []
    for index, stop in enumerate(stops):
        packed, checked = report[3 + 2 * index:5 + 2 * index]
        outcomes.append(packed["status"])
        assert packed["status"] in KILLED + (0,), packed["stderr"]
        assert packed["listing"] == ["net.bin", "net.pkl", "net.xml"]
        assert checked["status"] == 0, (stop, checked["stderr"])
        seen = last_line(checked)
        if packed["status"] == 0:
            assert seen == after, stop
        else:  # meanwhile, an empty third record may follow the two of either
            assert seen in [before, new] + [[values, records + [empty]] for values, records in (before, new)], stop
    # a first write after the earlier records, the new ones staged in three pieces, the switch, the new
    # ones in place in three, the switch back: nine stops, then whole runs; the stop before the cut
    assert outcomes[:9] == [outcomes[0]] * 9 and outcomes[0] in KILLED and outcomes[9] == 0, outcomes
    assert outcomes[10] in KILLED, outcomes


CUTS = {
    "after a whole rewrite": {},
    # the write after the first one past the earlier records fails (traced for that, not stopped)
    "after a failed staging write": {"fail_write_at": 2, "kill_at_first_write_to": "net.pkl", "kill_calls": ""},
}


def test_a_power_loss_at_a_bundle_rewrites_cut_leaves_a_bundle_that_loads(tmp_path, sandbox_runs, bundles):
    """A bundle rewritten where it is, by a run that ends whole and by one whose write fails before the
    new records are switched in, each stopped once before it cuts the file: where a power loss let the
    cut zero the rest of its page on the disk but not the file's new length, the library and
    pickle.load read the earlier bundle or the new one, whole."""
    _, files, pack, _ = bundle_case(bundles)
    check = [sys.executable, "-c", CHECK_BUNDLE, "{view}/net.pkl"]
    earlier = {"net.pkl": bundles["bundle"]}
    steps = [dict(argv=check), dict(copy=bundles["large"], argv=pack), dict(argv=check)]
    for how in CUTS.values():
        steps += [dict(how, copy=earlier, argv=pack),
                  dict(how, copy=earlier, kill_at_first_write_to="net.pkl", kill_calls="ftruncate", argv=pack)]
    report = run_sandbox(tmp_path, "single-file mount", 16 << 20, files, ["net.pkl"], ["net.pkl"], steps)
    last_line = lambda output: json.loads(output.splitlines()[-1])  # after what the library logs
    for step in report[:3]:
        assert step["status"] == 0, step["stderr"]
    views = {"earlier": last_line(report[0]["stdout"]), "new": last_line(report[2]["stdout"])}
    assert views["earlier"][0] != views["new"][0]
    empty = hashlib.sha256(b"").hexdigest()
    image_path = tmp_path / "image.pkl"
    for index, (name, how) in enumerate(CUTS.items()):
        cut, stopped = report[3 + 2 * index:5 + 2 * index]
        assert cut["status"] == (1 if how else 0), (name, cut["stderr"])
        assert not how or "No space left on device" in cut["stderr"], cut["stderr"]
        assert stopped["status"] in KILLED, (name, stopped["stderr"])
        length = len(cut["contents"]["net.pkl"])  # where the run cuts the file
        image = stopped["contents"]["net.pkl"]  # all that it wrote before the cut
        assert len(image) >= length, name
        image_path.write_bytes(cut_page_landed(image, length))
        run = subprocess.run([sys.executable, "-c", CHECK_BUNDLE, str(image_path)],
                             env=dict(os.environ, PYTHONPATH=BUILD_DIR), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
        assert run.returncode == 0, (name, run.stderr[-3000:])
        values, records = views["earlier" if how else "new"]
        assert last_line(run.stdout) in ([values, records], [values, records + [empty]]), name


def test_the_engine_bundle_stays_whole_in_a_killed_run(tmp_path, sandbox_runs):
    """The engine build script writes a bundle where it is where its folder takes no new file."""
    from test_onnx_to_trt import GPUTIL, SCRIPT, STANDINS, tiny_onnx

    fake = tmp_path / "fake_gpu"
    fake.mkdir()
    (fake / "GPUtil.py").write_text(GPUTIL)
    (fake / "jtop.py").write_text("raise ImportError('no Jetson board here')\n")
    onnx_path = tiny_onnx(str(tmp_path / "model.onnx"))
    earlier = tmp_path / "out.pkl"
    earlier.write_bytes(b"EARLIER BUNDLE")
    build = ["env", "PYTHONPATH=" + os.pathsep.join([BUILD_DIR, str(fake), STANDINS]), sys.executable, "-c", SCRIPT,
             onnx_path, "{view}/out.pkl", "fp32", "2"]
    killed, built = run_sandbox(tmp_path, "read-only folder", 256 * 1024, {"out.pkl": str(earlier)}, ["out.pkl"],
                                ["out.pkl"], [dict(kill_at_first_write_to="out.pkl", argv=build), dict(argv=build)])
    assert killed["status"] in KILLED, killed["stderr"]
    assert killed["contents"]["out.pkl"] == b"EARLIER BUNDLE"
    assert built["status"] == 0, built["stderr"]
    assert pickle.loads(built["contents"]["out.pkl"])["precision"] == "FP32"


def test_an_engine_bundle_rewrite_stopped_anywhere_leaves_one_bundle_whole(tmp_path, sandbox_runs):
    """An engine bundle built again where it is, at another precision, stopped at each of its writes and
    before it cuts the file: pickle.load reads the earlier bundle or the new one."""
    from test_onnx_to_trt import GPUTIL, SCRIPT, STANDINS, tiny_onnx

    fake = tmp_path / "fake_gpu"
    fake.mkdir()
    (fake / "GPUtil.py").write_text(GPUTIL)
    (fake / "jtop.py").write_text("raise ImportError('no Jetson board here')\n")
    onnx_path = tiny_onnx(str(tmp_path / "model.onnx"))
    build = ["env", "PYTHONPATH=" + os.pathsep.join([BUILD_DIR, str(fake), STANDINS]), sys.executable, "-c", SCRIPT,
             onnx_path, "{view}/out.pkl"]
    placeholder = tmp_path / "placeholder.pkl"
    placeholder.write_bytes(b"EARLIER BUNDLE")
    (earlier,) = run_sandbox(tmp_path, "read-only folder", 256 * 1024, {"out.pkl": str(placeholder)}, ["out.pkl"],
                             ["out.pkl"], [dict(argv=build + ["fp32", "2"])])
    assert earlier["status"] == 0, earlier["stderr"]
    bundle = tmp_path / "earlier.pkl"
    bundle.write_bytes(earlier["contents"]["out.pkl"])
    old = pickle.loads(bundle.read_bytes())
    stops = [dict(kill_at_write=stop) for stop in range(1, 7)] + [dict(kill_calls="ftruncate")]
    steps = [dict(argv=build + ["fp16", "2"])] + [
        dict(stop, copy={"out.pkl": str(bundle)}, kill_at_first_write_to="out.pkl", argv=build + ["fp16", "2"])
        for stop in stops]
    whole, *stopped = run_sandbox(tmp_path, "read-only folder", 256 * 1024, {"out.pkl": str(bundle)}, ["out.pkl"],
                                  ["out.pkl"], steps)
    assert whole["status"] == 0, whole["stderr"]
    new = pickle.loads(whole["contents"]["out.pkl"])
    assert (old["precision"], new["precision"]) == ("FP32", "FP16")
    outcomes = []
    for stop, step in zip(stops, stopped):
        outcomes.append(step["status"])
        assert step["status"] in KILLED + (0,), step["stderr"]
        assert pickle.loads(step["contents"]["out.pkl"]) in (old, new), stop
        if step["status"] == 0:
            assert step["contents"]["out.pkl"] == whole["contents"]["out.pkl"]
    # after the earlier record, the new one staged, the switch, the new one in place, the switch back:
    # five stops, then a whole run; the stop before the cut
    assert outcomes[:5] == [outcomes[0]] * 5 and outcomes[0] in KILLED and outcomes[5] == 0, outcomes
    assert outcomes[6] in KILLED, outcomes

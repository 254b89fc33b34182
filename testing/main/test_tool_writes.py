"""Files written over where they are: the results table and the OpenVINO bundle on a full disk, where the
folder takes no new file or rename (a read-only folder, a file mounted on its own), and in a run killed
at its first write to the file. What the file held is never lost.

Each case runs in a private mount namespace (unshare) on a small tmpfs of its own; the kills come from
strace, at the first write to the file's path."""
import io
import json
import os
import pickle
import shutil
import subprocess
import sys

import openvino.runtime as ov
import pandas as pd
import pytest
import torch

from conftest import BUILD_DIR

# Runs in the namespace: mounts the tmpfs, lays out the files, runs the steps and reports, as JSON,
# each step's exit status and error text and the files' contents after it.
SANDBOX = r'''
import json, os, shutil, subprocess, sys
config = json.loads(sys.argv[1])
base = config["base"]
disk, view = os.path.join(base, "disk"), os.path.join(base, "view")
os.makedirs(disk), os.makedirs(view)
mount = lambda *args: subprocess.run(("mount",) + args, check=True)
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
        calls = "write,pwrite64,writev,pwritev,pwritev2"
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", os.path.join(view, step["kill_at_first_write_to"]),
                "-e", "trace=" + calls, "-e", "inject=%s:signal=KILL" % calls] + argv
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    contents = {}
    for name in config["watched"]:
        with open(os.path.join(view, name), "rb") as f:
            contents[name] = f.read().hex()
    report.append({"status": run.returncode, "stderr": run.stderr, "contents": contents,
                   "listing": sorted(os.listdir(view))})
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

KILLED = (-9, 128 + 9)


@pytest.fixture(scope="module")
def sandbox_runs():
    """Skips where this machine lets no test mount a file system of its own or trace a child."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt && strace -qq -o /dev/null true"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace with a tmpfs, or no strace, here: " + probe.stderr.strip())


def run_sandbox(tmp_path, route, size, files, mounted, watched, steps):
    base = tmp_path / "sandbox"
    base.mkdir()
    config = dict(base=str(base), route=route, size=size, files=files, mounted=mounted, watched=watched,
                  steps=steps)
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    run = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", SANDBOX,
                          json.dumps(config)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=600)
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
    report = run_sandbox(tmp_path, route, 256 * 1024, {"results.csv": str(table)},
                         [] if route == "folder" else ["results.csv"], ["results.csv"], [
                             dict(fill=True, argv=write + [big] + extra),
                             dict(unfill=True, kill_at_first_write_to="results.csv", argv=write + ["killed"] + extra),
                             dict(argv=write + ["last.onnx"] + extra),
                         ])
    full, killed, last = report
    assert full["status"] == 1 and "No space left on device" in full["stderr"], full["stderr"]
    assert full["contents"]["results.csv"] == before and full["listing"] == ["results.csv"]
    if route == "folder" and new_column:
        # a new file is renamed over the table: the killed run never wrote to the table itself
        assert killed["status"] == 0, killed["stderr"]
        models = ["killed", "last.onnx"]
    else:
        assert killed["status"] in KILLED, killed["stderr"]
        assert killed["contents"]["results.csv"] == before and killed["listing"] == ["results.csv"]
        models = ["last.onnx"]
    assert last["status"] == 0, last["stderr"]
    rows = pd.read_csv(io.BytesIO(last["contents"]["results.csv"]))
    assert list(rows["Model"]) == ["earlier-0.onnx", "earlier-1.onnx", "earlier-2.onnx"] + models
    assert list(rows.columns) == ["Model", "Batch Size"] + extra
    if not new_column:
        assert last["contents"]["results.csv"].startswith(before)  # the earlier bytes as they were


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


@pytest.mark.parametrize("route", ROUTES[1:])
def test_the_bundle_stays_loadable_on_a_full_disk_and_in_a_killed_run(tmp_path, sandbox_runs, bundles, route):
    with open(bundles["bundle"], "rb") as f:
        before = f.read()
    files = dict(bundles["small"], **{"net.pkl": bundles["bundle"]})
    pack = [sys.executable, "-c", PACK, "{view}/net.xml"]
    load = [sys.executable, "-c", LOAD, "{view}/net.pkl"]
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

"""The benchmark tool's `benchmark` sub-command: the parent's children, the child's work, and a whole run
through the launcher on real models."""
import json
import os
import subprocess
import sys
import types

import pandas as pd
import pytest
import torch

from conftest import BUILD_DIR, ROOT
from tarvex.common.exceptions import TarvexError
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker
from tests.tarvex_tool.tarvex_tool_parser import ToolParser

LAUNCHER = os.path.join(ROOT, "scripts", "tarvex_tool")
ERROR_HEADER = "-" * 21 + " ERROR " + "-" * 21
SUCCESS_HEADER = "-" * 21 + " SUCCESS " + "-" * 21


class Small(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A folder with an ONNX model (dynamic batch), a TorchScript archive, a file that is no model and
    the metadata file of all three."""
    folder = tmp_path_factory.mktemp("models")
    net = Small().eval()
    torch.onnx.export(net, torch.zeros(1, 3, 8, 8), str(folder / "small.onnx"), input_names=["x"],
                      dynamic_axes={"x": {0: "batch"}})
    torch.jit.save(torch.jit.script(net), str(folder / "small.pth"))
    (folder / "broken.onnx").write_bytes(b"not a model")
    (folder / "meta.json").write_text(json.dumps({
        "small.onnx": {"framework": "onnx"},
        "small.pth": {"framework": "torchscript", "input_dims": [[3, 8, 8]], "batch_size": 4},
        "broken.onnx": {"framework": "onnx"},
    }))
    return folder


def benchmarker(monkeypatch, tmp_path, argv, main_path="/opt/tool/launcher"):
    argv = argv.split() + ["-o", str(tmp_path / "log.txt"), "--csv_path", str(tmp_path / "results.csv")]
    monkeypatch.setattr(sys, "argv", ["tarvex_tool", "benchmark"] + argv)
    return ToolBenchmarker(ToolParser().parsed_user_args(), main_path)


def read(path):
    with open(str(path)) as f:
        return f.read()


# ---- the parent ------------------------------------------------------------------------------------

@pytest.fixture
def children(monkeypatch):
    """Records the children the parent runs; each ends with the next status of `statuses` (0 when none is left)."""
    spawned = types.SimpleNamespace(commands=[], statuses=[])

    def spawn(cls, command):
        spawned.commands.append(command)
        status = spawned.statuses.pop(0) if spawned.statuses else 0
        return subprocess.CompletedProcess(command, status, "out %d" % len(spawned.commands), "err")

    monkeypatch.setattr(ToolBenchmarker, "_ToolBenchmarker__spawn_synchronous_child_proc", classmethod(spawn))
    return spawned


def model_and_batch(command):
    return os.path.basename(command[command.index("--model_file") + 1]), command[command.index("--batch_sizes") + 1]


@pytest.mark.parametrize("argv, skipped", [
    ("-d {models} -i --batch_sizes 1 8", None),
    ("-d {models}/ --metadata_file elsewhere/meta.json --batch_sizes 1 8", "meta.json"),
])
def test_parent_runs_one_child_per_file_and_batch_size(monkeypatch, tmp_path, models, children, argv, skipped):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "meta.json").write_text("{}")  # any file of that name
    benchmarker(monkeypatch, tmp_path, argv.format(models=models)).execute()
    expected = [(name, batch) for name in os.listdir(str(models)) for batch in ("1", "8") if name != skipped]
    assert [model_and_batch(command) for command in children.commands] == expected
    assert all(command[command.index("--model_file") + 1].startswith(str(models) + "/") and "//" not in
               command[command.index("--model_file") + 1] for command in children.commands)


@pytest.mark.parametrize("choice, rest, expected", [
    ("-i", "", ["--infer_framework"]),
    ("-f onnx", "--repetitions 50 --models_per_process 2", ["--framework", "onnx", "--repetitions", "50"]),
    ("--metadata_file m.json", "--repetitions 0", ["--metadata_file", "m.json", "--repetitions", "0"]),
])
def test_child_command_line(monkeypatch, tmp_path, children, choice, rest, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.json").write_text("{}")
    benchmarker(monkeypatch, tmp_path, "-p models/a.onnx %s --batch_sizes 1 %s" % (choice, rest), "launcher").execute()
    copies = "2" if "--models_per_process 2" in rest else "1"
    assert children.commands == [
        [sys.executable, str(tmp_path / "launcher"), "benchmark", "--is_a_child_process"] + expected +
        ["--model_file", "models/a.onnx", "--batch_sizes", "1", "--log_path", str(tmp_path / "log.txt"),
         "--csv_path", str(tmp_path / "results.csv"), "--models_per_process", copies]]


def test_failed_children_are_logged_and_fail_the_run_after_all_ran(monkeypatch, tmp_path, children):
    children.statuses = [0, 1, -9]
    runner = benchmarker(monkeypatch, tmp_path, "-p a.onnx -f onnx --batch_sizes 1 2 4")
    with pytest.raises(SystemExit) as exit_info:
        runner.execute()
    assert len(children.commands) == 3
    assert exit_info.value.code == ("2 of 3 benchmark runs failed; their output is in the benchmark log %s"
                                    % (tmp_path / "log.txt"))
    log = read(tmp_path / "log.txt")
    assert log.count(ERROR_HEADER) == 2 and "STDOUT: \nout 2\n" in log and "STDOUT: \nout 3\n" in log


def test_parent_refusals_before_any_child(monkeypatch, tmp_path, children):
    (tmp_path / "meta.json").write_text("{}")
    with pytest.raises(ValueError, match="^Metadata and model file must be different!$"):
        benchmarker(monkeypatch, tmp_path, "-p models/meta.json --metadata_file %s --batch_sizes 1"
                    % (tmp_path / "meta.json")).execute()
    with pytest.raises(FileNotFoundError, match="^Could not find provided model metadata file: nowhere.json$"):
        benchmarker(monkeypatch, tmp_path, "-p a.onnx --metadata_file nowhere.json --batch_sizes 1")
    assert children.commands == []


# ---- the child -------------------------------------------------------------------------------------

def rows(tmp_path):
    path = tmp_path / "results.csv"
    return pd.read_csv(str(path)) if path.exists() else None


@pytest.mark.parametrize("argv, expected", [
    ("-p {m}/small.onnx -f onnx --batch_sizes 2 --repetitions 3", [("small.onnx", "onnx", 2, "3")]),
    # the metadata's input shapes (JSON lists) reach the loader; its batch size wins
    ("-p {m}/small.pth --metadata_file {m}/meta.json --batch_sizes 1 --repetitions 2",
     [("small.pth", "torchscript", 4, "2")]),
    ("-p {m}/small.onnx -i --batch_sizes 1 --repetitions 2 --models_per_process 3",
     [("small.onnx", "onnx", 1, "2")] * 3),
    ("-p {m}/small.onnx -i --batch_sizes 1 --models_per_process 0", None),
])
def test_child_benchmarks_and_records_each_copy(monkeypatch, tmp_path, models, argv, expected):
    runner = benchmarker(monkeypatch, tmp_path, argv.format(m=models) + " --is_a_child_process")
    runner.execute()
    table = rows(tmp_path)
    if expected is None:
        assert table is None and read(tmp_path / "log.txt") == ""
        return
    assert list(zip(table["Model"], table["Framework"], table["Batch Size"], table["Repetitions"].astype(str))) == expected
    assert set(table["Inference Hardware"]) == {"CPU"} and set(table["Tarvex Version"]) == {"3.6.0"}
    assert read(tmp_path / "log.txt").count(SUCCESS_HEADER) == len(expected)


@pytest.mark.parametrize("argv, line", [
    ("-p {m}/other.onnx --metadata_file {m}/meta.json", "Could not get metadata or framework for:\t{m}/other.onnx"),
    ("-p {m}/model.tflite -i", "Failed to infer framework type from path: {m}/model.tflite"),
])
def test_child_that_cannot_resolve_the_framework_writes_one_line(monkeypatch, tmp_path, models, argv, line):
    runner = benchmarker(monkeypatch, tmp_path, argv.format(m=models) + " --batch_sizes 1 --is_a_child_process")
    runner.execute()
    runner.logger.logfile_fp.flush()
    assert read(tmp_path / "log.txt") == "\nERROR: %s\n" % line.format(m=models) and rows(tmp_path) is None


@pytest.mark.parametrize("argv, error", [
    ("-p {m}/small.onnx -f onnx --batch_sizes eight", ValueError),
    ("-p {m}/frozen.pb -i --batch_sizes 1", TarvexError),  # "tf1" is no framework of the library
    ("-p {m}/broken.onnx -f onnx --batch_sizes 1", TarvexError),
])
def test_child_failures_propagate(monkeypatch, tmp_path, models, argv, error):
    with pytest.raises(error):
        benchmarker(monkeypatch, tmp_path, argv.format(m=models) + " --is_a_child_process").execute()
    assert rows(tmp_path) is None


# ---- a whole run, as a user starts it --------------------------------------------------------------

def tool(cwd, *argv):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    return subprocess.run([sys.executable, LAUNCHER] + list(argv), cwd=str(cwd), env=env, capture_output=True,
                          text=True, timeout=600)


def test_benchmark_a_folder_then_plot(tmp_path, models):
    run = tool(tmp_path, "benchmark", "-d", str(models), "--metadata_file", str(models / "meta.json"), "--batch_sizes", "1", "2",
               "--repetitions", "3", "-o", "log.txt", "--csv_path", "results.csv")
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.strip() == "2 of 6 benchmark runs failed; their output is in the benchmark log log.txt"
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert sorted(zip(table["Model"], table["Batch Size"])) == [
        ("small.onnx", 1), ("small.onnx", 2), ("small.pth", 4), ("small.pth", 4)]
    log = read(tmp_path / "log.txt")
    assert log.count(SUCCESS_HEADER) == 4 and log.count(ERROR_HEADER) == 2
    assert log.count("TarvexError") >= 2 and "broken.onnx" in log

    run = tool(tmp_path, "plot", "--csv_path", "results.csv", "--x_axis", "Batch Size", "--y_axes", "Throughput",
               "--output_path", "run")
    assert run.returncode == 0, run.stderr
    assert os.path.getsize(str(tmp_path / "run___Throughput.html")) > 0

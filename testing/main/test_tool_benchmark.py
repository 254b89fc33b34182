"""The benchmark tool's `benchmark` sub-command: the parent's children, the child's work, and a whole run
through the launcher on real models."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pandas as pd
import pytest
import torch

from conftest import BUILD_DIR, ROOT
from tarvex.common.exceptions import TarvexError
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker
from tests.tarvex_tool.tarvex_tool_parser import ToolParser

LAUNCHER = os.path.join(ROOT, "scripts", "tarvex_tool")
STANDINS = os.path.join(ROOT, "standins")
# the child takes the working folder ('' put first by -c) off its import path before importing the tool
CHILD_START = [sys.executable, "-c", "import sys\n"
               "if sys.path[:1] == [''] and not getattr(sys.flags, 'safe_path', False): del sys.path[0]\n"
               "from tests.tarvex_tool.main import main; main()"]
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
    """A folder with an ONNX model (dynamic batch), a TorchScript archive, a file that is no model, the
    metadata file of these three and a file that it does not name."""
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
    (folder / "notes.txt").write_text("not named in the metadata")
    return folder


def benchmarker(monkeypatch, tmp_path, argv, main_path="/opt/tool/launcher"):
    argv = argv.split() + ["-o", str(tmp_path / "log.txt")]
    if "--csv_path" not in argv:
        argv += ["--csv_path", str(tmp_path / "results.csv")]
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


def option(command, name):
    """The value that a child command line gives the option `name` (joined to it by "=")."""
    values = [part.split("=", 1)[1] for part in command if part.startswith(name + "=")]
    assert len(values) == 1, command
    return values[0]


def model_and_batch(command):
    return os.path.basename(option(command, "--model_file")), option(command, "--batch_sizes")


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
    assert all(option(command, "--model_file").startswith(str(models) + "/") and "//" not in
               option(command, "--model_file") for command in children.commands)


@pytest.mark.parametrize("choice, rest, expected", [
    ("-i", "", ["--infer_framework"]),
    ("-f onnx", "--repetitions 50 --models_per_process 2", ["--framework=onnx", "--repetitions=50"]),
    ("--metadata_file m.json", "--repetitions 0", ["--metadata_file=m.json", "--repetitions=0"]),
])
def test_child_command_line(monkeypatch, tmp_path, children, choice, rest, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.json").write_text("{}")
    benchmarker(monkeypatch, tmp_path, "-p models/a.onnx %s --batch_sizes 1 %s" % (choice, rest), "launcher").execute()
    copies = "2" if "--models_per_process 2" in rest else "1"
    # the child imports the tool whatever way the parent was started: nothing of the parent's argv[0]
    assert children.commands == [
        CHILD_START + ["benchmark", "--is_a_child_process"] + expected +
        ["--model_file=models/a.onnx", "--batch_sizes=1", "--log_path=%s" % (tmp_path / "log.txt"),
         "--csv_path=%s" % (tmp_path / "results.csv"), "--models_per_process=" + copies]]


@pytest.mark.parametrize("choice", ["--framework=-onnx", "--metadata_file=-m.json"])
def test_child_reads_values_that_begin_with_a_dash_as_given(monkeypatch, tmp_path, children, choice):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "-models").mkdir()
    (tmp_path / "-models" / "-a.onnx").write_text("")
    (tmp_path / "-m.json").write_text("{}")
    monkeypatch.setattr(sys, "argv", ["tarvex_tool", "benchmark", "--model_dir=-models", choice, "--repetitions=-3",
                                      "--batch_sizes=-1", "--log_path=-log.txt", "--csv_path=-results.csv"])
    ToolBenchmarker(ToolParser().parsed_user_args(), "launcher").execute()
    (command,) = children.commands
    assert command[:3] == CHILD_START
    monkeypatch.setattr(sys, "argv", ["tarvex_tool"] + command[3:])
    parsed = vars(ToolParser().parsed_user_args())
    name, value = choice[2:].split("=")
    assert parsed[name] == value and parsed["is_child_process"]
    assert (parsed["model_file"], parsed["repetitions"], parsed["batch_sizes"], parsed["log_path"],
            parsed["csv_path"]) == ("-models/-a.onnx", "-3", ["-1"], "-log.txt", "-results.csv")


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


@pytest.mark.parametrize("argv, reason", [
    ("-d {empty} -i --batch_sizes 1", "the folder {empty} holds no model file"),
    ("-d {only_metadata} --metadata_file meta.json --batch_sizes 1 8", "the folder {only_metadata} holds no model file"),
    ("-p a.onnx -f onnx --batch_sizes 1 --models_per_process 0", "--models_per_process is 0; give 1 or more copies to load"),
])
def test_a_run_that_would_benchmark_nothing_fails_saying_so(monkeypatch, tmp_path, children, argv, reason):
    monkeypatch.chdir(tmp_path)
    folders = {"empty": tmp_path / "empty", "only_metadata": tmp_path / "only"}
    for folder in folders.values():
        folder.mkdir()
    (tmp_path / "meta.json").write_text("{}")
    (folders["only_metadata"] / "meta.json").write_text("{}")
    with pytest.raises(SystemExit) as exit_info:
        benchmarker(monkeypatch, tmp_path, argv.format(**folders)).execute()
    assert exit_info.value.code == "Nothing was benchmarked: " + reason.format(**folders)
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


NO_METADATA_FILE = object()


@pytest.mark.parametrize("argv, metadata, line", [
    ("-p {m}/other.onnx", {"small.onnx": {"framework": "onnx"}}, "Could not get metadata or framework for:\t{m}/other.onnx"),
    # metadata that is no object of objects names no framework for the model either
    ("-p {m}/small.onnx", {"small.onnx": {"input_dims": [[3, 8, 8]]}}, "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/small.onnx", {"small.onnx": "onnx"}, "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/small.onnx", {"small.onnx": None}, "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/small.onnx", "onnx", "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/small.onnx", 7, "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/small.onnx", [{"small.onnx": {"framework": "onnx"}}], "Could not get metadata or framework for:\t{m}/small.onnx"),
    ("-p {m}/model.tflite -i", NO_METADATA_FILE, "Failed to infer framework type from path: {m}/model.tflite"),
])
def test_child_that_cannot_resolve_the_framework_fails_with_one_line(monkeypatch, tmp_path, models, argv, metadata, line):
    argv = argv.format(m=models)
    if metadata is not NO_METADATA_FILE:
        (tmp_path / "m.json").write_text(json.dumps(metadata))
        argv += " --metadata_file %s" % (tmp_path / "m.json")
    runner = benchmarker(monkeypatch, tmp_path, argv + " --batch_sizes 1 --is_a_child_process")
    # the model counts as failed: the child ends with the reason, which its parent logs
    with pytest.raises(SystemExit) as exit_info:
        runner.execute()
    line = line.format(m=models)
    assert exit_info.value.code == line
    assert read(tmp_path / "log.txt") == "\nERROR: %s\n" % line and rows(tmp_path) is None


@pytest.mark.parametrize("metadata", [{}, [], None, "", 0, False])
def test_child_with_empty_metadata_lets_the_library_detect_the_framework(monkeypatch, tmp_path, models, metadata):
    """Metadata that is empty or false is no metadata: the model loads with no framework (the library
    detects it, here told "onnx" by a wrapper, as the sample carries no marker) and its row records none."""
    import tarvex
    calls = []
    load = tarvex.load

    def detecting_load(**keywords):
        calls.append(keywords)
        return load(model_path=keywords["model_path"], framework_type="onnx")

    monkeypatch.setattr(tarvex, "load", detecting_load)
    (tmp_path / "m.json").write_text(json.dumps(metadata))
    runner = benchmarker(monkeypatch, tmp_path, "-p %s/small.onnx --metadata_file %s --batch_sizes 2 --repetitions 2"
                         " --is_a_child_process" % (models, tmp_path / "m.json"))
    runner.execute()
    assert calls == [{"model_path": "%s/small.onnx" % models, "framework_type": None}]
    table = rows(tmp_path)
    assert list(table["Model"]) == ["small.onnx"] and table["Framework"].isna().all()
    assert list(table["Batch Size"]) == [2]


@pytest.mark.parametrize("argv, error", [
    ("-p {m}/small.onnx -f onnx --batch_sizes eight", ValueError),
    ("-p {m}/frozen.pb -i --batch_sizes 1", TarvexError),  # "tf1" is no framework of the library
    ("-p {m}/broken.onnx -f onnx --batch_sizes 1", TarvexError),
])
def test_child_failures_propagate(monkeypatch, tmp_path, models, argv, error):
    with pytest.raises(error):
        benchmarker(monkeypatch, tmp_path, argv.format(m=models) + " --is_a_child_process").execute()
    assert rows(tmp_path) is None


def test_child_that_cannot_write_the_table_fails_with_one_line_naming_it(monkeypatch, tmp_path, models):
    csv_path = str(tmp_path / "absent" / "results.csv")
    runner = benchmarker(monkeypatch, tmp_path, "-p %s/small.onnx -f onnx --batch_sizes 1 --repetitions 2 "
                                                "--csv_path %s --is_a_child_process" % (models, csv_path))
    with pytest.raises(SystemExit) as exit_info:
        runner.execute()
    assert exit_info.value.code == ("The results row was not written: [Errno 2] No such file or directory: %r"
                                    % csv_path)
    assert os.listdir(str(tmp_path)) == ["log.txt"]


# ---- paths that are no files ----------------------------------------------------------------------

def slack_with_report(monkeypatch, tmp_path, pipe):
    monkeypatch.syspath_prepend(STANDINS)
    for name in [n for n in sys.modules if n.split(".")[0] == "vesk_infra"]:
        monkeypatch.delitem(sys.modules, name)
    from tests.tarvex_tool.tarvex_tool_slacker import ToolSlacker
    ToolSlacker(types.SimpleNamespace(channel=None, plot_paths=["p.html"], regression_json=pipe))


def benchmark_log(monkeypatch, tmp_path, pipe):
    monkeypatch.setattr(sys, "argv", ["tool", "benchmark", "-p", "a.onnx", "-f", "onnx", "--batch_sizes", "1",
                                      "-o", pipe, "--csv_path", str(tmp_path / "results.csv")])
    ToolBenchmarker(ToolParser().parsed_user_args(), "/opt/tool/launcher")


@pytest.mark.parametrize("start", [
    lambda monkeypatch, tmp_path, pipe: benchmarker(monkeypatch, tmp_path, "-p a.onnx -f onnx --batch_sizes 1"
                                                    " --csv_path " + pipe),
    benchmark_log,
    lambda monkeypatch, tmp_path, pipe: benchmarker(monkeypatch, tmp_path, "-p a.onnx --batch_sizes 1"
                                                    " --metadata_file " + pipe),
    slack_with_report,
], ids=["benchmark table", "benchmark log", "benchmark metadata", "slack report"])
def test_a_pipe_given_as_a_file_is_refused_at_once(monkeypatch, tmp_path, named_pipe, start):
    pipe = named_pipe("pipe")
    # the log may be a pipe that a process reads; one that nobody reads would block its first write
    message = "No process reads from this pipe" if start is benchmark_log else "Not a regular file"
    code = 6 if start is benchmark_log else 22
    with pytest.raises(OSError, match=r"^\[Errno %d\] %s: '%s'$" % (code, message, pipe)):
        start(monkeypatch, tmp_path, pipe)


# ---- a whole run, as a user starts it --------------------------------------------------------------

def tool(cwd, *argv):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    return subprocess.run([sys.executable, LAUNCHER] + list(argv), cwd=str(cwd), env=env, capture_output=True,
                          text=True, timeout=600)


def test_benchmark_a_folder_then_plot(tmp_path, models):
    run = tool(tmp_path, "benchmark", "-d", str(models), "--metadata_file", str(models / "meta.json"), "--batch_sizes", "1", "2",
               "--repetitions", "3", "-o", "log.txt", "--csv_path", "results.csv")
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.strip() == "4 of 8 benchmark runs failed; their output is in the benchmark log log.txt"
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert sorted(zip(table["Model"], table["Batch Size"])) == [
        ("small.onnx", 1), ("small.onnx", 2), ("small.pth", 4), ("small.pth", 4)]
    log = read(tmp_path / "log.txt")
    assert log.count(SUCCESS_HEADER) == 4 and log.count(ERROR_HEADER) == 4
    assert log.count("TarvexError") >= 2 and "broken.onnx" in log
    assert log.count("ERROR: Could not get metadata or framework for:\t%s/notes.txt\n" % models) == 2

    run = tool(tmp_path, "plot", "--csv_path", "results.csv", "--x_axis", "Batch Size", "--y_axes", "Throughput",
               "--output_path", "run")
    assert run.returncode == 0, run.stderr
    assert os.path.getsize(str(tmp_path / "run___Throughput.html")) > 0


PROGRAM = """
import sys
sys.path.insert(0, {build!r})
from tests.tarvex_tool.main import main
sys.argv = ["tarvex_tool"] + sys.argv[1:]
main()
"""


@pytest.mark.parametrize("start", ["-c", "program"])
def test_children_run_however_the_tool_was_started(tmp_path, models, start):
    (tmp_path / "-models").mkdir()
    os.link(str(models / "small.onnx"), str(tmp_path / "-models" / "small.onnx"))
    argv = ["benchmark", "--model_dir=-models", "-f", "onnx", "--batch_sizes", "1", "2", "--repetitions", "2",
            "--log_path=-log.txt", "--csv_path=-results.csv"]
    env = dict(os.environ)
    if start == "-c":
        # a user's command line, on a PYTHONPATH that finds the tool
        command, env["PYTHONPATH"] = CHILD_START + argv, BUILD_DIR
    else:
        # a program that put the tool on its own import path and calls main()
        (tmp_path / "program.py").write_text(PROGRAM.format(build=BUILD_DIR))
        command = [sys.executable, "program.py"] + argv
        env.pop("PYTHONPATH", None)
    run = subprocess.run(command, cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, read(tmp_path / "-log.txt")
    table = pd.read_csv(str(tmp_path / "-results.csv"))
    assert list(zip(table["Model"], table["Batch Size"])) == [("small.onnx", 1), ("small.onnx", 2)]


TENSORFLOW_MODELS = """
import os
import tensorflow as tf
from folder_archives import pack_folder
folder = {folder!r}
net = tf.keras.Sequential([tf.keras.Input((4,)), tf.keras.layers.Dense(2)])
net.save(os.path.join(folder, "models", "small.h5"))
tf.saved_model.save(net, os.path.join(folder, "saved"))
pack_folder(os.path.join(folder, "saved"), os.path.join(folder, "models", "small_tf2.zip"), "saved")
"""


def test_what_the_children_leave_in_the_temporary_folder_goes_with_them(tmp_path, python_child):
    """TensorFlow writes the code it generates into the temporary folder and leaves it there, with the
    bytecode that the interpreter writes beside it (__pycache__), and the library unpacks a TensorFlow 2
    archive into a folder there: each child works in a temporary folder of its own, which goes with it."""
    (tmp_path / "models").mkdir()
    python_child(TENSORFLOW_MODELS.format(folder=str(tmp_path)), env={"PYTHONPATH": os.path.join(ROOT, "testing")})
    (tmp_path / "meta.json").write_text(json.dumps({"small.h5": {"framework": "keras"},
                                                    "small_tf2.zip": {"framework": "tf2"}}))
    temp = tmp_path / "temp"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, TMPDIR=str(temp))
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # a user's environment: the interpreter writes bytecode
    run = subprocess.run([sys.executable, LAUNCHER, "benchmark", "-d", "models", "--metadata_file", "meta.json",
                          "--batch_sizes", "1", "--repetitions", "2", "-o", "log.txt", "--csv_path", "results.csv"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr + read(tmp_path / "log.txt")
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert sorted(zip(table["Model"], table["Batch Size"])) == [("small.h5", 1), ("small_tf2.zip", 1)]
    assert os.listdir(str(temp)) == []


# ---- what lies in the working folder and in the names of the models ---------------------------------

@pytest.mark.parametrize("shadow", ["tests/__init__.py", "tests.py", "tarvex.py", "numpy.py"])
def test_children_never_import_the_working_folders_modules(tmp_path, models, shadow):
    """A project folder, as most have one, holding modules under the names the tool imports."""
    project = tmp_path / "project"
    (project / shadow).parent.mkdir(parents=True, exist_ok=True)
    ran = tmp_path / "ran"
    (project / shadow).write_text("open(%r, 'a').write(__name__ + '\\n')\n" % str(ran))
    run = tool(project, "benchmark", "-p", str(models / "small.onnx"), "-f", "onnx", "--batch_sizes", "1", "2",
               "--repetitions", "2", "-o", str(tmp_path / "log.txt"), "--csv_path", str(tmp_path / "results.csv"))
    assert run.returncode == 0, read(tmp_path / "log.txt")
    assert not ran.exists(), read(ran)
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert list(zip(table["Model"], table["Batch Size"])) == [("small.onnx", 1), ("small.onnx", 2)]


def test_a_model_whose_name_is_not_utf8_is_recorded_escaped(tmp_path, models):
    folder = tmp_path / "models"
    folder.mkdir()
    name = os.fsdecode(b"caf\xe9.onnx")  # as os.listdir hands such a name over
    shutil.copy(str(models / "small.onnx"), os.path.join(str(folder), name))
    run = tool(tmp_path, "benchmark", "-d", str(folder), "-f", "onnx", "--batch_sizes", "1", "--repetitions", "2",
               "-o", "log.txt", "--csv_path", "results.csv")
    assert run.returncode == 0, read(tmp_path / "log.txt")
    shown = "caf\\udce9.onnx"  # backslash-escaped, as the library's messages show it
    assert list(pd.read_csv(str(tmp_path / "results.csv"))["Model"]) == [shown]
    with open(str(tmp_path / "log.txt"), encoding="utf-8") as f:
        log = f.read()
    # one whole block
    assert log.startswith(SUCCESS_HEADER) and log.endswith("-" * 51 + "\n\n\n\n") and log.count(SUCCESS_HEADER) == 1
    assert "--- Model" + " " * 25 + shown + "\n" in log


# ---- the console: the log on a standard stream, a wait for the table's lock --------------------------

@pytest.mark.parametrize("stream", ["/dev/stdout", "/dev/stderr"])
@pytest.mark.parametrize("output", ["pipe", "file"])
def test_the_log_may_go_to_the_standard_streams(tmp_path, models, stream, output):
    """In a child, /dev/stdout and /dev/stderr name the pipes its parent reads."""
    argv = [sys.executable, LAUNCHER, "benchmark", "-p", str(models / "small.onnx"), "-f", "onnx",
            "--batch_sizes", "1", "2", "--repetitions", "2", "--log_path", stream, "--csv_path", "results.csv"]
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    if output == "pipe":
        run = subprocess.run(argv, cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=600)
        shown = run.stdout + run.stderr
    else:
        with open(str(tmp_path / "out.txt"), "w") as out, open(str(tmp_path / "err.txt"), "w") as err:
            run = subprocess.run(argv, cwd=str(tmp_path), env=env, stdout=out, stderr=err, timeout=600)
        shown = read(tmp_path / "out.txt") + read(tmp_path / "err.txt")
    assert run.returncode == 0, shown
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert list(zip(table["Model"], table["Batch Size"])) == [("small.onnx", 1), ("small.onnx", 2)]


def site_env(tmp_path, code):
    """The environment of a tool run whose processes (the parent and its children alike) run `code` as
    they start (a sitecustomize module)."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), BUILD_DIR]))


# Shorter lock bounds for the tool's processes, set as they start.
LOCK_BOUNDS = """
import tests.tarvex_tool.tarvex_tool_logger as logger
logger.TABLE_LOCK_NOTICE_SECONDS = {notice}
logger.TABLE_LOCK_TIMEOUT_SECONDS = {timeout}
"""


@pytest.mark.parametrize("released", [True, False], ids=["lock released", "wait given up"])
def test_a_wait_for_the_tables_lock_is_shown_on_the_console_at_once(tmp_path, models, released):
    import fcntl
    import threading

    csv_path = str(tmp_path / "results.csv")
    with open(csv_path, "w") as f:
        f.write("Model,Batch Size\nearlier.onnx,1\n")
    env = site_env(tmp_path, LOCK_BOUNDS.format(notice=0.5, timeout=600 if released else 2))
    holder = os.open(csv_path, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_SH)  # another run reading the table
    notice = "Waiting for the results table %r: another process holds its lock\n" % csv_path
    tool = subprocess.Popen([sys.executable, LAUNCHER, "benchmark", "-p", str(models / "small.onnx"), "-f", "onnx",
                             "--batch_sizes", "1", "--repetitions", "2", "-o", "log.txt", "--csv_path", csv_path],
                            cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    console = []
    seen = threading.Event()

    def follow():
        for line in tool.stderr:
            console.append(line)
            if line == notice:
                seen.set()

    follower = threading.Thread(target=follow, daemon=True)
    follower.start()
    try:
        # the notice arrives while the child still waits (with the lock held, it cannot end before)
        assert seen.wait(300), console
        if released:
            os.close(holder)
        status = tool.wait(600)
    finally:
        if not released:
            os.close(holder)
        tool.kill()
        follower.join(60)
    log = read(tmp_path / "log.txt")
    assert "\n" + notice in log  # the log tells it as well
    rows = pd.read_csv(csv_path)
    if released:
        assert status == 0 and console == [notice], console
        assert list(rows["Model"]) == ["earlier.onnx", "small.onnx"]
    else:
        given_up = ("The results row was not written: [Errno 110] Gave up after 2.0 s: another process holds the "
                    "lock on the results table: %r\n" % csv_path)
        assert status == 1 and console[:2] == [notice, given_up], console
        assert console[2:] == ["1 of 1 benchmark runs failed; their output is in the benchmark log log.txt\n"]
        assert list(rows["Model"]) == ["earlier.onnx"]


# A console that cannot be written: the tool's standard error closed, not writable, or a pipe whose
# reader has gone. The tool itself is then a program that calls main() after doing this to it.
BREAK_THE_CONSOLE = {
    "stream closed": "import sys\nsys.stderr.close()\n",
    "descriptor not writable": "import os\nos.dup2(os.open(os.devnull, os.O_RDONLY), 2)\n",
    "reader gone": None,
}


@pytest.mark.parametrize("console", list(BREAK_THE_CONSOLE))
def test_a_console_that_cannot_be_written_during_a_wait_costs_no_row(tmp_path, models, console):
    import fcntl
    import time

    csv_path = str(tmp_path / "results.csv")
    with open(csv_path, "w") as f:
        f.write("Model,Batch Size\nearlier.onnx,1\n")
    env = site_env(tmp_path, LOCK_BOUNDS.format(notice=0.5, timeout=600))
    argv = ["benchmark", "-p", str(models / "small.onnx"), "-f", "onnx", "--batch_sizes", "1", "--repetitions", "2",
            "-o", "log.txt", "--csv_path", csv_path]
    if BREAK_THE_CONSOLE[console] is None:
        command = [sys.executable, LAUNCHER] + argv
    else:
        (tmp_path / "program.py").write_text(BREAK_THE_CONSOLE[console] + PROGRAM.format(build=BUILD_DIR))
        command = [sys.executable, "program.py"] + argv
    holder = os.open(csv_path, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_SH)  # another run reading the table
    notice = "Waiting for the results table %r: another process holds its lock\n" % csv_path
    tool = subprocess.Popen(command, cwd=str(tmp_path), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        if console == "reader gone":
            tool.stderr.close()
        # the child waits (the log tells it), and its notice goes to a console that takes nothing
        deadline = time.time() + 300
        while not (os.path.exists(str(tmp_path / "log.txt")) and notice in read(tmp_path / "log.txt")):
            assert time.time() < deadline and tool.poll() is None, tool.poll()
            time.sleep(0.1)
        os.close(holder)
        holder = None
        status = tool.wait(600)
    finally:
        if holder is not None:
            os.close(holder)
        tool.kill()
        tool.wait()
        if not tool.stderr.closed:
            tool.stderr.close()
    assert status == 0
    assert list(pd.read_csv(csv_path)["Model"]) == ["earlier.onnx", "small.onnx"]


# ---- what a child writes on its standard error: any bytes ------------------------------------------

# What a framework's native log writes on a child's standard error around the child's row.
AROUND_THE_ROW = """
import os
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger

log_benchmark_success = ToolLogger.log_benchmark_success


def logged_around(self, results):
    os.write(2, {before!r})
    log_benchmark_success(self, results)
    os.write(2, {after!r})


ToolLogger.log_benchmark_success = logged_around
"""


@pytest.mark.parametrize("before, after", [
    (b"native \xff log\n", b"native \xfe\xff log\n"),
    (b"cut \xe2\x82", b" \x80 and no line end"),
], ids=["before and after the row", "a character cut, no line end"])
def test_bytes_that_are_no_text_on_a_childs_standard_error_cost_no_row(tmp_path, models, before, after):
    folder = tmp_path / "models"
    folder.mkdir()
    for name in ("a.onnx", "b.onnx"):
        os.link(str(models / "small.onnx"), str(folder / name))
    run = subprocess.run([sys.executable, LAUNCHER, "benchmark", "-d", str(folder), "-f", "onnx", "--batch_sizes", "1",
                          "2", "--repetitions", "2", "-o", "log.txt", "--csv_path", "results.csv"], cwd=str(tmp_path),
                         env=site_env(tmp_path, AROUND_THE_ROW.format(before=before, after=after)),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b""), run.stderr
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert sorted(zip(table["Model"], table["Batch Size"])) == [("a.onnx", 1), ("a.onnx", 2), ("b.onnx", 1),
                                                                ("b.onnx", 2)]
    assert read(tmp_path / "log.txt").count(SUCCESS_HEADER) == 4


def test_a_childs_line_that_is_no_text_is_shown_and_logged_as_it_is_kept(tmp_path, models):
    """A child whose standard error writes Latin-1 names a table that it cannot write: the parent shows
    its line at once and logs it, its byte escaped alike in both."""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, PYTHONIOENCODING="latin-1")
    run = subprocess.run([sys.executable, LAUNCHER, "benchmark", "-p", str(models / "small.onnx"), "-f", "onnx",
                          "--batch_sizes", "1", "--repetitions", "2", "-o", "log.txt", "--csv_path",
                          "absent/r\xe9sults.csv"], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=600)
    line = "The results row was not written: [Errno 2] No such file or directory: 'absent/r\\xe9sults.csv'\n"
    assert run.returncode == 1
    assert run.stderr.decode("latin-1") == (line + "1 of 1 benchmark runs failed; their output is in the benchmark "
                                            "log log.txt\n")
    log = read(tmp_path / "log.txt")
    assert log.count(ERROR_HEADER) == 1 and "\nSTDERR: \n" + line in log


# A child that writes bytes that are no text, then much on its standard output, and then fails.
FAILS_AFTER_NATIVE_LOG = """
import os, sys
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker


def fails(self):
    os.write(2, b"native \\xff log\\n")
    sys.stdout.write("x" * 1000000)
    raise RuntimeError("the framework failed")


ToolBenchmarker._ToolBenchmarker__benchmark_model_and_log_results = fails
"""


def test_a_child_that_writes_bytes_that_are_no_text_and_fails_is_logged_as_any_failed_child(tmp_path, models):
    env = site_env(tmp_path, FAILS_AFTER_NATIVE_LOG)
    # the parent once ended badly here some of the time (a traceback, or an abort): several runs
    for attempt in range(6):
        log_path = str(tmp_path / ("log%d.txt" % attempt))
        run = subprocess.run([sys.executable, LAUNCHER, "benchmark", "-p", str(models / "small.onnx"), "-f", "onnx",
                              "--batch_sizes", "1", "-o", log_path, "--csv_path", "results.csv"], cwd=str(tmp_path),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                             timeout=600)
        assert run.returncode == 1 and run.stdout == ""
        assert run.stderr == "1 of 1 benchmark runs failed; their output is in the benchmark log %s\n" % log_path
        log = read(log_path)
        assert log.count(ERROR_HEADER) == 1 and "\nSTDOUT: \n" + "x" * 1000000 + "\n" in log
        assert "\nSTDERR: \nnative \\xff log\n" in log and "RuntimeError: the framework failed\n" in log
    assert not (tmp_path / "results.csv").exists()

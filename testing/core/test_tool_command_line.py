"""The benchmark-regression tool's command line and its dispatch to the sub-commands' executors."""
import sys

import pytest

from conftest import run_python
from tests.tarvex_tool import main as tool_main
from tests.tarvex_tool.tarvex_tool_parser import ToolParser

BENCHMARK_DEFAULTS = dict(
    subcommand="benchmark", model_file=None, model_dir=None, infer_framework=False, framework=None,
    metadata_file=None, is_child_process=False, repetitions=None,
    log_path="/tmp/tarvex_benchmarking_logfile.txt", csv_path="/tmp/tarvex_benchmarking_results.csv",
    models_per_process=1)
PLOT_DEFAULTS = dict(subcommand="plot", output_path=None, show_plot=False, interactive=True, plot_type="bar",
                     framework=None, batch_size=None)


def parse(monkeypatch, argv):
    monkeypatch.setattr(sys, "argv", ["tarvex_tool"] + argv)
    return vars(ToolParser().parsed_user_args())


@pytest.mark.parametrize("argv, expected", [
    ("benchmark -d models -i --batch_sizes 1 8 32",
     dict(BENCHMARK_DEFAULTS, model_dir="models", infer_framework=True, batch_sizes=["1", "8", "32"])),
    # every option, short forms, values joined by "=", an abbreviated option; numbers stay text but one
    ("benchmark -p a.onnx -f onnx --batch_sizes=4 --repetitions 50 -o log.txt --csv_path t.csv "
     "--models_per 3 --is_a_child_process",
     dict(BENCHMARK_DEFAULTS, model_file="a.onnx", framework="onnx", batch_sizes=["4"], repetitions="50",
          log_path="log.txt", csv_path="t.csv", is_child_process=True, models_per_process=3)),
    ("benchmark --model_file a.onnx --metadata_file m.json --batch_sizes 2 --models_per_process 2",
     dict(BENCHMARK_DEFAULTS, model_file="a.onnx", metadata_file="m.json", batch_sizes=["2"], models_per_process=2)),
    ("regression --metrics Throughput Throughput --csv_path t.csv",
     dict(subcommand="regression", csv_path="t.csv", metrics=["Throughput", "Throughput"], results_json=None)),
    ("plot --csv_path t.csv --x_axis Model --y_axes Throughput",
     dict(PLOT_DEFAULTS, csv_path="t.csv", x_axis="Model", y_axes=["Throughput"])),
    ("plot --csv_path t.csv --x_axis Model --y_axes A B --interactive --show_plot --plot_type line "
     "--framework onnx --batch_size 8 --output_path out/p",
     dict(PLOT_DEFAULTS, csv_path="t.csv", x_axis="Model", y_axes=["A", "B"], show_plot=True, plot_type="line",
          framework="onnx", batch_size="8", output_path="out/p")),
    ("slack --plot_paths a.html b.html --regression_json r.json",
     dict(subcommand="slack", channel=None, plot_paths=["a.html", "b.html"], regression_json="r.json")),
])
def test_accepted_command_lines(monkeypatch, argv, expected):
    assert parse(monkeypatch, argv.split()) == expected


@pytest.mark.parametrize("argv", [
    "",
    "Benchmark -d models -i --batch_sizes 8",
    "benchmark --batch_sizes 8",                                  # no option of either group
    "benchmark -p a.onnx -d models -i --batch_sizes 8",           # two of group A
    "benchmark -d models -i -f onnx --batch_sizes 8",             # two of group B
    "benchmark -d models -i",                                     # no batch sizes
    "benchmark -d models -i --batch_sizes",                       # a missing value
    "benchmark -d models -i --batch_sizes 8 --models_per_process two",
    "benchmark -d models -i --batch_sizes 8 --metrics Throughput",  # another sub-command's option
    "regression --csv_path t.csv",
    "plot --csv_path t.csv --y_axes Throughput",
    "slack --plot_paths a.html",
])
def test_rejected_command_lines_end_with_status_2(monkeypatch, capsys, argv):
    with pytest.raises(SystemExit) as exit_info:
        parse(monkeypatch, argv.split())
    assert exit_info.value.code == 2
    assert "usage: tarvex_tool" in capsys.readouterr().err


@pytest.mark.parametrize("path, framework", [
    ("resnet.best.onnx", "onnx"), ("saved.tar.zip", "tf2"), ("models/net.pkl", "openvino"),
    ("x.pth", "torchscript"), ("x.h5", "keras"), ("x.trt", "trt"), ("x.pb", "tf1"),
    ("model", None), ("models.d/model", None), ("model.ONNX", None), ("model.tflite", None),
])
def test_framework_from_the_last_suffix(path, framework):
    if framework is None:
        with pytest.raises(ValueError) as error:
            ToolParser.infer_framework_from_model(path)
        assert error.value.args == ()
    else:
        assert ToolParser.infer_framework_from_model(path) == framework


class Executor:
    built = []

    def __init__(self, *args):
        self.built.append((type(self).__name__, args))

    def execute(self):
        self.built.append((type(self).__name__, "execute"))


@pytest.mark.parametrize("argv, executor", [
    ("benchmark -d models -i --batch_sizes 8", "ToolBenchmarker"),
    ("regression --csv_path t.csv --metrics Throughput", "ToolRegressor"),
    ("plot --csv_path t.csv --x_axis Model --y_axes Throughput", "ToolPlotter"),
    ("slack --plot_paths a.html --regression_json r.json", "ToolSlacker"),
])
def test_main_runs_only_the_chosen_executor(monkeypatch, argv, executor):
    Executor.built = []
    for name in ("ToolBenchmarker", "ToolRegressor", "ToolPlotter", "ToolSlacker"):
        monkeypatch.setattr(tool_main, name, type(name, (Executor,), {}))
    monkeypatch.setattr(sys, "argv", ["/opt/tool/launcher"] + argv.split())
    tool_main.main()
    (built, args), (executed, step) = Executor.built
    assert built == executed == executor and step == "execute"
    assert vars(args[0])["subcommand"] == argv.split()[0]
    # the benchmarker is handed the entry's own file, not the path the process was started with
    assert args[1:] == ((tool_main.__file__,) if executor == "ToolBenchmarker" else ())


def test_starting_the_tool_neither_loads_the_library_nor_runs_anything():
    child = run_python("import sys; import tests.tarvex_tool.main as m; "
                       "print(sorted(n for n in sys.modules if n.split('.')[0] in ('tarvex', 'vesk_infra')))")
    assert child.stdout == "[]\n" and child.stderr == ""

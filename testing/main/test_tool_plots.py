"""The benchmark tool's `plot` sub-command: one chart per column, one trace per model, the filters and
the refusals."""
import os
import types

import pandas as pd
import plotly.graph_objects as go
import pytest

from tests.tarvex_tool.tarvex_tool_plotter import ToolPlotter


@pytest.fixture
def csv_path(tmp_path):
    path = str(tmp_path / "results.csv")
    pd.DataFrame({
        "Model": ["a.onnx", "b.pth", "a.onnx", "c.h5"],
        "Framework": ["onnx", "torchscript", "onnx", "keras"],
        "Batch Size": [1, 1, 8, 8],
        "Batch Inf Time": [1.0, 2.0, 3.0, 4.0],
        "Throughput": [10.0, 20.0, 30.0, 40.0],
    }).to_csv(path, index=False)
    return path


def plotter(csv_path, **options):
    args = dict(csv_path=csv_path, output_path=None, show_plot=False, interactive=True, x_axis="Batch Size",
                y_axes=["Batch Inf Time"], plot_type="bar", framework=None, batch_size=None)
    args.update(options)
    return ToolPlotter(types.SimpleNamespace(**args))


@pytest.fixture
def figures(monkeypatch):
    """(file name or None for a shown chart, trace names, x values) of every chart written or shown."""
    made = []
    monkeypatch.setattr(go.Figure, "show", lambda fig, *a, **k: made.append((None, fig)))
    write_html = go.Figure.write_html
    monkeypatch.setattr(go.Figure, "write_html",
                        lambda fig, path, *a, **k: (made.append((os.path.basename(path), fig)),
                                                    write_html(fig, path, *a, **k)))
    return made


def traces(fig):
    return sorted((trace.name, tuple(trace.x)) for trace in fig.data)


@pytest.mark.parametrize("options, expected", [
    (dict(), [("a.onnx", (1, 8)), ("b.pth", (1,)), ("c.h5", (8,))]),
    (dict(batch_size="0"), [("a.onnx", (1, 8)), ("b.pth", (1,)), ("c.h5", (8,))]),
    (dict(batch_size="8"), [("a.onnx", (8,)), ("c.h5", (8,))]),
    (dict(framework="onnx", batch_size="1"), [("a.onnx", (1,))]),
    (dict(framework="keras", batch_size="1"), []),  # nothing left: an empty chart is still written
])
def test_one_file_per_column_with_one_trace_per_model(tmp_path, csv_path, figures, options, expected):
    prefix = str(tmp_path / "run")
    plotter(csv_path, output_path=prefix, y_axes=["Batch Inf Time", "Throughput", "Throughput"], **options).execute()
    assert [name for name, _ in figures] == ["run___Batch_Inf_Time.html", "run___Throughput.html"] + \
        ["run___Throughput.html"]
    assert all(traces(fig) == expected for _, fig in figures)
    assert os.path.getsize(prefix + "___Throughput.html") > 0


def test_shown_without_files_when_no_prefix(tmp_path, csv_path, figures):
    plotter(csv_path, show_plot=True, plot_type="line", y_axes=["Throughput"]).execute()
    assert [name for name, _ in figures] == [None] and os.listdir(str(tmp_path)) == ["results.csv"]


@pytest.mark.parametrize("options, error, text", [
    (dict(csv_path="absent.csv"), ValueError, "Provided csv (absent.csv) does not exist!"),
    (dict(x_axis="Date"), ValueError, 'Metric "Date" is not a column in the provided CSV'),
    (dict(y_axes=["Throughput", "Latency"]), ValueError, 'Metric "Latency" is not a column in the provided CSV'),
    (dict(framework="ONNX"), ValueError,
     "Framework \"ONNX\" is not a valid framework. Expecting one of: ['onnx' 'torchscript' 'keras']"),
    (dict(batch_size="eight"), ValueError, "invalid literal for int() with base 10: 'eight'"),
])
def test_refusals(csv_path, figures, options, error, text):
    with pytest.raises(error) as raised:
        plotter(**dict(dict(csv_path=csv_path), **options))
    assert str(raised.value) == text and figures == []

"""The benchmark tool's `plot` sub-command: one chart per column, one trace per model, the filters, the
refusals, and pages that run no text of the table."""
import json
import os
import types

import pandas as pd
import plotly.graph_objects as go
import plotly.io as pio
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
    """"shown" or "page" for every chart shown or rendered as a page, in order."""
    made = []
    monkeypatch.setattr(go.Figure, "show", lambda fig, *a, **k: made.append("shown"))
    to_html = pio.to_html
    monkeypatch.setattr(pio, "to_html", lambda *a, **k: (made.append("page"), to_html(*a, **k))[1])
    return made


def page_chart(path):
    """The data and layout that a written page's script hands to plotly, parsed as the browser would."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    decoder = json.JSONDecoder()
    at = text.rindex("Plotly.newPlot(") + len("Plotly.newPlot(")  # the page's call, after the library
    values = []
    for _ in range(3):  # the element id, the data, the layout
        while text[at] in " \n,":
            at += 1
        value, at = decoder.raw_decode(text, at)
        values.append(value)
    return values[1], values[2], text


def traces(data):
    return sorted((trace["name"], tuple(trace["x"])) for trace in data)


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
    assert figures == ["page"] * 3  # the column named twice is written twice
    assert sorted(os.listdir(str(tmp_path))) == ["results.csv", "run___Batch_Inf_Time.html", "run___Throughput.html"]
    for column in ["Batch Inf Time", "Throughput"]:
        data, layout, _ = page_chart(prefix + "___" + column.replace(" ", "_") + ".html")
        assert traces(data) == expected and layout["yaxis"]["title"]["text"] == column


def test_shown_without_files_when_no_prefix(tmp_path, csv_path, figures):
    plotter(csv_path, show_plot=True, plot_type="line", y_axes=["Throughput"]).execute()
    assert figures == ["shown"] and os.listdir(str(tmp_path)) == ["results.csv"]


def test_table_text_does_not_run_in_the_page(tmp_path):
    model = "</script><script>document.title='X'</script>&\u2028"
    column = "Time <img src=x onerror=alert(1)>"
    path = str(tmp_path / "results.csv")
    pd.DataFrame({"Model": [model, "a.onnx"], "Framework": ["onnx"] * 2, "Batch Size": [1, 1],
                  column: [1.0, 2.0]}).to_csv(path, index=False, encoding="utf-8")
    plotter(path, output_path=str(tmp_path / "run"), y_axes=[column]).execute()
    data, layout, text = page_chart(str(tmp_path / "run___Time_<img_src=x_onerror=alert(1)>.html"))
    assert "</script><script>" not in text and "<img" not in text
    assert traces(data) == [(model, (1,)), ("a.onnx", (1,))]
    assert layout["yaxis"]["title"]["text"] == column


@pytest.mark.parametrize("options, error, text", [
    (dict(csv_path="absent.csv"), ValueError, "Provided csv (absent.csv) does not exist!"),
    (dict(x_axis="Date"), ValueError, 'Metric "Date" is not a column in the provided CSV'),
    (dict(y_axes=["Throughput", "Latency"]), ValueError, 'Metric "Latency" is not a column in the provided CSV'),
    (dict(framework="ONNX"), ValueError,
     "Framework \"ONNX\" is not a valid framework. Expecting one of: ['onnx' 'torchscript' 'keras']"),
    (dict(batch_size="eight"), ValueError, "invalid literal for int() with base 10: 'eight'"),
    (dict(csv_path="empty.csv"), ValueError,
     "Provided csv (empty.csv) could not be read: No columns to parse from file"),
])
def test_refusals(tmp_path, monkeypatch, csv_path, figures, options, error, text):
    monkeypatch.chdir(tmp_path)
    open("empty.csv", "w").close()
    with pytest.raises(error) as raised:
        plotter(**dict(dict(csv_path=csv_path), **options))
    assert str(raised.value) == text and figures == []


def test_the_prefix_may_name_folders_that_nothing_makes(tmp_path, monkeypatch, csv_path, figures):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        plotter(csv_path, output_path="plots/run", y_axes=["Throughput"]).execute()
    assert raised.value.filename == "plots/run___Throughput.html" and not os.path.exists("plots")
    os.mkdir("plots")
    plotter(csv_path, output_path="plots/run", y_axes=["Throughput"]).execute()
    assert os.listdir("plots") == ["run___Throughput.html"] and figures == ["page", "page"]


def link_to_a_pipe(path):
    os.mkfifo(path + ".pipe")
    os.symlink(os.path.basename(path) + ".pipe", path)


@pytest.mark.parametrize("make", [os.mkfifo, link_to_a_pipe], ids=["pipe", "link to a pipe"])
def test_a_page_path_that_is_a_pipe_is_refused_at_once(tmp_path, csv_path, named_pipe, make):
    # (named_pipe's alarm ends a test that waits on the pipe)
    page = str(tmp_path / "run___Throughput.html")
    make(page)
    with pytest.raises(OSError, match=r"^\[Errno 22\] Not a regular file: '%s'$" % page):
        plotter(csv_path, output_path=str(tmp_path / "run"), y_axes=["Throughput"]).execute()

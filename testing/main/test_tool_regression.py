"""The benchmark tool's `regression` sub-command: which changes regress, which rows are compared, the
console report and the regression report file."""
import json
import sys

import pandas as pd
import pytest

from tests.tarvex_tool import main as tool_main
from tests.tarvex_tool.tarvex_tool_regressor import ToolRegressor

TIME, THROUGHPUT, SAMPLE = "Batch Inf Time", "Throughput", "Sample Inf Time"


def table(path, rows):
    """A results table of (version, model, batch size, batch time, throughput) rows; framework onnx."""
    frame = pd.DataFrame([dict(zip(["Tarvex Version", "Model", "Batch Size", TIME, THROUGHPUT], row),
                               **{"Framework": "onnx", SAMPLE: row[3]}) for row in rows])
    frame.to_csv(str(path), index=False)
    return str(path)


def regressor(csv_path, metrics, results_json=None):
    return ToolRegressor(type("Args", (), dict(csv_path=csv_path, metrics=metrics, results_json=results_json)))


@pytest.mark.parametrize("metric, before, after, regressed", [
    (TIME, 10, 12, False),            # exactly the allowance
    (TIME, 10, 12.01, True),
    (THROUGHPUT, 100, 80, False),
    (THROUGHPUT, 100, 79.9, True),
    (TIME, 10, 1, False),             # faster is never a regression
    (THROUGHPUT, 100, 1000, False),
    (TIME, 0, 5, True),               # an infinite change
    (THROUGHPUT, 0, 5, False),
    (TIME, 0, 0, False),              # no change to compute
])
def test_relative_change_against_the_allowance(tmp_path, metric, before, after, regressed):
    values = {TIME: (before, 1), THROUGHPUT: (1, before)}[metric], {TIME: (after, 1), THROUGHPUT: (1, after)}[metric]
    check = regressor(table(tmp_path / "t.csv", [("3.5.0", "m.onnx", 1) + values[0], ("3.6.0", "m.onnx", 1) + values[1]]),
                      [metric])
    increase_is_good = metric == THROUGHPUT
    assert check.regressions_in_metric(metric, 0.2, increase_is_good) is regressed
    assert len(check._regressed_models) == int(regressed)


def test_only_like_rows_of_the_last_two_versions_are_compared(tmp_path):
    rows = [
        ("3.4.0", "m.onnx", 1, 1.0, 1),     # older: never compared
        ("3.6.0", "m.onnx", 1, 10.0, 1),
        ("3.6.0", "m.onnx", 8, 10.0, 1),
        ("3.6.0", "gone.onnx", 1, 1.0, 1),  # in one version only
        ("3.5.0", "m.onnx", 8, 30.0, 1),    # batch 8 slowed down from 3.6.0 to 3.5.0 ...
        ("3.5.0", "m.onnx", 1, 10.0, 1),    # ... batch 1 did not (rows in another order)
        ("3.5.0", "new.onnx", 1, 99.0, 1),
    ]
    check = regressor(table(tmp_path / "t.csv", rows), [TIME])
    # versions by first appearance: the last against the one before it, not by number
    assert (check._current_version, check._previous_version) == ("3.5.0", "3.6.0")
    assert check.regressions_in_metric(TIME, 0.2, False) is True
    assert check._regressed_models.to_dict("records") == [
        {"Rel. Change": 2.0, "Model": "m.onnx", "Framework": "onnx", "Batch Size": 8, "Metric": TIME}]


def run_tool(monkeypatch, capsys, argv):
    monkeypatch.setattr(sys, "argv", ["tarvex_tool", "regression"] + argv)
    status = None
    try:
        tool_main.main()
    except SystemExit as exit_info:
        status = exit_info.code
    return status, capsys.readouterr().out


FAILED_TABLE = (
    "+---------------+----------------+-------------+--------------+-----------------+\n"
    "|   Rel. Change | Model          | Framework   |   Batch Size | Metric          |\n"
    "|---------------+----------------+-------------+--------------+-----------------|\n"
    "|           0.5 | <!here>&b.onnx | onnx        |            2 | Batch Inf Time  |\n"
    "|           0.5 | <!here>&b.onnx | onnx        |            2 | Sample Inf Time |\n"
    "+---------------+----------------+-------------+--------------+-----------------+")


def test_failed_report_and_report_file(tmp_path, monkeypatch, capsys):
    csv_path = table(tmp_path / "t.csv", [("3.5.0", "<!here>&b.onnx", 2, 10.0, 100), ("3.6.0", "<!here>&b.onnx", 2, 15.0, 100)])
    report = tmp_path / "report.json"
    status, out = run_tool(monkeypatch, capsys, ["--csv_path", csv_path, "--metrics", TIME, THROUGHPUT, SAMPLE,
                                                 "--results_json", str(report)])
    assert status is None  # returns normally: the tool ends with status 0
    lines = out.split("\n")
    assert lines[:16] == [
        "Found extreme increase in: Batch Inf Time. Allowed degradation: 0.2.",
        "Found extreme increase in: Sample Inf Time. Allowed degradation: 0.2.",
        "", "---------- FAILED REGRESSION ----------",
        "", "Compared Versions:", "\tCurrent:  3.6.0", "\tPrevious: 3.5.0",
        "", "Failed Metrics:", "\t1.Batch Inf Time", "\t2.Sample Inf Time",
        "", "Failed Models:", lines[14], lines[15]]
    assert lines[14].split() == ["Rel.", "Change", "Model", "Framework", "Batch", "Size", "Metric"]
    assert lines[14].startswith(" ") and lines[15].split()[:2] == ["0.5", "<!here>&b.onnx"]
    assert lines[-4:] == ["", "-" * 39, "", ""]
    text = report.read_text()
    assert json.loads(text) == {"NewVersion": "3.6.0", "PreviousVersion": "3.5.0",
                                "FailedMetrics": [TIME, SAMPLE], "AllMetrics": [TIME, THROUGHPUT, SAMPLE],
                                "FailedModelsDF": FAILED_TABLE}
    assert text.startswith('{"NewVersion": "3.6.0", "PreviousVersion"') and text.endswith('"}') and "\n" not in text


def test_passed_report_ends_with_status_0(tmp_path, monkeypatch, capsys):
    csv_path = table(tmp_path / "t.csv", [("3.5.0", "a.onnx", 1, 10.0, 100), ("3.6.0", "a.onnx", 1, 9.0, 110)])
    report = tmp_path / "report.json"
    assert run_tool(monkeypatch, capsys, ["--csv_path", csv_path, "--metrics", TIME, TIME]) == \
        (0, "---------- PASSED REGRESSION ----------\n")
    assert not report.exists()
    run_tool(monkeypatch, capsys, ["--csv_path", csv_path, "--metrics", TIME, TIME, "--results_json", str(report)])
    assert report.read_text() == ('{"NewVersion": "3.6.0", "PreviousVersion": "3.5.0", "FailedMetrics": [], '
                                  '"AllMetrics": ["Batch Inf Time", "Batch Inf Time"], "FailedModelsDF": ""}')


@pytest.mark.parametrize("rows, metrics, error, text", [
    (None, [TIME], FileNotFoundError, "Passed DataFrame path does not exist: {path}"),
    ([("3.5.0", "a", 1, 1.0, 1), ("3.6.0", "a", 1, 1.0, 1)], [TIME, "Model Memory Used"], ValueError,
     "Unexpected metric: Model Memory Used. Known metrics: ['Batch Inf Time', 'Throughput', 'Sample Inf Time']"),
    ([("3.6.0", "a", 1, 1.0, 1)], [TIME], ValueError,
     "The results table {path} holds 1 Tarvex version(s); a regression check needs two to compare"),
])
def test_refusals(tmp_path, rows, metrics, error, text):
    path = str(tmp_path / "t.csv")
    if rows:
        table(path, rows)
    with pytest.raises(error) as raised:
        regressor(path, metrics)
    assert str(raised.value) == text.format(path=path)

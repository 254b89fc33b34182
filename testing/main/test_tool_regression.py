"""The benchmark tool's `regression` sub-command: which changes regress, which rows are compared, the
console report and the regression report file; and, for every sub-command that reads a file named on
its command line, a pipe given there is refused."""
import json
import os
import shutil
import subprocess
import sys

import pandas as pd
import pytest

from conftest import BUILD_DIR, ROOT, open_temp_folder
from tests.tarvex_tool import main as tool_main
from tests.tarvex_tool.tarvex_tool_regressor import ToolRegressor

TIME, THROUGHPUT, SAMPLE = "Batch Inf Time", "Throughput", "Sample Inf Time"


def table(path, rows, batch_sizes=True):
    """A results table of (version, model, batch size, batch time, throughput) rows; framework onnx."""
    frame = pd.DataFrame([dict(zip(["Tarvex Version", "Model", "Batch Size", TIME, THROUGHPUT], row),
                               **{"Framework": "onnx", SAMPLE: row[3]}) for row in rows])
    if not batch_sizes:
        frame = frame.drop(columns="Batch Size")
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


def test_without_batch_sizes_a_model_and_framework_are_compared(tmp_path):
    rows = [("3.5.0", "m.onnx", 1, 10.0, 1), ("3.5.0", "n.onnx", 1, 10.0, 1),
            ("3.6.0", "m.onnx", 1, 10.0, 1), ("3.6.0", "n.onnx", 1, 15.0, 1)]
    check = regressor(table(tmp_path / "t.csv", rows, batch_sizes=False), [TIME])
    assert check.regressions_in_metric(TIME, 0.2, False) is True
    assert check._regressed_models.to_dict("records") == [
        {"Rel. Change": 0.5, "Model": "n.onnx", "Framework": "onnx", "Metric": TIME}]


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


@pytest.mark.parametrize("versions", [("3", "4"), ("3.9", "3.10")])
def test_versions_stay_text_in_the_report(tmp_path, monkeypatch, capsys, versions):
    old, new = versions
    csv_path = table(tmp_path / "t.csv", [(old, "a.onnx", 1, 10.0, 100), (new, "a.onnx", 1, 20.0, 100)])
    report = tmp_path / "report.json"
    run_tool(monkeypatch, capsys, ["--csv_path", csv_path, "--metrics", TIME, "--results_json", str(report)])
    written = json.loads(report.read_text())
    assert (written["NewVersion"], written["PreviousVersion"], written["FailedMetrics"]) == (new, old, [TIME])


def test_models_without_a_batch_size_in_common_are_named(tmp_path, monkeypatch, capsys):
    rows = [("3.5.0", "a.onnx", 1, 10.0, 100), ("3.5.0", "b.onnx", 1, 10.0, 100), ("3.5.0", "c.onnx", 1, 10.0, 100),
            ("3.6.0", "a.onnx", 8, 90.0, 100),  # only at another batch size: nothing to compare it with
            ("3.6.0", "b.onnx", 1, 10.0, 100), ("3.6.0", "b.onnx", 4, 10.0, 100),  # batch 1 in common
            ("3.6.0", "d.onnx", 2, 10.0, 100)]  # new: nothing to compare
    report = tmp_path / "report.json"
    status, out = run_tool(monkeypatch, capsys, ["--csv_path", table(tmp_path / "t.csv", rows), "--metrics", TIME,
                                                 "--results_json", str(report)])
    assert (status, out) == (0, "Not compared: a.onnx with onnx has no batch size in common between 3.6.0 and 3.5.0.\n"
                                "---------- PASSED REGRESSION ----------\n")
    written = json.loads(report.read_text())
    assert list(written) == ["NewVersion", "PreviousVersion", "FailedMetrics", "AllMetrics", "FailedModelsDF",
                             "UncomparedModels"]
    assert written["UncomparedModels"] == [{"Model": "a.onnx", "Framework": "onnx"}]


@pytest.fixture
def report_writing(tmp_path):
    """A table with a regression and a report path that holds an earlier report."""
    csv_path = table(tmp_path / "t.csv", [("3.5.0", "a.onnx", 1, 10.0, 100), ("3.6.0", "a.onnx", 1, 20.0, 100)])
    report = tmp_path / "report.json"
    report.write_text('{"earlier": true}')
    return regressor(csv_path, [TIME], str(report)), report


@pytest.mark.parametrize("failing, error, names_report", [
    ("json.dumps", TypeError, False),   # nothing reaches the disk
    ("os.fsync", OSError, True),        # the new text is partly written
    ("os.replace", OSError, True),
])
def test_a_report_that_fails_leaves_the_earlier_one_whole(report_writing, monkeypatch, failing, error, names_report):
    check, report = report_writing
    module, name = failing.split(".")

    def fail(*args, **kwargs):
        raise (TypeError("Object of type int64 is not JSON serializable") if error is TypeError
               else OSError(5, "Input/output error", args[0]))

    monkeypatch.setattr({"json": json, "os": os}[module], name, fail)
    with pytest.raises(error) as raised:
        check._export_regression_data_to_json([TIME])
    monkeypatch.undo()
    assert report.read_text() == '{"earlier": true}'
    assert sorted(os.listdir(str(report.parent))) == ["report.json", "t.csv"]  # no partial file left
    if names_report:
        assert raised.value.filename == str(report) and str(report) in str(raised.value)


def test_report_replaces_the_file_a_link_points_to(report_writing, tmp_path):
    check, report = report_writing
    os.chmod(str(report), 0o640)
    link = tmp_path / "link.json"
    link.symlink_to(report)
    check._results_json_path = str(link)
    check._export_regression_data_to_json([TIME])
    assert link.is_symlink() and json.loads(report.read_text())["FailedMetrics"] == [TIME]
    assert os.stat(str(report)).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("rows, metrics, error, text", [
    (None, [TIME], FileNotFoundError, "Passed DataFrame path does not exist: {path}"),
    ("", [TIME], ValueError, "The results table {path} could not be read: No columns to parse from file"),
    ("Tarvex Version,Model,Batch Inf Time\n3.5.0,a,1\n3.6.0,a,1\n", [TIME], ValueError,
     'The results table {path} has no column "Framework"'),
    ([("3.5.0", "a", 1, 1.0, 1), ("3.6.0", "a", 1, 1.0, 1)], [TIME, "Model Memory Used"], ValueError,
     "Unexpected metric: Model Memory Used. Known metrics: ['Batch Inf Time', 'Throughput', 'Sample Inf Time']"),
    ([("3.5.0", "a", 1, 1.0, 1), ("3.6.0", "a", 1, 1.0, 1)], [TIME, "Model Memory Used"], ValueError,
     "Unexpected metric: Model Memory Used. Known metrics: ['Batch Inf Time', 'Throughput', 'Sample Inf Time']"),
    ([("3.6.0", "a", 1, 1.0, 1)], [TIME], ValueError,
     "The results table {path} holds 1 Tarvex version(s); a regression check needs two to compare"),
])
def test_refusals(tmp_path, rows, metrics, error, text):
    path = str(tmp_path / "t.csv")
    if isinstance(rows, str):
        with open(path, "w") as file:
            file.write(rows)
    elif rows:
        table(path, rows)
    with pytest.raises(error) as raised:
        regressor(path, metrics)
    assert str(raised.value) == text.format(path=path)


@pytest.mark.parametrize("subcommand, options", [
    ("regression", ["--metrics", TIME, "--csv_path"]),
    ("plot", ["--x_axis", "Model", "--y_axes", TIME, "--csv_path"]),
    ("slack", ["--plot_paths", "r___Throughput.html", "--regression_json"]),
])
@pytest.mark.parametrize("make, error", [
    (os.mkfifo, "OSError: [Errno 22] Not a regular file: %r\n"),
    (os.mkdir, "IsADirectoryError: [Errno 21] Is a directory: %r\n"),
])
def test_a_pipe_given_as_input_file_is_refused(tmp_path, subcommand, options, make, error):
    pipe = str(tmp_path / "input")
    make(pipe)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, os.path.join(ROOT, "standins")]),
               VESK_STANDIN_OUTBOX=str(tmp_path / "outbox.jsonl"))
    command = [sys.executable, os.path.join(ROOT, "scripts", "tarvex_tool"), subcommand] + options + [pipe]
    try:
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail("reading the pipe never ended")
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.endswith(error % pipe)


def launch(argv, env=None, **settings):
    """The tool as a user starts it, through its launcher."""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, **(env or {}))
    return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "tarvex_tool")] + argv, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300,
                          stdin=subprocess.DEVNULL, **settings)


@pytest.mark.parametrize("rows, metrics, message", [
    ([("3.6.0", "a", 1, 1.0, 1)], [TIME],
     "The results table {path} holds 1 Tarvex version(s); a regression check needs two to compare"),
    ([("3.5.0", "a", 1, 1.0, 1), ("3.6.0", "a", 1, 1.0, 1)], ["Latency"],
     "Unexpected metric: Latency. Known metrics: ['Batch Inf Time', 'Throughput', 'Sample Inf Time']"),
])
def test_a_table_the_check_cannot_use_ends_with_its_message_alone(tmp_path, rows, metrics, message):
    path = table(tmp_path / "t.csv", rows)
    run = launch(["regression", "--csv_path", path, "--metrics"] + metrics)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", message.format(path=path) + "\n")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="another user is simulated from root")
def test_a_report_in_a_folder_that_takes_no_new_file_is_written_where_it_is():
    shared = open_temp_folder("tool-report-")  # every file here must be reachable by that user
    try:
        home = os.path.join(shared, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        csv_path = table(os.path.join(shared, "t.csv"), [("3.5.0", "a.onnx", 1, 10.0, 100), ("3.6.0", "a.onnx", 1, 20.0, 100)])
        folder = os.path.join(shared, "reports")
        os.mkdir(folder)
        report = os.path.join(folder, "report.json")
        with open(report, "w") as f:
            f.write('{"earlier": true, "padding": "%s"}' % ("x" * 500))  # longer than the new report
        os.chmod(report, 0o666)
        os.chmod(folder, 0o555)

        def as_other_user():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        run = launch(["regression", "--csv_path", csv_path, "--metrics", TIME, "--results_json", report],
                     env={"HOME": home}, cwd=home, preexec_fn=as_other_user)
        assert run.returncode == 0, run.stderr
        with open(report) as f:
            assert json.load(f)["FailedMetrics"] == [TIME]
        assert os.listdir(folder) == ["report.json"] and os.stat(report).st_mode & 0o777 == 0o666
    finally:
        os.chmod(os.path.join(shared, "reports"), 0o755)
        shutil.rmtree(shared)

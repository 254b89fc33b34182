"""The benchmark tool's `slack` sub-command, on the stand-in chat and storage clients of `vesk_infra`."""
import json
import os
import subprocess
import sys
import types

import pytest

from conftest import BUILD_DIR, ROOT
from tests.tarvex_tool.tarvex_tool_slacker import ToolSlacker

STANDINS = os.path.join(ROOT, "standins")
TABLE = "+----+\n| <!channel>&a.onnx |\n+----+"
ESCAPED_TABLE = "+----+\n| &lt;!channel&gt;&amp;a.onnx |\n+----+"


@pytest.fixture
def infra(monkeypatch):
    """The stand-in clients, importable for this test only; their record of sent messages."""
    monkeypatch.syspath_prepend(STANDINS)
    for name in [n for n in sys.modules if n.split(".")[0] == "vesk_infra"]:
        monkeypatch.delitem(sys.modules, name)
    from vesk_infra.data_connection import s3_connector, slack_manager
    monkeypatch.setattr(slack_manager, "SENT", [])
    return types.SimpleNamespace(sent=slack_manager.SENT, storage=s3_connector)


def report_file(tmp_path, **entries):
    report = dict(NewVersion="3.6.0", PreviousVersion="3.5.0", FailedMetrics=["Throughput"],
                  AllMetrics=["Batch Inf Time", "Throughput"], FailedModelsDF=TABLE)
    report.update(entries)
    path = tmp_path / "report.json"
    path.write_text(json.dumps({k: v for k, v in report.items() if v != "absent"}))
    return str(path)


def slacker(report, plot_paths=("plots/run___Throughput.html",), channel=None):
    return ToolSlacker(types.SimpleNamespace(channel=channel, plot_paths=list(plot_paths), regression_json=report))


def texts(message):
    return [block["text"]["text"] for block in message["blocks"] if block["type"] == "section"]


def test_message_blocks_in_order(tmp_path, infra):
    slacker(report_file(tmp_path), ["/tmp/runs/x/run___Batch_Inf_Time.html", "run___Throughput.html"]).execute()
    (message,) = infra.sent
    assert message["channel"] == "tarvex_regression_results"
    blocks = message["blocks"]
    assert [block["type"] for block in blocks] == ["divider", "header"] + ["divider", "section"] * 4 + ["divider"]
    assert blocks[1] == {"type": "header", "text": {"type": "plain_text", "text": "Tarvex Regression Results",
                                                      "emoji": True}}
    assert all(list(block["text"]) == ["type", "text"] and block["text"]["type"] == "mrkdwn"
               for block in blocks if block["type"] == "section")
    versions, metrics, failures, plots = texts(message)
    assert versions == (":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t 3.6.0\n\n\t - Previous:  \t3.5.0"
                        "\n\n\t - Pipelines: \t " + ToolSlacker.CI_PIPELINES_LINK)
    assert metrics == (":robot_face:  *Metrics*\n\n\n\t - Batch Inf Time:\t:white_check_mark:"
                       "\n\n\t - Throughput:\t:x:")
    # the table's file names cannot address the channel
    assert failures == ":robot_face:  *Failures*\n\n " + ESCAPED_TABLE
    heading, first, second = plots.split("\n\n")
    assert heading == ":robot_face:  *Interactive Plots*"
    for line, name, label in [(first, "run___Batch_Inf_Time.html", "Batch Inf Time"),
                              (second, "run___Throughput.html", "Throughput")]:
        assert line.startswith("\t:chart_with_upwards_trend: <") and line.endswith("|%s>" % label)
        link = line[len("\t:chart_with_upwards_trend: <"):-len("|%s>" % label)].replace("&amp;", "&")
        assert "/%s/Development/Plots/%s?" % (ToolSlacker.REGRESSION_BUCKET_NAME, name) in link
        assert infra.storage.verify(link) and "&" not in line.replace("&amp;", "")


@pytest.mark.parametrize("entries, metrics_body, failures_body", [
    (dict(FailedMetrics=[]), "\t - Batch Inf Time:\t:white_check_mark:\n\n\t - Throughput:\t:white_check_mark:",
     "\t - None\t:mechanical_arm:"),
    (dict(FailedMetrics=[], FailedModelsDF="absent"), None, "\t - None\t:mechanical_arm:"),
    (dict(FailedModelsDF=None), None, "\t - Could not find failures"),
    (dict(FailedMetrics=["Latency"], AllMetrics=["Throughput", "Throughput"]),
     "\t - Throughput:\t:white_check_mark:\n\n\t - Throughput:\t:white_check_mark:", " " + ESCAPED_TABLE),
    (dict(AllMetrics=[]), "", None),
])
def test_metrics_and_failures_sections(tmp_path, infra, entries, metrics_body, failures_body):
    sender = slacker(report_file(tmp_path, **entries))
    if metrics_body is not None:
        assert sender._formatted_metrics_section() == metrics_body
    if failures_body is not None:
        assert sender._formatted_failures_section() == failures_body


@pytest.mark.parametrize("all_metrics, plot_paths, labels", [
    (["Throughput", "Batch Inf Time"], ["a/r___Batch_Inf_Time.html", "r___Throughput.html"],
     ["Batch Inf Time", "Throughput"]),
    (["Sample Inf Time", "Batch Inf Time"], ["r___Batch_Inf_Time_and_Sample_Inf_Time.html"], ["Sample Inf Time"]),
    ([], ["r___Throughput.html", "r___Throughput.html"], ["Plot URL", "Plot URL"]),
    (["Throughput"], ["r___Latency.html"], ["Plot URL"]),
])
def test_plot_labels(tmp_path, infra, all_metrics, plot_paths, labels):
    body = slacker(report_file(tmp_path, AllMetrics=all_metrics), plot_paths)._formatted_plot_section()
    assert [line.rsplit("|", 1)[1] for line in body.split("\n\n")] == [label + ">" for label in labels]


@pytest.mark.parametrize("channel", ["benchmarks", ""])
def test_given_channel_is_used_unchanged(tmp_path, infra, channel):
    slacker(report_file(tmp_path), channel=channel).execute()
    assert infra.sent[0]["channel"] == channel


def test_nothing_is_sent_when_a_step_fails(tmp_path, infra, monkeypatch):
    with pytest.raises(FileNotFoundError, match="^Could not find regression JSON!$"):
        slacker(str(tmp_path / "absent.json"))
    with pytest.raises(KeyError):
        slacker(report_file(tmp_path, NewVersion="absent")).execute()

    def refuse(self, bucket, key, expiration):
        raise PermissionError("access denied")

    monkeypatch.setattr(infra.storage.S3Connector, "create_presigned_download_url", refuse)
    with pytest.raises(PermissionError):
        slacker(report_file(tmp_path)).execute()
    assert infra.sent == []


def test_the_command_through_the_launcher(tmp_path):
    outbox = tmp_path / "outbox.jsonl"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, STANDINS]), VESK_STANDIN_OUTBOX=str(outbox))
    command = [sys.executable, os.path.join(ROOT, "scripts", "tarvex_tool"), "slack", "--channel", "ci",
               "--plot_paths", "r___Throughput.html", "--regression_json", report_file(tmp_path)]
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    (message,) = [json.loads(line) for line in outbox.read_text().splitlines()]
    assert message["channel"] == "ci" and len(message["blocks"]) == 11

    # where the infrastructure library is missing, only this sub-command fails
    env["PYTHONPATH"] = BUILD_DIR
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and "ModuleNotFoundError: No module named 'vesk_infra'" in run.stderr

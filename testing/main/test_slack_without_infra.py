"""The `slack` sub-command where its infrastructure library cannot be imported: the tool ends with one
line that names the package and the interpreter's reason, and status 1, instead of a traceback."""
import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT

NEEDS = "The slack sub-command needs the package vesk_infra, which could not be imported "


def partial_infra(folder):
    """A vesk_infra that has its chat client but not its storage client."""
    package = folder / "vesk_infra" / "data_connection"
    package.mkdir(parents=True)
    (folder / "vesk_infra" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "slack_manager.py").write_text("class SlackManager:\n    pass\n")
    return str(folder)


@pytest.mark.parametrize("infra, reason", [
    (None, "(ModuleNotFoundError: No module named 'vesk_infra')"),
    (partial_infra, "(ModuleNotFoundError: No module named 'vesk_infra.data_connection.s3_connector')"),
], ids=["missing", "without-its-storage-client"])
def test_a_missing_infrastructure_library_ends_the_tool_with_one_line(tmp_path, infra, reason):
    report = tmp_path / "report.json"
    report.write_text(json.dumps({"NewVersion": "3.6.0", "PreviousVersion": "3.5.0", "FailedMetrics": [],
                                  "AllMetrics": ["Throughput"], "FailedModelsDF": None}))
    path = [BUILD_DIR] + ([infra(tmp_path / "site")] if infra else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "tarvex_tool"), "slack",
                          "--regression_json", str(report), "--plot_paths", "run___Throughput.html"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", NEEDS + reason + "\n")

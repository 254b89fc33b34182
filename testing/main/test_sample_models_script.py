"""examples/make_sample_models.py as the README gives it: started by path with the project's interpreter,
it finds the library of the checkout, writes its folder whole or not at all, and leaves nothing in the
temporary folder."""
import os
import subprocess
import sys

import pytest

from conftest import ROOT

SCRIPT = os.path.join(ROOT, "examples", "make_sample_models.py")
SAMPLES = ["models_metadata.json", "sample_keras.h5", "sample_onnx.onnx", "sample_openvino.pkl",
           "sample_pytorch.package", "sample_tf2.zip", "sample_tflite.tflite", "sample_torchscript.pth"]


def make_samples(tmp_path, pythonpath=None):
    """Runs the script on tmp_path/models from the checkout, in a user's environment (no PYTHONPATH
    unless given, bytecode written) with tmp_path/temp, empty, as the temporary folder."""
    (tmp_path / "temp").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "temp"))
    for name in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE"):
        env.pop(name, None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    return subprocess.run([sys.executable, os.path.relpath(SCRIPT, ROOT), str(tmp_path / "models")], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=900)


FOLDERS = {"a new folder": [], "a folder with a file of its own": ["notes.txt"]}


def folder_of(tmp_path, before):
    if before:
        (tmp_path / "models").mkdir()
        (tmp_path / "models" / "notes.txt").write_text("kept\n")


@pytest.mark.parametrize("before", list(FOLDERS.values()), ids=list(FOLDERS))
def test_the_readmes_command_writes_every_sample_and_nothing_else(tmp_path, before):
    folder_of(tmp_path, before)
    run = make_samples(tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.endswith("\n" + str(tmp_path / "models" / "models_metadata.json") + "\n"), run.stdout
    assert sorted(os.listdir(str(tmp_path / "models"))) == sorted(SAMPLES + before)
    assert sorted(os.listdir(str(tmp_path))) == ["models", "temp"]
    # TensorFlow's generated code and its bytecode (__pycache__) went with the run's own temporary folder
    assert os.listdir(str(tmp_path / "temp")) == []


@pytest.mark.parametrize("before", list(FOLDERS.values()), ids=list(FOLDERS))
def test_a_run_that_fails_halfway_leaves_the_folder_as_it_was(tmp_path, before):
    """A project's own `tests` package on the import path shadows the library's: the run fails at the
    OpenVINO sample, after the Torch ones were written."""
    folder_of(tmp_path, before)
    (tmp_path / "project" / "tests").mkdir(parents=True)
    (tmp_path / "project" / "tests" / "__init__.py").write_text("")
    run = make_samples(tmp_path, pythonpath=str(tmp_path / "project"))
    assert run.returncode != 0
    assert "No module named 'tests.test_utils'" in run.stderr, run.stderr
    assert sorted(os.listdir(str(tmp_path))) == (["models", "project", "temp"] if before else ["project", "temp"])
    if before:
        assert os.listdir(str(tmp_path / "models")) == before
    assert os.listdir(str(tmp_path / "temp")) == []

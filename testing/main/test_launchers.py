"""The launchers in scripts/, started from a project folder of the user's that holds modules named as
the ones they import (its own `tests` package, a `tests.py`, a `numpy.py`): each imports the project's
build and the installed packages, never the folder's files.

The suite runners are stopped at their text runner (a sitecustomize on PYTHONPATH makes it run an empty
suite and say which `tests` module got there), so no suite really runs."""
import os
import subprocess

import pytest

from conftest import ROOT

PROJECT_BUILD = os.path.join(ROOT, "build", "python")
# What a module of the user's folder does when it is imported: it leaves a note beside itself and fails.
SHADOW = ("import os\n"
          "with open(os.path.join(%r, 'shadow-imported'), 'a') as note:\n"
          "    note.write(__name__ + '\\n')\n"
          "raise ImportError('the working folder\\'s own ' + __name__)\n")
FOLDERS = {"tests-package": "tests/__init__.py", "tests-module": "tests.py", "numpy-module": "numpy.py"}
RUNNER_STOP = """\
import sys
import unittest

_run = unittest.TextTestRunner.run


def run(self, test):
    print("suites reached from", getattr(sys.modules.get("tests"), "__file__", None), flush=True)
    return _run(self, unittest.TestSuite())


unittest.TextTestRunner.run = run
"""
REACHED = "suites reached from " + os.path.join(PROJECT_BUILD, "tests.")

# launcher, its arguments, its exit status, what it says once it runs on the project's modules
LAUNCHERS = [
    ("onnx_to_trt", ["missing.onnx", "missing.pkl", "fp16", "8"], 1, "onnx_to_trt: no GPU is visible"),
    ("onnx_to_openvino", [], 0, "Ran inference successfully, model output: (1, 8)"),
    ("tarvex_test_suite", [], 0, REACHED),
    ("tarvex_installation_test_suite", [], 0, REACHED),
    ("run_tests_in_venv", [], 0, REACHED),
    ("tarvex_tool", ["--help"], 0, "usage: tarvex_tool"),
]


@pytest.fixture(scope="module")
def runner_stop(tmp_path_factory):
    folder = tmp_path_factory.mktemp("runner-stop")
    (folder / "sitecustomize.py").write_text(RUNNER_STOP)
    return str(folder)


@pytest.mark.parametrize("folder", sorted(FOLDERS))
@pytest.mark.parametrize("launcher, args, status, said",
                         [pytest.param(*case, id=case[0], marks=pytest.mark.xdist_group("launcher-" + case[0]))
                          for case in LAUNCHERS])
def test_a_launcher_imports_the_project_not_the_working_folder(tmp_path, runner_stop, folder, launcher, args,
                                                               status, said):
    shadow = tmp_path / FOLDERS[folder]
    shadow.parent.mkdir(exist_ok=True)
    shadow.write_text(SHADOW % str(tmp_path))
    env = dict(os.environ, PYTHONPATH=runner_stop)
    proc = subprocess.run([os.path.join(ROOT, "scripts", launcher)] + args, cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=600)
    output = proc.stdout + proc.stderr
    assert not (tmp_path / "shadow-imported").exists(), output
    assert proc.returncode == status and said in output, output

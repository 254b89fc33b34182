"""Paths a careless or hostile caller may hand to loading and detection: devices and pipes, which
would be read forever, are refused before anything reads them."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

CHILD = """
import sys
import tarvex
from tarvex.common.exceptions import FailedToLoadCheckpointError
from tarvex.common.framework_detection import FrameworkDetector
path, how = sys.argv[1], sys.argv[2]
try:
    if how == "detect":
        FrameworkDetector.detect_framework(path)
    elif how == "load-detected":
        tarvex.load(path)
    else:
        tarvex.load(path, framework_type=how)
except FailedToLoadCheckpointError as error:
    print("refused:", error)
"""


@pytest.fixture
def fifo(tmp_path):
    path = str(tmp_path / "model.onnx")
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("how", ["detect", "load-detected", "onnx", "tflite"])
@pytest.mark.parametrize("special", ["/dev/zero", "fifo"])
def test_devices_and_pipes_are_refused_before_reading(fifo, special, how):
    path = fifo if special == "fifo" else special
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, path, how], env=env, capture_output=True, text=True,
                              timeout=90, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail("reading %s never ended" % path)
    assert proc.returncode == 0, proc.stderr
    assert "refused: The model path %s is neither a regular file nor a folder." % path in proc.stdout

"""A test run leaves nothing in the system's temporary folder (see conftest.py): here a run of the
TensorFlow framework suite's tests, whose adapters unpack the sample archive into new folders of the
temporary folder and whose suite downloads the sample to a fixed path in /tmp."""
import os
import subprocess
import sys

import pytest

from conftest import ROOT

SUITE_SAMPLE = "/tmp/tf_model.zip"


# the suite's sample lies at a fixed path: never beside another run of the suite
@pytest.mark.xdist_group("framework-suite-tensorflow")
def test_a_run_of_the_tensorflow_suite_leaves_nothing_behind(tmp_path):
    system_temp = tmp_path / "temp"
    system_temp.mkdir()
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "tensorflow",
                           os.path.join("testing", "main", "test_framework_suite.py")],
                          cwd=ROOT, env=dict(os.environ, TMPDIR=str(system_temp)), capture_output=True, text=True,
                          timeout=900)
    assert proc.returncode == 0 and "3 passed" in proc.stdout, proc.stdout + proc.stderr
    assert os.listdir(str(system_temp)) == []
    assert not os.path.exists(SUITE_SAMPLE)

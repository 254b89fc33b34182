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


# The tests that hand folders to another user (as root) and those that compare texts naming files in
# the temporary folder: all of them in the shortest run that shows each kind.
PRIVATE_TEMP_TESTS = [
    "testing/core/test_checkpoint_files.py::test_a_user_extracts_lifts_and_removes_folders_the_archive_shuts",
    "testing/core/test_tool_records.py::test_a_run_that_makes_another_users_table_anew_keeps_its_owner",
    "testing/main/test_tool_regression.py::test_a_report_in_a_folder_that_takes_no_new_file_is_written_where_it_is",
    "testing/main/test_onnx_to_trt.py::test_a_bundle_is_written_as_far_as_its_folder_and_its_mode_allow",
    "testing/main/test_setup_and_build_scripts.py::test_a_pyenv_folder_the_user_cannot_read_is_named",
    "testing/core/test_openvino_checkpoint.py::test_bundle_that_would_crash_or_exhaust_memory_is_refused",
]


def test_a_run_in_a_private_temporary_folder_of_a_long_name(tmp_path):
    """A TMPDIR as many users have one, closed to others (mode 0700), and of a long path: the tests pass
    there as in the system's, and leave it empty."""
    private = tmp_path / ("private-" + "x" * max(1, 150 - len(str(tmp_path))))
    private.mkdir()
    private.chmod(0o700)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs"] + PRIVATE_TEMP_TESTS,
                          cwd=ROOT, env=dict(os.environ, TMPDIR=str(private)), capture_output=True, text=True,
                          timeout=900)
    assert proc.returncode == 0 and " passed" in proc.stdout.splitlines()[-1], proc.stdout + proc.stderr
    if os.geteuid() == 0:  # as root all run, unless another user cannot reach this interpreter at all
        skipped = [line for line in proc.stdout.splitlines() if line.startswith("SKIPPED")]
        assert all("another user cannot run" in line for line in skipped), proc.stdout
    assert os.listdir(str(private)) == []

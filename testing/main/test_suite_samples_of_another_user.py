"""A framework suite keeps its sample at a fixed path in /tmp. Where a file that this user may not write
lies there (another user's run left its sample, or a file without write permission), the suite's tests
run as a user would run them: the suite says which file is in the way and whose it is, the run removes
nothing it did not write, and the test wrappers show the suite's own error.

The tests run as another user (nobody), from root, in a mount namespace of their own whose /tmp holds
the samples in the way (root's, as a run of root leaves them, or nobody's own without write
permission): nothing of the machine's /tmp is touched, so they may run beside anything.
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import BUILD_DIR, ROOT

NOBODY = 65534
SUITE_TESTS = {  # a test of the project that runs a suite, and the fixed sample path it meets first
    "testing/main/test_framework_suite.py::test_the_suite_passes_on_its_framework[openvino]":
        "/tmp/openvino_model_mac_batchsize_1.pkl",
    "testing/main/test_framework_suite.py::test_the_suite_passes_on_its_framework[tensorflow]": "/tmp/tf_model.zip",
    "testing/main/test_framework_suite.py::test_the_suite_passes_on_its_framework[keras]": "/tmp/keras_mobilenetv2.h5",
    "testing/main/test_framework_suite.py::test_the_suite_passes_on_its_framework[tflite]": "/tmp/tflite_model.tflite",
    "testing/main/test_framework_suite.py::test_a_planted_fault_fails_its_check[tflite-a-lost-static-batch-size]":
        "/tmp/tflite_model.tflite",
    "testing/main/test_torch_suites.py::test_a_suite_fails_an_adapter_that_loses_an_output[pytorch]":
        "/tmp/pytorch_packed_model.pt",
    "testing/main/test_torch_suites.py::test_a_suite_fails_an_adapter_that_loses_an_output[torchscript]":
        "/tmp/torchscript_model.pth",
    "testing/main/test_onnx_suite.py::test_the_suite_passes_on_onnx_runtime": "/tmp/return_model_input.onnx",
    "testing/main/test_onnx_suite.py::test_a_planted_fault_fails_its_check[dropped-output]":
        "/tmp/return_model_input.onnx",
}
KEPT = b"a sample that another run left\n"

# Run as root inside a mount namespace of its own: a /tmp of its own holding the samples in the way,
# then the tests as nobody; prints what the run reported and what the samples hold afterwards.
AS_ANOTHER_USER = r"""
import json, os, subprocess, sys
spec = json.loads(sys.argv[1])
subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tarvex-samples", "/tmp"], check=True)
for path in spec["blocked"]:
    with open(path, "wb") as f:
        f.write(spec["kept"].encode())
    os.chown(path, spec["owner"], spec["owner"])
    os.chmod(path, spec["mode"])
os.mkdir("/tmp/run", 0o700)
os.chown("/tmp/run", spec["uid"], spec["uid"])

def drop():
    os.setgroups([])
    os.setgid(spec["uid"])
    os.setuid(spec["uid"])

# in a working folder of nobody's own (the detection helpers fetch their font into it)
run = subprocess.run(spec["command"], cwd="/tmp/run", env=dict(spec["env"], TMPDIR="/tmp/run", HOME="/tmp/run"),
                     preexec_fn=drop, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
junit = "/tmp/run/junit.xml"
print(json.dumps({"returncode": run.returncode, "output": run.stdout,
                  "junit": open(junit).read() if os.path.exists(junit) else "",
                  "files": {path: [os.lstat(path).st_uid, open(path, "rb").read().decode()]
                            for path in spec["blocked"] if os.path.exists(path)}}))
"""


def user_named(uid):
    try:
        return "%s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def child_environment():
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_")}
    env.update(TARVEX_BUILD_DIR=BUILD_DIR, PYTHONDONTWRITEBYTECODE="1")
    return env


def pytest_command(junit):
    return [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", junit] + list(SUITE_TESTS)


def run_as_nobody(tests, owner, mode):
    """Runs `tests` as nobody over their samples, owned by `owner` with `mode`, in a /tmp of their own:
    (the run's report, {path: [owner, content]} of the samples afterwards). Skips where no mount
    namespace can be made."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare to make a /tmp of the test's own")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    if probe.returncode != 0:
        pytest.skip("no mount namespace can be made here: %s" % probe.stderr.decode().strip())
    spec = {"blocked": sorted(set(SUITE_TESTS[test] for test in tests)), "kept": KEPT.decode(), "owner": owner,
            "mode": mode, "uid": NOBODY, "env": child_environment(),
            "command": [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", ROOT, "--junitxml",
                        "/tmp/run/junit.xml"] + [os.path.join(ROOT, test) for test in tests]}
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", AS_ANOTHER_USER,
                           json.dumps(spec)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    return report, {path: [uid, content.encode()] for path, (uid, content) in report["files"].items()}


def outcomes(junit):
    """{test id: [(failure or error, its text), ...]} of a JUnit XML report (a test whose teardown failed
    too is reported twice)."""
    found = {}
    for case in ElementTree.fromstring(junit).iter("testcase"):
        test_id = "%s.py::%s" % (case.get("classname").replace(".", "/"), case.get("name"))
        found.setdefault(test_id, []).extend((kind.tag, (kind.get("message") or "") + "\n" + (kind.text or ""))
                                             for kind in case if kind.tag in ("failure", "error"))
    return found


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="another user is simulated from root")
@pytest.mark.parametrize("owner, mode, tests, remedy", [
    # root ran the tests before: every suite meets root's sample
    (0, 0o644, list(SUITE_TESTS), "Remove it (its owner or root may), or run the suite as " + user_named(0)),
    # the user's own sample, which the user may not write
    (NOBODY, 0o444, ["testing/main/test_framework_suite.py::test_the_suite_passes_on_its_framework[tflite]"],
     "Remove it, or make it writable"),
], ids=["root's-samples", "own-read-only-sample"])
def test_a_sample_path_this_user_may_not_write_is_named_with_its_owner_and_kept(owner, mode, tests, remedy):
    report, files = run_as_nobody(tests, owner, mode)
    text = report["output"]
    assert report["junit"], text
    found = outcomes(report["junit"])
    assert sorted(found) == sorted(tests), text
    for test_id in tests:
        # each test fails once, on the suite's error: nothing more at its teardown, no error of a wrapper
        assert [kind for kind, _ in found[test_id]] == ["failure"], (test_id, found[test_id])
        failure = found[test_id][0][1]
        said = ("The suite's sample file %s is in the way: it belongs to %s, mode %04o, and this user, %s, may not "
                "write it. %s" % (SUITE_TESTS[test_id], user_named(owner), mode, user_named(NOBODY), remedy))
        assert said in failure, (test_id, failure)
        assert "AttributeError" not in failure, (test_id, failure)
    # what lay there before lies there still: the run wrote none of it, and removed none of it
    assert files == {SUITE_TESTS[test]: [owner, KEPT] for test in tests}, text

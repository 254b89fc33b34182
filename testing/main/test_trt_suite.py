"""The TensorRT suite runs in a child process that sees a GPU: a fake GPUtil reports one, and the
TensorRT and PyCUDA stand-ins stand for the platform (see trt_suite_checks.py).

The suite downloads to fixed paths under /tmp: every test that runs it starts from this one file.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# One GPU with its memory figures, as GPUtil describes a board.
FAKE_GPUTIL = '''
class GPU:
    id, name = 0, "stand-in GPU"
    memoryTotal, memoryUsed, memoryFree, memoryUtil = 8192.0, 512.0, 7680.0, 0.0625


def getGPUs():
    return [GPU()]
'''


def test_the_tensorrt_suite_on_the_standins(python_child, tmp_path):
    (tmp_path / "GPUtil.py").write_text(FAKE_GPUTIL)
    checks = os.path.join(ROOT, "testing", "main", "trt_suite_checks.py")
    proc = python_child("import sys, pytest\nsys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', %r]))" % checks,
                        env={"PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "standins")])},
                        check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "4 passed" in proc.stdout, proc.stdout


def test_without_tensorrt_the_suite_holds_no_checks():
    import unittest
    from tests.unit_tests.test_inferencers import test_trt_inferencer as suite_module
    assert suite_module.TestTRTInferencer.__bases__ == (unittest.TestCase,)
    assert unittest.TestLoader().loadTestsFromModule(suite_module).countTestCases() == 0
    assert not hasattr(suite_module, "AbstractInferencerTest")

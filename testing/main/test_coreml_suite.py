"""The Core ML suite runs in a child process on the Core ML tools stand-in (see coreml_suite_checks.py).

Its sample lies in a new temporary folder per run, so nothing here needs to keep it on one worker; the
child is started from this one file.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_core_ml_suite_on_the_standin(python_child):
    checks = os.path.join(ROOT, "testing", "main", "coreml_suite_checks.py")
    proc = python_child("import sys, pytest\nsys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', %r]))" % checks,
                        env={"PYTHONPATH": os.path.join(ROOT, "standins")}, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "5 passed" in proc.stdout, proc.stdout

"""The suite runners and their script entries.

Each case runs in a fresh interpreter, where the suite modules a runner imports are stand-ins that pass
or fail as asked (testing/fake_suites.py), except where the real suites are the point: the classes the
main runner collects from the suites that exist, and the OpenVINO runner's end-to-end tests.
"""
import json
import os
import subprocess
import textwrap

import pytest

from conftest import BUILD_DIR, ROOT, run_python

TESTING = os.path.join(ROOT, "testing")


def child(code, check=True):
    """Runs `code` after `from fake_suites import *`; returns the process."""
    return run_python("from fake_suites import *\n" + textwrap.dedent(code), env={"PYTHONPATH": TESTING}, check=check)


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_a_suite_module_that_cannot_be_imported_stops_the_runner_import():
    proc = child("""
        plant_all(**{INFERENCERS + "test_onnx_inferencer": None})
        import tests.tarvex_test_suite
    """, check=False)
    assert proc.returncode == 1
    assert "ModuleNotFoundError: import of tests.unit_tests.test_inferencers.test_onnx_inferencer halted" in proc.stderr


def test_run_by_name():
    proc = child("""
        import io, json, sys
        plant_all()
        from tests.tarvex_test_suite import TarvexTestSuiteRunner
        seen = {}
        for label, names, every in [("none", (), False), ("e2e", ("end_to_end_tests",), False),
                                    ("all", ("end_to_end_tests",), True)]:
            out, sys.stdout = sys.stdout, io.StringIO()
            try:
                results = TarvexTestSuiteRunner().run(*names, all_suites=every)
            finally:
                text, sys.stdout = sys.stdout.getvalue(), out
            seen[label] = [list(results), [r.testsRun for r in results.values()], text.count("ran ")]
        print(json.dumps(seen))
    """)
    assert last_json(proc) == {"none": [[], [], 0], "e2e": [["end_to_end_tests"], [1], 1],
                               "all": [["unit_tests", "end_to_end_tests"], [8, 1], 9]}


def test_an_unknown_name_raises_after_the_suites_named_before_it_ran():
    proc = child("""
        plant_all()
        from tests.tarvex_test_suite import TarvexTestSuiteRunner
        TarvexTestSuiteRunner().run("unit_tests", "integration_tests")
    """, check=False)
    assert proc.returncode == 1
    assert proc.stdout.count("ran ") == 8  # the unit suite ran and wrote its report
    assert "Ran 8 tests" in proc.stdout + proc.stderr
    assert proc.stderr.rstrip().endswith("KeyError: 'integration_tests'")


@pytest.mark.parametrize("gpu, trt, classes, notice", [
    (False, True, 8, False),
    (True, True, 9, False),
    (True, False, 8, True),
], ids=["no GPU", "GPU with the TensorRT suite", "GPU without the TensorRT suite"])
def test_the_tensorrt_suite_joins_only_with_a_gpu(gpu, trt, classes, notice):
    proc = child("""
        import json
        plant_all()
        import tests.tarvex_test_suite as runners
        runners.GPU_PRESENT = %r
        if %r:
            runners.TestTRTInferencer = suite_class("TestTRTInferencer", ["pass"])
        names = class_names(runners.TarvexTestSuiteRunner().suites["unit_tests"])
        print(json.dumps(names))
    """ % (gpu, trt))
    names = last_json(proc)
    assert len(names) == classes
    assert names[:8] == ["TestModelBenchmarks", "TestOnnxInferencer", "TestOpenVinoInferencer", "TestKerasInferencer",
                         "TestTF2Inferencer", "TestTorchScriptInferencer", "TestTFLiteInferencer",
                         "TestPytorchInferencer"]
    assert names[8:] == (["TestTRTInferencer"] if classes == 9 else [])
    assert ("the TensorRT suite could not be imported" in proc.stdout) == notice


def test_failfast_stops_a_suite_but_not_the_next_one():
    proc = child("""
        import json
        plant_all(**{INFERENCERS + "test_onnx_inferencer": ("TestOnnxInferencer", ["fail", "pass"])})
        from tests.tarvex_test_suite import TarvexTestSuiteRunner
        results = TarvexTestSuiteRunner(failfast=True).run(all_suites=True)
        print(json.dumps({k: [r.testsRun, len(r.failures), r.wasSuccessful()] for k, r in results.items()}))
    """)
    # the benchmark record check, then the failing ONNX test; nothing after it in that suite
    assert last_json(proc) == {"unit_tests": [2, 1, False], "end_to_end_tests": [1, 0, True]}


@pytest.mark.parametrize("module, runner, keys", [
    ("tests.tarvex_test_suite", "TarvexTestSuiteRunner", ["unit_tests", "end_to_end_tests"]),
    ("tests.tarvex_installation_test_suite", "TarvexInstallationTestSuiteRunner", ["installation_tests"]),
])
@pytest.mark.parametrize("outcome, status", [("pass", 0), ("fail", 1)])
def test_main_runs_every_suite_and_reports_failures_in_its_status(module, runner, keys, outcome, status):
    proc = child("""
        import json
        plant_all(%r)
        import %s as runners
        results = runners.%s().run(all_suites=True)
        print(json.dumps([list(results), runners.main()]))
    """ % (outcome, module, runner))
    assert last_json(proc) == [keys, status]


def test_the_unit_suite_collects_the_suites_that_exist():
    # Only what is not built yet is planted; the record check, the Torch suites and the end-to-end
    # suite are the real ones.
    proc = child("""
        import importlib, json
        for module, name in UNIT.items():
            try:
                importlib.import_module(module)
            except ImportError:
                plant({module: (name, ["pass"])})
        import tests.tarvex_test_suite as runners
        from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer
        from tests.e2e_tests.test_tarvex_manager import TestTarvexE2E
        runner = runners.TarvexTestSuiteRunner()
        unit = list(runner.suites["unit_tests"])
        e2e = [t for sub in runner.suites["end_to_end_tests"] for t in sub]
        print(json.dumps([type(next(iter(unit[7]))) is TestPytorchInferencer, unit[7].countTestCases(),
                          unit[0].countTestCases(), len(e2e), all(type(t) is TestTarvexE2E for t in e2e)]))
    """)
    assert last_json(proc) == [True, 15, 1, 18, True]


def test_the_openvino_runner_holds_its_three_end_to_end_tests():
    proc = child("""
        import json
        plant({INFERENCERS + "test_openvino_inferencer": ("TestOpenVinoInferencer", ["pass", "pass"])})
        from tests.tarvex_openvino_test_suite import TarvexOpenVinoTestSuiteRunner
        runner = TarvexOpenVinoTestSuiteRunner()
        print(json.dumps([class_names(runner.unit_tests_suite), [t._testMethodName for t in runner.end_to_end_tests_suite],
                          runner.test_runner.verbosity, runner.test_runner.failfast]))
    """)
    unit, e2e, verbosity, failfast = last_json(proc)
    assert unit == ["TestModelBenchmarks", "TestOpenVinoInferencer"]
    assert e2e == ["test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
                   "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
                   "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64"]
    assert (verbosity, failfast) == (3, False)


@pytest.mark.parametrize("outcome, status", [("pass", 0), ("fail", 1)])
def test_the_script_launcher_exits_with_the_outcome(tmp_path, outcome, status):
    # The stand-ins are planted at start-up, before the launcher imports the runner.
    (tmp_path / "sitecustomize.py").write_text(
        "import sys\nsys.path.insert(0, %r)\nfrom fake_suites import plant_all\nplant_all(%r)\n" % (TESTING, outcome))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    proc = subprocess.run([os.path.join(ROOT, "scripts", "tarvex_test_suite")], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == status, proc.stderr
    assert proc.stdout.count("ran ") == 9 and "Ran 8 tests" in proc.stdout and "Ran 1 test" in proc.stdout

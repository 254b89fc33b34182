"""Stand-in suite modules for testing the suite runners: each is a module of the `tests` package with
one test case class whose tests pass or fail as asked, planted in sys.modules before a runner imports
it, so that the runners can be driven quickly and whatever suites exist yet.

`plant({"module.path": ("ClassName", ["pass", "fail", ...])})`; a None entry makes that module
impossible to import, as a missing one would be.
"""
import sys
import types
import unittest

import tests  # noqa: F401  (the package the planted modules belong to)

INFERENCERS = "tests.unit_tests.test_inferencers."
UNIT = {
    "tests.unit_tests.test_model_benchmarks_print": "TestModelBenchmarks",
    INFERENCERS + "test_onnx_inferencer": "TestOnnxInferencer",
    INFERENCERS + "test_openvino_inferencer": "TestOpenVinoInferencer",
    INFERENCERS + "test_keras_inferencer": "TestKerasInferencer",
    INFERENCERS + "test_tensorflow_inferencer": "TestTF2Inferencer",
    INFERENCERS + "test_torchscript_inferencer": "TestTorchScriptInferencer",
    INFERENCERS + "test_tflite_inferencer": "TestTFLiteInferencer",
    INFERENCERS + "test_pytorch_inferencer": "TestPytorchInferencer",
}
TRT = INFERENCERS + "test_trt_inferencer"
E2E = "tests.e2e_tests.test_tarvex_manager"
INSTALLATION = "tests.installation_tests.test_tarvex_installation"


def suite_class(name, outcomes):
    def check(outcome):
        def test(self):
            print("ran %s.%s" % (name, self._testMethodName))
            if outcome == "fail":
                self.fail("planted failure")
        return test
    body = {"test_%d_%s" % (i, outcome): check(outcome) for i, outcome in enumerate(outcomes)}
    return type(name, (unittest.TestCase,), body)


def plant(modules):
    for module, spec in modules.items():
        if spec is None:
            sys.modules[module] = None
            continue
        name, outcomes = spec
        fake = types.ModuleType(module)
        setattr(fake, name, suite_class(name, outcomes))
        sys.modules[module] = fake


def plant_all(outcome="pass", **overrides):
    """Every suite module the runners import, each with one test of `outcome` (TensorRT's left missing)."""
    modules = {module: (name, [outcome]) for module, name in UNIT.items()}
    modules[E2E] = ("TestTarvexE2E", [outcome])
    modules[INSTALLATION] = ("TestTarvexInstallation", [outcome])
    modules[TRT] = None
    modules.update(overrides)
    plant(modules)


def class_names(suite):
    """The test case classes of a runner's suite, one per sub-suite, in order."""
    return [type(next(iter(sub))).__name__ if sub.countTestCases() else "<empty>" for sub in suite]

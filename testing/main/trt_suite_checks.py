"""Run in a child process (test_trt_suite.py) where a fake GPUtil reports a GPU and the TensorRT and
PyCUDA stand-ins stand for the platform: the TensorRT suite on engine bundles that the preparation
script builds from ONNX models, served from a loopback store.

The suite downloads to fixed paths under /tmp: every test that runs it lives in this one file.
"""
import os
import subprocess
import sys
import types

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "testing"), os.path.join(ROOT, "testing", "main")]

from loopback_store import LoopbackStore  # noqa: E402
from suite_samples import checks, not_passed, run, whole  # noqa: E402

from tarvex.frameworks import trt_inferencer  # noqa: E402
from tests.unit_tests.test_inferencers import test_trt_inferencer as suite_module  # noqa: E402

SAMPLE = "/tmp/pellan_imagenet_resnet18_VORN.RTX3070.pkl"
DECODER_OBJECT = "models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl"
DECODER_SHAPES = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]
LAYERS = 24


def classifier_onnx(path):
    """An image classifier of LAYERS nodes for batches of (3, 224, 224) floats, the batch axis dynamic: the
    image is pooled first, so that a batch of 64 costs little more than reading it."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(np.float32([0.5]), "half"), numpy_helper.from_array(np.float32([0.25]), "quarter")]
    nodes = [helper.make_node("GlobalAveragePool", ["input"], ["pooled"], name="pool"),
             helper.make_node("Flatten", ["pooled"], ["t"], name="flatten")]
    last = "t"
    for i in range(LAYERS - 3):
        op, const = [("Mul", "half"), ("Add", "quarter"), ("Relu", None)][i % 3]
        nodes.append(helper.make_node(op, [last] + ([const] if const else []), ["t%d" % i], name="layer%d" % i))
        last = "t%d" % i
    weights = rng.integers(-4, 5, size=(3, 10)).astype(np.float32)
    inits.append(numpy_helper.from_array(weights, "fc"))
    nodes.append(helper.make_node("MatMul", [last, "fc"], ["output"], name="fc"))
    graph = helper.make_graph(nodes, "resnet18", [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                                                                 ["n", 3, 224, 224])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def decoder_onnx(path):
    """Five inputs of a static batch of one, each averaged to one value per channel."""
    import onnx
    from onnx import TensorProto, helper
    inputs, outputs, nodes = [], [], []
    for i, shape in enumerate(DECODER_SHAPES):
        inputs.append(helper.make_tensor_value_info("x%d" % i, TensorProto.FLOAT, [1, *shape]))
        outputs.append(helper.make_tensor_value_info("y%d" % i, TensorProto.FLOAT, [1, shape[0], 1, 1]))
        nodes.append(helper.make_node("GlobalAveragePool", ["x%d" % i], ["y%d" % i], name="pool%d" % i))
    model = helper.make_model(helper.make_graph(nodes, "decoder", inputs, outputs),
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def bundle(onnx_path, precision, max_batch):
    out = onnx_path[:-len(".onnx")] + ".pkl"
    proc = subprocess.run([os.path.join(ROOT, "scripts", "onnx_to_trt"), onnx_path, out, precision, str(max_batch)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with open(out, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("trt-samples"))
    public = {"/pellan_imagenet_resnet18_VORN.RTX3070.pkl": bundle(classifier_onnx(folder + "/classifier.onnx"),
                                                                  "fp32", 64)}
    research = {"/" + DECODER_OBJECT: bundle(decoder_onnx(folder + "/decoder.onnx"), "fp16", 1)}
    with LoopbackStore(public) as public_store, LoopbackStore(research) as research_store:
        yield public_store, research_store


@pytest.fixture
def store(stores, monkeypatch):
    public, research = stores
    import torch
    from tarvex.frameworks.engines import trt_engine
    # torch tensors made on the host where "cuda" is asked for: the stand-in device is host memory
    monkeypatch.setattr(trt_engine, "torch", types.SimpleNamespace(
        empty=lambda size, dtype, device: torch.empty(size, dtype=dtype)))
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", public.url + "/")
    monkeypatch.setattr(suite_module, "RESEARCH_MODEL_STORE", research.url)
    if os.path.exists(SAMPLE):
        os.remove(SAMPLE)  # an earlier run's sample: the set-up downloads only a missing one
    for one in stores:
        one.requests.clear()
    return public, research


def test_the_suite_passes_on_the_standins(store):
    public, research = store
    result, report, out = run(whole(suite_module, "TestTRTInferencer"))
    assert not_passed(result) == {}, report
    assert not result.skipped and result.testsRun > 13
    assert public.requests == ["/pellan_imagenet_resnet18_VORN.RTX3070.pkl"]
    assert research.requests == ["/" + DECODER_OBJECT]
    assert "nvtx is not installed" not in out
    assert suite_module.TestTRTInferencer.__bases__ == (suite_module.AbstractInferencerTest,)



def planted(fault):
    """The adapter with one fault of a kind the suite's checks are meant to catch."""
    class Faulty(trt_inferencer.TRTInferencer):
        pass
    setattr(Faulty, fault.__name__, fault)
    return Faulty


def benchmark(self, *args, include_io=True, **kwargs):
    """Copy times never measured: a benchmark without copies, whatever is asked."""
    return trt_inferencer.TRTInferencer.benchmark(self, *args, include_io=False, **kwargs)


def verify_inputs(self, x):
    """The sizes and data types of the inputs pass unchecked."""


def predict(self, x, output_device="cpu", **kwargs):
    """Every host result is a new array, a little off the one before."""
    outputs = trt_inferencer.TRTInferencer.predict(self, x, output_device, **kwargs)
    self.calls = getattr(self, "calls", 0) + 1
    return [o * (1 + 1e-3 * self.calls) if isinstance(o, np.ndarray) else o for o in outputs]


@pytest.mark.parametrize("fault, names, caught", [
    (benchmark, ["test_predict_benchmark_contains_trt_specific_fields_with_include_io",
                 "test_predict_benchmark_contains_trt_specific_fields_without_include_io"],
     {"test_predict_benchmark_contains_trt_specific_fields_with_include_io": "failure"}),
    (verify_inputs, ["test_verify_inputs_dtype_mismatch", "test_verify_inputs_max_batch_size",
                     "test_verify_inputs_shape_mismatch"],
     {"test_verify_inputs_dtype_mismatch": "failure", "test_verify_inputs_max_batch_size": "failure",
      "test_verify_inputs_shape_mismatch": "failure"}),
    (predict, ["test_predict_with_torch_with_gpu_device_output_return_the_same_numpy_tensor",
               "test_changing_inputs_dimensions_returns_consistent_outputs"],
     {"test_predict_with_torch_with_gpu_device_output_return_the_same_numpy_tensor": "failure",
      "test_changing_inputs_dimensions_returns_consistent_outputs": "failure"}),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_a_planted_fault_fails_the_suite(store, monkeypatch, fault, names, caught):
    monkeypatch.setattr(suite_module, "TRTInferencer", planted(fault))
    result, report, out = run(*checks(suite_module.TestTRTInferencer, names))
    assert not_passed(result) == caught, report

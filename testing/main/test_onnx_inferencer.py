"""The ONNX Runtime adapter on models exported by torch at test time."""
import json
import logging
import os
import shutil
import sys
import types
import weakref

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from onnx import TensorProto, helper
from onnxruntime.capi.onnxruntime_pybind11_state import InvalidArgument, InvalidProtobuf

import tarvex
from tarvex import FrameworkType, InferenceHardware
from tarvex.common.data_classes.tensor_metadata import TensorMetadata
from tarvex.common.exceptions import (FailedToLoadCheckpointError, InvalidInferenceHardware,
                                      ModelFrameworkNotLoadedError, ModelFrameworkRuntimeError, ModelValueError,
                                      TarvexError)
from tarvex.frameworks import base_inferencer, onnx_inferencer
from tarvex.frameworks.onnx_inferencer import OnnxInferencer
from tarvex.inference.config import NUM_OF_CPUS

from conftest import records_of

CPU_ONLY = ["CPUExecutionProvider"]
WARNING_PROFILING = ('You have specified "profiling=True" thus runtime latency will be affected! '
                     'Please do not use this engine for benchmarks.')
NO_CUDA = "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available"


class SmallCnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.fc = torch.nn.Linear(8, 4)

    def forward(self, x):
        return self.fc(torch.relu(self.conv(x)).mean((2, 3)))


class ThreeInputs(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)

    def forward(self, image, offsets, mask):
        return self.conv(image).mean((2, 3)) + offsets.float(), mask.float() * 2


def multi_feed(batch=2, seed=0):
    rng = np.random.default_rng(seed)
    return {"image": rng.random((batch, 3, 8, 8), dtype=np.float32),
            "offsets": rng.integers(0, 9, (batch, 4), dtype=np.int64),
            "mask": rng.integers(0, 9, (batch, 5), dtype=np.int32)}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """ONNX files written by torch.onnx.export (plus two made by hand), with the torch modules behind them."""
    folder = tmp_path_factory.mktemp("onnx-models")
    torch.manual_seed(0)
    cnn, multi = SmallCnn().eval(), ThreeInputs().eval()
    paths = {name: str(folder / (name + ".onnx")) for name in ("static", "dynamic", "multi", "detectable", "no_inputs")}
    sample = torch.randn(1, 3, 16, 16)
    torch.onnx.export(cnn, sample, paths["static"], input_names=["input"], output_names=["output"])
    torch.onnx.export(cnn, sample, paths["dynamic"], input_names=["input"], output_names=["output"],
                      dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}})
    feed = multi_feed()
    torch.onnx.export(multi, tuple(torch.from_numpy(feed[k]) for k in ("image", "offsets", "mask")), paths["multi"],
                      input_names=["image", "offsets", "mask"], output_names=["features", "scaled"])
    # A graph that imports the ONNX-ML operator set carries the detector's marker text.
    relu = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "relu",
                             [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4])],
                             [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])])
    onnx.save(helper.make_model(relu, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("ai.onnx.ml", 3)]),
              paths["detectable"])
    constant = helper.make_graph(
        [helper.make_node("Constant", [], ["y"], value=helper.make_tensor("c", TensorProto.FLOAT, [1], [1.0]))],
        "constant", [], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    onnx.save(helper.make_model(constant, opset_imports=[helper.make_opsetid("", 13)]), paths["no_inputs"])
    paths["corrupt"] = str(folder / "corrupt.onnx")
    with open(paths["corrupt"], "wb") as f:
        f.write(b"these bytes are no ONNX model")
    paths["cnn"], paths["multi_module"] = cnn, multi
    return paths


@pytest.fixture
def records(monkeypatch):
    """Records of the adapter's logger."""
    return records_of(monkeypatch, onnx_inferencer.__name__)


class RecordingSession:
    """Stands in front of a real session and keeps every feed handed to `run`."""

    def __init__(self, session):
        self.session, self.feeds = session, []

    def run(self, output_names, input_feed, run_options=None):
        self.feeds.append((output_names, input_feed))
        return self.session.run(output_names, input_feed)

    def __getattr__(self, name):
        return getattr(self.session, name)


@pytest.fixture
def fake_gpu(monkeypatch):
    """A machine that reports a GPU: the adapter's module flag, a GPU for the base's memory readings, and a
    runtime that offers the CUDA provider; sessions are still built on the CPU, with the requested
    providers kept in `requested`."""
    requested = []
    real_session = onnxruntime.InferenceSession

    class Gpus:
        @staticmethod
        def getGPUs():
            return ["gpu0"]

        @staticmethod
        def get_memory(gpu, attr="used"):
            return 0.0

    def session(path, sess_options=None, providers=None):
        requested.append(list(providers))
        return real_session(path, sess_options=sess_options, providers=CPU_ONLY)

    monkeypatch.setattr(onnx_inferencer, "GPU_PRESENT", True)
    monkeypatch.setattr(base_inferencer, "GPUtil", Gpus)
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"])
    monkeypatch.setattr(onnxruntime, "InferenceSession", session)
    return requested


def inferencer_of(loaded):
    return loaded._LoadedModel__inferencer


# --- loading and prediction -----------------------------------------------------------------------

@pytest.mark.parametrize("model, batches", [("static", [1]), ("dynamic", [1, 8])])
def test_load_predicts_like_torch(models, model, batches):
    loaded = tarvex.load(models[model], framework_type="onnx")
    for batch in batches:
        x = np.random.default_rng(batch).random((batch, 3, 16, 16), dtype=np.float32)
        with torch.no_grad():
            expected = models["cnn"](torch.from_numpy(x)).numpy()
        for outputs in (loaded.predict(x), loaded(x), loaded.predict(input=x)):
            assert isinstance(outputs, list) and len(outputs) == 1
            np.testing.assert_allclose(outputs[0], expected, atol=1e-5, rtol=0)


def test_detected_onnx_file_loads_without_a_framework_name(models, capsys):
    loaded = tarvex.load(models["detectable"])
    assert "Detected framework for %s: FrameworkType.ONNX" % models["detectable"] in capsys.readouterr().out
    x = np.array([[-1, 2, -3, 4], [5, -6, 7, -8]], dtype=np.float32)
    np.testing.assert_array_equal(loaded.predict(x)[0], np.maximum(x, 0))


def test_a_file_name_that_is_not_utf8_loads_like_any_other(models, tmp_path, capsys):
    # The name as os.listdir and sys.argv hand it over: the byte that is not UTF-8 as a lone surrogate.
    path = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9.onnx"))
    shutil.copy(models["detectable"], path)
    shown = path.encode("utf-8", "backslashreplace").decode()  # how messages and the log show it
    x = np.array([[-1, 2, -3, 4], [5, -6, 7, -8]], dtype=np.float32)
    for kwargs in ({"framework_type": "onnx"}, {}):
        loaded = tarvex.load(path, **kwargs)
        np.testing.assert_array_equal(loaded.predict(x)[0], np.maximum(x, 0))
    assert "Detected framework for %s: FrameworkType.ONNX" % shown in capsys.readouterr().out
    assert str(loaded) == "<OnnxInferencer from %s>" % shown
    record = loaded.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
    assert record.model_memory_used == os.path.getsize(path) / 1048576


def test_named_inputs_of_several_data_types(models):
    loaded = tarvex.load(models["multi"], framework_type="onnx")
    feed = multi_feed(seed=3)
    with torch.no_grad():
        expected = [t.numpy() for t in models["multi_module"](*(torch.from_numpy(feed[k]) for k in feed))]
    for outputs in (loaded.predict(**feed), loaded.predict([feed["image"], feed["offsets"], feed["mask"]])):
        assert [o.shape for o in outputs] == [(2, 4), (2, 5)]
        for got, want in zip(outputs, expected):
            np.testing.assert_allclose(got, want, atol=1e-5, rtol=0)


@pytest.mark.parametrize("model, dims, batch, dtypes", [
    ("static", [(3, 16, 16)], 1, [np.float32]),
    ("dynamic", [(3, 16, 16)], None, [np.float32]),
    ("multi", [(3, 8, 8), (4,), (5,)], 2, [np.float32, np.longlong, np.intc]),
])
def test_dimensions_batch_size_and_data_types_come_from_the_graph(models, model, dims, batch, dtypes):
    inferencer = OnnxInferencer(models[model])
    assert inferencer.input_dims == dims
    assert inferencer.static_batch_size == batch
    assert inferencer.inference_dtype == dtypes
    assert inferencer.fetch_model_batch_size() == batch


def test_caller_values_win_over_the_graph(models):
    inferencer = OnnxInferencer(models["dynamic"], input_dims=(3, 16, 16), static_batch_size=4,
                                inference_dtype=np.float16)
    assert (inferencer.input_dims, inferencer.static_batch_size, inferencer.inference_dtype) == (
        [(3, 16, 16)], 4, np.float16)


def test_metadata_and_legend(models):
    inferencer = OnnxInferencer(models["multi"])
    assert inferencer.inputs_metadata == [
        TensorMetadata(name="image", datatype=np.float32, shape=(2, 3, 8, 8)),
        TensorMetadata(name="offsets", datatype=np.longlong, shape=(2, 4)),
        TensorMetadata(name="mask", datatype=np.intc, shape=(2, 5))]
    assert [(m.name, m.shape) for m in inferencer.outputs_metadata] == [("features", (2, 4)), ("scaled", (2, 5))]
    dynamic = OnnxInferencer(models["dynamic"])
    assert dynamic.inputs_metadata[0].shape == ("batch", 3, 16, 16)  # the symbolic axis as the runtime names it
    assert dynamic.input_dims == [(3, 16, 16)]
    legend = tarvex.load(models["dynamic"], framework_type="onnx").legend
    assert list(legend) == ["model_path", "model_inputs", "model_outputs", "inference_hardware", "framework"]
    assert legend["framework"] == {"type": FrameworkType.ONNX, "version": onnxruntime.__version__}
    assert legend["model_outputs"][0].shape == ("batch", 4)
    assert dynamic.framework_type == "onnx" and dynamic.framework_version == onnxruntime.__version__


@pytest.fixture
def spied(models):
    """The three-input adapter with its session's feeds recorded."""
    inferencer = OnnxInferencer(models["multi"])
    inferencer.sess = RecordingSession(inferencer.sess)
    return inferencer


def test_a_list_feeds_the_inputs_in_order_and_ignores_extra_elements(spied):
    feed = multi_feed()
    arrays = [feed["image"], feed["offsets"], feed["mask"]]
    spied.predict(arrays + [np.zeros(1)])
    names, given = spied.sess.feeds[-1]
    assert names is None
    assert list(given) == ["image", "offsets", "mask"]
    assert all(given[k] is feed[k] for k in feed)  # handed over as they are, no copies
    spied.predict(**feed)
    assert spied.sess.feeds[-1][1] == feed


@pytest.mark.parametrize("call, error, text", [
    (lambda inf, f: inf.predict(f["image"], mask=f["mask"]), ValueError,
     "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."),
    (lambda inf, f: inf.predict([f["image"], f["offsets"]]), IndexError, "list index out of range"),
])
def test_refused_calls_never_reach_the_runtime(spied, call, error, text):
    with pytest.raises(error) as caught:
        call(spied, multi_feed())
    assert str(caught.value) == text
    assert spied.sess.feeds == []


@pytest.mark.parametrize("call, fed", [
    (lambda inf, f: inf.predict(f["image"]), ["image"]),            # one array goes to the first input
    (lambda inf, f: inf.predict((f["image"], f["offsets"])), ["image"]),  # so does a tuple, whole
    (lambda inf, f: inf.predict(), []),
])
def test_the_runtime_reports_missing_inputs_unwrapped(spied, call, fed):
    with pytest.raises(ValueError, match="Required inputs"):
        call(spied, multi_feed())
    assert list(spied.sess.feeds[-1][1]) == fed


def test_predict_reads_the_current_session_and_descriptions(models):
    inferencer = OnnxInferencer(models["static"])
    x = np.zeros((1, 3, 16, 16), dtype=np.float32)
    inferencer.predict(x)
    released = weakref.ref(inferencer.sess._sess)
    inferencer._load_model()  # a new session with new input descriptions
    assert released() is None  # predicting kept nothing of the old one alive
    inferencer.sess = RecordingSession(inferencer.sess)
    inferencer.predict(x)
    inferencer.inputs_specifications = [types.SimpleNamespace(name="renamed")]
    with pytest.raises(ValueError, match="Required inputs"):
        inferencer.predict(x)
    assert [list(feed) for _, feed in inferencer.sess.feeds] == [["input"], ["renamed"]]


# --- session options, providers and hardware ------------------------------------------------------

def test_library_options_on_the_cpu(models, records):
    inferencer = OnnxInferencer(models["static"], logging_verbosity=logging.DEBUG)
    options = inferencer.sess_options
    assert options.graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert options.intra_op_num_threads == NUM_OF_CPUS
    assert options.execution_mode == onnxruntime.ExecutionMode.ORT_SEQUENTIAL
    assert not options.enable_profiling
    assert inferencer._onnxruntime_session_providers == CPU_ONLY
    assert inferencer.sess.get_providers() == CPU_ONLY
    assert inferencer.inputs_specifications is not inferencer.sess.get_inputs()  # a list of its own
    assert inferencer.outputs_specifications is not inferencer.sess.get_outputs()
    assert records.messages(logging.DEBUG) == ["Available Providers: %s." % onnxruntime.get_available_providers()]
    assert records.messages(logging.INFO) == []


def test_caller_options_are_used_as_given(models, records, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # for the trace that the profiling session writes when it ends
    options = onnxruntime.SessionOptions()
    options.inter_op_num_threads = 3
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.execution_mode = onnxruntime.ExecutionMode.ORT_PARALLEL
    loaded = tarvex.load(models["static"], framework_type="onnx", session_options=options, profiling=True)
    inferencer = inferencer_of(loaded)
    assert inferencer.sess_options is options
    assert (options.inter_op_num_threads, options.graph_optimization_level) == (
        3, onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL)
    assert (options.intra_op_num_threads, options.execution_mode) == (
        NUM_OF_CPUS, onnxruntime.ExecutionMode.ORT_SEQUENTIAL)
    assert options.enable_profiling and options.use_deterministic_compute
    assert records.messages(logging.WARNING) == [WARNING_PROFILING]
    inferencer.sess.end_profiling()


@pytest.mark.parametrize("hardware", [InferenceHardware.GPU, "gpu"])
def test_gpu_with_the_cuda_provider(models, fake_gpu, records, hardware):
    inferencer = OnnxInferencer(models["static"], inference_hardware=hardware)
    assert fake_gpu == [["CUDAExecutionProvider"]]
    assert inferencer._onnxruntime_session_providers == ["CUDAExecutionProvider"]
    # nothing is written to the options for the GPU
    assert inferencer.sess_options.intra_op_num_threads == 0
    # this runtime is a CPU build, which is only reported
    assert records.messages(logging.INFO) == ["Onnxruntime compiled for CPU although the target hardware is a GPU."]


@pytest.mark.parametrize("gpu_present, providers", [(False, ["CUDAExecutionProvider", "CPUExecutionProvider"]),
                                                    (True, ["CPUExecutionProvider"])])
def test_gpu_without_a_usable_cuda_provider(models, fake_gpu, records, monkeypatch, gpu_present, providers):
    monkeypatch.setattr(onnx_inferencer, "GPU_PRESENT", gpu_present)
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: providers)
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        OnnxInferencer(models["static"], inference_hardware="gpu")
    assert str(caught.value) == ""
    assert type(caught.value.__cause__) is InvalidInferenceHardware and str(caught.value.__cause__) == NO_CUDA
    assert records.messages(logging.ERROR) == [NO_CUDA]
    assert fake_gpu == []  # the runtime was not asked for a session


def test_cpu_chosen_while_a_gpu_is_present(models, fake_gpu, records):
    inferencer = OnnxInferencer(models["static"], inference_hardware="cpu")
    assert fake_gpu == [CPU_ONLY]
    assert records.messages(logging.INFO) == ["Tarvex utilizing the CPU although a GPU is available."]
    assert inferencer.sess_options.intra_op_num_threads == NUM_OF_CPUS


def test_unknown_hardware_text(models):
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        OnnxInferencer(models["static"], inference_hardware="tpu")
    assert str(caught.value.__cause__) == "Couldn't find an onnxruntime execution provider for inference hardware tpu"


def test_gpu_request_on_this_machine_is_refused_by_load(models):
    with pytest.raises(InvalidInferenceHardware,
                       match="Trying to initialize model for GPU execution, but GPU isn't available on this machine"):
        tarvex.load(models["static"], framework_type="onnx", inference_hardware="gpu")


# --- load errors and the post-load checks ---------------------------------------------------------

def raising(error):
    def session(*args, **kwargs):
        raise error
    return session


@pytest.mark.parametrize("error, expected, text", [
    (RuntimeError("boom"), ModelFrameworkRuntimeError, "Framework runtime error: boom"),
    (ValueError("bad value"), ModelValueError, "Invalid argument for ONNX model: bad value"),
    (InvalidArgument("bad argument"), ModelValueError, "Invalid argument for ONNX model: bad argument"),
    (KeyError("k"), FailedToLoadCheckpointError, ""),
])
def test_load_errors_are_translated(models, monkeypatch, error, expected, text):
    monkeypatch.setattr(onnxruntime, "InferenceSession", raising(error))
    with pytest.raises(expected) as caught:
        OnnxInferencer(models["static"])
    assert type(caught.value) is expected and str(caught.value) == text
    assert caught.value.__cause__ is error


def test_interrupts_pass_unchanged(models, monkeypatch):
    monkeypatch.setattr(onnxruntime, "InferenceSession", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        OnnxInferencer(models["static"])


def test_real_runtime_failures(models, tmp_path):
    with pytest.raises(FailedToLoadCheckpointError) as caught:
        OnnxInferencer(models["corrupt"])
    assert str(caught.value) == "" and isinstance(caught.value.__cause__, InvalidProtobuf)

    options = onnxruntime.SessionOptions()
    options.optimized_model_filepath = str(tmp_path / "missing-folder" / "optimized.onnx")
    with pytest.raises(ModelValueError, match="^Invalid argument for ONNX model: ") as caught:
        OnnxInferencer(models["static"], session_options=options)
    assert isinstance(caught.value.__cause__, InvalidArgument)

    with pytest.raises(TarvexError, match="Failed to load the model with arguments") as caught:
        tarvex.load(models["corrupt"], framework_type="onnx")
    assert type(caught.value.__cause__) is FailedToLoadCheckpointError


def test_model_without_inputs(models):
    with pytest.raises(FailedToLoadCheckpointError, match="^Failed to initialize / infer the ONNX input name$"):
        OnnxInferencer(models["no_inputs"])


@pytest.fixture
def built(models):
    return OnnxInferencer(models["static"])


@pytest.mark.parametrize("hardware, suffix", [(InferenceHardware.CPU, ""), (InferenceHardware.GPU, "-gpu")])
def test_runtime_build_check_without_the_runtime(built, monkeypatch, hardware, suffix):
    monkeypatch.delitem(sys.modules, "onnxruntime")
    with pytest.raises(ModelFrameworkNotLoadedError) as caught:
        built._OnnxInferencer__warn_if_runtime_compiled_for_wrong_hardware(hardware)
    assert str(caught.value) == ("Attempting to run inference on ONNX model, but the onnxruntime module is not loaded. "
                                 "Please reinstall onnxrutime" + suffix)


def test_runtime_build_check_on_a_broken_runtime(built, monkeypatch):
    monkeypatch.delattr(onnxruntime, "get_device")
    with pytest.raises(ModelFrameworkRuntimeError, match="installation seems to be broken") as caught:
        built._assert_loaded_successfully()
    assert caught.value.__cause__ is None and isinstance(caught.value.__context__, AttributeError)


def test_runtime_built_for_the_gpu_with_a_cpu_target(models, monkeypatch, records):
    monkeypatch.setattr(onnxruntime, "get_device", lambda: "GPU")
    inferencer = OnnxInferencer(models["static"], inference_hardware="cpu")
    assert inferencer._onnxruntime_session_providers == CPU_ONLY
    assert records.messages(logging.INFO) == ["Onnxruntime compiled for GPU although the target hardware is a CPU."]


def test_dispose_removes_the_session_fields(built):
    built._dispose_all_resources()
    for field in ("sess", "sess_options", "inputs_specifications", "inputs_count"):
        assert not hasattr(built, field)
    assert len(built.outputs_specifications) == 1
    built._dispose_all_resources()


# --- type mapping and unreadable shapes -----------------------------------------------------------

def test_type_mapping_uses_the_runtime_helper(built):
    assert built._get_ort_type_to_numpy_type("tensor(float)") is np.float32
    with pytest.raises(ValueError, match="tensor\\(uint8\\) not found in map"):
        built._get_ort_type_to_numpy_type("tensor(uint8)")  # the helper's own refusal, unchanged


def test_type_mapping_falls_back_without_the_helper(built, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime.transformers.io_binding_helper", None)
    table = {"tensor(int64)": np.longlong, "tensor(int32)": np.int32, "tensor(float)": np.float32,
             "tensor(float16)": np.float16, "tensor(uint8)": np.uint8}
    assert {text: built._get_ort_type_to_numpy_type(text) for text in table} == table
    with pytest.raises(KeyError, match="tensor\\(double\\)"):
        built._get_ort_type_to_numpy_type("tensor(double)")


def test_unreadable_shapes_give_no_dimensions(built, records):
    class Unreadable:
        name, type = "input", "tensor(float)"

        @property
        def shape(self):
            raise ValueError("no shape")

    built.inputs_specifications = [Unreadable()]
    assert built.fetch_model_input_dimensions() is None
    assert built.fetch_model_batch_size() is None
    assert records.messages(logging.WARNING) == ["unable to get dimensions from graph): no shape"] * 2


# --- layer profiling ------------------------------------------------------------------------------

def test_profiling_table_and_bottlenecks(models, tmp_path, monkeypatch, records):
    monkeypatch.chdir(tmp_path)  # the runtime writes its traces into the working folder
    loaded = tarvex.load(models["multi"], framework_type="onnx", profiling=True)
    table = loaded.get_layers_profile_dataframe()
    assert list(table.columns) == ["Layer Name", "ms", "Percentage"]
    assert len(table) > 0 and table["Layer Name"].is_unique
    assert table["Percentage"].sum() == pytest.approx(100.0)
    assert list(table["Percentage"]) == sorted(table["Percentage"], reverse=True)
    assert list(table.sort_index()["Layer Name"]) == sorted(table["Layer Name"])  # labels in name order
    assert "Profiling using ONNXRuntime with batch size 2" in records.messages(logging.INFO)
    worst = loaded.get_bottlenecks(num_layers=2)
    assert len(worst) == 2 and list(worst["ms"]) == sorted(worst["ms"], reverse=True)
    # the profiled adapter still predicts, on the reloaded session
    assert [o.shape for o in loaded.predict(**multi_feed())] == [(2, 4), (2, 5)]


def test_profiling_a_dynamic_batch_uses_batch_one(models, tmp_path, monkeypatch, records):
    monkeypatch.chdir(tmp_path)
    OnnxInferencer(models["dynamic"], profiling=True).get_layers_profile_dataframe()
    assert records.messages(logging.INFO)[-1] == "Profiling using ONNXRuntime with batch size 1"


@pytest.fixture
def profiler(models, tmp_path, monkeypatch):
    """A profiling adapter whose runs and reload do nothing and whose session ends profiling with a
    trace written by the test."""
    monkeypatch.chdir(tmp_path)
    inferencer = OnnxInferencer(models["static"], profiling=True)
    inferencer.sess.end_profiling()

    class Session:
        trace = ""

        def end_profiling(self):
            return self.trace

    inferencer.sess = Session()
    inferencer.benchmark = lambda **kwargs: None
    inferencer._load_model = inferencer._assert_loaded_successfully = lambda: None

    def with_trace(events):
        path = tmp_path / "trace.json"
        path.write_text(json.dumps(events))
        inferencer.sess.trace = str(path)
        return inferencer
    return with_trace


def test_trace_events_are_summed_per_layer(profiler):
    events = [{"cat": "Node", "name": "conv", "dur": 2500}, {"cat": "Session", "name": "run", "dur": 9000},
              {"cat": "Node", "name": "relu", "dur": 1000}, {"cat": "Node", "name": "conv", "dur": 500},
              {"cat": "Node", "name": "add", "dur": 1000}]
    table = profiler(events).get_layers_profile_dataframe()
    assert table.to_dict("list") == {"Layer Name": ["conv", "add", "relu"], "ms": [3.0, 1.0, 1.0],
                                     "Percentage": [60.0, 20.0, 20.0]}
    assert list(table.index) == [1, 0, 2]  # labelled in name order, kept through the sort
    assert list(profiler(events).get_bottlenecks(1).index) == [1]


def test_trace_without_node_events(profiler):
    table = profiler([{"cat": "Session", "name": "run", "dur": 9000}]).get_layers_profile_dataframe()
    assert list(table.columns) == ["Layer Name", "ms", "Percentage"] and len(table) == 0


def test_profiling_needs_a_trace_file(profiler):
    inferencer = profiler([])
    inferencer.sess.trace = ""
    with pytest.raises(RuntimeError, match="^Benchmark was already done on this session. Please re-initialize a new "
                                           "session to profile again.$"):
        inferencer.get_layers_profile_dataframe()


def test_profiling_refused(built, monkeypatch, capsys):
    with pytest.raises(AssertionError, match="^Please initialize the ONNXInferencer with profiling=True in order to "
                                             "use profiling features.$"):
        built.get_bottlenecks()
    built.profiling = True
    monkeypatch.setitem(sys.modules, "pandas", None)
    built.benchmark = lambda **kwargs: pytest.fail("no benchmark without pandas")
    assert built.get_layers_profile_dataframe() is None
    assert capsys.readouterr().out == "Pandas is required in order to use profiling\n"


# --- benchmark ------------------------------------------------------------------------------------

def test_benchmark_through_the_handle(models):
    loaded = tarvex.load(models["dynamic"], framework_type="onnx")
    record = loaded.benchmark(batch_size=4, repetitions=5, warmup_calls=2)
    assert record.batch_size == 4 and record.batch_inf_time > 0
    assert (record.framework_type, record.framework_version, record.inference_hardware) == (
        "onnx", onnxruntime.__version__, "CPU")
    assert record.throughput == pytest.approx(1000 / record.batch_inf_time * 4)


def test_module_import_without_the_runtime(python_child):
    code = """
import sys
sys.modules["onnxruntime"] = None  # as if it were not installed
import tarvex
try:
    import tarvex.frameworks.onnx_inferencer
except ModuleNotFoundError as e:
    print("refused:", e.name)
print("tarvex.frameworks.onnx_inferencer" in sys.modules)
"""
    lines = python_child(code).stdout.splitlines()
    assert lines[1:] == ["refused: onnxruntime.capi", "False"]

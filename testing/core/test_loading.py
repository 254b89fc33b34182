"""The loading front end: package start-up, `load` and its checks, the factory and the handle."""
import importlib.util
import logging
import os
import sys
import types

import numpy as np
import pytest

import tarvex
from tarvex import FrameworkType, InferenceHardware
from tarvex.common import exceptions as exc
from tarvex.common.logger_factory import LoggerManager
from tarvex.inference import tarvex_manager
from tarvex.inference.inferencer_factory import InferencerFactory
from tarvex.inference.tarvex_manager import LoadedModel

from adapters import NumpyInferencer, RecordingAdapter

# the accepted level names, in the same order on every run
LEVELS = "{'CRITICAL', 'FATAL', 'ERROR', 'WARN', 'WARNING', 'INFO', 'DEBUG', 'NOTSET'}"
FRAMEWORK_VALUES = "['onnx', 'pytorch', 'torchscript', 'trt', 'openvino', 'keras', 'tf2', 'tflite', 'coreml']"


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "weights.npy"
    np.save(path, np.arange(6, dtype=np.float32).reshape(3, 2))
    return str(path)


def tarvex_log():
    path = os.path.join(LoggerManager._get_existing_log_dir_path(), "Tarvex.log")
    with open(path, encoding="utf-8") as log:
        return log.read()


@pytest.fixture
def fake_adapters(monkeypatch):
    """Installs RecordingAdapter under the dotted names of the adapter modules."""
    RecordingAdapter.built_with = []
    names = {"onnx_inferencer": "OnnxInferencer", "keras_inferencer": "KerasInferencer",
             "openvino_inferencer": "OpenVinoInferencer", "coreml_inferencer": "CoreMLInferencer"}
    for module, cls in names.items():
        fake = types.ModuleType("tarvex.frameworks." + module)
        setattr(fake, cls, RecordingAdapter)
        monkeypatch.setitem(sys.modules, fake.__name__, fake)
    return RecordingAdapter.built_with


def test_package_start_up(python_child, tmp_path):
    proc = python_child("""
import tarvex
import tarvex as again  # a second import runs nothing again
print("--")
ns = {}
exec('from tarvex import *', ns)
print(sorted(k for k in ns if not k.startswith('__builtins__')))
print(tarvex.__all__, hasattr(tarvex, 'trt'), tarvex.__version__ is tarvex.tarvex_version)
print(tarvex.NUM_OF_CPUS, tarvex.NUM_OF_GPUS, tarvex.GPU_PRESENT)
""", env={"HOME": str(tmp_path)})
    banner_lines, lines = proc.stdout.split("--\n")
    lines = lines.splitlines()
    assert lines[0] == str(sorted(["Tarvex", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode",
                                   "TRTBenchmarkMode", "__version__"]))
    assert lines[1] == ("['Tarvex', 'load', 'FrameworkType', 'InferenceHardware', 'BenchmarkMode', "
                        "'TRTBenchmarkMode', '__version__'] False True")
    cpus, gpus, present = lines[2].split()
    assert (gpus, present) == ("0", "False")
    log = (tmp_path / "vesk_logs" / "Tarvex.log").read_text()
    banner = "Tarvex was successfully imported with %s CPUS and 0 GPUS." % cpus
    assert log.count(banner) == 1 and "- INFO - " + banner in log
    assert banner_lines == "tarvex -INFO- %s\n" % banner  # the console record, once


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(model_path=None, framework_type=FrameworkType.ONNX, inference_hardware=InferenceHardware.GPU),
     exc.EmptyInputValue, "The following values are None: ['model_path']. Please specify valid values."),
    (dict(model_path="{missing}", framework_type="onnx"),
     exc.CheckpointFileDoesNotExistError, "The model file does not exist at {missing}"),
    # a name that is not UTF-8, as os.fsdecode hands it over: the message shows the byte escaped
    (dict(model_path=os.fsdecode(b"/no/such/caf\xe9.onnx"), framework_type="onnx"),
     exc.CheckpointFileDoesNotExistError, "The model file does not exist at /no/such/caf\\udce9.onnx"),
    (dict(framework_type="ONNX"), exc.FrameworkNotSupportedError,
     "The specified framework: 'ONNX' is not supported. The supported frameworks are: " + FRAMEWORK_VALUES),
    (dict(framework_type=2), exc.FrameworkNotSupportedError,
     "The specified framework: '2' is not supported. The supported frameworks are: " + FRAMEWORK_VALUES),
    (dict(framework_type="onnx", input_dims=()), exc.InvalidInputDimensions,
     "The input dimensions should be either a tuple or None, received: <class 'tuple'>"),
    (dict(framework_type="onnx", input_dims={"a": 1}), exc.InvalidInputDimensions,
     "The input dimensions should be either a tuple or None, received: <class 'dict'>"),
    (dict(framework_type="onnx", static_batch_size=0), exc.InvalidStaticBatchSize,
     "The batch size of a model should be a positive number or None (for dynamic), received: 0"),
    (dict(framework_type="onnx", static_batch_size="N"), exc.InvalidStaticBatchSize,
     "The batch size of a model should be a positive number or None (for dynamic), received: N"),
    (dict(framework_type="onnx", inference_hardware="GPU"), exc.InvalidInferenceHardware,
     "Inference Hardware GPU is not supported. The supported hardware are ['cpu', 'gpu']"),
    (dict(framework_type="onnx", inference_hardware="gpu"), exc.InvalidInferenceHardware,
     "Trying to initialize model for GPU execution, but GPU isn't available on this machine"),
    (dict(framework_type="openvino", inference_hardware="gpu"), exc.InvalidInferenceHardware,
     "Trying to initialize model for GPU execution, but GPU isn't available on this machine"),
    (dict(framework_type="onnx", logging_verbosity="info"), exc.InvalidLoggingLevel,
     "Logging verbosity must be a string corresponding to standard logging levels from logging package: "
     "{levels}"),
    (dict(framework_type="onnx", logging_verbosity=20), exc.InvalidLoggingLevel, None),
])
def test_load_argument_checks(model_file, fake_adapters, kwargs, error, message):
    kwargs = dict(kwargs)
    kwargs.setdefault("model_path", model_file)
    if kwargs["model_path"] == "{missing}":
        kwargs["model_path"] = model_file + ".missing"
    with pytest.raises(error) as info:
        tarvex.load(**kwargs)
    assert type(info.value) is error
    if message is not None:
        expected = message.format(missing=model_file + ".missing", levels=LEVELS)
        assert str(info.value) == expected
    assert "- ERROR - Failed to register the model: " + str(info.value) in tarvex_log()
    assert fake_adapters == []  # nothing was built


def test_load_builds_through_the_factory(model_file, fake_adapters):
    model = tarvex.load(model_file, framework_type="onnx", input_dims=(3,), inference_dtype=np.float16,
                        logging_verbosity="DEBUG", profiling=True)
    assert isinstance(model, LoadedModel)
    assert fake_adapters == [dict(checkpoint_file=model_file, inference_hardware=InferenceHardware.CPU,
                                  input_dims=(3,), static_batch_size=None, logging_verbosity=logging.DEBUG,
                                  inference_dtype=np.float16, profiling=True)]
    assert fake_adapters[0]["inference_hardware"] is InferenceHardware.CPU
    log = tarvex_log()
    assert "- INFO - Loading model %s to the CPU\n" % model_file in log
    assert "- INFO - Successfully loaded %s to the CPU." % model_file in log
    assert str(model) == repr(model) == "<RecordingAdapter from %s>" % model_file


def test_logging_level_of_load(model_file, fake_adapters):
    tarvex.load(model_file, framework_type="keras", logging_verbosity="WARNING", inference_hardware="cpu")
    marker = "Loading model %s to the CPU" % model_file
    assert marker not in tarvex_log()
    tarvex.load(model_file, framework_type="keras")
    assert fake_adapters[-1]["logging_verbosity"] is None
    assert tarvex.tarvex_logger.level == logging.INFO
    assert "- INFO - " + marker in tarvex_log()


@pytest.mark.parametrize("framework, hardware, extra, cause, text", [
    ("trt", None, {}, exc.FrameworkNotSupportedError,
     "TensorRT is not supported on the current environment. There are no visible GPUs."),
    (FrameworkType.TENSORRT, "cpu", {}, exc.FrameworkNotSupportedError,
     "TensorRT is not supported on the current environment. There are no visible GPUs."),
    # The real TorchScript adapter refuses the keyword; its module needs torch, which the small
    # environments of the older interpreters do not have.
    pytest.param("torchscript", None, {"profiling": True}, TypeError, "profiling",
                 marks=pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="torch is not installed")),
    ("pytorch", None, {}, ImportError, None),  # an adapter whose module cannot be imported
])
def test_failures_while_building_reach_the_caller_as_tarvex_error(model_file, fake_adapters, monkeypatch,
                                                                  framework, hardware, extra, cause, text):
    monkeypatch.setitem(sys.modules, "tarvex.frameworks.pytorch_inferencer", None)
    with pytest.raises(exc.TarvexError) as info:
        tarvex.load(model_file, framework_type=framework, inference_hardware=hardware, **extra)
    assert type(info.value) is exc.TarvexError and isinstance(info.value.__cause__, cause)
    assert str(info.value).startswith("Failed to load the model with arguments: ")
    assert ("Caught Exception: " + str(info.value.__cause__)) in str(info.value)
    if text:
        assert text in str(info.value.__cause__)


def test_keyword_given_twice_is_a_type_error(model_file, fake_adapters):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'framework'"):
        tarvex.load(model_file, framework_type="onnx", framework="onnx")
    with pytest.raises(exc.TarvexError) as info:
        tarvex.load(model_file, framework_type="onnx", checkpoint_file="x")
    assert "multiple values for keyword argument 'checkpoint_file'" in str(info.value.__cause__)


def test_detection_is_asked_only_without_a_framework(tmp_path, capsys):
    unknown = tmp_path / "model.bin"
    unknown.write_bytes(b"\x00" * 64)
    with pytest.raises(exc.ModelFrameworkDetectionError):
        tarvex.load(str(unknown))
    assert capsys.readouterr().out.startswith("Detecting framework...\n")
    with pytest.raises(exc.CheckpointFileDoesNotExistError):
        tarvex.load(str(tmp_path / "missing.onnx"))


def test_factory_branches(model_file, fake_adapters):
    build = InferencerFactory.get_inferencer_for_framework
    build("openvino", model_file, None, inference_hardware="cpu", inference_dtype=np.int8)
    build("coreml", model_file, 10, inference_hardware=None, inference_dtype=np.int8, static_batch_size=2)
    assert fake_adapters[0]["inference_hardware"] is InferenceHardware.CPU and "inference_dtype" not in fake_adapters[0]
    assert fake_adapters[1]["static_batch_size"] == 2 and "inference_dtype" not in fake_adapters[1]
    with pytest.raises(exc.InvalidInferenceHardware) as info:
        build("openvino", model_file, None, inference_hardware=InferenceHardware.GPU)
    assert info.value.args == (InferenceHardware.GPU,)
    for framework in ("TRT", None):
        with pytest.raises(exc.FrameworkNotSupportedError) as info:
            build(framework, model_file, None)
        assert str(info.value) == ("The specified framework: '%s' is not supported. The supported frameworks are: "
                                   % framework) + FRAMEWORK_VALUES


def test_deferred_constructor(model_file, fake_adapters):
    deferred = InferencerFactory.create_inferencer_factory("nothing", model_file)  # nothing checked yet
    with pytest.raises(exc.FrameworkNotSupportedError):
        deferred()
    deferred = InferencerFactory.create_inferencer_factory("onnx", model_file, input_dims=(3,), profiling=False)
    assert list(deferred.keywords) == ["framework", "model_checkpoint_file_path", "logging_verbosity", "input_dims",
                                       "static_batch_size", "inference_hardware", "inference_dtype", "profiling"]
    first, second = deferred(), deferred()
    assert first is not second and len(fake_adapters) == 2


def test_tensorrt_with_a_gpu_but_without_its_packages(model_file, monkeypatch):
    from tarvex.inference import inferencer_factory
    monkeypatch.setattr(inferencer_factory, "GPU_PRESENT", True)
    monkeypatch.setitem(sys.modules, "pycuda", None)
    with pytest.raises(exc.InvalidInferenceHardware):
        InferencerFactory.get_inferencer_for_framework("trt", model_file, None, inference_hardware="cpu")
    with pytest.raises(exc.FrameworkNotSupportedError) as info:
        InferencerFactory.get_inferencer_for_framework("trt", model_file, None)
    assert str(info.value).startswith("TensorRT is not supported on the current environment. Please install the "
                                      "following packages for tensorrt support: ")
    assert isinstance(info.value.__cause__, ImportError)


@pytest.fixture
def handle(model_file):
    return LoadedModel(inferencer_initializer=lambda: NumpyInferencer(model_file))


def test_handle_forwards_to_the_adapter(handle, monkeypatch):
    x = [np.ones((2, 3), np.float32)]
    called = []
    result = handle.predict(x, x_preprocess_function=called.append, x_postprocess_function=called.append)
    assert np.array_equal(result[0], handle(x)[0]) and called == []
    handle.static_batch_size = 4
    assert handle.static_batch_size == 4
    handle.input_dims = (5,)
    assert handle.input_dims == [(5,)]
    with pytest.raises(AssertionError):
        handle.input_dims = "bad"
    assert list(handle.legend)[0] == "model_path"
    with pytest.raises(AttributeError, match="safe_predict"):
        handle.safe_predict(x)
    with pytest.raises(TypeError):
        handle.get_bottlenecks()
    with pytest.raises(TypeError):
        handle()


def test_handle_benchmark_passes_every_argument(handle, monkeypatch):
    received = {}
    monkeypatch.setattr(NumpyInferencer, "benchmark", lambda self, **kw: received.update(kw) or "record")
    assert handle.benchmark(1) == "record"
    assert received == dict(batch_size=1, repetitions=None, duration_sec=None, input_dimensions=None,
                            warmup_calls=100, include_io=True, dtype=None)
    handle.benchmark(2, input_dims=[(3, 224, 224)], repetitions=5, warmup_calls=1, benchmark_mode="m")
    assert received["input_dimensions"] == [(3, 224, 224)] and received["benchmark_mode"] == "m"
    with pytest.raises(TypeError, match="input_dimensions"):
        handle.benchmark(1, input_dimensions=[(3,)])


def test_handle_wraps_build_failures():
    def broken():
        raise ValueError("bad value")

    with pytest.raises(exc.TarvexError) as info:
        LoadedModel(inferencer_initializer=broken)
    assert str(info.value) == ("Failed to load the model with arguments: " + str(broken) + os.linesep +
                               "Caught Exception: bad value")
    assert isinstance(info.value.__cause__, ValueError)

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        LoadedModel(inferencer_initializer=interrupted)


def test_open_in_netron(handle, monkeypatch, capsys):
    calls = []
    fake = types.ModuleType("netron")
    fake.start = lambda path: calls.append(("start", path))
    fake.stop = lambda: calls.append(("stop",))
    monkeypatch.setitem(sys.modules, "netron", fake)
    monkeypatch.setattr("builtins.input", lambda prompt: calls.append(("input", prompt)) or "")
    assert handle.open_in_netron() is None
    assert calls == [("start", handle.legend["model_path"]), ("input", "Click any key to stop netron..."), ("stop",)]
    monkeypatch.setitem(sys.modules, "netron", None)
    assert handle.open_in_netron() is None
    assert capsys.readouterr().out == ("Netron package could not be found. You can install netron using:" +
                                       os.linesep + "python3 -m pip install netron\n")

import enum
import pickle

import pytest

import tarvex
from tarvex import BenchmarkMode, FrameworkType, InferenceHardware, TRTBenchmarkMode
from tarvex.common.enums import benchmark_mode, framework_type, inference_hardware

FRAMEWORKS = [
    ("ONNX", "onnx"), ("PYTORCH", "pytorch"), ("TORCHSCRIPT", "torchscript"), ("TENSORRT", "trt"),
    ("OPENVINO", "openvino"), ("KERAS", "keras"), ("TENSORFLOW2", "tf2"), ("TFLITE", "tflite"),
    ("COREML", "coreml"),
]


def test_members_in_order_with_their_values():
    assert [(m.name, m.value) for m in FrameworkType] == FRAMEWORKS
    assert [(m.name, m.value) for m in InferenceHardware] == [("CPU", "cpu"), ("GPU", "gpu")]


def test_package_and_modules_share_the_classes():
    assert tarvex.FrameworkType is framework_type.FrameworkType
    assert tarvex.InferenceHardware is inference_hardware.InferenceHardware
    assert tarvex.TRTBenchmarkMode is benchmark_mode.TRTBenchmarkMode
    assert tarvex.BenchmarkMode is benchmark_mode.BenchmarkMode
    for module in (framework_type, inference_hardware, benchmark_mode):
        assert module.Enum is enum.Enum


@pytest.mark.parametrize("cls, text, expected", [
    (FrameworkType, "ONNX", FrameworkType.ONNX),
    (FrameworkType, "Onnx", FrameworkType.ONNX),
    (FrameworkType, "onnx", FrameworkType.ONNX),
    (FrameworkType, "TF2", FrameworkType.TENSORFLOW2),
    (FrameworkType, "TRT", FrameworkType.TENSORRT),
    (FrameworkType, FrameworkType.KERAS, FrameworkType.KERAS),
    (InferenceHardware, "GPU", InferenceHardware.GPU),
    (InferenceHardware, "cpu", InferenceHardware.CPU),
    (FrameworkType, "tensorrt", ValueError),
    (FrameworkType, "TENSORFLOW2", ValueError),
    (FrameworkType, " onnx", ValueError),
    (InferenceHardware, "cuda", ValueError),
    (InferenceHardware, None, AttributeError),
    (FrameworkType, 3, AttributeError),
])
def test_from_string(cls, text, expected):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as info:
            cls.from_string(text)
        if expected is ValueError:
            # the message quotes the lower-cased text
            assert repr(text.lower()) in str(info.value)
    else:
        assert cls.from_string(text) is expected


def test_value_lookup_is_exact():
    assert FrameworkType("onnx") is FrameworkType.ONNX
    assert FrameworkType(FrameworkType.ONNX) is FrameworkType.ONNX
    with pytest.raises(ValueError, match="'ONNX'"):
        FrameworkType("ONNX")


def test_text_valued_members_behave_as_their_text():
    assert FrameworkType.TENSORRT == "trt" and FrameworkType.TENSORRT != "TRT"
    assert "onnx" in list(FrameworkType) and "ONNX" not in list(FrameworkType)
    assert {"onnx": 1}[FrameworkType.ONNX] == 1 and {FrameworkType.ONNX: 1}["onnx"] == 1
    upper = InferenceHardware.GPU.upper()
    assert upper == "GPU" and type(upper) is str
    assert "x-" + FrameworkType.ONNX == "x-onnx"
    assert isinstance(FrameworkType.ONNX, str) and isinstance(FrameworkType.ONNX, enum.Enum)


def test_message_formatting_printing_and_representation():
    assert f"{FrameworkType.ONNX}" == "onnx"
    assert "{} on {:>5}".format(FrameworkType.TENSORFLOW2, InferenceHardware.CPU) == "tf2 on   cpu"
    assert str(FrameworkType.ONNX) == "FrameworkType.ONNX"
    assert repr(InferenceHardware.GPU) == "<InferenceHardware.GPU: 'gpu'>"
    assert str(TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC) == "TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC"
    assert repr(TRTBenchmarkMode.DEFAULT) == "<TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED: 'single_context_synced'>"


def test_trt_benchmark_modes():
    assert list(TRTBenchmarkMode) == [TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED, TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC]
    assert list(TRTBenchmarkMode.__members__) == ["SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_ASYNC", "DEFAULT"]
    assert TRTBenchmarkMode.DEFAULT is TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED
    assert TRTBenchmarkMode.DEFAULT.name == "SINGLE_CONTEXT_SYNCED"
    assert TRTBenchmarkMode("single_context_async") is TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC
    assert TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC != "single_context_async"
    assert isinstance(TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC, BenchmarkMode)
    assert not isinstance(TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC, str)
    assert not hasattr(TRTBenchmarkMode, "from_string")
    assert BenchmarkMode.__bases__ == (object,) and BenchmarkMode.__doc__ is None
    assert [k for k in vars(BenchmarkMode) if not k.startswith("__")] == []


def test_docstrings():
    assert FrameworkType.__doc__ == "\n    A general deep learning framework, without a version.\n    "
    assert InferenceHardware.__doc__ == "\n    Hardware that can be used for deep learning inference.\n    "


@pytest.mark.parametrize("member", list(FrameworkType) + list(InferenceHardware) + list(TRTBenchmarkMode))
def test_members_survive_pickling(member):
    assert pickle.loads(pickle.dumps(member)) is member

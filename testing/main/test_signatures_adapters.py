"""The framework adapters' functions as the introspection tools see them: signatures, qualified
names, docstrings and the interpreter's wording for a wrong call."""
import importlib
import inspect
import json
import os
import pydoc
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT

FRAMEWORKS = "tarvex.frameworks."
INIT = "(self, checkpoint_file, inference_hardware=None, input_dims=None, static_batch_size=None, logging_verbosity=None)"

# (module, qualified name, signature text, docstring)
SIGNATURES = [
    ("onnx_inferencer", "OnnxInferencer.__init__",
     "(self, checkpoint_file, inference_hardware: 'InferenceHardware' = None, "
     "input_dims: 'Union[List[Tuple[int]], Tuple]' = None, static_batch_size: 'int' = None, "
     "inference_dtype: 'np.dtype' = None, logging_verbosity: 'int' = None, profiling: 'bool' = False, "
     "session_options: 'onnx_rt.SessionOptions' = None)", None),
    ("onnx_inferencer", "OnnxInferencer.predict", "(self, x=None, **kwargs)", None),
    ("onnx_inferencer", "OnnxInferencer.get_bottlenecks", "(self, num_layers=10)",
     "Gets the n most time-consuming layers in the graph from the proling data."),
    ("openvino_inferencer", "OpenVinoInferencer.__init__",
     "(self, checkpoint_file, inference_hardware=<InferenceHardware.CPU: 'cpu'>, input_dims=None, "
     "static_batch_size=None, logging_verbosity=None)", None),
    ("openvino_inferencer", "OpenVinoInferencer.predict", "(self, x=None, **kwargs)", None),
    ("openvino_inferencer", "OpenVinoInferencer.benchmark",
     "(self, batch_size=None, input_dimensions=None, duration_sec=None, repetitions=None, warmup_calls=100, "
     "include_io=True, dtype=None, **kwargs)", None),
    ("openvino_inferencer", "OpenVinoInferencer.deserialize_file_if_needed", "(checkpoint_file)", None),
    ("tensorflow_inferencer", "TF2Inferencer.__init__", INIT, None),
    ("tensorflow_inferencer", "TF2Inferencer.predict", "(self, x=None, **kwargs)", None),
    ("tensorflow_inferencer", "allow_tf_memory_growth", "(logger)", None),
    ("keras_inferencer", "KerasInferencer.__init__", INIT, None),
    ("keras_inferencer", "KerasInferencer.predict", "(self, x=None, **kwargs)", None),
    ("tflite_inferencer", "TFLiteInferencer.__init__", INIT, None),
    ("tflite_inferencer", "TFLiteInferencer.predict", "(self, x=None, **kwargs)", None),
    ("coreml_inferencer", "CoreMLInferencer.__init__", INIT, None),
    ("coreml_inferencer", "CoreMLInferencer.predict", "(self, x)", None),
]


def lookup(module_name, qualname):
    obj = importlib.import_module(FRAMEWORKS + module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module_name, qualname, signature, doc", SIGNATURES,
                         ids=[row[1] for row in SIGNATURES])
def test_functions_look_like_python_functions(module_name, qualname, signature, doc):
    fn = lookup(module_name, qualname)
    assert str(inspect.signature(fn)) == signature
    assert (fn.__qualname__, fn.__module__) == (qualname, FRAMEWORKS + module_name)
    assert fn.__name__ == qualname.rsplit(".", 1)[-1]
    assert fn.__doc__ == doc  # no generated signature line


@pytest.mark.parametrize("module_name, class_name", [
    ("onnx_inferencer", "OnnxInferencer"), ("openvino_inferencer", "OpenVinoInferencer"),
    ("tensorflow_inferencer", "TF2Inferencer"), ("keras_inferencer", "KerasInferencer"),
    ("tflite_inferencer", "TFLiteInferencer"), ("coreml_inferencer", "CoreMLInferencer"),
])
def test_help_renders_every_adapter(module_name, class_name):
    text = pydoc.render_doc(lookup(module_name, class_name), renderer=pydoc.plaintext)
    assert "predict(self, x" in text and "__init__(self, checkpoint_file" in text


TRT_VAR_KEYWORDS = """
import inspect, json
from tarvex.frameworks.trt_inferencer import TRTInferencer
print(json.dumps({name: [[p.name, p.kind.name] for p in inspect.signature(getattr(TRTInferencer, name)).parameters.values()
                         if p.kind is p.VAR_KEYWORD]
                  for name in ("benchmark", "_benchmark_loop", "_benchmark_loop_single_context_async")}))
"""


def test_the_tensorrt_benchmark_collects_further_keywords_as_predict_args():
    """Read in a child process: the adapter exists only where TensorRT (here its stand-in) imports."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, os.path.join(ROOT, "standins")]))
    proc = subprocess.run([sys.executable, "-c", TRT_VAR_KEYWORDS], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == dict.fromkeys(
        ["benchmark", "_benchmark_loop", "_benchmark_loop_single_context_async"], [["predict_args", "VAR_KEYWORD"]])


class Stub:
    """An object of no adapter class: the call fails while its arguments are bound, before any use."""


# (module, callable, positional arguments, keyword arguments, the interpreter's message)
WRONG_CALLS = [
    ("onnx_inferencer", "OnnxInferencer.predict", (Stub(), 1, 2), {},
     "OnnxInferencer.predict() takes from 1 to 2 positional arguments but 3 were given"),
    ("onnx_inferencer", "OnnxInferencer.predict", (Stub(), 1), {"x": 2},
     "OnnxInferencer.predict() got multiple values for argument 'x'"),
    ("tflite_inferencer", "TFLiteInferencer.predict", (), {},
     "TFLiteInferencer.predict() missing 1 required positional argument: 'self'"),
    ("coreml_inferencer", "CoreMLInferencer.predict", (Stub(),), {"y": 1},
     "CoreMLInferencer.predict() got an unexpected keyword argument 'y'"),
    ("tensorflow_inferencer", "TF2Inferencer", ("model",), {"inference_dtype": None},
     "TF2Inferencer.__init__() got an unexpected keyword argument 'inference_dtype'"),
    ("keras_inferencer", "KerasInferencer", (), {},
     "KerasInferencer.__init__() missing 1 required positional argument: 'checkpoint_file'"),
    ("openvino_inferencer", "OpenVinoInferencer.benchmark", (Stub(), 1, 2, 3, 4, 5, 6, 7, 8), {},
     "OpenVinoInferencer.benchmark() takes from 1 to 8 positional arguments but 9 were given"),
    ("tensorflow_inferencer", "allow_tf_memory_growth", (), {},
     "allow_tf_memory_growth() missing 1 required positional argument: 'logger'"),
]


@pytest.mark.parametrize("module_name, qualname, args, kwargs, message", WRONG_CALLS,
                         ids=["%s-%d" % (row[1], i) for i, row in enumerate(WRONG_CALLS)])
def test_wrong_calls_raise_the_interpreters_type_error(module_name, qualname, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        lookup(module_name, qualname)(*args, **kwargs)
    assert str(caught.value) == message

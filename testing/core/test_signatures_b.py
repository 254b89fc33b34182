"""Native functions of the inferencer base, the Torch adapters, the OpenVINO checkpoint forms and the
verification modules read as Python functions: signature, qualified name, module, docs, help() and
the interpreter's argument errors."""
import importlib
import inspect
import pydoc
import sys

import pytest


def resolve(path):
    """'module:Class.attr' -> the object, as the class holds it (properties give their setter with '.fset');
    skipped where the module needs a framework this interpreter lacks."""
    module_name, _, attrs = path.partition(":")
    try:
        obj = importlib.import_module(module_name)
    except ImportError as error:
        if error.name == module_name:
            raise
        pytest.skip("%s needs %s" % (module_name, error.name))
    for attr in attrs.split("."):
        obj = vars(obj)[attr] if isinstance(obj, type) else getattr(obj, attr)
        if isinstance(obj, (staticmethod, classmethod)):
            obj = obj.__func__
    return obj


BASE = "tarvex.frameworks.base_inferencer"
ENGINE = "tarvex.frameworks.engines.torch_inference_engine"
CHECKPOINT = "tarvex.frameworks.engines.engine_utils.openvino_checkpoint"
CONTRACT = "tests.unit_tests.test_inferencers.test_abstract_inferencer"

SIGNATURES = [
    # (where, signature, qualified name)
    (BASE + ":BaseInferencer.__init__", "(self, checkpoint_file, inference_hardware=None, input_dims=None, "
     "static_batch_size=None, inference_dtype=None, logging_verbosity=None)", "BaseInferencer.__init__"),
    (BASE + ":BaseInferencer.benchmark", "(self, batch_size=None, input_dimensions=None, duration_sec=None, "
     "repetitions=None, warmup_calls=100, dtype=None, include_io=True, telemetry_dict=None, benchmark_mode=None, "
     "**predict_args)", "BaseInferencer.benchmark"),
    (BASE + ":BaseInferencer._benchmark_loop",
     "(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **predict_args)",
     "BaseInferencer._benchmark_loop"),
    (BASE + ":BaseInferencer.predict", "(self, x=None, **kwargs)", "BaseInferencer.predict"),
    (BASE + ":BaseInferencer.__call__", "(self, x, **kwargs)", "BaseInferencer.__call__"),
    (BASE + ":BaseInferencer._is_batch_size_static", "(dimensions)", "BaseInferencer._is_batch_size_static"),
    (BASE + ":BaseInferencer.input_dims.fset", "(self, value)", "BaseInferencer.input_dims"),
    (BASE + ":BaseInferencer.inputs_metadata._method", "(self)", "BaseInferencer.inputs_metadata"),
    (BASE + ":_timed_benchmark_iter", "(benchmark_duration_sec: 'float', resolution: 'int' = 100)",
     "_timed_benchmark_iter"),
    (ENGINE + ":TorchInferenceEngine.__init__", "(self, checkpoint_file, inference_hardware, input_dims=None, "
     "static_batch_size=None, logging_verbosity=None)", "TorchInferenceEngine.__init__"),
    (ENGINE + ":TorchInferenceEngine.predict", "(self, x=None, **kwargs)", "TorchInferenceEngine.predict"),
    ("tarvex.frameworks.pytorch_inferencer:PytorchInferencer.load_torch_model", "(self, checkpoint_file)",
     "PytorchInferencer.load_torch_model"),
    ("tarvex.frameworks.torchscript_inferencer:TorchScriptInferencer.__init__", "(self, checkpoint_file, "
     "inference_hardware=None, input_dims=None, static_batch_size=None, logging_verbosity=None)",
     "TorchScriptInferencer.__init__"),
    (CHECKPOINT + ":unzip_openvino_checkpoint_file", "(openvino_checkpoint_file_path: 'str')",
     "unzip_openvino_checkpoint_file"),
    (CHECKPOINT + ":unpickle_openvino_checkpoint_files", "(pkl_file: 'str')", "unpickle_openvino_checkpoint_files"),
    (CHECKPOINT + ":OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path", "(file_path: 'str')",
     "OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path"),
    (CHECKPOINT + ":OpenVinoCheckpointTypes.__format__", "(self, format_spec)", "OpenVinoCheckpointTypes.__format__"),
    ("tests.test_utils.downloads_helpers:download_temporary_test_file", "(file_url, temp_file_prefix='')",
     "download_temporary_test_file"),
    ("tests.test_utils.onnx_to_openvino:pickle_openvino_checkpoint_files", "(xml_path: 'str')",
     "pickle_openvino_checkpoint_files"),
    (CONTRACT + ":with_input_dims", "(inferencer, new_dims)", "with_input_dims"),
    (CONTRACT + ":AbstractInferencerTest._test_fetch_input_dims", "(self, inferencer, can_fetch=True, batch_size=1)",
     "AbstractInferencerTest._test_fetch_input_dims"),
    (CONTRACT + ":AbstractInferencerTest.tearDownClass", "(cls)", "AbstractInferencerTest.tearDownClass"),
    ("tests.unit_tests.test_inferencers.test_pytorch_inferencer:load_tests", "(loader, standard_tests, pattern)",
     "load_tests"),
    ("tests.unit_tests.test_model_benchmarks_print:TestModelBenchmarks.test_repr_and_str_calls", "(self)",
     "TestModelBenchmarks.test_repr_and_str_calls"),
]


@pytest.mark.parametrize("where, signature, qualname", SIGNATURES, ids=[case[0].split(":")[1] for case in SIGNATURES])
def test_functions_read_as_python_functions(where, signature, qualname):
    fn = resolve(where)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == qualname
    assert fn.__module__ == where.split(":")[0]
    assert fn.__name__ == qualname.rsplit(".", 1)[-1]
    # the docs carry no generated signature line, and help() renders the function
    assert not (fn.__doc__ or "").lstrip().startswith(fn.__name__ + "(")
    assert fn.__name__ + signature in pydoc.render_doc(fn, renderer=pydoc.plaintext)


def shown(fn):
    """The name the interpreter puts in its argument errors: the qualified name from 3.10 on."""
    return fn.__qualname__ if sys.version_info >= (3, 10) else fn.__name__


@pytest.mark.parametrize("where, args, kwargs, message", [
    (BASE + ":_timed_benchmark_iter", (0.0,), {"res": 3}, "{}() got an unexpected keyword argument 'res'"),
    (BASE + ":BaseInferencer._benchmark_loop", (None, range(1)), {},
     "{}() takes 1 positional argument but 2 were given"),
    (BASE + ":BaseInferencer.benchmark", (None, 1), {"batch_size": 2}, "{}() got multiple values for argument 'batch_size'"),
    (ENGINE + ":TorchInferenceEngine.predict", (None, 1, 2), {},
     "{}() takes from 1 to 2 positional arguments but 3 were given"),
    (CHECKPOINT + ":unzip_openvino_checkpoint_file", (), {"openvino_checkpoint_file_path": "a", "pkl_file": "b"},
     "{}() got an unexpected keyword argument 'pkl_file'"),
    ("tests.test_utils.downloads_helpers:download_temporary_test_file", (), {},
     "{}() missing 1 required positional argument: 'file_url'"),
    (CONTRACT + ":with_input_dims", (None,), {}, "{}() missing 1 required positional argument: 'new_dims'"),
])
def test_wrong_calls_raise_the_interpreters_type_error(where, args, kwargs, message):
    fn = resolve(where)
    with pytest.raises(TypeError) as caught:
        fn(*args, **kwargs)
    assert str(caught.value) == message.format(shown(fn))

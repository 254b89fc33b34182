"""What the introspection tools and a wrong call see of the package's loading, inference and common
functions: their signatures, names and docs, and the interpreter's own argument errors.

Each wrong call is made on the native function and on a Python function of the same signature and
qualified name; both must fail with the same TypeError text on the running interpreter."""
import importlib
import inspect
import pydoc

import pytest

import tarvex  # noqa: F401  (the package's start-up binds what the modules below import)

from python_twins import assert_refused_as_the_twin_is

M = "tarvex.inference.tarvex_manager:"
FACTORY = "tarvex.inference.inferencer_factory:InferencerFactory."
UTILS = "tarvex.common.utils:"
FILES = "tarvex.common.data_interface.files_data_interface:FilesDataInterface."

FUNCTIONS = [
    (M + "Tarvex.load", "(model_path, framework_type=None, inference_hardware=None, static_batch_size=None, "
                        "input_dims=None, inference_dtype=None, logging_verbosity=None, **kwargs)"),
    (M + "LoadedModel.__init__", "(self, inferencer_initializer)"),
    (M + "LoadedModel.predict", "(self, x=None, x_preprocess_function=None, x_postprocess_function=None, **kwargs)"),
    (M + "LoadedModel.__call__", "(self, x, **kwargs)"),
    (M + "LoadedModel.benchmark", "(self, batch_size, input_dims=None, duration_sec=None, repetitions=None, "
                                  "warmup_calls=100, include_io=True, dtype=None, **kwargs)"),
    (M + "LoadedModel.static_batch_size.fset", "(self, value)"),
    (FACTORY + "get_inferencer_for_framework",
     "(framework, model_checkpoint_file_path, logging_verbosity, inference_hardware=None, input_dims=None, "
     "static_batch_size=None, inference_dtype=None, **kwargs)"),
    (FACTORY + "create_inferencer_factory",
     "(framework, model_checkpoint_file_path, logging_verbosity=None, input_dims=None, static_batch_size=None, "
     "inference_hardware=None, inference_dtype=None, **kwargs)"),
    ("tarvex.inference.config:get_hardware_information", "()"),
    ("tarvex.common.logger_factory:LoggerManager.get_and_update_logger",
     "(cls, logger_name, log_level=None, max_bytes=None)"),
    ("tarvex.common.logger_factory:ILogger.__init__", "(self, logger_name=None, verbosity=20)"),
    ("tarvex.common.framework_detection:FrameworkDetector.detect_framework",
     "(model_path: 'str', require_all_strings: 'bool' = False)"),
    (FILES + "save_bytes_to_file", "(file_bytes: 'bytes', file_name=None, mode='wb')"),
    (FILES + "decrypt_file", "(file, key=CHECKPOINTS_ENCRYPTION_KEY)"),
    (FILES + "extract_and_ensure_folder_structure", "(source_path: 'str')"),
    (UTILS + "get_timer", "(inference_hardware=None, stream=None)"),
    (UTILS + "safe_lookup", "(d, k)"),
    (UTILS + "CPUTimer.start", "(self)"),
    (UTILS + "GPUTimer.__init__", "(self, device='cuda', stream=None)"),
    (UTILS + "CaptureWrites.__exit__", "(self, *args)"),
    (UTILS + "PipePrinter.__init__", "(self, pipe_reader, **kwargs)"),
    (UTILS + "GPUtilWrapper.get_memory", "(gpu, attr='used')"),
    (UTILS + "cached_property.__get__", "(self, obj, cls)"),
    ("tarvex.common.enums.framework_type:FrameworkType.from_string", "(framework)"),
    ("tarvex.common.enums.inference_hardware:InferenceHardware.__format__", "(self, format_spec)"),
    ("tarvex.common.exceptions:InputDimensionsNotSpecifiedError.__init__", "(self)"),
    ("tarvex.common.data_classes.inferencer_benchmark_result:ModelBenchmarks.__repr__", "(self)"),
]


def resolve(path):
    """The function at `module:Attr.path`, unwrapped from a class method's binding."""
    module, attrs = path.split(":")
    obj = importlib.import_module(module)
    for name in attrs.split("."):
        obj = getattr(obj, name)
    return obj.__func__ if inspect.ismethod(obj) else obj


@pytest.mark.parametrize("path, signature", FUNCTIONS, ids=[p.split(":")[1] for p, _ in FUNCTIONS])
def test_signature_names_and_doc(path, signature):
    fn = resolve(path)
    module, qualname = path.split(":")
    qualname = qualname[:-len(".fset")] if qualname.endswith(".fset") else qualname
    assert str(inspect.signature(fn)) == signature
    assert (fn.__module__, fn.__qualname__, fn.__name__) == (module, qualname, qualname.split(".")[-1])
    doc = fn.__doc__ or ""
    assert "\n--\n" not in doc and not doc.lstrip().startswith(fn.__name__ + "(")
    assert signature.replace("'", "") in pydoc.render_doc(fn).replace("'", "")


@pytest.mark.parametrize("path", [p for p, _ in FUNCTIONS], ids=[p.split(":")[1] for p, _ in FUNCTIONS])
def test_wrong_calls_fail_as_the_interpreter_words_them(path):
    assert_refused_as_the_twin_is(resolve(path))

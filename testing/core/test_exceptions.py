import pickle

import pytest

from tarvex.common import exceptions as exc

INPUT_DIMS_TEXT = ("The model's input dimensions were not specified, but they are required for benchmarks inputs "
                   "generation. Please specify the input dimensions via 'input_dims' argument.")
DETECTION_TEXT = ("The framework type could not be automatically inferred from the checkpoint. Please specify the "
                  "framework type explicitly, by passing 'framework_type=...' to tarvex.load.")

# name, base, documentation text (None: no docstring)
CLASSES = [
    ("TarvexError", Exception, "A base class for all the library's exceptions."),
    ("InputTypeError", "TarvexError", "Inputs are passed in wrong data structure (e.g. torch.Tensor instead of List)."),
    ("EmptyInputValue", "TarvexError", "A required value was not provided."),
    ("FrameworkNotSupportedError", "TarvexError",
     "The specified framework is not supported. Please refer to FrameworkType enum for valid values."),
    ("CheckpointFileDoesNotExistError", "TarvexError",
     "The specified checkpoint file does not exist at the specified path."),
    ("InvalidInputDimensions", "TarvexError", "The specified input dimensions is not a valid tuple."),
    ("InvalidStaticBatchSize", "TarvexError", "The specified static batch size is not a valid int."),
    ("InvalidInferenceHardware", "TarvexError",
     "The specified inference hardware is not valid. Please refer to InferenceHardware enum for valid values."),
    ("InvalidLoggingLevel", "TarvexError",
     "The specified logging level is not valid. Please select from the logging package's standard logging level "
     "values."),
    ("InputDimensionsNotSpecifiedError", "TarvexError",
     "The model's input dimensions were not specified, but they are required for benchmarks inputs generation."
     "\n    Please specify the input dimensions via 'input_dims' argument."),
    ("FailedToLoadCheckpointError", "TarvexError", "The checkpoint failed to load for any reason."),
    ("CorruptedModelCompressionError", "FailedToLoadCheckpointError",
     "Failed to unpack the saved model zip/tar file, corrupted zip/tar."),
    ("CorruptedSavedModelZipError", "FailedToLoadCheckpointError",
     "Failed to unpack the saved model zip file, corrupted zip."),
    ("BadSavedModelZipError", "FailedToLoadCheckpointError",
     "Failed to load the saved model from the provided zip file, it may be missing."),
    ("MissingFileModelError", "FailedToLoadCheckpointError",
     "Failed to load the saved model from the provided zip/tar file, the model is missing."),
    ("ModelFrameworkNotLoadedError", "TarvexError",
     "An internal error indicating an import is missing for running inference for the model's framework."),
    ("ModelFrameworkRuntimeError", "TarvexError",
     "An error that occurred in the model's framework runtime, after the model was loaded."),
    ("ModelFrameworkDetectionError", "TarvexError", None),
    ("ModelValueError", "TarvexError",
     "An error that occurred in the model's initialization/preperation, before or while the model was loaded."),
    ("ForwardPassNotImplemented", "TarvexError", "A pure forward-pass method is not implemented for the inferencer."),
    ("DTypeError", "TarvexError", "Mismatch between expected dtype and received dtype."),
    ("MaxBatchSizeExceededError", "TarvexError",
     "(in dynamic batch size use cases) Specified batch size exceeds maximum value allowed by model."),
    ("MappingKeyError", "TarvexError",
     "Unrecognized key or attribute was passed to a mapping data structure (dict, Enum, Schema, etc.)"),
]


def test_classes_in_definition_order():
    defined = [name for name, value in vars(exc).items() if isinstance(value, type)]
    assert defined == [name for name, _, _ in CLASSES]


@pytest.mark.parametrize("name, base, doc", CLASSES)
def test_class_shape(name, base, doc):
    cls = getattr(exc, name)
    expected_base = getattr(exc, base) if isinstance(base, str) else base
    assert cls.__bases__ == (expected_base,)
    assert cls.__module__ == "tarvex.common.exceptions" and cls.__qualname__ == name
    assert cls.__doc__ == (None if doc is None else "\n    %s\n    " % doc)
    assert issubclass(cls, Exception)


def test_catching():
    family = {"CorruptedModelCompressionError", "CorruptedSavedModelZipError", "BadSavedModelZipError",
              "MissingFileModelError"}
    for name, _, _ in CLASSES[1:]:
        cls = getattr(exc, name)
        assert issubclass(cls, exc.TarvexError)
        assert issubclass(cls, exc.FailedToLoadCheckpointError) == (name in family or name == "FailedToLoadCheckpointError")
    # no library error is also one of the interpreter's specific errors
    for builtin in (KeyError, ValueError, TypeError, RuntimeError, NotImplementedError, LookupError):
        assert not any(issubclass(getattr(exc, name), builtin) for name, _, _ in CLASSES)
    with pytest.raises(exc.TarvexError):
        raise exc.CorruptedSavedModelZipError("bad zip")


@pytest.mark.parametrize("cls, text", [
    (exc.InputDimensionsNotSpecifiedError, INPUT_DIMS_TEXT),
    (exc.ModelFrameworkDetectionError, DETECTION_TEXT),
])
def test_errors_with_fixed_text(cls, text):
    err = cls()
    assert err.args == (text,) and str(err) == text
    with pytest.raises(cls) as info:
        raise cls  # raised bare: same text
    assert str(info.value) == text
    with pytest.raises(TypeError):
        cls("extra")
    copy = pickle.loads(pickle.dumps(err))
    assert type(copy) is cls and copy.args == (text,)


def test_plain_errors():
    err = exc.ForwardPassNotImplemented()
    assert err.args == () and str(err) == ""
    err = exc.MappingKeyError("Keyword 'x' did not correspond to possible keys: ['a']")
    assert str(err) == "Keyword 'x' did not correspond to possible keys: ['a']"
    copy = pickle.loads(pickle.dumps(err))
    assert type(copy) is exc.MappingKeyError and copy.args == err.args

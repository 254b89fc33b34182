"""The TensorFlow 2 saved-model, Keras and TensorFlow Lite adapters on models that TensorFlow writes itself."""
import importlib
import logging
import os
import shutil
import sys
import types
import zipfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pytest
import tensorflow as tf
import tflite_runtime.interpreter as tflite_runtime

import tarvex
from tarvex import FrameworkType, InferenceHardware
from tarvex.common import exceptions as exc
from tarvex.frameworks import tensorflow_inferencer
from tarvex.frameworks.keras_inferencer import KerasInferencer
from tarvex.frameworks.tensorflow_inferencer import TF2Inferencer, allow_tf_memory_growth
from tarvex.frameworks.tflite_inferencer import TFLiteInferencer

from folder_archives import pack_folder

MIXED = "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs."
F32 = np.float32


# ---- models, written once per session --------------------------------------------------------

class Linear(tf.Module):
    def __init__(self):
        super().__init__()
        self.w = tf.Variable(np.arange(12, dtype=F32).reshape(4, 3) / 10)
        self.b = tf.Variable(np.array([1, -1, 0.5], dtype=F32))

    @tf.function(input_signature=[tf.TensorSpec([None, 4], tf.float32, name="x")])
    def __call__(self, x):
        return tf.matmul(x, self.w) + self.b


class Mixer(tf.Module):
    """Three inputs (one of unknown rank), two named outputs; no variables."""

    @tf.function(input_signature=[tf.TensorSpec([2, 4], tf.float32, name="a"),
                                  tf.TensorSpec([None, 4], tf.float32, name="b"),
                                  tf.TensorSpec(None, tf.float32, name="u")])
    def __call__(self, a, b, u):
        return {"total": a + b, "scaled": u * 2.0}


class Scalars(tf.Module):
    """Only inputs that describe no batch: a scalar and one of unknown rank; a tuple of outputs."""

    @tf.function(input_signature=[tf.TensorSpec([], tf.float32, name="s"), tf.TensorSpec(None, tf.float32, name="u")])
    def __call__(self, s, u):
        return s * u, s + u


def archive(folder, path):
    """The saved model below one top folder, as .zip or .tar.gz."""
    return pack_folder(folder, path, "exported")


@pytest.fixture(scope="session")
def saved(tmp_path_factory):
    root = tmp_path_factory.mktemp("saved_models")
    paths = types.SimpleNamespace()
    linear = Linear()
    paths.linear = str(root / "linear")
    tf.saved_model.save(linear, paths.linear, signatures={"serving_default": linear.__call__})
    paths.unsigned = str(root / "unsigned")
    tf.saved_model.save(linear, paths.unsigned, signatures={"other": linear.__call__.get_concrete_function()})
    paths.mixer = str(root / "mixer")
    mixer = Mixer()
    tf.saved_model.save(mixer, paths.mixer, signatures={"serving_default": mixer.__call__})
    paths.scalars = str(root / "scalars")
    scalars = Scalars()
    tf.saved_model.save(scalars, paths.scalars, signatures={"serving_default": scalars.__call__})
    paths.zip = archive(paths.linear, str(root / "linear.zip"))
    paths.tar = archive(paths.linear, str(root / "linear.tar.gz"))
    return paths


def keras_models():
    features = tf.keras.Input((4,), name="features")
    single = tf.keras.Model(features, tf.keras.layers.Dense(3)(features))
    left, right = tf.keras.Input((4,), name="left"), tf.keras.Input((2,), name="right")
    joined = tf.keras.layers.Concatenate()([left, right])
    pair = tf.keras.Model([left, right], [tf.keras.layers.Dense(3)(joined), tf.keras.layers.Dense(1)(left)])
    # one input, two outputs; the input's name puts the TFLite magic text "TFL2" into the converted file
    image = tf.keras.Input((4,), name="TFL2_image")
    hidden = tf.keras.layers.Dense(5, activation="relu")(image)
    forked = tf.keras.Model(image, [tf.keras.layers.Dense(2)(hidden), tf.keras.layers.Dense(1)(hidden)])
    return single, pair, forked


@pytest.fixture(scope="session")
def keras_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras")
    single, pair, forked = keras_models()
    paths = types.SimpleNamespace(single=str(root / "single.h5"), pair=str(root / "pair.h5"),
                                  forked=str(root / "forked.h5"))
    for model, path in ((single, paths.single), (pair, paths.pair), (forked, paths.forked)):
        model.save(path)
    return paths


@pytest.fixture(scope="session")
def tflite_files(tmp_path_factory, keras_files):
    root = tmp_path_factory.mktemp("tflite")
    paths = types.SimpleNamespace(forked=str(root / "forked.tflite"), pair=str(root / "pair.tflite"))
    for source, path in ((keras_files.forked, paths.forked), (keras_files.pair, paths.pair)):
        converter = tf.lite.TFLiteConverter.from_keras_model(tf.keras.models.load_model(source))
        with open(path, "wb") as handle:
            handle.write(converter.convert())
    return paths


def warnings_of(records, module, start=""):
    return [text for name, level, text in records
            if name == "tarvex.frameworks." + module and level == "WARNING" and text.startswith(start)]


def inferencer_of(handle):
    return handle._LoadedModel__inferencer


# ---- TensorFlow 2 saved models ---------------------------------------------------------------

@pytest.mark.parametrize("source", ["linear", "zip", "tar"])
def test_saved_model_loads_from_folder_and_archives(saved, source):
    x = np.random.default_rng(0).random((3, 4), dtype=F32)
    expected = tf.saved_model.load(saved.linear)(x).numpy()
    handle = tarvex.load(getattr(saved, source), framework_type="tf2")
    outputs = handle.predict(x)
    assert len(outputs) == 1 and np.array_equal(outputs[0], expected)
    assert (handle.input_dims, handle.static_batch_size) == ([(4,)], None)
    inferencer = inferencer_of(handle)
    assert inferencer.inference_dtype == [F32] and inferencer.framework_type is FrameworkType.TENSORFLOW2
    folder = inferencer.checkpoint_file
    if source == "linear":
        assert folder == saved.linear  # loaded in place
    else:
        assert os.path.basename(folder).startswith("tf2_saved_model_checkpoints_")
        assert {"saved_model.pb", "variables"} <= set(os.listdir(folder))  # lifted out of the top folder
        del handle, inferencer
        assert os.path.isdir(folder)  # nobody removes the unpacked folder
        shutil.rmtree(folder)


def test_saved_model_predict_call_forms(saved):
    rng = np.random.default_rng(1)
    a, b, u = rng.random((2, 4), dtype=F32), rng.random((2, 4), dtype=F32), rng.random((5,), dtype=F32)
    direct = tf.saved_model.load(saved.mixer)(a, b, u)
    mixer = TF2Inferencer(saved.mixer)
    # several outputs: one array each, in the signature's output order (its names sorted)
    expected = [direct["scaled"].numpy(), direct["total"].numpy()]
    for outputs in (mixer.predict([a, b, u]), mixer.predict((a, b, u)), mixer.predict(a=a, b=b, u=u),
                    mixer.predict(x=None, b=b, a=a, u=u)):
        assert len(outputs) == 2 and all(np.array_equal(o, e) for o, e in zip(outputs, expected))
    with pytest.raises(ValueError) as info:
        mixer.predict([a, b, u], a=a)
    assert str(info.value) == MIXED
    scalars = TF2Inferencer(saved.scalars)
    product, total = scalars.predict([F32(3), np.array([1, 2], F32)])
    assert np.array_equal(product, [3, 6]) and np.array_equal(total, [4, 5])
    linear = TF2Inferencer(saved.linear)
    x = np.ones((2, 4), F32)
    single = linear.predict(x)
    assert len(single) == 1 and np.array_equal(single[0], linear.predict([x])[0])
    with pytest.raises(TypeError):  # neither x nor keywords: TensorFlow's own error
        linear.predict()


@pytest.mark.parametrize("model, dims, dtype, batch, ignored", [
    # the handles of the two variables that the function captures are inputs of rank 0
    ("linear", [(4,)], [F32], None, ["unknown:0 with shape ()", "unknown_0:0 with shape ()"]),
    ("mixer", [(4,), (4,)], [F32, F32], 2, ["u:0 with shape <unknown>"]),
    ("scalars", None, F32, None, ["s:0 with shape ()", "u:0 with shape <unknown>"]),
])
def test_saved_model_description_from_serving_signature(saved, records, model, dims, dtype, batch, ignored):
    inferencer = TF2Inferencer(getattr(saved, model))
    assert inferencer.input_dims == dims
    assert inferencer.inference_dtype == dtype
    assert inferencer.static_batch_size == batch
    assert warnings_of(records, "tensorflow_inferencer", "Input ") == ["Input %s is invalid. Ignoring." % i
                                                                        for i in ignored]
    notice = warnings_of(records, "tensorflow_inferencer", "The input dimensions for the model were not specified")
    assert len(notice) == (1 if dims is None else 0)


def test_saved_model_without_serving_default(saved):
    with pytest.raises(exc.ModelFrameworkRuntimeError) as info:
        TF2Inferencer(saved.unsigned, input_dims=[(4,)], static_batch_size=1)
    assert str(info.value).startswith('Failed to get the input signature of the saved model - please specify a '
                                      '"serving_default" key during export. https://')
    with pytest.raises(exc.TarvexError) as info:
        tarvex.load(saved.unsigned, framework_type="tf2")
    assert isinstance(info.value.__cause__, exc.ModelFrameworkRuntimeError)


def test_saved_model_unreadable_checkpoints(tmp_path):
    with pytest.raises(exc.BadSavedModelZipError) as info:
        TF2Inferencer(str(tmp_path / "missing"))
    assert str(info.value) == "Failed to load the saved model. The path doesn't exist."
    assert info.value.__cause__ is None
    no_model = str(tmp_path / "notes.zip")
    with zipfile.ZipFile(no_model, "w") as zf:
        zf.writestr("exported/notes.txt", "no saved model in here")
    with pytest.raises(exc.BadSavedModelZipError) as info:  # TensorFlow's OSError for the unpacked folder
        TF2Inferencer(no_model)
    assert str(info.value) == "Failed to load saved model from provided zip file."
    assert isinstance(info.value.__cause__, OSError)
    # unpacking errors reach the caller as the unpacking raised them
    broken = tmp_path / "model.zip"
    broken.write_bytes(b"PK but not a zip archive")
    other = tmp_path / "model.bin"
    other.write_bytes(b"not an archive")
    for path in (broken, other):
        with pytest.raises(exc.CorruptedSavedModelZipError):
            TF2Inferencer(str(path))


@pytest.mark.parametrize("raised, expected, text", [
    (OSError("disk"), exc.BadSavedModelZipError, "Failed to load saved model from provided zip file."),
    (RuntimeError("boom"), exc.ModelFrameworkRuntimeError, "Tensorflow raised an error while loading th model: boom"),
    (tf.errors.UnavailableError(None, None, "away"), exc.ModelFrameworkRuntimeError,
     "Tensorflow raised an error while loading th model: away"),
    # an invalid argument is an operation error, so the run-time rule, tried first, takes it
    (tf.errors.InvalidArgumentError(None, None, "bad"), exc.ModelFrameworkRuntimeError,
     "Tensorflow raised an error while loading th model: bad"),
    (ValueError("odd"), exc.ModelValueError,
     "Tensorflow received an invalid value/argument while loading th model: odd"),
    (KeyError("k"), exc.FailedToLoadCheckpointError, ""),
])
def test_saved_model_loader_errors_are_translated(saved, monkeypatch, raised, expected, text):
    def load(path):
        raise raised

    monkeypatch.setattr(tf.saved_model, "load", load)
    with pytest.raises(expected) as info:
        TF2Inferencer(saved.linear)
    assert type(info.value) is expected and str(info.value) == text and info.value.__cause__ is raised


class FakeDevices:
    """tf.config with three GPUs; enabling growth fails on the one named in `failing`."""

    def __init__(self, failing, error):
        self.failing, self.error, self.grown = failing, error, []
        self.experimental = types.SimpleNamespace(set_memory_growth=self.set_memory_growth)

    def list_physical_devices(self, device_type):
        assert device_type == "GPU"
        return ["gpu0", "gpu1", "gpu2"]

    def set_memory_growth(self, device, enable):
        if device == self.failing:
            raise self.error
        self.grown.append((device, enable))


def test_memory_growth(monkeypatch, records):
    warnings = []
    logger = types.SimpleNamespace(warning=warnings.append)
    allow_tf_memory_growth(logger)  # no GPU here: nothing is done or logged
    assert warnings == []
    devices = FakeDevices("gpu1", ValueError("already initialised"))
    monkeypatch.setattr(tensorflow_inferencer, "tf", types.SimpleNamespace(config=devices))
    assert allow_tf_memory_growth(logger) is None
    assert devices.grown == [("gpu0", True)]
    text = "Unable to set device to allow memory grow (this could effect memory analysis): already initialised"
    assert warnings == [text]
    allow_tf_memory_growth(logging.getLogger("tarvex.frameworks.tensorflow_inferencer"))  # what the adapters pass
    assert warnings_of(records, "tensorflow_inferencer") == [text]
    devices = FakeDevices("gpu0", RuntimeError("no"))
    monkeypatch.setattr(tensorflow_inferencer, "tf", types.SimpleNamespace(config=devices))
    with pytest.raises(RuntimeError):
        allow_tf_memory_growth(logger)


# ---- Keras ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("framework_type", ["keras", None])
def test_keras_h5_loads_and_predicts_like_tf_keras(keras_files, capsys, framework_type):
    x = np.random.default_rng(2).random((4, 4), dtype=F32)
    expected = tf.keras.models.load_model(keras_files.single).predict(x, verbose=0)
    handle = tarvex.load(keras_files.single, framework_type=framework_type)
    if framework_type is None:
        assert "Detected framework for %s: FrameworkType.KERAS" % keras_files.single in capsys.readouterr().out
    outputs = handle.predict(x)
    # one output: one array per sample, without the batch axis
    assert len(outputs) == 4 and all(np.allclose(o, e) for o, e in zip(outputs, expected))
    assert (handle.input_dims, handle.static_batch_size) == ([(4,)], None)
    assert inferencer_of(handle).inference_dtype == [F32]


def test_keras_two_inputs(keras_files, records):
    rng = np.random.default_rng(3)
    left, right = rng.random((3, 4), dtype=F32), rng.random((3, 2), dtype=F32)
    expected = tf.keras.models.load_model(keras_files.pair).predict([left, right], verbose=0)
    pair = KerasInferencer(keras_files.pair)
    # a model with several inputs has no single input shape: it is not described, not a crash
    assert (pair.input_dims, pair.static_batch_size, pair.inference_dtype) == (None, None, [F32, F32])
    assert warnings_of(records, "keras_inferencer")[0].startswith("Unable to get dimensions from graph: ")
    for outputs in (pair.predict([left, right]), pair.predict(left=left, right=right),
                    pair.predict({"left": left, "right": right})):
        assert [o.shape for o in outputs] == [(3, 3), (3, 1)]
        assert all(np.allclose(o, e) for o, e in zip(outputs, expected))
    with pytest.raises(ValueError) as info:
        pair.predict(x=[left, right], left=left)
    assert str(info.value) == MIXED
    del records[:]
    given = KerasInferencer(keras_files.pair, input_dims=[(4,), (2,)], static_batch_size=3)
    assert (given.input_dims, given.static_batch_size) == ([(4,), (2,)], 3)
    assert warnings_of(records, "keras_inferencer") == []  # the shape is never read


@pytest.mark.parametrize("raised, expected, text", [
    (RuntimeError("boom"), exc.ModelFrameworkRuntimeError, "Keras ran into error while loading the model: boom"),
    (tf.errors.InvalidArgumentError(None, None, "bad"), exc.ModelFrameworkRuntimeError,
     "Keras ran into error while loading the model: bad"),
    (ValueError("odd"), exc.ModelValueError, "Keras raised an value error while loading the model: odd"),
    (OSError("disk"), exc.FailedToLoadCheckpointError, ""),
])
def test_keras_load_errors_are_translated(keras_files, monkeypatch, raised, expected, text):
    def fail(*args):
        raise raised

    monkeypatch.setattr(tf.keras.models, "load_model", fail)
    with pytest.raises(expected) as info:
        KerasInferencer(keras_files.single)
    assert type(info.value) is expected and str(info.value) == text and info.value.__cause__ is raised


def test_keras_memory_growth_and_missing_file_errors(tmp_path, monkeypatch):
    with pytest.raises(exc.FailedToLoadCheckpointError) as info:  # Keras's own OSError
        KerasInferencer(str(tmp_path / "missing.h5"))
    assert str(info.value) == "" and isinstance(info.value.__cause__, OSError)
    failure = RuntimeError("device busy")

    def growth(logger):
        raise failure

    monkeypatch.setattr(tensorflow_inferencer, "allow_tf_memory_growth", growth)
    with pytest.raises(exc.ModelFrameworkRuntimeError) as info:
        KerasInferencer(str(tmp_path / "missing.h5"))
    assert str(info.value) == "Keras ran into error while loading the model: device busy"
    assert info.value.__cause__ is failure


# ---- TensorFlow Lite ------------------------------------------------------------------------------

def direct_tflite(path, x, interpreter_class=tflite_runtime.Interpreter):
    interpreter = interpreter_class(path)
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    return [interpreter.get_tensor(d["index"]) for d in interpreter.get_output_details()]


@pytest.mark.parametrize("framework_type", ["tflite", None])
def test_tflite_loads_and_predicts_like_the_interpreter(tflite_files, capsys, framework_type):
    x = np.random.default_rng(4).random((1, 4), dtype=F32)
    expected = direct_tflite(tflite_files.forked, x)
    handle = tarvex.load(tflite_files.forked, framework_type=framework_type)
    if framework_type is None:  # the converted file carries the magic text "TFL2" (in its input's name)
        assert "Detected framework for %s: FrameworkType.TFLITE" % tflite_files.forked in capsys.readouterr().out
    inferencer = inferencer_of(handle)
    name = inferencer._input_details[0]["name"]
    for outputs in (handle.predict(x), handle.predict([x]), inferencer.predict(**{name: x})):
        assert len(outputs) == 2 and all(np.array_equal(o, e) for o, e in zip(outputs, expected))
    assert (handle.input_dims, handle.static_batch_size, inferencer.inference_dtype) == ([(4,)], 1, [F32])
    assert type(handle.static_batch_size) is int and type(handle.input_dims[0][0]) is int
    assert inferencer.framework_type is FrameworkType.TFLITE and inferencer.framework_version == "unknown"


def test_tflite_two_inputs_are_refused(tflite_files):
    with pytest.raises(exc.FailedToLoadCheckpointError) as info:
        TFLiteInferencer(tflite_files.pair)
    assert str(info.value) == "The tflite model has multiple inputs, which is not currently supported"


def test_tflite_input_errors(tflite_files):
    model = TFLiteInferencer(tflite_files.forked)
    details = model._input_details
    name, input_id = details[0]["name"], details[0]["index"]
    failed_text = "Failed to set the TFLite input with id=%s. Supported inputs are: %s" % (input_id, details)
    for kwargs in ({}, {name: None}, {"unrelated": np.ones((1, 4), F32)}):
        with pytest.raises(ValueError) as info:
            model.predict(**kwargs)
        assert str(info.value) == failed_text
        assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__) == (
            "You have used explicit inputs by passing keyword arguments. The keyword argument (input) '%s' is "
            "missing." % name)
    wrong = np.ones((1, 5), F32)
    with pytest.raises(ValueError) as info:  # by name: wrapped, the runtime's error as cause
        model.predict(**{name: wrong})
    assert str(info.value) == failed_text and info.value.__cause__ is not None
    with pytest.raises(ValueError) as info:  # by position: the runtime's own error
        model.predict(wrong)
    assert not str(info.value).startswith("Failed to set")
    x = np.full((1, 4), 0.5, F32)
    with pytest.raises(IndexError):
        model.predict([x, x])  # the first input is set before the second has nowhere to go
    with pytest.raises(ValueError) as info:  # nothing set: never the outputs of what the input held before
        model.predict([])
    assert str(info.value) == "The TFLite model expects 1 input(s), received 0."
    with pytest.raises(ValueError) as info:
        model.predict(x, **{name: x})
    assert str(info.value) == MIXED


class CountingInterpreter(tflite_runtime.Interpreter):
    """The runtime's interpreter, noting the thread counts set on its inner wrapper."""

    thread_counts = []

    def __init__(self, model_path):
        super().__init__(model_path)
        inner = self._interpreter
        outer = self

        class Wrapper:
            def __getattr__(self, name):
                return getattr(inner, name)

            def SetNumThreads(self, count):
                outer.thread_counts.append(count)
                return inner.SetNumThreads(count)

        self._interpreter = Wrapper()


@pytest.mark.parametrize("hardware, counts", [(InferenceHardware.CPU, [tarvex.NUM_OF_CPUS]),
                                              ("cpu", [tarvex.NUM_OF_CPUS]),
                                              (InferenceHardware.GPU, [])])
def test_tflite_thread_count_follows_the_hardware(tflite_files, monkeypatch, hardware, counts):
    module = sys.modules[TFLiteInferencer.__module__]
    monkeypatch.setattr(module, "tf_lite", types.SimpleNamespace(Interpreter=CountingInterpreter))
    monkeypatch.setattr(TFLiteInferencer, "_get_memory", lambda self, attribute="used", warn=False: None)
    CountingInterpreter.thread_counts = []
    model = TFLiteInferencer(tflite_files.forked, inference_hardware=hardware)
    assert CountingInterpreter.thread_counts == counts
    x = np.ones((1, 4), F32)
    assert all(np.array_equal(o, e) for o, e in zip(model.predict(x), direct_tflite(tflite_files.forked, x)))


def test_tflite_falls_back_to_tensorflow_lite(tflite_files, monkeypatch):
    name = TFLiteInferencer.__module__
    monkeypatch.setattr(sys.modules["tarvex.frameworks"], "tflite_inferencer", sys.modules[name], raising=False)
    monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "tflite_runtime", None)  # the stand-alone runtime cannot be imported
    monkeypatch.setitem(sys.modules, "tflite_runtime.interpreter", None)
    module = importlib.import_module(name)
    assert module.tf_lite is tf.lite
    model = module.TFLiteInferencer(tflite_files.forked)
    assert isinstance(model.tflite_interpreter, tf.lite.Interpreter)
    x = np.ones((1, 4), F32)
    expected = direct_tflite(tflite_files.forked, x, tf.lite.Interpreter)
    assert all(np.array_equal(o, e) for o, e in zip(model.predict(x), expected))


# ---- shared behaviour ---------------------------------------------------------------------------------

@pytest.mark.parametrize("framework, source, version", [
    ("tf2", "saved.linear", lambda: tf.version.VERSION),
    ("keras", "keras_files.single", lambda: importlib.import_module("keras").__version__),
    ("tflite", "tflite_files.forked", lambda: "unknown"),
])
def test_benchmark_record_names_the_framework(request, framework, source, version):
    fixture, attribute = source.split(".")
    handle = tarvex.load(getattr(request.getfixturevalue(fixture), attribute), framework_type=framework)
    record = handle.benchmark(batch_size=1, repetitions=2, warmup_calls=1)
    assert (record.framework_type, record.framework_version) == (framework, version())
    assert record.batch_inf_time > 0


@pytest.mark.parametrize("cls, source, attributes", [
    (TF2Inferencer, "saved.linear", ["model"]),
    (KerasInferencer, "keras_files.single", ["model"]),
    (TFLiteInferencer, "tflite_files.forked",
     ["tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids"]),
])
def test_disposal_removes_the_framework_objects(request, cls, source, attributes):
    fixture, attribute = source.split(".")
    inferencer = cls(getattr(request.getfixturevalue(fixture), attribute))
    inferencer._dispose_all_resources()
    assert not any(hasattr(inferencer, a) for a in attributes)
    with pytest.raises(AttributeError):
        inferencer.predict(np.ones((1, 4), F32))
    inferencer._dispose_all_resources()  # a second time does nothing

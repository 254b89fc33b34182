"""What a careless or hostile caller gets from the adapters: files that carry code, missing inputs,
handles shared between threads, archives that fail to load and impossible benchmark settings."""
import os
import threading

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pytest
import tensorflow as tf

import tarvex
from tarvex.common import exceptions as exc
from tarvex.frameworks import keras_inferencer
from tarvex.frameworks.keras_inferencer import KerasInferencer

import openvino_precision

F32 = np.float32


def close_enough(name):
    """The tolerance of a comparison with the float32 result, for the adapter of one framework."""
    if name == "openvino":
        return openvino_precision.tolerance(rtol=1e-5, atol=1e-5)
    return {"rtol": 1e-5, "atol": 1e-5}


# ---- Keras files whose layers carry Python code -----------------------------------------------------

@pytest.fixture(scope="module")
def code_layer_file(tmp_path_factory):
    """A Keras file with a Lambda layer (nested in an inner model) that leaves a marker file when it runs."""
    root = tmp_path_factory.mktemp("code_layer")
    marker = str(root / "ran")
    inner_in = tf.keras.Input((3,))
    inner = tf.keras.Model(inner_in, tf.keras.layers.Lambda(
        lambda t, m=marker: (open(m, "w").close(), t * 2.0)[1], name="sneaky")(inner_in), name="inner")
    outer_in = tf.keras.Input((3,))
    model = tf.keras.Model(outer_in, tf.keras.layers.Dense(2)(inner(outer_in)))
    path = str(root / "code.h5")
    model.save(path)
    if os.path.exists(marker):
        os.remove(marker)
    return path, marker


@pytest.mark.parametrize("load", [
    lambda path: KerasInferencer(path),
    lambda path: tarvex.load(path, framework_type="keras"),
    lambda path: tarvex.load(path),  # the framework detected from the file
], ids=["adapter", "load", "detected"])
def test_keras_file_with_code_is_refused_before_it_runs(code_layer_file, load):
    path, marker = code_layer_file
    with pytest.raises(exc.TarvexError) as info:
        load(path)
    error = info.value
    while error is not None and not isinstance(error, exc.FailedToLoadCheckpointError):
        error = error.__cause__
    assert error is not None and "'sneaky'" in str(error) and "ALLOW_CODE_LAYERS" in str(error)
    assert not os.path.exists(marker)


def test_keras_file_with_code_loads_when_trusted(code_layer_file, monkeypatch):
    path, marker = code_layer_file
    monkeypatch.setattr(keras_inferencer, "ALLOW_CODE_LAYERS", True)
    model = KerasInferencer(path)
    assert os.path.exists(marker)
    assert np.asarray(model.predict(np.ones((1, 3), F32))).shape[-1] == 2
    os.remove(marker)


def test_keras_file_without_code_loads(tmp_path):
    inputs = tf.keras.Input((3,))
    path = str(tmp_path / "plain.h5")
    tf.keras.Model(inputs, tf.keras.layers.Dense(2)(inputs)).save(path)
    assert keras_inferencer.ALLOW_CODE_LAYERS is False
    assert np.asarray(KerasInferencer(path).predict(np.ones((1, 3), F32))).shape[-1] == 2


# ---- one small linear model in every format that runs here ------------------------------------------

WEIGHTS = (np.arange(12, dtype=F32).reshape(3, 4) - 5) / 7
BIAS = np.array([0.5, -1.0, 2.0], F32)


def expected(x):
    return x @ WEIGHTS.T + BIAS


@pytest.fixture(scope="module")
def linear_models(tmp_path_factory):
    """name -> (path, framework) of y = W x + b with one input of shape (1, 4)."""
    import openvino.runtime as ov
    import torch

    root = tmp_path_factory.mktemp("linear")
    module = torch.nn.Linear(4, 3)
    with torch.no_grad():
        module.weight.copy_(torch.from_numpy(WEIGHTS))
        module.bias.copy_(torch.from_numpy(BIAS))
    module.eval()
    paths = {}
    paths["onnx"] = (str(root / "linear.onnx"), "onnx")
    torch.onnx.export(module, torch.zeros(1, 4), paths["onnx"][0], input_names=["x"], output_names=["y"])
    paths["openvino"] = (str(root / "linear.xml"), "openvino")
    ov.serialize(ov.Core().read_model(paths["onnx"][0]), paths["openvino"][0], str(root / "linear.bin"))
    paths["torchscript"] = (str(root / "linear.pt"), "torchscript")
    torch.jit.save(torch.jit.trace(module, torch.zeros(1, 4)), paths["torchscript"][0])
    paths["pytorch"] = (str(root / "linear.pkg"), "pytorch")
    with torch.package.PackageExporter(paths["pytorch"][0]) as exporter:
        exporter.save_pickle("vesk_user_model", "model.pkl", module)

    keras_in = tf.keras.Input((4,), batch_size=1)
    dense = tf.keras.layers.Dense(3)
    keras = tf.keras.Model(keras_in, dense(keras_in))
    dense.set_weights([WEIGHTS.T, BIAS])
    paths["keras"] = (str(root / "linear.h5"), "keras")
    keras.save(paths["keras"][0])
    paths["keras-zip"] = (str(root / "linear.keras"), "keras")
    keras.save(paths["keras-zip"][0])
    paths["tf2"] = (str(root / "saved"), "tf2")
    tf.saved_model.save(keras, paths["tf2"][0])
    paths["tflite"] = (str(root / "linear.tflite"), "tflite")
    with open(paths["tflite"][0], "wb") as handle:
        handle.write(tf.lite.TFLiteConverter.from_keras_model(keras).convert())
    return paths


def load_linear(linear_models, name):
    path, framework = linear_models[name]
    return tarvex.load(path, framework_type=framework, input_dims=(4,))


def first_output(outputs):
    if isinstance(outputs, dict):
        (outputs,) = outputs.values()
        return np.asarray(outputs)
    return np.asarray(outputs[0])


@pytest.mark.parametrize("name", ["openvino", "tflite"])
@pytest.mark.parametrize("no_input", [None, [], ()], ids=["None", "empty-list", "empty-tuple"])
def test_predict_without_input_is_an_error(linear_models, name, no_input):
    model = load_linear(linear_models, name)
    with pytest.raises(ValueError):  # on a fresh model: no output for an input never set
        model.predict(no_input)
    x = np.ones((1, 4), F32)
    np.testing.assert_allclose(first_output(model.predict(x)), expected(x), **close_enough(name))
    with pytest.raises(ValueError):  # after a run: not the previous call's output
        model.predict(no_input)


@pytest.mark.parametrize("name", ["onnx", "openvino", "torchscript", "tf2", "tflite"])
def test_two_threads_on_one_handle_get_their_own_results(linear_models, name):
    model = load_linear(linear_models, name)
    runs, failures = 150, []
    start = threading.Barrier(2)

    def worker(value):
        x = np.full((1, 4), value, F32)
        want = expected(x)
        start.wait()
        for _ in range(runs):
            try:
                got = first_output(model.predict(x))
            except Exception as error:  # noqa: BLE001 - every failure counts
                failures.append(repr(error))
                continue
            if not np.allclose(got, want, **close_enough(name)):
                failures.append("thread %s got %s" % (value, got))

    threads = [threading.Thread(target=worker, args=(value,)) for value in (1.0, -3.0)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# ---- benchmark settings -------------------------------------------------------------------------------

@pytest.mark.parametrize("settings, text", [
    ({"batch_size": 0}, "The batch size must be a positive integer, received 0."),
    ({"batch_size": -2}, "The batch size must be a positive integer, received -2."),
    ({"batch_size": 1.5}, "The batch size must be a positive integer, received 1.5."),
    ({"batch_size": False}, "The batch size must be a positive integer, received False."),
    ({"batch_size": "2"}, "The batch size must be a positive integer, received '2'."),
    ({"batch_size": 1, "repetitions": -3}, "The benchmark's repetitions must be positive, received -3."),
    ({"batch_size": 1, "repetitions": 0}, "The benchmark's repetitions must be positive, received 0."),
    ({"batch_size": 1, "duration_sec": -1.0}, "The benchmark's duration_sec must be positive, received -1.0."),
    ({"batch_size": 1, "duration_sec": float("nan")}, "The benchmark's duration_sec must be positive, received nan."),
    # counts no run could ever reach are the benchmark's own refusal, not a conversion's overflow
    ({"batch_size": 1, "warmup_calls": 2 ** 70},
     "The benchmark's warmup_calls must be at most 9223372036854775807, received 1180591620717411303424."),
    ({"batch_size": 1, "repetitions": 2 ** 63},
     "The benchmark's repetitions must be at most 9223372036854775807, received 9223372036854775808."),
    ({"batch_size": 2 ** 70, "repetitions": 1},
     "The batch size must be at most 9223372036854775807, received 1180591620717411303424."),
])
def test_benchmark_refuses_impossible_settings_before_predicting(linear_models, monkeypatch, settings, text):
    model = load_linear(linear_models, "onnx")
    calls = []
    inferencer = getattr(model, "_LoadedModel__inferencer", model)
    monkeypatch.setattr(type(inferencer), "predict",
                        lambda self, *args, **kwargs: calls.append(1), raising=True)
    with pytest.raises(ValueError) as info:
        model.benchmark(**settings)
    assert str(info.value) == text and calls == []


def test_a_batch_size_of_true_is_one_sample(linear_models):
    # an adapter may hold True as its static batch size, and callers hand that back to benchmark
    model = load_linear(linear_models, "onnx")
    record = model.benchmark(batch_size=True, repetitions=2, warmup_calls=1)
    assert type(record.batch_size) is int and record.batch_size == 1


@pytest.mark.parametrize("warmup", [-1, -2 ** 70])
def test_a_negative_warmup_count_runs_no_warm_up(linear_models, monkeypatch, warmup):
    model = load_linear(linear_models, "onnx")
    inferencer = getattr(model, "_LoadedModel__inferencer", model)
    real, calls = type(inferencer).predict, []
    monkeypatch.setattr(type(inferencer), "predict", lambda self, *a, **k: calls.append(1) or real(self, *a, **k))
    record = model.benchmark(batch_size=1, repetitions=2, warmup_calls=warmup)
    assert record.batch_size == 1 and len(calls) == 2  # the two measured calls only, as with range()


@pytest.mark.parametrize("warmup, text", [
    ("x", "'str' object cannot be interpreted as an integer"),
    (1.5, "'float' object cannot be interpreted as an integer"),
    (None, "'NoneType' object cannot be interpreted as an integer"),
])
def test_benchmark_warmup_calls_of_a_wrong_type_is_a_type_error(linear_models, warmup, text):
    model = load_linear(linear_models, "onnx")
    with pytest.raises(TypeError) as info:
        model.benchmark(batch_size=1, repetitions=1, warmup_calls=warmup)
    assert str(info.value) == text


def test_benchmark_with_sound_settings_still_runs(linear_models):
    model = load_linear(linear_models, "onnx")
    record = model.benchmark(batch_size=np.int64(1), repetitions=3, warmup_calls=np.int64(1))
    assert record.batch_size == 1 and np.isfinite(record.sample_inf_time) and record.throughput > 0


# ---- the model viewer -----------------------------------------------------------------------------------

def test_viewer_server_stops_when_standard_input_is_at_its_end(linear_models):
    """The viewer's server thread would keep the process alive forever if it were not stopped."""
    import subprocess
    import sys

    from conftest import BUILD_DIR

    code = """
import sys, tarvex
model = tarvex.load(sys.argv[1], framework_type="onnx")
try:
    model.open_in_netron()
except EOFError:
    print("end of input")
"""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, BROWSER="true")
    try:
        proc = subprocess.run([sys.executable, "-c", code, linear_models["onnx"][0]], env=env, text=True,
                              capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail("the viewer's server kept the process alive")
    assert proc.returncode == 0, proc.stderr
    assert "end of input" in proc.stdout


# ---- TensorFlow 2 archives ------------------------------------------------------------------------------

@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
def test_archive_that_fails_to_load_leaves_no_folder(tmp_path, temp_root, linear_models, suffix):
    import shutil

    from tarvex.frameworks.tensorflow_inferencer import TF2Inferencer

    broken = tmp_path / "exported"
    shutil.copytree(linear_models["tf2"][0], str(broken))
    (broken / "saved_model.pb").write_bytes(b"not a saved model")
    fmt = "zip" if suffix == ".zip" else "gztar"
    source = shutil.make_archive(str(tmp_path / "broken"), fmt, str(tmp_path), "exported")
    with pytest.raises(exc.TarvexError):
        TF2Inferencer(source)
    assert os.listdir(str(temp_root)) == []
    good = shutil.make_archive(str(tmp_path / "good"), fmt, os.path.dirname(linear_models["tf2"][0]),
                               os.path.basename(linear_models["tf2"][0]))
    loaded = TF2Inferencer(good)  # a successful load keeps its folder
    assert os.listdir(str(temp_root)) == [os.path.basename(loaded._checkpoint_file)]


# ---- the OpenVINO bundle packer over an existing bundle ------------------------------------------------

@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
def test_packer_keeps_the_bundle_private_and_writes_through_a_link(linear_models, tmp_path, through_link):
    import shutil
    import stat

    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    xml_src = linear_models["openvino"][0]
    xml_path = str(tmp_path / "net.xml")
    shutil.copy(xml_src, xml_path)
    shutil.copy(xml_src[:-4] + ".bin", str(tmp_path / "net.bin"))
    store = tmp_path / "store"
    store.mkdir()
    real = store / "net.pkl" if through_link else tmp_path / "net.pkl"
    real.write_bytes(b"old weights")
    os.chmod(str(real), 0o600)
    if through_link:
        os.symlink(str(real), str(tmp_path / "net.pkl"))
    bundle = pickle_openvino_checkpoint_files(xml_path)
    assert bundle == str(tmp_path / "net.pkl")
    assert os.path.islink(bundle) == through_link
    assert stat.S_IMODE(os.stat(str(real)).st_mode) == 0o600
    assert real.read_bytes() != b"old weights"
    assert sorted(os.listdir(str(store))) == (["net.pkl"] if through_link else [])
    assert tarvex.load(bundle, framework_type="openvino").predict(np.ones((1, 4), F32))[0].shape == (1, 3)


# ---- model files whose names are not UTF-8 ------------------------------------------------------------

def odd_name(folder, stem, suffix=""):
    """A path in `folder` whose name holds a byte that is not UTF-8, as os.listdir and sys.argv hand it over."""
    return os.path.join(str(folder), os.fsdecode(stem.encode() + b"-\xff") + suffix)


def shown(path):
    """How messages show a path: its undecodable bytes backslash-escaped."""
    return path.encode("utf-8", "backslashreplace").decode()


def copied(linear_models, name, folder, suffix):
    import shutil

    path = odd_name(folder, "model", suffix)
    shutil.copy(linear_models[name][0], path)
    return path


def openvino_files(linear_models, folder):
    import shutil

    xml = odd_name(folder, "net", ".xml")
    shutil.copy(linear_models["openvino"][0], xml)
    shutil.copy(linear_models["openvino"][0][:-4] + ".bin", xml[:-4] + ".bin")
    return xml


def openvino_bundle(linear_models, folder):
    import shutil

    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    xml = str(folder / "net.xml")
    shutil.copy(linear_models["openvino"][0], xml)
    shutil.copy(linear_models["openvino"][0][:-4] + ".bin", str(folder / "net.bin"))
    path = odd_name(folder, "net", ".pkl")  # the bundle is unpacked to files named after it
    os.rename(pickle_openvino_checkpoint_files(xml), path)
    return path


def openvino_zip(linear_models, folder):
    import zipfile

    path = odd_name(folder, "net", ".zip")
    with zipfile.ZipFile(path, "w") as archive:
        archive.write(linear_models["openvino"][0], "linear.xml")
        archive.write(linear_models["openvino"][0][:-4] + ".bin", "linear.bin")
    return path


def tf2_zip(linear_models, folder):
    import shutil

    made = shutil.make_archive(str(folder / "saved"), "zip", *os.path.split(linear_models["tf2"][0]))
    path = odd_name(folder, "saved", ".zip")
    os.rename(made, path)
    return path


def tf2_tar(linear_models, folder):
    import shutil
    import tarfile

    top = odd_name(folder, "saved")  # the folder inside is named so too
    shutil.copytree(linear_models["tf2"][0], top)
    path = odd_name(folder, "saved", ".tar.gz")
    with tarfile.open(path, "w:gz") as archive:
        archive.add(top, os.path.basename(top))
    return path


@pytest.mark.parametrize("make, framework, detectable", [
    (lambda models, folder: copied(models, "onnx", folder, ".onnx"), "onnx", False),
    (openvino_files, "openvino", False),
    (openvino_bundle, "openvino", False),
    (openvino_zip, "openvino", False),
    (lambda models, folder: copied(models, "torchscript", folder, ".pt"), "torchscript", True),
    (lambda models, folder: copied(models, "pytorch", folder, ".pkg"), "pytorch", False),
    (lambda models, folder: copied(models, "keras", folder, ".h5"), "keras", True),
    (lambda models, folder: copied(models, "tflite", folder, ".tflite"), "tflite", False),
    (tf2_zip, "tf2", False),
    (tf2_tar, "tf2", False),
], ids=["onnx", "openvino", "openvino-bundle", "openvino-zip", "torchscript", "pytorch", "keras", "tflite",
        "tf2-zip", "tf2-tar"])
def test_a_model_whose_file_name_is_not_utf8_loads(linear_models, tmp_path, temp_root, make, framework, detectable):
    import shutil

    path = make(linear_models, tmp_path)
    x = np.array([[1.0, -2.0, 3.0, 0.5]], F32)
    for kwargs in [{"framework_type": framework}] + ([{}] if detectable else []):
        model = tarvex.load(path, input_dims=(4,), **kwargs)
        adapter = model._LoadedModel__inferencer
        assert adapter.framework_type.value == framework
        # one sample: Keras hands back its rows, the others one array per output
        np.testing.assert_allclose(np.ravel(first_output(model.predict(x))), expected(x)[0], **close_enough(framework))
        # unpacked OpenVINO networks go once loaded; an extracted saved model is the adapter's own
        # (TensorFlow's function tracing leaves files of its own there)
        folders = [entry for entry in os.listdir(str(temp_root)) if (temp_root / entry).is_dir()]
        assert folders == ([os.path.basename(adapter._checkpoint_file)] if framework == "tf2" else [])
        for folder in folders:
            shutil.rmtree(str(temp_root / folder))


@pytest.mark.parametrize("name, copy_as, framework, runtime", [
    ("tf2", "", "tf2", "TensorFlow"),
    ("tf2", "", "keras", "TensorFlow's Keras"),
    ("keras-zip", ".keras", "keras", "TensorFlow's Keras"),
], ids=["tf2-folder", "keras-folder", "keras-zip"])
def test_a_runtime_that_cannot_open_a_name_that_is_not_utf8_says_so(linear_models, tmp_path, temp_root, name,
                                                                    copy_as, framework, runtime):
    import shutil

    source = linear_models[name][0]
    path = odd_name(tmp_path, "model", copy_as)
    (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, path)
    with pytest.raises(exc.TarvexError) as info:
        tarvex.load(path, framework_type=framework, input_dims=(4,))
    error = info.value
    while error is not None and not isinstance(error, exc.FailedToLoadCheckpointError):
        error = error.__cause__
    assert error is not None
    assert str(error).startswith("%s cannot open a file name that is not UTF-8: %s. " % (runtime, shown(path)))
    assert os.listdir(str(temp_root)) == []

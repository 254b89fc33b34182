"""The OpenVINO adapter, its checkpoint kinds (description, zip archive, bundle) and the bundle packer,
on networks that OpenVINO itself writes from ONNX exports of small torch models."""
import logging
import os
import pickle
import shutil
import struct
import subprocess
import xml.etree.ElementTree as Et
import zipfile
from types import SimpleNamespace

import numpy as np
import onnxruntime
import openvino.runtime as ov
import pytest
import torch

import tarvex
from tarvex.common.data_interface.files_data_interface import FilesDataInterface
from tarvex.common.exceptions import FailedToLoadCheckpointError, ModelFrameworkRuntimeError, ModelValueError
from tarvex.frameworks import openvino_inferencer
from tarvex.frameworks.engines.engine_utils.openvino_checkpoint import OpenVinoCheckpointTypeResolutionError
from tarvex.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils import onnx_to_openvino
from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

from openvino_precision import tolerance

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Net(torch.nn.Module):
    """One input, two outputs."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.fc = torch.nn.Linear(4, 5)

    def forward(self, image):
        features = torch.relu(self.conv(image))
        return self.fc(features.mean((2, 3))), features.sum(1)


class PairNet(torch.nn.Module):
    """Two inputs of different shapes, one output."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.fc = torch.nn.Linear(6, 4)

    def forward(self, image, extra):
        return torch.relu(self.conv(image)).mean((2, 3)) + self.fc(extra)


def export(model, inputs, input_names, output_names, folder, stem):
    """ONNX export of `model`, read by OpenVINO and written as description + weights by its serializer."""
    onnx_path = os.path.join(folder, stem + ".onnx")
    torch.onnx.export(model, inputs, onnx_path, input_names=input_names, output_names=output_names)
    xml_path = os.path.join(folder, stem + ".xml")
    ov.serialize(ov.Core().read_model(onnx_path), xml_path, os.path.join(folder, stem + ".bin"))
    return onnx_path, xml_path


@pytest.fixture(scope="module")
def networks(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("networks"))
    torch.manual_seed(0)
    net, pair = Net().eval(), PairNet().eval()
    made = {"net": net, "pair": pair}
    for batch in (1, 4):
        made[batch] = export(net, torch.randn(batch, 3, 8, 8), ["image"], ["logits", "heat"], folder, "net%d" % batch)
    made["pair_files"] = export(pair, (torch.randn(1, 3, 8, 8), torch.randn(1, 6)), ["image", "extra"], ["out"],
                                folder, "pair")
    return made


def copy_network(xml_path, folder, stem="net"):
    folder = str(folder)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, stem + ".xml")
    shutil.copy(xml_path, target)
    shutil.copy(xml_path[:-4] + ".bin", os.path.join(folder, stem + ".bin"))
    return target


def make_checkpoint(kind, xml_path, folder):
    """The network at `xml_path` in the form `kind`, under `folder`."""
    folder = str(folder)
    os.makedirs(folder, exist_ok=True)
    if kind == "xml":
        return copy_network(xml_path, folder)
    if kind == "pkl":
        return pickle_openvino_checkpoint_files(copy_network(xml_path, os.path.join(folder, "bundle")))
    archive = os.path.join(folder, "net.zip")
    inner = "model/" if kind == "zip in a sub-folder" else ""
    with zipfile.ZipFile(archive, "w") as z:
        z.write(xml_path, inner + "net.xml")
        z.write(xml_path[:-4] + ".bin", inner + "net.bin")
    return archive


def write_records(path, records):
    with open(str(path), "wb") as f:
        for record in records:
            pickle.dump(record, f)
    return str(path)


def read_records(path):
    records = []
    with open(str(path), "rb") as f:
        while True:
            try:
                records.append(pickle.load(f))
            except EOFError:
                return records


def reference_outputs(onnx_path, feeds):
    session = onnxruntime.InferenceSession(onnx_path, providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    return dict(zip(names, session.run(None, feeds)))


# ---- the checkpoint kinds, loaded through the front end -------------------------------------------

@pytest.mark.parametrize("kind", ["xml", "zip", "zip in a sub-folder", "pkl"])
def test_each_kind_loads_and_predicts_like_onnxruntime_and_torch(networks, temp_root, tmp_path, kind):
    onnx_path, xml_path = networks[1]
    path = make_checkpoint(kind, xml_path, tmp_path / "checkpoint")
    model = tarvex.load(path, framework_type="openvino")
    inferencer = model._LoadedModel__inferencer
    assert os.listdir(str(temp_root)) == []  # the unpacked network does not outlive the load

    x = np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32)
    outputs = model.predict(x)
    named = inferencer.predict(image=x)
    assert isinstance(outputs, list) and isinstance(named, dict) and set(named) == {"logits", "heat"}
    for by_position, by_name in zip(outputs, named.values()):
        np.testing.assert_array_equal(by_position, by_name)
    expected = reference_outputs(onnx_path, {"image": x})
    with torch.no_grad():
        logits, heat = networks["net"](torch.from_numpy(x))
    for name, value in named.items():
        np.testing.assert_allclose(value, expected[name], **tolerance(atol=1e-4))
    np.testing.assert_allclose(named["logits"], logits.numpy(), **tolerance(atol=1e-4))
    np.testing.assert_allclose(named["heat"], heat.numpy(), **tolerance(atol=1e-4))

    assert inferencer.input_names == ["image"]
    assert inferencer.expected_input_shapes == [(1, 3, 8, 8)]
    assert inferencer.input_dims == [(3, 8, 8)]
    assert inferencer.static_batch_size == 1
    assert inferencer.inference_dtype == [np.float32]
    assert inferencer.inference_hardware == "cpu"



def weights_through_the_memo(weights):
    """A weights record as a writer other than the packer may write it (protocol 4): the record puts two
    texts in its memo, a blank the size of the weights and the weights as latin-1 text, and hands the
    second, fetched through the memo, to _codecs.encode."""
    def text(value):
        data = value.encode("utf-8")
        return b"\x8d" + struct.pack("<Q", len(data)) + data

    return (b"\x80\x04c_codecs\nencode\n" + text("\x00" * len(weights)) + b"\x940" + text(weights.decode("latin1"))
            + b"\x940h\x01\x8c\x06latin1\x86R.")


def test_bundle_whose_weights_record_refers_to_its_own_memo(networks, temp_root, tmp_path):
    """Each record of a bundle has a memo of its own, numbered from 0, as a pickle.load of that record
    reads it: the network predicts as its description and weights files do."""
    xml_path = copy_network(networks[1][1], tmp_path / "files")
    with open(xml_path, "rb") as f:
        description = f.read()
    with open(xml_path[:-4] + ".bin", "rb") as f:
        weights = f.read()
    bundle = tmp_path / "net.pkl"
    bundle.write_bytes(pickle.dumps(FilesDataInterface.encrypt_file(description)) + weights_through_the_memo(weights))
    assert read_records(bundle)[1] == weights  # as pickle.load reads it

    x = np.random.default_rng(2).random((1, 3, 8, 8), dtype=np.float32)
    expected = tarvex.load(xml_path, framework_type="openvino").predict(x)
    assert np.abs(expected[0]).max() > 0
    outputs = tarvex.load(str(bundle), framework_type="openvino").predict(x)
    assert len(outputs) == len(expected)
    for output, want in zip(outputs, expected):
        np.testing.assert_array_equal(output, want)
    assert os.listdir(str(temp_root)) == []

def test_batch_network_benchmarks_at_its_batch_size(networks):
    inferencer = OpenVinoInferencer(networks[4][1])
    assert inferencer.input_dims == [(3, 8, 8)] and inferencer.static_batch_size == 4
    record = inferencer.benchmark(repetitions=3, warmup_calls=1)
    assert record.batch_size == 4 and record.framework_type == "openvino" and record.inference_hardware == "CPU"
    # through the handle as well, when no batch size is named
    assert tarvex.load(networks[4][1], framework_type="openvino").benchmark(
        batch_size=None, repetitions=2, warmup_calls=1).batch_size == 4
    with pytest.raises(AssertionError, match=r"^OpenVino's model expects input shape at index 0: \(4, 3, 8, 8\), "
                                             r"received: \(2, 3, 8, 8\)\.$"):
        inferencer.benchmark(batch_size=2, repetitions=1, warmup_calls=1)


# ---- predict --------------------------------------------------------------------------------------

class Engine:
    """Stands in for the executable network where a call to it would be a fault."""

    def infer(self, inputs):
        raise AssertionError("the engine was called")


def test_predict_checks_inputs_before_the_engine(networks):
    inferencer = OpenVinoInferencer(networks[1][1])
    x = np.zeros((1, 3, 8, 8), np.float32)
    with pytest.raises(ValueError, match=r"^Please specify explicitly: either use 'x' argument OR pass keyword "
                                         r"arguments for multiple inputs\.$"):
        inferencer.predict(x, image=x)
    inferencer.model = Engine()
    with pytest.raises(AssertionError) as raised:
        inferencer.predict(np.zeros((2, 3, 8, 8), np.float32))
    assert str(raised.value) == "OpenVino's model expects input shape at index 0: (1, 3, 8, 8), received: (2, 3, 8, 8)."
    with pytest.raises(IndexError):
        inferencer.predict([x, x])


def test_two_inputs_by_position_and_by_name(networks):
    onnx_path, xml_path = networks["pair_files"]
    inferencer = OpenVinoInferencer(xml_path)
    shapes = {"image": (1, 3, 8, 8), "extra": (1, 6)}
    names = inferencer.input_names  # the engine's order, which positional inputs follow
    assert sorted(names) == ["extra", "image"]
    assert inferencer.input_dims == [shapes[name][1:] for name in names]
    rng = np.random.default_rng(2)
    feeds = {name: rng.random(shape, dtype=np.float32) for name, shape in shapes.items()}
    expected = reference_outputs(onnx_path, feeds)["out"]
    np.testing.assert_allclose(inferencer.predict([feeds[name] for name in names])[0], expected, **tolerance(atol=1e-4))
    np.testing.assert_allclose(inferencer.predict(**feeds)["out"], expected, **tolerance(atol=1e-4))
    with pytest.raises(AssertionError) as raised:
        inferencer.predict([feeds[names[0]], feeds[names[0]]])
    assert str(raised.value) == "OpenVino's model expects input shape at index 1: %s, received: %s." % (
        shapes[names[1]], shapes[names[0]])


def test_adapter_facts(networks, records):
    inferencer = OpenVinoInferencer(networks[1][1], logging_verbosity=logging.DEBUG)
    assert "Loaded the model %s successfully. Input shape: [(1, 3, 8, 8)]" % networks[1][1] in [
        text for name, _, text in records if name == "tarvex.frameworks.openvino_inferencer"]
    assert inferencer.framework_type == "openvino"
    assert inferencer.framework_version == ov.get_version()
    # the module imported although no shared library of this name exists here
    assert openvino_inferencer._python_lib_name == "libpython3.11m.so"
    inferencer._dispose_all_resources()
    inferencer._dispose_all_resources()
    assert not hasattr(inferencer, "model")


# ---- load failures --------------------------------------------------------------------------------

class ValueErrorCore:
    def read_network(self, model, weights):
        raise ValueError("bad precision")


def failing_checkpoint(case, networks, folder, monkeypatch):
    xml_path = networks[1][1]
    folder = str(folder)
    os.makedirs(folder)
    if case == "no suffix":
        return os.path.join(folder, "model")
    if case == "capital XML":
        return copy_network(xml_path, folder)[:-4] + ".XML"
    if case == "not a zip archive":
        with open(os.path.join(folder, "net.zip"), "wb") as f:
            f.write(b"not a zip")
        return os.path.join(folder, "net.zip")
    if case == "truncated bundle":
        return write_records(os.path.join(folder, "net.pkl"), [b"<net/>"])
    if case == "bundle of a broken description":
        with open(xml_path[:-4] + ".bin", "rb") as f:
            return write_records(os.path.join(folder, "net.pkl"), [b"not xml", f.read()])
    if case == "missing weights":
        path = copy_network(xml_path, folder)
        os.remove(path[:-4] + ".bin")
        return path
    if case == "bundle that would run code":
        # loading it with an unrestricted unpickler would call open(marker, "w")
        code = b"(S'%s'\nS'w'\nibuiltins\nopen\n." % os.path.join(folder, "ran").encode()
        with open(os.path.join(folder, "net.pkl"), "wb") as f:
            f.write(code)
        return os.path.join(folder, "net.pkl")
    if case == "engine value error":
        monkeypatch.setattr(openvino_inferencer, "IECore", ValueErrorCore)
        return copy_network(xml_path, folder)
    raise ValueError(case)


@pytest.mark.parametrize("case, error, text, cause", [
    ("no suffix", FailedToLoadCheckpointError, "", OpenVinoCheckpointTypeResolutionError),
    ("capital XML", FailedToLoadCheckpointError, "", KeyError),
    ("not a zip archive", FailedToLoadCheckpointError, "", Exception),
    ("truncated bundle", FailedToLoadCheckpointError, "", Exception),
    ("bundle that would run code", FailedToLoadCheckpointError, "", Exception),
    ("missing weights", FailedToLoadCheckpointError, "", Exception),
    ("bundle of a broken description", ModelFrameworkRuntimeError, "Framework runtime error: ", RuntimeError),
    ("engine value error", ModelValueError, "Invalid argument for OpenVino model: bad precision", ValueError),
])
def test_load_errors_are_translated_and_leave_nothing_unpacked(networks, temp_root, tmp_path, monkeypatch,
                                                               case, error, text, cause):
    path = failing_checkpoint(case, networks, tmp_path / "checkpoint", monkeypatch)
    with pytest.raises(error) as raised:
        OpenVinoInferencer(path)
    assert type(raised.value) is error
    assert str(raised.value).startswith(text) and (text or str(raised.value) == "")
    assert isinstance(raised.value.__cause__, cause)
    assert os.listdir(str(temp_root)) == []
    assert not os.path.exists(str(tmp_path / "checkpoint" / "ran"))



@pytest.mark.parametrize("cleanup_error, expected", [
    (OSError("busy"), ModelValueError),  # a failed clean-up hides nothing: the load's own error goes on
    (KeyboardInterrupt(), KeyboardInterrupt),  # an interrupt during the clean-up always goes on
])
def test_clean_up_after_a_failed_load(networks, temp_root, tmp_path, monkeypatch, cleanup_error, expected):
    archive = make_checkpoint("zip", networks[1][1], tmp_path)
    monkeypatch.setattr(openvino_inferencer, "IECore", ValueErrorCore)
    removed = []

    def rmtree(path, ignore_errors=False):
        removed.append(path)
        raise cleanup_error

    monkeypatch.setattr(openvino_inferencer, "shutil", SimpleNamespace(rmtree=rmtree))
    with pytest.raises(expected) as raised:
        OpenVinoInferencer(archive)
    assert type(raised.value) is expected and len(removed) == 1
    assert os.path.dirname(removed[0]) == str(temp_root)

# ---- the bundle packer ----------------------------------------------------------------------------

@pytest.mark.parametrize("mapping, records", [(None, 2), ("", 2), ("line one\r\nline two\r\n", 3)])
def test_packer_writes_the_records_the_reader_takes(networks, temp_root, tmp_path, mapping, records):
    xml_path = copy_network(networks[1][1], tmp_path)
    if mapping is not None:
        with open(xml_path[:-4] + ".mapping", "w", newline="") as f:
            f.write(mapping)
    bundle = pickle_openvino_checkpoint_files(xml_path)
    assert bundle == xml_path[:-4] + ".pkl"
    written = read_records(bundle)
    assert len(written) == records
    description = FilesDataInterface.decrypt_file(written[0])
    assert description.startswith(b"<?xml version='1.0' encoding='utf8'?>")
    assert Et.tostring(Et.fromstring(description)) == Et.tostring(Et.parse(xml_path).getroot())
    with open(xml_path[:-4] + ".bin", "rb") as f:
        assert written[1] == f.read()
    if records == 3:
        assert written[2] == b"line one\nline two\n"
    # a second run gives a new token of the same description
    again = read_records(pickle_openvino_checkpoint_files(xml_path))
    assert again[0] != written[0] and FilesDataInterface.decrypt_file(again[0]) == description
    assert again[1:] == written[1:]
    # and the reader takes the bundle with the library's own key
    assert OpenVinoInferencer(bundle).expected_input_shapes == [(1, 3, 8, 8)]


def test_packer_derives_paths_from_the_final_suffix_only(networks, tmp_path):
    xml_path = copy_network(networks[1][1], tmp_path / "v.xml.d", "model")
    assert pickle_openvino_checkpoint_files(xml_path) == str(tmp_path / "v.xml.d" / "model.pkl")


@pytest.mark.parametrize("case", ["missing weights", "no .xml suffix", "no .xml anywhere"])
def test_packer_failures_write_nothing(networks, tmp_path, case):
    xml_path = copy_network(networks[1][1], tmp_path)
    if case == "missing weights":
        os.remove(xml_path[:-4] + ".bin")
    else:
        renamed = xml_path + ".old" if case == "no .xml suffix" else xml_path[:-4]
        os.rename(xml_path, renamed)
        xml_path = renamed
    before = sorted(os.listdir(str(tmp_path)))
    with pytest.raises(Exception) as raised:
        pickle_openvino_checkpoint_files(xml_path)
    assert type(raised.value) is Exception
    assert str(raised.value).startswith("failed to pickle file %s, err: " % xml_path)
    assert raised.value.__cause__ is not None
    assert sorted(os.listdir(str(tmp_path))) == before


@pytest.mark.parametrize("piped", [".xml", ".bin", ".mapping", ".pkl", ".pkl as a link to a pipe"])
def test_packer_refuses_a_pipe_in_place_of_a_file_at_once(networks, tmp_path, named_pipe, piped):
    xml_path = copy_network(networks[1][1], tmp_path)
    pipe = xml_path[:-4] + piped.split()[0]
    if os.path.exists(pipe):
        os.remove(pipe)
    if piped.endswith("link to a pipe"):
        os.symlink(named_pipe("elsewhere.fifo"), pipe)
    else:
        named_pipe(pipe)
    with pytest.raises(Exception) as raised:
        pickle_openvino_checkpoint_files(xml_path)
    assert str(raised.value) == "failed to pickle file %s, err: [Errno 22] Not a regular file: '%s'" % (xml_path, pipe)
    assert sorted(n for n in os.listdir(str(tmp_path)) if n != "elsewhere.fifo") == \
        sorted({"net.xml", "net.bin", os.path.basename(pipe)})


def test_packer_names_a_dangling_link_as_given(networks, tmp_path):
    xml_path = copy_network(networks[1][1], tmp_path)
    bundle = xml_path[:-4] + ".pkl"
    os.symlink(str(tmp_path / "absent" / "net.pkl"), bundle)
    with pytest.raises(Exception) as raised:
        pickle_openvino_checkpoint_files(xml_path)
    assert str(raised.value) == "failed to pickle file %s, err: [Errno 2] No such file or directory: '%s'" % (
        xml_path, bundle)


class FailingPickle:
    """The serializer of the packer, failing once part of the bundle is written."""

    def __init__(self):
        self.calls = 0

    def dump(self, obj, file):
        self.calls += 1
        if self.calls == 2:
            raise OSError("disk full")
        pickle.dump(obj, file)


def test_packer_failure_leaves_the_previous_bundle_whole(networks, tmp_path, monkeypatch):
    xml_path = copy_network(networks[1][1], tmp_path)
    bundle = pickle_openvino_checkpoint_files(xml_path)
    with open(bundle, "rb") as f:
        previous = f.read()
    monkeypatch.setattr(onnx_to_openvino, "pickle", FailingPickle())
    with pytest.raises(Exception, match="^failed to pickle file .*, err: disk full$"):
        pickle_openvino_checkpoint_files(xml_path)
    with open(bundle, "rb") as f:
        assert f.read() == previous
    assert sorted(os.listdir(str(tmp_path))) == ["net.bin", "net.pkl", "net.xml"]


def test_demonstration_script(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run([os.path.join(ROOT, "scripts", "onnx_to_openvino")], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "Ran inference successfully, model output: (1, 8)"
    assert os.listdir(str(tmp_path)) == []

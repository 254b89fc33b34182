"""The OpenVINO checkpoint kinds and the unpacking of zip archives and checkpoint bundles into a
temporary folder (no OpenVINO needed)."""
import os
import pickle
import shutil
import zipfile

import pytest

import hostile_bundles
from tarvex.common.data_interface.files_data_interface import FilesDataInterface
from tarvex.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointPointer, OpenVinoCheckpointTypeResolutionError, unpickle_openvino_checkpoint_files,
    unzip_openvino_checkpoint_file)

NO_SUFFIX = ("OpenVino checkpoints should have a valid file suffix in order to load them properly. "
             "Please add a suffix to the checkpoint file.")


class Raw:
    """A record given as pickle data."""

    def __init__(self, data):
        self.data = data


def write_records(path, records, protocol=None):
    with open(str(path), "wb") as f:
        for record in records:
            if isinstance(record, Raw):
                f.write(record.data)
            else:
                pickle.dump(record, f, protocol=protocol)
    return str(path)


@pytest.mark.parametrize("path, kind", [
    ("model.pkl", "pkl"), ("/m/model.zip", "zip"), ("model.xml", "xml"), ("folder.old/model.xml", "xml"),
    ("model.xml/", "xml"), ("model.PKL", "PKL"), ("net.tar.gz", "gz"), ("..pkl", "pkl"),
    ("model", None), ("model.", None), (".pkl", None), ("/data.old/model", None),
])
def test_checkpoint_kind_from_the_final_suffix(path, kind):
    if kind is None:
        with pytest.raises(OpenVinoCheckpointTypeResolutionError) as raised:
            OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
        assert str(raised.value) == NO_SUFFIX
    else:
        assert OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path) == {
            "checkpoint_path": path, "type": kind}


def test_bundle_records_unpack_beside_each_other(temp_root, tmp_path):
    token = FilesDataInterface.encrypt_file(b"<net/>")
    cases = [
        ("net.pkl", [token, b"weights"], {"net.xml": b"<net/>", "net.bin": b"weights"}),
        ("net.large.pkl", [b"<clear/>", b"w", b"map", b"never read"],
         {"net.large.xml": b"<clear/>", "net.large.bin": b"w", "net.large.mapping": b"map"}),
    ]
    for name, records, expected in cases:
        bundle = write_records(tmp_path / name, records)
        description = unpickle_openvino_checkpoint_files(bundle)
        folder = os.path.dirname(description)
        assert os.path.dirname(folder) == str(temp_root) and os.path.basename(folder).startswith("unpickle_")
        assert os.path.basename(description) == name[:-4] + ".xml"
        written = {}
        for entry in os.listdir(folder):
            with open(os.path.join(folder, entry), "rb") as f:
                written[entry] = f.read()
        assert written == expected
        shutil.rmtree(folder)


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))  # 0-2 store bytes through _codecs.encode
def test_bundle_records_at_any_protocol_holding_plain_bytes(temp_root, tmp_path, protocol):
    weights = bytes(range(256)) * 1200  # larger than what the reader takes from the file at once
    bundle = write_records(tmp_path / "net.pkl", [b"<net/>", weights, b"map\n"], protocol=protocol)
    description = unpickle_openvino_checkpoint_files(bundle)
    for suffix, expected in [(".xml", b"<net/>"), (".bin", weights), (".mapping", b"map\n")]:
        with open(description[:-4] + suffix, "rb") as f:
            assert f.read() == expected


def test_bundle_that_cannot_be_read(temp_root, tmp_path):
    with pytest.raises(FileNotFoundError):
        unpickle_openvino_checkpoint_files(str(tmp_path / "missing.pkl"))
    for records in ([], [b"<net/>"], [b"<net/>", ["not", "bytes"]]):
        bundle = write_records(tmp_path / "net.pkl", records)
        with pytest.raises(Exception) as raised:
            unpickle_openvino_checkpoint_files(bundle)
        assert str(raised.value).startswith("failed to unpickle file %s, err: " % bundle)
        assert raised.value.__cause__ is not None
    assert os.listdir(str(temp_root)) == []


class Opens:
    """Pickles as a call of open(marker, "w"): loading it would create the marker file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


def code_record(marker, form):
    if form == "instance":  # protocol 0's INST opcode
        return Raw(b"(S'%s'\nS'w'\nibuiltins\nopen\n." % marker.encode())
    return Raw(pickle.dumps(Opens(marker), protocol=form))


@pytest.mark.parametrize("form", [0, 2, 4, "instance"])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_bundle_that_would_run_code_is_refused(temp_root, tmp_path, form, position):
    marker = str(tmp_path / "ran")
    records = [FilesDataInterface.encrypt_file(b"<net/>"), b"weights", b"mapping"]
    records[position] = code_record(marker, form)
    bundle = write_records(tmp_path / "net.pkl", records)
    with pytest.raises(Exception) as raised:
        unpickle_openvino_checkpoint_files(bundle)
    assert str(raised.value).startswith("failed to unpickle file %s, err: refused to load the global " % bundle)
    assert isinstance(raised.value.__cause__, pickle.UnpicklingError)
    assert not os.path.exists(marker)
    assert os.listdir(str(temp_root)) == []


@pytest.mark.parametrize("position", [0, 2], ids=["description", "mapping"])
@pytest.mark.parametrize("name, data", hostile_bundles.CASES, ids=[c[0] for c in hostile_bundles.CASES])
def test_record_that_is_no_plain_bytes_is_refused(temp_root, tmp_path, name, data, position):
    """Any record that does not read as plain values is the load error; a mapping record cut short
    (even between two opcodes) is no missing mapping."""
    records = [FilesDataInterface.encrypt_file(b"<net/>"), b"weights"][:position] + [Raw(data)]
    bundle = write_records(tmp_path / "net.pkl", records)
    with pytest.raises(Exception) as raised:
        unpickle_openvino_checkpoint_files(bundle)
    assert str(raised.value).startswith("failed to unpickle file %s, err: " % bundle)
    assert isinstance(raised.value.__cause__, pickle.UnpicklingError)
    assert os.listdir(str(temp_root)) == []


@pytest.mark.parametrize("name, data", hostile_bundles.CRASHING, ids=hostile_bundles.CRASHING_IDS)
def test_bundle_that_would_crash_or_exhaust_memory_is_refused(tmp_path, name, data):
    import subprocess
    import sys
    from conftest import BUILD_DIR
    bundle = tmp_path / "net.pkl"
    bundle.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    proc = subprocess.run([sys.executable, "-c", hostile_bundles.CHILD, "openvino", str(bundle)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    last = proc.stdout.splitlines()[-1]
    assert last.startswith("Exception UnpicklingError: failed to unpickle file %s, err: " % bundle)
    assert last.endswith(" left: []")


BOUNDED = hostile_bundles.UNBOUNDED_KEYS + hostile_bundles.READ_AT_ONCE


@pytest.mark.parametrize("name, data, seconds", BOUNDED, ids=[c[0] for c in BOUNDED])
def test_description_that_would_take_unbounded_work_is_refused_at_once(tmp_path, name, data, seconds):
    """Keys hashed afresh at each use of a shared tuple (2 ** 60 steps) or compared with each other for
    one hash value (the square of their number) are refused; the same tuple where nothing hashes it is
    read, and goes on as a record that is no byte string."""
    from conftest import BUILD_DIR
    bundle = tmp_path / "net.pkl"
    bundle.write_bytes(data + pickle.dumps(b"weights"))
    took, last = hostile_bundles.read_in_child("openvino", bundle, env=dict(os.environ, PYTHONPATH=BUILD_DIR))
    refused = any(name == c[0] for c in hostile_bundles.UNBOUNDED_KEYS)
    assert last.startswith("Exception %s: failed to unpickle file %s, err: %s" % (
        "UnpicklingError" if refused else "TypeError", bundle,
        "hashing and comparing the keys" if refused else "a bytes-like object is required"))
    assert last.endswith(" left: []")
    assert took < seconds


def test_a_refused_bundle_is_named_whole_however_long_its_path(tmp_path):
    """The tests above compare the reader's error, which names the bundle, with their own text: the child
    that reports it keeps the whole text, whatever the length of the temporary folder's path."""
    from conftest import BUILD_DIR
    folder = tmp_path / ("d" * 250)
    folder.mkdir()
    bundle = folder / ("b" * 200 + ".pkl")
    bundle.write_bytes(hostile_bundles.UNBOUNDED_KEYS[0][1] + pickle.dumps(b"weights"))
    _, last = hostile_bundles.read_in_child("openvino", bundle, env=dict(os.environ, PYTHONPATH=BUILD_DIR))
    assert last.startswith("Exception UnpicklingError: failed to unpickle file %s, err: hashing and comparing "
                           "the keys" % bundle) and last.endswith(" left: []"), last


@pytest.mark.parametrize("mb", hostile_bundles.LARGE_ENGINE_MB)
def test_large_weights_buy_no_work_of_keys(tmp_path, mb):
    """A byte string that is most of a record pays for no hashing or comparing of keys: whatever keys
    follow it (a tuple shared at every level, keys of one hash value), the description is read or
    refused within seconds of the time the byte string alone takes."""
    from conftest import BUILD_DIR
    tail = pickle.dumps(b"weights")
    alone, cases = hostile_bundles.write_after_large_engine(tmp_path, mb, ".pkl", tail)
    results = hostile_bundles.read_each_in_child("openvino", [alone] + [path for _, path in cases],
                                                 env=dict(os.environ, PYTHONPATH=BUILD_DIR), limit=900)
    (baseline, outcome), results = results[0], results[1:]
    read = "Exception TypeError: failed to unpickle file %s, err: a bytes-like object is required"
    refused = "Exception UnpicklingError: failed to unpickle file %s, err: hashing and comparing the keys"
    assert outcome.startswith(read % alone)
    for (name, path), (took, outcome) in zip(cases, results):
        assert outcome.startswith((read % path, refused % path)) and outcome.endswith(" left: []"), name
    slow = [(name, took) for (name, _), (took, _) in zip(cases, results) if took > 2 * baseline + 3]
    assert not slow, "the byte string alone took %.2f s; then: %s" % (
        baseline, ", ".join("%s %.1f s" % case for case in slow))


def zip_with(path, members):
    with zipfile.ZipFile(str(path), "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


@pytest.mark.parametrize("members, chosen", [
    ([("net.xml", b"a"), ("net.bin", b"b"), ("extra/other.xml", b"c")], "extra/other.xml"),
    ([("net.xml", b"a"), ("../escape.xml", b"x"), ("/abs/escape.xml", b"x")], "net.xml"),
    ([("NET.XML", b"a"), ("net.bin", b"b")], None),
    ([("../escape.xml", b"x"), ("/abs/escape.xml", b"x"), ("net.bin", b"b")], None),
])
def test_zip_archive_description_choice(temp_root, tmp_path, members, chosen):
    archive = zip_with(tmp_path / "net.zip", members)
    if chosen is None:
        with pytest.raises(Exception) as raised:
            unzip_openvino_checkpoint_file(archive)
        assert str(raised.value) == ("Failed to extract file from zip %s, err: No xml file was found in "
                                     "openvino_checkpoint zip %s" % (archive, archive))
        assert isinstance(raised.value.__cause__, ValueError)
        assert os.listdir(str(temp_root)) == []
    else:
        description = unzip_openvino_checkpoint_file(archive)
        (folder,) = os.listdir(str(temp_root))
        assert folder.startswith("checkpoints_")
        assert description == os.path.join(str(temp_root), folder, chosen)
        with open(description, "rb") as f:
            assert f.read() == dict(members)[chosen]
    assert not os.path.exists(str(tmp_path / "escape.xml")) and not os.path.exists("/abs/escape.xml")
    assert not os.path.exists(str(temp_root / "escape.xml"))


def test_not_a_zip_archive(temp_root, tmp_path):
    archive = tmp_path / "net.zip"
    archive.write_bytes(b"not a zip")
    with pytest.raises(Exception) as raised:
        unzip_openvino_checkpoint_file(str(archive))
    assert str(raised.value).startswith("Failed to extract file from zip %s, err: " % archive)
    assert isinstance(raised.value.__cause__, zipfile.BadZipFile)
    assert os.listdir(str(temp_root)) == []

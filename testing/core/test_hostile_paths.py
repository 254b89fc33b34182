"""Paths a careless or hostile caller may hand to loading and detection: devices and pipes, which
would be read forever, are refused before anything reads them."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

CHILD = """
import sys
import tarvex
from tarvex.common.exceptions import FailedToLoadCheckpointError
from tarvex.common.framework_detection import FrameworkDetector
path, how = sys.argv[1], sys.argv[2]
try:
    if how == "detect":
        FrameworkDetector.detect_framework(path)
    elif how == "load-detected":
        tarvex.load(path)
    else:
        tarvex.load(path, framework_type=how)
except FailedToLoadCheckpointError as error:
    print("refused:", error)
"""


@pytest.fixture
def fifo(tmp_path):
    path = str(tmp_path / "model.onnx")
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("how", ["detect", "load-detected", "onnx", "tflite"])
@pytest.mark.parametrize("special", ["/dev/zero", "fifo"])
def test_devices_and_pipes_are_refused_before_reading(fifo, special, how):
    path = fifo if special == "fifo" else special
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, path, how], env=env, capture_output=True, text=True,
                              timeout=90, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail("reading %s never ended" % path)
    assert proc.returncode == 0, proc.stderr
    assert "refused: The model path %s is neither a regular file nor a folder." % path in proc.stdout


# ---- archive links against the layout the caller gets ---------------------------------------------------

def tar_with(path, members):
    import tarfile

    with tarfile.open(path, "w:gz") as archive:
        for name, kind, target in members:
            info = tarfile.TarInfo(name)
            info.type, info.linkname = kind, target
            if kind == tarfile.REGTYPE:
                info.size = 4
                archive.addfile(info, __import__("io").BytesIO(b"data"))
            else:
                archive.addfile(info)
    return path


def test_links_through_the_lifted_top_folder_still_lead_inside(tmp_path, temp_root):
    import tarfile

    from tarvex.common.data_interface.files_data_interface import FilesDataInterface

    source = tar_with(str(tmp_path / "m.tar.gz"), [
        ("m", tarfile.DIRTYPE, ""), ("m/v", tarfile.DIRTYPE, ""), ("m/v/data", tarfile.REGTYPE, ""),
        ("m/back", tarfile.SYMTYPE, "../m/v/data"), ("m/v/deep", tarfile.SYMTYPE, "../../m/v/data"),
        ("m/near", tarfile.SYMTYPE, "v/data")])
    folder = FilesDataInterface.extract_and_ensure_folder_structure(source)
    for link in ("back", "v/deep", "near"):
        with open(os.path.join(folder, link), "rb") as handle:
            assert handle.read() == b"data", link
    assert os.readlink(os.path.join(folder, "near")) == "v/data"


@pytest.mark.parametrize("link, target", [("m/up", ".."), ("m/v/up", "../.."), ("m/sibling", "../other")])
def test_links_that_leave_after_the_lift_are_refused(tmp_path, temp_root, link, target):
    import tarfile

    from tarvex.common.data_interface.files_data_interface import FilesDataInterface
    from tarvex.common.exceptions import CorruptedSavedModelZipError

    source = tar_with(str(tmp_path / "m.tar.gz"), [
        ("m", tarfile.DIRTYPE, ""), ("m/v", tarfile.DIRTYPE, ""), ("m/v/data", tarfile.REGTYPE, ""),
        (link, tarfile.SYMTYPE, target)])
    with pytest.raises(CorruptedSavedModelZipError) as info:
        FilesDataInterface.extract_and_ensure_folder_structure(source)
    assert "its link target lies outside the target folder" in str(info.value)
    assert os.listdir(str(temp_root)) == []


# ---- bundle records that claim memory they do not hold ---------------------------------------------------

def test_bundle_record_naming_a_huge_memo_index_is_read_in_little_memory(tmp_path):
    """Eight bytes that put a value in memo slot 2**30: a reader that sizes an array by the index
    claims gigabytes; within a 1.5 GB address space the bundle must fail as any other bad record."""
    bundle = tmp_path / "net.pkl"
    bundle.write_bytes(b"C\x02<n" + b"r\x00\x00\x00\x40" + b"." + b"C\x01wr\x00\x00\x00\x40.")
    code = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
from tarvex.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files
try:
    path = unpickle_openvino_checkpoint_files(sys.argv[1])
except MemoryError:
    print("out of memory")
else:
    print("read", open(path, "rb").read())
"""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", code, str(bundle)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("read b'<n'")

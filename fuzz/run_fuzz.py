"""Coverage-guided fuzzing of what reads files a caller hands over: archive extraction, the two bundle
readers (OpenVINO checkpoint bundles, TensorRT engine bundles) and framework detection.

Run by hand, never by CI, one target per run, bounded in time:

    .venv/bin/python -m pip install -r fuzz/requirements.txt
    PYTHONPATH=build/python .venv/bin/python fuzz/run_fuzz.py TARGET -max_total_time=600 [corpus folder]

TARGET is one of: extract_zip, extract_tar, openvino_bundle, trt_bundle, detection. Any other
option is libFuzzer's own. A finding is an exception outside the ones a target expects (a refused
or corrupt archive must end in the library's own error; the bundle readers may raise any error, which
their callers report as a failed load), a crash, a hang, a link or file that lands outside the
extracted folder, or a file left in the run's temporary folder; libFuzzer writes the input that
caused it as crash-* (or timeout-*). The seeds stay in the corpus (-keep_seed=1 unless given): the
native code gives libFuzzer no coverage to keep them by.

libFuzzer ends the process that fuzzes without Python's clean-up, so the fuzzing runs in a child
process, in a temporary folder of its own (the run's, and the corpus made when none is given) that
goes when the child ends: a run leaves nothing in the temporary folder.
"""
import io
import os
import pickle
import shutil
import sys
import tarfile
import tempfile
import zipfile

FOLDER_VARIABLE = "TARVEX_FUZZ_FOLDER"  # set in the child, which fuzzes

if __name__ == "__main__" and FOLDER_VARIABLE not in os.environ:
    import subprocess
    folder = tempfile.mkdtemp(prefix="tarvex-fuzz-")
    try:
        child = subprocess.Popen([sys.executable] + sys.argv,
                                 env=dict(os.environ, TMPDIR=folder, **{FOLDER_VARIABLE: folder}))
        try:
            status = child.wait()
        except KeyboardInterrupt:  # the child has it too, and ends
            status = child.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status if status >= 0 else 128 - status)

import atheris  # noqa: E402

# The standard library's readers that the library drives (zip, tar) are instrumented for coverage;
# the library itself is native code (the bundle readers included), which atheris does not instrument.
atheris.instrument_func(zipfile.ZipFile.__init__)
atheris.instrument_func(zipfile.ZipFile._RealGetContents)
atheris.instrument_func(tarfile.TarInfo.frombuf.__func__)
atheris.instrument_func(tarfile.TarFile.next)

import tarvex  # noqa: E402,F401
from tarvex.common.data_interface.files_data_interface import FilesDataInterface  # noqa: E402
from tarvex.common.exceptions import TarvexError  # noqa: E402
from tarvex.common.framework_detection import FrameworkDetector  # noqa: E402
from tarvex.frameworks.engines.engine_utils import openvino_checkpoint  # noqa: E402

WORK = tempfile.mkdtemp(prefix="tarvex-fuzz-")
tempfile.tempdir = WORK  # everything the library makes lands here and is checked after each input
INPUT = os.path.join(WORK, "input")
os.makedirs(INPUT)


def seeds():
    """Small valid inputs of each kind (one, or a list), so the fuzzer starts from the formats' real structure."""
    out = {}
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("m/saved_model.pb", b"pb")
        archive.writestr("m/variables/variables.index", b"ix")
    out["extract_zip"] = buffer.getvalue()
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, kind, target in [("m", tarfile.DIRTYPE, ""), ("m/v", tarfile.DIRTYPE, ""),
                                   ("m/latest", tarfile.SYMTYPE, "v"), ("m/back", tarfile.SYMTYPE, "../m/v")]:
            info = tarfile.TarInfo(name)
            info.type, info.linkname = kind, target
            archive.addfile(info)
    out["extract_tar"] = buffer.getvalue()
    # Bundles as the preparation scripts write them, and records of plain values of every kind (shared
    # through the memo, keys of equal hash, sets and frozensets), at the protocols that differ.
    shared = [1, "two"]
    plain = {"t": (1, "a", (2.5, None)), "l": [shared, shared, (shared,)], -1: True, -2: False, 2 ** 70: b"",
             (0, (2 ** 61 - 1,)): {"k": [[], {}]}}
    later = dict(plain, s={1, 2, (3, 4)}, f=frozenset([(1, 2), "b", -1, -2]))
    out["openvino_bundle"] = [b"".join(pickle.dumps(r, protocol=2) for r in (b"<net/>", b"weights"))] + [
        b"".join(pickle.dumps(r, protocol=protocol) for r in (b"<net/>", records, b"map"))
        for protocol, records in ((0, plain), (4, later), (5, [later, bytearray(b"w")]))]
    out["trt_bundle"] = [pickle.dumps({"engine": b"engine", "compiler": "trt", "precision": "FP32"}, protocol=protocol)
                         for protocol in (2, 4)] + [
        pickle.dumps(dict(values, engine=b"engine"), protocol=protocol)
        for protocol, values in ((0, plain), (2, plain), (4, later), (5, later))]
    out["detection"] = b"\x08\x07onnx.value*axis kernel_shape@" + b"\x00" * 16 + b"keras_version input_layers"
    return out


def write_input(data, name):
    path = os.path.join(INPUT, name)
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def left_behind():
    """What the library left in the temporary folder after one input (the input folder aside)."""
    return [entry for entry in os.listdir(WORK) if entry != "input"]


def clean():
    for entry in left_behind():
        shutil.rmtree(os.path.join(WORK, entry), ignore_errors=True)


def extract(data, suffix):
    path = write_input(data, "model" + suffix)
    try:
        folder = FilesDataInterface.extract_and_ensure_folder_structure(path)
    except TarvexError:
        if left_behind():
            raise AssertionError("a failed extraction left %s" % left_behind())
        return
    root = os.path.realpath(folder)
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            full = os.path.join(parent, name)
            if os.path.islink(full) and os.path.commonpath([root, os.path.realpath(full)]) != root:
                raise AssertionError("a link leads outside: %s -> %s" % (full, os.readlink(full)))
    clean()


def openvino_bundle(data):
    path = write_input(data, "net.pkl")
    try:
        description = openvino_checkpoint.unpickle_openvino_checkpoint_files(path)
    except Exception as error:  # the reader reports any refusal as an Exception with its cause
        if not str(error).startswith("failed to unpickle file") or left_behind():
            raise
        return
    if os.path.commonpath([WORK, os.path.realpath(description)]) != WORK:
        raise AssertionError("the description landed outside: %s" % description)
    clean()


_READER = []


def trt_reader():
    """The engine runner's bundle reader, on the project's TensorRT stand-in (no GPU runtime here)."""
    if not _READER:
        import importlib
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins"))
        te = importlib.import_module("tarvex.frameworks.engines.trt_engine")
        runner = te.VeskTRTEngineRunner.__new__(te.VeskTRTEngineRunner)
        runner.trt_logger = te.trt.Logger(te.trt.Logger.WARNING)
        runner.log_capturer = te.VeskTRTEngineLogger(runner.trt_logger)
        _READER.append((te, runner))
    return _READER[0]


def trt_bundle(data):
    te, runner = trt_reader()
    path = write_input(data, "model.pkl")
    try:
        runner.load_engine(path)
    except Exception:  # noqa: BLE001 - the runner's caller turns a reader's error into a failed load
        pass
    if left_behind():
        raise AssertionError("the reader left %s" % left_behind())


def detection(data):
    path = write_input(data, "model.bin")
    FrameworkDetector.detect_framework(path)


TARGETS = {
    "extract_zip": lambda data: extract(data, ".zip"),
    "extract_tar": lambda data: extract(data, ".tar.gz"),
    "openvino_bundle": openvino_bundle,
    "trt_bundle": trt_bundle,
    "detection": detection,
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit("usage: run_fuzz.py {%s} [libFuzzer options] [corpus]" % ",".join(TARGETS))
    name = sys.argv.pop(1)
    corpus = [arg for arg in sys.argv[1:] if not arg.startswith("-")]
    if not corpus:
        corpus = [tempfile.mkdtemp(prefix="tarvex-fuzz-corpus-", dir=os.path.dirname(WORK))]
        sys.argv.append(corpus[0])
    if not any(arg.startswith("-keep_seed=") for arg in sys.argv):
        sys.argv.insert(1, "-keep_seed=1")
    found = seeds()[name]
    for index, seed in enumerate(found if isinstance(found, list) else [found]):
        with open(os.path.join(corpus[0], "seed-%d" % index), "wb") as handle:
            handle.write(seed)
    target = TARGETS[name]
    atheris.Setup(sys.argv, target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

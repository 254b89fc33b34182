import os
import signal
import sys
import textwrap

import psutil
import pytest

from tarvex import FrameworkType
from tarvex.common.exceptions import CheckpointFileDoesNotExistError
from tarvex.common.framework_detection import FrameworkDetector

detect = FrameworkDetector.detect_framework


def checkpoint(folder, content, name="model.bin"):
    """A binary file whose printable runs hold `content` (text runs between non-printable bytes)."""
    path = folder / name
    runs = [run.encode() for run in content.split("|")]
    path.write_bytes(b"\x00\x01\xfe" + b"\x00\x07\xff".join(runs) + b"\x00\x00")
    return str(path)


@pytest.fixture(autouse=True)
def no_children_left():
    yield
    assert psutil.Process().children(recursive=True) == []


def test_table_order_and_strings():
    table = FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING
    assert [(member, list(strings)) for member, strings in table.items()] == [
        (FrameworkType.TENSORRT, ["ptrt+"]),
        (FrameworkType.ONNX, ["onnx.", "value*", "axis", "kernel_shape@", "strides@", "pads@", "dilations@"]),
        (FrameworkType.OPENVINO, ["<mapping>", "<framework "]),
        (FrameworkType.KERAS, ["keras_version", "input_layers"]),
        (FrameworkType.COREML, ["apple.coreml", ".source"]),
        (FrameworkType.TFLITE, ["TFL2", "TFL3", "Converted", "serving_default"]),
        (FrameworkType.TORCHSCRIPT, ["__torch__", "Z" * 14]),
    ]
    assert all(type(member) is FrameworkType for member in table)


# printable runs of the file ("|" separates runs), require_all_strings, expected result
CASES = [
    ("xx ptrt+ yy|graph onnx.Conv", False, FrameworkType.TENSORRT),          # table order settles it
    ("ai.onnx.ml|Conv", False, FrameworkType.ONNX),
    ("kernel_shape@ strides@ pads@", False, None),                           # first string missing
    ("<mapping>|<framework>", False, FrameworkType.OPENVINO),
    ("<mapping>|<framework>", True, None),                                   # needs the trailing blank
    ("<mapping>|<framework name", True, FrameworkType.OPENVINO),
    ("keras_version", False, FrameworkType.KERAS),
    ("keras_version", True, None),
    ("model_config keras_version|input_layers", True, FrameworkType.KERAS),
    ("apple.coreml", False, FrameworkType.COREML),
    ("TFL3 Converted serving_default", False, None),                         # TFL2 settles it
    ("TFL3 Converted serving_default", True, None),
    ("TFL2|TFL3|Converted|serving_default", True, FrameworkType.TFLITE),
    ("onnx. valueX axis kernel_shape@ strides@ pads@ dilations@", True, None),  # "value*" is literal
    ("onnx.|value*|axis|kernel_shape@|strides@|pads@|dilations@", True, FrameworkType.ONNX),
    ("code/__torch__/Model.py", False, FrameworkType.TORCHSCRIPT),
    ("ZZZZZZZZZZZZZZ only", False, None),
    ("nothing to see here", False, None),
]


@pytest.mark.parametrize("content, require_all, expected", CASES)
def test_detection_rules(tmp_path, capsys, content, require_all, expected):
    path = checkpoint(tmp_path, content)
    assert detect(path, require_all_strings=require_all) is expected
    out = capsys.readouterr().out
    if expected is None:
        assert out == "Could not detect framework for  %s\n" % path
    else:
        assert out == "Detected framework for %s: FrameworkType.%s\n" % (path, expected.name)


@pytest.mark.parametrize("kind", ["empty file", "folder", "no printable runs"])
def test_nothing_to_read(tmp_path, capsys, kind):
    path = tmp_path / "ckpt"
    if kind == "folder":
        path.mkdir()
    else:
        path.write_bytes(b"" if kind == "empty file" else b"\x00\x01ab\x02\xff" * 50)
    assert detect(str(path)) is None
    assert capsys.readouterr().out == "Could not detect framework for  %s\n" % path


def test_missing_path_starts_nothing(tmp_path, capsys, monkeypatch):
    # With no programs on the search path, getting past the check would fail differently.
    monkeypatch.setenv("PATH", str(tmp_path))
    missing = str(tmp_path / "absent.onnx")
    with pytest.raises(CheckpointFileDoesNotExistError) as err:
        detect(missing)
    assert str(err.value) == "The model file does not exist at %s" % missing
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["--version", "-n", "a; touch pwned; $(touch pwned2) `touch pwned3`.pt", "x'\"|&*.pt"])
def test_path_is_never_an_option_or_shell_text(tmp_path, monkeypatch, capsys, name):
    monkeypatch.chdir(tmp_path)
    checkpoint(tmp_path, "code/__torch__/M.py", name=name)
    assert detect(name) is FrameworkType.TORCHSCRIPT
    assert capsys.readouterr().out == "Detected framework for %s: FrameworkType.TORCHSCRIPT\n" % name
    assert sorted(os.listdir(tmp_path)) == [name]


@pytest.mark.parametrize("available", [[], ["strings"]])
def test_missing_program_reaches_caller(tmp_path, monkeypatch, capsys, available):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in available:
        (bin_dir / program).symlink_to("/usr/bin/" + program)
    path = checkpoint(tmp_path, "ptrt+")
    monkeypatch.setenv("PATH", str(bin_dir))
    with pytest.raises(FileNotFoundError) as err:
        detect(path)
    assert err.value.filename == ("grep" if available else "strings")
    assert capsys.readouterr().out == ""
    # the autouse fixture checks that the strings child of the second case was reaped


def test_table_is_read_at_call_time(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(FrameworkDetector, "FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING",
                        {FrameworkType.COREML: ["house-magic"], FrameworkType.KERAS: ["other"]})
    assert detect(checkpoint(tmp_path, "ptrt+ house-magic")) is FrameworkType.COREML


# How the interrupt arrives: sent to the process (the kernel hands it to any thread that does not block
# it), or to a thread other than the main one, whose blocking calls it then does not cut short.
INTERRUPTS = {
    "to the process": "os.kill(os.getpid(), signal.SIGINT)",
    "to another thread": "signal.pthread_kill(threading.get_ident(), signal.SIGINT)",
}


@pytest.mark.parametrize("sender", INTERRUPTS.values(), ids=list(INTERRUPTS))
def test_interrupt_while_grep_runs_reaps_children(tmp_path, python_child, sender):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "strings").symlink_to("/usr/bin/strings")
    (bin_dir / "grep").write_text("#!/bin/sh\nexec /bin/sleep 60\n")
    (bin_dir / "grep").chmod(0o755)
    path = checkpoint(tmp_path, "ptrt+")
    code = textwrap.dedent("""
        import os, signal, threading, time, psutil
        import tarvex
        from tarvex.common.framework_detection import FrameworkDetector
        os.environ["PATH"] = %r
        # A run started in the background of a shell inherits SIGINT ignored, and the interpreter
        # then leaves it so: the interrupt would never come and every candidate's grep would run out.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sent = []

        def grep_runs():
            for child in psutil.Process().children(recursive=True):
                try:
                    if child.name() == "sleep":
                        return True
                except psutil.Error:  # a child that ended meanwhile
                    pass
            return False

        def interrupt_once_grep_runs():  # however long the start of the children takes
            while not grep_runs():
                time.sleep(0.01)
            sent.append(time.monotonic())
            %s

        threading.Thread(target=interrupt_once_grep_runs, daemon=True).start()
        try:
            FrameworkDetector.detect_framework(%r)
        except KeyboardInterrupt:
            # grep had a minute of its sleep left: the detector did not wait for it
            print("interrupted", psutil.Process().children(recursive=True), time.monotonic() - sent[0] < 30)
    """) % (str(bin_dir), sender, path)
    out = python_child(code).stdout
    assert out.splitlines()[-1] == "interrupted [] True"  # after the start-up banner

"""CaptureWrites and PipePrinter of tarvex.common.utils, on the process's real standard error descriptor."""
import io
import os
import subprocess
import sys
import threading
import time

import pytest

from tarvex.common.utils import CaptureWrites, PipePrinter


@pytest.mark.parametrize("source", [2, "stream"])
@pytest.mark.parametrize("written, output, echoed", [
    (b"", "", ""),
    (b"a\nb", "a\nb", "a\nb\n"),
    (b"x  \t\n", "x  \t\n", "x\n"),
    (b"one\r\ntwo\rthree\n", "one\ntwo\nthree\n", "one\ntwo\nthree\n"),
])
def test_capture_keeps_text_and_echoes_lines(capsys, source, written, output, echoed):
    capture = CaptureWrites(sys.__stderr__ if source == "stream" else source)
    assert capture._source_fd == 2
    with capture as entered:
        assert entered is capture
        if written:
            os.write(2, written)
    assert capture.output == output
    assert capsys.readouterr().out == echoed


def test_capture_lifecycle(capfd):
    capture = CaptureWrites(2)
    capture.__exit__()  # never entered: nothing happens
    with capture:
        os.write(2, b"first\n")
        subprocess.run(["sh", "-c", "echo from a child >&2"], check=True)
        assert capture.output == ""  # the text arrives when the capture ends
    assert capture.output == "first\nfrom a child\n"
    capture.__exit__(None, None, None)  # a second exit changes nothing
    assert capture.output == "first\nfrom a child\n"

    os.write(2, b"after\n")
    with pytest.raises(ValueError):
        with capture:
            os.write(2, b"second\n")
            raise ValueError("inside the block")
    assert capture.output == "second\n"
    capture.clear_buffer()
    assert capture.output == ""
    os.write(2, b"restored\n")

    out, err = capfd.readouterr()
    assert out == "first\nfrom a child\nsecond\n"
    assert err == "after\nrestored\n"


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def test_entering_on_a_closed_descriptor_leaks_nothing():
    capture = CaptureWrites(1000)
    before = open_descriptors()
    with pytest.raises(OSError):
        capture.__enter__()
    assert open_descriptors() == before
    assert capture._pipe_read_thread is None and capture._orig_fd_dup is None and capture.output == ""


def test_reader_goes_on_past_bad_bytes_and_a_failing_echo(monkeypatch):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)  # every echo raises ValueError
    with CaptureWrites(2) as capture:
        os.write(2, b"\xff\xfe\n")
        os.write(2, b"still read\n")
    lines = capture.output.splitlines(True)
    assert len(lines) == 2 and lines[1] == "still read\n"


def test_exit_waits_one_second_for_a_writer_that_outlives_the_block(capsys):
    # The child writes a line and keeps the pipe open until it is told to go on: the block ends once its
    # line has been read, and the exit can end only by giving up on the writer. Told nothing, the child
    # goes on after a minute by itself, so an exit that waited for the writer ends (and fails) too.
    capture = CaptureWrites(2)
    with capture:
        child = subprocess.Popen(["sh", "-c", "echo early >&2; read go; echo late >&2"], stdin=subprocess.PIPE)
        release = threading.Timer(60, child.stdin.close)
        release.start()
        reader = capture._pipe_read_thread
        deadline = time.monotonic() + 120
        while reader.output != "early\n" and time.monotonic() < deadline:
            time.sleep(0.01)
        assert reader.output == "early\n"
        started = time.monotonic()
    waited = time.monotonic() - started
    release.cancel()
    child.stdin.close()  # end of input: the child goes on
    child.wait()
    reader.join(120)
    assert 0.9 <= waited < 30
    assert not reader.is_alive()
    # the text of the block alone; the reader echoed the later line too
    assert capture.output == "early\n" and capsys.readouterr().out == "early\nlate\n"


def test_pipe_printer_over_an_open_reader(capsys):
    source = io.StringIO("a\nb  \n")
    printer = PipePrinter(source, name="printer", daemon=True)
    assert printer.name == "printer" and printer.daemon
    printer.start()
    printer.join(120)
    assert printer.output == "a\nb  \n" and capsys.readouterr().out == "a\nb\n" and source.closed

"""What the benchmark tool records: the results row, the benchmark log and the results table."""
import errno
import fcntl
import io
import os
import re
import stat
import struct
import subprocess
import sys
import threading
import time
import types

import pandas as pd
import pytest

from conftest import BUILD_DIR, open_temp_folder, remove_tree
from tarvex.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
from tests.tarvex_tool.tarvex_tool_parser import ToolParser
from tests.tarvex_tool.tarvex_tool_plotter import ToolPlotter
from tests.tarvex_tool.tarvex_tool_regressor import ToolRegressor

COLUMNS = [
    "Batch Size", "Batch Inf Time", "Batch Inf Time Variance", "System Startpoint Memory Used", "Model Memory Used",
    "Post Inference Memory Used", "Total Memory Size", "Throughput", "Sample Inf Time", "Include Io",
    "Framework Type", "Framework Version", "Inference Hardware", "Tarvex Version", "Date", "Ctime",
    "H To D Mean", "D To H Mean", "H To D Variance", "D To H Variance",
    "Model", "Framework", "Repetitions", "Benchmark Date",
]
SUCCESS_HEADER = "-" * 21 + " SUCCESS " + "-" * 21
ERROR_HEADER = "-" * 21 + " ERROR " + "-" * 21
CLOSING = "-" * 51


def results_row(path="models/resnet.onnx", repetitions=None, **fields):
    """The row a child builds, through the benchmarker's own method (nothing else of it is used)."""
    runner = ToolBenchmarker.__new__(ToolBenchmarker)
    runner._benchmarking_path, runner._repetitions = path, repetitions
    record = ModelBenchmarks(**dict(dict(batch_size=8, batch_inf_time=2.5, throughput=3200.0, sample_inf_time=0.3125,
                                         include_io=True, framework_type="onnx", inference_hardware="cpu",
                                         tarvex_version="0.0.1", ctime=7), **fields))
    return runner._ToolBenchmarker__prep_results_for_logging(record, "onnx", "3.6.0", "CPU")


def test_results_row_holds_the_record_then_the_run():
    row = results_row()
    assert list(row) == COLUMNS
    assert (row["Batch Size"], row["Batch Inf Time"], row["Include Io"], row["Ctime"]) == (8, 2.5, True, 7)
    assert row["H To D Mean"] is None and row["System Startpoint Memory Used"] is None
    # the caller's hardware and library version replace the record's, in place
    assert (row["Inference Hardware"], row["Tarvex Version"]) == ("CPU", "3.6.0")
    assert (row["Model"], row["Framework"], row["Repetitions"]) == ("resnet.onnx", "onnx", "TARVEX DEFAULT")
    assert re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", row["Benchmark Date"])


@pytest.mark.parametrize("path, repetitions, model, repetitions_cell", [
    ("resnet.onnx", "50", "resnet.onnx", "50"),
    ("models/", "0050", "", "0050"),
    # a file name that is not UTF-8 (as os.listdir hands it over), as the library shows it
    (os.fsdecode(b"models/caf\xe9.onnx"), None, "caf\\udce9.onnx", "TARVEX DEFAULT"),
])
def test_results_row_model_and_repetitions_as_given(path, repetitions, model, repetitions_cell):
    row = results_row(path, repetitions)
    assert (row["Model"], row["Repetitions"]) == (model, repetitions_cell)


@pytest.fixture
def logger(tmp_path):
    made = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "results.csv"))
    yield made
    made.logfile_fp.close()


def log_text(logger):
    logger.logfile_fp.flush()
    with open(logger.log_path) as f:
        return f.read()


def test_success_block_layout(logger):
    logger.log_benchmark_success({"Batch Size": 8, "System Startpoint Memory Used": None, "Throughput": 0.1,
                                  "Include Io": False, "Model": "a.onnx"})
    assert log_text(logger) == (
        SUCCESS_HEADER + "\n\n"
        "--- Batch Size" + " " * 20 + "8\n"
        "--- System Startpoint Memory Used None\n"
        "--- Throughput" + " " * 20 + "0.1\n"
        "--- Include Io" + " " * 20 + "False\n"
        "--- Model" + " " * 25 + "a.onnx\n"
        + CLOSING + "\n\n\n\n")


def test_blocks_are_written_whole_whatever_their_text(logger):
    name = os.fsdecode(b"caf\xe9.onnx")
    logger._ToolLogger__log_success_to_logfile(benchmark_results={"Model": name, name: 1})
    logger.add_error_to_logging_buffer("Failed to infer framework type from path: " + name)
    logger.log_benchmark_error(types.SimpleNamespace(stdout=name, stderr=""))
    assert log_text(logger) == (
        SUCCESS_HEADER + "\n\n"
        "--- Model" + " " * 25 + "caf\\udce9.onnx\n"
        "--- caf\\udce9.onnx" + " " * 16 + "1\n"
        + CLOSING + "\n\n\n\n"
        "\nERROR: Failed to infer framework type from path: caf\\udce9.onnx\n"
        + ERROR_HEADER + "\n\n"
        "Encountered Error: \nFailed to infer framework type from path: caf\\udce9.onnx\n"
        "\nSTDOUT: \ncaf\\udce9.onnx\n\n" "STDERR: \n\n\n" + CLOSING + "\n\n\n\n")


def test_error_lines_and_blocks(logger):
    child = types.SimpleNamespace(stdout="", stderr="")
    logger.log_benchmark_error(child)
    logger.add_error_to_logging_buffer("first")
    logger.add_error_to_logging_buffer("second")
    logger.log_benchmark_error(types.SimpleNamespace(stdout="out\n", stderr="Traceback ..."))
    assert log_text(logger) == (
        ERROR_HEADER + "\n\n" + "\nSTDOUT: \n\n\n" + "STDERR: \n\n\n" + CLOSING + "\n\n\n\n"
        "\nERROR: first\n" "\nERROR: second\n"
        + ERROR_HEADER + "\n\n"
        "Encountered Error: \nfirst\n" "Encountered Error: \nsecond\n"
        "\nSTDOUT: \nout\n\n\n" "STDERR: \nTraceback ...\n\n" + CLOSING + "\n\n\n\n")
    assert logger._error_buffer == ["first", "second"]


def read_lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read().split("\n")


def test_table_rows_append_and_columns_join(logger, tmp_path):
    csv_path = logger.csv_path
    logger.log_benchmark_success(results_row())
    lines = read_lines(csv_path)
    assert lines[0] == ",".join(COLUMNS) and len(lines) == 3 and lines[2] == ""
    assert lines[1].startswith("8,2.5,,,,,,3200.0,0.3125,True,onnx,,CPU,3.6.0,,7,,,,,resnet.onnx,onnx,TARVEX DEFAULT,")

    # an earlier row's cells stay as they were written; the new row fills the columns it has, and its
    # own new columns come after all others, sorted by name
    with open(csv_path, "w", encoding="utf-8") as f:
        f.write('Model,Tarvex Version,Batch Size,Old\n"a,""b"",c",3.10,8,x\n')
    logger.log_benchmark_success({"Model": "m", "Zeta": 1, "Alpha": None, "Batch Size": 16, "Tarvex Version": "3.6.0"})
    assert read_lines(csv_path) == [
        "Model,Tarvex Version,Batch Size,Old,Alpha,Zeta",
        '"a,""b"",c",3.10,8,x,,',
        "m,3.6.0,16,,,1",
        "",
    ]
    assert sorted(os.listdir(tmp_path)) == ["log.txt", "results.csv"]  # nothing is left beside the table


def test_table_failures_keep_the_table_and_follow_the_log_block(logger, tmp_path, monkeypatch):
    # an existing empty table cannot be read: the success block is written, the file stays empty
    open(logger.csv_path, "w").close()
    with pytest.raises(pd.errors.EmptyDataError):
        logger.log_benchmark_success(results_row())
    assert log_text(logger).startswith(SUCCESS_HEADER) and os.path.getsize(logger.csv_path) == 0

    # a write that fails half-way leaves the earlier table whole and nothing beside it
    os.remove(logger.csv_path)
    logger.log_benchmark_success(results_row())
    before = read_lines(logger.csv_path)

    def failing_to_csv(frame, file, **kwargs):
        file.write("Batch Size,Batch")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pd.DataFrame, "to_csv", failing_to_csv)
    # the error names the table, not the hidden file that was being written beside it
    with pytest.raises(OSError, match="No space left") as raised:
        logger.log_benchmark_success(results_row())
    assert raised.value.filename == logger.csv_path and raised.value.errno == 28
    assert read_lines(logger.csv_path) == before
    assert sorted(os.listdir(tmp_path)) == ["log.txt", "results.csv"]

    # a table in a folder that does not exist: the error names the table as given
    missing = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "absent" / "results.csv"))
    with pytest.raises(FileNotFoundError) as raised:
        missing.log_benchmark_success(results_row())
    assert str(raised.value) == "[Errno 2] No such file or directory: %r" % missing.csv_path
    missing.logfile_fp.close()


def test_a_row_of_the_tables_columns_is_added_at_its_end(logger, tmp_path):
    """The earlier rows are never rewritten: the file stays the same file, its bytes a prefix of the new ones."""
    logger.log_benchmark_success(results_row())
    with open(logger.csv_path, "ab") as f:  # cells as another writer (or a hand) put them
        f.write(b'8,"2.50",,,,,,3200,0.3125,True,onnx,,CPU,3.10,,7,,,,,"a,b.onnx",onnx,TARVEX DEFAULT,x\n')
    with open(logger.csv_path, "rb") as f:
        before = f.read()
    inode = os.stat(logger.csv_path).st_ino
    logger.log_benchmark_success({"Model": "m", "Batch Size": 16})  # a few of the table's columns
    with open(logger.csv_path, "rb") as f:
        after = f.read()
    assert os.stat(logger.csv_path).st_ino == inode and after.startswith(before)
    assert after[len(before):] == b",".join(b"16" if c == "Batch Size" else b"m" if c == "Model" else b""
                                            for c in COLUMNS) + b"\n"


HEADER = "Model,Framework,Batch Size,Tarvex Version\n"


def readers_of(csv_path, tmp_path):
    """What each of the table's three readers takes for its rows (the "Model" column), or the error it raises."""
    logger = ToolLogger(str(tmp_path / "log.txt"), str(csv_path))
    regressor = lambda: ToolRegressor(types.SimpleNamespace(csv_path=str(csv_path), metrics=[], results_json=None)).df
    plotter = lambda: ToolPlotter(types.SimpleNamespace(
        csv_path=str(csv_path), output_path=None, show_plot=False, interactive=False, x_axis="Batch Size",
        y_axes=["Batch Size"], plot_type="bar", framework=None, batch_size=None)).df
    models = []
    for read in (logger.results_dataframe, regressor, plotter):
        try:
            models.append(list(read()["Model"]))
        except Exception as error:  # the regressor reports the reader's error as its own
            models.append(error)
    return logger, models


@pytest.mark.parametrize("tail, kept", [
    ("c.onnx,onnx,8", ""),                        # cells missing: cut short
    ('"c,', ""),                                  # a quoted cell left open
    ("c.onnx,onnx,8,3.6.0,extra", ""),             # more cells than the header
    ('c.onnx,onnx,8,"3.6', ""),                   # cut inside a quoted last cell
    ("c.onnx,onnx,8,3.6", "c.onnx,onnx,8,3.6\n"),  # as many cells as the header: a last line edited by hand, kept
    ('c 12"-edition,onnx,8,3.6', 'c 12"-edition,onnx,8,3.6\n'),  # ... with a quote inside a cell
])
def test_a_row_cut_short_is_taken_back_and_never_read(tmp_path, tail, kept):
    csv_path = tmp_path / "results.csv"
    whole = HEADER + "a.onnx,onnx,1,3.5.0\n" + '"b,\nx.onnx",onnx,1,3.6.0\n'
    csv_path.write_text(whole + tail)
    # readers take whole rows only
    logger, models = readers_of(csv_path, tmp_path)
    expected = ["a.onnx", "b,\nx.onnx"] + ([kept.split(",")[0]] if kept else [])
    assert models == [expected] * 3
    # the next writer takes a cut row back before it adds its own
    logger.log_benchmark_success({"Model": "d.onnx", "Batch Size": 2, "Tarvex Version": "3.6.0"})
    logger.logfile_fp.close()
    assert csv_path.read_text() == whole + kept + "d.onnx,,2,3.6.0\n"


def test_a_row_torn_by_a_power_loss_is_never_read_and_is_taken_back(logger, tmp_path):
    """A power loss while a row is appended can leave the row's first bytes and zeros up to the file's
    end (its new length and first page on disk, not the rest). At every place of the tear, the readers
    read the earlier rows as the table reader reads them, without the torn line (which the table reader
    would take for a row), and the next writer takes the line back: no NUL byte stays in the table."""
    csv_path = logger.csv_path
    for model, version in (("a", "3.5.0"), ("b", "3.6.0")):  # two versions, for the regression check
        logger.log_benchmark_success(dict(results_row("models/%s.onnx" % model), **{"Tarvex Version": version}))
    with open(csv_path, "rb") as f:
        before = f.read()
    logger.log_benchmark_success(results_row("models/torn.onnx"))  # the row as a child appends it
    with open(csv_path, "rb") as f:
        row = f.read()[len(before):]
    assert row.endswith(b"\n") and b"\0" not in row
    earlier = list(pd.read_csv(io.BytesIO(before))["Model"])
    for kept in range(len(row)):
        torn = before + row[:kept] + bytes(len(row) - kept)
        with open(csv_path, "wb") as f:
            f.write(torn)
        reference = list(pd.read_csv(io.BytesIO(torn))["Model"])
        assert reference[:len(earlier)] == earlier and len(reference) <= len(earlier) + 1, kept
        reader, models = readers_of(csv_path, tmp_path)
        reader.logfile_fp.close()
        assert models == [earlier] * 3, kept
        logger.log_benchmark_success(results_row("models/next.onnx"))
        with open(csv_path, "rb") as f:
            after = f.read()
        assert after.startswith(before) and b"\0" not in after, kept
        assert list(pd.read_csv(io.BytesIO(after))["Model"]) == earlier + ["next.onnx"], kept


ROWS = b"a.onnx,onnx,1,3.5.0\nb.onnx,onnx,2,3.6.0"


@pytest.mark.parametrize("text", [
    # a byte-order mark (as spreadsheet programs save CSV) before a quoted first header cell
    b'\xef\xbb\xbf"Run, notes",' + HEADER.encode() + b"x," + ROWS.replace(b"\n", b"\ny,"),
    b'\xef\xbb\xbf"Run\nnotes",' + HEADER.encode().replace(b"\n", b"\r\n") + b"x," + ROWS.replace(b"\n", b"\r\ny,"),
    # a first line of nothing but spaces or a tab before the header, which the reader skips
    b"   \n" + HEADER.encode() + ROWS,
    b"\t \r\n" + HEADER.encode() + b" \t\n" + ROWS,
    # zeros after the table (more than it has bytes), then a line of 64 bytes or less
    HEADER.encode() + b"a.onnx,onnx,1,3.5.0\n" + b"\0" * 5000 + b"c.onnx,onnx,3,3.6.0\n",
    HEADER.encode() + b"a.onnx,onnx,1,3.5.0\n" + b"\0" * 5000 + b"c" * 45 + b".onnx,onnx,3,3.6.0\n",
], ids=["mark and quoted header", "mark and header over two lines", "spaces line", "tab line", "zeros then a line",
        "zeros then a line of 64 bytes"])
def test_every_row_the_table_reader_reads_is_kept(tmp_path, text):
    """Where the tool splits the table as the table reader does, each reader and the next writer take
    every row that pandas.read_csv takes from the same bytes."""
    csv_path = tmp_path / "results.csv"
    csv_path.write_bytes(text)
    shown = lambda models: [m if isinstance(m, str) else "<empty>" for m in models]
    expected = shown(pd.read_csv(io.BytesIO(text))["Model"])
    assert len(expected) == 2
    logger, models = readers_of(csv_path, tmp_path)
    assert [shown(read) if isinstance(read, list) else read for read in models] == [expected] * 3
    logger.log_benchmark_success({"Model": "new.onnx", "Batch Size": 4, "Tarvex Version": "3.6.0"})
    logger.logfile_fp.close()
    after = csv_path.read_bytes()
    assert after.startswith(text) and shown(pd.read_csv(io.BytesIO(after))["Model"]) == expected + ["new.onnx"]


def previous_rewrite(table, new, written=None, lost_page=None):
    """What a stopped in-place rewrite of the previous version left of `table` (rewriting it as `new`):
    [table][zeros][copy][64-byte trailer]; `written` bytes of the copy made (all, and the trailer, when
    None: then the new text half over the table), and a 4 KiB page of the copy that never reached the disk."""
    n, copy_at = len(table), max(len(table) + 1, len(new))
    fnv = 1469598103934665603
    for byte in bytearray(table):
        fnv = ((fnv ^ byte) * 1099511628211) & (2 ** 64 - 1)
    mark = b"\0tarvex table c\0"
    trailer = mark + struct.pack("<4Q", n, copy_at, fnv, n ^ copy_at ^ fnv ^ 0x5441525645585441) + mark
    copy = bytearray(table if written is None else table[:written] + bytes(n - written))
    if lost_page is not None:
        copy[lost_page * 4096:(lost_page + 1) * 4096] = bytes(len(copy[lost_page * 4096:(lost_page + 1) * 4096]))
    front = new[:len(new) // 2] + table[len(new) // 2:] if written is None else table
    return front + bytes(copy_at - len(front)) + bytes(copy) + (trailer if written is None else bytes(64))


PREVIOUS_TABLE = HEADER + "".join("m%04d.onnx,onnx,1,3.%d.0\n" % (i, 5 + i % 2) for i in range(600))


@pytest.mark.parametrize("table, written, lost_page", [
    (PREVIOUS_TABLE, None, None),                      # the copy made, the new text half written
    (PREVIOUS_TABLE, 9000, None),                      # the copy being made
    (PREVIOUS_TABLE.replace("m0007", "m\0007"), 9000, None),  # ... of a table with a NUL byte in a cell
    (PREVIOUS_TABLE, 12000, 1),                         # ... with a page that never reached the disk
], ids=["whole copy", "copy being made", "NUL in a cell", "page lost"])
def test_what_the_previous_versions_rewrite_left_is_read_as_the_earlier_table(tmp_path, table, written, lost_page):
    table = table.encode()
    expected = list(pd.read_csv(io.BytesIO(table))["Model"])
    csv_path = tmp_path / "results.csv"
    csv_path.write_bytes(previous_rewrite(table, table.replace(b"\n", b",\n"), written, lost_page))
    logger, models = readers_of(csv_path, tmp_path)
    assert models == [expected] * 3
    logger.log_benchmark_success({"Model": "new.onnx", "Batch Size": 2, "Tarvex Version": "3.6.0"})
    logger.logfile_fp.close()
    assert csv_path.read_bytes() == table + b"new.onnx,,2,3.6.0\n"


def test_a_broken_record_over_several_lines_is_left_for_the_reader_to_refuse(tmp_path):
    """A quoted cell opened and never closed, with line ends after it: not what a stopped writer
    leaves of its one row (only the last line can be that), so nothing of it is taken away; the
    table reader refuses such a table, and so does every reader and writer of the tool."""
    csv_path = tmp_path / "results.csv"
    text = HEADER + 'a.onnx,onnx,1,3.5.0\n"b.onnx,onnx,1,3.6.0\nc.onnx,onnx,1,3.6.0\n'
    csv_path.write_text(text)
    logger, models = readers_of(csv_path, tmp_path)
    assert all(isinstance(m, Exception) and "EOF inside string" in str(m) for m in models), models
    with pytest.raises(pd.errors.ParserError):
        logger.log_benchmark_success({"Model": "d.onnx", "Batch Size": 2, "Tarvex Version": "3.6.0"})
    logger.logfile_fp.close()
    assert csv_path.read_text() == text


STRAY = 'm{} 12"-edition'  # a model name typed into the table by hand, without quoting it
QUOTED = '"m{}, the ""big"" one\nof two lines"'  # a cell quoted as the table's writer quotes it


@pytest.mark.parametrize("cell", [STRAY, QUOTED], ids=["stray quote", "quoted cell"])
@pytest.mark.parametrize("at", [0, 4, 9], ids=["first row", "middle row", "last row"])
@pytest.mark.parametrize("ending", ["\n", ""], ids=["line end", "no line end"])
def test_quotes_inside_cells_lose_no_row(tmp_path, cell, at, ending):
    csv_path = tmp_path / "results.csv"
    lines = ["m%d.onnx,onnx,%d,3.%d.0" % (i, i, 5 + i % 2) for i in range(10)]  # two versions to compare
    lines[at] = cell.format(at) + ",onnx,%d,3.%d.0" % (at, 5 + at % 2)
    csv_path.write_text(HEADER + "\n".join(lines) + ending)
    expected = list(pd.read_csv(str(csv_path))["Model"])  # the table reader reads all ten rows
    assert len(expected) == 10 and expected[at].startswith("m%d" % at)
    logger, models = readers_of(csv_path, tmp_path)
    assert models == [expected] * 3
    logger.log_benchmark_success({"Model": "new.onnx", "Batch Size": 2, "Tarvex Version": "3.6.0"})
    assert list(logger.results_dataframe()["Model"]) == expected + ["new.onnx"]
    # and a row cut short after them is still taken back
    with open(str(csv_path), "a") as f:
        f.write("cut.onnx,on")
    assert list(logger.results_dataframe()["Model"]) == expected + ["new.onnx"]
    logger.log_benchmark_success({"Model": "next.onnx", "Batch Size": 2, "Tarvex Version": "3.6.0"})
    logger.logfile_fp.close()
    assert list(pd.read_csv(str(csv_path))["Model"]) == expected + ["new.onnx", "next.onnx"]


@pytest.fixture
def quick_lock_bounds(monkeypatch):
    from tests.tarvex_tool import tarvex_tool_logger
    monkeypatch.setattr(tarvex_tool_logger, "TABLE_LOCK_NOTICE_SECONDS", 0.2)
    monkeypatch.setattr(tarvex_tool_logger, "TABLE_LOCK_TIMEOUT_SECONDS", 1.0)


def hold_lock(path, operation):
    fd = os.open(path, os.O_RDONLY)  # a reader's access is enough to hold it
    fcntl.flock(fd, operation)
    return fd


def test_a_writer_waits_for_a_held_lock_within_bounds(logger, quick_lock_bounds, capsys):
    logger.log_benchmark_success(results_row())
    with open(logger.csv_path, "rb") as f:
        before = f.read()
    holder = hold_lock(logger.csv_path, fcntl.LOCK_SH)
    try:
        started = time.monotonic()
        with pytest.raises(OSError) as raised:
            logger.log_benchmark_success(results_row())
        waited = time.monotonic() - started
    finally:
        os.close(holder)
    assert raised.value.errno == errno.ETIMEDOUT and raised.value.filename == logger.csv_path
    assert str(raised.value) == ("[Errno %d] Gave up after 1.0 s: another process holds the lock on the results "
                                 "table: %r" % (errno.ETIMEDOUT, logger.csv_path))
    assert 1.0 <= waited < 60
    assert capsys.readouterr().err == ("Waiting for the results table %r: another process holds its lock\n"
                                       % logger.csv_path)
    with open(logger.csv_path, "rb") as f:
        assert f.read() == before
    logger.log_benchmark_success(results_row())  # once it is released, the row goes in
    assert len(read_lines(logger.csv_path)) == 4


def test_a_writer_tells_of_its_wait_before_it_gives_up(logger, monkeypatch, capsys):
    """However late a busy machine lets the writer look at the clock again (here: past both bounds at
    its first look), it says that it waits before it gives up."""
    from tests.tarvex_tool import tarvex_tool_logger
    monkeypatch.setattr(tarvex_tool_logger, "TABLE_LOCK_NOTICE_SECONDS", 0.5)
    monkeypatch.setattr(tarvex_tool_logger, "TABLE_LOCK_TIMEOUT_SECONDS", 0.5)
    logger.log_benchmark_success(results_row())
    holder = hold_lock(logger.csv_path, fcntl.LOCK_SH)
    try:
        with pytest.raises(OSError) as raised:
            logger.log_benchmark_success(results_row())
    finally:
        os.close(holder)
    assert raised.value.errno == errno.ETIMEDOUT
    notice = "Waiting for the results table %r: another process holds its lock" % logger.csv_path
    assert capsys.readouterr().err == notice + "\n" and notice in log_text(logger)


def test_readers_wait_for_a_writer_and_read_what_it_wrote(tmp_path, quick_lock_bounds, monkeypatch):
    from tests.tarvex_tool import tarvex_tool_logger
    csv_path = str(tmp_path / "results.csv")
    with open(csv_path, "w") as f:
        f.write(HEADER + "a.onnx,onnx,1,3.5.0\n")
    read = lambda: ToolLogger(str(tmp_path / "log.txt"), csv_path).results_dataframe()
    holder = hold_lock(csv_path, fcntl.LOCK_EX)  # a writer that has written half a row
    try:
        with open(csv_path, "a") as f:
            f.write("b.onnx,")
        with pytest.raises(OSError) as raised:
            read()
        assert raised.value.errno == errno.ETIMEDOUT
        monkeypatch.setattr(tarvex_tool_logger, "TABLE_LOCK_TIMEOUT_SECONDS", 300.0)  # however busy the machine
        done = []
        reader = threading.Thread(target=lambda: done.append(read()))
        reader.start()
        time.sleep(0.3)
        with open(csv_path, "a") as f:
            f.write("onnx,2,3.6.0\n")
    finally:
        os.close(holder)
    reader.join(300)  # as long as a busy machine may take
    assert done and list(done[0]["Model"]) == ["a.onnx", "b.onnx"]


@pytest.mark.parametrize("target", ["log", "table"])
@pytest.mark.parametrize("planted", ["link", "folder"])
def test_default_paths_refuse_links_and_other_than_files(tmp_path, monkeypatch, target, planted):
    log_path, csv_path = str(tmp_path / "default_log.txt"), str(tmp_path / "default_results.csv")
    monkeypatch.setattr(ToolParser, "DEFAULT_LOGFILE_PATH", log_path)
    monkeypatch.setattr(ToolParser, "DEFAULT_CSV_PATH", csv_path)
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    path = log_path if target == "log" else csv_path
    if planted == "link":
        os.symlink(str(victim), path)
    else:
        os.mkdir(path)
    with pytest.raises(OSError):
        logger = ToolLogger(log_path, csv_path)
        logger.log_benchmark_success(results_row())
    assert victim.read_text() == "keep\n"


def test_default_paths_are_used_when_they_are_files(tmp_path, monkeypatch):
    log_path, csv_path = str(tmp_path / "default_log.txt"), str(tmp_path / "default_results.csv")
    monkeypatch.setattr(ToolParser, "DEFAULT_LOGFILE_PATH", log_path)
    monkeypatch.setattr(ToolParser, "DEFAULT_CSV_PATH", csv_path)
    logger = ToolLogger(log_path, csv_path)
    for _ in range(2):
        logger.log_benchmark_success(results_row())
    assert len(read_lines(csv_path)) == 4 and log_text(logger).count(SUCCESS_HEADER) == 2
    logger.logfile_fp.close()


def test_a_named_table_reached_through_a_link_is_updated_where_it_points(tmp_path):
    target = tmp_path / "kept" / "results.csv"
    target.parent.mkdir()
    os.symlink(str(target), str(tmp_path / "results.csv"))
    logger = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "results.csv"))
    for _ in range(2):
        logger.log_benchmark_success(results_row())
    logger.logfile_fp.close()
    assert os.path.islink(str(tmp_path / "results.csv")) and len(read_lines(str(target))) == 4


APPENDER = """
import os, sys, time
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
name, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
logger = ToolLogger(os.path.join(folder, name + ".log"), os.path.join(folder, "results.csv"))
open(os.path.join(folder, name + ".ready"), "w").close()
while not os.path.exists(os.path.join(folder, "go")):
    time.sleep(0.01)
for index in range(count):
    logger.log_benchmark_success({"Model": "%s-%d" % (name, index), "Batch Size": index})
"""


def test_two_runs_writing_one_table_at_once_lose_no_row(tmp_path):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    runs = [subprocess.Popen([sys.executable, "-c", APPENDER, name, str(tmp_path), "60"], env=env,
                             stderr=subprocess.PIPE, text=True) for name in ("first", "second")]
    while not all((tmp_path / (name + ".ready")).exists() for name in ("first", "second")):
        assert all(run.poll() is None for run in runs), [run.communicate()[1] for run in runs]
        time.sleep(0.01)
    (tmp_path / "go").touch()  # both start appending together
    for run in runs:
        assert run.wait(timeout=300) == 0, run.communicate()[1]
    table = pd.read_csv(str(tmp_path / "results.csv"))
    assert sorted(table["Model"]) == sorted("%s-%d" % (name, index) for name in ("first", "second")
                                            for index in range(60))


def test_a_link_beside_the_table_plays_no_part(tmp_path):
    """The table is locked on itself: a link (even a dangling one) under the name of a lock file is
    neither followed nor an error."""
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    os.symlink(str(victim), str(tmp_path / "results.csv.lock"))
    logger = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "results.csv"))
    for _ in range(2):
        logger.log_benchmark_success(results_row())
    logger.logfile_fp.close()
    assert len(read_lines(str(tmp_path / "results.csv"))) == 4 and victim.read_text() == "keep\n"


# ---- other users of one table ---------------------------------------------------------------------

OTHER_USER = 65534  # nobody

WRITER = """
import sys
from tests.tarvex_tool.tarvex_tool_logger import ToolLogger
logger = ToolLogger(sys.argv[1], sys.argv[2])
row = {"Model": sys.argv[3], "Batch Size": 1}
row.update((name, 1) for name in sys.argv[4:])
logger.log_benchmark_success(row)
"""


def write_row(csv_path, model, home, other_user, *new_columns):
    """Adds a row to the table in a child, as root or as another user, with the usual umask."""
    def start():
        os.umask(0o022)
        if other_user:
            drop_to_other_user()

    env = dict(os.environ, PYTHONPATH=BUILD_DIR, HOME=home)
    run = subprocess.run([sys.executable, "-c", WRITER, os.path.join(home, model + ".log"), csv_path, model]
                         + list(new_columns),
                         env=env, cwd=home, preexec_fn=start, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=300)
    assert run.returncode == 0, run.stderr


def drop_to_other_user():
    os.setgroups([])
    os.setgid(OTHER_USER)
    os.setuid(OTHER_USER)


@pytest.fixture(scope="module")
def other_user_runs_this_interpreter():
    """Another user must reach this interpreter and the build (a pyenv interpreter under root's own
    home folder is out of their reach): where they cannot, there is no other user to simulate."""
    try:
        run = subprocess.run([sys.executable, "-c", "import tests"], env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                             cwd="/", preexec_fn=drop_to_other_user, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=300)
        reachable = run.returncode == 0
    except PermissionError:
        reachable = False
    if not reachable:
        pytest.skip("another user cannot run %s with the build in %s" % (sys.executable, BUILD_DIR))


@pytest.fixture
def shared_folder(other_user_runs_this_interpreter):
    """A folder outside pytest's private one, which another user can reach, and a home for that user."""
    shared = open_temp_folder("tool-records-")
    home = os.path.join(shared, "home")
    os.mkdir(home)
    os.chmod(home, 0o777)
    yield shared, home
    remove_tree(shared)


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="another user is simulated from root")
@pytest.mark.parametrize("first_writer, folder_mode", [
    ("owner", 0o777),   # a table its owner shares with whoever may write it and its folder
    ("owner", 0o1777),  # a sticky folder such as /tmp: another user's table cannot be renamed over
    ("owner", 0o555),   # a folder that takes no new file: the table is written where it is
    ("same user", 0o555),
])
def test_anyone_who_may_write_the_table_adds_a_row(shared_folder, first_writer, folder_mode):
    shared, home = shared_folder
    folder = os.path.join(shared, "tables")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    csv_path = os.path.join(folder, "results.csv")
    write_row(csv_path, "first", home, other_user=first_writer == "same user")
    if first_writer == "owner":
        os.chmod(csv_path, 0o666)  # the owner lets others write the table
    mode = stat.S_IMODE(os.stat(csv_path).st_mode)
    os.chmod(folder, folder_mode)
    write_row(csv_path, "second", home, other_user=True)
    assert list(pd.read_csv(csv_path)["Model"]) == ["first", "second"]
    assert stat.S_IMODE(os.stat(csv_path).st_mode) == mode
    assert sorted(os.listdir(folder)) == ["results.csv"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="another user is simulated from root")
@pytest.mark.parametrize("folder_mode", [0o777, 0o1777])
def test_a_run_that_makes_another_users_table_anew_keeps_its_owner(shared_folder, folder_mode):
    """A row with a new column makes the table anew; the table stays its owner's, who goes on adding rows."""
    shared, home = shared_folder
    folder = os.path.join(shared, "tables")
    os.mkdir(folder)
    os.chmod(folder, folder_mode)
    csv_path = os.path.join(folder, "results.csv")
    write_row(csv_path, "first", home, True)
    owner = os.stat(csv_path)
    write_row(csv_path, "second", home, False, "Zeta")  # as root
    now = os.stat(csv_path)
    assert (now.st_uid, now.st_gid, stat.S_IMODE(now.st_mode)) == (owner.st_uid, owner.st_gid,
                                                                  stat.S_IMODE(owner.st_mode))
    write_row(csv_path, "third", home, True)
    table = pd.read_csv(csv_path)
    assert list(table["Model"]) == ["first", "second", "third"] and list(table.columns) == ["Model", "Batch Size", "Zeta"]
    assert sorted(os.listdir(folder)) == ["results.csv"]

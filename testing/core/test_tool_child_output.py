"""How the benchmark parent reads a child's output: both streams whole, as text whatever bytes they hold,
the lines about the results table shown on the console as they come, and nothing of the relay (no
thread, no child) left behind when it is interrupted or told to end."""
import errno
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker

spawn = ToolBenchmarker._ToolBenchmarker__spawn_synchronous_child_proc

# A child that writes `pieces` ((descriptor, bytes, times), ...) one piece at a time, a moment apart, so
# that the parent reads them apart.
WRITER = """
import ast, os, sys, time
for fd, data, times in ast.literal_eval(sys.argv[1]):
    data *= times
    while data:
        data = data[os.write(fd, data):]
    time.sleep(0.02)
"""


def writer(pieces):
    return [sys.executable, "-c", WRITER, repr([piece + (1,) if len(piece) == 2 else piece for piece in pieces])]


@pytest.mark.parametrize("pieces", [
    [(1, b"out\n"), (2, b"err\n"), (1, b"no line end"), (2, b"none here either")],
    # what a framework's native log may write: bytes that are not text in the locale's encoding
    [(2, b"native \xff log\n"), (1, b"\xfe\xff\n"), (2, b"\x80 at the start\n")],
    # a character cut between two writes, and one cut off at the end
    [(2, b"caf\xc3"), (2, b"\xa9\n"), (1, b"\xe2\x82"), (1, b"\xac"), (2, b"end \xe2\x82")],
    # line ends as universal newlines read them, "\r" and "\n" of one line end in two writes
    [(2, b"a\r\nb\rc\r"), (2, b"\nd\r"), (1, b"x\r"), (1, b"\ny")],
    # more than a pipe holds, on both streams
    [(1, b"x", 300000), (2, b"y\xff\n", 100000), (1, b"z", 300000)],
], ids=["plain", "bytes of no encoding", "characters cut", "line ends", "much of both"])
def test_output_reads_as_the_standard_reader_reads_it_with_no_byte_failing(monkeypatch, pieces):
    """The same bytes through subprocess's own text reading, told to escape what it cannot decode."""
    monkeypatch.setattr(sys, "stderr", Console())
    result = spawn(writer(pieces))
    expected = subprocess.run(writer(pieces), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, errors="backslashreplace", timeout=300)
    assert result.returncode == 0
    assert (result.stdout, result.stderr) == (expected.stdout, expected.stderr)
    assert sys.stderr.lines == []


class Console:
    """A console that keeps what is written to it; `fails` is raised by its first write."""

    def __init__(self, fails=None, shown=None):
        self.lines, self.fails, self.shown = [], fails, shown

    def write(self, text):
        if self.fails is not None:
            fails, self.fails = self.fails, None
            raise fails
        self.lines.append(text)
        if self.shown:
            open(self.shown, "w").close()

    def flush(self):
        pass


# Writes a line about the results table named by argv[2] (its bytes as they are), then waits for the
# parent to show it (argv[1] appears) before it goes on, failing if the line is not shown at once; then
# a line of other output (argv[3]) and a last line about the table, without its line end.
TABLE_LINES = """
import os, sys, time
table = os.fsencode(sys.argv[2])
os.write(2, b"Waiting for the results table '" + table + b"': another process holds its lock\\n")
deadline = time.time() + 120
while not os.path.exists(sys.argv[1]):
    if time.time() > deadline:
        sys.exit("not shown")
    time.sleep(0.01)
os.write(2, os.fsencode(sys.argv[3]) + b"\\n")
os.write(1, b"done")
os.write(2, b"The results row was not written: [Errno 28] No space left on device: '" + table + b"'")
"""


def test_lines_about_the_table_are_shown_at_once_as_they_are_kept(monkeypatch, tmp_path):
    """The table's name as a child whose standard error is Latin-1 writes it."""
    shown = str(tmp_path / "shown")
    monkeypatch.setattr(sys, "stderr", Console(shown=shown))
    result = spawn([sys.executable, "-c", TABLE_LINES, shown, b"r\xe9sults.csv", b"native \xff log"])
    assert (result.returncode, result.stdout) == (0, "done"), result.stderr
    assert sys.stderr.lines == [
        "Waiting for the results table 'r\\xe9sults.csv': another process holds its lock\n",
        "The results row was not written: [Errno 28] No space left on device: 'r\\xe9sults.csv'",
    ]
    assert result.stderr == sys.stderr.lines[0] + "native \\xff log\n" + sys.stderr.lines[1]


@pytest.mark.parametrize("fails", [
    BrokenPipeError(errno.EPIPE, "Broken pipe"),
    OSError(errno.EBADF, "Bad file descriptor"),
    ValueError("I/O operation on closed file."),
], ids=["reader gone", "descriptor closed", "stream closed"])
def test_a_console_that_cannot_be_written_costs_nothing_of_the_child(monkeypatch, tmp_path, fails):
    shown = str(tmp_path / "shown")
    open(shown, "w").close()  # the child goes on at once
    monkeypatch.setattr(sys, "stderr", Console(fails=fails))
    result = spawn([sys.executable, "-c", TABLE_LINES, shown, "results.csv", "other output"])
    assert (result.returncode, result.stdout) == (0, "done"), result.stderr
    assert result.stderr == ("Waiting for the results table 'results.csv': another process holds its lock\n"
                             "other output\n"
                             "The results row was not written: [Errno 28] No space left on device: 'results.csv'")


# The parent, interrupted while it relays a child whose helper process keeps the child's output pipes
# open after the child has ended (as a framework's server or compiler process may): by a Ctrl-C while it
# waits for the child's output, or in the middle of showing a line. It reports what the call raised, the
# threads the call left behind and whether the child is still there (running or unreaped).
INTERRUPTED = """
import json, os, signal, subprocess, sys, threading, time
sys.path.insert(0, sys.argv[1])
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker

how, pids = sys.argv[2], sys.argv[3]
# A run started in the background of a shell (as a job of a script, or under nohup and the like) inherits
# SIGINT ignored, and the interpreter then leaves it so: the interrupt below would never come, and the
# relay would wait out the child's sleep.
signal.signal(signal.SIGINT, signal.default_int_handler)
CHILD = '''
import os, subprocess, sys, time
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (os.getpid(), helper.pid))
sys.stderr.write("Waiting for the results table 'results.csv': another process holds its lock\\\\n")
sys.stderr.flush()
time.sleep(300)
'''
shown = threading.Event()


class Console:
    def write(self, text):
        if how == "while showing":
            raise KeyboardInterrupt
        shown.set()

    def flush(self):
        pass


def interrupt():
    shown.wait(300)
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)


interrupter = threading.Thread(target=interrupt, daemon=True)
before = set(threading.enumerate()) | {interrupter}
if how == "while waiting":
    interrupter.start()
sys.stderr = Console()
started = time.time()
try:
    ToolBenchmarker._ToolBenchmarker__spawn_synchronous_child_proc([sys.executable, "-c", CHILD, pids])
    raised = None
except BaseException as error:
    raised = type(error).__name__
took = time.time() - started
left = [thread.name for thread in threading.enumerate() if thread not in before]
child, helper = map(int, open(pids).read().split())
os.kill(helper, signal.SIGKILL)
try:
    os.kill(child, 0)
    child_there = True
except ProcessLookupError:
    child_there = False
print(json.dumps({"raised": raised, "threads left": left, "child there": child_there, "took": took}))
"""


@pytest.mark.parametrize("how", ["while waiting", "while showing"])
def test_an_interrupted_relay_leaves_no_thread_and_no_child(tmp_path, how):
    run = subprocess.run([sys.executable, "-c", INTERRUPTED, BUILD_DIR, how, str(tmp_path / "pids")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    # the interpreter ends as usual (no abort for a thread still inside native code)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    outcome = json.loads(run.stdout)
    # the helper keeps the pipes open for minutes: the call does not wait for it
    assert outcome["took"] < 120
    del outcome["took"]
    assert outcome == {"raised": "KeyboardInterrupt", "threads left": [], "child there": False}


# A whole `benchmark` run told to end (kill, timeout, a cancelled CI job: SIGTERM; a closed terminal:
# SIGHUP) while its child is mid-run: the child has done its work and waits for the lock on the results
# table, which this process holds. Orphans of the tool (a child it left running, or ended but did not
# reap) come to this process rather than to init, so that what the tool left is seen. Once the tool has
# ended, the table is let go, and a child still there records its row and ends. Reports the tool's
# status, its console after the child's notice, and the child's state when the tool had ended.
ENDED_MID_RUN = """
import ctypes, fcntl, json, os, signal, subprocess, sys
import psutil

ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
number, table, notice, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
for each in (signal.SIGTERM, signal.SIGHUP):  # as a tool is started, whatever this run inherited
    signal.signal(each, signal.SIG_DFL)
holder = os.open(table, os.O_RDONLY)
fcntl.flock(holder, fcntl.LOCK_SH)
tool = subprocess.Popen(command, stderr=subprocess.PIPE, universal_newlines=True)
before = []
for line in tool.stderr:
    if line == notice:
        break
    before.append(line)
else:
    sys.exit("the child never waited for the table: %r" % before)
child = psutil.Process(tool.pid).children()[0]
tool.send_signal(number)
try:
    status = tool.wait(300)
except subprocess.TimeoutExpired:
    status = "still running"
    tool.kill()
    tool.wait()
after = tool.stderr.read()
try:
    left = child.status()
except psutil.NoSuchProcess:
    left = None
os.close(holder)
if left is not None:
    try:
        child.wait(300)
    except psutil.TimeoutExpired:
        child.kill()
        child.wait()
print(json.dumps({"status": status, "console after": after, "child left": left}))
"""

# The child of the run in ENDED_MID_RUN: its benchmark done, it records a row, soon telling that it waits.
STAND_IN_BENCHMARK = """
import tests.tarvex_tool.tarvex_tool_logger as logger
from tests.tarvex_tool.tarvex_tool_benchmarker import ToolBenchmarker

logger.TABLE_LOCK_NOTICE_SECONDS = 0.2


def benchmark(self):
    self.logger.log_benchmark_success({"Model": "stand-in.onnx", "Batch Size": 1})


ToolBenchmarker._ToolBenchmarker__benchmark_model_and_log_results = benchmark
"""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_run_told_to_end_ends_its_child_first_and_ends_by_the_signal(tmp_path, number):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(STAND_IN_BENCHMARK)
    (tmp_path / "stand-in.onnx").write_bytes(b"")
    table = str(tmp_path / "results.csv")
    with open(table, "w") as f:
        f.write("Model,Batch Size\nearlier.onnx,1\n")
    notice = "Waiting for the results table %r: another process holds its lock\n" % table
    command = [sys.executable, os.path.join(ROOT, "scripts", "tarvex_tool"), "benchmark", "-p",
               str(tmp_path / "stand-in.onnx"), "-f", "onnx", "--batch_sizes", "1", "-o", str(tmp_path / "log.txt"),
               "--csv_path", table]
    run = subprocess.run([sys.executable, "-c", ENDED_MID_RUN, str(int(number)), table, notice] + command,
                         cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), BUILD_DIR])),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=900)
    assert run.returncode == 0, run.stderr
    with open(table) as f:
        rows = f.read()
    # ended as that signal ends a process, with nothing more said, its child killed and reaped before:
    # no row came after the table was let go
    assert (json.loads(run.stdout), rows) == ({"status": -number, "console after": "", "child left": None},
                                              "Model,Batch Size\nearlier.onnx,1\n")

"""Shared set-up of the project's own tests.

The extension modules are imported from the build folder of the running interpreter
(TARVEX_BUILD_DIR, by default build/python), and HOME points at a fresh temporary folder so that
nothing the library writes under the home folder touches the real one.

A run leaves nothing in the system's temporary folder. Each pytest process (the run, and each of its
workers) works in a temporary folder of its own, made in the caller's, handed to its children (TMPDIR)
and removed at its end: with it go what the library and the frameworks leave there (unpacked TensorFlow
archives, TensorFlow's generated code, ...) and pytest's own folders (a run given --basetemp keeps that
one). That folder is closed to other users, as the caller's may be: the tests that act as another user
work in folders of open_temp_folder, in the system's temporary folder, which go at the end too. The
samples that the verification suites download to fixed paths in /tmp are removed by the test that
downloaded them (_downloads_are_removed).
"""
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

import psutil
import pytest

from loopback_store import LoopbackStore

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARVEX_BUILD_DIR", os.path.join(ROOT, "build", "python"))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

# What the run changes in the process environment, and the caller's values to put back at its end.
_CALLERS_ENVIRONMENT = {name: os.environ.get(name) for name in ("HOME", "TMPDIR", "TARVEX_SAMPLE_ASSET_ENDPOINT")}
_CALLERS_TEMPDIR = tempfile.tempdir
RUN_TEMP = tempfile.mkdtemp(prefix="tarvex-tests-")  # closed to other users, as the caller's own may be
os.environ["TMPDIR"] = tempfile.tempdir = RUN_TEMP
_HOME = tempfile.mkdtemp(prefix="tarvex-home-")
os.environ["HOME"] = _HOME

# The sample assets that the detection helpers fetch their drawing font from, for the whole run and
# its child interpreters: Debian's DejaVu Sans served as "assets/Arial.ttf" from a loopback server.
SAMPLE_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ASSET_ENDPOINT_VARIABLE = "TARVEX_SAMPLE_ASSET_ENDPOINT"


def _serve_sample_assets():
    if not os.path.exists(SAMPLE_FONT):
        return None
    with open(SAMPLE_FONT, "rb") as f:
        store = LoopbackStore({"/assets/Arial.ttf": f.read()})
    store.__enter__()  # a daemon thread: it ends with the run
    os.environ[ASSET_ENDPOINT_VARIABLE] = store.url
    return store


SAMPLE_ASSETS = _serve_sample_assets()


# The folders that the tests acting as another user (as root) hand to that user. The run's temporary
# folder lies in the caller's, which other users may not enter (a TMPDIR of mode 0700), so these lie
# in a folder of the run's own in the system's temporary folder, made when a test first asks for one.
_OPEN_TEMP = []


def _system_temp_folder():
    """The temporary folder that tempfile takes when TMPDIR, TEMP and TMP say nothing."""
    for folder in ("/tmp", "/var/tmp", "/usr/tmp"):
        if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
            return folder
    raise RuntimeError("no writable system temporary folder for the tests that act as another user")


def open_temp_folder(prefix):
    """A new folder of mode 0755, which another user can reach whatever the caller's TMPDIR is; it goes
    at the end of the run, if its test has not removed it."""
    if not _OPEN_TEMP:
        base = tempfile.mkdtemp(prefix="tarvex-open-", dir=_system_temp_folder())
        os.chmod(base, 0o711)  # others pass through to the folders made in it, but list nothing
        _OPEN_TEMP.append(base)
    folder = tempfile.mkdtemp(prefix=prefix, dir=_OPEN_TEMP[0])
    os.chmod(folder, 0o755)
    return folder


def remove_tree(top):
    """Removes `top`, whatever modes the tests left on the folders in it."""
    for parent, folders, _ in os.walk(top):
        for name in folders:
            path = os.path.join(parent, name)
            try:
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
            except OSError:  # another user's folder, which only root can change (and removes as it is)
                pass
    shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def open_folder():
    """A folder that another user may enter (the run's own temporary folders are closed to them)."""
    folder = open_temp_folder("open-")
    yield folder
    remove_tree(folder)


def pytest_unconfigure(config):
    """The run's temporary folders go, its home folder with them, and the caller's environment comes back."""
    for name, value in _CALLERS_ENVIRONMENT.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    tempfile.tempdir = _CALLERS_TEMPDIR
    shutil.rmtree(RUN_TEMP, ignore_errors=True)
    for folder in _OPEN_TEMP:
        remove_tree(folder)


# What the hardware probe counts on this machine (physical cores, or the logical count when psutil
# cannot tell), as the package's start-up banner gives it.
MACHINE_CPUS = psutil.cpu_count(logical=False) or psutil.cpu_count()


def banner_line(cpus=MACHINE_CPUS, gpus=0):
    """The console line that `import tarvex` writes once, through the package logger, when it succeeds."""
    return "tarvex -INFO- Tarvex was successfully imported with %s CPUS and %s GPUS." % (cpus, gpus)


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter that sees the build folder; returns the finished process."""
    env = dict(env or {})  # the caller's dictionary stays as it was
    full_env = dict(os.environ)
    full_env.update(env)
    full_env["PYTHONPATH"] = os.pathsep.join([BUILD_DIR] + ([env["PYTHONPATH"]] if "PYTHONPATH" in env else []))
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    """A parallel run (-n) without a --dist of its own goes by groups (see pytest_collection_modifyitems):
    pytest-xdist's own default hands the tests out one by one, and two workers could then run one
    framework suite at the same time. The workers, which parse the command line anew, are told so by the
    run (pytest_configure_node)."""
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        if workerinput.get("tarvex_loadgroup"):
            config.option.loadgroup = True  # what pytest-xdist's worker makes of --dist loadgroup
    elif getattr(config.option, "numprocesses", None) and config.option.dist == "no":
        config.option.dist = "loadgroup"


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["tarvex_loadgroup"] = node.config.getvalue("dist") == "loadgroup"


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # pytest-xdist registers the mark itself; the interpreters without it must know it too
    config.addinivalue_line("markers", "xdist_group(name): tests that run on one worker, one after another")
    # pytest's own folders in the run's temporary folder, as one folder (its numbered folders would be
    # tidied up when the interpreter exits, after the run's folder has gone); a worker is given its own
    if not config.option.basetemp:
        config.option.basetemp = os.path.join(RUN_TEMP, "pytest")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """In a parallel run (--dist loadgroup) a test file stays whole on one worker, unless its tests name
    their own groups: the framework suites download their samples to fixed /tmp paths, and only the
    tests of one suite may share such a path."""
    for item in items:
        if item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(os.path.relpath(str(item.fspath), ROOT)))


@pytest.fixture(autouse=True)
def _absl_writes_to_the_process_stderr():
    """TensorFlow's logging handler (absl's) keeps the stream that was sys.stderr when it was imported,
    under pytest a capture stream, and closes it when the library's logging set-up shuts the existing
    handlers down while sys.stderr is another stream (a test using capsys): every later test of the
    worker then fails on a closed file. Pointed at the process's own stderr, which it never closes (and
    pytest still captures at the descriptor), it cannot close a stream of pytest's."""
    absl_logging = sys.modules.get("absl.logging")
    if absl_logging is not None:
        handler = absl_logging.get_absl_handler().python_handler
        if handler.stream is not sys.__stderr__:
            handler.setStream(sys.__stderr__)
    yield


@pytest.fixture(autouse=True)
def _downloads_are_removed(monkeypatch):
    """The verification suites download their samples to fixed paths in /tmp, and the download helper to
    new files there, and never remove them: every download that a module of the `tests` package makes
    during a test is removed after it (the partial file of a failed one included). A download that
    failed before it wrote its file (the store unreachable, or a file there that this user may not
    write, such as another user's sample) leaves that file alone."""
    written = []

    def state(path):
        try:
            info = os.lstat(path)
        except OSError:
            return None
        return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns

    def urlretrieve(url, filename=None, *args, **kwargs):
        if filename is None:
            return urllib.request.urlretrieve(url, filename, *args, **kwargs)
        before = state(filename)
        try:
            result = urllib.request.urlretrieve(url, filename, *args, **kwargs)
        except BaseException:
            after = state(filename)
            if after is not None and after != before:  # the download began to write it
                written.append(os.fspath(filename))
            raise
        written.append(os.fspath(filename))
        return result

    for name, module in list(sys.modules.items()):
        if name.startswith("tests.") and getattr(module, "urlretrieve", None) is urllib.request.urlretrieve:
            monkeypatch.setattr(module, "urlretrieve", urlretrieve)
    yield
    for path in written:
        if os.path.isfile(path):
            os.remove(path)


@pytest.fixture
def python_child():
    return run_python


class LoggerRecords(logging.Handler):
    """The records one logger handed on, as `records`, their joined `text` and their `messages`."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def text(self):
        return "\n".join(r.getMessage() for r in self.records)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


def records_of(monkeypatch, logger_name):
    """Collects, for the rest of the test, the records of the logger named `logger_name`.

    The shared logging configuration is applied again whenever a logger is made, which drops foreign
    handlers, so the records are taken where every logger hands them to its handlers."""
    collected = LoggerRecords()
    original = logging.Logger.handle

    def handle(logger, record):
        if logger.name == logger_name:
            collected.handle(record)
        return original(logger, record)

    monkeypatch.setattr(logging.Logger, "handle", handle)
    return collected


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The system temporary folder, moved where the test can see everything made in it (empty at the start)."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def records(monkeypatch):
    """(logger name, level name, message) of every record that a logger hands to its handlers.

    Taken as records_of takes them. A test module that wants one logger's records only defines its
    own `records` (see records_of)."""
    collected = []
    original = logging.Logger.handle

    def handle(logger, record):
        collected.append((logger.name, record.levelname, record.getMessage()))
        return original(logger, record)

    monkeypatch.setattr(logging.Logger, "handle", handle)
    return collected


@pytest.fixture
def named_pipe(tmp_path):
    """Makes named pipes: `named_pipe(path)` puts one at `path` (in the test's folder when relative)
    and returns its path. Nobody ever writes to them: code that opens one to read waits for ever, so a
    test that does fails after half a minute instead of hanging the run."""
    import signal

    def waited(signum, frame):
        pytest.fail("waited on a named pipe")

    previous = signal.signal(signal.SIGALRM, waited)
    signal.alarm(30)

    def make(path):
        path = str(tmp_path / path)
        os.mkfifo(path)
        return path

    yield make
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)

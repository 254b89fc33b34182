"""The TensorRT engine module on the TensorRT and PyCUDA stand-ins (standins/tensorrt, standins/pycuda).

No GPU here: the module is imported in this process with the stand-ins on the path (the import-time GPU
test then only warns, and runners work on the stand-ins' host-memory "device"), and in child processes
where a fake GPUtil reports one GPU, so that the import's GPU branch runs as on a GPU machine.
"""
import itertools
import json
import logging
import os
import pickle
import re
import sys
import threading
import time
import types

import numpy as np
import pytest

import hostile_bundles
from conftest import ROOT, records_of
from trt_engines import AFFINE, LAYOUT_IDS, LAYOUTS, W, affine_relu, binding, device_torch, results_from_threads

STANDINS = os.path.join(ROOT, "standins")
MODULE = "tarvex.frameworks.engines.trt_engine"
NO_GPU = "Skipping TensorRT Loading: no visible GPU: A GPU is not available, therefore TensorRT models cannot be used."
NO_PYCUDA = 'problem importing package: "pycuda" (this will effect execution only if using pycuda)'


def two_inputs(profiles):
    """a (n, 2) + b (n, 2) -> s, and s * 2 -> t; bindings a, s, b, t (an output between the inputs)."""
    return {"name": "sum", "bindings": [binding("a", (-1, 2), True), binding("s", (-1, 2), False),
                                        binding("b", (-1, 2), True), binding("t", (-1, 2), False)],
            "profiles": profiles,
            "layers": [{"name": "add", "op": "add", "inputs": ["a", "b"], "outputs": ["s"]},
                       {"name": "double", "op": "scale", "inputs": ["s"], "outputs": ["t"], "scale": 2.0}]}


FAILING = {"name": "failing", "bindings": [binding("x", (2, 3), True), binding("y", (2, 3), False)],
           "layers": [{"name": "x_to_h", "op": "identity", "inputs": ["x"], "outputs": ["h"]},
                      {"name": "broken", "op": "fail", "inputs": ["h"], "outputs": ["y"]}]}


# ---- the module, in this process --------------------------------------------------------------

@pytest.fixture(scope="module")
def te():
    """The engine module imported with the stand-ins on the path; they leave sys.modules afterwards."""
    sys.path.insert(0, STANDINS)
    try:
        import importlib
        module = importlib.import_module(MODULE)
        importlib.import_module("pycuda.autoprimaryctx")  # the process-wide context a runner's first build makes
        yield module
    finally:
        sys.path.remove(STANDINS)
        for name in [m for m in sys.modules if m.split(".")[0] in ("tensorrt", "pycuda") or m == MODULE]:
            del sys.modules[name]


@pytest.fixture
def trt(te):
    return te.trt


@pytest.fixture
def cuda(te):
    return te.cuda


def engine_file(tmp_path, description=AFFINE, name="model.engine", version=None):
    from tensorrt import _format
    path = tmp_path / name
    path.write_bytes(_format.engine_bytes(description, version))
    return str(path)


def bundle_file(tmp_path, record, name="model.pkl", protocol=None):
    path = tmp_path / name
    path.write_bytes(pickle.dumps(record, protocol=protocol))
    return str(path)


def engine_bytes(description=AFFINE, version=None):
    from tensorrt import _format
    return _format.engine_bytes(description, version)


def context_depth(cuda):
    return len(cuda._stack())


# ---- log capture ------------------------------------------------------------------------------

class ListLogger:
    def __init__(self):
        self.seen = []

    def log(self, severity, msg):
        self.seen.append((severity, msg))


def test_logger_forwards_always_and_captures_between_enter_and_exit(te, trt):
    wrapped = ListLogger()
    logger = te.VeskTRTEngineLogger(wrapped)
    assert isinstance(logger, trt.ILogger)
    logger.log(trt.Logger.INFO, "before")
    assert logger.output == ""
    with logger as entered:
        assert entered is logger
        logger.log(trt.Logger.ERROR, "ab", "extra", key=1)  # further arguments are accepted and dropped
        logger.log(trt.Logger.VERBOSE, "cd")
        assert logger.output == "abcd"
        logger.clear_buffer()
        logger.log(trt.Logger.WARNING, "ef")
    logger.log(trt.Logger.INFO, "after")
    assert logger.output == "ef"
    assert wrapped.seen == [(trt.Logger.INFO, "before"), (trt.Logger.ERROR, "ab"), (trt.Logger.VERBOSE, "cd"),
                            (trt.Logger.WARNING, "ef"), (trt.Logger.INFO, "after")]
    with logger:
        assert logger.output == ""


def test_logger_error_inside_capture_propagates_and_forwarding_resumes(te, trt):
    wrapped = ListLogger()
    logger = te.VeskTRTEngineLogger(wrapped)
    with pytest.raises(KeyError):
        with logger:
            logger.log(trt.Logger.ERROR, "kept")
            raise KeyError("inside")
    assert logger.output == "kept" and logger.log == logger._log
    logger.log(trt.Logger.INFO, "later")
    assert logger.output == "kept" and wrapped.seen[-1] == (trt.Logger.INFO, "later")


@pytest.mark.parametrize("level, severity", [
    (logging.CRITICAL, "INTERNAL_ERROR"), (logging.ERROR, "ERROR"), (40.0, "ERROR"), (logging.WARNING, "WARNING"),
    (logging.INFO, "INFO"), (logging.DEBUG, "VERBOSE"), (logging.NOTSET, "VERBOSE"), (25, "VERBOSE"),
    ("WARNING", "VERBOSE"), (None, "VERBOSE"),
])
def test_severity_of_a_logging_level(te, trt, level, severity):
    assert te.VeskTRTEngineLogger.get_trt_severity_from_python_verbosity(level) == getattr(trt.Logger, severity)


def test_severity_of_an_unhashable_level(te):
    with pytest.raises(TypeError, match="unhashable"):
        te.VeskTRTEngineLogger.get_trt_severity_from_python_verbosity([10])


# ---- layer profiler ---------------------------------------------------------------------------

def test_profiler_table(te, trt, monkeypatch, capsys):
    profiler = te.TarvexTRTProfiler()
    assert isinstance(profiler, trt.IProfiler)
    empty = profiler.layers_dataframe
    assert list(empty.columns) == ["Layer Name", "ms", "Percentage"] and len(empty) == 0
    for name, ms in [("conv1", 2.0), ("relu1", 1.0), ("conv1", 3.0)]:
        profiler.report_layer_time(name, ms)
    table = profiler.layers_dataframe
    assert table.to_dict("list") == {"Layer Name": ["conv1", "relu1"], "ms": [3.0, 1.0], "Percentage": [75.0, 25.0]}
    table.loc[0, "ms"] = 99.0
    assert profiler.layers_dataframe["ms"].tolist() == [3.0, 1.0]  # a new table each time

    zeros = te.TarvexTRTProfiler()
    zeros.report_layer_time("a", 0.0)
    assert zeros.layers_dataframe["Percentage"].isna().all()

    monkeypatch.setitem(sys.modules, "pandas", None)
    assert profiler.layers_dataframe is None and profiler.layers_dataframe is None
    assert capsys.readouterr().out == "Pandas is required in order to use layers dataframe\n" * 2


# ---- bundle reading ---------------------------------------------------------------------------

@pytest.fixture
def reader(te, trt):
    """A runner object holding only what load_engine needs (TensorRT 8: the capture is the runtime's logger)."""
    runner = te.VeskTRTEngineRunner.__new__(te.VeskTRTEngineRunner)
    runner.trt_logger = trt.Logger(trt.Logger.WARNING)
    runner.log_capturer = te.VeskTRTEngineLogger(runner.trt_logger)
    return runner


class Touch:
    """Pickles as a call that would create a file when unpickled."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


BUNDLE_CASES = [
    # name, record (None: a raw engine file), expected major or error text
    ("raw engine", None, None),
    ("no platform version", {"engine": "ENGINE", "compiler": "trt", "precision": "fp32"}, "3"),
    ("platform 4.1", {"engine": "ENGINE", "platform_version": "4.1"}, "3"),
    ("platform 3 without a point", {"engine": "ENGINE", "platform_version": "3"}, "3"),
    ("platform 8.2.1", {"engine": "ENGINE", "platform_version": "8.2.1"}, "compatible only with a newer version"),
    ("platform 2.0", {"engine": "ENGINE", "platform_version": "2.0"}, "compatible only with a newer version"),
    ("empty platform", {"engine": "ENGINE", "platform_version": ""}, "compatible only with a newer version"),
    ("a list", ["ENGINE"], "Expected a pickled dict object, but unpickled and found <class 'list'>. This is not a "
                           "valid TensorRT checkpoint."),
    ("engine None", {"engine": None}, "is is a valid pickle, but there is no serialized engine inside."),
    ("no engine", {"platform_version": "3"}, "is is a valid pickle, but there is no serialized engine inside."),
]


@pytest.mark.parametrize("name, record, expected", BUNDLE_CASES, ids=[c[0] for c in BUNDLE_CASES])
def test_bundle_kinds(te, reader, tmp_path, monkeypatch, name, record, expected):
    records = records_of(monkeypatch, "tensorrt")
    monkeypatch.setattr(te.logging.getLogger("tensorrt"), "level", logging.DEBUG)
    if record is None:
        path = engine_file(tmp_path)
    else:
        record = [engine_bytes() if v == "ENGINE" else v for v in record] if isinstance(record, list) else \
            {k: engine_bytes() if v == "ENGINE" else v for k, v in record.items()}
        path = bundle_file(tmp_path, record)
    if expected is None or len(expected) == 1:
        engine, major = reader.load_engine(path)
        assert engine.name == "affine" and major == expected
        kind = "native" if record is None else "vesk"
        assert records.messages(logging.DEBUG) == ["%s is a %s checkpoint" % (path, kind)]
        assert records.messages(logging.WARNING) == []
    else:
        with pytest.raises(te.FailedToLoadCheckpointError) as err:
            reader.load_engine(path)
        assert expected in str(err.value)
        if "serialized engine" in expected:
            assert str(err.value).startswith("The file %s is is" % path)
        assert records.messages() == []


def test_bundle_that_names_a_global_runs_nothing(te, reader, tmp_path):
    marker = tmp_path / "ran"
    path = bundle_file(tmp_path, {"engine": engine_bytes(), "hook": Touch(str(marker))})
    assert reader.load_engine(path) == (None, None)  # refused, then taken for a raw engine, which it is not
    assert not marker.exists()
    assert "tag does not match" in reader.log_capturer.output


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))  # 0-2 store bytes through _codecs.encode
def test_bundle_loads_at_every_protocol(te, reader, tmp_path, protocol):
    engine, major = reader.load_engine(bundle_file(tmp_path, {"engine": engine_bytes()}, protocol=protocol))
    assert engine.name == "affine" and major == "3"


@pytest.mark.parametrize("buffer", [bytes, bytearray])
def test_engine_held_as_either_byte_buffer_loads(reader, tmp_path, handed, buffer):
    """Protocol 5 writes a bytearray with an opcode of its own; the runtime takes any byte buffer, and
    gets the engine as the bundle holds it."""
    engine, major = reader.load_engine(bundle_file(tmp_path, {"engine": buffer(engine_bytes())}, protocol=5))
    assert engine.name == "affine" and major == "3"
    assert handed == [engine_bytes()] and type(handed[0]) is buffer


def test_bundle_made_for_another_major_version_still_loads(te, reader, tmp_path, monkeypatch):
    records = records_of(monkeypatch, "tensorrt")
    monkeypatch.setattr(te, "TARVEX_VERSION", "4.0.0")
    engine, major = reader.load_engine(bundle_file(tmp_path, {"engine": engine_bytes()}))
    assert engine.name == "affine" and major == "3"
    [record] = [r for r in records.records if r.levelno == logging.WARNING]
    assert isinstance(record.msg, te.FailedToLoadCheckpointError)
    assert record.getMessage() == os.linesep.join([
        "You are trying to load a TensorRT checkpoint that was tailor-made for another version or TensorRT and "
        "tarvex-gpu.",
        "You have tarvex-gpu in version 4.0.0 installed, which is incompatible with this checkpoint.",
        "Please install tarvex-gpu~=3.0"])


def test_bundle_failures_of_the_file_and_of_tensorrt(te, reader, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    with pytest.raises(EOFError):
        reader.load_engine(str(empty))
    with pytest.raises(FileNotFoundError):
        reader.load_engine(str(tmp_path / "missing"))
    # bytes TensorRT turns down: no error here, the engine is None
    assert reader.load_engine(bundle_file(tmp_path, {"engine": b"not an engine"})) == (None, "3")
    assert "tag does not match" in reader.log_capturer.output


MEMO_CHILD = """
import resource, sys
import tarvex.frameworks.engines.trt_engine as te
runner = te.VeskTRTEngineRunner.__new__(te.VeskTRTEngineRunner)
runner.trt_logger = te.trt.Logger(te.trt.Logger.WARNING)
runner.log_capturer = te.VeskTRTEngineLogger(runner.trt_logger)
# what the process maps now, and half a gigabyte more
mapped = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:")][0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
try:
    runner.load_engine(sys.argv[1])
except MemoryError:
    print("out of memory")
except te.FailedToLoadCheckpointError as e:
    print(type(e).__name__, e)
"""


def test_bundle_naming_a_huge_memo_index_is_read_in_little_memory(tmp_path):
    """Eight bytes that put a byte string in memo slot 2**30: a reader that sizes an array by the
    index claims gigabytes; the bundle must fail as any other record that is not a dictionary."""
    import subprocess
    from conftest import BUILD_DIR
    bundle = tmp_path / "net.pkl"
    bundle.write_bytes(b"C\x02<n" + b"r\x00\x00\x00\x40" + b".")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, STANDINS]))
    proc = subprocess.run([sys.executable, "-c", MEMO_CHILD, str(bundle)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == ("FailedToLoadCheckpointError Expected a pickled dict object, but "
                                            "unpickled and found <class 'bytes'>. This is not a valid TensorRT "
                                            "checkpoint.")


NOT_BYTES = [10 ** 9, 2 ** 40, 0, True, 1.5, "ptrt engine", [b"ptrt"], (b"ptrt",), {"engine": b"ptrt"}]


@pytest.mark.parametrize("value", NOT_BYTES, ids=repr)
def test_bundle_whose_engine_is_no_byte_buffer_is_a_raw_engine(reader, tmp_path, handed, value):
    """Nothing is made from the value (a number is no size): the file goes to the runtime as it is."""
    path = bundle_file(tmp_path, {"engine": value, "platform_version": "3"}, protocol=5)
    assert reader.load_engine(path) == (None, None)
    with open(path, "rb") as f:
        assert handed == [f.read()]
    assert "Magic tag does not match" in reader.log_capturer.output


NOT_BYTES_CHILD = """
import pickle, resource, sys
import tarvex.frameworks.engines.trt_engine as te
mapped = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:")][0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
for value in (10 ** 9, 2 ** 40, "text", [1, 2], {"a": 1}):
    with open(sys.argv[1], "wb") as f:
        pickle.dump({"engine": value}, f)
    try:
        te.VeskTRTEngineRunner(sys.argv[1])
    except Exception as e:
        print(">", type(e).__name__, str(e).split(" (")[0])
"""


def test_runner_refuses_an_engine_that_is_no_byte_string_in_little_memory(tmp_path):
    import subprocess
    from conftest import BUILD_DIR
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, STANDINS]))
    proc = subprocess.run([sys.executable, "-c", NOT_BYTES_CHILD, str(tmp_path / "model.pkl")], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    printed = [line[2:] for line in proc.stdout.splitlines() if line.startswith("> ")]  # the log's lines aside
    assert printed == ["FailedToLoadCheckpointError The checkpoint is not compatible with the current version of "
                       "TensorRT"] * 5


@pytest.fixture
def handed(trt, monkeypatch):
    """What the bundle reader hands to the runtime's deserialisation, in order (only byte buffers are
    deserialised; anything else gives no engine)."""
    seen = []

    class Runtime(trt.Runtime):
        def deserialize_cuda_engine(self, serialized):
            seen.append(serialized)
            return super().deserialize_cuda_engine(serialized) if isinstance(serialized, (bytes, bytearray)) \
                else None

    monkeypatch.setattr(trt, "Runtime", Runtime)
    return seen


@pytest.mark.parametrize("name, data", hostile_bundles.CASES, ids=[c[0] for c in hostile_bundles.CASES])
def test_file_that_is_no_bundle_goes_to_the_runtime_as_it_is(reader, tmp_path, handed, name, data):
    """Raw engines begin with bytes that are pickle opcodes ("ptrt"); whatever fails to read as a
    bundle of plain values, for any reason, is a raw engine."""
    path = tmp_path / "model.engine"
    path.write_bytes(data)
    assert reader.load_engine(str(path)) == (None, None)
    assert handed == [data]
    assert "Magic tag does not match" in reader.log_capturer.output


def test_stand_in_engines_begin_as_real_ones(reader, tmp_path):
    path = engine_file(tmp_path)
    with open(path, "rb") as f:
        assert f.read(4) == b"ptrt"
    engine, major = reader.load_engine(path)
    assert engine.name == "affine" and major is None


@pytest.mark.parametrize("version", [4, 4.1, None, b"4", ["4"]], ids=repr)
def test_platform_version_that_is_not_text(te, reader, tmp_path, handed, version):
    path = bundle_file(tmp_path, {"engine": engine_bytes(), "platform_version": version})
    with pytest.raises(te.FailedToLoadCheckpointError) as err:
        reader.load_engine(path)
    assert str(err.value) == ("The checkpoint's platform_version must be a text, but found %s. This is not a valid "
                              "TensorRT checkpoint." % type(version))
    assert handed == []


SHARED = [1, "two"]
PLAIN_VALUES = [b"\x00\xff" * 40, b"E" * 300000, b"", "t\u20ac\ud800", "", 0, 255, 256, 65535, 65536, -1, 2 ** 31 - 1,
                -2 ** 31, 2 ** 31, 2 ** 100, -2 ** 70, 1.5, -0.0, 1e300, float("inf"), True, False, None, [], (), {},
                (SHARED, SHARED), {"a": {"b": [1, (2, 3)]}, 4: 5.5, (1, "t"): None}, hostile_bundles.nested(500)]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_values_read_as_the_interpreter_reads_them(reader, tmp_path, handed, protocol):
    """Plain values of every kind beside the engine do not stop the bundle; the byte strings among them
    are read as the interpreter reads them (the engine is handed on as read)."""
    values = list(PLAIN_VALUES)  # protocols 0 to 2 store the empty byte string as a call of bytes
    if protocol >= 4:
        values += [{1, "a", (2, 3)}, frozenset([(1, 2), "b"])]  # older protocols name the set classes
    if protocol >= 5:
        values.append(bytearray(b"ba"))
    byte_strings = [v for v in values if type(v) is bytes]
    for engine in [b"ptrt"] + byte_strings:
        del handed[:]
        path = bundle_file(tmp_path, {"engine": engine, "values": values, "compiler": "trt"}, protocol=protocol)
        assert reader.load_engine(path) == (None, "3")
        assert handed == [engine] and type(handed[0]) is bytes


@pytest.mark.parametrize("name, data", hostile_bundles.CRASHING, ids=hostile_bundles.CRASHING_IDS)
def test_bundle_that_would_crash_or_exhaust_memory_is_a_raw_engine(tmp_path, name, data):
    import subprocess
    from conftest import BUILD_DIR
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, STANDINS]))
    proc = subprocess.run([sys.executable, "-c", hostile_bundles.CHILD, "trt", str(path)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-1] == "(None, None) left: []"


BOUNDED = hostile_bundles.UNBOUNDED_KEYS + hostile_bundles.READ_AT_ONCE
READ_AS = {"60-level shared tuple as a value": "(None, '3')", "memo indices crowding one bucket": "(None, '3')",
           "60-level shared tuple as the record": "FailedToLoadCheckpointError NoneType: Expected a pickled dict "
                                                  "object, but unpickled and found <class 'tuple'>."}


@pytest.mark.parametrize("name, data, seconds", BOUNDED, ids=[c[0] for c in BOUNDED])
def test_bundle_that_would_take_unbounded_work_is_refused_at_once(tmp_path, name, data, seconds):
    """Keys hashed afresh at each use of a shared tuple (2 ** 60 steps) or compared with each other for
    one hash value (the square of their number): the bundle is refused, so taken for a raw engine. The
    same tuple where nothing hashes it is read."""
    from conftest import BUILD_DIR
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    took, last = hostile_bundles.read_in_child("trt", path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
        [BUILD_DIR, STANDINS])))
    assert last.startswith(READ_AS.get(name, "(None, None)")) and last.endswith(" left: []")
    assert took < seconds


@pytest.mark.parametrize("mb", hostile_bundles.LARGE_ENGINE_MB)
def test_large_engine_buys_no_work_of_keys(tmp_path, mb):
    """An engine that is most of the bundle pays for no hashing or comparing of keys: whatever keys
    follow it, the bundle is read (and its engine handed on) or refused (and the file tried as a raw
    engine) within seconds of the time the bundle of the engine alone takes."""
    from conftest import BUILD_DIR
    alone, cases = hostile_bundles.write_after_large_engine(tmp_path, mb, ".pkl")
    results = hostile_bundles.read_each_in_child("trt", [alone] + [path for _, path in cases], env=dict(
        os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, STANDINS])), limit=900)
    (baseline, outcome), results = results[0], results[1:]
    assert outcome == "(None, '3') left: []"
    for (name, path), (took, outcome) in zip(cases, results):
        assert outcome in ("(None, '3') left: []", "(None, None) left: []"), name
    slow = [(name, took) for (name, _), (took, _) in zip(cases, results) if took > 2 * baseline + 3]
    assert not slow, "the engine alone took %.2f s; then: %s" % (
        baseline, ", ".join("%s %.1f s" % case for case in slow))


# ---- bindings and buffers ---------------------------------------------------------------------

@pytest.fixture
def runner_cls(te):
    return te.VeskTRTEngineRunner


@pytest.mark.parametrize("shape, dynamic", [((1, 3, 224, 224), False), ((-1, 3, 224, 224), True), ((1, -2), True),
                                            ((), False)])
def test_is_dynamic(runner_cls, shape, dynamic):
    assert runner_cls.is_dynamic(None, shape) is dynamic


def test_binding_indices_per_profile(te, trt, runner_cls):
    runtime = trt.Runtime(trt.Logger())
    one = runtime.deserialize_cuda_engine(engine_bytes())
    two = runtime.deserialize_cuda_engine(engine_bytes(two_inputs([{"a": [[1, 2]] * 3, "b": [[1, 2]] * 3}] * 2)))
    assert runner_cls.get_binding_idxs(None, one, 0) == ([0], [1])
    assert runner_cls.get_binding_idxs(None, two, 0) == ([0, 2], [1, 3])
    assert runner_cls.get_binding_idxs(None, two, 1) == ([4, 6], [5, 7])
    assert runner_cls.trt_dtype_to_np_type(trt.float32) == np.dtype(np.float32)
    assert runner_cls.trt_dtype_to_np_type(trt.int32) == np.dtype(np.int32)


def test_the_standins_refuse_what_the_platform_refuses(trt, cuda):
    """A shape outside the profile is turned down with False and an error in the runtime's log; a device
    allocation of no bytes fails as the driver's does."""
    class Seen(trt.ILogger):
        def __init__(self):
            super().__init__()
            self.seen = []

        def log(self, severity, msg):
            self.seen.append((severity, msg))
    logger = Seen()
    context = trt.Runtime(logger).deserialize_cuda_engine(engine_bytes()).create_execution_context()
    assert context.set_binding_shape(0, (9, 3)) is False and context.get_binding_shape(0) == (-1, 3)
    assert [s for s, m in logger.seen if "(9, 3)" in m] == [trt.Logger.ERROR]
    assert context.set_binding_shape(0, (8, 3)) is True and context.get_binding_shape(0) == (8, 3)
    with pytest.raises(cuda.LogicError, match="^cuMemAlloc failed: invalid argument$"):
        cuda.mem_alloc(0)


# ---- the runner -------------------------------------------------------------------------------

@pytest.fixture
def make_runner(te, tmp_path):
    """Builds runners on engine files of their own (it keeps no reference to them)."""
    count = itertools.count()

    def make(description=AFFINE, **kwargs):
        return te.VeskTRTEngineRunner(engine_file(tmp_path, description, name="m%d.engine" % next(count)), **kwargs)
    return make


def test_runner_builds_runs_and_matches_numpy(te, cuda, make_runner, monkeypatch):
    records = records_of(monkeypatch, "tensorrt")
    depth = context_depth(cuda)
    runner = make_runner(verbosity=logging.INFO)
    assert context_depth(cuda) == depth + 1 and cuda.Context.get_current() is runner.device_context
    assert [a.shape for a in runner.initial_host_inputs] == [(4, 3)]  # the profile's optimum
    assert (runner.input_binding_idxs, runner.output_binding_idxs) == ([0], [1])
    assert records.messages(logging.INFO) == ["\tInitialized Input Shapes: [(4, 3)]",
                                              "\tInitialized Output Shapes: [(4, 2)]", "\tRunning inference...",
                                              "\nFinished initializing VeskTRTEngineRunner"]
    x = [np.random.default_rng(0).normal(size=(4, 3)).astype(np.float32)]
    first = runner.run(x)
    assert first is runner.host_outputs and np.allclose(first[0], affine_relu(x[0]))
    buffers = (runner.device_inputs, runner.device_outputs, runner.host_outputs)
    again = runner.run([x[0] * -1])
    assert again is first and np.allclose(first[0], affine_relu(-x[0]))  # the arrays of the first run, overwritten
    assert (runner.device_inputs, runner.device_outputs, runner.host_outputs) == buffers
    assert context_depth(cuda) == depth + 1  # runs leave the stack as they found it


def test_other_input_shapes_get_new_buffers(make_runner):
    runner = make_runner()
    old = (runner.device_inputs, runner.device_outputs, runner.host_outputs)
    x = np.random.default_rng(1).normal(size=(7, 3)).astype(np.float32)
    out = runner.run([x])
    assert out[0].shape == (7, 2) and np.allclose(out[0], affine_relu(x))
    assert all(new is not before for new, before in zip((runner.device_inputs, runner.device_outputs,
                                                         runner.host_outputs), old))
    assert runner.execution_context.get_binding_shape(0) == (7, 3)


# a (n, 2) -> s = 2a and b (m, 2) -> t = 3b, with n and m free of each other
INDEPENDENT = {"name": "independent",
               "bindings": [binding("a", (-1, 2), True), binding("b", (-1, 2), True),
                            binding("s", (-1, 2), False), binding("t", (-1, 2), False)],
               "profiles": [{"a": [[1, 2], [2, 2], [4, 2]], "b": [[1, 2], [2, 2], [8, 2]]}],
               "layers": [{"name": "twice", "op": "scale", "inputs": ["a"], "outputs": ["s"], "scale": 2.0},
                          {"name": "thrice", "op": "scale", "inputs": ["b"], "outputs": ["t"], "scale": 3.0}]}


def test_a_change_of_any_input_shape_reallocates(make_runner):
    runner = make_runner(INDEPENDENT)
    a = np.ones((2, 2), np.float32)
    b = np.arange(10, dtype=np.float32).reshape(5, 2)  # the first input keeps the batch, the second grows
    s, t = runner.run([a, b])
    assert np.array_equal(s, 2 * a) and np.array_equal(t, 3 * b)
    buffers = (runner.device_inputs, runner.device_outputs, runner.host_outputs)
    assert runner.run([a, b + 1])[1] is t and np.array_equal(t, 3 * (b + 1))  # same shapes: the same buffers
    assert (runner.device_inputs, runner.device_outputs, runner.host_outputs) == buffers


# x (1, 3) -> y = relu(x @ W), a fixed batch of one
STATIC = dict(AFFINE, name="static", bindings=[binding("x", (1, 3), True), binding("y", (1, 2), False)],
              profiles=[{"x": [[1, 3]] * 3}])
X_LABEL = "input 0 (binding 'x')"

REFUSED_INPUTS = [
    # name, engine, inputs, error class, text within the error's
    ("no array", AFFINE, [], ValueError, "takes 1 input arrays (one per input binding), but 0 were given"),
    ("one array too many", AFFINE, [np.ones((4, 3), np.float32)] * 2, ValueError, "takes 1 input arrays"),
    ("float64, the buffers' shape", AFFINE, [np.ones((4, 3))], ValueError,
     "The %s holds float64 data, but the engine takes float32 there" % X_LABEL),
    ("float64, a new shape", AFFINE, [np.ones((5, 3))], ValueError, "holds float64 data, but the engine takes float32"),
    ("float16, a new shape", AFFINE, [np.ones((6, 3), np.float16)], ValueError, "holds float16 data"),
    ("int32 of the same size", AFFINE, [np.ones((4, 3), np.int32)], ValueError, "holds int32 data"),
    ("big-endian float32", AFFINE, [np.ones((4, 3), ">f4")], ValueError, "holds >f4 data"),
    ("float64 in Fortran order", AFFINE, [np.asfortranarray(np.ones((4, 3)))], ValueError, "holds float64 data"),
    ("masked float64, reversed", AFFINE, [np.ma.masked_array(np.ones((5, 3)))[::-1]], ValueError,
     "holds float64 data"),
    ("a list", AFFINE, [[[1.0, 2.0, 3.0]]], TypeError, "The %s is a list, not a NumPy array" % X_LABEL),
    ("an empty batch", AFFINE, [np.ones((0, 3), np.float32)], ValueError,
     "The %s has the shape (0, 3), which holds no data: an empty batch cannot be run" % X_LABEL),
    ("a batch above the profile", AFFINE, [np.ones((9, 3), np.float32)], ValueError,
     "The engine refused the shape (9, 3) of %s: its optimisation profile takes shapes from (1, 3) to (8, 3)" % X_LABEL),
    ("another sample shape", AFFINE, [np.ones((4, 2), np.float32)], ValueError, "refused the shape (4, 2)"),
    ("two rows on a static batch of one", STATIC, [np.ones((2, 3), np.float32)], ValueError,
     "The engine refused the shape (2, 3) of %s: its optimisation profile takes shapes from (1, 3) to (1, 3)" % X_LABEL),
]


@pytest.mark.parametrize("name, engine, inputs, error, text", REFUSED_INPUTS, ids=[c[0] for c in REFUSED_INPUTS])
def test_inputs_that_do_not_fit_are_refused_on_every_call(make_runner, cuda, monkeypatch, name, engine, inputs, error,
                                                          text):
    runner = make_runner(engine)
    good = [np.linspace(-1, 1, 3 * n, dtype=np.float32).reshape(n, 3) for n in ((1, 1) if engine is STATIC else (3, 2))]
    runner.run([good[0]])  # buffers of another shape than the construction's
    buffers = (runner.device_inputs, runner.device_outputs, runner.host_outputs)
    allocations = []
    monkeypatch.setattr(cuda, "mem_alloc", lambda nbytes, real=cuda.mem_alloc: allocations.append(nbytes) or
                        real(nbytes))
    for _ in range(3):  # refused again on later calls: nothing of a refused call is kept
        with pytest.raises(error, match=re.escape(text)):
            runner.run(inputs)
        assert (runner.device_inputs, runner.device_outputs, runner.host_outputs) == buffers and allocations == []
        assert runner.execution_context.get_binding_shape(0) == good[0].shape
    out = runner.run([good[1]])  # and the runner goes on as before
    assert out[0].shape == (len(good[1]), 2) and np.allclose(out[0], affine_relu(good[1]))


@pytest.mark.parametrize("name, layout", LAYOUTS, ids=LAYOUT_IDS)
def test_inputs_in_any_memory_layout_give_the_results_of_their_values(make_runner, host_torch, name, layout):
    runner = make_runner(INDEPENDENT)
    values = np.linspace(-2, 3, 18, dtype=np.float32).reshape(6, 3)
    x = layout(values)
    contiguous = np.array(np.asarray(x), order="C")
    b = contiguous[:, :2][::-1]  # the second input, strided too
    expected = [2 * contiguous[:4, :2], 3 * np.ascontiguousarray(b)]
    for _ in range(2):  # new buffers (other shapes), then the same buffers
        s, t = runner.run([x[:4, :2], b])
        assert np.array_equal(s, expected[0]) and np.array_equal(t, expected[1])
    [y] = make_runner().run([x])
    assert np.allclose(y, affine_relu(contiguous))
    assert np.allclose(make_runner().run([x], output_device="gpu")[0].numpy(), affine_relu(contiguous))


def test_a_refused_shape_of_a_second_input_leaves_the_first_as_it_was(make_runner):
    runner = make_runner(INDEPENDENT)
    a, b = np.ones((2, 2), np.float32), np.arange(10, dtype=np.float32).reshape(5, 2)
    runner.run([a, b])
    for _ in range(2):
        with pytest.raises(ValueError, match=r"refused the shape \(9, 2\) of input 1 \(binding 'b'\)"):
            runner.run([np.ones((3, 2), np.float32), np.ones((9, 2), np.float32)])  # a's new shape is accepted
        assert [runner.execution_context.get_binding_shape(i) for i in (0, 1)] == [(2, 2), (5, 2)]
    s, t = runner.run([a * 4, b])
    assert np.array_equal(s, 8 * a) and np.array_equal(t, 3 * b)


def test_telemetry_and_output_device(te, make_runner):
    runner = make_runner()
    x = [np.ones((4, 3), np.float32)]
    telemetry = {"h_to_d": [], "d_to_h": []}
    runner.run(x, telemetry_dict=telemetry)
    runner.run(x, "cpu", telemetry)
    assert [len(v) for v in telemetry.values()] == [2, 2]
    assert all(isinstance(ms, float) and ms >= 0 for v in telemetry.values() for ms in v)
    runner.run(x, telemetry_dict={})
    with pytest.raises(KeyError):
        runner.run(x, telemetry_dict={"d_to_h": []})
    for device in ("GPU", "tpu"):
        with pytest.raises(ValueError):
            runner.run(x, output_device=device)
    assert runner.run(x, te.InferenceHardware.CPU, ignored=1) is runner.host_outputs


def test_failing_layer_raises_with_the_tensorrt_log(make_runner):
    with pytest.raises(RuntimeError) as err:
        make_runner(FAILING)  # the construction-time inference already fails
    text = str(err.value)
    assert text.startswith("A runtime error happened during inference: ")
    assert text.endswith("broken: MyelinCheckException: the layer failed on purpose)")


def test_a_run_whose_log_holds_no_error_returns_and_empties_the_capture(make_runner, trt, monkeypatch):
    runner = make_runner()
    engine = runner.execution_context.engine
    original = engine._network.run

    def chatty(values, profiler):
        engine._logger.log(trt.Logger.INFO, "enqueued 2 layers")
        return original(values, profiler)
    monkeypatch.setattr(engine._network, "run", chatty)
    seen = []
    monkeypatch.setattr(runner.trt_logger, "log", lambda severity, msg: seen.append(msg))
    x = np.ones((4, 3), np.float32)
    assert np.allclose(runner.run([x])[0], affine_relu(x))
    assert seen == ["enqueued 2 layers"] and runner.log_capturer.output == ""


@pytest.fixture
def held_device(monkeypatch):
    """Holds every execution of a runner's engine until released, then spends 30 ms of host CPU on it;
    records the threads the executions ran on."""
    def hold(runner):
        network = runner.execution_context.engine._network
        gate, threads = threading.Event(), []
        original = network.run

        def run(values, profiler):
            threads.append(threading.get_ident())
            assert gate.wait(60)
            busy_until = time.perf_counter() + 0.03
            while time.perf_counter() < busy_until:
                pass
            return original(values, profiler)
        monkeypatch.setattr(network, "run", run)
        return gate, threads
    return hold


# AFFINE whose second layer takes 50 ms of device time: the device is never short of queued work
SLOW = dict(AFFINE, name="slow", layers=[AFFINE["layers"][0], dict(AFFINE["layers"][1], delay_ms=50.0)])


def test_queued_executions_run_apart_from_the_host_and_take_device_time(cuda, make_runner, held_device,
                                                                        monkeypatch):
    runner = make_runner(SLOW)
    x = np.ones((4, 3), np.float32)
    runner.run([x])
    gate, threads = held_device(runner)
    # The four are queued at one moment of the host's clock, so the device is never short of queued work
    # however long this process waits for a processor between them (a wait longer than an execution's
    # device time would otherwise leave the device idle until the next one is queued, and count there).
    queued_at = cuda._now_ms()
    with monkeypatch.context() as host_clock:
        host_clock.setattr(cuda, "_now_ms", lambda: queued_at)
        handles = [runner._forward_pass(synchronize=False, unused=True) for _ in range(4)]
    assert not runner.stream.is_done() and not handles[0]._execution_complete_event.query()  # queued, not done
    gate.set()
    times = [h.wait() for h in handles]
    assert runner.stream.is_done() and len(threads) == 4 and threading.get_ident() not in threads
    # Each execution takes the device's time (the layers' launches, the bytes they touch and the delay),
    # however long the host spent on it; the first too, as the host's clock stood still while it was queued.
    device = cuda.device_ms(x.nbytes + 4 * 2 * 4) + cuda.device_ms(2 * 4 * 2 * 4) + 50.0
    assert times == pytest.approx([device] * 4, abs=1e-6)
    done = runner._forward_pass()
    assert done._execution_complete_event.query() and done.wait() >= device
    for handle in handles + [done]:
        with pytest.raises(NotImplementedError):
            handle._wait_for_input_buffer_reuse()


def test_new_input_shapes_wait_for_executions_queued_on_the_old_buffers(make_runner, held_device):
    runner = make_runner()
    gate, threads = held_device(runner)
    handles = [runner._forward_pass(synchronize=False) for _ in range(3)]
    threading.Timer(1.0, gate.set).start()  # the device goes on by itself, if the runner waits for it
    x = np.linspace(-1, 1, 21, dtype=np.float32).reshape(7, 3)
    out = runner.run([x])  # new buffers: the old ones go only when the device is done with them
    gate.set()
    assert np.allclose(out[0], affine_relu(x)) and all(h.wait() > 0 for h in handles) and len(threads) == 4


def test_a_released_runner_waits_for_the_executions_it_queued(make_runner, held_device):
    runner = make_runner()
    gate, threads = held_device(runner)
    stream = runner.stream
    for _ in range(3):
        runner._forward_pass(synchronize=False)
    threading.Timer(1.0, gate.set).start()
    del runner  # its buffers go only when the device is done with them
    gate.set()
    stream.synchronize()
    assert len(threads) == 3


def test_profiling_gives_the_layer_table(make_runner, monkeypatch):
    records = records_of(monkeypatch, "tensorrt")
    runner = make_runner(profiling=True)
    assert records.messages(logging.WARNING) == [
        'You have specified "profiling=True" thus runtime latency will be affected! Please do not use this engine for '
        'benchmarks.']
    table = runner.layers_dataframe  # the construction-time inference was profiled already
    assert list(table.columns) == ["Layer Name", "ms", "Percentage"] and table["Layer Name"].tolist() == ["fc", "act"]
    assert abs(table["Percentage"].sum() - 100.0) < 1e-6


def test_second_profile(make_runner):
    profiles = [{"a": [[1, 2]] * 3, "b": [[1, 2]] * 3}, {"a": [[1, 2], [3, 2], [4, 2]], "b": [[1, 2], [3, 2], [4, 2]]}]
    runner = make_runner(two_inputs(profiles), optimization_profile=1)
    assert (runner.input_binding_idxs, runner.output_binding_idxs) == ([4, 6], [5, 7])
    assert [a.shape for a in runner.initial_host_inputs] == [(3, 2), (3, 2)]
    a, b = np.full((3, 2), 2, np.float32), np.full((3, 2), 3, np.float32)
    s, t = runner.run([a, b])
    assert np.array_equal(s, a + b) and np.array_equal(t, 2 * (a + b))


@pytest.mark.parametrize("release_first", ["first", "second"])
def test_two_runners_on_one_thread_in_either_release_order(te, cuda, make_runner, release_first):
    depth = context_depth(cuda)
    runners = {"first": make_runner(), "second": make_runner(two_inputs([{"a": [[1, 2]] * 3, "b": [[1, 2]] * 3}]))}
    assert context_depth(cuda) == depth + 2
    kept_name = "second" if release_first == "first" else "first"
    kept = runners[kept_name]
    del runners[release_first]
    assert context_depth(cuda) == depth + 1 and cuda.Context.get_current() is kept.device_context
    x = [np.ones((4, 3), np.float32)] if kept_name == "first" else [np.ones((1, 2), np.float32)] * 2
    out = kept.run(x)
    assert out[0].shape[0] == x[0].shape[0]
    del kept, runners
    assert context_depth(cuda) == depth


def test_release_logs_a_failing_pop_and_partly_built_runners(te, cuda, tmp_path, monkeypatch):
    records = records_of(monkeypatch, "tensorrt")
    depth = context_depth(cuda)
    with pytest.raises(te.FailedToLoadCheckpointError):
        te.VeskTRTEngineRunner(bundle_file(tmp_path, [1]))
    assert context_depth(cuda) == depth  # the partly built runner popped its context when it went
    with pytest.raises(cuda.LogicError):
        te.VeskTRTEngineRunner(str(tmp_path / "x"), device=3)  # no context was made
    runner = te.VeskTRTEngineRunner.__new__(te.VeskTRTEngineRunner)
    runner.device_context = types.SimpleNamespace()  # pop cannot be found
    del runner
    assert [m.startswith("Error in CUDA Cleanup:") for m in records.messages(logging.ERROR)] == [True]


LOAD_FAILURES = [
    # name, file maker, expected text, pieces logged
    ("pickled bundle, tag", lambda p: bundle_file(p, {"engine": engine_bytes(version="7.1.3")}),
     "TensorRT ERROR: Failed to load the checkpoint since it was compiled for Tarvex major version 3." + os.linesep +
     'Please install "tarvex-gpu~=3.0" and try again. Feel free to contact Vesk\'s support.', 1),
    ("native engine, tag", lambda p: engine_file(p, version="9.0.1"),
     "The checkpoint is not compatible with the current version of TensorRT ({}). Please use a different major "
     "version of tarvex-gpu (refer to the TensorRT error above) and try again. Feel free to contact Vesk's support.", 1),
]


@pytest.mark.parametrize("name, make, expected, logged", LOAD_FAILURES, ids=[c[0] for c in LOAD_FAILURES])
def test_load_failure_reports(te, tmp_path, monkeypatch, name, make, expected, logged):
    records = records_of(monkeypatch, "tensorrt")
    with pytest.raises(te.FailedToLoadCheckpointError) as err:
        te.VeskTRTEngineRunner(make(tmp_path))
    assert str(err.value) == expected.format(te.TRT_VERSION)
    [piece] = records.messages(logging.ERROR)
    sep = os.linesep
    assert piece.startswith(sep + "----------" + sep) and piece.endswith(sep + "----------" + sep)
    assert "tag does not match" in piece


CAPTURED = [
    # name, captured text (pieces joined by the line separator), bundle major, expected error start, pieces logged
    ("tag in the middle", ["a", "x: Version tag does not match", "c"], "3",
     "TensorRT ERROR: Failed to load the checkpoint since it was compiled for Tarvex major version 3.", 2),
    ("no tag", ["a", "b"], None, 'Failed to load the model from "', 2),
    ("nothing captured", [""], None, 'Failed to load the model from "', 1),
]


@pytest.mark.parametrize("name, pieces, major, error, logged", CAPTURED, ids=[c[0] for c in CAPTURED])
def test_load_failure_logs_pieces_up_to_the_tag(te, tmp_path, monkeypatch, name, pieces, major, error, logged):
    records = records_of(monkeypatch, "tensorrt")
    monkeypatch.setattr(te.VeskTRTEngineLogger, "output", property(lambda self: os.linesep.join(pieces)))
    path = bundle_file(tmp_path, {"engine": b"refused"}) if major else engine_file(tmp_path, version="1.0")
    with pytest.raises(te.FailedToLoadCheckpointError) as err:
        te.VeskTRTEngineRunner(path)
    assert str(err.value).startswith(error)
    sep = os.linesep
    assert records.messages(logging.ERROR) == [sep + "----------" + sep + p + sep + "----------" + sep
                                               for p in pieces[:logged]]
    if error.startswith("Failed"):
        assert str(err.value) == ('Failed to load the model from "%s" from an unknown reason. Please refer to the '
                                  "comments above or contact Vesk's support." % path)


def test_corrupt_engine_is_a_failure_of_unknown_reason(te, tmp_path):
    path = tmp_path / "corrupt.engine"
    path.write_bytes(engine_bytes()[:60])  # our engine's header, its body cut off
    with pytest.raises(te.FailedToLoadCheckpointError, match="from an unknown reason"):
        te.VeskTRTEngineRunner(str(path))


@pytest.mark.parametrize("verbosity, level, severity", [
    (None, logging.WARNING, "WARNING"), (logging.DEBUG, logging.DEBUG, "VERBOSE"), (logging.ERROR, logging.ERROR, "ERROR"),
])
def test_verbosity_sets_the_logger_and_the_tensorrt_severity(te, trt, make_runner, verbosity, level, severity):
    runner = make_runner(verbosity=verbosity)
    assert te.logger.level == level and runner.trt_logger.min_severity == getattr(trt.Logger, severity)
    make_runner(verbosity=0)  # a falsy level keeps the configured one
    assert te.logger.level == level


def test_tensorrt_7_captures_standard_error_and_assigns_the_profile(te, trt, make_runner, monkeypatch):
    from tarvex.common.utils import CaptureWrites
    monkeypatch.setattr(te, "TRT_VERSION", "7.2.3.4")
    assigned = []
    original = trt.IExecutionContext.active_optimization_profile
    monkeypatch.setattr(trt.IExecutionContext, "active_optimization_profile", property(
        original.fget, lambda ctx, p: (assigned.append(p), original.fset(ctx, p))))
    monkeypatch.setattr(trt.IExecutionContext, "set_optimization_profile_async", None)
    runner = make_runner()
    assert isinstance(runner.log_capturer, CaptureWrites) and assigned == [0, 0]
    x = np.ones((4, 3), np.float32)
    assert np.allclose(runner.run([x])[0], affine_relu(x))
    with pytest.raises(RuntimeError, match="A runtime error happened during inference: .*broken"):
        make_runner(FAILING)


def test_without_a_version_text_it_is_not_tensorrt_7(te, monkeypatch):
    for version, is_7 in [(None, False), ("8.4.1.5", False), ("7.1.3", True)]:
        monkeypatch.setattr(te, "TRT_VERSION", version)
        assert te.VeskTRTEngineRunner.is_using_trt_7() is is_7


@pytest.fixture
def host_torch(te, cuda, monkeypatch):
    """torch whose "cuda" tensors live in the stand-in's device memory (host memory), each freed when it goes."""
    made = []
    monkeypatch.setattr(te, "torch", types.SimpleNamespace(empty=device_torch(cuda, made)))
    return made


def test_gpu_output_and_coherency_check(te, make_runner, host_torch, monkeypatch):
    import torch
    records = records_of(monkeypatch, "tensorrt")
    runner = make_runner(assert_cross_hardware_coherency=True, verbosity=logging.INFO)
    assert "\tAsserting the results of the GPU and CPU..." in records.messages(logging.INFO)
    assert records.messages(logging.ERROR) == []
    x = np.random.default_rng(2).normal(size=(4, 3)).astype(np.float32)
    telemetry = {"h_to_d": [], "d_to_h": []}
    first = runner.run([x], output_device="gpu", telemetry_dict=telemetry)
    second = runner.run([x], output_device=te.InferenceHardware.GPU)
    assert first is not second and first[0] is not second[0] and [len(v) for v in telemetry.values()] == [1, 1]
    assert first[0].dtype == torch.float32 and np.allclose(first[0].numpy(), affine_relu(x))
    assert set(host_torch) == {"cuda"}


def test_coherency_mismatch_is_logged_and_the_runner_is_built(te, make_runner, host_torch, monkeypatch):
    records = records_of(monkeypatch, "tensorrt")
    real = te.VeskTRTEngineRunner._copy_device_outputs_to_torch_tensor

    def off_by_one(self, telemetry_dict=None):
        return [t + 1 for t in real(self, telemetry_dict=telemetry_dict)]
    monkeypatch.setattr(te.VeskTRTEngineRunner, "_copy_device_outputs_to_torch_tensor", off_by_one)
    runner = make_runner(assert_cross_hardware_coherency=True)
    assert records.messages(logging.ERROR) == [
        "The model did not return the same results for CPU and GPU inference. Something is wrong with the current "
        "setup."]
    assert runner.engine is not None


def test_gpu_output_without_torch(te, make_runner, monkeypatch):
    runner = make_runner()
    monkeypatch.setattr(te, "numpy_to_torch_dtype_dict", {})
    monkeypatch.setattr(te, "torch_to_numpy_dtype_dict", {})
    handles = []
    monkeypatch.setattr(te.TRTExecutionHandle, "wait", lambda h, real=te.TRTExecutionHandle.wait: handles.append(h)
                        or real(h))
    with pytest.raises(RuntimeError) as err:
        runner.run([np.ones((4, 3), np.float32)], output_device="gpu")
    assert str(err.value) == ('"torch" is not installed. Please install "torch" in order to use GPU outputs. You can '
                              'also use output_device="cpu"')
    assert len(handles) == 1  # after the execution
    assert runner.run([np.ones((4, 3), np.float32)]) is runner.host_outputs


def hold_stream(cuda, stream, gate):
    """Queues work that keeps `stream` busy until `gate` is set: work queued after it stays queued."""
    cuda._enqueue_on(stream, lambda start_ms: gate.wait(60) and 0.0)


def test_gpu_output_failing_midway_waits_for_the_copies_it_queued(te, cuda, make_runner, host_torch, monkeypatch):
    """Making the second output's tensor fails (the device is out of memory) while the copy into the first
    is still queued: the error reaches the caller as it is, and the first tensor goes only after its copy."""
    runner = make_runner(INDEPENDENT)
    a, b = np.ones((2, 2), np.float32), np.arange(10, dtype=np.float32).reshape(5, 2)
    empty, gate = te.torch.empty, threading.Event()

    def out_of_memory_at_the_second(size, dtype, device):
        if gate.is_set() or hasattr(gate, "held"):
            threading.Timer(1.0, gate.set).start()  # the device goes on by itself, if the runner waits for it
            raise RuntimeError("CUDA out of memory. Tried to allocate 40.00 B")
        gate.held = True
        hold_stream(cuda, runner.stream, gate)
        return empty(size, dtype, device)
    monkeypatch.setattr(te.torch, "empty", out_of_memory_at_the_second)
    with pytest.raises(RuntimeError, match="^CUDA out of memory. Tried to allocate 40.00 B$"):
        runner.run([a, b], output_device="gpu")
    gate.set()
    runner.stream.synchronize()  # the queued copy found its tensor alive: the device reports no fault
    monkeypatch.setattr(te.torch, "empty", empty)
    s, t = runner.run([a, b], output_device="gpu")
    assert np.array_equal(s.numpy(), 2 * a) and np.array_equal(t.numpy(), 3 * b)


def _queue_released(cuda, trt, case, stream, hold):
    """Queues one piece of work of `case` on `stream` once `hold` has made it busy, releases the memory
    the work uses and returns memory allocated afterwards (possibly where the released memory was),
    which the work must leave as it is."""
    data = np.arange(1, 5, dtype=np.float32)
    if case == "execution, output binding freed":
        engine = trt.Runtime(trt.Logger()).deserialize_cuda_engine(engine_bytes())
        context = engine.create_execution_context()
        context.set_binding_shape(0, (1, 3))
        x, y = cuda.mem_alloc(12), cuda.mem_alloc(8)
        cuda.memcpy_htod(x, np.ones(3, np.float32))
        hold()
        assert context.execute_async_v2([int(x), int(y)], stream.handle)
        y.free()
        return cuda.mem_alloc(8)
    device = cuda.mem_alloc(16)
    if case.startswith("htod"):
        host = cuda.pagelocked_empty(4, np.float32) if "page-locked" in case else data.copy()
        host[:] = data
        hold()
        cuda.memcpy_htod_async(device, host, stream)
    elif case.startswith("dtoh"):
        cuda.memcpy_htod(device, data)
        host = cuda.pagelocked_empty(4, np.float32)
        hold()
        cuda.memcpy_dtoh_async(host, device, stream)
    else:
        other = cuda.mem_alloc(16)
        cuda.memcpy_htod(other, data)
        source, target = (other, device) if "destination" in case else (device, other)
        hold()
        cuda.memcpy_dtod_async(int(target), int(source), 16, stream)
    if "page-locked" in case:
        del host
        fresh = cuda.pagelocked_empty(4, np.float32)
        fresh[:] = 0
        return fresh
    if "collected" in case:
        del device
    else:
        device.free()
    return cuda.mem_alloc(16)


RELEASED_CASES = ["htod, device destination freed", "htod, device destination collected",
                  "htod, page-locked source released", "dtoh, page-locked destination released",
                  "dtoh, device source freed", "dtod, destination freed", "dtod, source freed",
                  "execution, output binding freed"]


@pytest.mark.parametrize("case", RELEASED_CASES)
def test_standin_reports_queued_work_on_released_memory(cuda, trt, case):
    """A GPU does not keep memory alive for the work queued on it: work that reaches memory released
    while it waited touches nothing and fails, and the stream's next synchronisation reports it."""
    stream, gate = cuda.Stream(), threading.Event()
    fresh = _queue_released(cuda, trt, case, stream, lambda: hold_stream(cuda, stream, gate))
    gate.set()
    with pytest.raises(cuda.LogicError, match="was released while the work was queued"):
        stream.synchronize()
    stream.synchronize()  # reported once
    if isinstance(fresh, np.ndarray):
        assert not fresh.any()
    else:
        assert not cuda._device_bytes(fresh, fresh.size, "check").any()


def test_threads_sharing_a_runner_each_get_their_own_results(make_runner, host_torch):
    """Four threads, twenty runs each, with inputs of their own (batch sizes 1 to 8): every run returns
    the results of its own input (tensors of its own; host outputs are the runner's, so they are not read
    here)."""
    runner = make_runner()
    rng = np.random.default_rng(7)
    inputs = {(t, i): rng.normal(size=(1 + (3 * t + i) % 8, 3)).astype(np.float32) for t in range(4) for i in range(20)}
    results = results_from_threads(lambda x: runner.run([x], output_device="gpu")[0].numpy().copy(), inputs)
    wrong = [k for k, x in inputs.items() if not np.allclose(results[k], affine_relu(x))]
    assert wrong == []


def test_dtype_tables(te):
    import torch
    assert len(te.numpy_to_torch_dtype_dict) == len(te.torch_to_numpy_dtype_dict) == 11
    assert te.torch_to_numpy_dtype_dict[torch.float16] is np.float16
    assert list(te.torch_to_numpy_dtype_dict) == list(te.numpy_to_torch_dtype_dict.values())
    assert te.numpy_to_torch_dtype_dict[np.bool_] is torch.bool


def test_module_constants(te):
    assert te.PLATFORM_MAPPINGS_TO_TARVEX_VERSIONS == {"3": "3", "4": "3"}
    assert te.DEFAULT_PLATFORM_MAJOR_VERSION_FOR_CHECKPOINTS == te.DEFAULT_TARVEX_MAJOR_VERSION_FOR_CHECKPOINTS == "3"
    assert te.DEFAULT_TRT_LOGGING_VERBOSITY == logging.WARNING


# ---- an engine built from an ONNX file by the stand-in's builder ------------------------------

def test_engine_built_from_onnx_computes_what_the_onnx_file_computes(te, trt, tmp_path):
    import onnx
    import onnxruntime
    from onnx import TensorProto, helper, numpy_helper
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["h"]), helper.make_node("Relu", ["h"], ["y"])], "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])],
        [numpy_helper.from_array(W, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx_path = tmp_path / "tiny.onnx"
    onnx.save(model, str(onnx_path))

    logger = trt.Logger(trt.Logger.INFO)
    with trt.Builder(logger) as builder, builder.create_network(
            1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH)) as network, \
            builder.create_builder_config() as config, trt.OnnxParser(network, logger) as parser:
        assert parser.parse(onnx_path.read_bytes())
        assert network.num_inputs == 1 and network.get_input(0).shape == (-1, 3)
        profile = builder.create_optimization_profile()
        profile.set_shape(network.get_input(0).name, min=(1, 3), opt=(6, 3), max=(6, 3))
        config.add_optimization_profile(profile)
        config.set_flag(trt.BuilderFlag.FP16)
        with pytest.raises(AttributeError):
            builder.fp16_mode = True
        engine = builder.build_engine(network, config)
        assert not parser.parse(b"not onnx") and parser.num_errors == 1 and "INVALID_GRAPH" in str(parser.get_error(0))
    bundle = bundle_file(tmp_path, {"engine": bytes(engine.serialize()), "compiler": "trt", "precision": "FP16"})
    runner = te.VeskTRTEngineRunner(bundle)
    x = np.random.default_rng(3).normal(size=(6, 3)).astype(np.float32)
    expected = onnxruntime.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"]).run(None, {"x": x})
    assert np.allclose(runner.run([x])[0], expected[0])


# ---- the import, and a first use, on a machine with a GPU (child processes) ---------------------

IMPORT_CHILD = """
import json, logging, sys
for name in %(absent)r:
    sys.modules[name] = None
logging.getLogger("tensorrt").setLevel(logging.DEBUG)
warnings = []
original = logging.Logger.handle
def handle(logger, record):
    if logger.name == "tensorrt":
        warnings.append(record.getMessage())
    return original(logger, record)
logging.Logger.handle = handle
try:
    from tarvex.frameworks.engines import trt_engine as te
except ImportError as e:
    from tarvex.common.logger_factory import LoggerManager
    print(json.dumps({"error": e.name, "configured": bool(LoggerManager._logger_exists("tensorrt"))}))
    raise SystemExit
import tensorrt, tarvex
from tarvex.inference import config
print(json.dumps({
    "probe": [config.TRT_VERSION, config.CUDA_VERSION, getattr(tarvex, "trt", None) is tensorrt],
    "warnings": warnings, "plugins": [list(c) for c in tensorrt.plugin_library_calls],
    "cuda": hasattr(te, "cuda"), "torch": hasattr(te, "torch"), "level": te.logger.level,
    "tables": [len(te.numpy_to_torch_dtype_dict), len(te.torch_to_numpy_dtype_dict)],
    "classes": [hasattr(te, c) for c in ("TRTExecutionHandle", "VeskTRTEngineRunner", "VeskTRTEngineLogger",
                                         "TarvexTRTProfiler")],
}))
"""

GPUTIL_ONE = "def getGPUs():\n    return ['gpu0']\n"

IMPORT_CASES = [
    # name, one GPU?, modules made absent, expected
    ("a GPU", True, ["jtop"], {"warnings": [], "plugins": [[None, ""]], "cuda": True, "tables": [11, 11],
                               "probe": ["8.4.1.5", [11, 4, 0], True]}),
    ("no GPU", False, ["jtop", "GPUtil"], {"warnings": [NO_GPU], "plugins": [[None, ""]], "cuda": True,
                                           "probe": ["8.4.1.5", [11, 4, 0], False]}),
    ("no PyCUDA", True, ["jtop", "pycuda"], {"warnings": [NO_PYCUDA], "cuda": False}),
    ("no torch", True, ["jtop", "torch"], {"warnings": [], "torch": False, "tables": [0, 0]}),
    ("no TensorRT", True, ["jtop", "tensorrt"], {"error": "tensorrt", "configured": False}),
]


@pytest.mark.parametrize("name, gpu, absent, expected", IMPORT_CASES, ids=[c[0] for c in IMPORT_CASES])
def test_import_on_other_machines(python_child, tmp_path, name, gpu, absent, expected):
    if gpu:
        (tmp_path / "GPUtil.py").write_text(GPUTIL_ONE)
    proc = python_child(IMPORT_CHILD % {"absent": absent},
                        env={"PYTHONPATH": os.pathsep.join([str(tmp_path), STANDINS])})
    result = json.loads(proc.stdout.splitlines()[-1])
    assert {k: result[k] for k in expected} == expected
    if "error" not in expected:
        assert result["classes"] == [True] * 4 and result["level"] == logging.WARNING


FIRST_USE = """
import json, logging, os, pickle
import numpy as np
from tensorrt import _format
from tarvex.frameworks.engines import trt_engine
from tarvex.frameworks.engines.trt_engine import VeskTRTEngineRunner
AFFINE, FAILING = json.loads(%(affine)r), json.loads(%(failing)r)
W = np.array(AFFINE["layers"][0]["weights"], np.float32)
affine_relu = lambda x: np.maximum(x @ W, 0)
os.chdir(%(tmp)r)
warnings = []
logging.getLogger("tensorrt").addFilter(lambda r: warnings.append(r.getMessage()) if r.levelno == 30 else True)

class Touch:
    def __reduce__(self):
        return (open, ("ran", "w"))

open("raw.engine", "wb").write(_format.engine_bytes(AFFINE))
pickle.dump({"engine": _format.engine_bytes(AFFINE), "platform_version": "4.2"}, open("bundle.pkl", "wb"))
pickle.dump({"engine": bytearray(_format.engine_bytes(AFFINE))}, open("bytearray.pkl", "wb"), protocol=5)
pickle.dump({"engine": _format.engine_bytes(AFFINE), "x": Touch()}, open("callable.pkl", "wb"))
open("failing.engine", "wb").write(_format.engine_bytes(FAILING))
x = np.linspace(-1, 1, 15, dtype=np.float32).reshape(5, 3)
for path in ("raw.engine", "bundle.pkl", "bytearray.pkl"):
    runner = VeskTRTEngineRunner(path, profiling=True)
    assert np.allclose(runner.run([x])[0], affine_relu(x)), path
    print(">", path, "ok", [h.wait() > 0 for h in [runner._forward_pass(synchronize=False) for _ in range(4)]],
          list(runner.layers_dataframe.columns))
for path in ("callable.pkl", "failing.engine"):
    try:
        VeskTRTEngineRunner(path)
    except Exception as e:
        print(">", path, type(e).__name__, str(e).splitlines()[0][:60], os.path.exists("ran"))
trt_engine.TARVEX_VERSION = "4.0.0"
del warnings[:]
VeskTRTEngineRunner("bundle.pkl")
print(">", warnings[-1].splitlines()[-1])
for order in ((0, 1), (1, 0)):
    pair = [VeskTRTEngineRunner("raw.engine"), VeskTRTEngineRunner("bundle.pkl")]
    kept = pair[order[1]]
    pair[order[0]] = None
    print(">", "kept runner ok", np.allclose(kept.run([x])[0], affine_relu(x)))
    del pair, kept
try:
    VeskTRTEngineRunner("raw.engine", device=1)
except Exception as e:
    print(">", type(e).__name__)
"""


def test_first_use_on_a_gpu_machine(python_child, tmp_path):
    (tmp_path / "GPUtil.py").write_text(GPUTIL_ONE)
    proc = python_child(FIRST_USE % {"affine": json.dumps(AFFINE), "failing": json.dumps(FAILING), "tmp": str(tmp_path)},
                        env={"PYTHONPATH": os.pathsep.join([str(tmp_path), STANDINS])})
    printed = [line[2:] for line in proc.stdout.splitlines() if line.startswith("> ")]  # the log's lines aside
    assert printed == [
        "raw.engine ok [True, True, True, True] ['Layer Name', 'ms', 'Percentage']",
        "bundle.pkl ok [True, True, True, True] ['Layer Name', 'ms', 'Percentage']",
        "bytearray.pkl ok [True, True, True, True] ['Layer Name', 'ms', 'Percentage']",
        "callable.pkl FailedToLoadCheckpointError The checkpoint is not compatible with the current version of False",
        "failing.engine RuntimeError A runtime error happened during inference: 1: [broken] Error False",
        "Please install tarvex-gpu~=3.0",
        "kept runner ok True",
        "kept runner ok True",
        "LogicError"]

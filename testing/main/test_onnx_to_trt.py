"""The engine bundle preparation (tests.test_utils.onnx_to_trt) and the TensorRT path of tarvex.load.

Both need a visible GPU when the library is imported, so everything runs in child processes where a
fake GPUtil reports one and the TensorRT and PyCUDA stand-ins (standins/) stand for the platform.
The stand-in builder turns an ONNX model into an engine that ONNX Runtime computes.
"""
import json
import os
import pickle
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUILD_DIR, ROOT, open_temp_folder

STANDINS = os.path.join(ROOT, "standins")
SCRIPT = "from tests.test_utils.onnx_to_trt import main; main()"

GPUTIL = """
class GPU:
    memoryUsed, memoryTotal, memoryFree, memoryUtil = 100.0, 8000.0, 7900.0, 0.0125
def getGPUs():
    return [GPU()]
"""

W = np.array([[1.0, -2.0], [3.0, 4.0], [-5.0, 6.0]], np.float32)


def run(args, env, code=SCRIPT, executable=None, **settings):
    """A child interpreter (or the launcher `executable`) that sees the build folder and `env`."""
    full = dict(os.environ)
    full.update(env)
    full["PYTHONPATH"] = os.pathsep.join([BUILD_DIR] + ([env["PYTHONPATH"]] if "PYTHONPATH" in env else []))
    command = [executable] if executable else [sys.executable, "-c", code]
    settings.setdefault("timeout", 300)
    return subprocess.run(command + list(args), env=full, capture_output=True, text=True, **settings)


@pytest.fixture
def gpu_env(tmp_path):
    fake = tmp_path / "fake_gpu"
    fake.mkdir()
    (fake / "GPUtil.py").write_text(GPUTIL)
    (fake / "jtop.py").write_text("raise ImportError('no Jetson board here')\n")  # as on a GPU server
    return {"PYTHONPATH": os.pathsep.join([str(fake), STANDINS])}


def tiny_onnx(path, two_inputs=False):
    """y = relu(x @ W) for x of shape (n, 3); with `two_inputs` also t = identity(s) for s of shape (n,)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    nodes = [helper.make_node("MatMul", ["x", "w"], ["h"]), helper.make_node("Relu", ["h"], ["y"])]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])]
    if two_inputs:
        nodes.append(helper.make_node("Identity", ["s"], ["t"]))
        inputs.append(helper.make_tensor_value_info("s", TensorProto.FLOAT, ["n"]))
        outputs.append(helper.make_tensor_value_info("t", TensorProto.FLOAT, ["n"]))
    graph = helper.make_graph(nodes, "tiny", inputs, outputs, [numpy_helper.from_array(W, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


# ---- a new user's path: the script writes a bundle, tarvex.load runs it -------------------------

USE = """
import json, sys
import numpy as np
import onnxruntime
import tarvex
from tarvex.common.exceptions import DTypeError, InvalidInputDimensions
from tarvex.common.enums.benchmark_mode import TRTBenchmarkMode
onnx_path, bundle = sys.argv[1:3]
model = tarvex.load(bundle, framework_type="trt", profiling=True)
x = np.random.default_rng(0).normal(size=(5, 3)).astype(np.float32)
expected = onnxruntime.InferenceSession(onnx_path, providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
refused = []
for bad in (x.astype(np.float64), np.ones((5, 4), np.float32), [x, x]):
    try:
        model.safe_predict(bad)
    except (DTypeError, InvalidInputDimensions) as e:
        refused.append([type(e).__name__, str(e)])
records = {}
for name, mode, include_io in [("synced", TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED, True),
                               ("synced without copies", TRTBenchmarkMode.DEFAULT, False),
                               ("async", TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC, True)]:
    r = model.benchmark(batch_size=8, repetitions=5, warmup_calls=2, include_io=include_io, benchmark_mode=mode)
    records[name] = [r.include_io, r.framework_type, bool(r.batch_inf_time > 0)] + [
        getattr(r, f) is not None for f in ("h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance")]
print(json.dumps({
    "same": bool(np.allclose(model.predict(x)[0], expected)) and bool(np.allclose(model.safe_predict(x)[0], expected)),
    "dims": [list(d) for d in model.input_dims], "batch": model.static_batch_size, "refused": refused,
    "records": records, "layers": model.get_layers_profile_dataframe()["Layer Name"].tolist(),
    "legend": [model.legend[k] for k in ("framework", "name", "num_layers")],
}))
"""


def test_an_onnx_model_becomes_a_bundle_that_loads_and_predicts_like_onnx_runtime(gpu_env, tmp_path):
    onnx_path = tiny_onnx(tmp_path / "model.onnx")
    bundle = str(tmp_path / "out.bundle")
    proc = run([onnx_path, bundle, "fp16", "8"], gpu_env, executable=os.path.join(ROOT, "scripts", "onnx_to_trt"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == [
        "Building engine from file " + onnx_path,
        "Successfully converted %s to %s with max batch size 8 and FP16 quantization." % (onnx_path, bundle)]
    with open(bundle, "rb") as f:
        record = pickle.load(f)
        assert f.read() == b""  # one record, nothing after it
    assert list(record) == ["engine", "compiler", "precision"]
    assert record["compiler"] == "trt" and record["precision"] == "FP16" and isinstance(record["engine"], bytes)
    assert sorted(os.listdir(tmp_path)) == ["fake_gpu", "model.onnx", "out.bundle"]

    used = run([onnx_path, bundle], gpu_env, code=USE)
    assert used.returncode == 0, used.stderr
    result = json.loads(used.stdout.splitlines()[-1])
    assert "tailor-made for another version" not in used.stdout  # platform major "3": no version warning
    assert result["same"] and result["dims"] == [[3]] and result["batch"] == 8
    assert result["refused"] == [["DTypeError", "Expected input dtype [float32], got [float64]"],
                                 ["InvalidInputDimensions", "Expected input shape [3], got [4]"],
                                 ["InvalidInputDimensions", "Expected 1 input arrays (one per model input), got 2"]]
    assert result["records"] == {"synced": [True, "trt", True, True, True, True, True],
                                 "synced without copies": [False, "trt", True, False, False, False, False],
                                 "async": [False, "trt", True, False, False, False, False]}
    assert result["layers"] == ["MatMul_0", "Relu_1"]  # one layer per graph node
    assert result["legend"] == [{"type": "trt", "version": "8.4.1.5"}, "tiny", 2]


# ---- the program's arguments --------------------------------------------------------------------

CASES = """
import json, os, pickle, sys
from tests.test_utils import onnx_to_trt
cases = json.loads(sys.argv[1])
for args, out in cases:
    sys.argv = ["onnx_to_trt"] + args
    try:
        onnx_to_trt.main()
        outcome = "ok"
    except SystemExit as e:
        outcome = "exit %s" % e.code
    except Exception as e:
        outcome = "%s: %s" % (type(e).__name__, e)
    folder = os.path.dirname(out)
    kept = None
    if os.path.isfile(out):
        data = open(out, "rb").read()
        kept = "earlier" if data == b"EARLIER BUNDLE" else sorted(pickle.loads(data))
    print("> " + json.dumps([outcome, kept, sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))]))
"""


def test_program_arguments_and_failures(gpu_env, tmp_path, capfd):
    onnx_path = tiny_onnx(tmp_path / "model.onnx")
    not_onnx = tmp_path / "notes.onnx"
    not_onnx.write_text("not a model")
    out = str(tmp_path / "out.pkl")
    old = tmp_path / "old.pkl"
    old.write_bytes(b"EARLIER BUNDLE")  # replaced by the first case, then kept by the failing ones
    folder = tmp_path / "a_folder"
    folder.mkdir()
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)
    cases = [
        # arguments, output path -> outcome, first bytes of the output, temporary files left
        ([onnx_path, str(old), "Fp16", "2"], str(old)),
        ([onnx_path, out, "int8", "8"], out),
        ([onnx_path, out, "hybrid", "8"], out),
        ([onnx_path, out, "fp32", "8.0"], out),
        (["", out, "fp32", "8"], out),
        (["", out, "bf16", "8"], out),
        ([onnx_path, "", "fp32", "8"], out),
        ([str(tmp_path / "missing.onnx"), str(old), "fp32", "8"], str(old)),
        ([str(not_onnx), str(old), "fp32", "8"], str(old)),
        ([onnx_path, str(folder), "fp32", "8"], str(folder / "x")),
        ([onnx_path, out, "fp32"], out),
        # inputs that are no regular file are refused before anything reads them
        (["/dev/zero", out, "fp32", "8"], out),
        ([str(fifo), out, "fp32", "8"], out),
        ([str(folder), out, "fp32", "8"], out),
    ]
    proc = run([json.dumps(cases)], gpu_env, code=CASES)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line[2:]) for line in proc.stdout.splitlines() if line.startswith("> ")]
    bundle = ["compiler", "engine", "precision"]
    assert results[:9] == [
        ["ok", bundle, []],  # an existing bundle is replaced whole
        ['NotImplementedError: Quantization Level: "INT8" is not supported by the engine build: only FP32 and FP16 '
         'engines can be built', None, []],
        ["ValueError: 'HYBRID' is not a valid QuantizationLevel", None, []],
        ["ValueError: invalid literal for int() with base 10: '8.0'", None, []],
        ["ValueError: Please specify an onnx input file as first argument", None, []],
        ["ValueError: 'BF16' is not a valid QuantizationLevel", None, []],  # the level is checked first
        ["ValueError: Please specify a trt output file as second argument", None, []],
        ["ValueError: The input file does not exist.", bundle, []],
        ["exit 1", bundle, []],  # the parser refused the model; the bundle there is kept
    ]
    # a bundle that cannot be put in place: no partial file is left beside it
    assert results[9][0].startswith("IsADirectoryError") and results[9][2] == []
    assert results[10] == ["IndexError: list index out of range", None, []]
    assert results[11:] == [["ValueError: The input file is not a regular file.", None, []]] * 3
    parser_lines = [line for line in proc.stdout.splitlines() if "INVALID_GRAPH" in line]
    assert len(parser_lines) == 1  # the parser's error, printed on its own line


# ---- where the bundle goes -------------------------------------------------------------------------

BUNDLE_PATHS = """
import sys
from tests.test_utils import onnx_to_trt
onnx_path = sys.argv[1]
for out in sys.argv[2:]:
    sys.argv = ["onnx_to_trt", onnx_path, out, "fp32", "2"]
    onnx_to_trt.main()
"""

BUNDLE_KEYS = ["engine", "compiler", "precision"]


def test_a_bundle_path_is_written_where_it_leads_and_keeps_its_mode(gpu_env, tmp_path):
    onnx_path = tiny_onnx(tmp_path / "model.onnx")
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    private, linked = here / "private.pkl", there / "linked.pkl"
    for path, mode in [(private, 0o600), (linked, 0o640)]:
        path.write_bytes(b"EARLIER BUNDLE")
        path.chmod(mode)
    owner = (65534, 65534) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    os.chown(private, *owner)  # root rewriting another user's private bundle leaves it theirs
    link, dangling = here / "link.pkl", here / "new.pkl"
    link.symlink_to(linked)
    dangling.symlink_to(there / "new.pkl")
    umask = os.umask(0)
    os.umask(umask)

    proc = run([onnx_path, str(private), str(link), str(dangling)], gpu_env, code=BUNDLE_PATHS)
    assert proc.returncode == 0, proc.stderr
    for path, mode in [(private, 0o600), (linked, 0o640), (there / "new.pkl", 0o666 & ~umask)]:
        assert list(pickle.loads(path.read_bytes())) == BUNDLE_KEYS
        assert stat.S_IMODE(os.stat(path).st_mode) == mode, path
    assert (os.stat(private).st_uid, os.stat(private).st_gid) == owner
    assert os.readlink(link) == str(linked) and os.readlink(dangling) == str(there / "new.pkl")  # links kept
    assert sorted(os.listdir(here)) == ["link.pkl", "new.pkl", "private.pkl"]  # nothing left behind
    assert sorted(os.listdir(there)) == ["linked.pkl", "new.pkl"]


@pytest.mark.parametrize("bundle, error", [
    # a pipe would wait for a reader for ever
    ("bundle.fifo", "OSError: [Errno 22] Not a regular file: {bundle!r}"),
    ("link.pkl", "OSError: [Errno 22] Not a regular file: {bundle!r}"),
    # a link into a folder that does not exist: the path given, not the new file made beside the target
    ("dangling.pkl", "FileNotFoundError: [Errno 2] No such file or directory: {bundle!r}"),
    ("absent/new.pkl", "FileNotFoundError: [Errno 2] No such file or directory: {bundle!r}"),
])
def test_a_bundle_path_that_cannot_take_a_bundle_is_refused_at_once_naming_it(gpu_env, tmp_path, bundle, error):
    onnx_path = tiny_onnx(tmp_path / "model.onnx")
    os.mkfifo(str(tmp_path / "bundle.fifo"))
    (tmp_path / "link.pkl").symlink_to(tmp_path / "bundle.fifo")
    (tmp_path / "dangling.pkl").symlink_to(tmp_path / "absent" / "new.pkl")
    bundle = str(tmp_path / bundle)
    try:
        proc = run([onnx_path, bundle, "fp32", "2"], gpu_env, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the bundle path was waited on")
    assert proc.returncode == 1 and proc.stderr.splitlines()[-1] == error.format(bundle=bundle)
    assert sorted(os.listdir(str(tmp_path))) == ["bundle.fifo", "dangling.pkl", "fake_gpu", "link.pkl", "model.onnx"]


@pytest.mark.parametrize("folder_mode, bundle_mode, error", [
    (0o555, 0o666, None),  # a writable bundle in a folder that is not: rewritten where it is
    (0o777, 0o444, "PermissionError: [Errno 13] Permission denied"),  # a read-only bundle is not replaced
])
def test_a_bundle_is_written_as_far_as_its_folder_and_its_mode_allow(folder_mode, bundle_mode, error):
    """Run as an unprivileged user when the tests run as root."""
    shared = open_temp_folder("onnx-to-trt-")  # every file here must be reachable by that user
    folder = os.path.join(shared, "bundles")
    try:
        fake = os.path.join(shared, "fake_gpu")
        os.mkdir(fake)
        with open(os.path.join(fake, "GPUtil.py"), "w") as f:
            f.write(GPUTIL)
        with open(os.path.join(fake, "jtop.py"), "w") as f:
            f.write("raise ImportError('no Jetson board here')\n")
        home = os.path.join(shared, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        onnx_path = tiny_onnx(os.path.join(shared, "model.onnx"))
        os.chmod(onnx_path, 0o644)
        os.mkdir(folder)
        bundle = os.path.join(folder, "out.pkl")
        with open(bundle, "wb") as f:
            f.write(b"EARLIER BUNDLE")
        os.chmod(bundle, bundle_mode)
        os.chmod(folder, folder_mode)
        settings = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        env = {"PYTHONPATH": os.pathsep.join([fake, STANDINS]), "HOME": home}
        proc = run([onnx_path, bundle, "fp16", "4"], env, cwd=shared, **settings)
        assert os.listdir(folder) == ["out.pkl"] and stat.S_IMODE(os.stat(bundle).st_mode) == bundle_mode
        if error:
            assert proc.returncode == 1 and error in proc.stderr
            with open(bundle, "rb") as f:
                assert f.read() == b"EARLIER BUNDLE"
            return
        assert proc.returncode == 0, proc.stderr
        with open(bundle, "rb") as f:
            record = pickle.load(f)
            assert f.read() == b""
        assert list(record) == BUNDLE_KEYS and record["precision"] == "FP16"
    finally:
        if os.path.isdir(folder):
            os.chmod(folder, 0o755)
        shutil.rmtree(shared)


# ---- the build ------------------------------------------------------------------------------------

BUILD = """
import json, sys
import tensorrt as trt
from tests.test_utils.onnx_to_trt import QuantizationLevel as Q, build_trt_engine_from_onnx_ckpt as build
shapes = []
original = trt.IOptimizationProfile.set_shape
def set_shape(self, input, min, opt, max):
    shapes.append([input, list(min), list(opt), list(max)])
    return original(self, input, min, opt, max)
trt.IOptimizationProfile.set_shape = set_shape
out = {"levels": [[t, str(Q.from_string(t).value)] for t in ("FP16", "fp16", "Fp16", "HYBRID", "hybrid", "fp32")]}
out["member"] = Q.from_string(Q.INT8) is Q.INT8
out["values"] = [m.value for m in Q] + [format(Q.HYBRID), Q.FP16 == "FP16"]
refused = []
for text in ("BF16", " fp32"):
    try:
        Q.from_string(text)
    except NotImplementedError as e:
        refused.append(str(e))
out["refused"] = refused
engine = build(sys.argv[1], 8)
out["shapes"] = list(shapes)
out["precision"] = [engine._description["precision"]]
for level in (Q.FP16, "FP16", Q.FP32, "FP32", "fp32", "fp16", None, 0):  # every level but FP16 builds as FP32
    out["precision"].append(build(sys.argv[2], trt_max_batch_size=4, quantization_level=level)._description["precision"])
not_built = []
for level in (Q.INT8, Q.HYBRID, "INT8", "Hybrid"):
    try:
        build(sys.argv[2], 4, level)
    except NotImplementedError as e:
        not_built.append(str(e))
out["not_built"] = not_built
unread = []
for path in ("/dev/zero", sys.argv[3], sys.argv[4]):  # a device, a pipe without a writer, a folder
    try:
        build(path, 4)
    except OSError as e:
        unread.append([type(e).__name__, e.strerror, e.filename])
out["unread"] = unread
print(json.dumps(out))
"""


def test_engine_build(gpu_env, tmp_path):
    two = tiny_onnx(tmp_path / "two.onnx", two_inputs=True)
    one = tiny_onnx(tmp_path / "one.onnx")
    fifo = str(tmp_path / "model.fifo")
    os.mkfifo(fifo)
    proc = run([two, one, fifo, str(tmp_path)], gpu_env, code=BUILD)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["levels"] == [["FP16", "FP16"], ["fp16", "FP16"], ["Fp16", "FP16"], ["HYBRID", "Hybrid"],
                             ["hybrid", "Hybrid"], ["fp32", "FP32"]]
    assert out["member"] and out["values"] == ["FP32", "FP16", "INT8", "Hybrid", "Hybrid", True]
    assert out["refused"] == ['Quantization Level: "bf16" is not supported', 'Quantization Level: " fp32" is not supported']
    assert out["shapes"] == [["x", [1, 3], [8, 3], [8, 3]], ["s", [1], [8], [8]]]  # one profile, every input
    assert out["precision"] == ["fp32", "fp16", "fp16"] + ["fp32"] * 6
    assert out["not_built"] == ['Quantization Level: "%s" is not supported by the engine build: only FP32 and FP16 '
                                'engines can be built' % level for level in ("INT8", "Hybrid") * 2]
    assert out["unread"] == [["OSError", "Not a regular file", "/dev/zero"], ["OSError", "Not a regular file", fifo],
                             ["IsADirectoryError", "Is a directory", str(tmp_path)]]


# ---- machines where it cannot run -----------------------------------------------------------------

NO_TENSORRT = "import sys; sys.modules['tensorrt'] = None; " + SCRIPT


@pytest.mark.parametrize("name, gpu, code, status, error", [
    ("no GPU", False, SCRIPT, 1, "onnx_to_trt: no GPU is visible on this machine, so no TensorRT engine can be built "
                                 "here; nothing was written."),
    ("a GPU without TensorRT", True, NO_TENSORRT, 1, "NameError: name 'trt' is not defined"),
])
def test_where_it_cannot_run(gpu_env, tmp_path, name, gpu, code, status, error):
    onnx_path = tiny_onnx(tmp_path / "model.onnx")
    env = gpu_env if gpu else {"PYTHONPATH": STANDINS}
    proc = run([onnx_path, str(tmp_path / "out.pkl"), "fp32", "8"], env, code=code)
    assert proc.returncode == status and error in proc.stderr
    assert not os.path.exists(tmp_path / "out.pkl")
    if gpu:
        assert 'problem importing package: "tensorrt" (this will effect execution only if using tensorrt)' in proc.stdout

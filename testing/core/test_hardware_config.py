"""The hardware configuration probed at import, and the names the package takes from it.

Branches this machine cannot reach (a Jetson board, GPUs, TensorRT, PyCUDA, a psutil that cannot
count physical cores) run in child interpreters that find small fake packages first on their path.
"""
import datetime
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import types

import psutil
import pydantic
import pytest

import tarvex
from tarvex.inference import config
from tarvex.inference.config import Config

from conftest import BUILD_DIR, banner_line

TRT_NOTICE = "GPU initialization: TensorRT is not installed. CUDA will not be initialized for the current Tarvex session."
SUPPORTED = {(11, minor, 0) for minor in range(1, 8)}


def test_config_record():
    default = Config()
    assert default.dict() == {"number_of_cpus": 0, "number_of_gpus": 0, "running_on_jetson": False,
                              "supported_tensorrt_cuda_versions": SUPPORTED, "trt_version": None, "cuda_version": None}
    assert list(default.dict()) == ["number_of_cpus", "number_of_gpus", "running_on_jetson",
                                    "supported_tensorrt_cuda_versions", "trt_version", "cuda_version"]
    assert default.gpu_present is False and Config(number_of_gpus=1).gpu_present is True
    assert Config(cuda_version=[11, 4, 0], trt_version="8.4.1").cuda_version == (11, 4, 0)
    with pytest.raises(pydantic.ValidationError):
        Config(number_of_cpus=None)


@pytest.mark.parametrize("version, supported", [
    ((11, 1, 0), True), ((11, 4, 0), True), ((11, 7, 0), True),
    ((11, 0, 0), False), ((11, 4, 1), False), ((11, 8, 0), False), ((12, 0, 0), False),
])
def test_supported_cuda_versions(version, supported):
    assert len(config.SUPPORTED_TENSORRT_CUDA_VERSIONS) == 7
    assert (version in config.SUPPORTED_TENSORRT_CUDA_VERSIONS) is supported


def test_constants_of_this_machine_and_their_package_names():
    # No GPU, no board, neither TensorRT nor PyCUDA here.
    assert (config.NUM_OF_GPUS, config.GPU_PRESENT, config.RUNNING_ON_JETSON) == (0, False, False)
    assert (config.TRT_VERSION, config.CUDA_VERSION) == (None, None)
    assert config.NUM_OF_CPUS == (psutil.cpu_count(logical=False) or psutil.cpu_count()) and config.NUM_OF_CPUS > 0
    assert config._config.number_of_cpus is config.NUM_OF_CPUS
    assert config.SUPPORTED_TENSORRT_CUDA_VERSIONS == SUPPORTED
    assert (tarvex.NUM_OF_CPUS, tarvex.NUM_OF_GPUS, tarvex.GPU_PRESENT) == \
        (config.NUM_OF_CPUS, config.NUM_OF_GPUS, config.GPU_PRESENT)
    assert not hasattr(tarvex, "trt")
    # Everything the package initialiser binds, in its order (submodules bind themselves as they load).
    bound = [name for name, value in vars(tarvex).items()
             if not isinstance(value, types.ModuleType) and name not in ("__name__", "__doc__", "__package__",
                                                                         "__loader__", "__spec__", "__path__",
                                                                         "__file__")]
    assert bound == ["NUM_OF_CPUS", "NUM_OF_GPUS", "GPU_PRESENT", "tarvex_version", "FrameworkType",
                     "InferenceHardware", "BenchmarkMode", "TRTBenchmarkMode", "Tarvex", "load", "tarvex_logger",
                     "__version__", "__all__"]


def test_probing_again_gives_a_new_record_and_keeps_the_constants():
    again = config.get_hardware_information()
    assert again == config._config and again is not config._config
    assert config.NUM_OF_GPUS == 0


# ---- fakes written per test ----

STATS = {"uptime": datetime.timedelta(days=1, seconds=5), "time": datetime.datetime(2023, 1, 2, 3, 4, 5),
         "RAM": {"use": 1024, "tot": 4096}, "GPU": 12.5, "CPU1": 40}


def fake_jtop(mode):
    """A jetson-stats client whose behaviour is `mode`: ok, not_ok, start_fails, inside_fails, interrupt,
    ambiguous (its answer has no truth value) or ambiguous_suppressed (its exit then swallows the error)."""
    return textwrap.dedent("""
        import datetime
        import numpy
        MODE = %r
        closed = False
        exit_args = None

        class jtop:
            def __init__(self):
                if MODE == "start_fails":
                    raise RuntimeError("The jtop.service is not active")
            def __enter__(self):
                return self
            def __exit__(self, *exc):
                global closed, exit_args
                closed = True
                exit_args = exc
                return MODE == "ambiguous_suppressed"
            def ok(self):
                if MODE == "inside_fails":
                    raise RuntimeError("lost the board")
                if MODE == "interrupt":
                    raise KeyboardInterrupt
                if MODE.startswith("ambiguous"):
                    return numpy.array([1, 2])
                return MODE == "ok"
            @property
            def stats(self):
                return %r
    """) % (mode, STATS)


GPUTIL_TWO = "def getGPUs():\n    return ['gpu0', 'gpu1']\n"
TENSORRT = "__version__ = '8.2.1.8'\n"
PYCUDA = {"pycuda/__init__.py": "", "pycuda/driver.py": "def get_version():\n    return (11, 4, 0)\n"}
PSUTIL_NO_PHYSICAL = "def cpu_count(logical=True):\n    return 6 if logical else None\n"

PROBE = """
import json, sys
for name in %r:
    sys.modules[name] = None            # not installed
import tarvex
from tarvex.inference import config
jtop = sys.modules.get("jtop")
print(json.dumps({
    "cpus": config.NUM_OF_CPUS, "gpus": config.NUM_OF_GPUS, "gpu": config.GPU_PRESENT,
    "jetson": config.RUNNING_ON_JETSON, "trt_version": config.TRT_VERSION, "cuda": config.CUDA_VERSION,
    "trt_bound": getattr(getattr(tarvex, "trt", None), "__version__", None),
    "client_ended": getattr(jtop, "closed", None),
    "package": [tarvex.NUM_OF_GPUS, tarvex.GPU_PRESENT],
}))
"""


def write_fakes(root, fakes):
    for path, text in fakes.items():
        target = root / (path if "/" in path else path + ".py")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return str(root)


def jetson_lines():
    return ("Jetson stats: " + json.dumps(STATS, indent=4, sort_keys=True, default=str)).splitlines()


PROBE_CASES = [
    # name, fakes, modules made absent, expected results, expected console lines before the banner
    ("neither jtop nor GPUtil", {}, ["jtop", "GPUtil"],
     {"gpus": 0, "gpu": False, "jetson": False, "trt_bound": None}, []),
    ("GPUtil lists two GPUs", {"GPUtil": GPUTIL_TWO}, ["jtop"],
     {"gpus": 2, "gpu": True, "jetson": False, "trt_bound": None, "package": [2, True]}, [TRT_NOTICE]),
    ("jetson client fails to start", {"jtop": fake_jtop("start_fails"), "GPUtil": GPUTIL_TWO}, [],
     {"gpus": 2, "gpu": True, "jetson": False, "client_ended": False}, [TRT_NOTICE]),
    ("jetson client fails inside", {"jtop": fake_jtop("inside_fails"), "GPUtil": GPUTIL_TWO}, [],
     {"gpus": 2, "gpu": True, "jetson": False, "client_ended": True}, [TRT_NOTICE]),
    ("jetson board ok, GPUtil not asked", {"jtop": fake_jtop("ok"), "GPUtil": GPUTIL_TWO}, [],
     {"gpus": 1, "gpu": True, "jetson": True, "client_ended": True, "package": [1, True]},
     jetson_lines() + [TRT_NOTICE]),
    ("jetson client not ok, GPUtil not asked", {"jtop": fake_jtop("not_ok"), "GPUtil": GPUTIL_TWO}, [],
     {"gpus": 0, "gpu": False, "jetson": False, "client_ended": True}, []),
    ("tensorrt and pycuda without a GPU", dict(PYCUDA, tensorrt=TENSORRT), ["jtop", "GPUtil"],
     {"gpus": 0, "trt_version": "8.2.1.8", "cuda": [11, 4, 0], "trt_bound": None}, []),
    ("tensorrt with a GPU", {"tensorrt": TENSORRT, "GPUtil": GPUTIL_TWO}, ["jtop"],
     {"gpus": 2, "trt_version": "8.2.1.8", "cuda": None, "trt_bound": "8.2.1.8"}, []),
    ("psutil cannot count physical cores", {"psutil": PSUTIL_NO_PHYSICAL}, ["jtop", "GPUtil"],
     {"cpus": 6, "gpus": 0}, []),
]


@pytest.mark.parametrize("name, fakes, absent, expected, printed", PROBE_CASES, ids=[c[0] for c in PROBE_CASES])
def test_probe_on_other_machines(python_child, tmp_path, name, fakes, absent, expected, printed):
    proc = python_child(PROBE % (absent,), env={"PYTHONPATH": write_fakes(tmp_path, fakes)})
    *lines, result = proc.stdout.splitlines()
    # The probe's own output and the TensorRT notice come before the start-up banner, which gives
    # the counts the probe found.
    assert lines == printed + [banner_line(expected.get("cpus", config.NUM_OF_CPUS), expected["gpus"])]
    result = json.loads(result)
    assert {key: result[key] for key in expected} == expected
    defaults = {"trt_version": None, "cuda": None}
    assert {key: result[key] for key in defaults if key not in expected} == \
        {key: value for key, value in defaults.items() if key not in expected}


@pytest.mark.parametrize("fakes, error", [
    ({"tensorrt": "version = '8'\n"}, "AttributeError"),          # a broken TensorRT install is not hidden
    ({"jtop": fake_jtop("interrupt")}, "KeyboardInterrupt"),       # an interrupt is never swallowed
])
def test_probe_failures_reach_the_importer(python_child, tmp_path, fakes, error):
    proc = python_child(textwrap.dedent("""
        import sys
        try:
            import tarvex
        except BaseException as e:
            # A failing extension-module initialiser is reported as ImportError from the original error.
            print(type(e.__cause__ or e).__name__)
        jtop = sys.modules.get("jtop")
        print(sorted(m for m in sys.modules if m.split(".")[0] == "tarvex"), getattr(jtop, "closed", None))
    """), env={"PYTHONPATH": write_fakes(tmp_path, fakes)})
    closed = "True" if "jtop" in fakes else "None"
    assert proc.stdout.splitlines() == [error, "[] " + closed]


@pytest.mark.parametrize("mode, gpus", [("ambiguous", 2), ("ambiguous_suppressed", 0)])
def test_native_error_inside_the_board_client_reaches_its_exit(python_child, tmp_path, mode, gpus):
    # The truth test of the client's answer fails in native code, where the error has no traceback of
    # its own: the client's __exit__ gets the error itself (traceback None), and unless it swallows
    # the error, the error goes on as itself and the probe falls back to GPUtil.
    proc = python_child(textwrap.dedent("""
        import sys
        from tarvex.inference import config
        exc_type, exc, tb = sys.modules["jtop"].exit_args
        print(exc_type.__name__, type(exc) is exc_type, tb is None or type(tb).__name__, config.NUM_OF_GPUS)
        print(exc)
    """), env={"PYTHONPATH": write_fakes(tmp_path, {"jtop": fake_jtop(mode), "GPUtil": GPUTIL_TWO})})
    lines = proc.stdout.splitlines()
    assert lines[-2:] == ["ValueError True True %d" % gpus,
                          "The truth value of an array with more than one element is ambiguous. "
                          "Use a.any() or a.all()"]


# ---- a board client that cannot start, and the import under the locales of containers and CI ----

# Like jetson-stats' client: built, it starts a thread of its own (which runs child processes there);
# entering fails where its service is not running; close() waits for the thread.
CLIENT_WITH_A_THREAD = textwrap.dedent("""
    import threading
    release = threading.Event()
    thread = None

    class jtop:
        def __init__(self):
            global thread
            thread = threading.Thread(target=release.wait, daemon=True)
            thread.start()
        def __enter__(self):
            raise RuntimeError("The jtop.service is not active")
        def __exit__(self, *exc):
            raise AssertionError("a context that was never entered is not left")
        def close(self):
            release.set()
            thread.join()
""")
GPUTIL_SEES_THE_CLIENT = textwrap.dedent("""
    import sys
    client_running_at_import = sys.modules["jtop"].thread.is_alive()
    def getGPUs():
        return []
""")


def test_a_board_client_that_cannot_start_is_ended_before_the_probe_goes_on(python_child, tmp_path):
    # Its thread forking while the probe imports GPUtil is what hung the import (the fork takes the
    # logging lock and waits for the import lock; the import waits for the logging lock).
    fakes = {"jtop": CLIENT_WITH_A_THREAD, "GPUtil": GPUTIL_SEES_THE_CLIENT}
    proc = python_child(textwrap.dedent("""
        import sys
        from tarvex.inference import config
        print(sys.modules["GPUtil"].client_running_at_import, sys.modules["jtop"].thread.is_alive(),
              config.NUM_OF_GPUS)
    """), env={"PYTHONPATH": write_fakes(tmp_path, fakes)})
    assert proc.stdout.splitlines()[-1].split() == ["False", "False", "0"]


# The Python threads the import left running (the system's count also holds the native thread pools
# of the numerical libraries, which differ between builds).
IMPORT_WITH_A_TEMPORARY_HOME = ("import os, sys, threading; os.environ['HOME'] = %r; sys.path[:0] = %r; "
                                "import tarvex; print(threading.active_count())")
STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "standins")


def jetson_stats_without_a_board(folder):
    """The import path that gives the child jetson-stats on a machine that is no board: this machine's own
    where it is installed (set-up installs it on Jetson boards only), else the project's stand-in alone."""
    if importlib.util.find_spec("jtop") is not None:
        return []
    os.symlink(os.path.join(STANDINS, "jtop"), str(folder / "jtop"))
    return [str(folder)]


@pytest.mark.parametrize("variables", [{"LC_ALL": "C"}, {"LC_ALL": "POSIX"}, {"LC_ALL": "C.UTF-8"}, None],
                         ids=["C", "POSIX", "C.UTF-8", "empty environment"])
def test_import_finishes_under_each_locale(tmp_path, variables):
    # With jetson-stats on a machine that is no board (its client fails to start) and GPUtil. The
    # locale only decided whether the client's thread happened to wait for an import of its own (and
    # so for the probe) before it forked; under C and POSIX it did not, and the import hung every time.
    # Nothing of the client outlives the import either: its thread, still starting threads of its own
    # while the interpreter shut down, made a short program crash at exit now and then.
    env = {} if variables is None else dict(os.environ, **variables)
    (tmp_path / "path").mkdir()
    path = jetson_stats_without_a_board(tmp_path / "path") + [BUILD_DIR]
    code = IMPORT_WITH_A_TEMPORARY_HOME % (str(tmp_path), path)
    try:
        proc = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path), capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("import tarvex did not finish within 120 s")
    assert (proc.returncode, proc.stdout.splitlines()) == (0, [banner_line(), "1"]), proc.stderr

"""The wheel, the installation script and the installation check.

The wheel is built once for the module (the build folder under build/wheel stays between runs, so a
second build only compiles what changed) and handed to the script through TARVEX_WHEEL_DIR; pip never
reaches an index. The environments see the framework runtimes of the interpreter that runs the tests.
"""
import importlib
import json
import os
import subprocess
import sys
import textwrap
import unittest
import venv
import zipfile

import pytest
import tensorflow  # noqa: F401  (imported before any capture: it keeps the streams it finds)

from tests.installation_tests import test_tarvex_installation as installation

import e2e_samples
from conftest import ROOT, run_python
from loopback_store import LoopbackStore

TESTING = os.path.join(ROOT, "testing")
SCRIPT = os.path.join(os.path.dirname(installation.__file__), "tests", "installation_tests", "venv_test_runner.sh")
SUITE_MODULES = ["tests.unit_tests.test_inferencers.test_" + name + "_inferencer"
                 for name in ("onnx", "openvino", "keras", "tensorflow", "torchscript", "tflite", "pytorch")]


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheel")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("TARVEX_JOBS", "3"))
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--disable-pip-version-check", "--no-build-isolation",
                    "--no-index", "--no-deps", "-q", "-w", str(folder), ROOT], env=env, check=True, timeout=1800)
    return folder


def the_wheel(folder):
    wheels = [name for name in os.listdir(str(folder)) if name.endswith(".whl")]
    assert len(wheels) == 1, wheels
    return os.path.join(str(folder), wheels[0])


def test_the_wheel_holds_both_modules_the_scripts_and_the_data(wheel_dir):
    with zipfile.ZipFile(the_wheel(wheel_dir)) as wheel:
        entries = {info.filename: info.external_attr >> 16 for info in wheel.infolist()}
        entry_points = wheel.read("tarvex-3.6.0.dist-info/entry_points.txt").decode()
        metadata = wheel.read("tarvex-3.6.0.dist-info/METADATA").decode()
    tag = "cpython-%d%d" % sys.version_info[:2]
    assert {name for name in entries if name.endswith(".so")} == {
        "tarvex.%s-x86_64-linux-gnu.so" % tag, "tests.%s-x86_64-linux-gnu.so" % tag}
    folder = "tests/installation_tests/"
    assert entries[folder + "venv_test_runner.sh"] & 0o111 == 0o111
    for name in ("empty.requirements.txt", "torch_numpy_1_20.requirements.txt", "numpy_1_20.constraints.txt",
                 "torch_numpy_1_20.with_tarvex.requirements.txt",
                 "torch_numpy_1_20.with_tarvex_gpu.requirements.txt"):
        assert folder + "requirements/" + name in entries
    assert not [name for name in entries if name.endswith((".cpp", ".hpp", ".py"))]
    for name in ("DejaVuSans.ttf", "LICENSE"):  # the detection drawing's default font, with its licence
        assert "tests/test_utils/fonts/" + name in entries
    for line in ("tarvex-test-suite = tests.tarvex_test_suite:main",
                 "tarvex-installation-test-suite = tests.tarvex_installation_test_suite:main",
                 "tarvex-run-tests-in-venv = tests.installation_tests.run_tests_in_venv:main",
                 "tarvex-tool = tests.tarvex_tool.main:main"):
        assert line in entry_points
    for line in ("Requires-Dist: numpy<2,>=1.21", "Provides-Extra: tool", 'Requires-Dist: plotly; extra == "tool"',
                 'Requires-Dist: tabulate; extra == "tool"'):
        assert line in metadata


def make_env(folder, system_site_packages=False):
    venv.EnvBuilder(with_pip=True, system_site_packages=system_site_packages).create(str(folder))
    return os.path.join(str(folder), "bin")


def test_the_installed_wheel_works_without_the_source_tree(wheel_dir, tmp_path):
    # An environment on Debian's interpreter that sees Debian's packages (the library's dependencies)
    bin_dir = os.path.join(str(tmp_path / "env"), "bin")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(tmp_path / "env")], check=True)
    subprocess.run([os.path.join(bin_dir, "python"), "-m", "pip", "install", "--disable-pip-version-check", "-q",
                    "--no-index", the_wheel(wheel_dir)], check=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    probe = subprocess.run(
        [os.path.join(bin_dir, "python"), "-c",
         "import os, tarvex, tests\n"
         "from tests.installation_tests import run_tests_in_venv, test_tarvex_installation as t\n"
         "script = os.path.join(os.path.dirname(t.__file__), 'tests', 'installation_tests', 'venv_test_runner.sh')\n"
         "print(tarvex.__version__, tarvex.__file__, tests.__file__, os.access(script, os.X_OK))"],
        cwd=str(elsewhere), env=env, capture_output=True, text=True, check=True)
    version, tarvex_file, tests_file, runnable = probe.stdout.splitlines()[-1].split()
    site = os.path.join(str(tmp_path / "env"), "lib")
    assert version == "3.6.0" and runnable == "True"
    assert tarvex_file.startswith(site) and tests_file.startswith(site)
    for script in ("tarvex-test-suite", "tarvex-installation-test-suite", "tarvex-run-tests-in-venv", "tarvex-tool"):
        assert os.access(os.path.join(bin_dir, script), os.X_OK), script
    tool = subprocess.run([os.path.join(bin_dir, "tarvex-tool"), "--help"], cwd=str(elsewhere), env=env,
                          capture_output=True, text=True)
    assert tool.returncode == 0 and "benchmark" in tool.stdout, tool.stderr

    # Offline and with no asset endpoint, the suites and the runners import; the drawing takes the
    # installed font, and nothing is fetched into the working folder. The framework runtimes that the
    # suites import come from the interpreter running these tests, after the environment's own packages.
    env_site = subprocess.run([os.path.join(bin_dir, "python"), "-c",
                               "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(env_site, "_host_site.pth"), "w") as f:
        f.writelines(p + "\n" for p in sys.path if p.endswith(("site-packages", "dist-packages")))
    offline = dict(env, LC_ALL="C.UTF-8", XDG_DATA_DIRS=str(elsewhere), http_proxy="http://127.0.0.1:9",
                   https_proxy="http://127.0.0.1:9")
    offline.pop("TARVEX_SAMPLE_ASSET_ENDPOINT", None)
    probe = subprocess.run(
        [os.path.join(bin_dir, "python"), "-c",
         "import tests.unit_tests.test_inferencers.test_onnx_inferencer, tests.tarvex_test_suite\n"
         "from tests.test_utils import coco_utils\n"
         "print(coco_utils.check_font().path)"],
        cwd=str(elsewhere), env=offline, capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.splitlines()[-1].startswith(site) and os.listdir(str(elsewhere)) == []


def run_script(env_dir, wheel_dir, *args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["TARVEX_WHEEL_DIR"] = str(wheel_dir)
    return subprocess.run([SCRIPT, "--venv-dir", str(env_dir)] + list(args), env=env, capture_output=True,
                          text=True, timeout=1800)


def broken_package(folder):
    """A wheel whose one requirement no environment here has."""
    path = os.path.join(str(folder), "needs_missing-1.0-py3-none-any.whl")
    info = "needs_missing-1.0.dist-info/"
    files = {info + "METADATA": "Metadata-Version: 2.1\nName: needs-missing\nVersion: 1.0\n"
                                "Requires-Dist: tarvex-absent-dependency\n",
             info + "WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    files[info + "RECORD"] = "".join("%s,,\n" % name for name in list(files) + [info + "RECORD"])
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
    return path


@pytest.mark.parametrize("args, status, says", [
    (["--requirements-path", "requirements/torch_numpy_1_20.with_tarvex.requirements.txt", "--dont-install-tarvex"],
     3, "ResolutionImpossible"),
    (["--requirements-path", "requirements/torch_numpy_1_20.with_tarvex_gpu.requirements.txt", "--gpu-present",
      "--dont-install-tarvex"], 3, "ResolutionImpossible"),
    (["--requirements-path", "requirements/torch_numpy_1_20.requirements.txt", "--reinstall-requirements"],
     100, "needs-missing 1.0 requires tarvex-absent-dependency, which is not installed."),
    (["--requirements-path", "requirements/empty.requirements.txt", "--gpu"], 2, "unknown argument: --gpu"),
    (["--requirements-path", "requirements/missing.requirements.txt"], 2, "no requirements file"),
], ids=["conflict", "conflict with the GPU extra", "broken after the reinstall", "unknown flag", "no such file"])
def test_the_script_ends_with_the_status_of_what_it_found(wheel_dir, tmp_path, args, status, says):
    env_dir = tmp_path / "env"
    bin_dir = make_env(env_dir)
    if status == 100:
        subprocess.run([os.path.join(bin_dir, "python"), "-m", "pip", "install", "--disable-pip-version-check", "-q",
                        "--no-deps", "--no-index", broken_package(tmp_path)], check=True)
    proc = run_script(env_dir, wheel_dir, *args)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert says in proc.stdout + proc.stderr
    if status == 3:  # refused before anything was installed
        listed = subprocess.run([os.path.join(bin_dir, "python"), "-m", "pip", "list", "--path",
                                 installation_site(env_dir)], capture_output=True, text=True).stdout
        assert "tarvex" not in listed


def installation_site(env_dir):
    return os.path.join(str(env_dir), "lib", "python%d.%d" % sys.version_info[:2], "site-packages")


def test_a_reinstall_into_a_sound_environment_succeeds_and_ignores_the_hosts_own_faults(wheel_dir, tmp_path):
    # The host this runs on has packages whose own requirements are not met (pip check reports them
    # there); only what the environment itself installed counts.
    env_dir = tmp_path / "env"
    make_env(env_dir)
    proc = run_script(env_dir, wheel_dir, "--requirements-path", "requirements/torch_numpy_1_20.requirements.txt",
                      "--reinstall-requirements")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert os.path.isdir(os.path.join(installation_site(env_dir), "tarvex-3.6.0.dist-info"))


# ---- the installation test case itself, its command lines and expectations ------------------------

class RecordedRun:
    """Stands in for subprocess in the test module: records each command, ends with `status`."""

    CalledProcessError = subprocess.CalledProcessError

    def __init__(self, status):
        self.status, self.commands = status, []

    def run(self, command, shell, check):
        self.commands.append([str(part) for part in command])
        assert shell is False and check is True
        if self.status:
            raise subprocess.CalledProcessError(self.status, command)


class FolderOnly:
    """Stands in for the environment builder: makes the folder only."""

    def __init__(self, with_pip):
        assert with_pip is True

    def create(self, folder):
        os.makedirs(folder)


CASES = [
    # test, GPU, script status, outcome, command line after the script's path and the folder
    ("test_install_on_empty_env", False, 0, "pass",
     ["--requirements-path", "requirements/empty.requirements.txt"]),
    ("test_install_on_empty_env", True, 0, "pass",
     ["--requirements-path", "requirements/empty.requirements.txt", "--gpu-present"]),
    ("test_install_on_empty_env", False, 1, "error", None),
    ("test_install_conflicting_requirements", False, 3, "pass",
     ["--requirements-path", "requirements/torch_numpy_1_20.with_tarvex.requirements.txt", "--dont-install-tarvex"]),
    ("test_install_conflicting_requirements", True, 3, "pass",
     ["--requirements-path", "requirements/torch_numpy_1_20.with_tarvex_gpu.requirements.txt", "--gpu-present",
      "--dont-install-tarvex"]),
    ("test_install_conflicting_requirements", False, 0, "failure", None),
    ("test_install_conflicting_requirements", False, 100, "failure", None),
    ("test_install_conflicting_requirements_after_tarvex_is_installed", False, 0, "pass",
     ["--requirements-path", "requirements/torch_numpy_1_20.requirements.txt", "--reinstall-requirements"]),
    ("test_install_conflicting_requirements_after_tarvex_is_installed", False, 100, "error", None),
    ("test_install_conflicting_requirements_after_tarvex_is_installed", True, 100, "pass",
     ["--requirements-path", "requirements/torch_numpy_1_20.requirements.txt", "--gpu-present",
      "--reinstall-requirements"]),
    ("test_install_conflicting_requirements_after_tarvex_is_installed", True, 0, "failure", None),
    ("test_install_conflicting_requirements_after_tarvex_is_installed", True, 3, "failure", None),
]


@pytest.mark.parametrize("test, gpu, status, outcome, tail", CASES)
def test_each_installation_test_runs_the_script_and_judges_its_status(monkeypatch, test, gpu, status, outcome, tail):
    recorded = RecordedRun(status)
    monkeypatch.setattr(installation, "subprocess", recorded)
    monkeypatch.setattr(installation, "EnvBuilder", FolderOnly)
    monkeypatch.setattr(installation, "GPU_PRESENT", gpu)
    case = installation.TestTarvexInstallation(test)
    result = unittest.TestResult()
    unittest.TestSuite([case]).run(result)
    got = "failure" if result.failures else "error" if result.errors else "pass"
    assert got == outcome, result.failures + result.errors
    (command,) = recorded.commands
    folder = os.path.join(installation.TestTarvexInstallation._venv_tmp_dir.name, test + "_tarvex_venv")
    assert command[:3] == [SCRIPT, "--venv-dir", folder]
    if tail:
        assert command[3:] == tail
    assert not os.path.exists(folder)  # removed by tearDown, whatever the outcome
    assert os.path.isdir(installation.TestTarvexInstallation._venv_tmp_dir.name)


def test_the_in_environment_run_drops_the_working_folder_and_reports_failures():
    code = """
        import json, os, sys
        plant_all(%r)
        import tests
        sys.path[:0] = ["", ".", ""]
        from tests.installation_tests.run_tests_in_venv import main
        import tests.installation_tests.run_tests_in_venv as module
        seen = []
        real = module.tempfile.TemporaryDirectory
        def spy(**kwargs):
            folder = real(**kwargs)
            seen.append(folder.name)
            return folder
        module.tempfile = type("T", (), {"TemporaryDirectory": staticmethod(spy)})
        try:
            main()
            error = None
        except Exception as e:
            error = str(e)
        print(json.dumps([error, "" in sys.path, sys.path.count("."), sys.path[0] == seen[0],
                          os.path.exists(seen[0]), os.path.exists(tests.__file__)]))
    """
    for outcome, error in (("pass", None), ("fail", "SOME TESTS FAILED AFTER INSTALLING TARVEX IN THE NEW ENV")):
        proc = run_python("from fake_suites import *\n" + textwrap.dedent(code % outcome), env={"PYTHONPATH": TESTING})
        assert json.loads(proc.stdout.strip().splitlines()[-1]) == [error, False, 1, True, False, True]


def suites_built():
    for module in SUITE_MODULES:
        try:
            importlib.import_module(module)
        except ImportError:
            return False
    return True


@pytest.mark.skipif(not suites_built(), reason="the framework suites the runners collect are not all built yet")
def test_the_installation_suite_passes_in_fresh_environments(wheel_dir, tmp_path_factory, monkeypatch, capfd):
    from tests.tarvex_installation_test_suite import TarvexInstallationTestSuiteRunner

    with LoopbackStore(e2e_samples.make_samples(tmp_path_factory.mktemp("e2e-samples"))) as store:
        monkeypatch.setenv("TARVEX_PUBLIC_MODEL_STORE", store.url)
        monkeypatch.setenv("TARVEX_WHEEL_DIR", str(wheel_dir))
        monkeypatch.delenv("PYTHONPATH", raising=False)
        results = TarvexInstallationTestSuiteRunner().run(all_suites=True)
    (result,) = results.values()
    out = capfd.readouterr().out
    assert result.wasSuccessful() and result.testsRun == 3, out[-5000:]
    assert "Ran 18 tests" in out  # the end-to-end suite, once, in the environment that started empty

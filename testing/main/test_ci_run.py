"""The CI entry point hands the test command a plain environment that still holds what the caller set
for the run: the proxy and pip settings, the temporary folder, the compiler cache and the scripts' own
settings. It runs here on a copy of itself whose test command only records its environment."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import ROOT

CACHE_OF_THE_CALLER = "/var/cache/the-callers-ccache"


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def ci_copy(tmp_path):
    """A project folder with the real .ci/run, a test command that writes its environment to
    `environment`, and a ccache on PATH that names the caller's cache folder."""
    project = tmp_path / "project"
    (project / ".ci").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, ".ci", "run"), str(project / ".ci" / "run"))
    executable(project / "scripts" / "test", "#!/bin/sh\nenv > %s\n" % (tmp_path / "environment"))
    executable(tmp_path / "bin" / "ccache",
               '#!/bin/sh\n[ "$*" = "-k cache_dir" ] && echo %s\n' % CACHE_OF_THE_CALLER)
    return project


@pytest.mark.parametrize("callers_cache, handed_over", [(None, CACHE_OF_THE_CALLER), ("/srv/ccache", "/srv/ccache")])
def test_the_run_keeps_the_temporary_folder_the_compiler_cache_and_the_scripts_settings(tmp_path, ci_copy,
                                                                                         callers_cache, handed_over):
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {"PATH": "%s:/usr/bin:/bin" % (tmp_path / "bin"), "HOME": str(tmp_path / "home"), "TMPDIR": str(temp),
           "TARVEX_JOBS": "3", "TARVEX_TEST_WORKERS": "2", "TARVEX_MAIN_ONLY": "1", "CCACHE_BASEDIR": "/src",
           "PIP_INDEX_URL": "http://127.0.0.1:1/simple", "https_proxy": "http://127.0.0.1:3128",
           "TARVEX_PUBLIC_MODEL_STORE": "http://127.0.0.1:2", "PYTHONDONTWRITEBYTECODE": "1"}
    if callers_cache:
        env["CCACHE_DIR"] = callers_cache
    proc = subprocess.run(["bash", str(ci_copy / ".ci" / "run")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = dict(line.split("=", 1) for line in (tmp_path / "environment").read_text().splitlines() if "=" in line)
    for name in ("TMPDIR", "TARVEX_JOBS", "TARVEX_TEST_WORKERS", "TARVEX_MAIN_ONLY", "CCACHE_BASEDIR",
                 "PIP_INDEX_URL", "https_proxy"):
        assert seen.get(name) == env[name], name
    assert seen["CCACHE_DIR"] == handed_over
    # the library's own settings and the rest of the caller's environment stay behind
    assert "TARVEX_PUBLIC_MODEL_STORE" not in seen and "PYTHONDONTWRITEBYTECODE" not in seen
    # a home folder of its own, in the caller's temporary folder, gone after the run
    assert os.path.dirname(seen["HOME"]) == str(temp) and not os.path.exists(seen["HOME"])
    assert seen["PATH"] == "/usr/sbin:/usr/bin:/sbin:/bin" and seen["LC_ALL"] == "C"

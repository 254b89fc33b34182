"""The shared set-up of these tests leaves the caller's state as it found it."""
import os
import subprocess
import sys

from conftest import ROOT, run_python


def test_child_environment_leaves_the_callers_dictionary_alone(tmp_path):
    env = {"PYTHONPATH": str(tmp_path), "TARVEX_PROBE": "1"}
    proc = run_python("import os, sys; print(os.environ['TARVEX_PROBE']); print(sys.path[1])", env=env)
    assert env == {"PYTHONPATH": str(tmp_path), "TARVEX_PROBE": "1"}
    assert proc.stdout.splitlines()[0] == "1"


def test_run_home_folder_is_removed_and_home_restored(tmp_path):
    probe = tmp_path / "test_probe.py"
    probe.write_text("import os\n\ndef test_home():\n    print('HOME=' + os.environ['HOME'])\n")
    for helper in ("conftest.py", "loopback_store.py"):
        with open(os.path.join(ROOT, "testing", helper)) as f:
            (tmp_path / helper).write_text(f.read())
    code = ("import os, sys, pytest\n"
            "rc = pytest.main(['-q', '-s', '-p', 'no:cacheprovider', %r])\n"
            "print('AFTER=' + os.environ.get('HOME', '<none>'))\n"
            "print('ENDPOINT=' + os.environ.get('TARVEX_SAMPLE_ASSET_ENDPOINT', '<none>'))\n"
            "sys.exit(rc)\n") % str(probe)
    env = dict(os.environ, HOME=str(tmp_path / "caller-home"))
    env.pop("TARVEX_SAMPLE_ASSET_ENDPOINT", None)
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    run_home = next(l[5:] for l in proc.stdout.splitlines() if l.startswith("HOME="))
    assert run_home != str(tmp_path / "caller-home")
    assert not os.path.exists(run_home)
    assert "AFTER=" + str(tmp_path / "caller-home") in proc.stdout
    assert "ENDPOINT=<none>" in proc.stdout

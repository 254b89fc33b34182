"""The main job as the README gives it: `scripts/demo` benchmarks the sample models of every framework
that runs here, plots the table, and keeps everything it makes inside its output folder."""
import os
import subprocess

import pandas as pd
import pytest

from conftest import ROOT


@pytest.mark.xdist_group("demo")
def test_the_demo_benchmarks_every_sample_and_leaves_nothing_outside_its_folder(tmp_path):
    system_temp = tmp_path / "temp"
    system_temp.mkdir()
    out = tmp_path / "out"
    env = dict(os.environ, TMPDIR=str(system_temp))
    env.pop("PYTHONPATH", None)
    run = subprocess.run([os.path.join(ROOT, "scripts", "demo"), str(out)], cwd=str(tmp_path), env=env,
                         capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    table = pd.read_csv(str(out / "benchmark_results.csv"))
    # seven samples at batch sizes 1 and 2 (two of them pinned to 1)
    assert len(table) == 14 and table["Model"].nunique() == 7
    assert sorted(os.listdir(str(out / "plots"))) == ["sample_models___Batch_Inf_Time.html",
                                                      "sample_models___Throughput.html"]
    assert os.listdir(str(system_temp)) == []

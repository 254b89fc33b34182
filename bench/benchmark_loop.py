"""How much does the benchmark loop add to what it measures?

Benchmarks a trivial NumPy-only adapter with `benchmark()` and times the same `predict` calls with a
bare Python loop, then prints the two per-call means and their ratio (target: within 2%).

    PYTHONPATH=build/python .venv/bin/python bench/benchmark_loop.py
"""
import os
import sys
import tempfile
import time

import numpy as np

from tarvex import FrameworkType
from tarvex.frameworks.base_inferencer import BaseInferencer


class TrivialInferencer(BaseInferencer):
    def __init__(self, path):
        self.weights = None
        super().__init__(path, input_dims=[(16,)])

    def _load_model(self):
        self.weights = np.load(self._checkpoint_file)

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.weights is not None, "no weights")

    def _dispose_all_resources(self):
        self._delete_instance_resource("weights")

    def predict(self, x=None, **kwargs):
        return [x[0] @ self.weights]

    framework_type = property(lambda self: FrameworkType.ONNX)
    framework_version = property(lambda self: "bench")


def bare_loop_ms(inferencer, x, calls):
    predict = inferencer.predict
    start = time.perf_counter()
    for _ in range(calls):
        predict(x=x)
    return (time.perf_counter() - start) * 1000.0 / calls


def loop_cost_ms(x, calls):
    """What the bare loop itself adds per call: the same loop around a call that does nothing."""
    def nothing(x=None):
        return None
    start = time.perf_counter()
    for _ in range(calls):
        nothing(x=x)
    return (time.perf_counter() - start) * 1000.0 / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "weights.npy")
        np.save(path, np.random.random((16, 4)).astype(np.float32))
        inferencer = TrivialInferencer(path)
        x = [np.random.random((1, 16)).astype(np.float32)]
        bare_loop_ms(inferencer, x, calls // 10)  # warm up
        ratios, net_ratios = [], []
        for _ in range(5):
            record = inferencer.benchmark(batch_size=1, repetitions=calls, warmup_calls=100, x=x)
            bare = bare_loop_ms(inferencer, x, calls)
            empty = loop_cost_ms(x, calls)
            ratios.append(record.batch_inf_time / bare)
            net_ratios.append(record.batch_inf_time / (bare - empty))
            print("benchmark mean %.3f us/call, bare loop %.3f us/call (of which the loop and an empty call %.3f us), "
                  "ratio %.4f, ratio to the calls alone %.4f"
                  % (record.batch_inf_time * 1000, bare * 1000, empty * 1000, ratios[-1], net_ratios[-1]))
        median = lambda values: sorted(values)[len(values) // 2]
        print("median ratio %.4f, to the calls alone %.4f (target: 0.98 to 1.02)" % (median(ratios), median(net_ratios)))


if __name__ == "__main__":
    main()

"""LoadedModel.predict against the same work written directly with torch.

A tiny TorchScript model at batch 1: the library's predict is timed against a plain Python function
doing the same steps (array to tensor, call without gradients, tensor to array); prints the medians and
their ratio (target: at most 1.0).

    PYTHONPATH=build/python .venv/bin/python bench/torch_predict.py
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import torch

import tarvex


class Tiny(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(8, 4)

    def forward(self, x):
        return torch.relu(self.fc(x))


def direct_predict(model, x):
    with torch.no_grad():
        return [model(torch.from_numpy(x).to("cpu")).detach().cpu().numpy()]


def per_call_us(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) * 1e6 / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tiny.pt")
        torch.jit.save(torch.jit.script(Tiny().eval()), path)
        loaded = tarvex.load(path, framework_type="torchscript", logging_verbosity="WARNING")
        scripted = torch.jit.load(path).eval()
        x = np.random.random((1, 8)).astype(np.float32)
        assert np.allclose(loaded.predict(x)[0], direct_predict(scripted, x)[0])
        library, direct = [], []
        for _ in range(7):
            library.append(per_call_us(lambda: loaded.predict(x), calls))
            direct.append(per_call_us(lambda: direct_predict(scripted, x), calls))
        lib, dir_ = statistics.median(library), statistics.median(direct)
        print("LoadedModel.predict %.2f us, direct torch %.2f us, ratio %.3f (target <= 1.0)" % (lib, dir_, lib / dir_))


if __name__ == "__main__":
    main()

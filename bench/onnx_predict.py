"""What the ONNX adapter adds to ONNX Runtime.

Two models exported to ONNX at batch 1 (a small CNN, and torchvision's resnet18 with random weights),
each loaded with `tarvex.load(..., framework_type="onnx")`:

1. latency: `LoadedModel.predict(x)` against `InferenceSession.run(None, {name: x})` called directly on
   the adapter's own session with the same array, each call timed alone, alternating call by call (the
   side that goes first changes from round to round); prints both medians and the median of the paired
   differences, absolute and relative (target: at most 2 %, or 5 us);
2. benchmark: the mean that `LoadedModel.benchmark` reports against the same `predict` calls timed by a
   bare loop, in interleaved rounds; prints the medians of both and their ratio.

The machine may be busy with other work: the medians of interleaved rounds keep most of that out of the
figures. The runtime's intra-operator pool has as many threads as the library gives it on the CPU (the
physical cores); on a busy machine its spinning threads make every figure noisy, so `--threads N` runs
the same comparison with N threads instead.

    PYTHONPATH=build/python .venv/bin/python bench/onnx_predict.py [--rounds 9] [--threads N]
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import torch
import torchvision

import tarvex
from tarvex.frameworks import onnx_inferencer


class SmallCnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 16, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(16, 32, 3, stride=2, padding=1)
        self.fc = torch.nn.Linear(32, 10)

    def forward(self, x):
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        return self.fc(x.mean((2, 3)))


def export(module, shape, path):
    torch.onnx.export(module.eval(), torch.randn(*shape), path, input_names=["input"], output_names=["output"])


def paired_block(predict, run, x, feed, calls, predict_first):
    """`calls` pairs of one predict and one run, back to back, each call timed alone (ns)."""
    clock = time.perf_counter_ns
    library, direct = [], []
    for _ in range(calls):
        if predict_first:
            t0 = clock()
            predict(x)
            t1 = clock()
            run(None, feed)
            t2 = clock()
            library.append(t1 - t0)
            direct.append(t2 - t1)
        else:
            t0 = clock()
            run(None, feed)
            t1 = clock()
            predict(x)
            t2 = clock()
            direct.append(t1 - t0)
            library.append(t2 - t1)
    return library, direct


def bare_loop_ms(predict, batch, calls):
    start = time.perf_counter()
    for _ in range(calls):
        predict(x=batch)
    return (time.perf_counter() - start) * 1000.0 / calls


def measure(name, module, shape, folder, rounds, block, bench_calls):
    path = os.path.join(folder, name + ".onnx")
    export(module, shape, path)
    loaded = tarvex.load(path, framework_type="onnx", logging_verbosity="WARNING")
    inferencer = loaded._LoadedModel__inferencer
    session = inferencer.sess
    x = np.random.default_rng(0).random(shape, dtype=np.float32)
    feed = {session.get_inputs()[0].name: x}

    with torch.no_grad():
        expected = module(torch.from_numpy(x)).numpy()
    difference = float(np.abs(loaded.predict(x)[0] - expected).max())
    assert np.array_equal(loaded.predict(x)[0], session.run(None, feed)[0])

    # 1. latency of the handle's predict against the session's own run
    predict, run = loaded.predict, session.run
    paired_block(predict, run, x, feed, block, True)  # warm up
    library, direct = [], []
    for r in range(rounds):
        lib, dir_ = paired_block(predict, run, x, feed, block, predict_first=r % 2 == 0)
        library += lib
        direct += dir_
    lib_us, dir_us = statistics.median(library) / 1000.0, statistics.median(direct) / 1000.0
    # each pair ran back to back, so its difference is little disturbed by what the machine does meanwhile
    added = statistics.median(a - b for a, b in zip(library, direct)) / 1000.0
    verdict = "met" if added <= max(0.02 * dir_us, 5.0) else "NOT met"
    print("%s: LoadedModel.predict median %.2f us, InferenceSession.run median %.2f us (difference %+.2f us); "
          "median of paired differences %+.2f us (%+.2f %%): target %s  [%d pairs, max |onnx - torch| %.1e]"
          % (name, lib_us, dir_us, lib_us - dir_us, added, 100.0 * added / dir_us, verdict, len(library), difference),
          flush=True)

    # 2. the benchmark's reported mean against a bare loop over the same calls
    batch = [x]
    reported, bare = [], []
    for r in range(rounds):
        if r % 2:
            bare.append(bare_loop_ms(inferencer.predict, batch, bench_calls))
            reported.append(loaded.benchmark(batch_size=1, repetitions=bench_calls, warmup_calls=5, x=batch).batch_inf_time)
        else:
            reported.append(loaded.benchmark(batch_size=1, repetitions=bench_calls, warmup_calls=5, x=batch).batch_inf_time)
            bare.append(bare_loop_ms(inferencer.predict, batch, bench_calls))
    rep_ms, bare_ms = statistics.median(reported), statistics.median(bare)
    print("%s: benchmark mean %.2f us, bare loop %.2f us per call, ratio %.4f  [%d rounds of %d calls]"
          % (name, rep_ms * 1000, bare_ms * 1000, rep_ms / bare_ms, rounds, bench_calls), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--threads", type=int, default=None, help="intra-operator threads of the sessions")
    args = parser.parse_args()
    if args.threads:
        onnx_inferencer.NUM_OF_CPUS = args.threads  # what the adapter gives the CPU sessions
    print("intra-operator threads: %s" % onnx_inferencer.NUM_OF_CPUS, flush=True)
    torch.manual_seed(0)
    with tempfile.TemporaryDirectory() as folder:
        measure("small CNN", SmallCnn(), (1, 3, 32, 32), folder, args.rounds, block=500, bench_calls=500)
        measure("resnet18", torchvision.models.resnet18(weights=None), (1, 3, 224, 224), folder, args.rounds,
                block=20, bench_calls=20)


if __name__ == "__main__":
    main()

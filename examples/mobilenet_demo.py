"""The main job: make a small real model, load it with tarvex, predict, and benchmark it briefly.

torchvision's mobilenet_v2 (random weights) is scripted and saved as a TorchScript archive, loaded with
`tarvex.load`, asked for one prediction, and benchmarked over a few dozen calls.
"""
import os
import sys
import tempfile

import numpy as np
import torch
import torchvision

import tarvex


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "mobilenet_v2.pt")
        network = torchvision.models.mobilenet_v2(weights=None).eval()
        torch.jit.save(torch.jit.script(network), path)

        model = tarvex.load(path, input_dims=(3, 224, 224))  # the framework is detected
        image = np.random.random((1, 3, 224, 224)).astype(np.float32)
        logits, = model.predict(image)
        print("prediction: %d scores, best class %d" % (logits.shape[1], int(np.argmax(logits))))
        print(model.benchmark(batch_size=1, repetitions=repetitions, warmup_calls=5))


if __name__ == "__main__":
    main()

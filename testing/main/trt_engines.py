"""Engines in the TensorRT stand-in's description format (standins/tensorrt/_format.py) that the tests of
the engine module and of the adapter both build on."""
import numpy as np

W = np.array([[1.0, -2.0], [3.0, 4.0], [-5.0, 6.0]], np.float32)


def affine_relu(x):
    return np.maximum(x @ W, 0)


def binding(name, shape, is_input, dtype="float32"):
    return {"name": name, "dtype": dtype, "shape": list(shape), "input": is_input}


# An engine of one dynamic input x (n, 3) and one output y = relu(x @ W), profile n in 1..8, optimum 4.
AFFINE = {"name": "affine", "bindings": [binding("x", (-1, 3), True), binding("y", (-1, 2), False)],
          "profiles": [{"x": [[1, 3], [4, 3], [8, 3]]}],
          "layers": [{"name": "fc", "op": "matmul", "inputs": ["x"], "outputs": ["h"], "weights": W.tolist()},
                     {"name": "act", "op": "relu", "inputs": ["h"], "outputs": ["y"]}]}


def device_torch(cuda, made=None):
    """torch.empty(size, dtype, device) making "cuda" tensors in the PyCUDA stand-in's device memory: each
    tensor's storage is a device allocation of its own, freed when the tensor goes, as the memory of
    torch's CUDA allocator is (so the stand-in sees work queued on a released tensor). Records the
    devices asked for in `made`."""
    import weakref

    import torch

    def empty(size, dtype, device):
        if made is not None:
            made.append(device)
        nbytes = int(np.prod(size, dtype=np.int64)) * torch.empty((), dtype=dtype).element_size()
        allocation = cuda.mem_alloc(max(nbytes, 1))
        storage = cuda._device_bytes(allocation, nbytes, "torch.empty")
        tensor = torch.from_numpy(storage).view(dtype).reshape(tuple(size))
        weakref.finalize(tensor, allocation.free)
        return tensor
    return empty


# Arrays of the (6, 3) float32 values `v` in other memory layouts; each is taken as its values (a masked
# array as its data).
LAYOUTS = [
    ("Fortran order", lambda v: np.asfortranarray(v)),
    ("every second column", lambda v: np.repeat(v, 2, axis=1)[:, ::2]),
    ("every second row", lambda v: np.repeat(v, 2, axis=0)[::2]),
    ("reversed rows", lambda v: v[::-1].copy()[::-1]),
    ("reversed columns", lambda v: v[:, ::-1].copy()[:, ::-1]),
    ("transposed", lambda v: v.T.copy().T),
    ("broadcast row", lambda v: np.broadcast_to(v[:1], v.shape)),
    ("broadcast column", lambda v: np.broadcast_to(v[:, :1], v.shape)),
    ("masked", lambda v: np.ma.masked_array(v, mask=v > 0)),
    ("masked, reversed", lambda v: np.ma.masked_array(v[::-1].copy(), mask=v < 0)[::-1]),
]
LAYOUT_IDS = [c[0] for c in LAYOUTS]


def results_from_threads(call, inputs, threads=4):
    """Calls `call(x)` for every input of `inputs`, a dictionary keyed by (thread, call number), each
    thread making its own calls in order, all threads at once. Returns the results under the same keys;
    an error in a thread fails the caller."""
    import threading
    results, errors = {}, []

    def work(t):
        try:
            for key in sorted(k for k in inputs if k[0] == t):
                results[key] = call(inputs[key])
        except Exception as e:  # reported below
            errors.append(e)
    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(300)
    assert not any(worker.is_alive() for worker in workers) and errors == []
    return results

"""The stand-in's engine format and the network it describes.

A serialised engine is MAGIC, a line "tag:<major.minor of the TensorRT that built it>", then one JSON
document: {"name", "tag", "bindings": [{"name", "dtype", "shape", "input"}], "profiles": [{input name:
[min, opt, max]}], "layers": [{"name", "op", "inputs", "outputs", ...}]}. Like the engines the GPU runtime
writes, it begins with the bytes "ptrt": "p" is the pickle opcode PUT, whose argument is then no
number, so a pickle reader fails on it part way through its first opcode. `engine_bytes` writes one
from a description (missing profiles are made from the static input shapes) for tests to load.

Layer operations: "identity", "relu", "scale" (x * scale + shift), "matmul" (x @ weights + bias),
"add" (a + b), "fail" (fails on purpose when executed; passes its input on when shapes are inferred)
and "onnx" (a one-node ONNX graph run by ONNX Runtime; the ONNX parser makes one such layer per node). Any layer may carry "delay_ms".
"""
import base64
import json
import time

import numpy as np

MAGIC = b"ptrt\x00\x93TVX-TRT-STANDIN-ENGINE\n"


class FormatError(Exception):
    pass


class TagMismatch(FormatError):
    def __init__(self, text, assertion):
        super().__init__(text)
        self.assertion = assertion


class LayerFailure(Exception):
    def __init__(self, layer, text):
        super().__init__(text)
        self.layer = layer


def write(description, tag):
    body = dict(description, tag=tag)
    return MAGIC + b"tag:" + tag.encode() + b"\n" + json.dumps(body).encode()


def read(data, runtime_tag):
    if not data.startswith(MAGIC):
        raise TagMismatch("Magic tag does not match", "magicTagRead == kMAGIC_TAG")
    rest = data[len(MAGIC):]
    line, _, body = rest.partition(b"\n")
    if not line.startswith(b"tag:"):
        raise FormatError("Engine data is corrupted: no version tag")
    tag = line[4:].decode("ascii", "replace")
    if tag != runtime_tag:
        raise TagMismatch("Version tag does not match. Note: Current Version: %s, Serialized Engine Version: %s"
                          % (runtime_tag, tag), "stdVersionRead == kSERIALIZATION_VERSION")
    try:
        description = json.loads(body.decode())
        description["bindings"], description["profiles"], description["layers"]
    except (ValueError, KeyError, TypeError) as e:
        raise FormatError("Engine data is corrupted: %s" % e)
    return description


def engine_bytes(description, version=None):
    """A serialised engine of `description`; `version` is the TensorRT version that "built" it."""
    import tensorrt
    description = dict(description)
    if "profiles" not in description:
        description["profiles"] = [{b["name"]: [b["shape"]] * 3 for b in description["bindings"] if b["input"]}]
    tag = ".".join(str(version or tensorrt.__version__).split(".")[:2])
    return write(description, tag)


class Network:
    def __init__(self, description):
        self.layers = description["layers"]
        self._outputs = [b["name"] for b in description["bindings"] if not b["input"]]
        self._shapes = {}
        self._sessions = {}

    def output_shapes(self, input_shapes):
        key = tuple(sorted((name, tuple(shape)) for name, shape in input_shapes.items()))
        if key not in self._shapes:
            zeros = {name: np.zeros(shape, np.float32) for name, shape in input_shapes.items()}
            values = self._compute(zeros, None, inferring=True)
            self._shapes[key] = {name: tuple(int(d) for d in np.shape(values[name])) for name in self._outputs}
        return self._shapes[key]

    def run(self, inputs, profiler):
        return self._compute(dict(inputs), profiler, inferring=False)

    def _compute(self, values, profiler, inferring):
        times = []
        for layer in self.layers:
            started = time.perf_counter()
            args = [values[name] for name in layer.get("inputs", [])]
            results = self._layer(layer, args, inferring)
            if layer.get("delay_ms") and not inferring:
                time.sleep(layer["delay_ms"] / 1000.0)
            for name, value in zip(layer.get("outputs", []), results):
                values[name] = value
            times.append((layer["name"], (time.perf_counter() - started) * 1000.0))
        if profiler is not None:
            for name, ms in times:
                profiler.report_layer_time(name, ms)
        return values

    def _layer(self, layer, args, inferring):
        op = layer["op"]
        if op == "identity":
            return [args[0].copy()]
        if op == "relu":
            return [np.maximum(args[0], 0)]
        if op == "scale":
            return [args[0] * layer.get("scale", 1.0) + layer.get("shift", 0.0)]
        if op == "matmul":
            out = args[0] @ np.asarray(layer["weights"], np.float32)
            return [out + np.asarray(layer["bias"], np.float32) if "bias" in layer else out]
        if op == "add":
            return [args[0] + args[1]]
        if op == "fail":
            if inferring:
                return [args[0]]
            raise LayerFailure(layer["name"], "%s: MyelinCheckException: the layer failed on purpose" % layer["name"])
        if op == "onnx":
            return self._onnx(layer, args)
        raise LayerFailure(layer["name"], "unknown layer operation %r" % op)

    def _onnx(self, layer, args):
        session = self._sessions.get(layer["name"])
        if session is None:
            import onnxruntime
            model = base64.b64decode(layer["model"])
            options = onnxruntime.SessionOptions()  # one core: the stand-in device, not the whole machine
            options.intra_op_num_threads = options.inter_op_num_threads = 1
            session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
            self._sessions[layer["name"]] = session
        feed = {name: np.asarray(value, dtype=np.dtype(kind))
                for name, value, kind in zip(layer["inputs"], args, layer["input_types"])}
        return session.run(list(layer["outputs"]), feed)


_ONNX_TYPES = {1: ("float32", "float32"), 10: ("float16", "float16"), 6: ("int32", "int32"),
               7: ("int32", "int64"), 3: ("int8", "int8"), 9: ("bool", "bool")}


def from_onnx(data):
    """The network description of an ONNX model: its graph inputs, outputs and one layer that runs it."""
    import onnx
    import onnxruntime
    model = onnx.load_from_string(data)
    onnxruntime.InferenceSession(data, providers=["CPUExecutionProvider"])  # what the runtime cannot run fails here
    graph = model.graph
    initialised = {t.name for t in graph.initializer}

    def binding(value, is_input):
        kind = value.type.tensor_type.elem_type
        if kind not in _ONNX_TYPES:
            raise FormatError("%s: unsupported data type %s" % (value.name, onnx.TensorProto.DataType.Name(kind)))
        dims = [d.dim_value if d.HasField("dim_value") else -1 for d in value.type.tensor_type.shape.dim]
        return {"name": value.name, "dtype": _ONNX_TYPES[kind][0], "shape": dims, "input": is_input,
                "onnx_type": _ONNX_TYPES[kind][1]}

    inputs = [binding(v, True) for v in graph.input if v.name not in initialised]
    outputs = [binding(v, False) for v in graph.output]
    return {"name": graph.name or "onnx_engine", "bindings": inputs + outputs, "layers": _node_layers(model)}


def _node_layers(model):
    """One layer per graph node, as TensorRT reports the layers of a network it parsed: each a one-node
    ONNX model with the initialisers it reads, its values typed by ONNX shape inference."""
    import onnx
    from onnx import helper
    inferred = onnx.shape_inference.infer_shapes(model).graph
    types = {v.name: v.type.tensor_type.elem_type for v in list(inferred.input) + list(inferred.value_info)
             + list(inferred.output)}
    initialisers = {t.name: t for t in inferred.initializer}
    layers, names = [], set()
    for i, node in enumerate(inferred.node):
        name = node.name or "%s_%d" % (node.op_type, i)
        while name in names:
            name += "_"
        names.add(name)
        reads = [n for n in node.input if n and n not in initialisers]
        sub_inputs = [helper.make_tensor_value_info(n, types.get(n, onnx.TensorProto.FLOAT), None) for n in reads]
        sub_outputs = [helper.make_tensor_value_info(n, types.get(n, onnx.TensorProto.FLOAT), None)
                       for n in node.output if n]
        graph = helper.make_graph([node], name, sub_inputs, sub_outputs,
                                  [initialisers[n] for n in node.input if n in initialisers])
        sub = helper.make_model(graph, opset_imports=model.opset_import)
        sub.ir_version = model.ir_version
        layers.append({"name": name, "op": "onnx", "inputs": reads, "outputs": [o.name for o in sub_outputs],
                       "input_types": [_np_name(types.get(n, onnx.TensorProto.FLOAT)) for n in reads],
                       "model": base64.b64encode(sub.SerializeToString()).decode("ascii")})
    return layers


def _np_name(kind):
    if kind in _ONNX_TYPES:
        return _ONNX_TYPES[kind][1]
    from onnx import helper
    return np.dtype(helper.tensor_dtype_to_np_dtype(kind)).name

"""Host-only stand-in for the TensorRT runtime (test infrastructure: nothing runs on a GPU).

Engines are byte strings of the stand-in's own format (see `_format`): bindings with names, shapes
and data types, optimisation profiles, and layers computed with NumPy, or an ONNX graph computed with
ONNX Runtime when the engine was built from an ONNX file. Executions read and write "device" memory
through the PyCUDA stand-in, whose device memory is host memory, and run on its streams.
"""
import enum
import functools
import os
import time

import numpy as np

from . import _format

__version__ = os.environ.get("TENSORRT_STANDIN_VERSION", "8.4.1.5")


def _tag(version):
    return ".".join(str(version).split(".")[:2])


# ---- data types ---------------------------------------------------------------------------------

class DataType(enum.IntEnum):
    FLOAT = 0
    HALF = 1
    INT8 = 2
    INT32 = 3
    BOOL = 4


float32, float16, int8, int32 = DataType.FLOAT, DataType.HALF, DataType.INT8, DataType.INT32
bool = DataType.BOOL  # noqa: A001 - TensorRT's own name

_NP_TYPES = {DataType.FLOAT: np.float32, DataType.HALF: np.float16, DataType.INT8: np.int8,
             DataType.INT32: np.int32, DataType.BOOL: np.bool_}
_BY_NAME = {np.dtype(t).name: d for d, t in _NP_TYPES.items()}


def nptype(trt_type):
    return _NP_TYPES[DataType(trt_type)]


def volume(iterable):
    return functools.reduce(lambda x, y: x * y, iterable, 1)


def _dtype_of(name):
    return _BY_NAME[np.dtype(name).name]


# ---- logging, profiling, plug-ins ---------------------------------------------------------------

class ILogger:
    class Severity(enum.IntEnum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    def __init__(self):
        self._standin_initialised = True

    def log(self, severity, msg):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


_LETTERS = "FEWIV"


class Logger(ILogger):
    """TensorRT's stock logger: messages at or above its severity go to the process's standard error."""

    def __init__(self, min_severity=ILogger.Severity.WARNING):
        super().__init__()
        self.min_severity = ILogger.Severity(min_severity)

    def log(self, severity, msg):
        if int(severity) <= int(self.min_severity):
            os.write(2, ("[TRT] [%s] %s\n" % (_LETTERS[int(severity)], msg)).encode())


def _need_logger(logger, who):
    if not isinstance(logger, ILogger) or not getattr(logger, "_standin_initialised", False):
        raise TypeError("%s(): incompatible constructor arguments: the logger must be an initialised "
                        "tensorrt.ILogger" % who)
    return logger


def _say(logger, severity, msg):
    if logger is not None:
        logger.log(severity, msg)


class IProfiler:
    def __init__(self):
        self._standin_initialised = True

    def report_layer_time(self, layer_name, ms):
        raise NotImplementedError


class IPluginRegistry:
    plugin_creator_list = ()


_plugin_registry = IPluginRegistry()
plugin_library_calls = []  # (logger, namespace) of every init_libnvinfer_plugins call


def init_libnvinfer_plugins(logger, namespace):
    plugin_library_calls.append((logger, namespace))
    return True


def get_plugin_registry():
    return _plugin_registry


# ---- runtime, engine, execution context ---------------------------------------------------------

class IHostMemory:
    def __init__(self, data):
        self._data = bytes(data)
        self.nbytes = len(self._data)
        self.dtype = DataType.INT8

    def __bytes__(self):
        return self._data

    def __buffer__(self, flags):  # Python 3.12+
        return memoryview(self._data)

    def __len__(self):
        return self.nbytes


class Runtime:
    def __init__(self, logger):
        self._logger = _need_logger(logger, "Runtime")

    def deserialize_cuda_engine(self, serialized_engine):
        data = bytes(serialized_engine)
        try:
            description = _format.read(data, _tag(__version__))
        except _format.TagMismatch as e:
            _say(self._logger, ILogger.ERROR, "1: [stdArchiveReader.cpp::StdArchiveReader::40] Error Code 1: "
                 "Serialization (Serialization assertion %s failed.%s)" % (e.assertion, e))
            _say(self._logger, ILogger.ERROR, "4: [runtime.cpp::deserializeCudaEngine::50] Error Code 4: "
                 "Internal Error (Engine deserialization failed.)")
            return None
        except _format.FormatError as e:
            _say(self._logger, ILogger.ERROR, "1: [deserializer.cpp::deserialize::16] Error Code 1: "
                 "Serialization (%s)" % e)
            _say(self._logger, ILogger.ERROR, "4: [runtime.cpp::deserializeCudaEngine::50] Error Code 4: "
                 "Internal Error (Engine deserialization failed.)")
            return None
        _say(self._logger, ILogger.VERBOSE, "Deserialized engine %s" % description.get("name", ""))
        return ICudaEngine(description, self._logger)


class ICudaEngine:
    def __init__(self, description, logger):
        self._description = description
        self._logger = logger
        self._bindings = description["bindings"]
        self._profiles = description["profiles"]
        self._network = _format.Network(description)

    # -- facts --
    @property
    def name(self):
        return self._description.get("name", "")

    @property
    def num_bindings(self):
        return len(self._bindings) * len(self._profiles)

    @property
    def num_optimization_profiles(self):
        return len(self._profiles)

    @property
    def num_layers(self):
        return len(self._network.layers)

    @property
    def max_batch_size(self):
        return 1

    @property
    def has_implicit_batch_dimension(self):
        return False

    @property
    def device_memory_size(self):
        return int(self._description.get("device_memory_size", 0))

    def _binding(self, index):
        if isinstance(index, str):
            index = self.get_binding_index(index)
        if not 0 <= int(index) < self.num_bindings:
            raise IndexError("binding index %s out of range" % index)
        n = len(self._bindings)
        return int(index) // n, self._bindings[int(index) % n]

    def get_binding_index(self, name):
        n = len(self._bindings)
        for i in range(self.num_bindings):
            if self.get_binding_name(i) == name:
                return i
        return -1

    def get_binding_name(self, index):
        profile, binding = self._binding(index)
        return binding["name"] if profile == 0 else "%s [profile %d]" % (binding["name"], profile)

    def binding_is_input(self, index):
        return self._binding(index)[1]["input"]

    def get_binding_shape(self, index):
        return tuple(self._binding(index)[1]["shape"])

    def get_binding_dtype(self, index):
        return _dtype_of(self._binding(index)[1]["dtype"])

    def get_profile_shape(self, profile_index, binding):
        profile, entry = self._binding(binding)
        if not entry["input"]:
            raise RuntimeError("get_profile_shape: binding %r is not an input" % entry["name"])
        shapes = self._profiles[profile_index][entry["name"]]
        return [tuple(s) for s in shapes]

    def create_execution_context(self):
        return IExecutionContext(self)

    def serialize(self):
        return IHostMemory(_format.write(self._description, self._description["tag"]))


class IExecutionContext:
    def __init__(self, engine):
        self.engine = engine
        self.name = ""
        self._profiler = None
        self._profile = 0
        self._shapes = {}

    # -- profiles and shapes --
    @property
    def active_optimization_profile(self):
        return self._profile

    @active_optimization_profile.setter
    def active_optimization_profile(self, index):
        self._select(index)

    def set_optimization_profile_async(self, profile_index, stream_handle):
        return self._select(profile_index)

    def _select(self, index):
        if not 0 <= int(index) < self.engine.num_optimization_profiles:
            _say(self.engine._logger, ILogger.ERROR, "3: [executionContext.cpp::setOptimizationProfileInternal::"
                 "1328] Error Code 3: Internal Error (Profile index %s is out of range)" % index)
            return False
        self._profile = int(index)
        return True

    def _range(self, profile=None):
        n = len(self.engine._bindings)
        p = self._profile if profile is None else profile
        return range(p * n, (p + 1) * n)

    def _input_shapes(self, profile):
        return {self.engine._binding(i)[1]["name"]: self._shapes.get(i, self.engine.get_binding_shape(i))
                for i in self._range(profile) if self.engine.binding_is_input(i)}

    def get_binding_shape(self, index):
        profile, entry = self.engine._binding(index)
        if entry["input"]:
            return tuple(self._shapes.get(int(index), entry["shape"]))
        inputs = self._input_shapes(profile)
        if any(d < 0 for shape in inputs.values() for d in shape):
            return tuple(entry["shape"])
        return self.engine._network.output_shapes(inputs)[entry["name"]]

    def set_binding_shape(self, index, shape):
        profile, entry = self.engine._binding(index)
        shape = tuple(int(d) for d in shape)
        problem = None
        if not entry["input"]:
            problem = "binding %r is not an input" % entry["name"]
        elif profile != self._profile:
            problem = "binding %d does not belong to the active profile %d" % (index, self._profile)
        else:
            low, _, high = self.engine._profiles[profile][entry["name"]]
            if len(shape) != len(entry["shape"]) or any(
                    (fixed >= 0 and d != fixed) or not lo <= d <= hi
                    for d, fixed, lo, hi in zip(shape, entry["shape"], low, high)):
                problem = "shape %s of %r is outside the profile's range %s..%s" % (shape, entry["name"],
                                                                                     tuple(low), tuple(high))
        if problem:
            _say(self.engine._logger, ILogger.ERROR, "3: [executionContext.cpp::setBindingDimensions::944] "
                 "Error Code 3: API Usage Error (Parameter check failed: %s)" % problem)
            return False
        self._shapes[int(index)] = shape
        return True

    @property
    def all_binding_shapes_specified(self):
        return all(d >= 0 for shape in self._input_shapes(self._profile).values() for d in shape)

    # -- profiler --
    @property
    def profiler(self):
        return self._profiler

    @profiler.setter
    def profiler(self, profiler):
        if not isinstance(profiler, IProfiler) or not getattr(profiler, "_standin_initialised", False):
            raise TypeError("profiler must be an initialised tensorrt.IProfiler")
        self._profiler = profiler

    # -- execution --
    def execute_v2(self, bindings):
        work = self._prepare(bindings)
        if work is None:
            return False
        import pycuda.driver as cuda
        cuda._drain_all()  # the default stream waits for the others
        return work()[0]

    def execute_async_v2(self, bindings, stream_handle):
        work = self._prepare(bindings)
        if work is None:
            return False
        import pycuda.driver as cuda
        cuda._enqueue_on(cuda._stream_of(stream_handle), lambda start_ms: work()[1])
        return True

    def _error(self, text):
        _say(self.engine._logger, ILogger.ERROR, "3: [executionContext.cpp::enqueueInternal::318] Error Code 3: "
             "API Usage Error (Parameter check failed at: %s)" % text)

    def _prepare(self, bindings):
        """Checks the bindings as the enqueue does and returns the execution, or None after logging why not.

        The execution, done where the device works (see the PyCUDA stand-in), returns whether it
        succeeded and the device time it took: per layer, a launch and the bytes of the tensors the
        layer reads and writes at the device's memory speed (plus any "delay_ms" of the layer). The
        profiler is told these times, as TensorRT tells it the device's."""
        if not self.all_binding_shapes_specified:
            self._error("not all input dimensions are specified")
            return None
        bindings = list(bindings)
        try:
            import pycuda.driver as cuda
        except ImportError:
            self._error("no CUDA driver")
            return None
        plan = []
        for index in self._range():
            entry = self.engine._binding(index)[1]
            if index >= len(bindings) or not bindings[index]:
                self._error("bindings[%d] (%r) is a null address" % (index, self.engine.get_binding_name(index)))
                return None
            shape = self.get_binding_shape(index)
            dtype = np.dtype(nptype(self.engine.get_binding_dtype(index)))
            nbytes = volume(shape) * dtype.itemsize
            try:
                region = cuda._device_region(bindings[index], nbytes, "execute")
            except cuda.LogicError as e:
                self._error("bindings[%d] (%r) needs %d bytes: %s" % (index, entry["name"], nbytes, e))
                return None
            plan.append((entry, region, shape, dtype))
        profiler = self._profiler
        layers = self.engine._network.layers

        def run():
            # Every binding's memory is taken before anything is computed: a buffer released while the
            # execution was queued fails it (LogicError) with nothing written.
            memory = [(entry, region(), shape, dtype) for entry, region, shape, dtype in plan]
            values = {}
            for entry, data, shape, dtype in memory:
                if entry["input"]:
                    values[entry["name"]] = data.view(dtype).reshape(shape)
            try:
                results = self.engine._network.run(values, None)
            except _format.LayerFailure as e:
                _say(self.engine._logger, ILogger.ERROR, "1: [%s] Error Code 1: Myelin (%s)" % (e.layer, e))
                return False, cuda.LAUNCH_MS
            for entry, data, shape, dtype in memory:
                if not entry["input"]:
                    out = np.ascontiguousarray(results[entry["name"]], dtype=dtype)
                    data[:] = out.reshape(-1).view(np.uint8)
            times = [(layer["name"], _layer_ms(layer, results, cuda)) for layer in layers]
            if profiler is not None:
                for name, ms in times:
                    profiler.report_layer_time(name, ms)
            return True, sum(ms for _, ms in times)
        return run


def _layer_ms(layer, values, cuda):
    """Device time of one layer: its launch and the bytes of the tensors it reads and writes."""
    touched = sum(np.asarray(values[name]).nbytes for name in list(layer.get("inputs", [])) + list(layer.get(
        "outputs", [])) if name in values)
    return cuda.device_ms(touched) + float(layer.get("delay_ms", 0.0))


# ---- builder and ONNX parser --------------------------------------------------------------------

class NetworkDefinitionCreationFlag(enum.IntEnum):
    EXPLICIT_BATCH = 0
    EXPLICIT_PRECISION = 1


class BuilderFlag(enum.IntEnum):
    FP16 = 0
    INT8 = 1
    DEBUG = 2
    GPU_FALLBACK = 3
    STRICT_TYPES = 4
    REFIT = 5


class _Managed:
    __slots__ = ()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


class ITensor:
    def __init__(self, name, shape, dtype):
        self.name, self.shape, self.dtype = name, tuple(shape), dtype


class INetworkDefinition(_Managed):
    def __init__(self, flags):
        self.flags = flags
        self.name = "network"
        self._description = None

    @property
    def num_inputs(self):
        return 0 if self._description is None else sum(b["input"] for b in self._description["bindings"])

    @property
    def num_outputs(self):
        return 0 if self._description is None else sum(not b["input"] for b in self._description["bindings"])

    @property
    def num_layers(self):
        return 0 if self._description is None else len(self._description["layers"])

    def _tensors(self, is_input):
        return [b for b in (self._description or {"bindings": []})["bindings"] if b["input"] == is_input]

    def get_input(self, index):
        b = self._tensors(True)[index]
        return ITensor(b["name"], b["shape"], _dtype_of(b["dtype"]))

    def get_output(self, index):
        b = self._tensors(False)[index]
        return ITensor(b["name"], b["shape"], _dtype_of(b["dtype"]))


class ParserError:
    def __init__(self, desc):
        self._desc = desc

    def desc(self):
        return self._desc

    def __str__(self):
        return "In node -1 (parseGraph): INVALID_GRAPH: %s" % self._desc


class OnnxParser(_Managed):
    def __init__(self, network, logger):
        self._network = network
        self._logger = _need_logger(logger, "OnnxParser")
        self._errors = []

    @property
    def num_errors(self):
        return len(self._errors)

    def get_error(self, index):
        return self._errors[index]

    def clear_errors(self):
        self._errors = []

    def parse_from_file(self, model):
        with open(model, "rb") as f:
            return self.parse(f.read())

    def parse(self, model, path=None):
        try:
            self._network._description = _format.from_onnx(bytes(model))
        except Exception as e:  # everything the ONNX reader or the runtime objects to
            self._errors.append(ParserError("%s: %s" % (type(e).__name__, e)))
            _say(self._logger, ILogger.ERROR, "ModelImporter.cpp:773: Failed to parse ONNX model: %s" % e)
            return False
        _say(self._logger, ILogger.INFO, "Parsed an ONNX graph with %d inputs" % self._network.num_inputs)
        return True


class IOptimizationProfile:
    def __init__(self):
        self._shapes = {}

    def set_shape(self, input, min, opt, max):  # noqa: A002 - TensorRT's own keywords
        self._shapes[input] = [tuple(int(d) for d in s) for s in (min, opt, max)]

    def get_shape(self, input):  # noqa: A002
        return self._shapes.get(input, [])


class IBuilderConfig(_Managed):
    def __init__(self):
        self.max_workspace_size = 0
        self._flags = set()
        self._profiles = []

    def set_flag(self, flag):
        self._flags.add(BuilderFlag(flag))

    def clear_flag(self, flag):
        self._flags.discard(BuilderFlag(flag))

    def get_flag(self, flag):
        return BuilderFlag(flag) in self._flags

    def add_optimization_profile(self, profile):
        self._profiles.append(profile)
        return len(self._profiles) - 1

    @property
    def num_optimization_profiles(self):
        return len(self._profiles)


class Builder(_Managed):
    """TensorRT 8's builder: `fp16_mode` and `max_workspace_size` are gone from it (assigning them fails)."""

    __slots__ = ("_logger", "max_batch_size")

    def __init__(self, logger):
        self._logger = _need_logger(logger, "Builder")
        self.max_batch_size = 1

    platform_has_fast_fp16 = True
    platform_has_fast_int8 = False

    def create_network(self, flags=0):
        return INetworkDefinition(flags)

    def create_builder_config(self):
        return IBuilderConfig()

    def create_optimization_profile(self):
        return IOptimizationProfile()

    def build_serialized_network(self, network, config):
        description = self._plan(network, config)
        return None if description is None else IHostMemory(_format.write(description, _tag(__version__)))

    def build_engine(self, network, config):
        description = self._plan(network, config)
        return None if description is None else ICudaEngine(description, self._logger)

    def _plan(self, network, config):
        if network._description is None or not network.num_outputs:
            _say(self._logger, ILogger.ERROR, "4: [network.cpp::validate::2633] Error Code 4: Internal Error "
                 "(Network must have at least one output)")
            return None
        description = dict(network._description, tag=_tag(__version__))
        inputs = [b for b in description["bindings"] if b["input"]]
        profiles = []
        for profile in config._profiles or [None]:
            shapes = {}
            for b in inputs:
                given = profile.get_shape(b["name"]) if profile is not None else []
                if not given:
                    if any(d < 0 for d in b["shape"]):
                        _say(self._logger, ILogger.ERROR, "4: [network.cpp::validate::2965] Error Code 4: Internal "
                             "Error (%s: dynamic input is missing dimensions in profile 0.)" % b["name"])
                        return None
                    given = [tuple(b["shape"])] * 3
                low, opt, high = given
                if not (len(low) == len(opt) == len(high) == len(b["shape"])) or any(
                        not lo <= o <= hi or (f >= 0 and not lo == o == hi == f)
                        for lo, o, hi, f in zip(low, opt, high, b["shape"])):
                    _say(self._logger, ILogger.ERROR, "4: [optimizationProfile.cpp::validate] Error Code 4: "
                         "Internal Error (%s: invalid profile shapes %s)" % (b["name"], given))
                    return None
                shapes[b["name"]] = [list(s) for s in given]
            profiles.append(shapes)
        description["profiles"] = profiles
        description["precision"] = "fp16" if BuilderFlag.FP16 in config._flags else "fp32"
        started = time.perf_counter()
        _say(self._logger, ILogger.INFO, "Engine built in %.3f seconds" % (time.perf_counter() - started))
        return description

import pickle

import numpy as np
import pydantic
import pytest

import tarvex
from tarvex import FrameworkType
from tarvex.common.abstractions.schema import Schema
from tarvex.common.data_classes import inferencer_benchmark_result
from tarvex.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from tarvex.common.data_classes.tensor_metadata import TensorMetadata

FIELDS = [
    "batch_size", "batch_inf_time", "batch_inf_time_variance", "system_startpoint_memory_used",
    "model_memory_used", "post_inference_memory_used", "total_memory_size", "throughput", "sample_inf_time",
    "include_io", "framework_type", "framework_version", "inference_hardware", "tarvex_version", "date", "ctime",
    "h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance",
]

WORKED_EXAMPLE = """<ModelBenchmarks: {
    "batch_size": 1,
    "batch_inf_time": "33.69 ms",
    "batch_inf_time_variance": "24.90 ms",
    "system_startpoint_memory_used": null,
    "model_memory_used": null,
    "post_inference_memory_used": null,
    "total_memory_size": null,
    "throughput": "29.68 fps",
    "sample_inf_time": "33.69 ms",
    "include_io": null,
    "framework_type": null,
    "framework_version": null,
    "inference_hardware": null,
    "tarvex_version": "3.6.0",
    "date": null,
    "ctime": null,
    "h_to_d_mean": null,
    "d_to_h_mean": null,
    "h_to_d_variance": null,
    "d_to_h_variance": null
}>"""


def example():
    return ModelBenchmarks(batch_size=1, batch_inf_time=33.687615394592285, batch_inf_time_variance=24.89509298527537,
                           model_memory_used=None, throughput=29.684499430628303, sample_inf_time=33.687615394592285)


def test_schema_is_a_validation_base():
    assert issubclass(Schema, pydantic.BaseModel)
    assert Schema.__doc__.split("\n")[1].strip() == "A base class for all of Vesk's model classes."
    assert issubclass(TensorMetadata, Schema) and issubclass(ModelBenchmarks, Schema)


def test_version_text_everywhere():
    assert tarvex.__version__ == tarvex.tarvex_version == inferencer_benchmark_result.tarvex_version == "3.6.0"
    assert ModelBenchmarks().tarvex_version == "3.6.0"


@pytest.mark.parametrize("datatype", [np.float32, np.dtype("float32"), np.dtype("int64")])
def test_tensor_metadata_keeps_what_was_given(datatype):
    meta = TensorMetadata(name="input", datatype=datatype, shape=["batch", 3, 224, 224])
    assert meta.datatype is datatype or meta.datatype == datatype
    assert meta.shape == ("batch", 3, 224, 224)
    assert list(meta.dict()) == ["name", "datatype", "shape"]


@pytest.mark.parametrize("kwargs", [
    dict(name="x", datatype=np.float32),                  # shape missing
    dict(name="x", datatype=np.float32, shape=[None, 3]),  # None is no dimension
    dict(name="x", datatype=3, shape=[1]),                # neither dtype nor class
    dict(datatype=np.float32, shape=[1]),                 # name missing
    dict(name="x", datatype=np.float32, shape=[1.5, 3]),  # a fraction is no dimension (was cut to 1)
    dict(name="x", datatype=np.float32, shape=(2, np.float64(3.0))),
])
def test_tensor_metadata_rejects(kwargs):
    with pytest.raises(pydantic.ValidationError):
        TensorMetadata(**kwargs)


def test_tensor_metadata_keeps_integer_like_dimensions():
    meta = TensorMetadata(name="x", datatype=np.float32, shape=(np.int64(2), "batch", 3))
    assert meta.shape == (2, "batch", 3)


def test_benchmark_record_fields_and_defaults():
    record = ModelBenchmarks()
    assert list(record.dict()) == FIELDS
    assert [k for k, v in record.dict().items() if v is not None] == ["tarvex_version"]
    printed = str(record)
    assert printed.count("null") == 19 and '"tarvex_version": "3.6.0"' in printed


def test_worked_example_prints_exactly():
    record = example()
    assert str(record) == WORKED_EXAMPLE
    assert repr(record) == WORKED_EXAMPLE and "%s" % [record] == "[%s]" % WORKED_EXAMPLE
    assert record.batch_inf_time == 33.687615394592285  # stored unrounded
    assert '"29.68 fps",' in str(record) and '"33.69 ms",' in str(record)


@pytest.mark.parametrize("field, value, shown", [
    ("batch_inf_time", 5, '"5.00 ms"'),
    ("batch_inf_time", 2.675, '"2.67 ms"'),
    ("batch_inf_time", 0.125, '"0.12 ms"'),
    ("batch_inf_time", 1e20, '"100000000000000000000.00 ms"'),
    ("batch_inf_time", -0.001, '"-0.00 ms"'),
    ("batch_inf_time", float("nan"), '"nan ms"'),
    ("batch_inf_time", float("-inf"), '"-inf ms"'),
    ("batch_inf_time", np.float64(1.005), '"1.00 ms"'),
    ("h_to_d_variance", 1.5, '"1.50 ms"'),
    ("total_memory_size", 1024, '"1024.00 mb"'),
    ("model_memory_used", 3.14159, '"3.14 mb"'),
    ("throughput", 29.684499430628303, '"29.68 fps"'),
    ("batch_size", 8, "8"),
    ("ctime", 1700000000, "1700000000"),
    ("include_io", True, "true"),
    ("framework_version", "\u00e9\U0001F600", '"\\u00e9\\ud83d\\ude00"'),
])
def test_printed_values(field, value, shown):
    assert '"%s": %s' % (field, shown) in str(ModelBenchmarks(**{field: value}))


def test_conversions_and_rebuilding():
    record = ModelBenchmarks(batch_inf_time=5, framework_type=FrameworkType.ONNX, model_memory_used=None,
                             tarvex_version="9.9.9")
    assert record.batch_inf_time == 5.0 and isinstance(record.batch_inf_time, float)
    assert record.framework_type == "onnx" and type(record.framework_type) is str
    rebuilt = ModelBenchmarks(**record.dict())
    assert rebuilt.dict() == record.dict() and rebuilt.tarvex_version == "9.9.9"
    assert ModelBenchmarks(tarvex_version=None).tarvex_version is None
    with pytest.raises(pydantic.ValidationError):
        ModelBenchmarks(batch_size="many")


def test_records_survive_pickling():
    record = example()
    assert pickle.loads(pickle.dumps(record)).dict() == record.dict()
    meta = TensorMetadata(name="x", datatype=np.dtype("float32"), shape=[1, 2])
    assert pickle.loads(pickle.dumps(meta)) == meta

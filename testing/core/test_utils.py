"""tarvex.common.utils: its top level, the memory readers, safe_lookup and cached_property."""
import importlib.util
import textwrap
import types

import numpy as np
import pytest

import tarvex
from tarvex.common import utils
from tarvex.common.exceptions import MappingKeyError

from conftest import banner_line

MODULE_NAMES = [
    "os", "time", "abstractmethod", "Thread", "InferenceHardware", "InvalidInferenceHardware", "MappingKeyError",
    "GPUtil", "jtop", "Timer", "CPUTimer", "GPUTimer", "get_timer", "CaptureWrites", "PipePrinter",
    "GPUtilWrapper", "jtopWrapper", "safe_lookup", "cached_property",
]
GPU_KEYS = "['used', 'free', 'util', 'total']"
BOARD_KEYS = "['used', 'shared', 'unit', 'total']"


def test_module_binds_its_names_in_order():
    optional = {"GPUtil", "jtop"}
    expected = [n for n in MODULE_NAMES if n not in optional or importlib.util.find_spec(n) is not None]
    assert [n for n in vars(utils) if not n.startswith("__")] == expected
    assert utils.InferenceHardware is tarvex.InferenceHardware


def write_package(folder, name, body):
    (folder / (name + ".py")).write_text(textwrap.dedent(body))


@pytest.mark.parametrize("gputil_body, jtop_body, expected", [
    # The package's start-up banner comes first when the import succeeds; an interrupt stops it before.
    ("raise RuntimeError('no driver')", "raise ImportError('no board')", [banner_line(), "GPUtil=False jtop=False"]),
    ("def getGPUs(): return []", "raise ValueError('bad config')", [banner_line(), "GPUtil=True jtop=False"]),
    ("raise KeyboardInterrupt", "", ["interrupted, module left: False"]),
])
def test_optional_imports_drop_errors_but_not_interrupts(python_child, tmp_path, gputil_body, jtop_body, expected):
    write_package(tmp_path, "GPUtil", gputil_body)
    write_package(tmp_path, "jtop", jtop_body)
    proc = python_child("""
import sys
try:
    import tarvex  # the hardware probe imports GPUtil too
    import tarvex.common.utils as u
except KeyboardInterrupt:
    print('interrupted, module left:', 'tarvex.common.utils' in sys.modules)
else:
    print('GPUtil=%s jtop=%s' % (hasattr(u, 'GPUtil'), hasattr(u, 'jtop')))
""", env={"PYTHONPATH": str(tmp_path)})
    assert proc.stdout.splitlines() == expected


def test_readers_over_a_reported_gpu_and_board(python_child, tmp_path):
    write_package(tmp_path, "GPUtil", """
        class GPU:
            memoryUsed, memoryFree, memoryUtil, memoryTotal = 1500.0, 6500.0, 0.1875, 8000.0
        def getGPUs():
            return [GPU()]
    """)
    write_package(tmp_path, "jtop", """
        events = []
        class jtop:
            def __init__(self):
                events.append('new')
            def start(self):
                events.append('start')
                self.ram = {'use': 4096, 'shared': 1024, 'unit': 'k', 'tot': 8192}
            def close(self):
                events.append('close')
    """)
    python_child("""
import jtop
from tarvex.common.utils import GPUtilWrapper, jtopWrapper
del jtop.events[:]  # the hardware probe at import has opened its own client
gpu, = GPUtilWrapper.getGPUs()
assert [GPUtilWrapper.get_memory(gpu), GPUtilWrapper.get_memory(gpu, 'total')] == [1500.0, 8000.0]
assert [jtopWrapper.get_memory(), jtopWrapper.get_memory(attr='total')] == [4.0, 8.0]
assert jtop.events == ['new', 'start', 'close'] * 2, jtop.events
""", env={"PYTHONPATH": str(tmp_path)})


@pytest.mark.parametrize("attr, expected", [
    ("used", 1500.0), ("free", 6500.0), ("util", 0.1875), ("total", 8000.0),
])
def test_gpu_memory_reads_the_mapped_attribute(attr, expected):
    gpu = types.SimpleNamespace(memoryUsed=1500.0, memoryFree=6500.0, memoryUtil=0.1875, memoryTotal=8000.0)
    assert utils.GPUtilWrapper.get_memory(gpu, attr) == expected


def test_gpu_memory_errors():
    with pytest.raises(MappingKeyError, match=r"^Keyword 'USED' did not correspond to possible keys: %s$"
                       % GPU_KEYS.replace("[", r"\[")):
        utils.GPUtilWrapper.get_memory(object(), "USED")
    with pytest.raises(AttributeError):
        utils.GPUtilWrapper.get_memory(object())


def test_readers_without_the_packages(monkeypatch):
    monkeypatch.delattr(utils, "GPUtil", raising=False)
    monkeypatch.delattr(utils, "jtop", raising=False)
    with pytest.raises(NameError, match="'GPUtil'"):
        utils.GPUtilWrapper.getGPUs()
    with pytest.raises(NameError, match="'jtop'"):
        utils.jtopWrapper.get_memory()
    # An unknown key fails before the board is looked for.
    with pytest.raises(MappingKeyError) as err:
        utils.jtopWrapper.get_memory("free")
    assert str(err.value) == "Keyword 'free' did not correspond to possible keys: " + BOARD_KEYS


def test_board_client_is_closed_when_a_reading_fails(monkeypatch):
    clients = []

    class Client:
        def __init__(self):
            self.closed = False
            clients.append(self)

        def start(self):
            self.ram = {"use": 2048}

        def close(self):
            self.closed = True

    monkeypatch.setattr(utils, "jtop", types.SimpleNamespace(jtop=Client), raising=False)
    assert utils.jtopWrapper.get_memory() == 2.0
    with pytest.raises(KeyError):
        utils.jtopWrapper.get_memory("total")
    assert [c.closed for c in clients] == [True, True]


@pytest.mark.parametrize("mapping, key, keys_text", [
    ({"a": 1}, "b", "['a']"),
    ({"a": None}, "a", "['a']"),
    ({}, "a", "[]"),
    ({1: "x", "b": 2}, 3, "[1, 'b']"),
])
def test_safe_lookup_missing(mapping, key, keys_text):
    with pytest.raises(MappingKeyError) as err:
        utils.safe_lookup(mapping, key)
    assert str(err.value) == "Keyword '%s' did not correspond to possible keys: %s" % (key, keys_text)


@pytest.mark.parametrize("value", [0, "", False, np.zeros(3)])
def test_safe_lookup_returns_falsy_values_as_they_are(value):
    assert utils.safe_lookup({"k": value}, "k") is value


@pytest.fixture
def counted():
    """A class whose cached property `value` counts its runs and returns what `result` holds."""
    class Counted:
        runs = 0
        result = "computed"

        @utils.cached_property
        def value(self):
            Counted.runs += 1
            if isinstance(Counted.result, Exception):
                raise Counted.result
            return Counted.result

        alias = value  # the same descriptor under another name
    return Counted


def test_cached_property_runs_once_per_instance(counted):
    first, second = counted(), counted()
    assert [first.value, first.value, second.value] == ["computed"] * 3
    assert counted.runs == 2
    assert vars(first) == {"value": "computed"}
    del first.value
    assert first.value == "computed" and counted.runs == 3


@pytest.mark.parametrize("result, runs_after_two_reads", [(None, 1), (ValueError("boom"), 2)])
def test_cached_property_keeps_none_but_not_errors(counted, result, runs_after_two_reads):
    counted.result = result
    obj = counted()
    for _ in range(2):
        if isinstance(result, Exception):
            with pytest.raises(ValueError, match="boom"):
                obj.value
        else:
            assert obj.value is None
    assert counted.runs == runs_after_two_reads


def test_cached_property_edges(counted):
    preset = counted()
    preset.value = "preset"
    assert preset.value == "preset" and counted.runs == 0

    aliased = counted()
    assert [aliased.alias, aliased.alias] == ["computed"] * 2
    assert counted.runs == 2 and vars(aliased) == {"value": "computed"}

    with pytest.raises(AttributeError):
        counted.value  # runs with None as the instance, then cannot store on None
    counted.result = RuntimeError("class read")
    with pytest.raises(RuntimeError, match="class read"):
        counted.value

"""The CPU and GPU timers of tarvex.common.utils and get_timer (the GPU timer over the PyCUDA stand-in)."""
import importlib.util
import os
import sys
import time

import pytest

from tarvex import InferenceHardware
from tarvex.common import utils
from tarvex.common.exceptions import InvalidInferenceHardware
from tarvex.common.utils import CPUTimer, GPUTimer, Timer, get_timer

STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "standins")


def now_ms():
    """The clock the CPU timer and the stand-in's events read, in milliseconds. A reading must lie
    within the time that passed around it, however long the process waited for the processor: a
    reading in other units or from the first start falls outside it."""
    return time.perf_counter() * 1000


@pytest.mark.parametrize("hardware, stream", [("cpu", None), (InferenceHardware.CPU, object())])
def test_cpu_timer_measures_a_sleep(hardware, stream):
    timer = get_timer(hardware, stream=stream)
    assert type(timer) is CPUTimer and timer.device == "cpu"
    before = now_ms()
    timer.start()
    time.sleep(0.05)
    assert 49.0 <= timer.stop() <= now_ms() - before


def test_cpu_timer_readings():
    timer = CPUTimer()
    assert vars(timer) == {"_device": "cpu", "starter": 0.0}
    # Never started: the counter's own reading, on the clock time.perf_counter reads.
    before = now_ms()
    raw = timer.stop()
    assert before <= raw <= now_ms()

    timer.start()
    time.sleep(0.02)
    first = timer.stop()
    time.sleep(0.02)
    second = timer.stop()
    assert 19.0 <= first and second >= first + 19.0
    before = now_ms()
    timer.start()  # a new start: the reading counts from here
    assert timer.stop() <= now_ms() - before


def test_timer_base():
    base = Timer("cpu")
    assert base.device == "cpu"
    for method in (base.start, base.stop):
        with pytest.raises(NotImplementedError) as err:
            method()
        assert err.value.args == ()
    assert Timer.start.__isabstractmethod__ and Timer.stop.__isabstractmethod__
    with pytest.raises(AttributeError):
        base.device = "cuda"

    class Partial(Timer):  # the marks are not enforced
        pass
    assert Partial(7).device == 7


@pytest.mark.parametrize("hardware", ["GPU", "CPU", "tpu", None, 0])
def test_get_timer_rejects_other_hardware(hardware):
    with pytest.raises(InvalidInferenceHardware) as err:
        get_timer(hardware)
    assert err.value.args == (hardware,) and str(err.value) == str(hardware)


def test_get_timer_default_is_invalid():
    with pytest.raises(InvalidInferenceHardware, match="^None$"):
        get_timer()


def test_cpu_timing_does_not_load_pycuda(python_child):
    python_child("""
import sys
from tarvex.common.utils import get_timer
# the hardware probe at import may have asked PyCUDA for the CUDA version; timing must not need it
for name in [m for m in sys.modules if m.split('.')[0] == 'pycuda']:
    del sys.modules[name]
timer = get_timer('cpu')
timer.start()
timer.stop()
assert not [m for m in sys.modules if m.split('.')[0] == 'pycuda'], sorted(sys.modules)
""", env={"PYTHONPATH": STANDINS})


@pytest.mark.skipif(importlib.util.find_spec("pycuda") is not None, reason="PyCUDA is installed")
def test_gpu_timer_without_pycuda():
    with pytest.raises(ImportError):
        get_timer(InferenceHardware.GPU)


@pytest.fixture
def cuda(monkeypatch):
    """The stand-in's pycuda.driver, with events that remember the stream they were recorded on."""
    monkeypatch.syspath_prepend(STANDINS)
    import pycuda.driver as driver

    class Event(driver.Event):
        def record(self, stream=None):
            self.stream = stream
            return super().record(stream)

    monkeypatch.setattr(driver, "Event", Event)
    yield driver
    for name in [m for m in sys.modules if m.split(".")[0] == "pycuda"]:
        del sys.modules[name]


class CountingStream:
    def __init__(self, cuda):
        self.inner = cuda.Stream()
        self.synchronized = 0

    def synchronize(self):
        self.synchronized += 1
        self.inner.synchronize()


def test_gpu_timer_on_the_default_stream(cuda, monkeypatch):
    timer = get_timer("gpu")
    import pycuda.autoprimaryctx as primary
    syncs = []
    monkeypatch.setattr(primary.context, "synchronize", lambda: syncs.append(1))
    assert type(timer) is GPUTimer and timer.device == "cuda"
    assert timer.device_context is primary.context and timer.cuda is cuda
    with pytest.raises(cuda.LogicError):
        timer.stop()  # the start event was never recorded
    before = now_ms()
    timer.start()
    time.sleep(0.02)
    assert 19.0 <= timer.stop() <= now_ms() - before
    assert timer.starter.stream is None and timer.ender.stream is None and len(syncs) == 2


def test_gpu_timer_on_a_given_stream(cuda):
    cuda.init()
    context = cuda.Device(0).retain_primary_context()
    context.push()
    try:
        stream = CountingStream(cuda)
        timer = get_timer(InferenceHardware.GPU, stream=stream)
        assert "pycuda.autoprimaryctx" not in sys.modules and not hasattr(timer, "device_context")
        before = now_ms()
        timer.start()
        time.sleep(0.02)
        first = timer.stop()
        second = timer.stop()
        assert 19.0 <= first <= second <= now_ms() - before
        assert timer.starter.stream is stream and timer.ender.stream is stream and stream.synchronized == 2
        assert GPUTimer(device=3, stream=stream).device == 3
    finally:
        context.pop()

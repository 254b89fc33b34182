"""The CUDA driver layer of the stand-in, on the host.

"Device" memory is host memory: an allocation is a byte array whose address is what `int()` gives,
so device addresses can be handed around as integers the way the real driver's are.

The device works beside the host, as a GPU does. Work queued on a stream (asynchronous copies, event
records, whatever another package enqueues through `_enqueue_on`) is done in order on the stream's own
worker thread, apart from the calling thread, so an asynchronous call returns before its work is done
and the caller waits for it only through a stream, context or event synchronisation. Each piece of
work takes device time modelled from the work itself (the bytes it copies, or what the work reports,
such as an engine's layers), not the host CPU time that doing it here happens to take: the stream's
device clock advances by that time, events take their stamps (milliseconds on the host's performance
counter) from it, and the worker holds each piece of work until the wall clock has reached its end,
so nothing is seen done sooner than the device would do it. A busy host therefore delays the results,
never the device times. Contexts form one stack per thread.

Queued work holds no claim on the memory it reads or writes, as on a GPU: a device allocation (or a
page-locked host buffer) that is freed, or collected, before the stream reaches the work is not
touched; the work fails with a LogicError naming the released memory, raised by the next
synchronisation on the stream, as the device reports a fault of a launch. Pageable host memory is
staged by the driver when the copy is queued (held here until the copy is done).
"""
import collections
import ctypes
import threading
import time
import weakref

import numpy as np

CUDA_VERSION = (11, 4, 0)


class Error(Exception):
    pass


class LogicError(Error):
    pass


class RuntimeError(Error):  # noqa: A001 - the driver's own name
    pass


_initialised = False
_threads = threading.local()


def init(flags=0):
    global _initialised
    _initialised = True


def get_version():
    return CUDA_VERSION


def get_driver_version():
    major, minor, _ = CUDA_VERSION
    return major * 1000 + minor * 10


def _need_init(what):
    if not _initialised:
        raise LogicError("%s failed: initialization error" % what)


def _stack():
    stack = getattr(_threads, "stack", None)
    if stack is None:
        stack = _threads.stack = []
    return stack


def _need_context(what):
    _need_init(what)
    if not _stack():
        raise LogicError("explicit_context_dependent failed: invalid device context - no currently active context?")


class Device:
    def __init__(self, ordinal):
        _need_init("cuDeviceGet")
        if not isinstance(ordinal, int) or not 0 <= ordinal < Device.count():
            raise LogicError("cuDeviceGet failed: invalid device ordinal")
        self.ordinal = ordinal

    @staticmethod
    def count():
        _need_init("cuDeviceGetCount")
        return 1

    def name(self):
        return "Stand-in GPU %d" % self.ordinal

    def retain_primary_context(self):
        return Context(self)

    def make_context(self, flags=0):
        """A new context on this device, pushed onto the calling thread's stack."""
        context = Context(self)
        context.push()
        return context


class Context:
    def __init__(self, device):
        self._device = device

    def get_device(self):
        return self._device

    def push(self):
        _need_init("cuCtxPushCurrent")
        _stack().append(self)

    @staticmethod
    def pop():
        """Takes the current context off the calling thread's stack."""
        stack = _stack()
        if not stack:
            raise LogicError("cuCtxPopCurrent failed: invalid device context")
        stack.pop()

    @staticmethod
    def get_current():
        stack = _stack()
        return stack[-1] if stack else None

    def detach(self):
        stack = _stack()
        if stack and stack[-1] is self:
            stack.pop()

    @staticmethod
    def synchronize():
        _need_context("cuCtxSynchronize")
        _drain_all()


# ---- device memory ------------------------------------------------------------------------------

_allocations = weakref.WeakValueDictionary()  # address -> DeviceAllocation


class DeviceAllocation:
    def __init__(self, nbytes):
        self._bytes = np.zeros(max(int(nbytes), 1), dtype=np.uint8)
        self.size = int(nbytes)
        self._address = self._bytes.ctypes.data
        _allocations[self._address] = self

    def __int__(self):
        return self._address

    __index__ = __int__

    def free(self):
        _allocations.pop(self._address, None)
        self._bytes = None


def _allocation_at(address):
    """The live allocation holding `address` and the offset into it, or (None, None)."""
    for base, allocation in list(_allocations.items()):
        if base <= address < base + max(allocation.size, 1) and allocation._bytes is not None:
            return allocation, address - base
    return None, None


def mem_alloc(nbytes):
    _need_context("cuMemAlloc")
    nbytes = int(nbytes)
    if nbytes <= 0:  # the driver allocates no empty block
        raise LogicError("cuMemAlloc failed: invalid argument")
    return DeviceAllocation(nbytes)


_pinned = weakref.WeakValueDictionary()  # id -> page-locked host array (the owner of its memory)


def pagelocked_empty(shape, dtype, order="C", mem_flags=0):
    _need_context("cuMemHostAlloc")
    array = np.empty(shape, dtype=dtype, order=order)
    _pinned[id(array)] = array
    return array


def _device_bytes(address, nbytes, what):
    """The bytes [address, address + nbytes) of one live allocation, as a writable uint8 array."""
    return _device_region(address, nbytes, what)()


def _released(what, address):
    return LogicError("%s failed: the memory at %#x was released while the work was queued" % (what, int(address)))


def _device_region(address, nbytes, what, foreign=False):
    """Device memory [address, address + nbytes) as work queued now finds it: a function that gives its
    bytes (a writable uint8 array) when the work runs. A stand-in allocation is held only weakly: freed or
    collected by then, the function raises LogicError instead. With `foreign`, an address outside every
    allocation is memory of another owner (a tensor's storage), taken by its address."""
    address = int(address)
    allocation, offset = _allocation_at(address)
    if allocation is None:
        if foreign and not any(base <= address < base + max(a.size, 1) for base, a in list(_allocations.items())):
            return lambda: _foreign_bytes(address, nbytes)
        raise LogicError("%s failed: invalid device pointer" % what)
    if offset + nbytes > allocation.size:
        raise LogicError("%s failed: invalid argument (%d bytes at offset %d of an allocation of %d bytes)"
                         % (what, nbytes, offset, allocation.size))
    held = weakref.ref(allocation)
    del allocation

    def get():
        owner = held()
        data = None if owner is None else owner._bytes
        if data is None:
            raise _released(what, address)
        return data[offset:offset + nbytes]
    return get


def _foreign_bytes(address, nbytes):
    return np.ctypeslib.as_array((ctypes.c_uint8 * nbytes).from_address(address)) if nbytes else np.zeros(0, np.uint8)


def _host_bytes(array, what):
    if not isinstance(array, np.ndarray):
        array = np.asarray(memoryview(array))
    if not array.flags.c_contiguous:
        raise ValueError("%s: the host array is not contiguous" % what)
    return array.reshape(-1).view(np.uint8)


def _host_region(array, what):
    """Host memory as work queued now finds it (see `_device_region`): a page-locked buffer is held only
    weakly, pageable memory (which the driver stages) is held until the work is done."""
    host = _host_bytes(array, what)
    root = host
    while isinstance(root.base, np.ndarray):
        root = root.base
    if _pinned.get(id(root)) is not root:
        return lambda: host
    address, offset, nbytes = host.ctypes.data, host.ctypes.data - root.ctypes.data, host.nbytes
    held = weakref.ref(root)
    del host, root

    def get():
        owner = held()
        if owner is None:
            raise _released(what, address)
        return owner.reshape(-1).view(np.uint8)[offset:offset + nbytes]
    return get


# ---- device time ---------------------------------------------------------------------------------

COPY_BYTES_PER_MS = 12e6  # between page-locked host memory and the device (12 GB/s)
DEVICE_BYTES_PER_MS = 400e6  # device memory (400 GB/s)
LAUNCH_MS = 0.005  # what starting one copy or kernel costs the device


def _now_ms():
    return time.perf_counter() * 1000.0


def copy_ms(nbytes):
    """Device time of a copy between host and device."""
    return LAUNCH_MS + nbytes / COPY_BYTES_PER_MS


def device_ms(nbytes):
    """Device time of a kernel that reads or writes `nbytes` of device memory."""
    return LAUNCH_MS + nbytes / DEVICE_BYTES_PER_MS


# ---- streams and events -------------------------------------------------------------------------

class _Queue:
    """The work of one stream, done in order on a worker thread of its own.

    A piece of work is a callable taking the device time (ms) at which it starts and returning the
    device time it takes (None: no time). It starts when the stream has finished the work before it,
    or when it was queued if the stream was idle by then; an error it raises is kept and raised by the
    next synchronisation on the stream."""

    def __init__(self, name):
        self.name = name
        self.cv = threading.Condition()
        self.items = collections.deque()  # (number, work, queued at)
        self.queued = self.done = 0  # numbers of the last queued and of the last finished work
        self.clock_ms = 0.0  # device time at which the last started work ends
        self.error = None
        self.worker = None
        self.closed = False

    def put(self, work):
        with self.cv:
            self.queued += 1
            self.items.append((self.queued, work, _now_ms()))
            if self.worker is None:
                self.worker = threading.Thread(target=self._serve, name=self.name, daemon=True)
                self.worker.start()
            self.cv.notify_all()
            return self.queued

    def _serve(self):
        while True:
            with self.cv:
                while not self.items and not self.closed:
                    self.cv.wait()
                if not self.items:
                    self.worker = None
                    return
                number, work, queued_at = self.items[0]
            start = max(queued_at, self.clock_ms)
            error = None
            try:
                took = float(work(start) or 0.0)
            except BaseException as e:  # kept for the waiting side, as the device reports a failed launch
                took, error = 0.0, e
            end = self.clock_ms = start + took
            while True:  # done no sooner than the device would be
                left = end - _now_ms()
                if left <= 0:
                    break
                time.sleep(left / 1000.0)
            with self.cv:
                self.items.popleft()
                self.done = number
                if error is not None and self.error is None:
                    self.error = error
                self.cv.notify_all()

    def wait(self, number=None):
        """Blocks until the work numbered `number` (all queued work: None) is done."""
        with self.cv:
            target = self.queued if number is None else number
            while self.done < target:
                self.cv.wait()
            error, self.error = self.error, None
        if error is not None:
            raise error

    def is_done(self, number=None):
        with self.cv:
            return self.done >= (self.queued if number is None else number)

    def close(self):
        with self.cv:
            self.closed = True
            self.cv.notify_all()


_streams = weakref.WeakValueDictionary()  # handle -> Stream
_next_handle = [0x5000]


class Stream:
    def __init__(self, flags=0):
        _need_context("cuStreamCreate")
        _next_handle[0] += 0x10
        self.handle = _next_handle[0]
        self._queue = _Queue("stand-in device stream %#x" % self.handle)
        weakref.finalize(self, self._queue.close)  # the worker ends once the queued work is done
        _streams[self.handle] = self

    def _enqueue(self, work):
        return self._queue.put(work)

    def synchronize(self):
        _need_context("cuStreamSynchronize")
        self._queue.wait()

    def is_done(self):
        return self._queue.is_done()


def _drain_all():
    """Waits until every stream is idle."""
    for stream in list(_streams.values()):
        stream._queue.wait()


def _enqueue_on(stream, work):
    """Queues `work` (see `_Queue`) on a stream, a stream handle, or, for None / 0, does it now."""
    if isinstance(stream, int):
        stream = _stream_of(stream)
    if stream is None:
        _drain_all()  # the default stream waits for the others
        work(_now_ms())
    else:
        stream._enqueue(work)


def _stream_of(handle):
    """The stream with this handle; None for the default stream (0); LogicError for an unknown one."""
    if not handle:
        return None
    stream = _streams.get(int(handle))
    if stream is None:
        raise LogicError("invalid resource handle: no stream %#x" % int(handle))
    return stream


class Event:
    def __init__(self, flags=0):
        _need_context("cuEventCreate")
        self._ms = None
        self._pending = None  # (queue, number) of a record on a stream

    def record(self, stream=None):
        self._ms = None
        if not isinstance(stream, Stream):  # the default stream (or a caller's own stream object)
            self._pending = None
            _drain_all()
            self._ms = _now_ms()
        else:
            def stamp(start_ms):
                self._ms = start_ms
            self._pending = (stream._queue, stream._enqueue(stamp))
        return self

    def query(self):
        return self._pending is None or self._pending[0].is_done(self._pending[1])

    def synchronize(self):
        if self._pending is not None:
            queue, number = self._pending
            queue.wait(number)
        return self

    def _recorded(self, what):
        if not self.query():
            raise LogicError("%s failed: device not ready" % what)
        if self._ms is None:
            raise LogicError("%s failed: invalid resource handle" % what)
        return self._ms

    def time_since(self, event):
        """Milliseconds from `event` to this event."""
        return self._recorded("cuEventElapsedTime") - event._recorded("cuEventElapsedTime")

    def time_till(self, event):
        """Milliseconds from this event to `event`."""
        return event._recorded("cuEventElapsedTime") - self._recorded("cuEventElapsedTime")


# ---- copies -------------------------------------------------------------------------------------

def memcpy_htod(dest, src):
    _need_context("cuMemcpyHtoD")
    _drain_all()
    source = _host_bytes(src, "cuMemcpyHtoD")
    _device_bytes(dest, source.nbytes, "cuMemcpyHtoD")[:] = source


def memcpy_dtoh(dest, src):
    _need_context("cuMemcpyDtoH")
    _drain_all()
    target = _host_bytes(dest, "cuMemcpyDtoH")
    target[:] = _device_bytes(src, target.nbytes, "cuMemcpyDtoH")


def memcpy_dtod(dest, src, size):
    _need_context("cuMemcpyDtoD")
    _drain_all()
    size = int(size)
    target = _device_region(dest, size, "cuMemcpyDtoD", foreign=True)
    source = _device_region(src, size, "cuMemcpyDtoD", foreign=True)
    target()[:] = source()


# The asynchronous copies find their memory when queued (a copy that does not fit fails at once) and
# take its bytes when the stream reaches them: released memory fails the copy, and nothing is written.

def memcpy_htod_async(dest, src, stream=None):
    what = "cuMemcpyHtoDAsync"
    _need_context(what)
    source = _host_region(src, what)
    nbytes = _host_bytes(src, what).nbytes
    target = _device_region(dest, nbytes, what)

    def run(start_ms):  # reads the host array when the stream reaches the copy, as the device does
        data, out = source(), target()
        out[:] = data
        return copy_ms(nbytes)
    _enqueue_on(stream, run)


def memcpy_dtoh_async(dest, src, stream=None):
    what = "cuMemcpyDtoHAsync"
    _need_context(what)
    target = _host_region(dest, what)
    nbytes = _host_bytes(dest, what).nbytes
    source = _device_region(src, nbytes, what)

    def run(start_ms):
        data, out = source(), target()
        out[:] = data
        return copy_ms(nbytes)
    _enqueue_on(stream, run)


def memcpy_dtod_async(dest, src, size, stream=None):
    what = "cuMemcpyDtoDAsync"
    _need_context(what)
    size = int(size)
    target = _device_region(dest, size, what, foreign=True)
    source = _device_region(src, size, what, foreign=True)

    def run(start_ms):
        data, out = source(), target()
        out[:] = data
        return device_ms(2 * size)
    _enqueue_on(stream, run)

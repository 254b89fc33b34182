"""The CUDA driver layer of the stand-in, on the host.

Work "queued" on a stream is done by the time the call returns, so synchronising only checks that the
caller still holds a context. Events read the host's performance counter, so the times between them are
real, in milliseconds as CUDA reports them.
"""
import time

CUDA_VERSION = (11, 4, 0)


class Error(Exception):
    pass


class LogicError(Error):
    pass


_initialised = False
_context_stack = []


def init(flags=0):
    global _initialised
    _initialised = True


def get_version():
    return CUDA_VERSION


def _need_init(what):
    if not _initialised:
        raise LogicError("%s failed: initialization error" % what)


def _need_context(what):
    _need_init(what)
    if not _context_stack:
        raise LogicError("explicit_context_dependent failed: invalid device context - no currently active context?")


class Device:
    def __init__(self, ordinal):
        _need_init("cuDeviceGet")
        if not 0 <= ordinal < Device.count():
            raise LogicError("cuDeviceGet failed: invalid device ordinal")
        self.ordinal = ordinal

    @staticmethod
    def count():
        _need_init("cuDeviceGetCount")
        return 1

    def retain_primary_context(self):
        return Context(self)


class Context:
    def __init__(self, device):
        self._device = device

    def push(self):
        _context_stack.append(self)

    def pop(self):
        if not _context_stack:
            raise LogicError("cuCtxPopCurrent failed: invalid device context")
        _context_stack.pop()

    @staticmethod
    def synchronize():
        _need_context("cuCtxSynchronize")


class Stream:
    def __init__(self, flags=0):
        _need_context("cuStreamCreate")

    def synchronize(self):
        _need_context("cuStreamSynchronize")


class Event:
    def __init__(self, flags=0):
        _need_context("cuEventCreate")
        self._ms = None

    def record(self, stream=None):
        self._ms = time.perf_counter() * 1000.0
        return self

    def synchronize(self):
        return self

    def _recorded(self, what):
        if self._ms is None:
            raise LogicError("%s failed: invalid resource handle" % what)
        return self._ms

    def time_since(self, event):
        """Milliseconds from `event` to this event."""
        return self._recorded("cuEventElapsedTime") - event._recorded("cuEventElapsedTime")

    def time_till(self, event):
        """Milliseconds from this event to `event`."""
        return event._recorded("cuEventElapsedTime") - self._recorded("cuEventElapsedTime")

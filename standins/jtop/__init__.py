"""jetson-stats' client (`jtop`) as it behaves on a machine that is no Jetson board.

The real package installs only with superuser rights and serves only on a board, so set-up installs it
only there. Built, the client starts a thread of its own that keeps forking child processes (the real
client talks to its service from such processes); entering it fails, since the board's service is not
running; close() ends and waits for the thread.
"""
import os
import threading

__version__ = "4.2.12"


class JtopException(Exception):
    pass


class jtop:
    def __init__(self, interval=1.0):
        self.interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="jtop", daemon=True)
        self._thread.start()

    def _watch(self):
        # A fork takes the interpreter's import lock and the logging module's lock while it runs:
        # an importer that waits for this thread while holding either would hang for good.
        while not self._stop.is_set():
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            self._stop.wait(0.001)

    def start(self):
        raise JtopException("The jtop.service is not active. Please run:\nsudo systemctl restart jtop.service")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def ok(self):
        return False

    def close(self):
        self._stop.set()
        self._thread.join()

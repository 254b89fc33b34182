"""A file store on a loopback HTTP server, for the code that downloads its samples.

Objects are served from a mapping of URL paths to bytes (or to a handler function for special
answers); every request path is recorded. Nothing listens beyond 127.0.0.1, and the port is chosen
by the system.
"""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackStore:
    def __init__(self, objects=None):
        self.objects = dict(objects or {})
        self.requests = []
        store = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                store.requests.append(self.path)
                answer = store.objects.get(self.path)
                if answer is None:
                    self.send_error(404)
                elif callable(answer):
                    answer(self)
                else:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False


def cut_short(body, announced):
    """A handler that announces `announced` bytes, sends `body` and closes the connection."""
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(announced))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        handler.close_connection = True
    return answer

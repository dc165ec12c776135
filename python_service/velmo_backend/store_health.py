"""A small HTTP health reply on QDRANT_HTTP_PORT while the index is open. The server's console
probes the vector store's port to tell whether the store is up; this stand-in keeps its index in
SQLite, so it answers on that port itself for as long as the index is open."""

import http.server
import json
import logging
import os
import threading

log = logging.getLogger("velmo.backend")

DEFAULT_PORT = 6333


def port_from_env() -> int:
    text = os.environ.get("QDRANT_HTTP_PORT", "").strip()
    try:
        port = int(text)
    except ValueError:
        return DEFAULT_PORT
    return port if 0 < port < 65536 else DEFAULT_PORT


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the library's name)
        failure = self.server.failure() if self.server.failure else ""
        reply = {"title": "velmo index (SQLite FTS5)", "status": "failed" if failure else "ok"}
        if failure:
            reply["error"] = failure
        body = json.dumps(reply).encode()
        self.send_response(503 if failure else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):  # keep probes out of the backend's log
        pass


class StoreHealth:
    """Answers on 127.0.0.1:<port> from start() until stop(). A port that is taken is a warning,
    not a failure: the index works without the reply."""

    def __init__(self, port: int, failure=None):
        self.port = port
        self.failure = failure  # gives the store's failure text, "" while it is sound
        self._server = None
        self._thread = None

    def start(self) -> bool:
        try:
            self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), _Handler)
        except OSError as err:
            log.warning("Index health reply not served on port %d: %s", self.port, err)
            self._server = None
            return False
        self._server.daemon_threads = True
        self._server.failure = self.failure
        self._thread = threading.Thread(target=self._server.serve_forever, name="store-health",
                                        daemon=True)
        self._thread.start()
        return True

    def stop(self) -> None:
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._server = None

"""Velmo backend service: serves velmo.v1.RagService over gRPC from a local SQLite knowledge
base. Run from the installation root: <interpreter> -u python_service/velmo_service.py"""

import logging
import os
import select
import signal
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

_HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE / "generated"))
sys.path.insert(0, str(_HERE))

try:
    import grpc  # noqa: E402
    import velmo_pb2_grpc  # noqa: E402
except ImportError as missing:
    print(f"[ERROR] Velmo backend cannot start: {missing}. It needs python3-grpcio and"
          f" python3-protobuf, and the message code generated into {_HERE / 'generated'}"
          " (build target velmo_proto_python).", flush=True)
    sys.exit(1)

from velmo_backend import backup, leftovers, logs, settings  # noqa: E402
from velmo_backend.crypto import Cipher, at_rest_text  # noqa: E402
from velmo_backend.ingest import Ingestor  # noqa: E402
from velmo_backend.peer_owner import OwnerGate  # noqa: E402
from velmo_backend.service import RagService  # noqa: E402
from velmo_backend.store_health import StoreHealth, port_from_env  # noqa: E402
from velmo_backend.store import Store  # noqa: E402

_STOP_GRACE_S = 2.0


def _watch_stop_signals() -> int:
    """The read end of a pipe that receives the number of each SIGTERM and SIGINT. The handlers
    themselves do nothing: Python runs a handler between two steps of the main thread, even
    inside another handler, so one that took a lock (as setting an Event does) could wait on
    the main thread's own lock for good. A server killed outright sends its parent-death signal
    once for each of its threads as they end, which made that happen."""
    read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(write_end)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)
    return read_end


def _stop_signalled(signals: int, timeout: float) -> bool:
    """Whether a stop signal came, waiting at most timeout seconds for one."""
    ready, _, _ = select.select([signals], [], [], timeout)
    if not ready:
        return False
    try:
        numbers = os.read(signals, 256)
    except BlockingIOError:
        return False
    return signal.SIGTERM in numbers or signal.SIGINT in numbers


def main() -> int:
    # Taken first: read once the port is open, it could already be the one we were re-parented
    # to, and a parent that died in between would then never be noticed.
    parent = os.getppid()
    cfg = settings.load()
    log = logs.setup(cfg.log_dir)
    log.info("Starting Velmo backend (root %s)", cfg.root)
    if cfg.key_error:
        log.error("%s; the knowledge base stays unavailable until it is fixed", cfg.key_error)
    cipher = Cipher(cfg.key)
    try:
        store = Store(cfg.db_path, cipher)
    except Exception as err:
        log.critical("Cannot open the knowledge base %s: %s", cfg.db_path, err)
        return 1
    if store.key_problem:
        log.warning("Knowledge base degraded: %s", store.key_problem)
    if store.failure:
        log.error("Knowledge base failed: %s; reads are answered where they still work,"
                  " changes are refused", store.failure)
    backup.recover_interrupted_restores(store, cfg.data_dir)
    leftovers.remove(cfg.data_dir, cfg.backup_dir)
    ingestor = Ingestor(cfg.root, cfg.data_dir, store, cipher, max_file_bytes=cfg.max_file_bytes)
    gate = OwnerGate(log)
    server = grpc.server(ThreadPoolExecutor(max_workers=16, thread_name_prefix="rpc"),
                         interceptors=[gate],
                         options=[("grpc.so_reuseport", 0),
                                  ("grpc.max_receive_message_length", 64 * 1024 * 1024),
                                  ("grpc.max_send_message_length", 64 * 1024 * 1024),
                                  # The server pings every 30 s even when idle; without these
                                  # the channel would be closed with "too_many_pings".
                                  ("grpc.keepalive_permit_without_calls", 1),
                                  ("grpc.http2.min_ping_interval_without_data_ms", 10000),
                                  ("grpc.http2.max_ping_strikes", 0)])
    velmo_pb2_grpc.add_RagServiceServicer_to_server(
        RagService(cfg, store, cipher, ingestor), server)
    address = f"{cfg.host}:{cfg.port}"
    try:
        bound = server.add_insecure_port(address)
    except RuntimeError:
        bound = 0
    if not bound:
        log.error("Cannot listen on %s (port already in use?)", address)
        store.close()
        return 1
    gate.port = bound
    stop_signals = _watch_stop_signals()
    server.start()
    health = StoreHealth(port_from_env(), lambda: store.failure)
    health.start()
    log.info("Velmo backend listening on %s (data at rest: %s)", address,
             at_rest_text(cipher.enabled))
    # The same wake-up watches the parent: a server that died without stopping us leaves us
    # re-parented, and a backend nobody supervises must not hold the port and the database.
    while not _stop_signalled(stop_signals, 0.25):
        if os.getppid() != parent:
            log.warning("Parent process %d is gone; stopping", parent)
            break

    log.info("Shutting down: no new calls, finishing the current write")
    ingestor.shutdown()
    server.stop(_STOP_GRACE_S).wait(_STOP_GRACE_S + 0.5)
    health.stop()
    store.close()  # waits for a write in progress to commit
    log.info("Velmo backend stopped")
    logging.shutdown()
    # Background ingestion threads may be inside a long file read; they hold nothing that
    # needs saving once the database is closed, so do not wait for them.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())

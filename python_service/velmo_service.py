"""Velmo backend service: serves velmo.v1.RagService over gRPC from a local SQLite knowledge
base. Run from the installation root: <interpreter> -u python_service/velmo_service.py"""

import logging
import os
import select
import errno
import signal
import sqlite3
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

from velmo_backend import backup, leftovers, logs, rpc_socket, settings  # noqa: E402
from velmo_backend.crypto import Cipher, at_rest_text  # noqa: E402
from velmo_backend.front import Front, listen  # noqa: E402
from velmo_backend.ingest import Ingestor  # noqa: E402
from velmo_backend.peer_owner import Refusals, listener_owner  # noqa: E402
from velmo_backend.service import RagService  # noqa: E402
from velmo_backend.store_health import StoreHealth, port_from_env  # noqa: E402
from velmo_backend.store import Store, disk_full, disk_full_error, private_folder  # noqa: E402
from velmo_backend.store_lock import StoreLock  # noqa: E402

# What a stop grants the calls and the write under way before it cuts them short (a write cut
# short is rolled back whole).
_STOP_GRACE_S = 2.0
# Requests carry names, paths and queries, never file contents: a larger one is refused before
# it is read whole. Replies (a long document listing) may be larger.
_MAX_REQUEST_BYTES = 4 * 1024 * 1024
_MAX_REPLY_BYTES = 64 * 1024 * 1024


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


# Below this much room, an I/O error of the database at start is taken for a full disk: SQLite
# reports a full disk met while it opens (its journal, its shared memory) as "disk I/O error".
_LOW_ROOM_BYTES = 1024 * 1024


def _start_failure(err: BaseException, folder: Path) -> str:
    """Why the knowledge base could not be taken at start; a full disk is said as such, in the
    words ingestion uses for it."""
    full = disk_full(err)
    if not full and isinstance(err, (OSError, sqlite3.Error)):
        try:
            room = os.statvfs(folder)
            full = room.f_bavail * room.f_frsize < _LOW_ROOM_BYTES
        except OSError:
            pass
    return str(disk_full_error(folder, err)) if full else str(err)


def main() -> int:
    # Taken first: read once the port is open, it could already be the one we were re-parented
    # to, and a parent that died in between would then never be noticed.
    parent = os.getppid()
    cfg = settings.load()
    log = logs.setup(cfg.log_dir)
    log.info("Starting Velmo backend (root %s)", cfg.root)
    stop_signals = _watch_stop_signals()

    def stop_requested(wait: float) -> bool:
        return _stop_signalled(stop_signals, wait) or os.getppid() != parent

    # Nothing in the data folder is touched before the knowledge base is ours alone: a backend
    # that is still stopping may be finishing a write there.
    try:
        private_folder(cfg.data_dir)
        lock = StoreLock(cfg.data_dir)
        if not lock.take(log, cfg.db_path, lambda: stop_requested(0.25)):
            log.info("Stopped while waiting for the knowledge base")
            return 0
    except OSError as err:
        log.critical("Cannot lock the knowledge base in %s: %s", cfg.data_dir,
                     _start_failure(err, cfg.data_dir))
        return 1
    if cfg.key_error:
        log.error("%s; the knowledge base stays unavailable until it is fixed", cfg.key_error)
    cipher = Cipher(cfg.key)
    try:
        store = Store(cfg.db_path, cipher)
    except Exception as err:
        log.critical("Cannot open the knowledge base %s: %s", cfg.db_path,
                     _start_failure(err, cfg.data_dir))
        return 1
    if store.key_problem:
        log.warning("Knowledge base degraded: %s", store.key_problem)
    if store.failure:
        log.error("Knowledge base failed: %s; reads are answered where they still work,"
                  " changes are refused", store.failure)
    # The RPC server itself listens only in a private folder: the server that started us
    # connects there, anyone else through the front on the TCP port.
    try:
        private = rpc_socket.claim()
    except (OSError, rpc_socket.NotPrivate) as err:
        log.critical("Cannot serve RPCs from a private folder: %s", err)
        store.close()
        return 1
    backup.recover_interrupted_restores(store, cfg.data_dir)
    leftovers.remove(cfg.data_dir, cfg.backup_dir, private.folder.parent)
    ingestor = Ingestor(cfg.root, cfg.data_dir, store, cipher, max_file_bytes=cfg.max_file_bytes)

    address = f"{cfg.host}:{cfg.port}"
    port_state = {"port": cfg.port, "served": True}
    try:
        listeners = listen(cfg.host, cfg.port)
    except OSError as err:
        # The server that started us reaches us over the socket: another program on the port
        # takes nothing from it. A backend run by hand is reached only over the port.
        if err.errno != errno.EADDRINUSE or not private.handed_over:
            log.error("Cannot listen on %s (port already in use?): %s", address, err)
            private.close()
            store.close()
            return 1
        listeners = []
        port_state["served"] = False
        holder = listener_owner(cfg.port)
        if holder is not None:
            port_state["held_by_uid"] = holder
        log.warning("Port %s is held by %s; serving the server over its private socket only",
                    address, "another program" if holder is None else f"uid {holder}")
    target = private.path
    refusals = Refusals()

    def front_status() -> dict:
        counts = refusals.counts()
        return {**port_state, "refused": {("unknown" if uid is None else str(uid)): n
                                          for uid, n in sorted(counts.items(),
                                                               key=lambda kv: str(kv[0]))}}

    server = grpc.server(ThreadPoolExecutor(max_workers=16, thread_name_prefix="rpc"),
                         options=[("grpc.max_receive_message_length", _MAX_REQUEST_BYTES),
                                  ("grpc.max_send_message_length", _MAX_REPLY_BYTES),
                                  # The server pings every 30 s even when idle; without these
                                  # the channel would be closed with "too_many_pings".
                                  ("grpc.keepalive_permit_without_calls", 1),
                                  ("grpc.http2.min_ping_interval_without_data_ms", 10000),
                                  ("grpc.http2.max_ping_strikes", 0)])
    velmo_pb2_grpc.add_RagServiceServicer_to_server(
        RagService(cfg, store, cipher, ingestor, front_status), server)
    try:
        bound = server.add_insecure_port(f"unix:{target}")
    except RuntimeError:
        bound = 0
    if not bound:
        log.error("Cannot serve RPCs on %s", target)
        for sock in listeners:
            sock.close()
        private.close()
        store.close()
        return 1
    server.start()
    front = Front(listeners, target, refusals=refusals) if listeners else None
    if front:
        front.start()
    health = StoreHealth(port_from_env(), lambda: store.failure, refusals=refusals)
    health.start()
    log.info("Velmo backend listening on %s (data at rest: %s)",
             address if front else target, at_rest_text(cipher.enabled))
    # The same wake-up watches the parent: a server that died without stopping us leaves us
    # re-parented, and a backend nobody supervises must not hold the port and the database.
    while not _stop_signalled(stop_signals, 0.25):
        if os.getppid() != parent:
            log.warning("Parent process %d is gone; stopping", parent)
            break

    if front:
        front.refuse_new()
    log.info("Shutting down: no new calls; a write under way has %.0f s to finish, else it is"
             " rolled back", _STOP_GRACE_S)
    ingestor.shutdown()
    stopped = server.stop(_STOP_GRACE_S)
    if not store.stop_writes(_STOP_GRACE_S):
        log.warning("A write still under way was cut short and rolled back; the change it was"
                    " making is not stored")
    stopped.wait(0.5)
    if front:
        front.stop()
    health.stop()
    store.close()
    private.close()
    log.info("Velmo backend stopped")
    logging.shutdown()
    # Background ingestion threads may be inside a long file read; they hold nothing that
    # needs saving once the database is closed, so do not wait for them. The knowledge base's
    # lock goes with the process.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())

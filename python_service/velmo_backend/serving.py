"""What the backend's own small servers share: one thread that alone serves their sockets
through a selector and is woken to stop, and the accepting of only the owner's connections."""

import ipaddress
import logging
import socket
import threading

from .peer_owner import OwnerGate

ACCEPTS_PER_ROUND = 64  # so a flood of connections cannot starve the ones already open


def _plain(address):
    """An IPv4 caller of a listener for both families: its socket is an IPv4 one."""
    return getattr(address, "ipv4_mapped", None) or address


def client_left(sock: socket.socket) -> bool:
    """Whether the client has closed its end already (nothing but the end is left to read)."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:  # reset
        return True


def accept_admitted(listener: socket.socket, gate: OwnerGate, log: logging.Logger, where: str):
    """The connections waiting on a non-blocking listener that the gate admits, at most
    ACCEPTS_PER_ROUND of them; another user's are closed before a byte of them is read."""
    for _ in range(ACCEPTS_PER_ROUND):
        try:
            sock, peer = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError as err:  # out of descriptors, a connection reset before accept
            log.warning("%s: accept failed: %s", where, err)
            return
        try:
            address = ipaddress.ip_address(peer[0].split("%")[0])
            shown = f"[{peer[0]}]:{peer[1]}" if address.version == 6 else f"{peer[0]}:{peer[1]}"
            local = ipaddress.ip_address(sock.getsockname()[0].split("%")[0])
            admitted = gate.admits(_plain(address), peer[1], shown,
                                   gone=lambda: client_left(sock), local=_plain(local))
        except (ValueError, OSError):
            admitted = False
        if admitted:
            yield sock
        else:
            sock.close()


class ServingThread:
    """Runs `_serve` on a thread of its own from _start_serving() until stop(). `_wake[0]`
    becomes readable whenever the thread is asked to look at its state again."""

    def __init__(self, name: str):
        self._name = name
        self._wake = socket.socketpair()
        self._stopping = threading.Event()
        self._thread = None

    def _serve(self) -> None:
        raise NotImplementedError

    def _start_serving(self) -> None:
        self._thread = threading.Thread(target=self._serve, name=self._name, daemon=True)
        self._thread.start()

    def _wake_up(self) -> None:
        try:
            self._wake[1].send(b"x")
        except OSError:
            pass

    def stop(self) -> None:
        if self._thread is None:
            return
        self._stopping.set()
        self._wake_up()
        self._thread.join(timeout=5)
        self._thread = None

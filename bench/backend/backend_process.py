"""Starting and stopping the backend service that the benchmarks measure."""

import os
import signal
import socket
import subprocess


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_env(port: int, key: str | None = None) -> dict:
    """The environment of a backend serving gRPC on `port` and its index health reply on
    another free port, with the data key given (none unless given, whatever the shell has)."""
    env = {k: v for k, v in os.environ.items() if k != "VELMO_ENCRYPTION_KEY"}
    env.update(PYTHON_GRPC_HOST="127.0.0.1", PYTHON_GRPC_PORT=str(port),
               QDRANT_HTTP_PORT=str(free_port()), PYTHONUNBUFFERED="1")
    if key:
        env["VELMO_ENCRYPTION_KEY"] = key
    return env


def stop(proc: subprocess.Popen) -> None:
    """Stops the backend as its supervisor does (SIGTERM), killing it after 10 s."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

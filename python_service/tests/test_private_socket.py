"""The RPC server's private socket: the one a starting server names is used only in a private
folder, serves when another program holds the TCP port, and the folders of backends that were
killed outright are removed by the next start, while those of live backends and of other users
stay."""

import fcntl
import os
import signal
import socket
import stat
from pathlib import Path

import grpc
import pytest
import velmo_pb2_grpc

from conftest import Backend, needs_other_user, pb, structured, wait_for
from velmo_backend import rpc_socket


def _private(folder: Path) -> Path:
    folder.mkdir(mode=0o700)
    os.chmod(folder, 0o700)
    return folder


def _stub(path: str):
    return velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel(f"unix:{path}"))


def test_a_backend_named_a_socket_serves_over_it_when_another_program_holds_the_port(tmp_path):
    folder = _private(tmp_path / "sock")
    path = str(folder / "rpc.sock")
    holder = socket.create_server(("127.0.0.1", 0))
    backend = Backend(_private(tmp_path / "root"), extra_env={"VELMO_RPC_SOCKET": path},
                      port=holder.getsockname()[1]).launch()
    try:
        def answers():
            assert backend.proc.poll() is None, backend.stdout()
            try:
                return _stub(path).HealthCheck(pb.EmptyRequest(), timeout=1)
            except grpc.RpcError:
                return None
        health = structured(wait_for(answers, timeout=60))
        assert health["front"]["served"] is False
        assert health["front"]["held_by_uid"] == os.geteuid()
        backend.wait_log("serving the server over its private socket only")
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    finally:
        holder.close()
        assert backend.stop() == 0
    # Its clean stop took the folder with it.
    assert not folder.exists()


@pytest.mark.parametrize("mode,name", [(0o755, "rpc.sock"), (0o700, "other.sock")])
def test_a_named_socket_outside_a_private_folder_is_refused(tmp_path, mode, name):
    folder = tmp_path / "sock"
    folder.mkdir()
    os.chmod(folder, mode)
    backend = Backend(_private(tmp_path / "root"),
                      extra_env={"VELMO_RPC_SOCKET": str(folder / name)}).launch()
    assert backend.proc.wait(timeout=60) == 1
    assert "Cannot serve RPCs from a private folder" in backend.stdout()
    assert not (folder / name).exists()


def test_only_this_users_folders_of_backends_that_are_gone_are_removed(tmp_path):
    def folder(name: str, lock: bool = True, mode: int = 0o700) -> Path:
        made = tmp_path / (rpc_socket.PREFIX + name)
        made.mkdir()
        os.chmod(made, mode)
        (made / rpc_socket.SOCKET_NAME).touch()
        if lock:
            (made / rpc_socket.LOCK_NAME).touch()
        return made

    gone = folder("gone")
    live = folder("live")
    held = os.open(live / rpc_socket.LOCK_NAME, os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX)
    starting = folder("starting", lock=False)
    shared = folder("shared", mode=0o755)
    odd = folder("odd")
    (odd / "something else").touch()
    other = tmp_path / "unrelated-folder"
    other.mkdir()
    (tmp_path / (rpc_socket.PREFIX + "link")).symlink_to(gone)
    try:
        assert rpc_socket.remove_gone(tmp_path) == [gone.name]
    finally:
        os.close(held)
    assert {p.name for p in tmp_path.iterdir()} == {
        p.name for p in (live, starting, shared, odd, other)} | {rpc_socket.PREFIX + "link"}
    assert (odd / rpc_socket.LOCK_NAME).exists()


@needs_other_user
def test_a_killed_backends_folder_goes_at_the_next_start_and_another_users_stays(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    os.chmod(temp, 0o1777)
    # nobody's own folder of a gone backend: not ours to remove.
    foreign = temp / (rpc_socket.PREFIX + "nobody")
    foreign.mkdir(mode=0o700)
    (foreign / rpc_socket.LOCK_NAME).touch()
    os.chown(foreign / rpc_socket.LOCK_NAME, 65534, 65534)
    os.chown(foreign, 65534, 65534)
    first = Backend(_private(tmp_path / "a"), extra_env={"TMPDIR": str(temp)}).start()
    killed = [p for p in temp.iterdir() if p != foreign]
    assert len(killed) == 1
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    first.stop()
    second = Backend(_private(tmp_path / "b"), extra_env={"TMPDIR": str(temp)}).start()
    try:
        second.wait_log(f"Removed the socket folders of 1 backends that are gone: {killed[0].name}")
        left = {p.name for p in temp.iterdir()}
        assert killed[0].name not in left and foreign.name in left and len(left) == 2
    finally:
        second.stop()

"""Only the backend's own user (or root) is served: a caller that dropped to `nobody` before it
connects has its connection closed unread; the log files are private."""

import ipaddress
import logging
import os
import pwd
import stat
import sys

import pytest

from conftest import needs_other_user, pb, run_as_nobody
from velmo_backend import logs
from velmo_backend.peer_owner import OwnerGate, caller_owner, socket_owner

_CALL_AS_NOBODY = """
import grpc, velmo_pb2, velmo_pb2_grpc
stub = velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel("127.0.0.1:" + sys.argv[1]))
for name, request in (("HealthCheck", velmo_pb2.EmptyRequest()),
                      ("DeleteSource", velmo_pb2.DeleteSourceRequest())):
    try:
        getattr(stub, name)(request, timeout=10)
        print(name, "OK")
    except grpc.RpcError as err:
        print(name, err.code().name, err.details())
"""


@needs_other_user
def test_another_users_calls_are_refused_and_the_owners_served(backend):
    done = run_as_nobody(_CALL_AS_NOBODY, str(backend.port),
                         modules=("velmo_pb2", "velmo_pb2_grpc"))
    # Closed as it is accepted: the call cannot even be sent.
    assert [line.split()[:2] for line in done.stdout.splitlines()] == [
        ["HealthCheck", "UNAVAILABLE"], ["DeleteSource", "UNAVAILABLE"]], done.stdout + done.stderr
    assert not backend.call("HealthCheck", pb.EmptyRequest()).is_error
    uid = pwd.getpwnam("nobody").pw_uid
    line = backend.wait_log(f"it belongs to uid {uid}")
    assert "Refused a connection from 127.0.0.1:" in line
    assert "not to this backend's user (uid 0)" in line
    # Refused calls of one uid within the minute: one warning.
    assert len([x for x in backend.log_lines() if f"uid {uid}," in x]) == 1


@pytest.mark.skipif(sys.byteorder != "little", reason="the tables below are as x86 prints them")
def test_owner_from_the_kernels_tables(tmp_path):
    heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    v4 = tmp_path / "tcp"
    v4.write_text(heading
                  # 127.0.0.1:40000 -> 127.0.0.1:50051, uid 1000; the server's end, uid 0
                  + "   0: 0100007F:9C40 0100007F:C383 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
                  + "   1: 0100007F:C383 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n")
    v6 = tmp_path / "tcp6"
    v6.write_text(heading
                  # [::1]:40001 -> [::1]:50051, uid 65534
                  + "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:C383 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
                  # [::ffff:127.0.0.1]:40002 -> 50051, uid 1001
                  + "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:C383 01 00000000:00000000 00:00000000 00000000  1001        0 4 1\n")
    tw = tmp_path / "tcp-closed"
    tw.write_text(heading
                  # 127.0.0.1:40003 -> 50051 closed (time-wait: uid 0, inode 0); a listener on 40004
                  + "   0: 0100007F:9C43 0100007F:C383 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
                  + "   1: 0100007F:9C44 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 1\n")
    tables = (str(v4), str(v6), str(tw), str(tmp_path / "missing"))
    ip = ipaddress.ip_address
    assert socket_owner(ip("127.0.0.1"), 40000, 50051, tables) == 1000
    assert socket_owner(ip("::1"), 40001, 50051, tables) == 65534
    assert socket_owner(ip("127.0.0.1"), 40002, 50051, tables) == 1001
    assert socket_owner(ip("127.0.0.1"), 40000, 50052, tables) is None  # other server port
    assert socket_owner(ip("127.0.0.2"), 40000, 50051, tables) is None
    assert socket_owner(ip("127.0.0.1"), 40003, 50051, tables) is None
    assert socket_owner(ip("127.0.0.1"), 40004, 0, tables) is None


def test_owner_of_a_live_connection_and_none_once_it_is_closed():
    import socket as sockets
    listener = sockets.create_server(("127.0.0.1", 0))
    client = sockets.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    ip = ipaddress.ip_address("127.0.0.1")
    port, server_port = client.getsockname()[1], listener.getsockname()[1]
    assert caller_owner(ip, port, server_port) == os.geteuid()
    assert socket_owner(ip, port, server_port) == os.geteuid()
    # A lookup falling back to the listener, and a closed end lingering in time-wait.
    assert caller_owner(ip, server_port, 1) is None
    client.close()
    accepted.close()
    listener.close()
    assert caller_owner(ip, port, server_port) is None
    assert socket_owner(ip, port, server_port) is None


def test_gate_admits_owner_and_root_and_warns_once_a_minute_per_uid():
    owners = {1: 1000, 2: 0, 3: 1001, 4: 1002, 5: None}  # caller's port -> its owner
    now = [0.0]
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    log = logging.getLogger("velmo-test-gate")
    log.addHandler(Collect())
    gate = OwnerGate(log, owner=1000, clock=lambda: now[0],
                     lookup=lambda address, port, server_port: owners[port])
    gate.port = 50051
    ip = ipaddress.ip_address("127.0.0.1")

    def admits(port, gone=None):
        return gate.admits(ip, port, f"127.0.0.1:{port}", gone=gone)

    assert admits(1) and admits(2)
    assert not admits(3)
    now[0] = 59.0
    assert not admits(3)
    assert not admits(4)
    # An unknown owner because the caller has already left (a port probe): no warning.
    assert not admits(5, gone=lambda: True)
    assert len(records) == 2
    assert not admits(5)
    now[0] = 60.0
    assert not admits(3)
    assert [("uid 1001" in r, "uid 1002" in r, "unknown" in r) for r in records] == [
        (True, False, False), (False, True, False), (False, False, True), (True, False, False)]


def test_log_files_and_folder_are_private_also_when_older_ones_were_not(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir(mode=0o755)
    os.chmod(folder, 0o755)
    for name in ("velmo-python.log", "velmo-python.log.1", "velmo-python.json"):
        (folder / name).write_text("old\n")
        os.chmod(folder / name, 0o644)
    log = logs.setup(folder)
    log.info("a line")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    for name in ("velmo-python.log", "velmo-python.log.1", "velmo-python.json"):
        assert stat.S_IMODE((folder / name).stat().st_mode) == 0o600, name
    fresh = tmp_path / "new"
    logs.setup(fresh).info("a line")
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o700
    assert {stat.S_IMODE(p.stat().st_mode) for p in fresh.iterdir()} == {0o600}

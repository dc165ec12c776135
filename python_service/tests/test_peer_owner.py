"""Only the backend's own user (or root) is served: a caller that dropped to `nobody` before it
connects has its connection closed unread; the log files are private."""

import ipaddress
import logging
import os
import pwd
import stat

import pytest

from conftest import needs_other_user, pb, run_as_nobody, structured
from velmo_backend import logs
from velmo_backend.peer_owner import OwnerGate, caller_owner, listener_owner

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
    # Refused calls of one uid within the minute: one warning; all of them counted for the
    # server's Status page.
    assert len([x for x in backend.log_lines() if f"uid {uid}," in x]) == 1
    front = structured(backend.call("HealthCheck", pb.EmptyRequest()))["front"]
    assert front["served"] is True and front["port"] == backend.port
    assert front["refused"].get(str(uid), 0) >= 1, front


def test_listener_owner_from_the_kernels_tables(tmp_path):
    heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    v4 = tmp_path / "tcp"
    v4.write_text(heading
                  # a connection on 50051 (not a listener), then a listener of 1000 on 50051
                  + "   0: 0100007F:C383 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
                  + "   1: 0100007F:C383 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1\n")
    v6 = tmp_path / "tcp6"
    v6.write_text(heading
                  # [::1]:50052 listener of 65534
                  + "   0: 00000000000000000000000001000000:C384 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 3 1\n")
    tables = (str(v4), str(v6), str(tmp_path / "missing"))
    assert listener_owner(50051, tables) == 1000
    assert listener_owner(50052, tables) == 65534
    assert listener_owner(50053, tables) is None


@pytest.mark.parametrize("server_ip", ["127.0.0.1", "127.0.0.2", "::1"])
def test_owner_of_a_live_connection_and_none_once_it_is_closed(server_ip):
    import socket as sockets
    family = sockets.AF_INET6 if ":" in server_ip else sockets.AF_INET
    listener = sockets.socket(family)
    try:
        listener.bind((server_ip, 0))
    except OSError:
        pytest.skip(f"no {server_ip} on this machine")
    listener.listen()
    client = sockets.create_connection(listener.getsockname()[:2])
    accepted, _ = listener.accept()
    ip = ipaddress.ip_address(client.getsockname()[0])
    server = ipaddress.ip_address(server_ip)
    port, server_port = client.getsockname()[1], listener.getsockname()[1]
    assert caller_owner(ip, port, server_port, server) == os.geteuid()
    # The lookup is of that one connection: the other end's address and port must match.
    assert caller_owner(ip, port, server_port + 1, server) is None
    # A lookup that would find the listener, and a closed end lingering in time-wait.
    assert caller_owner(server, server_port, 1, ip) is None
    client.close()
    accepted.close()
    listener.close()
    assert caller_owner(ip, port, server_port, server) is None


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
                     lookup=lambda address, port, server_port, local: owners[port])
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
    # Every refusal is counted, warned of or not; the owner and root are not.
    assert gate.refusals.counts() == {1001: 3, 1002: 1, None: 2}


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

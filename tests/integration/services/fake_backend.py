"""A minimal backend for the supervision tests: serves HealthCheck on PYTHON_GRPC_PORT (and on
VELMO_RPC_SOCKET when named) and misbehaves on request.

FAKE_EXIT_AFTER / FAKE_EXIT_CODE   exit on its own after that many seconds with that code
FAKE_SPAWN_QDRANT=1                start a child whose command line names qdrant and write its
                                   id to qdrant.pid in the working folder
FAKE_PID_FILE                      write our own process id there
FAKE_DEGRADED=1                    report the structured status "degraded"
FAKE_IGNORE_SIGTERM=1              ignore the polite stop request
"""
import os
import signal
import subprocess
import sys
import time
from concurrent import futures

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "python_service", "generated"))

import grpc  # noqa: E402
import velmo_pb2  # noqa: E402
import velmo_pb2_grpc  # noqa: E402


class Service(velmo_pb2_grpc.RagServiceServicer):
    def HealthCheck(self, request, context):
        reply = velmo_pb2.ToolResponse(text="ok")
        reply.structured.update(
            {"status": "degraded" if os.environ.get("FAKE_DEGRADED") == "1" else "healthy"})
        return reply


def main():
    print("[INFO] fake backend starting", flush=True)
    print("[WARNING] fake backend warning line", file=sys.stderr, flush=True)
    pid_file = os.environ.get("FAKE_PID_FILE")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(str(os.getpid()))

    if os.environ.get("FAKE_SPAWN_QDRANT") == "1":
        child = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(600)", "fake-qdrant"],
            stdin=subprocess.DEVNULL)
        with open("qdrant.pid", "w") as f:
            f.write(f"{child.pid}\n")

    exit_after = os.environ.get("FAKE_EXIT_AFTER")
    if exit_after:
        time.sleep(float(exit_after))
        print("[ERROR] fake backend exiting early", file=sys.stderr, flush=True)
        sys.exit(int(os.environ.get("FAKE_EXIT_CODE", "0")))

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    velmo_pb2_grpc.add_RagServiceServicer_to_server(Service(), server)
    # As the real one: the server reaches a backend it started over the socket it names, and
    # another program on the port does not stop it.
    socket_path = os.environ.get("VELMO_RPC_SOCKET")
    if socket_path:
        server.add_insecure_port("unix:" + socket_path)
    try:
        bound = server.add_insecure_port("127.0.0.1:" + os.environ["PYTHON_GRPC_PORT"])
    except RuntimeError:
        bound = 0
    if not bound and not socket_path:
        sys.exit("[ERROR] fake backend cannot listen")
    server.start()
    print("[INFO] fake backend listening", flush=True)
    if os.environ.get("FAKE_IGNORE_SIGTERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: (server.stop(0), sys.exit(0)))
    server.wait_for_termination()


if __name__ == "__main__":
    main()

"""Per-call latency of the backend's two ways in: its TCP port (the connection front, which
relays each owner's connection to the RPC server) and the private Unix socket the server uses
for a backend it started. Times a small call (GetSupportedFormats) and a search whose reply is
about 3 MB (100 hits of 30 KB chunks, cheap for the store to find), alternating the two ways so
that the machine's load falls on both alike. Both ways use the same Python gRPC client, so the
difference between them is the relay hop.

    /usr/bin/python3 bench/backend/link_latency.py [--calls 2000] [--large-calls 200]
        [--cpp build/bench/link_latency]

With --cpp the server's own C++ client is timed as well (the program named, built by
`cmake --build --preset default --target link_latency`).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVICE = HERE.parents[1] / "python_service"
sys.path[:0] = [str(SERVICE / "tests"), str(SERVICE)]

from conftest import Backend, pb  # noqa: E402
from velmo_backend.crypto import Cipher  # noqa: E402
from velmo_backend.store import NewDocument, Store  # noqa: E402

import grpc  # noqa: E402
import velmo_pb2_grpc  # noqa: E402


def private_socket(pid: int) -> str:
    """The RPC server's Unix socket of the backend with this pid."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/unix") as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes and fields[7].endswith("rpc.sock"):
                return fields[7]
    raise SystemExit("no private socket found")


def fill(data_dir: Path, documents: int) -> None:
    """Documents of one 30 KB chunk each, all holding the word searched for."""
    store = Store(data_dir / "velmo.db", Cipher(None))
    text = ("harbour tides and pilot boats " * 1000)[:30000]
    for i in range(documents):
        store.add_document(store.prepare(NewDocument(
            "documents", f"/src/big/f{i}.md", f"f{i}.md", "big", "markdown", f"h{i}", 30000,
            f"/mirror/f{i}.md", [text])))
    store.close()


def timed(call, count: int) -> list[float]:
    out = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        out.append((time.perf_counter() - start) * 1e6)
    return out


def summary(values: list[float]) -> str:
    values = sorted(values)
    return (f"p50 {statistics.median(values):8.0f} us   p90 {values[int(len(values) * 0.9)]:8.0f} us"
            f"   mean {statistics.fmean(values):8.0f} us")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--large-calls", type=int, default=200)
    parser.add_argument("--documents", type=int, default=100)
    parser.add_argument("--cpp", help="the link_latency program: time the server's own client")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "data").mkdir(mode=0o700)
        fill(root / "data", args.documents)
        backend = Backend(root).start()
        try:
            ways = {"tcp port (relayed)": f"127.0.0.1:{backend.port}",
                    "private socket": f"unix:{private_socket(backend.proc.pid)}"}
            options = [("grpc.max_receive_message_length", 64 * 1024 * 1024)]
            stubs = {name: velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel(target, options))
                     for name, target in ways.items()}
            listing = pb.SearchDocumentsRequest(query="harbour", top_k=100, score_threshold=0.0)
            size = stubs["private socket"].SearchDocuments(listing, timeout=60).ByteSize()
            print(f"large reply: SearchDocuments, {size / 1e6:.1f} MB")
            results = {name: {"small": [], "large": []} for name in ways}
            for round_ in range(10):  # alternate, so load spikes hit both
                for name, stub in stubs.items():
                    results[name]["small"] += timed(
                        lambda: stub.GetSupportedFormats(pb.EmptyRequest(), timeout=10),
                        args.calls // 10)
                    results[name]["large"] += timed(
                        lambda: stub.SearchDocuments(listing, timeout=60), args.large_calls // 10)
            print("Python gRPC client:")
            for name in ways:
                print(f"{name:20s} small  {summary(results[name]['small'])}")
                print(f"{name:20s} ~3 MB  {summary(results[name]['large'])}")
            if args.cpp:
                print("the server's client (C++):", flush=True)
                subprocess.run([args.cpp, f"127.0.0.1:{backend.port}",
                                ways["private socket"][len("unix:"):], str(backend.proc.pid),
                                str(args.calls), str(args.large_calls)], check=True)
        finally:
            backend.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

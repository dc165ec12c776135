#!/usr/bin/env python3
"""Console pages and MCP search on a large index, two server builds side by side.

One stand-in backend holds about 100,000 chunks of generated text (the generator of
bench/backend). Every server named on the command line runs at once, each in its own
installation and on its own port, all calling that one backend; the requests alternate between
the servers, one at a time, each server over its own keep-alive connection. A drifting backend
or machine then weighs on every server alike. The cases: the dashboard and its status partial,
the documents page (first page and a later page sorted by chunks), the status page, a console
search and an MCP `search_documents` call.

Usage: /usr/bin/python3 bench/console/bench_console.py --server old=/path/to/velmo \
           --server new=bin/velmo [--chunks 100000] [--rounds 3] [--requests 200]

The table gives each server's median over the rounds of its p50 and p90 (milliseconds), and
the last server's p50 divided by the first's. Raw figures go to bench/results/console.json.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "backend"))
sys.path.insert(0, str(REPO / "python_service" / "generated"))

import grpc  # noqa: E402
import velmo_pb2 as pb  # noqa: E402
import velmo_pb2_grpc  # noqa: E402
from bench_backend import CHUNK_BYTES, free_port, generate, percentile, vocabulary, zipf_weights  # noqa: E402
from google.protobuf.json_format import MessageToDict  # noqa: E402

MCP_VERSION = "2025-06-18"


def make_installation(root: Path, http_port: int, grpc_port: int) -> None:
    """A folder velmo runs in; the backend is the bench's own (not started by velmo)."""
    (root / "bin").mkdir(parents=True)
    (root / "web").mkdir()
    (root / "python_service").symlink_to(REPO / "python_service")
    (root / ".venv").symlink_to(REPO / ".venv")
    (root / "web" / "static").symlink_to(REPO / "web" / "static")
    (root / ".env").write_text(
        f"MCP_SERVER_TRANSPORT=http\nMCP_SERVER_PORT={http_port}\nPYTHON_GRPC_PORT={grpc_port}\n"
        f"PYTHON_AUTO_START=false\n", encoding="utf-8")


def start_backend(root: Path, grpc_port: int) -> subprocess.Popen:
    """The stand-in backend in its own folder, serving until the bench ends."""
    (root / "python_service").symlink_to(REPO / "python_service")
    env = clean_env() | {"PYTHON_GRPC_PORT": str(grpc_port), "PYTHONUNBUFFERED": "1"}
    log = open(root / "backend.log", "ab")
    proc = subprocess.Popen([str(REPO / ".venv" / "bin" / "python"), "-u",
                             str(root / "python_service" / "velmo_service.py")],
                            cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    stub = velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel(f"127.0.0.1:{grpc_port}"))
    deadline = time.monotonic() + 60
    while True:
        if proc.poll() is not None:
            raise SystemExit(f"the stand-in backend exited: see {root / 'backend.log'}")
        try:
            if not stub.HealthCheck(pb.EmptyRequest(), timeout=1).is_error:
                return proc
        except grpc.RpcError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("the stand-in backend never answered")
        time.sleep(0.2)


def clean_env() -> dict:
    own = ("MCP_", "PYTHON_", "WEB_UI_", "SERVER_LOG", "LOGGING_", "LOG_", "DATA_", "BACKUP_",
           "QDRANT", "VELMO_", "VIRTUAL_ENV")
    return {k: v for k, v in os.environ.items() if not k.startswith(own)}


class Server:
    """One build of bin/velmo running on the installation until stop()."""

    def __init__(self, root: Path, program: Path, port: int):
        shutil.copyfile(program, root / "bin" / "velmo")
        os.chmod(root / "bin" / "velmo", 0o755)
        self.log = open(root / "server.err", "ab")
        self.proc = subprocess.Popen([str(root / "bin" / "velmo")], cwd=root, env=clean_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        self.port = port
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise SystemExit(f"{program} exited: see {root / 'server.err'}")
            if time.monotonic() > deadline:
                raise SystemExit(f"{program} never became ready")
            try:
                if self.get("/ui/dashboard/status")[0] == 200:
                    break
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.2)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def get(self, path: str) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request("GET", path)
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict | None = None) -> tuple[int, dict, bytes]:
        self.conn.request(method, path, body=body, headers=headers or {})
        res = self.conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()

    def stop(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def mcp_reply(headers: dict, body: bytes) -> dict:
    """The JSON-RPC reply of a POST, sent as JSON or as one event of an event stream."""
    kind = {k.lower(): v for k, v in headers.items()}.get("content-type", "")
    if kind.startswith("text/event-stream"):
        for line in body.decode().splitlines():
            if line.startswith("data:"):
                return json.loads(line[5:])
        raise SystemExit("an event stream without data")
    return json.loads(body)


class Mcp:
    def __init__(self, server: Server):
        self.server = server
        self.headers = {"Content-Type": "application/json",
                        "Accept": "application/json, text/event-stream"}
        status, headers, body = self.post({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                           "params": {"protocolVersion": MCP_VERSION,
                                                      "capabilities": {},
                                                      "clientInfo": {"name": "bench", "version": "1"}}})
        if status != 200:
            raise SystemExit(f"MCP initialize: {status} {body[:200]!r}")
        lower = {k.lower(): v for k, v in headers.items()}
        if "mcp-session-id" in lower:
            self.headers["Mcp-Session-Id"] = lower["mcp-session-id"]
        self.headers["MCP-Protocol-Version"] = mcp_reply(headers, body)["result"]["protocolVersion"]
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.next_id = 2

    def post(self, message: dict):
        return self.server.request("POST", "/mcp", json.dumps(message).encode(), self.headers)

    def search(self, query: str) -> bool:
        self.next_id += 1
        status, headers, body = self.post({"jsonrpc": "2.0", "id": self.next_id,
                                           "method": "tools/call",
                                           "params": {"name": "search_documents",
                                                      "arguments": {"query": query}}})
        result = mcp_reply(headers, body).get("result", {})
        return status == 200 and not result.get("isError", True)


def console_search(server: Server, query: str) -> bool:
    origin = f"http://127.0.0.1:{server.port}"
    body = urllib.parse.urlencode({"query": query, "type": "documents"}).encode()
    status, _, text = server.request("POST", "/ui/search", body, {
        "Content-Type": "application/x-www-form-urlencoded", "Origin": origin,
        "Sec-Fetch-Site": "same-origin", "HX-Request": "true"})
    return status == 200 and (b"results-summary" in text or b"no-results" in text)


def page(path: str):
    def fetch(server: Server, _query: str) -> bool:
        status, _, body = server.request("GET", path)
        return status == 200 and len(body) > 0
    return fetch


def cases_for(server: Server) -> dict:
    mcp = Mcp(server)
    return {
        "dashboard page": page("/ui/"),
        "dashboard status partial": page("/ui/dashboard/status"),
        "documents page": page("/ui/documents"),
        "documents page 10 by chunks": page("/ui/documents?page=10&sort=chunks&dir=desc"),
        "status page": page("/ui/status"),
        "console search": console_search,
        "MCP search_documents": lambda _server, q: mcp.search(q),
    }


def measure(servers: dict, queries: list[str], requests: int) -> dict:
    """One round: each case, its requests alternating between the servers. Returns
    {server: {case: {p50, p90}}}."""
    calls = {name: cases_for(server) for name, server in servers.items()}
    figures = {name: {} for name in servers}
    for case in next(iter(calls.values())):
        times = {name: [] for name in servers}
        for i in range(-20, requests):  # the first 20 warm up
            q = queries[i % len(queries)]
            for name, server in servers.items():
                t = time.perf_counter()
                ok = calls[name][case](server, q)
                if i >= 0:
                    times[name].append((time.perf_counter() - t) * 1000)
                if not ok:
                    raise SystemExit(f"{name}: {case} failed")
        for name in servers:
            figures[name][case] = {"p50": percentile(times[name], 50),
                                   "p90": percentile(times[name], 90)}
    return figures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True,
                        help="NAME=PATH of a velmo program (give two to compare)")
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=200, help="timed requests per case")
    parser.add_argument("--out", default=str(REPO / "bench" / "results" / "console.json"))
    args = parser.parse_args()
    servers = []
    for item in args.server:
        name, _, program = item.partition("=")
        program = Path(program).resolve()
        if not name or not program.is_file():
            raise SystemExit(f"--server {item}: give NAME=PATH of a velmo program")
        servers.append((name, program))

    rng = random.Random(20261217)
    vocab = vocabulary(rng, 30_000)
    weights = zipf_weights(len(vocab))
    queries = [" ".join(rng.choices(vocab, k=rng.choice((1, 1, 2)))) for _ in range(args.requests)]
    work = Path(tempfile.mkdtemp(prefix="velmo-bench-console-"))
    backend = None
    running = {}
    try:
        text_bytes = generate(work / "corpus", args.chunks * CHUNK_BYTES, rng, vocab, weights)
        grpc_port = free_port()
        (work / "backend").mkdir()
        backend = start_backend(work / "backend", grpc_port)
        stub = velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel(f"127.0.0.1:{grpc_port}"))
        t0 = time.perf_counter()
        reply = stub.IngestDocumentsDirectory(pb.IngestDocumentsDirectoryRequest(
            directory_path=str(work / "corpus"), source="bench", sync=True), timeout=7200)
        if reply.is_error:
            raise SystemExit("ingestion failed: " + reply.error)
        info = MessageToDict(stub.GetDocumentCollectionInfo(pb.EmptyRequest(), timeout=30).structured)
        print(f"index: {int(info['total_documents'])} files, {int(info['total_chunks'])} chunks,"
              f" {text_bytes / 1e6:.0f} MB of text (ingested in {time.perf_counter() - t0:.0f} s)",
              flush=True)

        runs = {name: [] for name, _ in servers}
        for round_ in range(args.rounds):
            # Fresh servers each round, started in turn order; the first to answer alternates.
            order = servers if round_ % 2 == 0 else list(reversed(servers))
            for name, program in order:
                root = work / f"{name}-{round_}"
                port = free_port()
                make_installation(root, port, grpc_port)
                running[name] = Server(root, program, port)
            try:
                figures = measure({name: running[name] for name, _ in order}, queries, args.requests)
            finally:
                for server in running.values():
                    server.stop()
                running.clear()
            for name in runs:
                runs[name].append(figures[name])
            print(f"round {round_ + 1} done", flush=True)

        cases = list(runs[servers[0][0]][0])
        summary = {name: {case: {q: statistics.median(r[case][q] for r in rs) for q in ("p50", "p90")}
                          for case in cases} for name, rs in runs.items()}
        names = [name for name, _ in servers]
        head = f"{'ms (median of ' + str(args.rounds) + ' rounds)':34}" + "".join(
            f"{n + ' p50':>12}{n + ' p90':>12}" for n in names)
        if len(names) > 1:
            head += f"{names[-1] + ' ÷ ' + names[0]:>14}"
        print(head)
        for case in cases:
            line = f"{case:34}" + "".join(
                f"{summary[n][case]['p50']:12.2f}{summary[n][case]['p90']:12.2f}" for n in names)
            if len(names) > 1:
                line += f"{summary[names[-1]][case]['p50'] / summary[names[0]][case]['p50']:13.2f}×"
            print(line)
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps({"chunks": int(info["total_chunks"]), "rounds": runs,
                                   "summary": summary}, indent=2) + "\n", encoding="utf-8")
        return 0
    finally:
        for server in running.values():
            server.stop()
        if backend:
            backend.terminate()
            backend.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Where code search puts the file that defines a name: ingests a real C++ project with the
backend stand-in and, for each identifier query, gives the rank of its defining file among the
SearchCode results (top 50), plus the language given to the project's ".h" files, how many
entries get_function_details lists per name, and the search's round trip.

Usage: /usr/bin/python3 bench/backend/code_search_rank.py [--service-dir DIR] [--project DIR]
                                                           [--query NAME=FILE ...]

--service-dir is the python_service folder whose backend runs (another checkout's, to compare);
its generated/ folder must hold the RPC messages. The queries default to ten names that the
GoogleTest sources of /usr/src/googletest/googletest define, each with its defining file.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from backend_process import free_port, service_env, stop

REPO = Path(__file__).resolve().parents[2]

GOOGLETEST = "/usr/src/googletest/googletest"
QUERIES = {
    "TestEventListener": "include/gtest/gtest.h",
    "TestPartResultArray": "include/gtest/gtest-test-part.h",
    "AssertionResult": "include/gtest/gtest-assertion-result.h",
    "ScopedTrace": "include/gtest/gtest.h",
    "FilePath": "include/gtest/internal/gtest-filepath.h",
    "StreamableToString": "include/gtest/gtest-message.h",
    "InitGoogleTest": "src/gtest.cc",
    "ParseInt32": "src/gtest-port.cc",
    "ShouldRunTestOnShard": "src/gtest.cc",
    "Factorial": "samples/sample1.cc",
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--service-dir", default=str(REPO / "python_service"))
    parser.add_argument("--project", default=GOOGLETEST)
    parser.add_argument("--query", action="append", default=[], metavar="NAME=FILE")
    args = parser.parse_args()
    service_dir = Path(args.service_dir).resolve()
    project = Path(args.project).resolve()
    queries = dict(q.split("=", 1) for q in args.query) or QUERIES

    sys.path.insert(0, str(service_dir / "generated"))
    import grpc
    import velmo_pb2 as pb
    import velmo_pb2_grpc
    from google.protobuf.json_format import MessageToDict

    root = Path(tempfile.mkdtemp(prefix="velmo-rank-"))
    port = free_port()
    env = service_env(port)
    log = open(root / "stdout.txt", "wb")
    proc = subprocess.Popen([sys.executable, "-u", str(service_dir / "velmo_service.py")],
                            cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = velmo_pb2_grpc.RagServiceStub(channel)
        deadline = time.monotonic() + 30
        while True:
            try:
                if not stub.HealthCheck(pb.EmptyRequest(), timeout=1).is_error:
                    break
            except grpc.RpcError:
                pass
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("backend did not start; see " + str(root / "stdout.txt"))
            time.sleep(0.1)

        def data(reply):
            return MessageToDict(reply.structured) if reply.HasField("structured") else {}

        started = time.monotonic()
        summary = data(stub.IngestDocumentsDirectory(pb.IngestDocumentsDirectoryRequest(
            directory_path=str(project), sync=True), timeout=600))
        print(f"Ingested {project}: {summary.get('ingested')} files,"
              f" {summary.get('chunks')} chunks in {time.monotonic() - started:.1f} s")
        listing = data(stub.ListDocuments(pb.ListDocumentsRequest(), timeout=30))["documents"]
        headers = {}
        for doc in listing:
            if doc["file_name"].endswith(".h"):
                headers[doc["language"]] = headers.get(doc["language"], 0) + 1
        print(f".h files by language: {headers}")

        print("\n| query | defining file | rank | first result | get_function_details entries"
              " | search ms (median of 5) |")
        print("|---|---|---|---|---|---|")
        for name, defining in queries.items():
            took = []
            for _ in range(5):
                started = time.perf_counter()
                reply = stub.SearchCode(pb.SearchCodeRequest(query=name, top_k=50), timeout=30)
                took.append((time.perf_counter() - started) * 1000)
            results = data(reply).get("results", [])
            files = [str(Path(r["file_path"]).relative_to(project)) for r in results]
            rank = next((i for i, f in enumerate(files, 1) if f == defining), None)
            details = data(stub.GetFunctionDetails(pb.GetFunctionDetailsRequest(
                function_name=name), timeout=30))
            entries = len(details.get("matches", [])) if details.get("found") else "-"
            print(f"| {name} | {defining} | {rank or 'not in top 50'} |"
                  f" {files[0] if files else '-'} | {entries} | {sorted(took)[2]:.1f} |")
        channel.close()
    finally:
        stop(proc)
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Benchmark of the backend stand-in: ingestion throughput (MB/s of text) and search latency
(p50/p99 of SearchDocuments round trips over gRPC) on an index built from generated text, once
with a data key (as the server always runs it: chunk texts and mirrored files sealed) and once
without one.

Usage: /usr/bin/python3 bench/backend/bench_backend.py [--chunks 100000] [--queries 2000]
                                                      [--out bench/results/backend.json]
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SERVICE = REPO / "python_service" / "velmo_service.py"
sys.path.insert(0, str(REPO / "python_service" / "generated"))

import grpc  # noqa: E402
import velmo_pb2 as pb  # noqa: E402
import velmo_pb2_grpc  # noqa: E402
from google.protobuf.json_format import MessageToDict  # noqa: E402

from backend_process import free_port, service_env, stop  # noqa: E402

FUNCTION_WORDS = ("the of and to in is that for it as with was on be by this are from at or an "
                  "which have not but all were when we there can".split())
CHUNK_BYTES = 710  # net new text per chunk, measured: 1000-character chunks cut at paragraph ends, less their overlap


def vocabulary(rng: random.Random, size: int) -> list[str]:
    syllables = ["ka", "lo", "mi", "ver", "tan", "qui", "dor", "sel", "pra", "nu", "zen", "fi",
                 "gor", "bel", "tri", "os", "una", "rel", "cas", "py"]
    words: set[str] = set()
    while len(words) < size:
        words.add("".join(rng.choice(syllables) for _ in range(rng.randint(2, 4))))
    return sorted(words)


def zipf_weights(n: int, s: float = 1.07) -> list[float]:
    return [1.0 / (rank ** s) for rank in range(1, n + 1)]


def generate(folder: Path, total_bytes: int, rng: random.Random, vocab, weights) -> int:
    folder.mkdir(parents=True)
    written, index = 0, 0
    while written < total_bytes:
        paragraphs = []
        for _ in range(40):
            words = rng.choices(vocab, weights, k=rng.randint(60, 140))
            for i in range(0, len(words), 3):
                words.insert(i, rng.choice(FUNCTION_WORDS))
            paragraphs.append(" ".join(words).capitalize() + ".")
        text = "\n\n".join(paragraphs) + "\n"
        (folder / f"doc{index:05d}.txt").write_text(text, encoding="utf-8")
        written += len(text.encode())
        index += 1
    return written


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=100_000, help="approximate index size")
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--out", default=str(REPO / "bench" / "results" / "backend.json"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary root")
    args = parser.parse_args()

    rng = random.Random(20261217)
    vocab = vocabulary(rng, 30_000)
    weights = zipf_weights(len(vocab))
    root = Path(tempfile.mkdtemp(prefix="velmo-bench-"))
    try:
        corpus = root / "corpus"
        t0 = time.perf_counter()
        text_bytes = generate(corpus, args.chunks * CHUNK_BYTES, rng, vocab, weights)
        print(f"generated {text_bytes / 1e6:.1f} MB of text in {time.perf_counter() - t0:.1f} s",
              flush=True)
        # One pair of query sets of one to three words for both runs: words drawn evenly from
        # the vocabulary (the distinctive words people look things up by), and words drawn with
        # the corpus's own frequencies (common words with posting lists over most chunks: the
        # hard case).
        sizes = [rng.choice((1, 1, 2, 2, 3)) for _ in range(args.queries)]
        query_sets = {
            "distinct": [" ".join(rng.choices(vocab, k=n)) for n in sizes],
            "frequent": [" ".join(rng.choices(vocab, weights, k=n)) for n in sizes],
        }
        result = {"text_mb": round(text_bytes / 1e6, 1), "queries_per_set": args.queries}
        for mode, key in (("with data key", os.urandom(32).hex()), ("without data key", None)):
            print(f"--- {mode}", flush=True)
            result[mode] = run(root / mode.replace(" ", "-"), corpus, text_bytes, key,
                               query_sets)
        print(json.dumps(result, indent=2))
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps(result, indent=2) + "\n", encoding="utf-8")
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)


def run(root: Path, corpus: Path, text_bytes: int, key: str | None, query_sets: dict) -> dict:
    """One backend in its own installation root: start, ingest the corpus, time the queries."""
    root.mkdir()
    port = free_port()
    env = service_env(port, key)
    log = open(root / "service.out", "wb")
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-u", str(SERVICE)], cwd=root, env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if proc.poll() is not None:
                    raise SystemExit("backend exited: see " + str(root / "service.out"))
                time.sleep(0.01)
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = velmo_pb2_grpc.RagServiceStub(channel)
        health = MessageToDict(stub.HealthCheck(pb.EmptyRequest(), timeout=10).structured)
        startup_s = time.perf_counter() - started
        if health.get("encryption_enabled") != bool(key):
            raise SystemExit(f"backend encryption is {health.get('encryption_enabled')}, not {bool(key)}")
        print(f"backend ready in {startup_s * 1000:.0f} ms", flush=True)

        t0 = time.perf_counter()
        reply = stub.IngestDocumentsDirectory(pb.IngestDocumentsDirectoryRequest(
            directory_path=str(corpus), source="bench", sync=True), timeout=7200)
        ingest_s = time.perf_counter() - t0
        if reply.is_error:
            raise SystemExit("ingestion failed: " + reply.error)
        info = MessageToDict(stub.GetDocumentCollectionInfo(pb.EmptyRequest(), timeout=30).structured)
        chunks = int(info["total_chunks"])
        mb_s = text_bytes / 1e6 / ingest_s
        print(f"ingested {int(info['total_documents'])} files, {chunks} chunks in {ingest_s:.1f} s:"
              f" {mb_s:.2f} MB/s", flush=True)

        for q in query_sets["distinct"][:50]:  # warm the page cache
            stub.SearchDocuments(pb.SearchDocumentsRequest(query=q), timeout=30)
        result = {
            "encryption_enabled": bool(key), "files": int(info["total_documents"]),
            "chunks": chunks, "ingest_seconds": round(ingest_s, 2),
            "ingest_mb_per_s": round(mb_s, 2), "startup_ms": round(startup_s * 1000),
            "db_size": info.get("collection_size"),
        }
        for name, queries in query_sets.items():
            latencies, hits = [], 0
            for q in queries:
                t = time.perf_counter()
                r = stub.SearchDocuments(pb.SearchDocumentsRequest(query=q, top_k=5), timeout=30)
                latencies.append((time.perf_counter() - t) * 1000)
                hits += bool(r.structured.fields["results"].list_value.values)
            result[name] = {
                "queries_with_hits": hits,
                "p50_ms": round(statistics.median(latencies), 2),
                "p90_ms": round(percentile(latencies, 90), 2),
                "p99_ms": round(percentile(latencies, 99), 2),
                "max_ms": round(max(latencies), 2),
            }
        channel.close()
        return result
    finally:
        stop(proc)
        log.close()


if __name__ == "__main__":
    sys.exit(main())

"""Runs the real backend as a child process on a free loopback port, in a throwaway
installation root, and talks to it over gRPC."""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SERVICE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SERVICE_DIR / "generated"))
sys.path.insert(0, str(SERVICE_DIR))

import grpc  # noqa: E402
import velmo_pb2 as pb  # noqa: E402
import velmo_pb2_grpc  # noqa: E402
from google.protobuf.json_format import MessageToDict  # noqa: E402

KEY_A = "11" * 32
KEY_B = "22" * 32


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def structured(response) -> dict:
    return MessageToDict(response.structured) if response.HasField("structured") else {}


def read_all(sock: socket.socket) -> bytes:
    """Everything the other end sends until it closes (a reset counts as the end)."""
    data = b""
    try:
        while part := sock.recv(65536):
            data += part
    except ConnectionResetError:
        pass
    return data


def wait_for(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not met in time")


class Backend:
    def __init__(self, root: Path, key: str | None = None, extra_env: dict | None = None,
                 port: int | None = None):
        self.root = root
        self.key = key
        self.extra_env = extra_env or {}
        self.proc = None
        self.port = port  # a free one when not given
        self.channel = None
        self.stub = None

    def start(self):
        self.launch()
        return self.wait_ready()

    def launch(self):
        """Starts the process without waiting for it to serve."""
        self.port = self.port or free_port()
        env = {k: v for k, v in os.environ.items() if k != "VELMO_ENCRYPTION_KEY"}
        self.store_port = free_port()
        env.update(PYTHON_GRPC_HOST="127.0.0.1", PYTHON_GRPC_PORT=str(self.port),
                   QDRANT_HTTP_PORT=str(self.store_port),
                   PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8")
        env.pop("LOGGING_LOG_DIRECTORY", None)
        if self.key:
            env["VELMO_ENCRYPTION_KEY"] = self.key
        env.update(self.extra_env)
        self.stdout_path = self.root / "stdout.txt"
        self._stdout = open(self.stdout_path, "ab")
        self.proc = subprocess.Popen(
            [sys.executable, "-u", str(SERVICE_DIR / "velmo_service.py")], cwd=self.root,
            env=env, stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=subprocess.STDOUT)
        return self

    def wait_ready(self):
        """Waits until the process serves its port and answers its health check."""
        def port_open():
            if self.proc.poll() is not None:
                raise AssertionError("backend exited early:\n" + self.stdout())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        # Open the channel only once the port answers: a refused first attempt would put the
        # channel into reconnect back-off for seconds.
        # Up to a minute: it may first wait for a backend that is still stopping.
        wait_for(port_open, timeout=60, interval=0.02)
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")
        self.stub = velmo_pb2_grpc.RagServiceStub(self.channel)

        def healthy():
            if self.proc.poll() is not None:
                raise AssertionError("backend exited early:\n" + self.stdout())
            try:
                return not self.stub.HealthCheck(pb.EmptyRequest(), timeout=1).is_error
            except grpc.RpcError:
                return False
        wait_for(healthy, timeout=20)
        return self

    def stop(self) -> int:
        if self.proc is None:
            return 0
        if self.channel is not None:
            self.channel.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._stdout.close()
        self.proc = None
        return code

    def stdout(self) -> str:
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def log_lines(self) -> list[str]:
        path = self.root / "logs" / "velmo-python.log"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

    def json_messages(self) -> list[str]:
        path = self.root / "logs" / "velmo-python.json"
        if not path.exists():
            return []
        return [json.loads(line)["message"] for line in path.read_text(encoding="utf-8").splitlines()]

    def call(self, method: str, request, timeout=30):
        return getattr(self.stub, method)(request, timeout=timeout)

    def wait_log(self, text: str, timeout=15.0) -> str:
        line = wait_for(lambda: next((l for l in self.log_lines() if text in l), None), timeout)
        # The text and JSON files are written one after the other and callers often read both:
        # give the JSON file a moment to hold the same record (a text that is not part of a
        # record's message is simply not waited for).
        json_path = self.root / "logs" / "velmo-python.json"
        needle = json.dumps(text)[1:-1].encode()
        try:
            wait_for(lambda: json_path.exists() and needle in json_path.read_bytes(), 5.0)
        except AssertionError:
            pass
        return line


# --- acting as another user ---------------------------------------------------------------

needs_other_user = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("setpriv") is None,
    reason="needs root and setpriv to act as nobody")


@pytest.fixture
def shared_base():
    """A folder outside pytest's private temporary folder, so that nobody can reach into it."""
    base = Path(tempfile.mkdtemp(prefix="velmo-shared-", dir="/tmp"))
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def _nobody_command(script: str, modules: tuple[str, ...]) -> tuple[list[str], str]:
    """The command that runs a Python script as `nobody`, and the text to give it on standard
    input. The checkout may sit in a folder only its owner can enter, so nobody reads nothing
    of it: the script comes on standard input, the generated modules it names are handed over
    inside it, and it runs from "/" in isolated mode."""
    lines = ["import sys, types"]
    for name in modules:
        source = (SERVICE_DIR / "generated" / f"{name}.py").read_text(encoding="utf-8")
        lines.append(f"sys.modules[{name!r}] = _m = types.ModuleType({name!r})")
        lines.append(f"exec(compile({source!r}, {name!r}, 'exec'), _m.__dict__)")
    lines.append(script)
    return (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             os.path.realpath(sys.executable), "-I", "-"], "\n".join(lines))


_NOBODY_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


def run_as_nobody(script: str, *args: str, modules: tuple[str, ...] = ()):
    """Runs a Python script as `nobody` to its end."""
    command, text = _nobody_command(script, modules)
    return subprocess.run([*command, *args], input=text, cwd="/", env=_NOBODY_ENV,
                          capture_output=True, text=True, timeout=60)


def start_as_nobody(script: str, *args: str, modules: tuple[str, ...] = ()) -> subprocess.Popen:
    """Starts a Python script as `nobody` and leaves it running; its standard output is a pipe
    (its standard input carried the script, so stop it with a signal)."""
    command, text = _nobody_command(script, modules)
    proc = subprocess.Popen([*command, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd="/", env=_NOBODY_ENV, text=True)
    proc.stdin.write(text)
    proc.stdin.close()
    proc.stdin = None  # so that communicate() does not flush it
    return proc


@pytest.fixture
def backend_factory(tmp_path):
    started: list[Backend] = []

    def make(root: Path | None = None, key: str | None = None, **env) -> Backend:
        root = root or tmp_path / f"root{len(started)}"
        root.mkdir(parents=True, exist_ok=True)
        backend = Backend(root, key, env).start()
        started.append(backend)
        return backend

    yield make
    for backend in started:
        backend.stop()


@pytest.fixture
def backend(backend_factory):
    return backend_factory()


# --- fixture files -------------------------------------------------------------------------

def make_pdf(text: str) -> bytes:
    """A one-page PDF with one line of text, built by hand (no writer library needed)."""
    stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n"
              % (len(objects) + 1, xref))
    return out.getvalue()


def make_docx(paragraphs: list[str]) -> bytes:
    import docx
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    out = io.BytesIO()
    document.save(out)
    return out.getvalue()


# One distinctive word per readable document, so a one-word query must find exactly it.
MIXED_DOCS = {
    "guide.md": ("# Deployment guide\n\nConfigure the zephyrine gateway with TLS certificates.\n",
                 "zephyrine"),
    "notes.txt": ("Plain notes about the quasarflux cache and its eviction rules.\n", "quasarflux"),
    "page.html": ("<html><head><style>.x{color:red}</style><script>var hidden='scriptword';"
                  "</script></head><body><h1>Title</h1><p>The marmalith protocol &amp; more"
                  "</p></body></html>", "marmalith"),
    "data.json": ('{"service": "nebulorn", "replicas": 3}\n', "nebulorn"),
    "table.csv": ("name,value\nvortexane,42\n", "vortexane"),
    "manual.rst": ("Manual\n======\n\nThe glimmerock subsystem starts first.\n", "glimmerock"),
}


@pytest.fixture
def mixed_dir(tmp_path) -> Path:
    folder = tmp_path / "input" / "handbook"
    (folder / "sub").mkdir(parents=True)
    for name, (content, _) in MIXED_DOCS.items():
        (folder / name).write_text(content, encoding="utf-8")
    (folder / "report.pdf").write_bytes(make_pdf("Quarterly ferrocandle revenue"))
    (folder / "letter.docx").write_bytes(make_docx(["Dear team,", "The lumicrest launch moved."]))
    (folder / "sub" / "tool.py").write_text(
        "def spin_turbine(speed):\n    \"\"\"Spin the turbine.\"\"\"\n    return speed * 2\n",
        encoding="utf-8")
    (folder / "sub" / "engine.go").write_text(
        "package engine\n\n// Ignite starts the engine.\nfunc Ignite(fuel int) error {\n"
        "\treturn nil\n}\n", encoding="utf-8")
    (folder / "broken.txt").write_bytes(b"\x00\x01\x02binary")
    (folder / "image.png").write_bytes(b"\x89PNG")  # not a kind we read: never listed
    (folder / ".hidden.md").write_text("secret", encoding="utf-8")
    return folder

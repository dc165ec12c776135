"""Log output: level-tagged lines on stdout (the server captures them) and the two files
velmo-python.log / velmo-python.json that the server's job watchers read back. The files name
every ingested path: they are the owner's alone (0600 in a 0700 folder), also when an older
version left them readable to others. Names come from users, so the text lines carry their
control characters escaped: one record stays one line, and no name can forge a line the
watchers read or send a terminal escape to whoever reads the log."""

import json
import logging
import logging.handlers
import os
import re
import stat
import sys
import time
import traceback
from pathlib import Path

LOGGER_NAME = "velmo"
_MAX_BYTES = 10 * 1024 * 1024
_BACKUPS = 3


class _JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        entry = {
            "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
            + f".{int(record.msecs):03d}Z",
            "level": record.levelname,
            "logger": record.name,
            "message": record.getMessage(),
        }
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return json.dumps(entry, ensure_ascii=False)


# C0 and C1 controls, DEL, the characters that line readers also take as line ends, and the
# bidirectional controls that would show a name's letters in another order.
_CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escape_controls(text: str) -> str:
    """text with each control character written as \\n, \\r, \\t, \\xHH or \\uHHHH."""
    def one(m: re.Match) -> str:
        c = m.group()
        return _SHORT.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")
    return _CONTROLS.sub(one, text)


_CAUSE = "\nThe above exception was the direct cause of the following exception:\n\n"
_CONTEXT = "\nDuring handling of the above exception, another exception occurred:\n\n"


def _exception_text(exc: BaseException) -> str:
    """The usual traceback, each exception's own text escaped: that is where names appear."""
    chain, seen, link = [], set(), ""
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        chain.append((exc, link))
        if exc.__cause__ is not None:
            exc, link = exc.__cause__, _CAUSE
        elif exc.__context__ is not None and not exc.__suppress_context__:
            exc, link = exc.__context__, _CONTEXT
        else:
            break
    parts = []
    for exc, link in reversed(chain):
        frames = "".join(traceback.format_tb(exc.__traceback__))
        kind = type(exc).__qualname__
        if type(exc).__module__ not in ("builtins", "__main__"):
            kind = f"{type(exc).__module__}.{kind}"
        try:
            said = str(exc)
        except Exception:
            said = "<unprintable>"
        parts.append(("Traceback (most recent call last):\n" if frames else "")
                     + "\n".join(escape_controls(line) for line in frames.split("\n"))
                     + kind + (f": {escape_controls(said)}" if said else "") + "\n" + link)
    return "".join(parts).rstrip("\n")


class _TextFormatter(logging.Formatter):
    def formatMessage(self, record: logging.LogRecord) -> str:
        message = record.message
        record.message = escape_controls(message)
        try:
            return super().formatMessage(record)
        finally:
            record.message = message

    def formatException(self, ei) -> str:
        if ei[1] is None:
            return escape_controls(super().formatException(ei))
        return _exception_text(ei[1])

    def formatStack(self, stack_info: str) -> str:
        return "\n".join(escape_controls(line) for line in stack_info.split("\n"))


class _PrivateRotatingFile(logging.handlers.RotatingFileHandler):
    """Opens (and after each rotation reopens) its file with mode 0600."""

    def _open(self):
        fd = os.open(self.baseFilename, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            os.fchmod(fd, 0o600)
        except OSError:
            os.close(fd)
            raise
        return open(fd, self.mode, encoding=self.encoding, errors=self.errors)


def _make_private(log_dir: Path) -> None:
    log_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
    info = log_dir.stat()
    # A shared folder named as the log folder (sticky, like /tmp) is left as it is.
    if info.st_mode & 0o077 and not info.st_mode & stat.S_ISVTX and info.st_uid == os.geteuid():
        os.chmod(log_dir, 0o700)
    # Rotated copies an older version left behind.
    for old in log_dir.glob("velmo-python.*"):
        if old.is_file() and not old.is_symlink() and old.stat().st_mode & 0o077:
            os.chmod(old, 0o600)


def setup(log_dir: Path, level: int = logging.INFO) -> logging.Logger:
    text_format = _TextFormatter("%(asctime)s [%(levelname)s] %(name)s: %(message)s")
    logger = logging.getLogger(LOGGER_NAME)
    logger.setLevel(level)
    logger.propagate = False
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
        handler.close()

    console = logging.StreamHandler(sys.stdout)
    console.setFormatter(text_format)
    logger.addHandler(console)
    try:
        _make_private(log_dir)
        text_file = _PrivateRotatingFile(
            log_dir / "velmo-python.log", maxBytes=_MAX_BYTES, backupCount=_BACKUPS, encoding="utf-8")
        text_file.setFormatter(text_format)
        json_file = _PrivateRotatingFile(
            log_dir / "velmo-python.json", maxBytes=_MAX_BYTES, backupCount=_BACKUPS, encoding="utf-8")
        json_file.setFormatter(_JsonFormatter())
        logger.addHandler(text_file)
        logger.addHandler(json_file)
    except OSError as err:
        logger.warning("Log files unavailable in %s: %s", log_dir, err)
    return logger


def get() -> logging.Logger:
    return logging.getLogger(LOGGER_NAME)

"""Log output: level-tagged lines on stdout (the server captures them) and the two files
velmo-python.log / velmo-python.json that the server's job watchers read back. The files name
every ingested path: they are the owner's alone (0600 in a 0700 folder), also when an older
version left them readable to others."""

import json
import logging
import logging.handlers
import os
import stat
import sys
import time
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
    text_format = logging.Formatter("%(asctime)s [%(levelname)s] %(name)s: %(message)s")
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
